// Mesh content keys, source stamps, the store's admission and eviction, index remapping, and
// appending stored assets into builders.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "asset_cache/append.h"
#include "asset_cache/cached_content.h"
#include "asset_cache/resource_key.h"
#include "base/sha256.h"
#include "common/python_json.h"

namespace yarvel::engine::asset_cache {
namespace {

namespace fs = std::filesystem;

// Three corners in the plane at height z and one face, without normals or uvs, which the digest
// test counts on.
std::shared_ptr<rirura::Mesh> triangle(float z = 0) {
  return std::make_shared<rirura::Mesh>(std::vector<rz::vec3f>{{0, 0, z}, {1, 0, z}, {0, 1, z}},
                                        std::vector<int32_t>{0, 1, 2});
}

TEST(ResourceKey, DigestOfTheGeometryOnce) {
  const auto mesh = triangle();
  const std::string key = resource_key(mesh, "{'uv': True}");
  // Spells out the byte stream that geometry_digest hashes: name, shape and raw data, or "none"
  // for the absent normals and uvs.
  std::string fed = "vertices(3, 3)";
  // 3 vertices of 3 floats at 4 bytes make 36; the 3 int32 indices below make 12.
  fed.append(reinterpret_cast<const char*>(mesh->vertices().data()), 36);
  fed += "indices(3,)";
  fed.append(reinterpret_cast<const char*>(mesh->indices().data()), 12);
  fed += "normalsnoneuvsnone";
  EXPECT_EQ(key, sha256_hex(fed) + "{'uv': True}");
  EXPECT_EQ(resource_key(triangle(), "x").substr(0, 64), key.substr(0, 64)) << "equal arrays, equal digests";
  // The table still holds the digest of this live object, so the moved corner does not alter the
  // key.
  mesh->set_vertices({{5, 5, 5}, {1, 0, 0}, {0, 1, 0}});
  EXPECT_EQ(resource_key(mesh, "{'uv': True}"), key) << "computed once per mesh object";
  EXPECT_NE(resource_key(triangle(1), "x").substr(0, 64), key.substr(0, 64));
  // An array without rows hashes its shape (0, 3) and so differs from an absent one.
  EXPECT_NE(geometry_digest({{"vertices", DigestField::Array{{0, 3}, ""}}}), geometry_digest({{"vertices", std::nullopt}}));
}

// A scratch folder that goes away with the object. The process id in its name keeps test processes
// running side by side apart, and a leftover folder of that name is cleared first.
struct Folder {
  Folder() : path(fs::temp_directory_path() / ("asset_cache_test_" + std::to_string(::getpid()))) {
    fs::remove_all(path);
    fs::create_directories(path / "sub");
  }
  ~Folder() { fs::remove_all(path); }
  std::string file(const std::string& name, const std::string& text) const {
    std::ofstream(path / name) << text;
    return (path / name).string();
  }
  fs::path path;
};

// Checks which paths are stamped: the asset and the JSON files directly beside it, whether or not
// the asset exists.
TEST(SourceStamps, FilesAndTheirFolderJson) {
  const Folder dir;
  const std::string usd = dir.file("room.usda", "#usda 1.0\n");
  dir.file("room.json", "{}");
  dir.file("sub/deep.json", "{}");
  const SourceStamps stamps = source_stamps(usd, {});
  EXPECT_EQ(stamps.size(), 2u);
  EXPECT_TRUE(stamps.at(usd));
  EXPECT_FALSE(stamps.count((dir.path / "sub/deep.json").string())) << "subfolders are not listed";
  const SourceStamps missing = source_stamps((dir.path / "gone.usda").string(), {});
  EXPECT_EQ(missing.size(), 2u) << "the missing file and the folder's JSON file";
  EXPECT_FALSE(missing.at((dir.path / "gone.usda").string()));
  const Stamp before = _stamp(usd);
  // The added line makes the file longer, so the stamp differs even if the clock has not moved on.
  dir.file("room.usda", "#usda 1.0\n# edited\n");
  EXPECT_NE(_stamp(usd), before);
  EXPECT_FALSE(_stamp((dir.path / "gone.usda").string()));
}

StoreKey key(const std::string& kind, int n) { return {kind, "mujoco", std::to_string(n)}; }

bool stored(const StoreKey& k) {
  for (const auto& [key, entry] : _templates())
    if (key == k) return true;
  return false;
}

// Goes through the limits on entry count and mesh bytes, then through a stale entry. The store is
// shared by the whole process, so each part clears it first.
TEST(Store, AdmissionAndEviction) {
  _templates().clear();
  const Folder dir;
  const std::string usd = dir.file("a.usda", "#usda 1.0\n");
  StoreEntry e;
  e.template_builder = std::make_shared<rirura::ModelBuilder>();
  // Stamps of the real file without dependencies match the empty record, so lookup finds the entry
  // current.
  e.stamps = source_stamps(usd, {});
  admit(key("scene", 0), e);
  // The scene and 24 objects make 25 entries, one over MAX_ITEMS, so object 1 goes.
  for (int i = 1; i <= 24; ++i) admit(key("object", i), e);
  EXPECT_EQ(_templates().size(), 24u) << "the oldest object made room";
  EXPECT_FALSE(stored(key("object", 1)));
  ASSERT_TRUE(lookup(key("object", 2), usd)) << "a hit moves to the end";
  // Object 2 was just used, which leaves object 3 as the oldest.
  admit(key("object", 25), e);
  EXPECT_TRUE(stored(key("object", 2)));
  EXPECT_FALSE(stored(key("object", 3)));
  EXPECT_TRUE(stored(key("scene", 0))) << "the scene is never evicted";
  // The solver differs and so does the key, yet scenes replace one another by kind alone.
  admit({"scene", "featherstone", "0"}, e);
  EXPECT_FALSE(stored(key("scene", 0))) << "one scene at a time";

  _templates().clear();
  StoreEntry big = e;
  // One byte over the limit is refused; exactly the limit, tried next, is stored.
  big.size = MAX_MESH_BYTES + 1;
  admit(key("object", 1), big);
  EXPECT_TRUE(_templates().empty());
  big.size = MAX_MESH_BYTES;
  admit(key("object", 1), big);
  EXPECT_EQ(_templates().size(), 1u);
  // A 100 MiB scene and a 40 MiB object: the object itself goes, the scene stays.
  _templates().clear();
  big.size = 100 << 20;
  admit(key("scene", 0), big);
  big.size = 40 << 20;
  admit(key("object", 9), big);
  EXPECT_TRUE(stored(key("scene", 0)));
  EXPECT_FALSE(stored(key("object", 9)));

  // A JSON file added beside the asset makes the stored entry stale.
  _templates().clear();
  admit(key("object", 1), e);
  dir.file("new.json", "{}");
  EXPECT_FALSE(lookup(key("object", 1), usd));
  EXPECT_TRUE(_templates().empty());
}

// Shapes move by 10, bodies by 3 and joints by 2, in the row itself and in the rows nested inside
// it.
TEST(Remap, IndicesMoveByOffsets) {
  Json row = {{"shapes", {0, 1}},
              {"bodies", {0}},
              {"joints", {0, 1}},
              {"materials", {{"0", "m"}}},
              {"_wall_slots", {{"north", {1, 2}}}},
              {"colliders", {"3", 4.7}},
              {"objects", {{{"bodies", {-1}}, {"editable_furniture", {{{"shapes", {2}}}}}}}}};
  _remap(row, 10, 3, 2);
  EXPECT_EQ(row["shapes"], Json({10, 11}));
  EXPECT_EQ(row["bodies"], Json({3}));
  EXPECT_EQ(row["joints"], Json({2, 3}));
  EXPECT_EQ(row["materials"], Json({{"10", "m"}}));
  EXPECT_EQ(row["_wall_slots"]["north"], Json({11, 12}));
  // The text "3" and the float 4.7, cut to 4, move to 13 and 14.
  EXPECT_EQ(row["colliders"], Json({13, 14}));
  EXPECT_EQ(row["objects"][0]["bodies"], Json({2}));
  EXPECT_EQ(row["objects"][0]["editable_furniture"][0]["shapes"], Json({12}));
  Json unjointed = {{"joints", {0, 0}}, {"other", 5}};
  // Shapes may go through any function, not just an offset. The joint pair (0, 0) stays although
  // the joint offset is 7.
  _remap(unjointed, [](int64_t s) { return s * 2; }, 7, 7);
  EXPECT_EQ(unjointed, Json({{"joints", {0, 0}}, {"other", 5}}));
}

// Gives each test an empty store, a real asset file to stamp and a loader that counts its calls,
// so a store hit shows as an unchanged count.
class Append : public ::testing::Test {
 protected:
  void SetUp() override {
    _templates().clear();
    usd = dir.file("crate.usda", "#usda 1.0\n");
  }
  // A loader that adds one box body and counts its calls.
  Loader loader() {
    return [this](rirura::ModelBuilder& b, const Json& entry, const std::string&) {
      ++loads;
      // Kept so that the tests can see which entry append hands to the loader.
      last_entry = entry;
      rirura::ModelBuilder::LinkOptions link;
      link.mass = 1;
      const int body = b.add_body(link);
      const int shape = b.add_shape_box(body, 0.1f, 0.1f, 0.1f);
      return Metadata{{{"bodies", {body}}, {"shapes", {shape}}, {"joints", {0, b.joint_count()}}},
                      {{shape, {{"box", triangle()}}}}};
    };
  }
  Folder dir;
  std::string usd;
  int loads = 0;
  Json last_entry;
  const scene::AssetServices assets = scene::default_asset_services();
};

// Two placements of one file load it once; another solver or another scale loads it again.
TEST_F(Append, ObjectsShareOneStoredTemplate) {
  rirura::ModelBuilder world;
  // Takes shape 0 and adds no body, so the two crates get shapes 1 and 2 but bodies 0 and 1.
  world.add_shape_box(-1, 1, 1, 0.1f);  // the floor comes first
  const Metadata first = append(world, {{"usd", usd}, {"x", 2}, {"y", 1}, {"yaw_deg", 90}}, "mujoco", "object", loader(), assets);
  const Metadata second = append(world, {{"usd", usd}, {"on", 0}}, "mujoco", "object", loader(), assets);
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(last_entry, Json({{"usd", usd}, {"x", 0.0}, {"y", 0.0}, {"z0", 0.0}, {"yaw_deg", 0.0}}))
      << "loaded without its placement";
  EXPECT_EQ(first.row["shapes"], Json({1}));
  EXPECT_EQ(second.row["shapes"], Json({2}));
  EXPECT_EQ(second.row["bodies"], Json({1}));
  EXPECT_EQ(first.row["position"], Json({2.0, 1.0}));
  EXPECT_EQ(second.row["position"], Json({1.0, 0.0})) << "x defaults to 1";
  EXPECT_EQ(second.render_meshes[0].first, 2);
  EXPECT_EQ(first.render_meshes[0].second[0].second, second.render_meshes[0].second[0].second) << "one mesh object";
  EXPECT_NEAR(world.body_q[0].p[0], 2, 1e-6);
  // A yaw of 90 degrees gives a z component of sin(45 degrees), the square root of 0.5.
  EXPECT_NEAR(world.body_q[0].q[2], std::sqrt(0.5), 1e-6);

  append(world, {{"usd", usd}}, "featherstone", "object", loader(), assets);
  EXPECT_EQ(loads, 2) << "a template serves one solver";
  // The scale reaches the key as _scale, so this entry does not match the unscaled template.
  append(world, {{"usd", usd}, {"layout_state", {{"scale", 2}}}}, "mujoco", "object", loader(), assets);
  EXPECT_EQ(last_entry["_scale"], 2.0);
  EXPECT_EQ(loads, 3);
}

TEST_F(Append, BypassesAndFailures) {
  rirura::ModelBuilder world;
  // A primitive goes straight to the loader, so append adds no position and stores no entry.
  const Metadata prim = append(world, {{"primitive", {{"shape", "box"}}}}, "mujoco", "object", loader(), assets);
  EXPECT_FALSE(prim.row.contains("position"));
  EXPECT_TRUE(_templates().empty());
  append(world, {{"usd", usd}, {"primitive", ""}}, "mujoco", "object", loader(), assets);
  EXPECT_EQ(_templates().size(), 1u) << "an empty primitive does not bypass";
  // Scenes get no placement, so no position is written for them either.
  const Metadata room = append(world, {{"usd", usd}}, "mujoco", "scene", loader(), assets);
  EXPECT_FALSE(room.row.contains("position"));
  // The missing asset path is noticed when lookup's arguments are formed, before the loader runs.
  EXPECT_THROW(append(world, Json::object(), "mujoco", "object", loader(), assets), MissingKey);
  // The NaN fails while the key text is made, before the store is asked.
  EXPECT_THROW(append(world, {{"usd", usd}, {"mass", std::nan("")}}, "mujoco", "object", loader(), assets),
               common::JsonValueError);
}

}  // namespace
}  // namespace yarvel::engine::asset_cache
