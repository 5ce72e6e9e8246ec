#include "app/scene/scene_entity.h"

namespace yarvel::app::scene {

SceneEntity::SceneEntity(QString name, MeshGeometry* geometry, QQuaternion meshRotation,
                         EntityMaterial material, QObject* parent)
    : QObject(parent),
      name_(std::move(name)),
      geometry_(geometry),
      meshRotation_(meshRotation),
      material_(material) {}

void SceneEntity::setPose(const QVector3D& position, const QQuaternion& rotation) {
  if (position == position_ && rotation == rotation_) return;
  position_ = position;
  rotation_ = rotation;
  emit poseChanged();
}

void SceneEntity::setEnabled(bool enabled) {
  if (enabled == enabled_) return;
  enabled_ = enabled;
  emit enabledChanged();
}

QMatrix4x4 SceneEntity::meshToParent() const {
  QMatrix4x4 m;
  m.translate(position_);
  m.rotate(rotation_);
  m.rotate(meshRotation_);
  return m;
}

}  // namespace yarvel::app::scene
