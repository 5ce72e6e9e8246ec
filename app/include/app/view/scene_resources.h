#pragma once
// The view's Qt Quick 3D resources for a scene's plain data: one geometry per mesh and the texture
// bytes of each image, made the first time an entity needs them and kept while an entity of the
// scene still names them, so a frame makes none. Main thread only.
//
// Texture data objects are not shared: Qt Quick 3D 6.4's Texture keeps a connection to its texture
// data that outlives the Texture, so texture data used again after one of its Textures was
// destroyed calls into freed memory. Each Texture gets its own, owned by it and gone with it; the
// pixel bytes are shared.

#include <QImage>
#include <QList>
#include <QObject>
#include <QQuick3DGeometry>
#include <QQuick3DTextureData>
#include <memory>
#include <unordered_map>

#include "app/scene/deformable_renderer.h"
#include "app/scene/mesh_data.h"

namespace yarvel::app::view {

class SceneResources : public QObject {
  Q_OBJECT
 public:
  explicit SceneResources(QObject* parent = nullptr);

  QQuick3DGeometry* geometry(const std::shared_ptr<const scene::MeshData>& mesh);
  // What an entity draws: its deformable renderer's live geometry, or its mesh's.
  QQuick3DGeometry* geometry(const scene::SceneEntity& entity);
  // The texture data `user` (the Texture that shows it) draws `image` with, owned by `user`; what
  // it was given before is let go. Null for a null image or no user. A one-byte grey image becomes
  // a single-channel texture.
  QQuick3DTextureData* texture(const QImage& image, QObject* user);
  // Lets go of what none of these entities (scene::SceneEntity) names.
  void keepOnly(const QList<QObject*>& entities);

  size_t geometryCount() const { return geometries_.size(); }
  size_t imageCount() const { return images_.size(); }
  size_t deformableGeometryCount() const { return deformables_.size(); }

 private:
  struct Geometry {
    std::shared_ptr<const scene::MeshData> mesh;  // keeps the key's address its own
    QQuick3DGeometry* object;
  };
  struct Pixels {
    QImage image;  // keeps the key's image alive
    QByteArray rows;
    QQuick3DTextureData::Format format;
    bool transparent;
  };
  const Pixels& pixels(const QImage& image);
  std::unordered_map<const scene::MeshData*, Geometry> geometries_;
  std::unordered_map<qint64, Pixels> images_;
  std::unordered_map<const scene::DeformableRenderer*, QQuick3DGeometry*> deformables_;
};

}  // namespace yarvel::app::view
