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
  // Drawn in its base colour alone, whatever the lights (markers).
  bool unlit = false;
  // Image maps; the single-valued ones hold their value in the red channel.
  QQuick3DTextureData* normalMap = nullptr;
  QQuick3DTextureData* roughnessMap = nullptr;
  QQuick3DTextureData* metalnessMap = nullptr;
  QQuick3DTextureData* occlusionMap = nullptr;
};

class SceneEntity : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString name READ name CONSTANT)
  Q_PROPERTY(QVector3D position READ position NOTIFY poseChanged)
  Q_PROPERTY(QQuaternion rotation READ rotation NOTIFY poseChanged)
  Q_PROPERTY(QQuaternion meshRotation READ meshRotation CONSTANT)
  Q_PROPERTY(QVector3D meshPosition READ meshPosition NOTIFY poseChanged)
  Q_PROPERTY(QVector3D meshScale READ meshScale NOTIFY poseChanged)
  Q_PROPERTY(QQuick3DGeometry* geometry READ geometry CONSTANT)
  Q_PROPERTY(QColor baseColor READ baseColor NOTIFY materialChanged)
  Q_PROPERTY(float roughness READ roughness NOTIFY materialChanged)
  Q_PROPERTY(float metalness READ metalness NOTIFY materialChanged)
  Q_PROPERTY(float opacity READ opacity CONSTANT)
  Q_PROPERTY(QQuick3DTextureData* texture READ texture NOTIFY materialChanged)
  Q_PROPERTY(float uvScale READ uvScale CONSTANT)
  Q_PROPERTY(bool unlit READ unlit NOTIFY materialChanged)
  Q_PROPERTY(QQuick3DTextureData* normalMap READ normalMap NOTIFY materialChanged)
  Q_PROPERTY(QQuick3DTextureData* roughnessMap READ roughnessMap NOTIFY materialChanged)
  Q_PROPERTY(QQuick3DTextureData* metalnessMap READ metalnessMap NOTIFY materialChanged)
  Q_PROPERTY(QQuick3DTextureData* occlusionMap READ occlusionMap NOTIFY materialChanged)
  Q_PROPERTY(bool enabled READ enabled NOTIFY enabledChanged)
  Q_PROPERTY(bool castsShadow READ castsShadow NOTIFY castsShadowChanged)

 public:
  SceneEntity(QString name, MeshGeometry* geometry, QQuaternion meshRotation,
              EntityMaterial material, QObject* parent = nullptr);

  QString name() const { return name_; }
  QVector3D position() const { return position_; }
  QQuaternion rotation() const { return rotation_; }
  QQuaternion meshRotation() const { return meshRotation_; }
  QVector3D meshPosition() const { return meshPosition_; }
  QVector3D meshScale() const { return meshScale_; }
  // The model's own offset and scale in the entity's frame (rotation given at construction).
  void setMeshOffset(const QVector3D& position, const QVector3D& scale);
  QQuick3DGeometry* geometry() const { return geometry_; }
  MeshGeometry* meshGeometry() const { return geometry_; }
  const EntityMaterial& material() const { return material_; }
  QColor baseColor() const { return material_.baseColor; }
  float roughness() const { return material_.roughness; }
  float metalness() const { return material_.metalness; }
  float opacity() const { return material_.opacity; }
  QQuick3DTextureData* texture() const { return material_.texture; }
  float uvScale() const { return material_.uvScale; }
  bool unlit() const { return material_.unlit; }
  QQuick3DTextureData* normalMap() const { return material_.normalMap; }
  QQuick3DTextureData* roughnessMap() const { return material_.roughnessMap; }
  QQuick3DTextureData* metalnessMap() const { return material_.metalnessMap; }
  QQuick3DTextureData* occlusionMap() const { return material_.occlusionMap; }
  void setMaterial(const EntityMaterial& material);
  bool enabled() const { return enabled_; }

  void setPose(const QVector3D& position, const QQuaternion& rotation);
  void setEnabled(bool enabled);
  bool castsShadow() const { return castsShadow_; }
  void setCastsShadow(bool castsShadow);

  // Mesh frame to the parent (scene root) frame: pose, then the model's own offset, rotation and
  // scale.
  QMatrix4x4 meshToParent() const;

  // MuJoCo indices this entity draws, -1 when none.
  int geom = -1;
  int body = -1;

 signals:
  void poseChanged();
  void enabledChanged();
  void materialChanged();
  void castsShadowChanged();

 private:
  QString name_;
  MeshGeometry* geometry_;
  QQuaternion meshRotation_;
  QVector3D meshPosition_;
  QVector3D meshScale_{1, 1, 1};
  EntityMaterial material_;
  QVector3D position_;
  QQuaternion rotation_;
  bool enabled_ = true;
  bool castsShadow_ = true;
};

}  // namespace yarvel::app::scene
