#include "app/view/scene_resources.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPointer>

#include "app/scene/mesh_utils.h"
#include "app/scene/scene_entity.h"

namespace yarvel::app::view {
namespace {

using scene::EntityMaterial;
using scene::SceneEntity;

std::shared_ptr<const scene::MeshData> box() {
  return std::make_shared<const scene::MeshData>(scene::boxMesh({1, 1, 1}));
}

QImage filled(QImage::Format format) {
  QImage image(4, 2, format);
  image.fill(Qt::gray);
  return image;
}

void runDeferredDeletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

TEST(SceneResources, OneGeometryPerMeshAndOneTexturePerUserSharingTheImagesBytes) {
  SceneResources resources;
  const auto shared = box();
  QQuick3DGeometry* first = resources.geometry(shared);
  EXPECT_EQ(resources.geometry(shared), first) << "asked again, say each frame";
  EXPECT_NE(resources.geometry(box()), first) << "an equal mesh of its own";
  EXPECT_EQ(first->boundsMax(), QVector3D(0.5f, 0.5f, 0.5f));

  const QImage image = filled(QImage::Format_RGBA8888);
  const QImage copy = image;
  QObject one, two;
  QPointer<QQuick3DTextureData> a = resources.texture(image, &one);
  QQuick3DTextureData* b = resources.texture(copy, &two);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a.data(), b) << "texture data is never shared between users";
  EXPECT_EQ(a->parent(), &one) << "and goes with its user";
  EXPECT_EQ(a->textureData().constData(), b->textureData().constData()) << "the bytes are";
  EXPECT_EQ(resources.imageCount(), 1u);

  QPointer<QQuick3DTextureData> again = resources.texture(image, &one);
  runDeferredDeletes();
  EXPECT_FALSE(a) << "what the user was given before is let go";
  EXPECT_TRUE(again);
  EXPECT_EQ(resources.texture(QImage(), &one), nullptr);
  runDeferredDeletes();
  EXPECT_FALSE(again);
  EXPECT_EQ(resources.texture(image, nullptr), nullptr);
}

TEST(SceneResources, TexturesKeepTheImagesChannels) {
  struct Case {
    QImage::Format format;
    QQuick3DTextureData::Format texture;
    bool transparent;
    int bytes;
  };
  for (const Case& c : {Case{QImage::Format_Grayscale8, QQuick3DTextureData::R8, false, 8},
                        Case{QImage::Format_RGBX8888, QQuick3DTextureData::RGBA8, false, 32},
                        Case{QImage::Format_ARGB32, QQuick3DTextureData::RGBA8, true, 32},
                        Case{QImage::Format_RGB888, QQuick3DTextureData::RGBA8, false, 32}}) {
    SceneResources resources;
    QObject user;
    const QQuick3DTextureData* texture = resources.texture(filled(c.format), &user);
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(texture->format(), c.texture) << c.format;
    EXPECT_EQ(texture->hasTransparency(), c.transparent) << c.format;
    EXPECT_EQ(texture->size(), QSize(4, 2));
    EXPECT_EQ(texture->textureData().size(), c.bytes) << c.format;
  }
}

TEST(SceneResources, LetsGoOfWhatNoEntityNames) {
  SceneResources resources;
  QObject owner;
  const auto kept = box();
  const auto dropped = box();
  EntityMaterial material;
  material.normalMap = filled(QImage::Format_RGBA8888);
  auto* entity = new SceneEntity("kept", kept, {}, material, &owner);
  QPointer<QQuick3DGeometry> keptGeometry = resources.geometry(kept);
  QPointer<QQuick3DGeometry> droppedGeometry = resources.geometry(dropped);
  QObject user;
  resources.texture(entity->normalMap(), &user);
  resources.texture(filled(QImage::Format_RGBA8888), &user);
  ASSERT_EQ(resources.imageCount(), 2u);

  resources.keepOnly({entity});
  runDeferredDeletes();
  EXPECT_TRUE(keptGeometry);
  EXPECT_FALSE(droppedGeometry);
  EXPECT_EQ(resources.imageCount(), 1u);
  EXPECT_EQ(resources.geometry(kept), keptGeometry.data());

  resources.keepOnly({});
  runDeferredDeletes();
  EXPECT_FALSE(keptGeometry);
  EXPECT_EQ(resources.geometryCount(), 0u);
  EXPECT_EQ(resources.imageCount(), 0u);
}

TEST(SceneResources, ADeformablesGeometryFollowsItsRenderer) {
  SceneResources resources;
  world::info::Deformable tray;
  tray.kind = "sand";
  tray.particle_count = 2;
  scene::DeformableRenderer renderer(tray);
  QPointer<QQuick3DGeometry> geometry = resources.geometry(*renderer.entity());
  ASSERT_TRUE(geometry);
  EXPECT_EQ(resources.geometry(*renderer.entity()), geometry.data()) << "one per renderer";
  EXPECT_EQ(geometry->stride(), 32) << "position, normal and texture coordinate interleaved";
  EXPECT_EQ(geometry->indexData().size(), 48 * 4);

  const std::vector<float> centres{0, 0, 3, 1, 0, 3};
  renderer.update(centres.data(), centres.data(), 1);
  const auto* vertices = reinterpret_cast<const float*>(geometry->vertexData().constData());
  ASSERT_EQ(geometry->vertexData().size(), 12 * 32);
  for (int v = 0; v < 12; ++v) {
    EXPECT_EQ(vertices[8 * v], renderer.buffer0()[3 * v]) << v;
    EXPECT_EQ(vertices[8 * v + 3], renderer.buffer1()[5 * v]) << v;
    EXPECT_EQ(vertices[8 * v + 6], renderer.buffer1()[5 * v + 3]) << v;
  }
  EXPECT_EQ(geometry->boundsMax(), renderer.partBounds().max) << "refitted around z = 3";

  resources.keepOnly({});
  runDeferredDeletes();
  EXPECT_FALSE(geometry);
  EXPECT_EQ(resources.deformableGeometryCount(), 0u);
}

}  // namespace
}  // namespace yarvel::app::view
