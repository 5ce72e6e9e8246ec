// The engine world's body entities from a reply's visuals and the engine's mesh blobs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <cstring>

#include "app/scene/scene_lighting.h"
#include "app/world/rirura_engine_world.h"

namespace yarvel::app::world {
namespace {

using scene::SceneLighting;

// An engine of two bodies whose only state is body poses, and one triangle mesh per index.
struct MeshEngine : EngineCalls {
  // Seven floats per body: a position, then a quaternion with w last, here the identity. The reply
  // carries the address of this buffer, so it must not be resized or freed while a world reads it.
  std::vector<float> bodyQ = {0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1};
  QJsonArray visuals;
  QJsonObject scene;
  // Counts meshData calls, which is how the tests tell a shared or reused mesh from one fetched
  // again.
  int fetches = 0;

  // Gives the same reply to whatever call is made; both arguments are ignored. The visuals and the
  // scene are read at the time of the call, so a test has to set them before it constructs the
  // world.
  std::string callJson(const std::string&, const std::string&) override {
    const QJsonObject reply{
        {"robot_bodies", 0},
        {"robot_coords", 0},
        {"robot_dofs", 0},
        {"robot_actuated", 0},
        {"body_count", 2},
        {"shape_count", 2},
        {"joint_coord_count", 0},
        {"joint_dof_count", 0},
        {"mass", 1.0},
        {"period_dt", 0.02},
        {"solver", "mujoco"},
        {"engine_id", 3},
        {"robots", QJsonArray{}},
        {"objects", QJsonArray{}},
        {"arrays",
         QJsonObject{{"body_q", static_cast<qint64>(reinterpret_cast<uintptr_t>(bodyQ.data()))}}},
        {"visuals", visuals},
        {"timing", QJsonObject{{"build_s", 0}, {"capture_s", 0}}}};
    QJsonObject withScene = reply;
    // The key is left out when no scene was set, so the other tests run on a reply without one.
    if (!scene.isEmpty()) withScene["scene"] = scene;
    return QJsonDocument(withScene).toJson().toStdString();
  }
  void step(int64_t, int64_t) override {}
  void reset(int64_t) override {}
  // The blob is a run of four-byte words in host byte order: two counts, nine floats of corners,
  // nine of normals and three indices. That makes 2 + 9 + 9 + 3 = 23 words, or 92 bytes. The same
  // triangle comes back for every index.
  QByteArray meshData(int64_t, int64_t) override {
    ++fetches;
    QByteArray blob;
    auto word = [&](uint32_t w) { blob.append(reinterpret_cast<const char*>(&w), 4); };
    auto real = [&](float f) {
      uint32_t w;
      // Copies the bits of the float. A plain conversion to uint32_t would turn 0.5 into 0 and
      // lose the value.
      std::memcpy(&w, &f, 4);
      word(w);
    };
    word(3);
    word(3);
    for (float f : {0, 0, 0, 1, 0, 0, 0, 1, 0}) real(f);
    for (float f : {0, 0, 1, 0, 0, 1, 0, 0, 1}) real(f);
    for (uint32_t i : {0, 1, 2}) word(i);
    return blob;
  }
};

QJsonObject visual(int body, const char* type, QJsonArray scale, QJsonObject extra = {}) {
  QJsonObject v{{"body", body},
                {"type", type},
                {"p", QJsonArray{0, 0, 0.5}},
                {"q", QJsonArray{0, 0, 0, 1}},
                {"scale", scale}};
  // Keys in extra replace the ones above, so a test can override a default as well as add to it.
  for (auto it = extra.begin(); it != extra.end(); ++it) v[it.key()] = it.value();
  return v;
}

// The list mixes visuals that become entities with ones that are skipped. Visuals 0 and 1 go to
// body 0 and visuals 3 to 5 to body -1, while the plane and the last two entries make nothing,
// which leaves five entities.
TEST(EngineBodyEntities, OneEntityPerDrawableVisualUnderItsBody) {
  auto fake = std::make_shared<MeshEngine>();
  fake->visuals = {visual(0, "box", {0.1, 0.2, 0.3}),
                   visual(0, "cylinder", {0.1, 0.3}),
                   visual(1, "plane", {1, 1, 1}),
                   visual(-1, "mesh", {2, 2, 2}, {{"mesh", 4}}),
                   visual(-1, "mesh", {1, 1, 1}, {{"mesh", 4}}),
                   visual(-1, "convex_mesh", {1, 1, 1}, {{"mesh", 4}}),
                   visual(-1, "mesh", {1, 1, 1}),  // no mesh index
                   visual(0, "box", {0.1})};       // too few sizes
  RiruraEngineWorld world(fake, EngineSpec{});
  QObject owner;
  // The first argument is the world to take meshes from; null means there is none.
  const auto bodies = world.makeBodyEntities(nullptr, &owner, nullptr);
  EXPECT_EQ(fake->fetches, 1);  // three visuals of one mesh
  // Sharing one mesh inside a world does not count as reuse. The count covers meshes taken over
  // from a previous world.
  EXPECT_EQ(world.reusedMeshCount(), 0);
  EXPECT_EQ(bodies.count(1), 0u);  // a plane makes nothing
  ASSERT_EQ(bodies.at(0).size(), 2u);
  ASSERT_EQ(bodies.at(-1).size(), 3u);

  const scene::SceneEntity* box = bodies.at(0)[0];
  EXPECT_EQ(box->name(), "yarvel_visual_0");
  // A box has its sizes built into the mesh, so its scale stays 1. A mesh visual keeps the fetched
  // shape and carries the sizes as its scale instead, as the (2, 2, 2) below shows.
  EXPECT_EQ(box->meshScale(), QVector3D(1, 1, 1));
  EXPECT_EQ(box->meshPosition(), QVector3D(0, 0, 0.5f));
  const auto& mesh = box->mesh();
  // The three sizes are half extents: 0.1 gives a width of 0.2.
  EXPECT_TRUE(qFuzzyCompare(mesh.boundsMax() - mesh.boundsMin(), QVector3D(0.2f, 0.4f, 0.6f)));

  // The cylinder's axis ends up along the body's Z axis.
  const scene::SceneEntity* cylinder = bodies.at(0)[1];
  const QVector3D axis = cylinder->meshRotation().rotatedVector(QVector3D(0, 1, 0));
  EXPECT_NEAR(axis.z(), 1, 1e-6);
  EXPECT_EQ(bodies.at(-1)[0]->meshScale(), QVector3D(2, 2, 2));
  EXPECT_EQ(world.visualEntities().size(), 5u);
  // Entities are keyed by the visual's place in the reply, counting skipped ones. The plane at 2
  // leaves a gap, so the first mesh is 3 and not 2.
  EXPECT_EQ(world.visualEntities().at(3)->name(), "yarvel_visual_3");
}

TEST(EngineBodyEntities, ARebuildFindsThePreviousWorldsMeshesByKey) {
  auto first = std::make_shared<MeshEngine>();
  first->visuals = {visual(0, "mesh", {1, 1, 1}, {{"mesh", 0}, {"resource_key", "wheel"}}),
                    visual(1, "mesh", {1, 1, 1}, {{"mesh", 1}, {"resource_key", "frame"}})};
  RiruraEngineWorld previous(first, EngineSpec{});
  QObject owner;
  previous.makeBodyEntities(nullptr, &owner, nullptr);
  EXPECT_EQ(first->fetches, 2);

  auto second = std::make_shared<MeshEngine>();
  // The mesh indices changed from 0 and 1 to 5 and 6 and the order is swapped, so nothing but
  // resource_key can match. Going by index or position would fetch again or give a wheel the
  // frame's shape.
  second->visuals = {visual(0, "mesh", {1, 1, 1}, {{"mesh", 5}, {"resource_key", "frame"}}),
                     visual(1, "mesh", {1, 1, 1}, {{"mesh", 6}, {"resource_key", "wheel"}}),
                     visual(1, "mesh", {1, 1, 1}, {{"mesh", 6}, {"resource_key", "wheel"}})};
  RiruraEngineWorld rebuilt(second, EngineSpec{});
  const auto bodies = rebuilt.makeBodyEntities(&previous, &owner, nullptr);
  EXPECT_EQ(second->fetches, 0);
  // Three visuals use two meshes, and the count is per mesh.
  EXPECT_EQ(rebuilt.reusedMeshCount(), 2);
  EXPECT_EQ(bodies.at(1)[0]->sharedMesh(), bodies.at(1)[1]->sharedMesh());
}

TEST(EngineBodyEntities, ShellShadowsAndFurnitureEntitiesByShape) {
  auto fake = std::make_shared<MeshEngine>();
  // Shapes 4 and 6 form the shell, so visuals 0 and 2 belong to it. Visual 3 repeats shape 6 as a
  // plane, which makes no entity, and visual 4 has no shape at all.
  fake->visuals = {visual(-1, "box", {1, 1, 1}, {{"shape", 4}}),
                   visual(-1, "box", {1, 1, 1}, {{"shape", 5}}),
                   visual(0, "box", {1, 1, 1}, {{"shape", 6}}),
                   visual(0, "plane", {1, 1, 1}, {{"shape", 6}}), visual(1, "box", {1, 1, 1})};
  fake->scene = {{"shell_shapes", QJsonArray{4, 6}}};
  RiruraEngineWorld world(fake, EngineSpec{});
  QObject owner;
  world.makeBodyEntities(nullptr, &owner, nullptr);
  const auto& entities = world.visualEntities();
  // With default lighting the shell casts no shadow. Turning the azimuth brings its shadows back,
  // so the call has to work in both directions on the same entities.
  SceneLighting neutral;
  world.applyScannedShellLighting(neutral);
  EXPECT_FALSE(entities.at(0)->castsShadow());
  EXPECT_TRUE(entities.at(1)->castsShadow());  // not part of the shell
  EXPECT_FALSE(entities.at(2)->castsShadow());
  SceneLighting turned;
  turned.azimuth = 30;
  world.applyScannedShellLighting(turned);
  EXPECT_TRUE(entities.at(0)->castsShadow());

  info::EditableFurniture chair;
  // The shapes are listed as 6, 5 but the entities come back in the order of the visuals: shape 5
  // is visual 1 and shape 6 is visual 2.
  chair.shapes = {6, 5};
  const auto chairEntities = world.visuals(chair);
  ASSERT_EQ(chairEntities.size(), 2u);  // the plane of shape 6 has no entity
  EXPECT_EQ(chairEntities[0], entities.at(1));
  EXPECT_EQ(chairEntities[1], entities.at(2));
}

TEST(EngineBodyEntities, FlatMaterials) {
  auto make = [](QJsonObject json) { return EngineVisual::fromJson(json, "visual"); };
  struct Case {
    QJsonObject extra;
    QColor colour;
    float roughness;
    float metalness;
    float opacity;
  };
  // A short colour fills in from the default, so {0.2} gives (0.2, 0.7, 0.72). The material's own
  // colour wins over the visual's. Opacity is held at 0 from below, and 0.9995 counts as fully
  // opaque, which keeps a nearly solid part from being treated as transparent.
  const std::vector<Case> cases = {
      {{}, QColor::fromRgbF(0.7f, 0.7f, 0.72f), 0.6f, 0.1f, 1},
      {{{"color", QJsonArray{0.2}}}, QColor::fromRgbF(0.2f, 0.7f, 0.72f), 0.6f, 0.1f, 1},
      {{{"color", QJsonArray{0.2, 0.3, 0.4}},
        {"material", QJsonObject{{"color", QJsonArray{1, 0, 0}},
                                 {"roughness", 0.3},
                                 {"metallic", 0.9},
                                 {"opacity", 0.9995}}}},
       QColor::fromRgbF(1, 0, 0),
       0.3f,
       0.9f,
       1},
      {{{"material", QJsonObject{{"opacity", -0.5}}}},
       QColor::fromRgbF(0.7f, 0.7f, 0.72f),
       0.6f,
       0.1f,
       0},
      {{{"material", QJsonObject{{"opacity", 0.4}}}},
       QColor::fromRgbF(0.7f, 0.7f, 0.72f),
       0.6f,
       0.1f,
       0.4f},
  };
  for (const Case& c : cases) {
    const scene::EntityMaterial m =
        RiruraEngineWorld::flatMaterial(make(visual(0, "box", {1, 1, 1}, c.extra)));
    EXPECT_EQ(m.baseColor, c.colour);
    EXPECT_FLOAT_EQ(m.roughness, c.roughness);
    EXPECT_FLOAT_EQ(m.metalness, c.metalness);
    EXPECT_FLOAT_EQ(m.opacity, c.opacity);
  }
}

}  // namespace
}  // namespace yarvel::app::world
