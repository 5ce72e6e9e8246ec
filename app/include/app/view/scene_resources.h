#pragma once
// The view's Qt Quick 3D resources for a scene's plain data: one geometry per mesh and one
// texture per image, made the first time an entity needs them and kept while an entity of the
// scene still names them, so a frame makes none. Main thread only.

#include <QImage>
#include <QList>
#include <QObject>
#include <QQuick3DGeometry>
#include <QQuick3DTextureData>
#include <memory>
#include <unordered_map>

#include "app/scene/mesh_data.h"

namespace yarvel::app::view {

class SceneResources : public QObject {
  Q_OBJECT
 public:
  explicit SceneResources(QObject* parent = nullptr);

  QQuick3DGeometry* geometry(const std::shared_ptr<const scene::MeshData>& mesh);
  // Null for a null image. A one-byte grey image becomes a single-channel texture.
  QQuick3DTextureData* texture(const QImage& image);
  // Lets go of what none of these entities (scene::SceneEntity) names.
  void keepOnly(const QList<QObject*>& entities);

  size_t geometryCount() const { return geometries_.size(); }
  size_t textureCount() const { return textures_.size(); }

 private:
  struct Geometry {
    std::shared_ptr<const scene::MeshData> mesh;  // keeps the key's address its own
    QQuick3DGeometry* object;
  };
  struct Texture {
    QImage image;
    QQuick3DTextureData* object;
  };
  std::unordered_map<const scene::MeshData*, Geometry> geometries_;
  std::unordered_map<qint64, Texture> textures_;
};

}  // namespace yarvel::app::view
