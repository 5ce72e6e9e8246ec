/*
 * Builds drawable entities from the geoms of a small MuJoCo fixture and checks which geoms are
 * drawn, with what shape, material and mesh sharing. The fixture class loads the model once per
 * test, and build turns an options value into a map from name to entity. Further down, the checker
 * image that the ground plane carries is tested pixel by pixel.
 */
#include "app/scene/direct_world_content.h"

#include <gtest/gtest.h>

#include <map>

#include "app/scene/checker_texture.h"
#include "fixtures_path.h"

namespace yarvel::app::scene {
namespace {

class GeomEntities : public ::testing::Test {
 protected:
  std::map<QString, SceneEntity*> build(GeomEntityOptions options) {
    std::map<QString, SceneEntity*> byName;
    // A later entity of the same name would replace an earlier one. The map also sorts by name,
    // which is why the expected list below is alphabetical rather than in model order.
    for (SceneEntity* e : buildGeomEntities(world, options, checker, &owner)) byName[e->name()] = e;
    return byName;
  }
  world::MuJoCoWorld world = world::MuJoCoWorld::fromXML(test::fixture("hold.xml"));
  QObject owner;
  QImage checker = checkerTexture();
};

TEST_F(GeomEntities, MenagerieDrawsGroupsUpToTwoAndSkipsUndrawableShapes) {
  const auto entities = build({});
  std::vector<QString> names;
  for (const auto& [name, e] : entities) names.push_back(name);
  EXPECT_EQ(names, (std::vector<QString>{"ball", "block", "ground", "rod", "wedge1", "wedge2"}));
}

TEST_F(GeomEntities, PlanesOnlyDrawsTheGroundWithTheChecker) {
  const auto entities = build({.planesOnly = true, .preparedRobot = false});
  ASSERT_EQ(entities.size(), 1u);
  const SceneEntity* ground = entities.at("ground");
  // Equal cache keys show that the texture shares the fixture's image data. An image built afresh
  // with the same pixels would have another key.
  EXPECT_EQ(ground->texture().cacheKey(), checker.cacheKey());
  EXPECT_EQ(ground->uvScale(), 100.0f);
  EXPECT_EQ(ground->roughness(), 0.9f);
  EXPECT_EQ(ground->mesh().boundsMax(), QVector3D(100, 100, 0.001f));
}

TEST_F(GeomEntities, PreparedRobotDrawsOnlyVisualOnlyMeshes) {
  // Every mesh of the fixture collides, so only the ground remains.
  EXPECT_EQ(build({.planesOnly = false, .preparedRobot = true}).size(), 1u);
}

TEST_F(GeomEntities, ShapesAndMaterials) {
  const auto e = build({});
  // A cylinder is drawn as a capsule whose Y axis is turned onto the geom's Z axis.
  const auto& rod = e.at("rod")->mesh();
  EXPECT_EQ(rod.name, "capsule");
  EXPECT_NEAR(rod.boundsMax().y(), 0.4f, 1e-6);
  const QVector3D axis = e.at("rod")->meshRotation().rotatedVector({0, 1, 0});
  // The length of the difference also rejects an axis turned the wrong way: for -Z it would be 2.
  EXPECT_NEAR((axis - QVector3D(0, 0, 1)).length(), 0, 1e-6);
  EXPECT_EQ(e.at("rod")->baseColor(), QColor(255, 0, 0));
  EXPECT_EQ(e.at("rod")->roughness(), 0.55f);
  // A box of half sizes (0.1, 0.2, 0.3); fully transparent becomes alpha 0.05.
  EXPECT_EQ(e.at("block")->mesh().boundsMax(), QVector3D(0.1f, 0.2f, 0.3f));
  EXPECT_FLOAT_EQ(e.at("block")->opacity(), 0.05f);
  EXPECT_TRUE(e.at("block")->texture().isNull());
}

TEST_F(GeomEntities, GeomsOfOneMeshShareOneRenderMesh) {
  const auto e = build({});
  // The geoms sit on bodies 1 and 2, so sharing has to work across bodies, not just within one.
  EXPECT_EQ(e.at("wedge1")->sharedMesh(), e.at("wedge2")->sharedMesh());
  EXPECT_EQ(e.at("wedge1")->mesh().name, "mesh0");
  EXPECT_EQ(e.at("wedge1")->body, 1);
  EXPECT_EQ(e.at("wedge2")->body, 2);
}

TEST(Checker, TwoByTwoSquaresOf32Pixels) {
  const QImage pixels = checkerTexture();
  ASSERT_EQ(pixels.size(), QSize(64, 64));
  ASSERT_EQ(pixels.format(), QImage::Format_RGBX8888);
  auto rgb = [&](int r, int c) {
    // RGBX8888 keeps four bytes per pixel in the order R, G, B, X, so column c starts at byte c *
    // 4. The format assertion above has to come first for this reading to hold.
    const uchar* p = pixels.constScanLine(r) + c * 4;
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  const std::array<int, 4> light{72, 84, 100, 255}, dark{46, 56, 70, 255};
  // A square is light when its row and column halves add up to an even number: (63, 63) lies in
  // halves 1 and 1, (31, 63) in 0 and 1.
  EXPECT_EQ(rgb(0, 0), light);
  EXPECT_EQ(rgb(0, 32), dark);
  EXPECT_EQ(rgb(31, 63), dark);
  EXPECT_EQ(rgb(32, 0), dark);
  EXPECT_EQ(rgb(63, 63), light);
}

}  // namespace
}  // namespace yarvel::app::scene
