#include "app/scene/texture_library.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTemporaryDir>

namespace yarvel::app::scene {
namespace {

using Texture = world::EngineMaterial::Texture;

// A 4 × 2 image whose every pixel is (10, 20, 30) at alpha 128, saved as PNG.
QString image(const QTemporaryDir& dir, const QString& name, QSize size = {4, 2}) {
  QImage pixels(size, QImage::Format_RGBA8888);
  pixels.fill(QColor(10, 20, 30, 128));
  const QString path = dir.filePath(name);
  EXPECT_TRUE(pixels.save(path));
  return path;
}

world::EngineMaterial material(std::map<QString, Texture> textures) {
  world::EngineMaterial m;
  m.textures = std::move(textures);
  return m;
}

SceneEntity* entity(QObject* owner) {
  return new SceneEntity("e", nullptr, QQuaternion(), EntityMaterial{}, owner);
}

TEST(TextureLibrary, KeysByFileChannelAndKind) {
  const Texture plain{"/t.png", std::nullopt};
  EXPECT_EQ(*TextureLibrary::key("roughness", plain),
            (TextureLibrary::Key{"/t.png", "r", TextureLibrary::Kind::scalar}));
  EXPECT_EQ(*TextureLibrary::key("metallic", plain), *TextureLibrary::key("roughness", plain));
  EXPECT_NE(*TextureLibrary::key("base_color", plain), *TextureLibrary::key("roughness", plain));
  EXPECT_EQ(TextureLibrary::key("normal", Texture{"/t.png", "a"})->channel, std::nullopt);
  EXPECT_FALSE(TextureLibrary::key("emissive", plain).has_value());
}

TEST(TextureLibrary, SingleValuedMapsKeepTheirChannelsByte) {
  QTemporaryDir dir;
  const QString file = image(dir, "orm.png");
  struct Case {
    QString channel;
    int value;
  };
  for (const Case& c : {Case{"r", 10}, Case{"g", 20}, Case{"b", 30}, Case{"a", 128}}) {
    const QImage grey =
        TextureLibrary::decode({file, c.channel, TextureLibrary::Kind::scalar}, 1024);
    ASSERT_EQ(grey.format(), QImage::Format_Grayscale8) << c.channel.toStdString();
    EXPECT_EQ(grey.pixelColor(3, 1).red(), c.value) << c.channel.toStdString();
  }
  const QImage colour =
      TextureLibrary::decode({file, std::nullopt, TextureLibrary::Kind::color}, 1024);
  EXPECT_EQ(colour.pixelColor(0, 0).green(), 20);
  EXPECT_TRUE(TextureLibrary::decode(
                  {dir.filePath("none.png"), std::nullopt, TextureLibrary::Kind::color}, 1024)
                  .isNull());
  const QString large = image(dir, "large.png", {3000, 1500});
  EXPECT_EQ(TextureLibrary::decode({large, std::nullopt, TextureLibrary::Kind::color}, 1024).size(),
            QSize(1024, 512));
}

TEST(TextureLibrary, AppliesSharedTexturesToEveryEntityThatNamesThem) {
  QTemporaryDir dir;
  const QString orm = image(dir, "orm.png");
  const QString albedo = image(dir, "albedo.png");
  TextureLibrary library;
  QObject owner;
  SceneEntity* a = entity(&owner);
  SceneEntity* b = entity(&owner);
  QSignalSpy applied(&library, &TextureLibrary::didApply);
  library.apply({{a, material({{"roughness", {orm, std::nullopt}},
                               {"metallic", {orm, std::nullopt}},
                               {"base_color", {albedo, std::nullopt}}})},
                 {b, material({{"roughness", {orm, std::nullopt}}, {"emissive", {albedo, {}}}})}});
  ASSERT_TRUE(applied.wait(5000));
  EXPECT_EQ(library.cacheSize(), 2u);  // the shared scalar key and the colour key
  ASSERT_FALSE(a->roughnessMap().isNull());
  EXPECT_EQ(a->roughnessMap().format(), QImage::Format_Grayscale8);
  // One image, shared: the view makes one texture of it.
  EXPECT_EQ(a->roughnessMap().cacheKey(), a->metalnessMap().cacheKey());
  EXPECT_EQ(a->roughnessMap().cacheKey(), b->roughnessMap().cacheKey());
  EXPECT_FLOAT_EQ(a->roughness(), 1);
  EXPECT_FLOAT_EQ(a->metalness(), 1);
  EXPECT_EQ(a->baseColor(), QColor(Qt::white));
  EXPECT_FALSE(a->texture().isNull());
  EXPECT_TRUE(b->texture().isNull());
  EXPECT_EQ(b->baseColor(), EntityMaterial{}.baseColor);

  // A later request keeps only its own keys.
  library.apply({{b, material({{"base_color", {albedo, std::nullopt}}})}});
  ASSERT_TRUE(applied.wait(5000));
  EXPECT_EQ(library.cacheSize(), 1u);
  EXPECT_TRUE(library.cached({albedo, std::nullopt, TextureLibrary::Kind::color}));
}

TEST(TextureLibrary, ANewerRequestWinsOverOneStillDecoding) {
  QTemporaryDir dir;
  const QString first = image(dir, "first.png", {2048, 2048});
  const QString second = image(dir, "second.png");
  TextureLibrary library;
  QObject owner;
  SceneEntity* older = entity(&owner);
  SceneEntity* newer = entity(&owner);
  QSignalSpy applied(&library, &TextureLibrary::didApply);
  library.apply({{older, material({{"normal", {first, std::nullopt}}})}});
  library.apply({{newer, material({{"normal", {second, std::nullopt}}})}});
  ASSERT_TRUE(applied.wait(5000));
  EXPECT_FALSE(applied.wait(500));  // the older request never reports
  EXPECT_EQ(applied.count(), 1);
  EXPECT_TRUE(older->normalMap().isNull());
  EXPECT_FALSE(newer->normalMap().isNull());
  EXPECT_FALSE(library.cached({first, std::nullopt, TextureLibrary::Kind::normal}));
}

TEST(TextureLibrary, ARequestOfIgnoredChannelsStillReports) {
  QTemporaryDir dir;
  TextureLibrary library;
  QObject owner;
  QSignalSpy applied(&library, &TextureLibrary::didApply);
  library.apply({{entity(&owner), material({{"emissive", {image(dir, "e.png"), std::nullopt}}})}});
  ASSERT_TRUE(applied.wait(5000));
  EXPECT_EQ(library.cacheSize(), 0u);
}

}  // namespace
}  // namespace yarvel::app::scene
