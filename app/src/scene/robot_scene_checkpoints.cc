// How the scene chooses the checkpoints its robots run: for chosen robot instances or for every
// robot of a model, the selected robot's active checkpoint, the names of the remote clients that
// drive robots instead, and what a change of the account owning downloaded checkpoints restarts.
#include <QFileInfo>

#include "app/catalog/catalog_robots.h"
#include "app/logging.h"
#include "app/scene/robot_scene.h"

namespace yarvel::app::scene {
namespace {

// Checkpoints downloaded for an account carry this id prefix.
constexpr auto kAccountDownload = "download/account-";

}  // namespace

// Gives the listed robot instances a checkpoint, or none, and rebuilds the engine. Each robot's
// command, goal and manual joint targets are dropped first, so nothing meant for the old policy
// steers the new one.
void RobotScene::setCheckpoint(const std::optional<policy::Checkpoint>& checkpoint,
                               const std::vector<int>& instances) {
  // An empty checkpoint skips this test, so clearing a policy is possible whatever the account may
  // use.
  if (checkpoint && !checkpoints_.mayUse(*checkpoint)) return;
  std::vector<int> kept;
  for (const int i : instances) {
    if (i >= 0 && i < static_cast<int>(robots_.size())) kept.push_back(i);
  }
  // With no valid index left there is nothing to restart, and the engine keeps running untouched.
  if (kept.empty()) return;
  const QString label = checkpoint ? checkpoint->id : QStringLiteral("none");
  // The loop edits copies, and the setters below take each finished list once instead of once per
  // robot.
  std::vector<SceneRobot> robots = robots_;
  ManualTargets held = manualTargets_;
  for (const int i : kept) {
    cancelOwnedCommands(i);
    goals_.erase(i);
    held.erase(i);
    // Also the selected robot's driving command.
    setCommand({0, 0, 0}, i, false);
    // slewWheelCommands continues from this stored value, so zeroing it makes the wheels speed up
    // from rest instead of from the old speed.
    wheelCommand_[i] = {0, 0, 0};
    SceneRobot& robot = robots[static_cast<size_t>(i)];
    robot.policyID = label;
    checkpointChanged_.insert(robot.name);
    qCInfo(lcScene).noquote() << "[policy] restart " + robot.name + " with " + label;
  }
  setManualTargets(std::move(held));
  setRobots(std::move(robots));
  // Clearing a checkpoint leaves the play state alone; only assigning one starts the simulation.
  if (checkpoint) setPlaying(true);
  rebuildEngine(true);
}

// Applies a checkpoint to a whole model. The model is the one passed in, else the one the
// checkpoint names, else the selected robot's; with none of these nothing changes.
void RobotScene::setCheckpoint(const std::optional<policy::Checkpoint>& checkpoint,
                               const std::optional<QString>& robot) {
  if (checkpoint && !checkpoints_.mayUse(*checkpoint)) return;
  std::optional<QString> model = robot;
  if (!model && checkpoint) model = checkpoint->robot;
  if (!model) model = selectedModel();
  if (!model) return;
  // Recorded even when no robot in the scene matches. The instance overload then gets an empty
  // list and returns without a rebuild.
  checkpoints_.setActive(checkpoint, *model);
  std::vector<int> instances;
  for (size_t i = 0; i < robots_.size(); ++i) {
    const SceneRobot& entry = robots_[i];
    if (entry.robot != *model) continue;
    // A robot with no asset of its own follows its model's checkpoint. One with an asset follows
    // only if it is not attached to something and its catalogue folder came from an upload.
    if (!entry.assetUSD || (!entry.attach && isUploadedCatalogueRobot(entry.robot))) {
      instances.push_back(static_cast<int>(i));
    }
  }
  setCheckpoint(checkpoint, instances);
}

std::optional<QString> RobotScene::selectedModel() const {
  if (selectedRobot_ < 0 || selectedRobot_ >= static_cast<int>(robots_.size())) {
    return std::nullopt;
  }
  return robots_[static_cast<size_t>(selectedRobot_)].robot;
}

// The marker file in the prepared folder decides this; a title with no prepared folder counts as
// not uploaded.
bool RobotScene::isUploadedCatalogueRobot(const QString& title) const {
  const auto folder = catalog::CatalogRobots::preparedFolder(catalog(), title);
  return folder && QFileInfo::exists(*folder + QStringLiteral("/yarvel_upload.json"));
}

void RobotScene::refreshActiveCheckpoint() {
  const bool known = selectedRobot_ >= 0 && selectedRobot_ < static_cast<int>(robots_.size());
  // Stays null for a selection outside the list, which clears the active checkpoint below.
  const SceneRobot* robot = known ? &robots_[static_cast<size_t>(selectedRobot_)] : nullptr;
  activeCheckpoint_ = robot && catalog::CatalogRobots::takesCheckpoints(catalog(), *robot)
                          ? checkpoints_.policy(*robot)
                          : std::nullopt;
}

// Names the remote client driving a robot, from the most specific source to the least: the policy
// name the client reports, then the relay code or address in its configuration. An idle client
// gives no name.
std::optional<QString> RobotScene::remotePolicyName(int index) const {
  using Config = remote_policy::RemotePolicyConfig;
  const auto found = remotePolicies_.find(index);
  if (found == remotePolicies_.end()) return std::nullopt;
  const remote_policy::RemotePolicyClientModel& client = *found->second;
  if (client.status().kind == remote_policy::RemotePolicyClientModel::StatusKind::idle) {
    return std::nullopt;
  }
  if (client.policyName()) return QString::fromStdString(*client.policyName());
  if (!client.config()) return std::nullopt;
  const auto& value = client.config()->value;
  if (const auto* relay = std::get_if<Config::Relay>(&value)) {
    return QStringLiteral("code ") + QString::fromStdString(relay->code);
  }
  if (const auto* direct = std::get_if<Config::Direct>(&value)) {
    return QString::fromStdString(direct->url);
  }
  // std::get throws if the variant holds another alternative, so a new kind of configuration needs
  // its own branch above this line.
  return QString::fromStdString(std::get<Config::Server>(value).server.url);
}

void RobotScene::updateCheckpointAccount() {
  if (manipulationCheckpoint_ && !checkpoints_.mayOpenTask(*manipulationCheckpoint_)) {
    manipulationCheckpoint_.reset();
    manipulation_.reset();
    rebuildEngine(true);
    return;
  }
  std::vector<QString> changed;
  for (const SceneRobot& robot : robots_) {
    std::optional<QString> id = robot.policyID;
    // The model's active checkpoint counts only for a robot with no policyID. The label "none" is
    // a set value, so a robot whose policy was cleared does not fall back to it.
    if (!id) {
      const auto active = checkpoints_.active(robot.robot);
      if (active) id = active->id;
    }
    if (id && id->startsWith(QLatin1String(kAccountDownload))) changed.push_back(robot.name);
  }
  if (changed.empty()) return;
  // The names are recorded and the active checkpoint refreshed before the rebuild, so both are up
  // to date when it starts.
  checkpointChanged_.insert(changed.begin(), changed.end());
  refreshActiveCheckpoint();
  rebuildEngine(true);
}

}  // namespace yarvel::app::scene
