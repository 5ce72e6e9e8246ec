// The scene controller's telemetry: the frame ingested after each engine batch with its run-log
// row and readout configuration, the readout switch, the contact dots of the selected robot, the
// fall detectors and the fallen banner's reset.
#include <QDateTime>
#include <QQuaternion>
#include <algorithm>

#include "app/common/haptics.h"
#include "app/logging.h"
#include "app/scene/robot_scene.h"
#include "app/shell/user_defaults.h"

namespace yarvel::app::scene {
namespace {

// Warm-up of the fall clock, the share of the standing height below which a robot lies low,
// and how long it must lie low to have fallen.
constexpr double kFallWarmUp = 1.0;
// At a standing height of 0.3 a robot lies low below 0.15; a height of exactly half still counts
// as standing, because the comparisons are strict.
constexpr float kLowShare = 0.5F;
constexpr double kLowFor = 0.5;
// Floor for the measured standing height. A robot first seen at height 0 would otherwise get a low
// threshold of 0; with the floor the threshold is at least 0.025.
constexpr float kLowestStandingHeight = 0.05F;

// The array stores the quaternion as x, y, z, w in slots 3 to 6 of a pose, while QQuaternion takes
// the scalar first, hence index 6 leading. The caller must make sure that at + 6 lies inside the
// array.
QQuaternion rotationOf(const std::vector<float>& q, size_t at) {
  return QQuaternion(q[at + 6], q[at + 3], q[at + 4], q[at + 5]);
}

QVector3D positionOf(const std::vector<float>& q, size_t at) {
  return QVector3D(q[at], q[at + 1], q[at + 2]);
}

// A contact moved from its owner's physics pose to the pose being drawn.
TelemetryContact drawnAt(TelemetryContact c, const std::vector<float>& latest,
                         const std::vector<float>& render) {
  // A contact without an owner, or one whose owner's seven values are not all present, stays where
  // physics put it. Owner 2 needs 21 values and its pose starts at index 14. The equal-size check
  // lets the same offset be used in both arrays.
  if (c.owner < 0 || latest.size() < 7 * static_cast<size_t>(c.owner + 1) ||
      render.size() != latest.size()) {
    return c;
  }
  const size_t at = 7 * static_cast<size_t>(c.owner);
  // Undoing the physics rotation expresses the contact in the owner's own frame, and applying the
  // drawn rotation brings it back to world space. The point also needs the two translations; the
  // normal is a direction and is rotated without them.
  const QQuaternion toBody = rotationOf(latest, at).inverted();
  const QQuaternion toDrawn = rotationOf(render, at);
  const QVector3D p(c.position[0], c.position[1], c.position[2]);
  const QVector3D n(c.normal[0], c.normal[1], c.normal[2]);
  const QVector3D movedP = positionOf(render, at) +
                           toDrawn.rotatedVector(toBody.rotatedVector(p - positionOf(latest, at)));
  const QVector3D movedN = toDrawn.rotatedVector(toBody.rotatedVector(n));
  c.position = {movedP.x(), movedP.y(), movedP.z()};
  c.normal = {movedN.x(), movedN.y(), movedN.z()};
  return c;
}

// The length of an engine range [first, end); none for a malformed one.
std::optional<int64_t> rangeLength(const std::vector<int64_t>& range) {
  // An empty range is well formed: {5, 5} gives 0 and {12, 19} gives 7, while {7, 5} or a single
  // value gives none.
  if (range.size() < 2 || range[1] < range[0]) return std::nullopt;
  return range[1] - range[0];
}

// The values of a whole-scene array that a well-formed range names, as far as the array holds.
std::vector<float> slice(const std::vector<float>& values, const std::vector<int64_t>& range) {
  // The range must hold two values, since both are read unchecked. Clamping keeps the iterators
  // inside the array: {7, 19} on an array of 10 values yields the three values at 7, 8 and 9, and
  // a range that starts past the end yields an empty vector.
  const int64_t start = std::max<int64_t>(range[0], 0);
  const int64_t end = std::min<int64_t>(range[1], static_cast<int64_t>(values.size()));
  if (start >= end) return {};
  return {values.begin() + start, values.begin() + end};
}

}  // namespace

// The frame has to be read first, because appendRunLogRow() takes its values from telemetryFrame_.
// The robots are fetched once and shared by the steps that follow.
void RobotScene::ingestTelemetry(const world::RiruraEngineWorld& world) {
  telemetryFrame_ = TelemetryFrame::read(world, simTime_);
  const std::vector<world::info::RobotInfo> engineRobots = world.robots();
  appendRunLogRow(engineRobots);
  configureReadout(world, engineRobots.size());
}

// Adds one row for the logged robot, or ends the log when that robot can no longer be matched. The
// log follows the robot it was started for, not the current selection, so selecting another robot
// does not disturb it.
void RobotScene::appendRunLogRow(const std::vector<world::info::RobotInfo>& engineRobots) {
  if (!runLog_) return;
  const std::optional<room_scans::RunLogRobot> logged = runLog_->robot();
  // Without a logged robot the predicate is false throughout and the search ends at end(). The
  // check below tests for that first, so logged is not dereferenced when it is empty.
  const auto robot = std::find_if(robots_.begin(), robots_.end(), [&](const SceneRobot& r) {
    return logged && r.id == logged->id;
  });
  const auto i = static_cast<size_t>(robot - robots_.begin());
  // The position in robots_ is used as the engine index, so the name is compared to catch lists
  // that do not line up. The range lengths must still equal those the log was created with,
  // because they set how many joint values a row has; a mismatch ends the log instead of writing
  // rows of another shape.
  if (robot == robots_.end() || i >= engineRobots.size() || engineRobots[i].name != logged->name ||
      rangeLength(engineRobots[i].coords) != runLog_->coords() ||
      rangeLength(engineRobots[i].dofs) != runLog_->dofs()) {
    stopRunLog();
    return;
  }
  const TelemetryFrame& frame = telemetryFrame_;
  using room_scans::RunLogWriter;
  // A robot without a summary in this frame gets an empty list of summary values. The joint slices
  // can come out short when the frame's arrays are, so they go through fit() with the lengths
  // fixed at the start of the log.
  runLog_->append(room_scans::RunLogCSV::row(
      frame.t, i < frame.summary.size() ? frame.summary[i].values : std::vector<float>{},
      RunLogWriter::fit(slice(frame.jointQ, engineRobots[i].coords), runLog_->coords()),
      RunLogWriter::fit(slice(frame.jointTorque, engineRobots[i].dofs), runLog_->dofs()),
      frame.contactCount, logged));
}

// Picks the readout preset for the selected robot by precedence: manipulation wins over
// navigation, and locomotion is left when neither applies. Without a valid selection the readout
// keeps its previous configuration.
void RobotScene::configureReadout(const world::RiruraEngineWorld& world, size_t engineRobots) {
  if (selectedRobot_ < 0 || static_cast<size_t>(selectedRobot_) >= engineRobots) return;
  const int s = selectedRobot_;
  const auto client = remotePolicies_.find(s);
  const bool remote =
      client != remotePolicies_.end() &&
      client->second->status().kind != remote_policy::RemotePolicyClientModel::StatusKind::idle;
  const auto goal = goals_.find(s);
  // A goal that already has an outcome is finished and no longer asks for the navigation preset.
  const bool activeGoal = goal != goals_.end() && !goal->second.outcome;
  using Preset = play::ReadoutModel::Preset;
  Preset preset = Preset::locomotion;
  if (isManipulation() || !world.gripperJoints(s).empty()) {
    // A remote policy that is not idle but does not drive the joints also counts as navigation;
    // one that drives them leaves the locomotion preset in place.
    preset = Preset::manipulation;
  } else if (activeGoal || (remote && !client->second->isDrivingJoints())) {
    preset = Preset::navigation;
  }
  readout_->configure(preset, remote, world.telemetry().has_value());
}

// Starts a log for the selected robot, and does nothing while one is already running. The
// selection is checked against both the engine's list and robots_, since the ranges come from the
// first and the identity from the second.
void RobotScene::startRunLog() {
  if (runLog_ || !engine_) return;
  const std::vector<world::info::RobotInfo> engineRobots = engine_->robots();
  if (selectedRobot_ < 0 || static_cast<size_t>(selectedRobot_) >= engineRobots.size() ||
      static_cast<size_t>(selectedRobot_) >= robots_.size()) {
    return;
  }
  const world::info::RobotInfo& entry = engineRobots[static_cast<size_t>(selectedRobot_)];
  const auto coords = rangeLength(entry.coords);
  const auto dofs = rangeLength(entry.dofs);
  if (!coords || !dofs) return;  // an engine robot without both ranges cannot be logged
  const SceneRobot& robot = robots_[static_cast<size_t>(selectedRobot_)];
  // The range lengths are handed over here and compared again by appendRunLogRow() before a row is
  // written. The configured runs folder takes precedence over the default directory.
  runLog_ = room_scans::RunLogWriter::create(
      *coords, *dofs, room_scans::RunLogRobot{robot.id, robot.name, robot.robot},
      config_.runsFolder.value_or(room_scans::RunLogCSV::runsDirectory()),
      QDateTime::currentDateTime(), config_.clock);
  // Creation can come back empty, in which case no log is running and no change is announced.
  if (runLog_) emit runLogChanged();
}

std::optional<QString> RobotScene::stopRunLog() {
  if (!runLog_) return std::nullopt;
  // Moving the writer out empties runLog_ before finish() and the signal run, so a listener
  // already sees the log as stopped and a further call returns none. The writer is destroyed when
  // this method returns.
  const std::unique_ptr<room_scans::RunLogWriter> writer = std::move(runLog_);
  runLogFinished_ = writer->finish();
  emit runLogChanged();
  return runLogFinished_;
}

void RobotScene::setShowReadout(bool show) {
  showReadout_ = show;
  emit showReadoutChanged();
  if (show) {
    setShowReadout(false);
    return;
  }
  if (!isaacLabWorkspace_) defaults().setValue(QStringLiteral("YarvelReadout"), false);
  sync();
}

// Either the contact lens or the readout is enough to show the dots, but there must be an engine
// to supply contacts.
bool RobotScene::contactDotsVisible() const {
  return (camera_.lens == LensMode::contact || showReadout_) && engine_ != nullptr;
}

// The camera follows under each lens except orbit. The scene is synced before the signal, so
// listeners find it already updated.
void RobotScene::setLens(LensMode lens) {
  camera_.lens = lens;
  camera_.setFollow(lens != LensMode::orbit);
  sync();
  emit cameraChanged();
}

void RobotScene::setLensTarget(std::optional<LensTarget> target) {
  camera_.lensTarget = target;
  sync();
  emit cameraChanged();
}

// Pins the lens to one body of the selected robot, or releases the pin when no body is given.
// Releasing leaves the lens mode as it is; a body that fails the checks changes nothing and emits
// nothing.
void RobotScene::lockLens(std::optional<int64_t> body) {
  if (body) {
    if (!engine_) return;
    const std::vector<world::info::RobotInfo> robots = engine_->robots();
    if (selectedRobot_ < 0 || selectedRobot_ >= static_cast<int>(robots.size())) return;
    const std::vector<int64_t>& bodies = robots[static_cast<size_t>(selectedRobot_)].bodies;
    // The body range excludes its end: with {10, 40} the bodies 10 to 39 are accepted and 40 is
    // refused.
    if (bodies.size() < 2 || *body < bodies[0] || *body >= bodies[1]) return;
    camera_.lensTarget = LensTarget::link(*body);
    if (camera_.lens != LensMode::contact) {
      camera_.lens = LensMode::contact;
      camera_.setFollow(true);
    }
  } else {
    camera_.lensTarget.reset();
  }
  sync();
  emit cameraChanged();
}

// Resolves what the lens looks at: an explicitly set target first, then the hands of a robot that
// grips, then the feet of one driven by a policy, and finally the head. Hands and feet are chosen
// just when the engine lists such links, so an empty list moves on to the next choice.
std::optional<LensTarget> RobotScene::effectiveLensTarget() const {
  if (!engine_) return std::nullopt;
  const std::vector<world::info::RobotInfo> robots = engine_->robots();
  const int r = selectedRobot_;
  if (r < 0 || r >= static_cast<int>(robots.size())) return std::nullopt;
  if (camera_.lensTarget) return camera_.lensTarget;
  const std::optional<world::Telemetry::Links> links = engine_->links(r);
  const bool grips = !engine_->gripperJoints(r).empty() || manipulationCheckpoint_.has_value();
  if (grips && links && !links->hands.empty()) return LensTarget{LensTarget::Kind::hands};
  const bool onDevice = enginePolicies_.count(r) > 0;
  const auto remote = remotePolicies_.find(r);
  const bool remoteDrives =
      remote != remotePolicies_.end() &&
      remote->second->status().kind != remote_policy::RemotePolicyClientModel::StatusKind::idle;
  if ((onDevice || remoteDrives) && links && !links->feet.empty()) {
    return LensTarget{LensTarget::Kind::feet};
  }
  return LensTarget{LensTarget::Kind::head};
}

// Turns the effective target into a centre and a framing distance. Besides returning them it
// writes the centre into camera_, so calling it moves the camera's target as well.
std::optional<ContactFraming> RobotScene::contactCamera() {
  if (!engine_) return std::nullopt;
  const std::vector<world::info::RobotInfo> robots = engine_->robots();
  const int r = selectedRobot_;
  if (r < 0 || r >= static_cast<int>(robots.size())) return std::nullopt;
  const std::optional<LensTarget> target = effectiveLensTarget();
  if (!target) return std::nullopt;
  const std::optional<world::Telemetry::Links> links = engine_->links(r);
  const std::vector<int64_t>& range = robots[static_cast<size_t>(r)].bodies;
  const int64_t first = range.empty() ? 0 : range[0];
  std::vector<int64_t> candidates;
  switch (target->kind) {
    case LensTarget::Kind::link:
      candidates = {target->body};
      break;
    case LensTarget::Kind::feet:
      if (links) candidates = links->feet;
      break;
    case LensTarget::Kind::hands:
      if (links) candidates = links->hands;
      break;
    case LensTarget::Kind::head:
      // When no head link is known, the first body of the robot stands in for it.
      candidates = {links && links->head >= 0 ? links->head : first};
      break;
  }
  const int64_t bodyCount = engine_->bodyCount();
  // Indices outside the engine's bodies are dropped before their poses are read. If none remain,
  // the robot's first body is used.
  std::erase_if(candidates, [&](int64_t b) { return b < 0 || b >= bodyCount; });
  if (candidates.empty()) candidates = {first};
  std::vector<QVector3D> points;
  for (const int64_t b : candidates) {
    const world::Pose pose = engine_->renderBodyPose(b);
    // Converts the engine's z-up coordinates to the y-up ones used for drawing: (1, 2, 3) becomes
    // (1, 3, -2).
    points.emplace_back(pose.position[0], pose.position[2], -pose.position[1]);
  }
  const std::optional<PointSpread> spread = LensTargetPicker::centroid(points);
  if (!spread) return std::nullopt;
  camera_.camTarget = spread->centre;
  camera_.followTarget = spread->centre;
  // A single point with spread 0 gives 0.2 and is raised to 0.35; a spread of 0.1 gives 0.44; from
  // about 0.17 upwards the result stays at 0.6.
  return ContactFraming{spread->centre, std::clamp(spread->spread * 2.4f + 0.2f, 0.35f, 0.6f)};
}

std::vector<TelemetryContact> RobotScene::selectedContacts(
    const world::RiruraEngineWorld& world) const {
  const std::vector<world::info::RobotInfo> robots = world.robots();
  if (selectedRobot_ < 0 || selectedRobot_ >= static_cast<int>(robots.size())) return {};
  const std::vector<int64_t>& bodies = robots[static_cast<size_t>(selectedRobot_)].bodies;
  // A robot whose body range the engine did not give as two ascending values has no contacts.
  if (bodies.size() < 2 || bodies[1] < bodies[0]) return {};
  const auto& frameObjects = telemetryFrame_.objects;
  std::set<int64_t> grasped;
  // The object list is fetched from the world just when something is in a grasp; otherwise the set
  // stays empty.
  if (std::any_of(frameObjects.begin(), frameObjects.end(),
                  [](const TelemetryFrame::ObjectSummary& o) { return o.inGrasp(); })) {
    const std::vector<world::info::Object> objects = world.info().objects;
    // Summaries and engine objects are paired by index, so the loop stops at the shorter of the
    // two lists.
    for (size_t k = 0; k < frameObjects.size() && k < objects.size(); ++k) {
      if (frameObjects[k].inGrasp())
        grasped.insert(objects[k].bodies.begin(), objects[k].bodies.end());
    }
  }
  return telemetryFrame_.contactsOf({bodies[0], bodies[1]}, grasped);
}

void RobotScene::syncContactDots(const world::RiruraEngineWorld& world) {
  if (!contactDots_) return;
  if (!contactDotsVisible()) {
    // Clears the dots once when they become hidden; with none shown, the update is skipped on
    // later calls.
    if (contactDots_->shown() > 0) contactDots_->update({}, 0);
    return;
  }
  std::vector<TelemetryContact> contacts = selectedContacts(world);
  // The contacts belong to the latest physics state, while the robots are drawn at the render
  // state. Without the move, dots would drift off the bodies whenever the two differ.
  const std::vector<float> latest = world.latestQ();
  const std::vector<float> render = world.renderQ();
  for (TelemetryContact& contact : contacts) contact = drawnAt(contact, latest, render);
  contactDots_->update(contacts, static_cast<float>(world.robotMass(selectedRobot_)));
}

// Tracks one robot by the base height passed in. The first height after the warm-up becomes the
// standing height, so the robot should be upright by then.
void RobotScene::updateFallDetector(float baseHeight, double dt) {
  simClock_ += dt;
  if (simClock_ <= kFallWarmUp) return;
  if (!nominalHeight_) nominalHeight_ = std::max(baseHeight, kLowestStandingHeight);
  // The negated comparison sends a height that is not a number down the standing branch, which
  // clears the low timer instead of counting towards a fall.
  if (!(baseHeight < kLowShare * *nominalHeight_)) {
    lowSince_.reset();
    live_.setFallen(false);
    return;
  }
  if (!lowSince_) lowSince_ = simClock_;
  // The fallen flag keeps the haptic to one tap per fall; rising above the threshold clears it and
  // arms the next tap.
  if (simClock_ - *lowSince_ <= kLowFor || live_.fallen()) return;
  live_.setFallen(true);
  playFallHaptic();
}

// Does the same for several robots, each with its own standing height and low timer in
// fallByRobot_. The list of fallen robots is rebuilt on each call, so a robot that gets up drops
// out of it.
void RobotScene::updateFallDetectors(const world::RiruraEngineWorld& world, double dt) {
  simClock_ += dt;
  if (simClock_ <= kFallWarmUp) return;
  std::vector<int> fallen;
  const auto robots = world.robots();
  for (size_t i = 0; i < robots.size(); ++i) {
    // Robots without a floating base or a policy are not watched and cannot appear in the fallen
    // list.
    if (!robots[i].floating || !robots[i].policy) continue;
    const int robot = static_cast<int>(i);
    const float z = world.renderRobotPose(robot).position[2];
    // A robot seen for the first time takes its current height as its standing height; later calls
    // keep that value.
    FallWatch watch = fallByRobot_.count(robot)
                          ? fallByRobot_.at(robot)
                          : FallWatch{std::max(z, kLowestStandingHeight), std::nullopt};
    if (z < kLowShare * watch.standingHeight) {
      if (!watch.lowSince) watch.lowSince = simClock_;
      if (simClock_ - *watch.lowSince > kLowFor) fallen.push_back(robot);
    } else {
      watch.lowSince.reset();
    }
    fallByRobot_[robot] = watch;
  }
  // This refers to the list of the previous call, so the comparison has to come before
  // setFallenRobots() replaces it. One tap is played however many robots fell in this step.
  const std::vector<int>& before = live_.fallenRobots();
  const bool newlyFallen = std::any_of(fallen.begin(), fallen.end(), [&](int robot) {
    return std::find(before.begin(), before.end(), robot) == before.end();
  });
  if (newlyFallen) playFallHaptic();
  live_.setFallen(!fallen.empty());
  live_.setFallenRobots(std::move(fallen));
}

float RobotScene::impactHapticIntensity(float accel) {
  // Maps 25 and below to 0.3 and 180 and above to 1.0, with a straight line between: 102.5 gives g
  // = 0.5 and an intensity of 0.65.
  const float g = (accel - 25) / 155;
  return g <= 0 ? 0.3F : 0.3F + 0.7F * std::min(g, 1.0F);
}

float RobotScene::fallHapticIntensity(float accel) {
  return std::max(impactHapticIntensity(accel), 0.6F);
}

void RobotScene::playImpactHaptic(float accel) {
  common::Haptics& haptics = common::Haptics::shared();
  const double now = config_.clock();
  // Impacts closer than 0.12 to the last tap are dropped. playFallHaptic() sets the same time
  // stamp, so an impact just after a fall tap is dropped too, while the fall tap itself is not
  // held back.
  if (!haptics.enabled || now - haptics.lastImpact < 0.12) return;
  haptics.lastImpact = now;
  haptics.transient(impactHapticIntensity(accel), 0.8F, common::Haptics::Impact::heavy);
}

void RobotScene::playFallHaptic() {
  common::Haptics& haptics = common::Haptics::shared();
  if (!haptics.enabled) return;
  // A fall right after a hard impact taps as hard as the impact was.
  const float accel = simClock_ - lastImpact_.at < 1.5 ? lastImpact_.accel : 0.0F;
  haptics.lastImpact = config_.clock();
  haptics.transient(fallHapticIntensity(accel), 0.3F, common::Haptics::Impact::heavy);
}

// Setting the clock back to 0 restarts the warm-up, and dropping the stored heights makes both
// detectors measure the standing height afresh.
void RobotScene::resetFallDetector() {
  simClock_ = 0;
  nominalHeight_.reset();
  lowSince_.reset();
  live_.setFallen(false);
  fallByRobot_.clear();
  live_.setFallenRobots({});
}

void RobotScene::resetRobot(int robot) {
  // During a rebuild the reset is noted under the robot's id and no command is sent.
  if (engineRebuilding_ && robot >= 0 && robot < static_cast<int>(robots_.size())) {
    resetIDsAfterBuild_.insert(robots_[static_cast<size_t>(robot)].id);
    return;
  }
  engineControl(QJsonObject{{"op", "reset_robot"}, {"robot", robot}});
}

void RobotScene::resetFallenRobots() {
  // With no engine or no listed robot, the whole scene is reset instead.
  const std::vector<int> fallen = live_.fallenRobots();
  if (!engine_ || fallen.empty()) {
    reset();
    return;
  }
  const auto robots = engine_->robots();
  for (int robot : fallen) {
    if (robot < 0 || robot >= static_cast<int>(robots.size()) ||
        !robots[static_cast<size_t>(robot)].policy) {
      continue;
    }
    try {
      resetRobot(robot);
    } catch (const std::exception& error) {
      // The banner resets what it can; the other robots still go back.
      qCInfo(lcScene).noquote() << "[reset] robot" << robot << "not reset:" << error.what();
    }
    // Forgetting the watch discards the old low timer, so the robot is not reported as fallen
    // again from time spent low before the reset. This also happens when the reset threw.
    fallByRobot_.erase(robot);
  }
  live_.setFallenRobots({});
  live_.setFallen(false);
}

}  // namespace yarvel::app::scene
