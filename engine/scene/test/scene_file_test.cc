// Titles, scene objects, cone hulls, flat room visuals and the spawn prim of scene files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <numbers>

#include "scene/scene_file.h"
#include "usd/stage.h"

namespace yarvel::engine::scene {
namespace {

// Each test passes its own name, so the stages do not overwrite each other's files. The temporary
// stream closes before the stage is opened.
std::shared_ptr<usd::Stage> stage_of(const std::string& name, const std::string& text) {
  const auto path = std::filesystem::temp_directory_path() / ("scene_file_" + name + ".usda");
  std::ofstream(path) << "#usda 1.0\n" << text;
  return usd::Stage::open(path.string());
}

TEST(PrimTitle, Table) {
  // The title is the last path component with underscores as spaces, split where lower case meets
  // upper case and where letters meet digits. A run of capitals stays whole, so ABCDef is not
  // split. If nothing is left, the title is "object".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/World/KitchenTable_02", "Kitchen Table 02"}, {"/World/Chair/", "Chair"},
      {"/World/robot2arm", "robot 2 arm"},            {"/World/box3D", "box 3 D"},
      {"/World/ABCDef", "ABCDef"},                    {"/World/a__b", "a b"},
      {"", "object"},                                 {"/", "object"},
      {"/World/___", "object"}};
  for (const auto& [path, title] : cases) EXPECT_EQ(_prim_title(path), title) << path;
}

TEST(SceneObjects, UniqueTitlesJointsAndShapes) {
  rirura::ModelBuilder b;
  // The first two labels end in the same name, so the second title gets "(2)". The third becomes
  // "Chair 1", which does not clash with that form.
  for (const char* label : {"/World/Chair", "/Room/Chair", "/World/Chair_1"}) {
    rirura::ModelBuilder::LinkOptions o;
    o.label = label;
    b.add_body(o);
  }
  b.add_body();
  b.body_label[3] = "";  // a body without a label is named by its index
  const int s = b.add_shape_box(1, 0.1f, 0.1f, 0.1f);
  // The last argument is the half-open range of joints searched. add_body gives body i the free
  // joint i, so {1, 3} covers the joints of bodies 1 and 2 only.
  const Json objects = _scene_objects(b, "room.usda", {0, 1, 2, 3}, {s}, {1, 3});
  EXPECT_EQ(objects[0]["title"], "Chair");
  EXPECT_EQ(objects[1]["title"], "Chair (2)");
  EXPECT_EQ(objects[2]["title"], "Chair 1");
  EXPECT_EQ(objects[3]["prim"], "body3");
  // The fallback name goes through the same title rules, which split "body3" before its digit.
  EXPECT_EQ(objects[3]["title"], "body 3");
  EXPECT_EQ(objects[1]["joints"], Json({1, 2}));
  EXPECT_EQ(objects[0]["joints"], Json({0, 0}));  // its joint lies outside the range searched
  EXPECT_EQ(objects[1]["shapes"], Json({s}));
  EXPECT_EQ(objects[0]["from_scene"], true);
}

TEST(ConesToHulls, OnlyConesOnce) {
  rirura::ModelBuilder b;
  const int cone = b.add_shape_cone(-1, 0.1f, 0.2f);
  const int box = b.add_shape_box(-1, 0.1f, 0.1f, 0.1f);
  // The cone is listed twice but reported once: after the first conversion it is no longer a cone.
  // The box is passed over.
  EXPECT_EQ(_cones_to_hulls(b, {cone, box, cone}), std::vector<int>{cone});
  EXPECT_EQ(b.shape_type[cone], int32_t(rirura::GeoType::CONVEX_MESH));
  EXPECT_EQ(b.shape_type[box], int32_t(rirura::GeoType::BOX));
  const auto bounds = _builder_aabbs(b, {cone})[0].second;
  // The cone's second size is a half height, so the hull is 0.4 tall. The radius gets a looser
  // tolerance because a hull's round rim is made of straight edges.
  EXPECT_NEAR(bounds.second[2] - bounds.first[2], 0.4, 1e-6);
  EXPECT_NEAR(bounds.second[0], 0.1, 1e-3);
}

TEST(FlatRoomVisual, CornersNormalsAndUvs) {
  rirura::MeshOptions o;
  o.uvs = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  rirura::Mesh quad({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {0, 1, 2, 0, 2, 3}, o);
  quad.roughness = 0.3f;
  const auto flat = _flat_room_visual(quad);
  // Every triangle gets three corners of its own, so the quad's 4 shared vertices become 2 * 3 =
  // 6. Neighbouring triangles can then have different normals.
  EXPECT_EQ(flat->vertices().size(), 6u);
  EXPECT_EQ(flat->uvs().size(), 6u);
  EXPECT_EQ(flat->normals()[0][2], 1.0f);
  EXPECT_EQ(flat->roughness, 0.3f);
  // Drawing triangles without drawing UVs give no UVs; a degenerate triangle faces +Z.
  const auto drawn = _flat_room_visual(quad, std::nullopt, std::vector<int32_t>{0, 1, 1});
  EXPECT_TRUE(drawn->uvs().empty());
  EXPECT_EQ(drawn->normals()[0][2], 1.0f);
}

TEST(SpawnPrim, NamesMarkersAndUnits) {
  // A stage without a spawn prim gives no value, which a caller can tell apart from a spawn at the
  // origin.
  EXPECT_FALSE(_scene_spawn_prim(*stage_of("none", "def Xform \"World\"\n{\n}\n")));
  const auto cm = stage_of("cm", R"((
    upAxis = "Y"
    metersPerUnit = 0.01
)
def Scope "Spawn"
{
}
def Xform "Robot_Spawn_1"
{
}
def Xform "Marked" (
    customData = {}
)
{
    bool yarvel:robotSpawn = 0
}
def Xform "RobotSpawn"
{
    double3 xformOp:translate = (100, 0, -200)
    double3 xformOp:rotateXYZ = (0, 90, 0)
    uniform token[] xformOpOrder = ["xformOp:translate", "xformOp:rotateXYZ"]
}
)");
  // The expected pose is that of RobotSpawn. The three prims before it carry no transform, so
  // taking one of them would give the origin.
  const auto spawn = _scene_spawn_prim(*cm);
  ASSERT_TRUE(spawn);
  // Centimetres scale (100, 0, -200) to (1, 0, -2), and going from Y up to Z up maps (x, y, z) to
  // (x, -z, y), which gives (1, 2, 0).
  EXPECT_NEAR((*spawn)[0], 1.0, 1e-9);
  EXPECT_NEAR((*spawn)[1], 2.0, 1e-9);
  EXPECT_NEAR((*spawn)[2], 0.0, 1e-9);
  // A turn about the stage's up axis Y becomes the same turn about Z, so 90 degrees there is the
  // yaw.
  EXPECT_NEAR((*spawn)[3], std::numbers::pi / 2, 1e-9);
}

}  // namespace
}  // namespace yarvel::engine::scene
