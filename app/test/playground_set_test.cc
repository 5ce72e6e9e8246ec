/*
 * Checks the entities, meshes and textures that make up a playground: a round platform with its
 * ground, ring, ramp, lettering and sky, followed by the obstacles placed on it. A set keeps its
 * pieces in a fixed order, so the tests address the arena by index and find the last obstacle at
 * the back. Single obstacles are also built directly, where null means that the part cannot be
 * drawn. The mesh and texture builders are called on their own to check winding, normals, texture
 * coordinates and repeatability.
 */
#include "app/scene/playground_set.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

namespace yarvel::app::scene {
namespace {

using world::info::PlaygroundPart;

PlaygroundPart part(const QString& kind, std::vector<float> p) {
  PlaygroundPart made;
  made.kind = kind;
  made.p = std::move(p);
  return made;
}

QVector3D extent(const SceneEntity& entity) {
  return entity.mesh().boundsMax() - entity.mesh().boundsMin();
}

TEST(PlaygroundSet, BuildsTheArenaThenItsObstaclesInOrder) {
  PlaygroundPart box = part("box", {1, 2});
  box.size = std::vector<float>{0.4F, 0.6F, 0.2F};
  QObject owner;
  const PlaygroundSet* arena =
      PlaygroundSet::make(2, 0.1F, 0.5F, {box, part("sphere", {0, 0})}, "yarvel_floor", &owner);
  EXPECT_EQ(arena->objectName(), "yarvel_floor");
  const std::vector<SceneEntity*>& pieces = arena->pieces();
  // Indices 0 to 5 are the pieces checked one by one below, 36 more follow the sky, and the box
  // comes last at index 42. A skipped part leaves no empty entry, so back() is the box although
  // the sphere was listed after it.
  ASSERT_EQ(pieces.size(), 6u + 4 * 9 + 1) << "the sphere is not drawn";
  EXPECT_EQ(pieces[0]->name(), "ground");
  EXPECT_EQ(pieces[0]->position(), QVector3D(0, 0, -0.001F));
  EXPECT_EQ(pieces[1]->mesh().name, "playground_top");
  // The top ends 0.06 inside the platform's radius of 2 and lies 0.0008 above its height of 0.1.
  // The ramp's foot has the same lift over z = 0, while the ground sits 0.001 below, so these
  // surfaces never share a plane and cannot flicker against each other.
  EXPECT_FLOAT_EQ(pieces[1]->mesh().boundsMax().x(), 1.94F);
  EXPECT_FLOAT_EQ(pieces[1]->mesh().positions[0].z(), 0.1008F);
  EXPECT_EQ(pieces[2]->mesh().name, "playground_ring");
  // The ramp runs from the platform's edge at its height down to the ground.
  const MeshData& ramp = pieces[3]->mesh();
  EXPECT_FLOAT_EQ(ramp.positions[0].x(), 2);
  // The foot lies at the radius plus the ramp's width, 2 + 0.5. The lettering below reaches 0.62
  // further out, to 3.12.
  EXPECT_FLOAT_EQ(ramp.positions[1].x(), 2.5F);
  EXPECT_FLOAT_EQ(ramp.positions[1].z(), 0.0008F);
  EXPECT_GT(ramp.normals[0].x(), 0) << "shaded as falling outward";
  EXPECT_GT(ramp.normals[0].z(), 0);
  EXPECT_EQ(pieces[4]->mesh().name, "playground_name");
  EXPECT_FLOAT_EQ(pieces[4]->mesh().positions[1].x(), 3.12F);
  EXPECT_TRUE(pieces[4]->blended()) << "the ground shows between the letters";
  EXPECT_EQ(pieces[5]->mesh().name, "playground_sky");
  EXPECT_TRUE(pieces[5]->unlit());
  EXPECT_EQ(pieces.back()->position(), QVector3D(1, 2, 0)) << "no z: on the ground";
  EXPECT_EQ(pieces.back()->rotation(), QQuaternion()) << "no yaw: unrotated";
}

// A cylinder falls back to default measures when r and h are missing, but a box or wedge without a
// size gives no entity, just like an unknown kind.
TEST(PlaygroundSet, DrawsOnlyTheObstaclesItCan) {
  PlaygroundPart metal = part("cylinder", {0, 0, 0.5F});
  metal.mat = "metal";
  metal.yaw = 90;
  PlaygroundPart capitalised = part("cylinder", {0, 0});
  capitalised.mat = "Metal";
  capitalised.r = 0.3F;
  capitalised.h = 0.1F;
  PlaygroundPart sizedWedge = part("wedge", {0, 0});
  sizedWedge.size = std::vector<float>{1, 0.5F, 0.25F};
  PlaygroundPart tinted = part("box", {0, 0});
  tinted.size = std::vector<float>{1, 1, 1};
  tinted.color = std::vector<float>{0.1F, 0.2F, 0.3F};

  QObject owner;
  const SceneEntity* block = PlaygroundSet::entity(metal, &owner);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(extent(*block), QVector3D(0.2F, 0.2F, 0.2F)) << "no r or h: a 0.2 m block";
  EXPECT_FLOAT_EQ(block->metalness(), 0.8F);
  EXPECT_FLOAT_EQ(block->roughness(), 0.35F);
  EXPECT_EQ(block->position(), QVector3D(0, 0, 0.5F));
  EXPECT_TRUE(
      qFuzzyCompare(block->rotation(), QQuaternion::fromAxisAndAngle(QVector3D(0, 0, 1), 90)));

  const SceneEntity* matte = PlaygroundSet::entity(capitalised, &owner);
  ASSERT_NE(matte, nullptr);
  EXPECT_FLOAT_EQ(matte->metalness(), 0) << "the comparison is exact";
  // The radius of 0.3 spans 0.6 across. Bounds come from computed float positions, hence the
  // tolerance.
  EXPECT_NEAR(extent(*matte).x(), 0.6F, 1e-6);
  EXPECT_NEAR(extent(*matte).z(), 0.1F, 1e-6);
  // No colour was given, so this is the default one. QColor stores its channels as integers, so a
  // colour read back is compared within 1e-3.
  EXPECT_NEAR(matte->baseColor().redF(), 0.9, 1e-3);

  const SceneEntity* slope = PlaygroundSet::entity(sizedWedge, &owner);
  ASSERT_NE(slope, nullptr);
  EXPECT_EQ(slope->mesh().name, "playground_wedge");
  EXPECT_NEAR(PlaygroundSet::entity(tinted, &owner)->baseColor().blueF(), 0.3, 1e-3);

  for (const PlaygroundPart& none :
       {part("box", {0, 0}), part("wedge", {0, 0}), part("sphere", {0, 0})}) {
    EXPECT_EQ(PlaygroundSet::entity(none, &owner), nullptr) << none.kind.toStdString();
  }
}

TEST(PlaygroundSet, MeshesFaceTheWayTheyAreSeen) {
  // The dome is seen from inside: its triangles turn towards the centre.
  const MeshData sky = PlaygroundSet::skyDome(90);
  // 24 bands of 32 segments need 25 rows of 33 vertices: the last column repeats the first one's
  // place so that the texture can close without running backwards.
  EXPECT_EQ(sky.positions.size(), 25u * 33);
  EXPECT_EQ(sky.indices.size(), 24u * 32 * 6);
  // Steps of 291 indices stay on the first corner of a triangle, as 291 is a multiple of 3. This
  // samples 16 of the 1536 triangles, spread over the bands.
  for (size_t t = 0; t < sky.indices.size(); t += 3 * 97) {
    const QVector3D a = sky.positions[sky.indices[t]], b = sky.positions[sky.indices[t + 1]],
                    c = sky.positions[sky.indices[t + 2]];
    const QVector3D normal = QVector3D::crossProduct(b - a, c - a);
    if (normal.lengthSquared() < 1e-6F) continue;  // a pole's degenerate triangle
    // The sum of the corners points from the centre at the origin towards the triangle, so a
    // negative product means that the normal points inward.
    EXPECT_LT(QVector3D::dotProduct(normal, a + b + c), 0) << t;
  }
  // The wedge is flat shaded, every face pointing out of the solid; its slope faces up and back.
  const MeshData wedge = PlaygroundSet::wedge(1, 0.5F, 0.25F);
  // Two triangular ends and three rectangular sides make 8 triangles. They share no vertices,
  // since a shared one could not carry a separate normal for each flat face.
  ASSERT_EQ(wedge.positions.size(), 24u);
  // Any point inside would do: in a convex solid, an outward normal has a positive product with
  // the way from an inner point to its face.
  const QVector3D centre(0.25F, 0, 0.08F);
  for (size_t v = 0; v < 24; v += 3) {
    const QVector3D middle =
        (wedge.positions[v] + wedge.positions[v + 1] + wedge.positions[v + 2]) / 3;
    EXPECT_GT(QVector3D::dotProduct(wedge.normals[v], middle - centre), 0) << v;
  }
  // Vertex 18 is the first corner of the seventh triangle, which belongs to the slope. Changing
  // the order in which the faces are built breaks this index.
  EXPECT_LT(wedge.normals[18].x(), 0);
  EXPECT_GT(wedge.normals[18].z(), 0);
  // The sand repeats every 1 / uvScale metres, however wide the disc.
  const MeshData disc = PlaygroundSet::disc(5, 0, 0.6F);
  // The centre maps to 0.5, and the rim at radius 5 adds 5 × 0.6 = 3 repeats.
  EXPECT_FLOAT_EQ(disc.uvs[1].x(), 0.5F + 3);
}

TEST(PlaygroundSet, PatternsAreTheSameEveryTimeAndShared) {
  const QImage first = PlaygroundSet::texture(32, QColor(226, 214, 198), 7, 3, 10);
  EXPECT_EQ(first, PlaygroundSet::texture(32, QColor(226, 214, 198), 7, 3, 10));
  // The seam darkens the first row and column.
  EXPECT_LT(qRed(first.pixel(0, 5)) + qRed(first.pixel(5, 0)),
            qRed(first.pixel(1, 5)) + qRed(first.pixel(5, 1)));
  QObject owner;
  const PlaygroundSet* one = PlaygroundSet::make(2, 0.1F, 0.5F, {}, "a", &owner);
  const PlaygroundSet* two = PlaygroundSet::make(3, 0.2F, 0.5F, {}, "b", &owner);
  // The ground, the top and the sky. QImage copies report the same cacheKey only while they share
  // one pixel buffer, so equal keys show that sets of different sizes reuse the image; an equal
  // but separately drawn image would fail.
  for (size_t i : {0, 1, 5}) {
    EXPECT_EQ(one->pieces()[i]->texture().cacheKey(), two->pieces()[i]->texture().cacheKey()) << i;
  }
  EXPECT_EQ(PlaygroundSet::concrete().texture.cacheKey(), one->pieces()[0]->texture().cacheKey());
  EXPECT_FLOAT_EQ(PlaygroundSet::concrete().uvScale, 50);
}

}  // namespace
}  // namespace yarvel::app::scene
