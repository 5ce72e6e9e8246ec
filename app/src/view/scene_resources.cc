#include "app/view/scene_resources.h"

#include <QQmlEngine>
#include <set>

#include "app/scene/scene_entity.h"
#include "app/view/deformable_geometry.h"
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

QQuick3DGeometry* SceneResources::geometry(const scene::SceneEntity& entity) {
  const scene::DeformableRenderer* renderer = scene::DeformableRenderer::of(&entity);
  if (!renderer) return geometry(entity.sharedMesh());
  auto found = deformables_.find(renderer);
  if (found == deformables_.end()) {
    found = deformables_.emplace(renderer, adopt(new DeformableGeometry(*renderer), this)).first;
  }
  return found->second;
}

const SceneResources::Pixels& SceneResources::pixels(const QImage& image) {
  auto found = images_.find(image.cacheKey());
  if (found != images_.end()) return found->second;
  Pixels made{image, {}, QQuick3DTextureData::R8, false};
  if (image.format() == QImage::Format_Grayscale8) {
    made.rows = rows(image);
  } else {
    made.rows = rows(image.convertToFormat(QImage::Format_RGBA8888));
    made.format = QQuick3DTextureData::RGBA8;
    made.transparent = image.hasAlphaChannel();
  }
  return images_.emplace(image.cacheKey(), std::move(made)).first->second;
}

QQuick3DTextureData* SceneResources::texture(const QImage& image, QObject* user) {
  if (user) {
    for (auto* given : user->findChildren<QQuick3DTextureData*>(Qt::FindDirectChildrenOnly))
      given->deleteLater();
  }
  if (image.isNull() || !user) return nullptr;
  const Pixels& p = pixels(image);
  auto* texture = new QQuick3DTextureData();
  texture->setFormat(p.format);
  texture->setHasTransparency(p.transparent);
  texture->setSize(image.size());
  texture->setTextureData(p.rows);
  return adopt(texture, user);
}

void SceneResources::keepOnly(const QList<QObject*>& entities) {
  std::set<const scene::MeshData*> meshes;
  std::set<qint64> images;
  std::set<const scene::DeformableRenderer*> renderers;
  for (QObject* object : entities) {
    const auto* entity = qobject_cast<const scene::SceneEntity*>(object);
    if (!entity) continue;
    meshes.insert(entity->sharedMesh().get());
    renderers.insert(scene::DeformableRenderer::of(entity));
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
  std::erase_if(deformables_, [&](const auto& entry) {
    if (renderers.count(entry.first)) return false;
    entry.second->deleteLater();
    return true;
  });
  std::erase_if(images_, [&](const auto& entry) { return !images.count(entry.first); });
}

}  // namespace yarvel::app::view
