#pragma once
// One drawn piece of the scene: a posed node carrying a model (mesh, its own rotation, material).
// The QML scene makes one Node + Model per entity and binds to these properties.

#include <QColor>
#include <QMatrix4x4>
#include <QObject>
#include <QQuaternion>
#include <QQuick3DTextureData>
#include <QVector3D>

#include "app/scene/mesh_geometry.h"

namespace yarvel::app::scene {

struct EntityMaterial {
  QColor baseColor{179, 179, 184};
  float roughness = 0.55f;
  float metalness = 0.0f;
  float opacity = 1.0f;
  QQuick3DTextureData* texture = nullptr;  // base colour texture, repeated `uvScale` times
  float uvScale = 1.0f;
};

class SceneEntity : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString name READ name CONSTANT)
  Q_PROPERTY(QVector3D position READ position NOTIFY poseChanged)
  Q_PROPERTY(QQuaternion rotation READ rotation NOTIFY poseChanged)
  Q_PROPERTY(QQuaternion meshRotation READ meshRotation CONSTANT)
  Q_PROPERTY(QQuick3DGeometry* geometry READ geometry CONSTANT)
  Q_PROPERTY(QColor baseColor READ baseColor CONSTANT)
  Q_PROPERTY(float roughness READ roughness CONSTANT)
  Q_PROPERTY(float metalness READ metalness CONSTANT)
  Q_PROPERTY(float opacity READ opacity CONSTANT)
  Q_PROPERTY(QQuick3DTextureData* texture READ texture CONSTANT)
  Q_PROPERTY(float uvScale READ uvScale CONSTANT)
  Q_PROPERTY(bool enabled READ enabled NOTIFY enabledChanged)

 public:
  SceneEntity(QString name, MeshGeometry* geometry, QQuaternion meshRotation,
              EntityMaterial material, QObject* parent = nullptr);

  QString name() const { return name_; }
  QVector3D position() const { return position_; }
  QQuaternion rotation() const { return rotation_; }
  QQuaternion meshRotation() const { return meshRotation_; }
  QQuick3DGeometry* geometry() const { return geometry_; }
  MeshGeometry* meshGeometry() const { return geometry_; }
  const EntityMaterial& material() const { return material_; }
  QColor baseColor() const { return material_.baseColor; }
  float roughness() const { return material_.roughness; }
  float metalness() const { return material_.metalness; }
  float opacity() const { return material_.opacity; }
  QQuick3DTextureData* texture() const { return material_.texture; }
  float uvScale() const { return material_.uvScale; }
  bool enabled() const { return enabled_; }

  void setPose(const QVector3D& position, const QQuaternion& rotation);
  void setEnabled(bool enabled);

  // Mesh frame to the parent (scene root) frame: pose, then the model's own rotation.
  QMatrix4x4 meshToParent() const;

  // MuJoCo indices this entity draws, -1 when none.
  int geom = -1;
  int body = -1;

 signals:
  void poseChanged();
  void enabledChanged();

 private:
  QString name_;
  MeshGeometry* geometry_;
  QQuaternion meshRotation_;
  EntityMaterial material_;
  QVector3D position_;
  QQuaternion rotation_;
  bool enabled_ = true;
};

}  // namespace yarvel::app::scene
