#include "app/view/scene_resources.h"

#include <QQmlEngine>
#include <set>

#include "app/scene/scene_entity.h"
#include "app/view/mesh_geometry.h"

namespace yarvel::app::view {
namespace {

QByteArray rows(const QImage& pixels) {
  const qsizetype rowBytes = pixels.width() * (pixels.depth() / 8);
  QByteArray bytes;
  bytes.reserve(rowBytes * pixels.height());
  for (int y = 0; y < pixels.height(); ++y) {
    bytes.append(reinterpret_cast<const char*>(pixels.constScanLine(y)), rowBytes);
  }
  return bytes;
}

QQuick3DTextureData* makeTexture(const QImage& image) {
  auto* texture = new QQuick3DTextureData();
  QImage pixels = image;
  if (image.format() == QImage::Format_Grayscale8) {
    texture->setFormat(QQuick3DTextureData::R8);
  } else {
    pixels = image.convertToFormat(QImage::Format_RGBA8888);
    texture->setFormat(QQuick3DTextureData::RGBA8);
    texture->setHasTransparency(image.hasAlphaChannel());
  }
  texture->setSize(pixels.size());
  texture->setTextureData(rows(pixels));
  return texture;
}

// Owned here, not by the QML that binds to it.
template <typename T>
T* adopt(T* object, QObject* owner) {
  object->setParent(owner);
  QQmlEngine::setObjectOwnership(object, QQmlEngine::CppOwnership);
  return object;
}

}  // namespace

SceneResources::SceneResources(QObject* parent) : QObject(parent) {}

QQuick3DGeometry* SceneResources::geometry(const std::shared_ptr<const scene::MeshData>& mesh) {
  if (!mesh) return nullptr;
  auto found = geometries_.find(mesh.get());
  if (found == geometries_.end()) {
    found =
        geometries_.emplace(mesh.get(), Geometry{mesh, adopt(new MeshGeometry(*mesh), this)}).first;
  }
  return found->second.object;
}

QQuick3DTextureData* SceneResources::texture(const QImage& image) {
  if (image.isNull()) return nullptr;
  auto found = textures_.find(image.cacheKey());
  if (found == textures_.end()) {
    found =
        textures_.emplace(image.cacheKey(), Texture{image, adopt(makeTexture(image), this)}).first;
  }
  return found->second.object;
}

void SceneResources::keepOnly(const QList<QObject*>& entities) {
  std::set<const scene::MeshData*> meshes;
  std::set<qint64> images;
  for (QObject* object : entities) {
    const auto* entity = qobject_cast<const scene::SceneEntity*>(object);
    if (!entity) continue;
    meshes.insert(entity->sharedMesh().get());
    const scene::EntityMaterial& m = entity->material();
    for (const QImage* image :
         {&m.texture, &m.normalMap, &m.roughnessMap, &m.metalnessMap, &m.occlusionMap}) {
      if (!image->isNull()) images.insert(image->cacheKey());
    }
  }
  // Later: the items of the entities just dropped may still hold them this turn.
  std::erase_if(geometries_, [&](const auto& entry) {
    if (meshes.count(entry.first)) return false;
    entry.second.object->deleteLater();
    return true;
  });
  std::erase_if(textures_, [&](const auto& entry) {
    if (images.count(entry.first)) return false;
    entry.second.object->deleteLater();
    return true;
  });
}

}  // namespace yarvel::app::view
