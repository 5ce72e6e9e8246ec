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

TEST(SceneResources, OneGeometryPerMeshAndOneTexturePerImage) {
  SceneResources resources;
  const auto shared = box();
  QQuick3DGeometry* first = resources.geometry(shared);
  EXPECT_EQ(resources.geometry(shared), first) << "asked again, say each frame";
  EXPECT_NE(resources.geometry(box()), first) << "an equal mesh of its own";
  EXPECT_EQ(first->boundsMax(), QVector3D(0.5f, 0.5f, 0.5f));

  const QImage image = filled(QImage::Format_RGBA8888);
  const QImage copy = image;
  EXPECT_EQ(resources.texture(copy), resources.texture(image));
  EXPECT_EQ(resources.texture(QImage()), nullptr);
  EXPECT_EQ(resources.textureCount(), 1u);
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
    const QQuick3DTextureData* texture = resources.texture(filled(c.format));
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
  QPointer<QQuick3DTextureData> keptTexture = resources.texture(entity->normalMap());
  QPointer<QQuick3DTextureData> droppedTexture = resources.texture(filled(QImage::Format_RGBA8888));

  resources.keepOnly({entity});
  runDeferredDeletes();
  EXPECT_TRUE(keptGeometry);
  EXPECT_TRUE(keptTexture);
  EXPECT_FALSE(droppedGeometry);
  EXPECT_FALSE(droppedTexture);
  EXPECT_EQ(resources.geometry(kept), keptGeometry.data());

  resources.keepOnly({});
  runDeferredDeletes();
  EXPECT_FALSE(keptGeometry);
  EXPECT_EQ(resources.geometryCount(), 0u);
  EXPECT_EQ(resources.textureCount(), 0u);
}

}  // namespace
}  // namespace yarvel::app::view
