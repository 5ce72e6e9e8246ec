/*
 * Checks the way from a builder's shapes to the records that are drawn: which shapes get a record,
 * which mesh and material it names, and where texture images come from. Scene gathers the inputs
 * of visual_records and wires visual_bodies and mesh_material in as callbacks, so the first two
 * tests exercise them together. The later tests call mesh_material, _texture_file and
 * add_robot_texture_maps directly, mostly with files in a TempDir that is removed afterwards.
 */
#include "core/visuals.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/mesh_material.h"

namespace yarvel::engine::core {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Uvs are on by default because mesh_material applies texture maps only to a mesh that has them.
// The colour set here is the mesh's own, separate from the shape colour given to shape().
std::shared_ptr<rirura::Mesh> triangle(std::optional<rz::vec3f> color = std::nullopt, bool uvs = true) {
  rirura::MeshOptions o;
  if (uvs) o.uvs = {rz::vec2f(0, 0), rz::vec2f(1, 0), rz::vec2f(0, 1)};
  o.color = color;
  o.compute_inertia = false;
  return std::make_shared<rirura::Mesh>(std::vector<rz::vec3f>{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
                                        std::vector<int32_t>{0, 1, 2}, o);
}

// Visible without collision makes a visual-only shape, the kind that hides the colliding shapes of
// the same body.
rirura::ShapeOptions shape(bool visible, bool collides, std::optional<rz::vec3f> color = std::nullopt) {
  rirura::ShapeOptions o;
  o.cfg = rirura::ShapeConfig{};
  o.cfg->is_visible = visible;
  o.cfg->has_shape_collision = collides;
  o.color = color;
  return o;
}

// Inputs and outputs of one visual_records call. A test fills the builder and the maps first,
// calls visuals() and then reads meshes, needs and keys_asked. The callbacks capture this, so they
// work on the members as they stand during the call.
struct Scene {
  rirura::ModelBuilder b;
  std::set<int> scene_shapes;
  std::map<int, scene::RenderParts> render_meshes;
  std::map<int, Json> material_shapes;
  Json texture_maps = Json::object();
  std::optional<std::set<int>> bodies;
  // One entry per key request: the mesh's index count as text, and whether tangents were asked
  // for.
  std::vector<std::pair<std::string, bool>> keys_asked;

  RenderMeshes meshes;
  std::vector<MeshNeeds> needs;

  Json visuals() {
    VisualSources src{b,
                      scene_shapes,
                      render_meshes,
                      material_shapes,
                      [this](int body) {
                        // Worked out at the first question and then kept, so shapes added after
                        // visuals() has run would not be counted.
                        if (!bodies) bodies = visual_bodies(b);
                        return bodies->count(body) > 0;
                      },
                      [this](const std::string& label, const rirura::Mesh& m) {
                        return mesh_material(texture_maps, label, m);
                      },
                      [this](const std::shared_ptr<rirura::Mesh>& m, const MeshNeeds& needs) {
                        keys_asked.emplace_back(std::to_string(m->indices().size()), needs.tangents);
                        // The size is read after the append, so the keys run key1, key2 and so on.
                        return "key" + std::to_string(keys_asked.size());
                      }};
    return visual_records(src, meshes, needs);
  }
};

TEST(Visuals, WhichShapesAreDrawn) {
  Scene s;
  const int arm = s.b.add_body();
  s.b.add_shape_box(arm, 0.1f, 0.1f, 0.1f, shape(true, true));      // 0: hidden by the visual mesh
  s.b.add_shape_mesh(arm, triangle(), std::nullopt, shape(true, false));  // 1
  rirura::ShapeOptions site = shape(true, false);
  // The site has the same flags as the visual mesh above, visible and not colliding, so only
  // as_site can keep it out of the records.
  site.as_site = true;
  s.b.add_shape_sphere(arm, 0.01f, site);                             // 2: site
  const int crate = s.b.add_body();
  s.b.add_shape_box(crate, 0.2f, 0.2f, 0.2f, shape(true, true));      // 3: its only visible shape
  s.b.add_shape_box(crate, 0.2f, 0.2f, 0.2f, shape(false, true));     // 4: invisible
  s.b.add_shape_box(-1, 1, 1, 0.1f, shape(true, true));                // 5: world, not in the scene
  s.b.add_shape_box(-1, 1, 1, 0.1f, shape(true, true));                // 6: world, in the scene
  s.b.add_shape_box(-1, 1, 1, 0.1f, shape(true, false));               // 7: world visual-only, in the scene
  // Shapes on the world body, -1, are drawn only when listed here, so 5 drops out. Visual-only
  // shape 7 does not hide colliding shape 6 the way mesh 1 hides box 0 on the arm.
  s.scene_shapes = {6, 7};
  const Json v = s.visuals();
  std::vector<int> drawn;
  for (const Json& r : v) drawn.push_back(r["shape"].get<int>());
  EXPECT_EQ(drawn, (std::vector<int>{1, 3, 6, 7}));
  EXPECT_EQ(v[0]["type"], "mesh");
  // "mesh" is a position in the mesh list, not a shape number: shape 1 is the first mesh drawn and
  // gets 0.
  EXPECT_EQ(v[0]["mesh"], 0);
  EXPECT_EQ(v[1]["type"], "box");
  EXPECT_FALSE(v[1].contains("mesh"));
  EXPECT_FALSE(v[1].contains("resource_key"));
  EXPECT_EQ(v[1]["material"], (Json{{"color", v[1]["color"]}})) << "a box's material is its colour";
  EXPECT_EQ(v[2]["body"], -1);
  // The three boxes add nothing to meshes or needs; the two lists grow together, one entry per
  // mesh record.
  EXPECT_EQ(s.meshes.size(), 1u);
  EXPECT_EQ(s.needs.size(), 1u);
}

TEST(Visuals, RenderPartsMeshNeedsAndOverrides) {
  Scene s;
  const int body = s.b.add_body();
  // The mesh's own colour differs from both shape colours used with it below, so the records show
  // which of the two wins.
  const auto shared = triangle(rz::vec3f(0.1f, 0.2f, 0.3f));
  s.b.add_shape_mesh(body, triangle(), std::nullopt, shape(true, true, rz::vec3f(1, 0, 0)));  // 0: parts
  s.b.add_shape_mesh(body, shared, std::nullopt, shape(true, true, rz::vec3f(0, 1, 0)));      // 1: maps
  s.b.add_shape_mesh(body, shared, std::nullopt, shape(true, true, rz::vec3f(0, 0, 1)));      // 2: plain
  // Parts stand in for the shape's own mesh: shape 0 gives three records and shapes 1 and 2 one
  // each, five in all. Only the first part has a colour of its own.
  s.render_meshes[0] = {{"/a", triangle(rz::vec3f(0.5f, 0.5f, 0.5f))}, {"/b", triangle()}, {"/c", triangle()}};
  // The shape label is the key into texture_maps, so the maps reach shape 1 and not shape 2,
  // although both draw the same mesh.
  s.b.shape_label[1] = "/Robot/link/visual";
  s.texture_maps["/Robot/link/visual"] = {
      {"base_color", {{"file", "/t/albedo.png"}, {"channel", "rgb"}}},
      {"normal", {{"file", "/t/normal.png"}, {"channel", "rgb"}, {"uv_transform", {1, 0, 0, 0, -1, 1}}}}};
  s.material_shapes[2] = {{"color", {0.9, 0.9, 0.9}}, {"roughness", 0.3}};
  const Json v = s.visuals();
  ASSERT_EQ(v.size(), 5u);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(v[k]["shape"], 0);
    EXPECT_EQ(v[k]["type"], "mesh");
    EXPECT_EQ(v[k]["mesh"], k);
  }
  EXPECT_EQ(v[0]["path"], "/a");
  EXPECT_NEAR(v[0]["color"][0].get<double>(), 0.5, 1e-7) << "each part wears its own colour";
  // A part without a colour gets null, not the red of shape 0.
  EXPECT_TRUE(v[1]["color"].is_null());
  EXPECT_EQ(v[1]["material"], Json::object());

  EXPECT_EQ(v[3]["color"], (Json{0.0, 1.0, 0.0})) << "a single mesh keeps its shape colour";
  // With a base colour map the material's colour is white, while the record itself stays green.
  // The "rgb" channel is dropped from the texture entries, and the transform is missing here
  // because it moves to the needs.
  EXPECT_EQ(v[3]["material"], (Json{{"textures", {{"base_color", {{"file", "/t/albedo.png"}}},
                                                  {"normal", {{"file", "/t/normal.png"}}}}},
                                    {"color", {1.0, 1.0, 1.0}}}));
  // Record 3 has a normal map and needs uvs and tangents; record 4 draws the same mesh without
  // textures and needs neither. Needs therefore belong to a record, not to a mesh.
  EXPECT_TRUE(s.needs[3].uvs);
  EXPECT_TRUE(s.needs[3].tangents);
  // The transform comes from the normal map, since the base colour map before it carries none.
  EXPECT_EQ(s.needs[3].uv_transform, (std::array<float, 6>{1, 0, 0, 0, -1, 1}));
  EXPECT_FALSE(s.needs[4].uvs);
  EXPECT_FALSE(s.needs[4].uv_transform);
  // The same mesh drawn twice stands twice in the list.
  EXPECT_EQ(s.meshes[3], s.meshes[4]);
  EXPECT_EQ(v[4]["mesh"], 4);
  EXPECT_EQ(v[4]["color"], (Json{0.0, 0.0, 1.0}));
  EXPECT_EQ(v[4]["material"], (Json{{"color", {0.9, 0.9, 0.9}}, {"roughness", 0.3}}))
      << "the override wins in the material, the record keeps its colour";
  // A key is asked for each record, so the shared mesh is asked for twice, with different needs.
  EXPECT_EQ(s.keys_asked.size(), 5u);
  EXPECT_TRUE(s.keys_asked[3].second);
  // The text follows Python's way of writing a tuple, with True, None and a decimal point on whole
  // floats.
  EXPECT_EQ(needs_text(s.needs[3]), "(True, True, [1.0, 0.0, 0.0, 0.0, -1.0, 1.0])");
  EXPECT_EQ(needs_text(s.needs[4]), "(False, False, None)");
}

// The maps of one label: base colour, normal and a roughness map read from the green channel.
Json three_maps() {
  // The base colour scales by 2, the roughness by 3 and the normal map has no transform, so a
  // result shows which map supplied it.
  return {{"/m",
           {{"base_color", {{"file", "/t/a.png"}, {"channel", "rgb"}, {"uv_transform", {2, 0, 0, 0, 2, 0}}}},
            {"normal", {{"file", "/t/n.png"}, {"channel", "rgb"}}},
            {"roughness", {{"file", "/t/r.png"}, {"channel", "g"}, {"uv_transform", {3, 0, 0, 0, 3, 0}}}}}}};
}

TEST(MeshMaterial, FactorsTexturesAndTransform) {
  auto m = triangle();
  // Factors are clamped to the range 0 to 1, so 1.7 becomes 1.0 and -0.2 becomes 0.0. A NaN
  // opacity is left out altogether.
  m->roughness = 1.7f;
  m->metallic = -0.2f;
  m->opacity = NAN;
  EXPECT_EQ(mesh_material(Json::object(), "/m", *m), (Json{{"roughness", 1.0}, {"metallic", 0.0}}));

  const Json maps = three_maps();
  // The channel stays only where it is not "rgb". One transform serves the whole material, here
  // the base colour's 2 and not the roughness map's 3.
  EXPECT_EQ(mesh_material(maps, "/m", *triangle()),
            (Json{{"textures",
                   {{"base_color", {{"file", "/t/a.png"}}},
                    {"normal", {{"file", "/t/n.png"}}},
                    {"roughness", {{"file", "/t/r.png"}, {"channel", "g"}}}}},
                  {"_uv_transform", {2, 0, 0, 0, 2, 0}},
                  {"color", {1.0, 1.0, 1.0}}}));
  EXPECT_EQ(mesh_material(maps, "/m", *triangle(std::nullopt, false)), Json::object()) << "no uvs, no textures";
  const Json rough_only = {{"/m", {{"roughness", {{"file", "/t/r.png"}, {"channel", "g"}}}}}};
  const Json rough = mesh_material(rough_only, "/m", *triangle());
  // White is set only along with a base colour map; a roughness map alone adds no colour.
  EXPECT_FALSE(rough.contains("color"));
  // The key is present with a null value when no map has a transform. Reading it through
  // operator[] on a const Json relies on it being there.
  EXPECT_TRUE(rough["_uv_transform"].is_null());
}

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the unique name over the six X characters in place, so it needs this writable
    // string and not a literal.
    std::string t = (fs::temp_directory_path() / "yarvel-textures-XXXXXX").string();
    path = mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

TEST(MeshMaterial, OwnTextureWinsAndBringsItsTransform) {
  TempDir dir;
  // The upper-case extension must be accepted. The content is not a real JPEG, which is enough
  // because the image is only looked up here, not decoded.
  const fs::path image = dir.path / "Albedo.JPG";
  std::ofstream(image) << "jpeg";
  auto m = triangle();
  m->texture = image.string();
  m->texture_transform = std::vector<float>{1, 0, 0, 0, -1, 1};
  const Json material = mesh_material(three_maps(), "/m", *m);
  // The mesh's own image replaces the base colour map of the label, while the other maps stay in
  // use.
  EXPECT_EQ(material["textures"]["base_color"], (Json{{"file", image.string()}}));
  EXPECT_EQ(material["_uv_transform"], (Json{1.0, 0.0, 0.0, 0.0, -1.0, 1.0}));
  // Without a transform of its own the texture passes the choice on: the normal map has none, so
  // the roughness map's 3 is taken.
  m->texture_transform.reset();
  EXPECT_EQ(mesh_material(three_maps(), "/m", *m)["_uv_transform"], (Json{3, 0, 0, 0, 3, 0}))
      << "the first map that carries a transform, after the replaced base colour";
  // A texture that cannot be found does not count, so the label's base colour map is back; with no
  // maps either, the material has no textures.
  m->texture = (dir.path / "missing.png").string();
  EXPECT_EQ(mesh_material(three_maps(), "/m", *m)["textures"]["base_color"], (Json{{"file", "/t/a.png"}}));
  EXPECT_FALSE(mesh_material(Json::object(), "/m", *m).contains("textures"));
}

TEST(TextureFile, PlainImagesAndPackagedImages) {
  TempDir dir;
  const std::string cache = (dir.path / "cache").string();
  // Points the cache into the temporary directory, so the test neither reads nor fills the user's
  // own. It has to be set before the first packaged image is looked up.
  setenv("XDG_CACHE_HOME", cache.c_str(), 1);
  std::ofstream(dir.path / "Albedo.PNG") << "png";
  std::ofstream(dir.path / "albedo.tga") << "tga";
  // A plain image is returned by its own path without being copied. The extension is compared
  // without regard to case, and tga is not an accepted kind.
  EXPECT_EQ(_texture_file((dir.path / "Albedo.PNG").string()), (dir.path / "Albedo.PNG").string());
  EXPECT_FALSE(_texture_file((dir.path / "albedo.tga").string()));
  EXPECT_FALSE(_texture_file(""));

  const fs::path package = dir.path / "robot.usdz";
  fs::copy_file(fs::path(YARVEL_TESTDATA_DIR) / "usd/usdz/clean.usdz", package);
  EXPECT_FALSE(_texture_file(package.string() + "[0/mat_exr.exr]"));
  EXPECT_FALSE(fs::exists(cache)) << "an unaccepted kind does not touch the cache";
  EXPECT_FALSE(_texture_file((dir.path / "gone.usdz").string() + "[0/mat_jpg.jpg]"));
  EXPECT_FALSE(_texture_file(package.string() + "[0/absent.png]"));
  // is_empty throws for a path that does not exist, so this also shows that the failed lookups
  // made the directory but put no file in it.
  EXPECT_TRUE(fs::is_empty(fs::path(cache) / "YarvelUSDTextures")) << "nothing left behind";

  const auto first = _texture_file(package.string() + "[0/mat_jpg.jpg]");
  ASSERT_TRUE(first);
  const fs::path file(*first);
  EXPECT_EQ(file.parent_path(), fs::path(cache) / "YarvelUSDTextures");
  // The name has 64 characters, and ".jpg" adds four.
  EXPECT_EQ(file.filename().string().size(), 64u + 4u);
  EXPECT_EQ(file.extension(), ".jpg");
  EXPECT_GT(fs::file_size(file), 0u);
  fs::remove(file);
  // Four bytes stand in for the extracted image; if the next lookup extracted it again, the size
  // checked below would no longer be 4.
  std::ofstream(file) << "kept";
  EXPECT_EQ(_texture_file(package.string() + "[0/mat_jpg.jpg]"), first) << "reused, not opened again";
  EXPECT_EQ(fs::file_size(file), 4u);
  // Appending changes the package file but leaves its images readable. The cached name depends on
  // the state of the package, so the next lookup gives a new path instead of the old image.
  std::ofstream(package, std::ios::app) << "rewritten";
  const auto second = _texture_file(package.string() + "[0/mat_jpg.jpg]");
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  unsetenv("XDG_CACHE_HOME");
}

TEST(RobotTextureMaps, ReadOnlyForTexturedUsdRobots) {
  TempDir dir;
  std::ofstream(dir.path / "albedo.png") << "png";
  const fs::path usd = dir.path / "robot.usda";
  std::ofstream(usd) << R"(#usda 1.0
def Xform "Robot"
{
    def Mesh "Link" (
        prepend apiSchemas = ["MaterialBindingAPI"]
    )
    {
        rel material:binding = </Robot/Looks/Paint>
    }
    def Scope "Looks"
    {
        def Material "Paint"
        {
            token outputs:surface.connect = </Robot/Looks/Paint/Surface.outputs:surface>
            def Shader "Surface"
            {
                uniform token info:id = "UsdPreviewSurface"
                color3f inputs:diffuseColor.connect = </Robot/Looks/Paint/Albedo.outputs:rgb>
                token outputs:surface
            }
            def Shader "Albedo"
            {
                uniform token info:id = "UsdUVTexture"
                asset inputs:file = @albedo.png@
                float3 outputs:rgb
            }
        }
    }
}
)";
  rirura::ModelBuilder b;
  const int body = b.add_body();
  auto textured = triangle();
  // The texture on the shape's mesh is what gets a robot's file opened; the maps themselves are
  // then read from that file.
  textured->texture = "albedo.png";
  rirura::ShapeOptions labelled;
  // The four shapes share one label, so only the shape range of a robot tells them apart.
  labelled.label = "/Robot/Link";
  b.add_shape_mesh(body, textured, std::nullopt, labelled);  // 0: the USD robot
  b.add_shape_mesh(body, triangle(), std::nullopt, labelled);  // 1: a robot without textures
  b.add_shape_mesh(body, textured, std::nullopt, labelled);  // 2: a robot from MJCF
  b.add_shape_mesh(body, textured, std::nullopt, labelled);  // 3: a robot whose file is broken
  // The range is half open and holds just shape s.
  auto robot = [](int s, std::string path) { return Json{{"usd", path}, {"ranges", {{"shapes", {s, s + 1}}}}}; };
  const fs::path broken = dir.path / "broken.usda";
  // The brace is never closed, so parsing fails. That must end in a message on stderr, not in an
  // exception.
  std::ofstream(broken) << "#usda 1.0\ndef Xform \"Robot\" {";
  // An entry that is already there must survive, so the expected size of 2 is this one plus
  // "/Robot/Link".
  Json maps = {{"/Other", {{"normal", {{"file", "n.png"}, {"channel", "rgb"}}}}}};
  testing::internal::CaptureStderr();
  // The usable robot comes last, which shows that a broken, a skipped and a pathless robot before
  // it do not stop the loop.
  add_robot_texture_maps(maps,
                         {robot(3, broken.string()), robot(1, (dir.path / "missing.usda").string()),
                          robot(2, ""), robot(0, usd.string())},
                         b);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(maps.size(), 2u) << maps;
  // The relative asset path in the stage is resolved against the directory of the USD file.
  EXPECT_EQ(maps["/Robot/Link"]["base_color"]["file"], (dir.path / "albedo.png").string());
  EXPECT_EQ(maps["/Robot/Link"]["base_color"]["channel"], "rgb");
  EXPECT_NE(err.find("[yarvel_engine] robot materials skipped: "), std::string::npos) << err;
  EXPECT_EQ(err.find("missing.usda"), std::string::npos) << "a robot without textures is not opened";
}

}  // namespace
}  // namespace yarvel::engine::core
