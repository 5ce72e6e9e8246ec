#pragma once
// The 3D model of one conveyor belt: an entity tree held as QObject children. The belt entity is
// named "conveyor:<id>" (a bound belt's is bare); its drawn parts are the frame, the surface
// "belt" and the chevron arms below the holder "arrows". Each part is a flat SceneEntity carrying
// the belt's pose and its own place in the belt as mesh offset and rotation, which is how the
// view draws a child of the belt.

#include <QObject>
#include <QQuaternion>
#include <QVector3D>
#include <vector>

#include "app/scene/scene_entity.h"

namespace yarvel::app::scene {

class ConveyorEntity : public QObject {
  Q_OBJECT

 public:
  explicit ConveyorEntity(QObject* parent = nullptr) : QObject(parent) {}

  QVector3D position() const { return position_; }
  QQuaternion rotation() const { return rotation_; }
  void setPose(const QVector3D& position, const QQuaternion& rotation);

  // Adds a drawn part under `holder` (this entity or one of its descendants) at `local` in the
  // belt, turned by `turn` about its own centre.
  SceneEntity* addPart(QObject* holder, const QString& name, std::shared_ptr<const MeshData> mesh,
                       const QVector3D& local, const QQuaternion& turn,
                       const EntityMaterial& material);
  // Every drawn part, depth first in child order.
  std::vector<SceneEntity*> parts() const;

 private:
  QVector3D position_;
  QQuaternion rotation_;
};

}  // namespace yarvel::app::scene
