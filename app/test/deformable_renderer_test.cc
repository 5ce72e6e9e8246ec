#include "app/scene/deformable_renderer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <cmath>

namespace yarvel::app::scene {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

world::info::Deformable entry(const QString& kind, int64_t points,
                              std::vector<int64_t> indices = {}) {
  world::info::Deformable d;
  d.index = 3;
  d.kind = kind;
  (kind == "sand" ? d.particle_count : d.vertex_count) = points;
  d.indices = std::move(indices);
  return d;
}

QVector3D vertex(const std::vector<float>& buffer, size_t stride, size_t v, size_t at = 0) {
  return {buffer[stride * v + at], buffer[stride * v + at + 1], buffer[stride * v + at + 2]};
}

TEST(DeformableRenderer, RefusesEntriesItCannotDraw) {
  const struct {
    world::info::Deformable entry;
    const char* message;
  } cases[] = {
      {entry("sand", 0), "no points"},
      {entry("cloth", 0, {0, 1, 2}), "no points"},
      {entry("cloth", 4, {0, 1, 2, 2, 1, 4}), "bad cloth indices"},
      {entry("soft", 4, {0, 1, 2, 3}), "bad cloth indices"},
      {entry("cloth", 4), "bad cloth indices"},
      {entry("cloth", 4, {0, -1, 2}), "bad cloth indices"},
  };
  for (const auto& c : cases) {
    try {
      DeformableRenderer renderer(c.entry);
      ADD_FAILURE() << "built " << c.entry.kind.toStdString();
    } catch (const DeformableRenderer::BuildError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

TEST(DeformableRenderer, ClothHasAFrontAndAReversedBackSide) {
  const DeformableRenderer renderer(entry("cloth", 4, {0, 1, 2, 2, 1, 3}));
  EXPECT_TRUE(renderer.cloth());
  EXPECT_EQ(renderer.vertexCount(), 8);
  EXPECT_EQ(renderer.indexCount(), 12);
  EXPECT_THAT(renderer.indices(), ElementsAre(0, 1, 2, 2, 1, 3, 4, 6, 5, 6, 7, 5));
  EXPECT_EQ(renderer.entity()->name(), "deformable-3");
  EXPECT_FALSE(renderer.lastBounds());
}

TEST(DeformableRenderer, SurfaceBlendsPositionsAndSmoothsNormals) {
  DeformableRenderer renderer(entry("cloth", 4, {0, 1, 2, 2, 1, 3}));
  // A unit square in the z = 0 plane, counter-clockwise from above, moving up by 0.2.
  const std::vector<float> prev{0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0};
  std::vector<float> newest = prev;
  for (size_t i = 2; i < newest.size(); i += 3) newest[i] = 0.2F;

  renderer.update(prev.data(), newest.data(), 0.5F);
  const std::vector<float>& out = renderer.buffer0();
  ASSERT_EQ(out.size(), 8u * 6);
  for (size_t v = 0; v < 4; ++v) {
    EXPECT_FLOAT_EQ(vertex(out, 6, v).z(), 0.1F);
    EXPECT_EQ(vertex(out, 6, v), vertex(out, 6, v + 4));
    EXPECT_EQ(vertex(out, 6, v, 3), QVector3D(0, 0, 1));
    EXPECT_EQ(vertex(out, 6, v + 4, 3), QVector3D(0, 0, -1));
  }
  renderer.update(prev.data(), newest.data(), 2);
  EXPECT_FLOAT_EQ(vertex(renderer.buffer0(), 6, 3).z(), 0.2F);
  EXPECT_EQ(renderer.lastBounds()->first, QVector3D(0, 0, 0.2F));
  EXPECT_EQ(renderer.lastBounds()->second, QVector3D(1, 1, 0.2F));

  // All points in one place: no face has an area, the normal falls back to up.
  const std::vector<float> same(12, 0.25F);
  renderer.update(same.data(), same.data(), 1);
  EXPECT_EQ(vertex(renderer.buffer0(), 6, 0, 3), QVector3D(0, 0, 1));
  EXPECT_EQ(vertex(renderer.buffer0(), 6, 4, 3), QVector3D(0, 0, -1));
}

TEST(DeformableRenderer, PartBoundsAreRefittedOnlyWhenTheContentLeavesThem) {
  DeformableRenderer renderer(entry("cloth", 3, {0, 1, 2}));
  QSignalSpy parts(&renderer, &DeformableRenderer::partsChanged);
  const std::vector<float> inside{0, 0, 0, 0.4F, 0, 0, 0, 0.4F, 0};
  renderer.update(inside.data(), inside.data(), 1);
  EXPECT_EQ(parts.count(), 0);
  EXPECT_EQ(renderer.partBounds().min, QVector3D(-0.5F, -0.5F, -0.5F));

  const std::vector<float> high{0, 0, 2, 1, 0, 2, 0, 1, 2};
  renderer.update(high.data(), high.data(), 1);
  EXPECT_EQ(parts.count(), 1);
  EXPECT_EQ(renderer.partBounds().min, QVector3D(-0.3F, -0.3F, 1.7F));
  EXPECT_EQ(renderer.partBounds().max, QVector3D(1.3F, 1.3F, 2.3F));
  renderer.update(high.data(), high.data(), 1);
  EXPECT_EQ(parts.count(), 1);
}

TEST(DeformableRenderer, OneGrainIsAnOctahedronTurnedAndSizedTheSameEveryTime) {
  const DeformableRenderer one(entry("sand", 1));
  EXPECT_FALSE(one.cloth());
  EXPECT_EQ(one.vertexCount(), 6);
  EXPECT_THAT(one.indices(),
              ElementsAre(0, 2, 4, 0, 5, 2, 0, 4, 3, 0, 3, 5, 1, 4, 2, 1, 2, 5, 1, 3, 4, 1, 5, 3));
  const DeformableRenderer again(entry("sand", 1));
  EXPECT_THAT(again.buffer1(), ElementsAreArray(one.buffer1()));
}

TEST(DeformableRenderer, GrainsMoveWithTheirCentresAndKeepTheirShape) {
  DeformableRenderer tray(entry("sand", 50));  // radius 0: the default grain size
  std::vector<float> prev(150), newest(150);
  for (size_t i = 0; i < prev.size(); ++i) {
    prev[i] = static_cast<float>(i) * 0.01F;
    newest[i] = prev[i] + 0.4F;
  }
  tray.update(prev.data(), newest.data(), 0.25F);
  const std::vector<float>& out = tray.buffer0();
  ASSERT_EQ(out.size(), 50u * 6 * 3);
  for (size_t g = 0; g < 50; ++g) {
    QVector3D centre;
    for (size_t k = 0; k < 6; ++k) centre += vertex(out, 3, 6 * g + k) / 6;
    const QVector3D expected = vertex(prev, 3, g) + QVector3D(0.1F, 0.1F, 0.1F);
    EXPECT_NEAR((centre - expected).length(), 0, 1e-5) << g;
    // Opposite corners lie a grain size apart on either side of the centre.
    const float size = (vertex(out, 3, 6 * g) - centre).length();
    EXPECT_GE(size, 0.0125F * 0.75F - 1e-6F);
    EXPECT_LE(size, 0.0125F * 1.25F + 1e-6F);
    const float u = tray.buffer1()[5 * 6 * g + 3];
    EXPECT_FLOAT_EQ(std::fmod(u * 16 - 0.5F, 1.0F), 0) << u;
  }
  EXPECT_NEAR(tray.lastBounds()->first.x(), 0.1F, 1e-6);
}

TEST(DeformableRenderer, MaterialsFollowTheEntry) {
  world::info::Deformable scarf = entry("cloth", 3, {0, 1, 2});
  scarf.color = {0.2F};
  scarf.material = "silk";
  const EntityMaterial cloth = DeformableRenderer::material(scarf, true);
  EXPECT_NEAR(cloth.baseColor.redF(), 0.2, 1e-3);
  EXPECT_NEAR(cloth.baseColor.greenF(), 0.78, 1e-3);
  EXPECT_NEAR(cloth.baseColor.blueF(), 0.74, 1e-3);
  EXPECT_FLOAT_EQ(cloth.roughness, 0.45F);
  EXPECT_TRUE(cloth.texture.isNull());

  world::info::Deformable mud = entry("sand", 10);
  mud.material = "mud";
  const EntityMaterial grains = DeformableRenderer::material(mud, false);
  EXPECT_FLOAT_EQ(grains.roughness, 0.55F);
  EXPECT_EQ(grains.baseColor, QColor(Qt::white));
  ASSERT_EQ(grains.texture.size(), QSize(16, 1));
  // Texel 3 is the darkest level: 0.82 of the colour, nudged towards warm.
  const QRgb darkest = grains.texture.pixel(3, 0);
  EXPECT_EQ(qRed(darkest), static_cast<int>(std::floor(255 * (0.8F * 0.82F + 0.02F))));
  EXPECT_EQ(qBlue(darkest), static_cast<int>(std::floor(255 * (0.74F * 0.82F - 0.01F))));
  EXPECT_EQ(qAlpha(darkest), 255);
}

}  // namespace
}  // namespace yarvel::app::scene
