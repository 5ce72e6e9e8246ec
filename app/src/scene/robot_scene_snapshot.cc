// The scene controller's snapshot restore: a snapshot written back into the scene model (the
// caller rebuilds), and the custom world gravity sent to each freshly built engine.
#include <QJsonArray>

#include "app/engine_host/engine_thread.h"
#include "app/logging.h"
#include "app/scene/robot_scene.h"
#include "app/shell/user_defaults.h"
#include "app/stand_in/scene_editing.h"

namespace yarvel::app::scene {
namespace {

std::vector<QUuid> ids(const std::vector<SceneRobot>& robots) {
  std::vector<QUuid> out;
  out.reserve(robots.size());
  for (const SceneRobot& robot : robots) out.push_back(robot.id);
  return out;
}

}  // namespace

void RobotScene::selectRobot(int index) { selectedRobot_ = index; }

void RobotScene::setLighting(const SceneLighting& lighting) {
  lighting_ = lighting;
  emit sceneModelChanged();
}

std::optional<QString> RobotScene::applySceneSnapshot(const SceneSnapshot& snapshot) {
  std::function<void()> commitRoomEdits;
  try {
    commitRoomEdits = SceneEditing::prepareRoomEdits(*this, snapshot);
  } catch (const std::exception& error) {
    return QStringLiteral("Couldn’t restore the room layout. ") + QString::fromUtf8(error.what());
  }
  // Remote policies follow robot identities; a different robot list ends every connection.
  if (ids(snapshot.robots) != ids(robots_)) {
    for (auto& [robot, client] : remotePolicies_) client->disconnectClient();
    remotePolicies_.clear();
  }
  goals_.clear();
  if (snapshot.lighting) lighting_ = *snapshot.lighting;
  setRobots(snapshot.robots);
  engineObjects_ = snapshot.objects;
  fixtures_ = snapshot.fixtures;
  playgroundProps_ = snapshot.playgroundProps;
  layoutAssetStates_ = snapshot.assetStates;
  stagedLayoutState_ = !layoutAssetStates_.empty();
  conveyors_ = snapshot.conveyors;
  deformables_ = snapshot.deformables;
  const int fixtureCount = static_cast<int>(fixtures_.size());
  for (SceneDeformable& deformable : deformables_) {
    if (deformable.on && (*deformable.on < 0 || *deformable.on >= fixtureCount))
      deformable.on.reset();
  }
  const bool sameEnvironment = sceneItemID_ == snapshot.sceneItemID &&
                               emptyFloor_ == snapshot.emptyFloor &&
                               droidTable_ == snapshot.droidTable;
  sceneItemID_ = snapshot.sceneItemID;
  emptyFloor_ = snapshot.emptyFloor;
  droidTable_ = snapshot.droidTable;
  projectSceneDefinition_ = snapshot.projectSceneDefinition;
  commitRoomEdits();
  if (!isaacLabWorkspace_ && !sameEnvironment) {
    shell::UserDefaults& settings = defaults();
    if (sceneItemID_) {
      settings.setValue(QStringLiteral("YarvelSceneItem"), *sceneItemID_);
    } else {
      settings.remove(QStringLiteral("YarvelSceneItem"));
    }
    settings.setValue(QStringLiteral("YarvelEmptyFloor"), emptyFloor_);
    settings.setValue(QStringLiteral("YarvelDroidTable"), droidTable_);
  }
  manipulationCheckpoint_ = snapshot.manipulationCheckpoint;
  sceneChanged_ = true;
  const int robots = static_cast<int>(robots_.size());
  selectRobot(robots > 0 ? std::min(snapshot.selected, robots - 1) : std::min(snapshot.selected, 0));
  setPlaying(snapshot.playing);
  timeScale_ = snapshot.timeScale;
  worldGravity_ = snapshot.gravity;
  emit sceneModelChanged();
  emit engineStateChanged();
  return std::nullopt;
}

QJsonValue RobotScene::engineControl(const QJsonObject& command) {
  const auto access = engineAccess();
  if (!engine_ || !access) throw RobotError("Rirura isn't ready yet");
  std::shared_ptr<world::RiruraEngineWorld> engine = engine_;
  return access->thread->sync([&] { return engine->control(command); });
}

void RobotScene::reapplyWorldGravity() {
  if (!worldGravity_) return;
  const auto& g = *worldGravity_;
  try {
    engineControl(QJsonObject{{"op", "set_gravity"},
                              {"gravity", world::coding::reals32({g[0], g[1], g[2]})}});
  } catch (const std::exception& error) {
    qCWarning(lcScene).noquote() << "[engine] gravity not re-applied: " + QString::fromUtf8(error.what());
  }
}

}  // namespace yarvel::app::scene
