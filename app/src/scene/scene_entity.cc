/*
 * Holds a mesh with its pose, offset, flags and material, and signals when they change. Setting an
 * equal pose, offset or flag is silent; a material is not compared and signals each time. The mesh
 * offset shares poseChanged because meshToParent() folds both into one matrix.
 */
#include "app/scene/scene_entity.h"

namespace yarvel::app::scene {

SceneEntity::SceneEntity(QString name, std::shared_ptr<const MeshData> mesh,
                         QQuaternion meshRotation, EntityMaterial material, QObject* parent)
    : QObject(parent),
      name_(std::move(name)),
      mesh_(std::move(mesh)),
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

void SceneEntity::setCastsShadow(bool castsShadow) {
  if (castsShadow == castsShadow_) return;
  castsShadow_ = castsShadow;
  emit castsShadowChanged();
}

void SceneEntity::setMeshOffset(const QVector3D& position, const QVector3D& scale) {
  if (position == meshPosition_ && scale == meshScale_) return;
  meshPosition_ = position;
  meshScale_ = scale;
  emit poseChanged();
}

void SceneEntity::setMaterial(const EntityMaterial& material) {
  material_ = material;
  emit materialChanged();
}

QMatrix4x4 SceneEntity::meshToParent() const {
  QMatrix4x4 m;
  // Each call multiplies on the right, so a vertex meets them bottom up: with no rotation, scale
  // 2, mesh offset (0, 1, 0) and position (5, 0, 0), vertex (1, 0, 0) becomes (2, 0, 0), (2, 1,
  // 0), then (7, 1, 0).
  m.translate(position_);
  m.rotate(rotation_);
  m.translate(meshPosition_);
  m.rotate(meshRotation_);
  m.scale(meshScale_);
  return m;
}

}  // namespace yarvel::app::scene
