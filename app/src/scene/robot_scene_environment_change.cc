// The scene controller's change of environment: the request that applies the target and builds
// it keeping the items where they stand, the settling of it by the build's end, and the floor
// height carried from the environment left to the one built.
#include <cmath>

#include "app/scene/robot_scene.h"
#include "app/scene/user_facing_error.h"
#include "app/shell/user_defaults.h"

namespace yarvel::app::scene {

EnvironmentSelection RobotScene::environmentSelection() const {
  return EnvironmentSelection{sceneItemID_, emptyFloor_, droidTable_, projectSceneDefinition_};
}

void RobotScene::applyEnvironmentSelection(const EnvironmentSelection& selection) {
  sceneItemID_ = selection.itemID;
  emptyFloor_ = selection.emptyFloor;
  droidTable_ = selection.droidTable;
  projectSceneDefinition_ = selection.definition;
  emit sceneModelChanged();
}

void RobotScene::requestEnvironment(const EnvironmentSelection& target, const QString& title,
                                    bool persist) {
  // A request that supersedes another returns, on failure, to what was settled before both.
  const EnvironmentSelection previous =
      environmentRequest_ ? environmentRequest_->previous : environmentSelection();
  syncObjectPosesFromEngine();
  pendingEnvironmentSourceFloorZ_ =
      engine_ ? std::optional<float>(portableSetupFloorZ()) : std::nullopt;
  stagedLayoutState_ = !layoutAssetStates_.empty();
  environmentRequest_ = EnvironmentRequest{QUuid::createUuid(), previous, target, title, persist};
  if (buildNotice_ == environmentLoadError_) buildNotice_.reset();
  environmentLoadError_.reset();
  failedEnvironmentRequest_.reset();
  lastBuildError_.reset();
  applyEnvironmentSelection(target);
  sceneChanged_ = true;
  rebuildEngine(true);
}

void RobotScene::finishEnvironmentBuild(const std::optional<QUuid>& id,
                                        const std::optional<QString>& failure) {
  if (!id) {
    // An ordinary build records what it was built with.
    if (!environmentRequest_ && !failure) loadedEnvironment_ = environmentSelection();
    return;
  }
  // A build started for a request that has since been replaced settles nothing.
  if (!environmentRequest_ || environmentRequest_->id != *id) return;
  const EnvironmentRequest request = *environmentRequest_;
  if (failure) {
    applyEnvironmentSelection(request.previous);
    pendingEnvironmentSourceFloorZ_.reset();
    stagedLayoutState_ = false;
    sceneChanged_ = false;
    failedEnvironmentRequest_ = request;
    const QString message = QStringLiteral("Couldn't load ") + request.title +
                            QStringLiteral(": ") + UserFacingError::message(*failure, {}, false);
    environmentLoadError_ = message;
    buildNotice_ = message;
  } else {
    loadedEnvironment_ = environmentSelection();
    if (request.persist && !isaacLabWorkspace_) {
      saveEnvironmentChoice();
      defaults().setValue(QStringLiteral("YarvelSceneChosen"), true);
    }
    environmentLoadError_.reset();
    failedEnvironmentRequest_.reset();
  }
  environmentRequest_.reset();
  emit engineStateChanged();
}

void RobotScene::completeEnvironmentFloorChange(float shift) {
  if (pendingEnvironmentSourceFloorZ_ && std::isfinite(shift) && shift != 0) {
    for (SceneDeformable& deformable : deformables_) {
      if (deformable.position && deformable.position->size() >= 3)
        (*deformable.position)[2] += shift;
    }
    emit sceneModelChanged();
  }
  pendingEnvironmentSourceFloorZ_.reset();
}

float RobotScene::portableSetupFloorZ() const {
  if (!engine_) return 0;
  const world::EngineInfo reply = engine_->info();
  const std::optional<float> height =
      reply.scene && reply.scene->floor_z ? reply.scene->floor_z : reply.ground_z;
  return height && std::isfinite(*height) ? *height : 0.0F;
}

void RobotScene::saveEnvironmentChoice() {
  shell::UserDefaults& settings = defaults();
  if (sceneItemID_) {
    settings.setValue(QStringLiteral("YarvelSceneItem"), *sceneItemID_);
  } else {
    settings.remove(QStringLiteral("YarvelSceneItem"));
  }
  settings.setValue(QStringLiteral("YarvelEmptyFloor"), emptyFloor_);
  settings.setValue(QStringLiteral("YarvelDroidTable"), droidTable_);
}

}  // namespace yarvel::app::scene
