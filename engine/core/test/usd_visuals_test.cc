/*
 * Checks how _render_parts splits a mesh along the materialBind subsets of its prim, and when it
 * keeps the mesh in mesh_cache. The fixture opens a small stage from a temporary file; the tests
 * pass a label and a mesh built by strip() and compare the returned pairs of label and mesh. A
 * label that leads to no split comes back as one pair holding the very mesh that was passed.
 */
#include "core/usd_visuals.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace yarvel::engine::core {
namespace {

namespace fs = std::filesystem;

// A strip of three quads: "Split" puts faces 0 and 2 in two subsets, "Whole" has none, "Other"
// has only a subset of another family.
const char* const kStage = R"(#usda 1.0
def Xform "World"
{
    def Mesh "Split"
    {
        point3f[] points = [(0, 0, 0), (1, 0, 0), (2, 0, 0), (3, 0, 0), (0, 1, 0), (1, 1, 0), (2, 1, 0), (3, 1, 0)]
        int[] faceVertexCounts = [4, 4, 4]
        int[] faceVertexIndices = [0, 1, 5, 4, 1, 2, 6, 5, 2, 3, 7, 6]
        def GeomSubset "Red"
        {
            uniform token elementType = "face"
            uniform token familyName = "materialBind"
            int[] indices = [0]
        }
        def GeomSubset "Blue"
        {
            uniform token elementType = "face"
            uniform token familyName = "materialBind"
            int[] indices = [2]
        }
    }
    def Mesh "Whole"
    {
        point3f[] points = [(0, 0, 0), (1, 0, 0), (0, 1, 0)]
        int[] faceVertexCounts = [3]
        int[] faceVertexIndices = [0, 1, 2]
    }
    def Mesh "Other"
    {
        point3f[] points = [(0, 0, 0), (1, 0, 0), (0, 1, 0)]
        int[] faceVertexCounts = [3]
        int[] faceVertexIndices = [0, 1, 2]
        def GeomSubset "Part"
        {
            uniform token familyName = "partition"
            int[] indices = [0]
        }
    }
}
)";

class UsdVisualsTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side from sharing the file.
    path_ = fs::temp_directory_path() / ("usd_visuals_" + std::to_string(::getpid()) + ".usda");
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // stage is opened.
    std::ofstream(path_) << kStage;
    vis_ = _usd_visuals(usd::Stage::open(path_.string()));
  }
  void TearDown() override { fs::remove(path_); }

  fs::path path_;
  std::shared_ptr<UsdVisuals> vis_;
};

// The strip as the importer fans it, optionally with per-vertex normals and uvs.
std::shared_ptr<rirura::Mesh> strip(bool attributes) {
  rirura::MeshOptions o;
  o.compute_inertia = false;
  if (attributes) {
    o.normals.assign(8, rz::vec3f(0, 0, 1));
    // The x of a uv is the vertex number, so a uv read back from a part tells which source vertex
    // it came from.
    for (int i = 0; i < 8; ++i) o.uvs.emplace_back(float(i), 0.0f);
  }
  // Triangles 2k and 2k+1 belong to face k of the stage's mesh: face 0 has corners 0, 1, 5, 4 and
  // gives 0, 1, 5 and 0, 5, 4.
  return std::make_shared<rirura::Mesh>(
      std::vector<rz::vec3f>{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {0, 1, 0}, {1, 1, 0}, {2, 1, 0}, {3, 1, 0}},
      std::vector<int32_t>{0, 1, 5, 0, 5, 4, 1, 2, 6, 1, 6, 5, 2, 3, 7, 2, 7, 6}, o);
}

TEST_F(UsdVisualsTest, SubsetsBecomeParts) {
  const auto mesh = strip(true);
  const scene::RenderParts parts = _render_parts(vis_.get(), "/World/Split", mesh);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].first, "/World/Split/Red");
  EXPECT_EQ(parts[1].first, "/World/Split/Blue");
  EXPECT_EQ(parts[2].first, "/World/Split");  // the face no subset holds
  // Parts number their vertices from zero: 0, 1, 5, 0, 5, 4 becomes 0, 1, 2, 0, 2, 3.
  EXPECT_EQ(parts[0].second->indices(), (std::vector<int32_t>{0, 1, 2, 0, 2, 3}));
  // Blue holds face 2, whose first corner is source vertex 2.
  EXPECT_EQ(parts[1].second->vertices()[0], rz::vec3f(2, 0, 0));
  EXPECT_EQ(parts[1].second->uvs()[0], rz::vec2f(2, 0));  // from the cached mesh
  EXPECT_EQ(vis_->mesh_cache.at({"/World/Split", true, true}), mesh);
}

TEST_F(UsdVisualsTest, CacheKeepsItsEntryAndSkipsMeshesWithoutAttributes) {
  const auto first = strip(true);
  // The entry is a different object from the mesh passed next, so comparing pointers shows it was
  // not replaced.
  vis_->mesh_cache[{"/World/Split", true, true}] = first;
  _render_parts(vis_.get(), "/World/Split", strip(true));
  EXPECT_EQ(vis_->mesh_cache.at({"/World/Split", true, true}), first);

  UsdVisuals fresh(vis_->stage);
  // A mesh without normals and uvs is still split into three parts; it just never enters the
  // cache.
  const scene::RenderParts parts = _render_parts(&fresh, "/World/Split", strip(false));
  EXPECT_TRUE(fresh.mesh_cache.empty());
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_TRUE(parts[0].second->uvs().empty());
}

TEST_F(UsdVisualsTest, WholeShapeOtherwise) {
  const auto mesh = strip(true);
  // No visuals, a relative, empty or unknown path, a mesh without subsets and one with only a
  // "partition" subset all give the undivided mesh.
  for (const auto& [vis, label] : std::vector<std::pair<UsdVisuals*, std::string>>{
           {nullptr, "/World/Split"}, {vis_.get(), "Split"}, {vis_.get(), ""}, {vis_.get(), "/World/Whole"},
           {vis_.get(), "/World/Other"}, {vis_.get(), "/World/Missing"}}) {
    const scene::RenderParts parts = _render_parts(vis, label, mesh);
    ASSERT_EQ(parts.size(), 1u) << label;
    EXPECT_EQ(parts[0].first, label);
    EXPECT_EQ(parts[0].second, mesh);
  }
}

}  // namespace
}  // namespace yarvel::engine::core
