#pragma once
// One drawn piece of the scene: a posed node carrying a model (mesh, its own rotation, material).
// Plain data only: the view makes one Node + Model per entity, binds to these properties and
// turns the mesh and images into its own resources.

#include <QColor>
#include <QImage>
#include <QMatrix4x4>
#include <QObject>
#include <QQuaternion>
#include <QVector3D>
#include <memory>

#include "app/scene/mesh_data.h"

namespace yarvel::app::scene {

struct EntityMaterial {
  QColor baseColor{179, 179, 184};
  float roughness = 0.55f;
  float metalness = 0.0f;
  float opacity = 1.0f;
  QImage texture;  // base colour texture, repeated `uvScale` times; null when none
  float uvScale = 1.0f;
  // Drawn in its base colour alone, whatever the lights (markers).
  bool unlit = false;
  // Blended over what lies behind by the texture's alpha (lettering on the ground).
  bool blended = false;
  // Image maps, null when none; the single-valued ones are one grey byte a pixel.
  QImage normalMap;
  QImage roughnessMap;
  QImage metalnessMap;
  QImage occlusionMap;
};

class SceneEntity : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString name READ name CONSTANT)
  Q_PROPERTY(QVector3D position READ position NOTIFY poseChanged)
  Q_PROPERTY(QQuaternion rotation READ rotation NOTIFY poseChanged)
  Q_PROPERTY(QQuaternion meshRotation READ meshRotation CONSTANT)
  Q_PROPERTY(QVector3D meshPosition READ meshPosition NOTIFY poseChanged)
  Q_PROPERTY(QVector3D meshScale READ meshScale NOTIFY poseChanged)
  Q_PROPERTY(QColor baseColor READ baseColor NOTIFY materialChanged)
  Q_PROPERTY(float roughness READ roughness NOTIFY materialChanged)
  Q_PROPERTY(float metalness READ metalness NOTIFY materialChanged)
  Q_PROPERTY(float opacity READ opacity CONSTANT)
  Q_PROPERTY(QImage texture READ texture NOTIFY materialChanged)
  Q_PROPERTY(float uvScale READ uvScale CONSTANT)
  Q_PROPERTY(bool unlit READ unlit NOTIFY materialChanged)
  Q_PROPERTY(bool blended READ blended NOTIFY materialChanged)
  Q_PROPERTY(QImage normalMap READ normalMap NOTIFY materialChanged)
  Q_PROPERTY(QImage roughnessMap READ roughnessMap NOTIFY materialChanged)
  Q_PROPERTY(QImage metalnessMap READ metalnessMap NOTIFY materialChanged)
  Q_PROPERTY(QImage occlusionMap READ occlusionMap NOTIFY materialChanged)
  Q_PROPERTY(bool enabled READ enabled NOTIFY enabledChanged)
  Q_PROPERTY(bool castsShadow READ castsShadow NOTIFY castsShadowChanged)

 public:
  SceneEntity(QString name, std::shared_ptr<const MeshData> mesh, QQuaternion meshRotation,
              EntityMaterial material, QObject* parent = nullptr);

  QString name() const { return name_; }
  QVector3D position() const { return position_; }
  QQuaternion rotation() const { return rotation_; }
  QQuaternion meshRotation() const { return meshRotation_; }
  QVector3D meshPosition() const { return meshPosition_; }
  QVector3D meshScale() const { return meshScale_; }
  // The model's own offset and scale in the entity's frame (rotation given at construction).
  void setMeshOffset(const QVector3D& position, const QVector3D& scale);
  const MeshData& mesh() const { return *mesh_; }
  // Shared across entities and rebuilds; the view keys its geometry by it.
  const std::shared_ptr<const MeshData>& sharedMesh() const { return mesh_; }
  const EntityMaterial& material() const { return material_; }
  QColor baseColor() const { return material_.baseColor; }
  float roughness() const { return material_.roughness; }
  float metalness() const { return material_.metalness; }
  float opacity() const { return material_.opacity; }
  QImage texture() const { return material_.texture; }
  float uvScale() const { return material_.uvScale; }
  bool unlit() const { return material_.unlit; }
  bool blended() const { return material_.blended; }
  QImage normalMap() const { return material_.normalMap; }
  QImage roughnessMap() const { return material_.roughnessMap; }
  QImage metalnessMap() const { return material_.metalnessMap; }
  QImage occlusionMap() const { return material_.occlusionMap; }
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
  std::shared_ptr<const MeshData> mesh_;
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
