// How the scene drives its robots by hand: drive commands, the wheel commands that follow them,
// manual joint targets, joint jogging and auto-walk.
#include <algorithm>
#include <cmath>

#include "app/common/all_finite.h"
#include "app/engine_host/engine_thread.h"
#include "app/scene/robot_scene.h"
#include "app/shell/user_defaults.h"

namespace yarvel::app::scene {
namespace {

// The position of joint `name` among the robot's joints, when it has a joint coordinate.
std::optional<size_t> jointPosition(const world::info::RobotInfo& robot, const QString& name) {
  // The result is an index into joint_names, not the coordinate itself; callers pass it through
  // q_index. A name beyond the end of a shorter q_index counts as not found.
  const auto found = std::find(robot.joint_names.begin(), robot.joint_names.end(), name);
  const auto position = static_cast<size_t>(found - robot.joint_names.begin());
  if (found == robot.joint_names.end() || position >= robot.q_index.size()) return std::nullopt;
  return position;
}

constexpr float kRevoluteJogStep = 0.08726645F;  // 5°
constexpr float kPrismaticJogStep = 0.005F;      // metres

}  // namespace

// Makes a new command replace whatever was driving the robot. An unfinished goal held by the
// native motion run is released and marked stopped, but stays in goals_ with its outcome and
// finish time.
void RobotScene::setCommand(const std::array<float, 3>& command, int robot, bool resume) {
  if (const auto goal = goals_.find(robot); goal != goals_.end() && !goal->second.outcome &&
                                            nativeMotionRun_ &&
                                            nativeMotionRun_->contains(goal->second.id)) {
    nativeMotionRun_->release(goal->second.id, QStringLiteral("stopped"), {0, 0, 0},
                              config_.clock());
    goal->second.outcome = SceneGoal::Outcome::stopped;
    goal->second.finishedSimTime = simTime_;
  }
  // Must come before the store: stopping an owned command writes a zero command for the robot,
  // which would otherwise wipe out the new one.
  cancelOwnedCommands(robot);
  storeCommand(command, robot);
  if (resume) setPlaying(true);
}

// Writes the command without cancelling anything, which lets stopOwnedCommand use it without going
// back through setCommand. drivingCommand_ mirrors the selected robot's entry.
void RobotScene::storeCommand(const std::array<float, 3>& command, int robot) {
  robotCommands_[robot] = command;
  if (robot == selectedRobot_) drivingCommand_ = command;
}

void RobotScene::setJoystickCommand(const std::array<float, 3>& command) {
  // setCommand ends only a goal that the native motion run holds, so any other goal is cancelled
  // here first.
  cancelGoal(selectedRobot_);
  setCommand(command, selectedRobot_, false);
}

void RobotScene::applyCommand() {
  const auto commandOf = [this](int robot) {
    const auto given = robotCommands_.find(robot);
    // Policies get a zero command for the first simulated second, and so does a robot that was
    // never given one. The stored command is kept and takes effect once simClock_ reaches 1.
    return simClock_ < 1 || given == robotCommands_.end() ? std::array<float, 3>{0, 0, 0}
                                                          : given->second;
  };
  // The recorded scene has one robot.
  if (riruraPolicy_) riruraPolicy_->command = commandOf(0);
  steerGoals();
  for (const auto& [robot, client] : remotePolicies_) {
    if (const auto velocity = client->drive()->velocityCommand(simTime_)) {
      // Going through setCommand means a remote velocity also ends the robot's owned command. It
      // does not start a paused simulation.
      setCommand({(*velocity)[0], (*velocity)[1], (*velocity)[2]}, robot, false);
    }
  }
  // Comes last so that velocities stored by the remote clients above reach the controllers in this
  // same call.
  for (auto& [robot, controller] : enginePolicies_) controller->command = commandOf(robot);
}

// Without an index, stops the owned commands of all robots; an index outside robots_ does nothing.
void RobotScene::cancelOwnedCommands(std::optional<int> robot) {
  if (!robot) {
    // Walks a copy, because stopOwnedCommand erases entries from commandOwners_ during the loop.
    for (const auto& [id, token] : std::map(commandOwners_)) stopOwnedCommand(id, token);
    return;
  }
  if (*robot < 0 || *robot >= static_cast<int>(robots_.size())) return;
  const QUuid id = robots_[static_cast<size_t>(*robot)].id;
  if (const auto owner = commandOwners_.find(id); owner != commandOwners_.end()) {
    stopOwnedCommand(id, owner->second);
  }
}

void RobotScene::stopOwnedCommand(const QUuid& robot, const QUuid& token) {
  const auto owner = commandOwners_.find(robot);
  // Ownership may have passed to another token since the caller got this one; the newer owner's
  // command is then left running.
  if (owner == commandOwners_.end() || owner->second != token) return;
  if (nativeMotionRun_) {
    nativeMotionRun_->release(token, QStringLiteral("stopped"), {0, 0, 0}, config_.clock());
  }
  // The token can be a reference into this very entry, as it is when cancelOwnedCommands names one
  // robot, so it must not be read after the erase.
  commandOwners_.erase(owner);
  const auto listed = std::find_if(robots_.begin(), robots_.end(),
                                   [&](const SceneRobot& entry) { return entry.id == robot; });
  // A robot no longer in the list has no index, so only its ownership is dropped.
  if (listed != robots_.end()) storeCommand({0, 0, 0}, static_cast<int>(listed - robots_.begin()));
}

void RobotScene::setDrivingCommand(const std::array<float, 3>& command) {
  setCommand(command, selectedRobot_, false);
}

void RobotScene::autoWalk() {
  if (defaults().flag(QStringLiteral("YarvelAutoWalk")))
    setCommand({1, 0, 0}, selectedRobot_, true);
}

// Changes to the targets go through here so that manualTargets_ and the live copy stay equal.
void RobotScene::setManualTargets(ManualTargets targets) {
  manualTargets_ = std::move(targets);
  liveManualTargets_->setValue(manualTargets_);
}

// Merges the given targets into those already held and returns the names it refused. Joints that
// are not named keep their targets; a target that is not finite is refused like an unknown name.
QStringList RobotScene::setJointTargets(int robot, const std::map<QString, float>& targets) {
  const std::vector<world::info::RobotInfo> robots =
      engine_ ? engine_->robots() : std::vector<world::info::RobotInfo>{};
  if (robot < 0 || robot >= static_cast<int>(robots.size())) throw RobotError("no such robot");
  const world::info::RobotInfo& entry = robots[static_cast<size_t>(robot)];
  ManualTargets held = manualTargets_;
  QStringList unknown;
  for (const auto& [name, target] : targets) {
    const std::optional<size_t> position = jointPosition(entry, name);
    // A target that is no number would make the physics diverge.
    if (!position || !std::isfinite(target)) {
      unknown.append(name);
      continue;
    }
    // Targets are keyed by coordinate, not by place in the name list: a joint at position 2 whose
    // q_index entry is 9 is held under 9.
    held[robot][static_cast<int>(entry.q_index[*position])] = target;
  }
  setManualTargets(std::move(held));
  return unknown;
}

// Hands the joints back to the policy. The held targets go first, then the robot's controller, if
// it has one, is reset on the engine thread.
void RobotScene::releaseJoints(int robot) {
  ManualTargets held = manualTargets_;
  held.erase(robot);
  setManualTargets(std::move(held));
  const auto controller = enginePolicies_.find(robot);
  const auto access = engineAccess();
  if (!engine_ || controller == enginePolicies_.end() || !access) return;
  try {
    access->thread->sync(
        [engine = engine_, policy = controller->second] { policy->reset(*engine); });
  } catch (const engine_host::EngineThreadError&) {
    // Shutting down: no policy walks any more.
  }
}

// Moves one joint of the selected robot by a small step and holds it there. The returned record
// lets jogPosition follow the movement.
JointJog RobotScene::jogJoint(const QUuid& robot, const QString& joint, float direction) {
  const RobotError unselected("Select the robot in the main simulation to move its joints.");
  const auto listed = std::find_if(robots_.begin(), robots_.end(),
                                   [&](const SceneRobot& entry) { return entry.id == robot; });
  const int index = static_cast<int>(listed - robots_.begin());
  // All these cases share one message. The index must equal the selection and also be valid in the
  // engine's own robot list, since that list is indexed next.
  if (parallelEnvironments_ != 0 || listed == robots_.end() || index != selectedRobot_ ||
      !hasSelectedEngineRobot()) {
    throw unselected;
  }
  const world::info::RobotInfo entry = engine_->robots()[static_cast<size_t>(index)];
  const std::optional<size_t> position = jointPosition(entry, joint);
  if (!position) throw unselected;
  const int64_t coordinate = entry.q_index[*position];
  const std::optional<float> current = engine_->jointCoordinate(coordinate);
  if (!current || !std::isfinite(*current)) throw unselected;
  // A step that is no number would hold the joint at no number.
  if (!std::isfinite(direction)) throw RobotError("The joint step must be a finite number.");

  const bool linear =
      entry.prismatic && std::count(entry.prismatic->begin(), entry.prismatic->end(), joint) > 0;
  // Steps from where the joint is now, not from its held target, and direction scales the step.
  // From 0.5 rad, a direction of 1 gives 0.5873; with an upper limit of 0.55 the clamp below makes
  // it 0.55.
  float target = *current + direction * (linear ? kPrismaticJogStep : kRevoluteJogStep);
  const auto limits = engine_->jointLimits(index);
  // Limits are looked up by joint position, unlike the coordinate used for the reading. A joint
  // with no limit entry is left unclamped.
  if (*position < limits.size() && limits[*position]) {
    target = std::clamp(target, limits[*position]->first, limits[*position]->second);
  }
  // At a limit, the clamp returns almost the current value, so a step this small means the joint
  // cannot move further that way.
  if (std::abs(target - *current) <= 1e-4F) {
    throw RobotError((joint + " is at its limit. Try the other direction.").toStdString());
  }
  setJointTargets(index, {{joint, target}});
  setPlaying(true);
  return JointJog{QUuid::createUuid(),
                  robot,
                  engine_->engineID(),
                  static_cast<int>(coordinate),
                  *current,
                  target,
                  linear};
}

// Gives no value while the engine is being rebuilt, after another robot is selected, or once a
// different engine runs, because the recorded coordinate belongs to the engine it was read from.
std::optional<float> RobotScene::jogPosition(const JointJog& jog) const {
  if (engineRebuilding_ || !engine_ || selectedRobot_ < 0 ||
      selectedRobot_ >= static_cast<int>(robots_.size()) ||
      robots_[static_cast<size_t>(selectedRobot_)].id != jog.robotID ||
      engine_->engineID() != jog.engineID) {
    return std::nullopt;
  }
  return engine_->jointCoordinate(jog.coordinate);
}

bool RobotScene::hasSelectedEngineRobot() const {
  // Checked against both lists, since the scene's robots and the engine's can differ in number.
  return !engineRebuilding_ && engine_ && selectedRobot_ >= 0 &&
         selectedRobot_ < static_cast<int>(robots_.size()) &&
         selectedRobot_ < static_cast<int>(engine_->robots().size());
}

bool RobotScene::canPushSelectedRobot() const {
  // The check on the left has to come first: it guarantees the engine and the index that the right
  // side uses.
  return hasSelectedEngineRobot() &&
         engine_->robots()[static_cast<size_t>(selectedRobot_)].floating;
}

bool RobotScene::isArticulatedProp(int index) const {
  if (!engine_) return false;
  const std::vector<world::info::RobotInfo> robots = engine_->robots();
  // Such a prop is a robot entry with a free base and no policy to drive it.
  return index >= 0 && index < static_cast<int>(robots.size()) &&
         robots[static_cast<size_t>(index)].floating && !robots[static_cast<size_t>(index)].policy;
}

// Uses the first simulation present. When the engine is there but the selected robot has no free
// base, the push is dropped and not passed on to the others.
void RobotScene::push() {
  if (engine_) {
    if (canPushSelectedRobot()) push(selectedRobot_, {1, 0, 0});
  } else if (rirura_) {
    rirura_->pushBase({1, 0, 0});
    if (!playing_) setPlaying(true);
  } else if (world_ && world_->model()->nv >= 6) {
    // The guard on nv ensures the six velocities of a free base can exist before the first is
    // changed.
    world_->data()->qvel[0] += 0.8;  // the free base's velocity along the world's x axis
    if (!playing_) setPlaying(true);
  }
}

void RobotScene::push(int robot, const std::array<float, 3>& velocity) {
  const auto access = engineAccess();
  if (!engine_ || !access) throw RobotError("Rirura isn't running a scene yet");
  if (robot < 0 || robot >= static_cast<int>(engine_->robots().size())) {
    throw RobotError(("no robot " + QString::number(robot) + " in the scene").toStdString());
  }
  // A velocity that is no number would stop the scene at its next period.
  if (!allFinite(velocity)) {
    throw RobotError("A push needs a finite velocity.");
  }
  // The push runs later on the engine thread with its own copies of the values. The checks above
  // come first so that a bad request throws to the caller.
  access->thread->enqueue(
      [engine = engine_, robot, velocity] { engine->pushBase(robot, velocity); });
  setPlaying(true);
}

// Moves each wheeled robot's command towards its target in limited steps and returns the new
// values by robot index. Robots without wheels are left out of the batch.
std::map<int, std::array<float, 3>> RobotScene::slewWheelCommands(int periods, double period) {
  std::map<int, std::array<float, 3>> batch;
  // Allows a change of 0.5 per simulated second: 4 periods of 0.02 s give a step of 0.04.
  const float step = static_cast<float>(0.5 * periods * period);
  const std::vector<world::info::RobotInfo> robots = engine_->robots();
  for (size_t i = 0; i < robots.size(); ++i) {
    if (!robots[i].wheels || robots[i].wheels->empty()) continue;
    const int robot = static_cast<int>(i);
    std::array<float, 3> target{0, 0, 0};
    // Wheeled robots stand still for the first simulated second after a reset.
    if (const auto given = robotCommands_.find(robot);
        simClock_ >= 1 && given != robotCommands_.end()) {
      target = given->second;
    }
    // A reference, so the new value is stored for the next call to continue from. A robot seen for
    // the first time starts at zero.
    std::array<float, 3>& current = wheelCommand_[robot];
    current = slewTowards(current, target, step);
    batch[robot] = current;
  }
  return batch;
}

// Forgets commands, wheel speeds and goals together, so no old goal or speed outlives the command
// behind it. Manual joint targets and command owners are not touched.
void RobotScene::clearDriveState() {
  robotCommands_.clear();
  wheelCommand_.clear();
  goals_.clear();
}

}  // namespace yarvel::app::scene
