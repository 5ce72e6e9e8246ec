/*
 * Exercises approximate_meshes, which turns mesh shapes of a builder into convex parts, hulls,
 * spheres or boxes. An L-shaped solid serves as the mesh that can be decomposed, and a flat square
 * as the one that defeats both decomposition and hull. The tests follow the shape indices: a
 * converted shape keeps its index, while extra parts and visual copies are appended behind the
 * existing shapes. Fallbacks are observed through the warning sink, so a capturing object has to
 * exist before the call under test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "rirura/geometry/mesh.h"
#include "rirura/sim/model_builder.h"
#include "rirura/sim/warnings.h"

namespace rirura {
namespace {

// The L-shaped polygon (0,0) (2,0) (2,1) (1,1) (1,2) (0,2) extruded over z in [0, 1].
std::shared_ptr<Mesh> l_mesh() {
  // The corners run counter-clockwise seen from +z; the winding of the caps and sides below
  // depends on it. Vertices 0 to 5 form the bottom and 6 to 11 the top, so adding 6 lifts an
  // index.
  const float xy[6][2] = {{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}};
  std::vector<rz::vec3f> v;
  std::vector<int32_t> idx;
  for (int z = 0; z < 2; ++z) {
    for (const auto& p : xy) v.emplace_back(p[0], p[1], float(z));
  }
  // Both caps are fans around corner 0, which works for this concave outline because each fan
  // triangle stays inside the L. The bottom one is wound in reverse so that it faces down: i = 3
  // gives {0, 4, 3} and {6, 9, 10}.
  for (int i = 1; i < 5; ++i) {
    idx.insert(idx.end(), {0, i + 1, i});
    idx.insert(idx.end(), {6, 6 + i, 6 + i + 1});
  }
  // Two triangles per side wall, facing outwards. The modulo closes the loop: i = 5 joins corner 5
  // to corner 0.
  for (int i = 0; i < 6; ++i) {
    const int j = (i + 1) % 6;
    idx.insert(idx.end(), {i, j, 6 + j, i, 6 + j, 6 + i});
  }
  return std::make_shared<Mesh>(v, idx);
}

// A unit square in the plane z = 0, two triangles without any volume.
std::shared_ptr<Mesh> flat_mesh() {
  return std::make_shared<Mesh>(std::vector<rz::vec3f>{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}},
                                std::vector<int32_t>{0, 1, 2, 1, 3, 2});
}

// Collects warning messages while it lives. The sink captures this, so the object must stay where
// it was built. The destructor sets the sink to null and does not restore an earlier one.
struct Warnings {
  Warnings() {
    set_warning_sink([this](WarningCategory, const std::string& m, int) { messages.push_back(m); });
  }
  ~Warnings() { set_warning_sink(nullptr); }
  std::vector<std::string> messages;
};

TEST(ApproximateMeshes, DecompositionAddsFilteredPartsAndUsesTheDiskCache) {
  const auto dir = std::filesystem::temp_directory_path() / "approximate_meshes_cache";
  // Clears what an aborted run may have left, since the entry count below must start from zero.
  std::filesystem::remove_all(dir);
  // The first pass fills the cache and the second meets it filled; both must give the same shapes.
  for (int run = 0; run < 2; ++run) {
    ModelBuilder b;
    const int body = b.add_body(), other = b.add_body();
    ShapeOptions o;
    o.label = "l";
    const int shape = b.add_shape_mesh(body, l_mesh(), std::nullopt, o);
    const int partner = b.add_shape_sphere(other, 0.1f);
    const int same_body = b.add_shape_sphere(body, 0.1f);
    // One filter partner sits on another body and one on the same body. Only the pair with the
    // other body is expected to be copied to the extra part.
    b.add_shape_collision_filter_pair(shape, partner);
    b.add_shape_collision_filter_pair(shape, same_body);
    const std::set<int> result = b.approximate_meshes("coacd", std::nullopt, false, false, dir.string());
    EXPECT_EQ(result, std::set<int>{shape});
    EXPECT_EQ(b.shape_type[size_t(shape)], int(GeoType::CONVEX_MESH));
    ASSERT_GE(b.shape_count(), 4);  // at least one extra part
    // Shapes 0 to 2 were added above, so the first appended part has index 3. The result set names
    // only the original shape.
    const int extra = 3;
    EXPECT_EQ(b.shape_label[size_t(extra)], "l_convex_1");
    EXPECT_EQ(b.shape_type[size_t(extra)], int(GeoType::CONVEX_MESH));
    EXPECT_EQ(b.shape_body[size_t(extra)], body);
    const auto& pairs = b.shape_collision_filter_pairs()->pairs;
    // Pairs are looked up with the smaller index first, here {1, 3}.
    EXPECT_NE(std::find(pairs.begin(), pairs.end(), ShapePair{partner, extra}), pairs.end());
    EXPECT_EQ(std::find(pairs.begin(), pairs.end(), ShapePair{same_body, extra}), pairs.end());
    // Still one entry after the second pass: the same mesh and settings add nothing to the
    // directory.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
  }
  std::filesystem::remove_all(dir);
}

TEST(ApproximateMeshes, FallbacksRunDecompositionToHullToBox) {
  Warnings warnings;
  ModelBuilder b;
  const int body = b.add_body();
  const int flat = b.add_shape_mesh(body, flat_mesh());
  const int l = b.add_shape_mesh(body, l_mesh());
  const std::set<int> result = b.approximate_meshes("vhacd");
  EXPECT_EQ(result, (std::set<int>{flat, l}));
  // The flat mesh: no parts, then no hull: a box. The L: decomposed.
  EXPECT_EQ(b.shape_type[size_t(flat)], int(GeoType::BOX));
  EXPECT_EQ(b.shape_type[size_t(l)], int(GeoType::CONVEX_MESH));
  // Both warnings belong to the flat mesh, one for each step down; the L adds none.
  ASSERT_EQ(warnings.messages.size(), 2u);
  EXPECT_EQ(warnings.messages[0],
            "Remeshing with method 'vhacd' failed for shape 0: the backend returned no convex "
            "parts. Falling back to convex_hull.");
  // rfind from position 0 tests for a prefix, leaving the hull backend's own reason open.
  EXPECT_EQ(warnings.messages[1].rfind("Remeshing with method 'convex_hull' failed for shape 0: ", 0), 0u);

  ModelBuilder strict;
  strict.add_shape_mesh(strict.add_body(), flat_mesh());
  // The third argument, true, makes the failure throw instead of falling back. The inner try
  // checks the text and rethrows, so that the outer macro still sees the exception.
  EXPECT_THROW(
      {
        try {
          strict.approximate_meshes("coacd", std::nullopt, true);
        } catch (const rz::RuntimeFailure& e) {
          EXPECT_STREQ(e.what(), "Remeshing with method 'coacd' failed for shape 0: the backend "
                                 "returned no convex parts.");
          throw;
        }
      },
      rz::RuntimeFailure);

  // An option the backend does not know: one warning, every shape becomes a hull.
  Warnings again;
  ModelBuilder c;
  c.add_shape_mesh(c.add_body(), l_mesh());
  c.approximate_meshes("coacd", std::nullopt, false, false, std::nullopt, {{"bogus", 1.0}});
  EXPECT_EQ(c.shape_count(), 1);
  EXPECT_EQ(c.shape_type[0], int(GeoType::CONVEX_MESH));
  ASSERT_EQ(again.messages.size(), 1u);
  EXPECT_NE(again.messages[0].find("Falling back to convex_hull."), std::string::npos);
}

TEST(ApproximateMeshes, HullsPrimitivesSelectionAndRefusals) {
  ModelBuilder b;
  const int body = b.add_body();
  const auto mesh = l_mesh();
  const int a = b.add_shape_mesh(body, mesh), c = b.add_shape_mesh(body, mesh);
  const int box = b.add_shape_box(body);
  // The box is selected but is not a mesh, so it is missing from the result.
  EXPECT_EQ(b.approximate_meshes("convex_hull", std::vector<int>{box, a, c}), (std::set<int>{a, c}));
  EXPECT_EQ(b.shape_type[size_t(a)], int(GeoType::CONVEX_MESH));
  // Both shapes started from one shared mesh object; afterwards each has a source of its own.
  EXPECT_NE(b.shape_source[size_t(a)], b.shape_source[size_t(c)]);

  ModelBuilder s;
  const int sb = s.add_body();
  const int sphere = s.add_shape_mesh(sb, l_mesh(), rz::vec3f(2, 2, 2));
  // The fourth argument, true, keeps the original look in a second shape labelled with "_visual",
  // and the sphere itself loses its VISIBLE flag.
  s.approximate_meshes("bounding_sphere", std::nullopt, false, true);
  EXPECT_EQ(s.shape_type[size_t(sphere)], int(GeoType::SPHERE));
  EXPECT_EQ(s.shape_label[1], s.shape_label[size_t(sphere)] + "_visual");
  EXPECT_FALSE(s.shape_flags[size_t(sphere)] & int32_t(ShapeFlags::VISIBLE));
  // The L's vertices average to (1, 1, 1/2); scaled by 2.
  EXPECT_NEAR(s.shape_transform[size_t(sphere)].p[0], 2.0f, 1e-5f);

  ModelBuilder e;
  e.add_shape_mesh(e.add_body(), l_mesh());
  try {
    e.approximate_meshes("poisson");
    ADD_FAILURE();
  } catch (const rz::InvalidValue& error) {
    EXPECT_STREQ(error.what(), "Unsupported remeshing method: poisson. Supported methods are: "
                               "convex_hull, coacd, vhacd, bounding_sphere, bounding_box.");
  }
  // A nonzero SDF padding makes the hull conversion refuse, and the shape must still be a mesh
  // afterwards.
  e.shape_sdf_padding[0] = 0.1f;
  EXPECT_THROW(e.approximate_meshes("convex_hull"), rz::InvalidValue);
  EXPECT_EQ(e.shape_type[0], int(GeoType::MESH));
}

TEST(ApproximateMeshes, BoxesStayVisibleOnlyAsTheBodysLastVisibleShape) {
  ModelBuilder b;
  const int body = b.add_body();
  const int a = b.add_shape_mesh(body, l_mesh()), c = b.add_shape_mesh(body, l_mesh());
  b.approximate_meshes("bounding_box");
  const bool va = b.shape_flags[size_t(a)] & int32_t(ShapeFlags::VISIBLE);
  const bool vc = b.shape_flags[size_t(c)] & int32_t(ShapeFlags::VISIBLE);
  // Exactly one of the two boxes stays visible; the test leaves open which.
  EXPECT_NE(va, vc);
  EXPECT_EQ(b.shape_type[size_t(a)], int(GeoType::BOX));
}

}  // namespace
}  // namespace rirura
