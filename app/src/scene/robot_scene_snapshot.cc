// The scene controller's snapshots: taking one (with the engine's robot poses), writing one back
// into the scene model, restoring one through a rebuild, and the custom world gravity sent to
// each freshly built engine.
#include <QJsonArray>
#include <algorithm>

#include "app/engine_host/engine_thread.h"
#include "app/logging.h"
#include "app/scene/conveyor_store.h"
#include "app/scene/robot_scene.h"
#include "app/shell/user_defaults.h"
#include "app/stand_in/scene_editing.h"

namespace yarvel::app::scene {
namespace {

// The order is kept, so comparing two such lists treats the same robots in another order as a
// change.
std::vector<QUuid> ids(const std::vector<SceneRobot>& robots) {
  std::vector<QUuid> out;
  out.reserve(robots.size());
  for (const SceneRobot& robot : robots) out.push_back(robot.id);
  return out;
}

}  // namespace

// Copies the scene model and, if an engine is running and not rebuilding, adds the poses it
// reports. Without those the pose maps stay empty and a restore leaves everything where the build
// puts it.
SceneSnapshot RobotScene::sceneSnapshot() {
  // Comes first so that the objects copied below carry the places physics moved them to.
  syncObjectPosesFromEngine();
  SceneSnapshot snapshot;
  snapshot.assetStates = layoutAssetStates_;
  snapshot.robots = robots_;
  snapshot.objects = engineObjects_;
  snapshot.fixtures = fixtures_;
  snapshot.deformables = deformables_;
  snapshot.conveyors = conveyors_;
  snapshot.playgroundProps = playgroundProps_;
  snapshot.sceneItemID = sceneItemID_;
  snapshot.projectSceneDefinition = projectSceneDefinition_;
  snapshot.emptyFloor = emptyFloor_;
  snapshot.droidTable = droidTable_;
  snapshot.manipulationCheckpoint = manipulationCheckpoint_;
  snapshot.selected = selectedRobot_;
  snapshot.playing = playing_;
  snapshot.timeScale = timeScale_;
  snapshot.gravity = worldGravity_;
  snapshot.lighting = lighting_;
  if (engine_ && !engineRebuilding_) readEnginePoses(snapshot);
  return snapshot;
}

// Adds robot and object positions from the engine's state reply. A failed request is only logged,
// so the snapshot is still usable without them, and a malformed entry is skipped on its own.
void RobotScene::readEnginePoses(SceneSnapshot& snapshot) {
  QJsonValue reply;
  try {
    reply = engineControl(QJsonObject{{"op", "state"}});
  } catch (const std::exception& error) {
    qCWarning(lcScene).noquote() << "[engine] snapshot without engine poses: " +
                                        QString::fromUtf8(error.what());
    return;
  }
  std::map<QUuid, std::vector<float>>& poses = snapshot.robotPoses;
  // The engine names its robots as the scene does; a robot mounted on another has no pose of its
  // own.
  std::map<QString, const SceneRobot*> byName;
  for (const SceneRobot& robot : robots_) {
    // emplace keeps the first robot if two share a name, so the pose goes to that one.
    if (!robot.attach) byName.emplace(robot.name, &robot);
  }
  for (const QJsonValue entry : reply.toObject().value("robots").toArray()) {
    const QJsonObject robot = entry.toObject();
    const auto found = byName.find(robot.value("name").toString());
    const QJsonArray position = robot.value("position").toArray();
    const QJsonValue attached = robot.value("attached");
    if (found == byName.end() || position.size() < 2 || !robot.value("yaw_deg").isDouble() ||
        !(attached.isNull() || attached.isUndefined())) {
      continue;
    }
    poses[found->second->id] = {static_cast<float>(position[0].toDouble()),
                                static_cast<float>(position[1].toDouble()),
                                static_cast<float>(robot.value("yaw_deg").toDouble())};
  }
  // The engine numbers the placed objects first, in the scene's order.
  for (const QJsonValue entry : reply.toObject().value("objects").toArray()) {
    const QJsonObject object = entry.toObject();
    const QJsonArray position = object.value("position").toArray();
    // A missing index becomes -1 and fails the range check. Playground props are numbered after
    // the placed objects and are skipped as well: with 3 objects, index 3 is out of range.
    const int index = object.value("index").toInt(-1);
    if (index < 0 || index >= static_cast<int>(engineObjects_.size()) || position.size() < 2 ||
        !position[0].isDouble() || !position[1].isDouble()) {
      continue;
    }
    snapshot.objectPositions[engineObjects_[static_cast<size_t>(index)].id] = {
        static_cast<float>(position[0].toDouble()), static_cast<float>(position[1].toDouble())};
  }
}

// Writes the snapshot into the model, rebuilds without preserved state, then moves robots and
// objects to their saved places. The outcome goes to done: at once if the snapshot can't be
// applied or no build starts, otherwise when the build ends. An empty value means success.
void RobotScene::restoreSceneSnapshot(const SceneSnapshot& snapshot,
                                      std::function<void(std::optional<QString>)> done) {
  if (const auto error = applySceneSnapshot(snapshot)) {
    done(error);
    return;
  }
  rebuildEngine(false);
  // A rebuild that could not start, or ended at once, has said why in the status.
  if (!engineRebuilding_) {
    done(buildFailureText().value_or(QStringLiteral("Rirura isn't ready yet")));
    return;
  }
  // The handler has to disconnect itself, but the connection exists only after connect returns.
  // Both sides therefore share this holder. Without the disconnect, done would run again after
  // every later build.
  auto connection = std::make_shared<QMetaObject::Connection>();
  *connection =
      connect(this, &RobotScene::engineBuildFinished, this, [this, connection, snapshot, done] {
        disconnect(*connection);
        if (const auto failure = buildFailureText()) {
          done(failure);
          return;
        }
        // The saved poses can be sent only now, since the commands need the rebuilt engine.
        moveToSnapshotPoses(snapshot);
        done(std::nullopt);
      });
}

// Gives the failure text best suited to the user. The status comes first; after a roll-back it has
// been cleared, so the add error is used; the plain build error is the last resort.
std::optional<QString> RobotScene::buildFailureText() const {
  if (!lastBuildError_ && engine_) return std::nullopt;
  if (engineStatus_) return engineStatus_;
  if (lastAddError_) return lastAddError_;
  return lastBuildError_;
}

// Sends the saved places to the new engine, one command per robot or object, so one failure does
// not stop the rest. Mounted robots are skipped because they have no pose of their own.
void RobotScene::moveToSnapshotPoses(const SceneSnapshot& snapshot) {
  const std::vector<world::info::RobotInfo> engineRobots = engine_->robots();
  for (const SceneRobot& robot : robots_) {
    const auto pose = snapshot.robotPoses.find(robot.id);
    if (robot.attach || pose == snapshot.robotPoses.end() || pose->second.size() < 3) continue;
    // The command takes the robot's index in the engine's list, which is found by name rather than
    // assumed to equal the scene's index.
    const auto engineRobot =
        std::find_if(engineRobots.begin(), engineRobots.end(),
                     [&](const world::info::RobotInfo& built) { return built.name == robot.name; });
    if (engineRobot == engineRobots.end()) continue;
    const std::vector<float>& p = pose->second;
    try {
      engineControl(QJsonObject{{"op", "set_robot_pose"},
                                {"robot", static_cast<int>(engineRobot - engineRobots.begin())},
                                {"x", world::coding::real32(p[0])},
                                {"y", world::coding::real32(p[1])},
                                {"yaw_deg", world::coding::real32(p[2])}});
    } catch (const std::exception& error) {
      // The rebuilt scene stands; this robot stays where the build put it.
      qCWarning(lcScene).noquote()
          << "[engine] " + robot.name + " not moved back: " + QString::fromUtf8(error.what());
    }
  }
  // Objects need no lookup by name: the engine numbers placed objects in the scene's order, so i
  // is the engine's number too.
  for (size_t i = 0; i < engineObjects_.size(); ++i) {
    const EngineObject& object = engineObjects_[i];
    const auto position = snapshot.objectPositions.find(object.id);
    if (position == snapshot.objectPositions.end() || position->second.size() < 2) continue;
    try {
      engineControl(QJsonObject{{"op", "set_object_pose"},
                                {"object", static_cast<int>(i)},
                                {"x", world::coding::real32(position->second[0])},
                                {"y", world::coding::real32(position->second[1])}});
    } catch (const std::exception& error) {
      qCWarning(lcScene).noquote()
          << "[engine] " + object.title + " not moved back: " + QString::fromUtf8(error.what());
    }
  }
}

// An index outside the list selects robot 0 with a zero driving command. This holds for an empty
// list too, so selectedRobot_ can be 0 with no robot there.
void RobotScene::selectRobot(int index) {
  const bool known = index >= 0 && index < static_cast<int>(robots_.size());
  selectedRobot_ = known ? index : 0;
  const auto given = robotCommands_.find(index);
  drivingCommand_ =
      known && given != robotCommands_.end() ? given->second : std::array<float, 3>{0, 0, 0};
  // On the engine world the status line and the controls follow the selected robot's policy.
  if (engine_) hasPolicy_ = isMobile(selectedRobot_);
  resetFallDetector();
  refreshActiveCheckpoint();
}

void RobotScene::setLighting(const SceneLighting& lighting) {
  lighting_ = lighting;
  emit sceneModelChanged();
}

// Writes the snapshot into the scene model without starting a build. Returns an error text if the
// room edits can't be prepared, otherwise nothing.
std::optional<QString> RobotScene::applySceneSnapshot(const SceneSnapshot& snapshot) {
  std::function<void()> commitRoomEdits;
  try {
    // The step that can report a failure runs before the model is overwritten. The returned
    // function applies the edits further down.
    commitRoomEdits = SceneEditing::prepareRoomEdits(*this, snapshot);
  } catch (const std::exception& error) {
    return QStringLiteral("Couldn’t restore the room layout. ") + QString::fromUtf8(error.what());
  }
  pendingEnvironmentSourceFloorZ_.reset();
  if (nativeMotionRun_) nativeMotionRun_->interrupt(QStringLiteral("stopped"), config_.clock());
  deselectObject();
  setPendingConveyor(false);
  // Remote policies follow robot identities; a different robot list ends every connection.
  if (ids(snapshot.robots) != ids(robots_)) {
    // The clients are disconnected before the map lets go of them.
    for (auto& [robot, client] : remotePolicies_) client->disconnectClient();
    remotePolicies_.clear();
  }
  robotCommands_.clear();
  setManualTargets({});
  goals_.clear();
  wheelCommand_.clear();
  // A snapshot without lighting leaves the present lighting in place.
  if (snapshot.lighting) lighting_ = *snapshot.lighting;
  setRobots(snapshot.robots);
  setEngineObjects(snapshot.objects);
  fixtures_ = snapshot.fixtures;
  persistAddedAssets();
  setPlaygroundProps(snapshot.playgroundProps);
  layoutAssetStates_ = snapshot.assetStates;
  // Marks the asset states as meant for the next build; adoptEngine clears the mark once that
  // build is in use.
  stagedLayoutState_ = !layoutAssetStates_.empty();
  conveyors_ = snapshot.conveyors;
  if (!isaacLabWorkspace_) ConveyorStore::save(conveyors_, defaults());
  deformables_ = snapshot.deformables;
  const int fixtureCount = static_cast<int>(fixtures_.size());
  for (SceneDeformable& deformable : deformables_) {
    // The support is an index into the fixtures restored above. With 2 fixtures, 1 is kept and 2
    // is cleared.
    if (deformable.on && (*deformable.on < 0 || *deformable.on >= fixtureCount))
      deformable.on.reset();
  }
  // Has to be worked out before the assignments below make both sides equal. It decides whether
  // the environment choice is saved.
  const bool sameEnvironment = sceneItemID_ == snapshot.sceneItemID &&
                               emptyFloor_ == snapshot.emptyFloor &&
                               droidTable_ == snapshot.droidTable;
  sceneItemID_ = snapshot.sceneItemID;
  emptyFloor_ = snapshot.emptyFloor;
  droidTable_ = snapshot.droidTable;
  projectSceneDefinition_ = snapshot.projectSceneDefinition;
  commitRoomEdits();
  if (!isaacLabWorkspace_ && !sameEnvironment) saveEnvironmentChoice();
  manipulationCheckpoint_ = snapshot.manipulationCheckpoint;
  if (!manipulationCheckpoint_) manipulation_.reset();
  // Makes the next rebuild start afresh even if its caller asks to preserve the state.
  sceneChanged_ = true;
  const int robots = static_cast<int>(robots_.size());
  // Keeps the saved selection within the restored list: index 3 with two robots becomes 1.
  selectRobot(robots > 0 ? std::min(snapshot.selected, robots - 1)
                         : std::min(snapshot.selected, 0));
  setPlaying(snapshot.playing);
  timeScale_ = snapshot.timeScale;
  // Only stored here. The engine receives it when adoptEngine calls reapplyWorldGravity.
  worldGravity_ = snapshot.gravity;
  if (pausedStep_) {
    pausedStep_->interruptUnfinished(
        QStringLiteral("A scene snapshot was restored during stepping."));
  }
  emit sceneModelChanged();
  emit engineStateChanged();
  return std::nullopt;
}

// Sends one command to the running world and waits for the reply, so the calling thread blocks
// until the engine thread has handled it. Throws RobotError if no scene is running, which is why
// callers here wrap it in a try block.
QJsonValue RobotScene::engineControl(const QJsonObject& command) {
  const auto access = engineAccess();
  if (!engine_ || !access) throw RobotError("Rirura isn't running a scene yet");
  // This copy keeps the world alive for the whole call, even if engine_ is replaced.
  std::shared_ptr<world::RiruraEngineWorld> engine = engine_;
  const QJsonValue reply = access->thread->sync([&] {
    QJsonValue answer = engine->control(command);
    // Taken right after the command on the same thread, so the frame prepared below includes its
    // effect.
    engine->takeSnapshot();
    return answer;
  });
  // What the command changed is drawn from the next frame on.
  engine->prepareRender(engineDisplayPeriod());
  return reply;
}

// Sends the scene's custom gravity to a newly adopted engine, or nothing if none is set. A failure
// is logged and does not undo the adoption.
void RobotScene::reapplyWorldGravity() {
  if (!worldGravity_) return;
  const auto& g = *worldGravity_;
  try {
    engineControl(QJsonObject{{"op", "set_gravity"},
                              {"gravity", world::coding::reals32({g[0], g[1], g[2]})}});
  } catch (const std::exception& error) {
    qCWarning(lcScene).noquote() << "[engine] gravity not re-applied: " +
                                        QString::fromUtf8(error.what());
  }
}

}  // namespace yarvel::app::scene
