/*
 * Lists the policy checkpoints that belong to each robot model and decides which one a robot uses.
 * The lists are built afresh from the robot and policy specs on each request. A choice made
 * through setActive() is kept only as a checkpoint id under the robot's id, and active() looks
 * that id up in the current list. policy() puts a scene robot's own setting before that choice.
 */
#include "app/policy/checkpoint_library.h"

#include <algorithm>
#include <utility>

#include "app/engine_host/engine_robot.h"

namespace yarvel::app::policy {

using engine_host::EngineRobotSpec;
using engine_host::PolicySpec;

CheckpointLibrary::CheckpointLibrary(std::vector<EngineRobotSpec> robots,
                                     std::vector<PolicySpec> policies,
                                     std::optional<std::filesystem::path> library)
    : robots_(std::move(robots)), policies_(std::move(policies)), library_(std::move(library)) {}

// The order matters: active() takes the first entry as the default, so policies from the list come
// before the robot's own. The paths are only put together here; whether the files exist is not
// checked.
std::vector<Checkpoint> CheckpointLibrary::checkpoints(const EngineRobotSpec& robot) const {
  const std::filesystem::path folder = robot.localFolder(library_);
  const auto file = [&](const QString& name) { return folder / name.toStdString(); };
  std::vector<Checkpoint> found;
  for (const PolicySpec& policy : PolicySpec::forRobot(robot.id, policies_)) {
    found.push_back({file(policy.onnx), file(policy.config), policy.convention, policy.id,
                     policy.title, robot.name, Checkpoint::Origin::pretrained, true, std::nullopt});
  }
  // The robot's own policy takes the robot's id as its checkpoint id, which is the id a scene or a
  // choice uses to refer to it.
  if (robot.policy) {
    // The engine works out the convention of a robot's own policy.
    found.push_back({file(robot.policy->onnx), file(robot.policy->yaml), QStringLiteral("auto"),
                     robot.id, robot.name, robot.name, Checkpoint::Origin::pretrained, true,
                     std::nullopt});
  }
  return found;
}

// Empty both when the name finds no robot and when the robot found carries no spec.
std::optional<EngineRobotSpec> CheckpointLibrary::model(const QString& name) const {
  const auto robot = engine_host::EngineRobot::forRobot(name, robots_, {});
  return robot ? robot->robotSpec : std::nullopt;
}

std::vector<Checkpoint> CheckpointLibrary::pretrained() const {
  std::vector<Checkpoint> all;
  for (const EngineRobotSpec& robot : robots_) {
    std::vector<Checkpoint> mine = checkpoints(robot);
    all.insert(all.end(), mine.begin(), mine.end());
  }
  return all;
}

std::optional<Checkpoint> CheckpointLibrary::active(const QString& model) const {
  const auto robot = this->model(model);
  if (!robot) return std::nullopt;
  const std::vector<Checkpoint> mine = checkpoints(*robot);
  if (mine.empty()) return std::nullopt;
  // A chosen id that is no longer in the list is passed over, and the first checkpoint is used.
  if (const auto chosen = chosen_.find(robot->id); chosen != chosen_.end()) {
    const auto it = std::find_if(mine.begin(), mine.end(),
                                 [&](const Checkpoint& c) { return c.id == chosen->second; });
    if (it != mine.end()) return *it;
  }
  return mine.front();
}

// Passing no checkpoint forgets the choice, which brings back the default; it does not mean
// running without a policy.
void CheckpointLibrary::setActive(const std::optional<Checkpoint>& checkpoint,
                                  const QString& model) {
  const auto robot = this->model(model);
  if (!robot) return;
  if (checkpoint) {
    // Stored under the robot's id and not the given name, so names that resolve to the same robot
    // share one choice.
    chosen_[robot->id] = checkpoint->id;
  } else {
    chosen_.erase(robot->id);
  }
}

std::optional<Checkpoint> CheckpointLibrary::policy(const scene::SceneRobot& robot) const {
  // Three cases: no policy id follows the active choice, "none" asks for no policy, and another id
  // must be in the robot's list.
  if (!robot.policyID) return active(robot.robot);
  if (*robot.policyID == QStringLiteral("none")) return std::nullopt;
  const auto model = this->model(robot.robot);
  if (!model) return std::nullopt;
  const std::vector<Checkpoint> mine = checkpoints(*model);
  const auto it = std::find_if(mine.begin(), mine.end(),
                               [&](const Checkpoint& c) { return c.id == *robot.policyID; });
  // An unknown id gives nothing instead of the default, so the robot does not run a different
  // policy from the one its scene names.
  return it == mine.end() ? std::nullopt : std::optional<Checkpoint>(*it);
}

bool CheckpointLibrary::mayOpenTask(const QString& /*path*/) const { return true; }

// The checkpoints listed by this class are marked pretrained, so they pass.
bool CheckpointLibrary::mayUse(const Checkpoint& checkpoint) const {
  return checkpoint.origin != Checkpoint::Origin::downloaded;
}

}  // namespace yarvel::app::policy
