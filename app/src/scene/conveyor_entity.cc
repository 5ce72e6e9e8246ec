#include "app/scene/conveyor_entity.h"

namespace yarvel::app::scene {

void ConveyorEntity::setPose(const QVector3D& position, const QQuaternion& rotation) {
  position_ = position;
  rotation_ = rotation;
  for (SceneEntity* part : parts()) part->setPose(position, rotation);
}

SceneEntity* ConveyorEntity::addPart(QObject* holder, const QString& name,
                                     std::shared_ptr<const MeshData> mesh, const QVector3D& local,
                                     const QQuaternion& turn, const EntityMaterial& material) {
  auto* part = new SceneEntity(name, std::move(mesh), turn, material, holder);
  part->setPose(position_, rotation_);
  part->setMeshOffset(local, {1, 1, 1});
  return part;
}

std::vector<SceneEntity*> ConveyorEntity::parts() const {
  const QList<SceneEntity*> found = findChildren<SceneEntity*>();
  return {found.begin(), found.end()};
}

}  // namespace yarvel::app::scene
