// Convex hulls: the whole-mesh decomposition with its disk cache, piece hulls of labelled mesh
// parts, and support-point hulls for contact between robots and objects.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "../src/npz.h"
#include "assets/builder_setup.h"
#include "robots/articulated.h"
#include "assets/errors.h"
#include "assets/hulls.h"
#include "assets/robot_colliders.h"
#include "rirura/sim/enums.h"
#include "test_support.h"

namespace {

using namespace yarvel::engine::assets;
namespace fs = std::filesystem;

// A unit cube as six quads.
struct QuadCube {
  // Points, counts and indices use the face-vertex layout of a polygon mesh: counts holds the size
  // of a face, and indices lists the corners of the faces one after another, here 6 faces of 4 for
  // 24 indices.
  std::vector<rz::vec3d> points;
  std::vector<int64_t> counts, indices;
  QuadCube() {
    // The three low bits of i are the x, y and z of the corner, so corner 5, binary 101, is (1, 0,
    // 1).
    for (int i = 0; i < 8; ++i) points.emplace_back(i & 1, (i >> 1) & 1, (i >> 2) & 1);
    // The corner order makes the face normals point outwards. For {0, 2, 3, 1} the first edges run
    // along +y and then +x, which gives a normal towards -z at the z = 0 face.
    const int quads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
    for (const auto& q : quads) {
      counts.push_back(4);
      indices.insert(indices.end(), q, q + 4);
    }
  }
};

class Decomposition : public ::testing::Test {
 protected:
  assets_test::ScratchDir home{"hull_home"};
  // HOME must point at the scratch directory before a test asks for hull_cache_dir(), because the
  // tests count the cached files exactly and must start from an empty cache.
  void SetUp() override { setenv("HOME", home.str().c_str(), 1); }
  // The directory has to exist when this runs, since the iterator throws on a missing one. The
  // failure test therefore also needs it to be there after a decomposition that stored nothing.
  size_t cached_files() const {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(hull_cache_dir())) ++n;
    return n;
  }
};

TEST_F(Decomposition, QuadsAreFannedAndResultsCachedByContentAndLimits) {
  const QuadCube cube;
  const auto first = decompose_whole_mesh(cube.points, cube.counts, cube.indices, 16, 64);
  ASSERT_TRUE(first && !first->empty());
  size_t corners = 0;
  for (const Hull& h : *first) corners += h.vertices.size();
  // One hull around the cube has 8 corners, and a split into several hulls can only raise the sum,
  // so the check does not depend on the number of pieces.
  EXPECT_GE(corners, 8u);
  EXPECT_EQ(cached_files(), 1u);
  // The stored result is read back: replace it by an empty decomposition and ask again.
  const fs::path file = fs::directory_iterator(hull_cache_dir())->path();
  // A little-endian 64-bit integer with an empty shape, so a scalar, whose eight zero bytes mean n
  // = 0: a valid file that holds no hulls.
  npz::Array n{"<i8", {}, std::string(8, '\0')};
  npz::write(file.string(), {{"n", n}});
  // The arguments equal those of the first call, so the key is the same. An empty answer for a
  // solid cube can then only have come from the planted file.
  const auto again = decompose_whole_mesh(cube.points, cube.counts, cube.indices, 16, 64);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  // Other limits, or the same limit written as 16.0, are other keys.
  decompose_whole_mesh(cube.points, cube.counts, cube.indices, 8, 64);
  decompose_whole_mesh(cube.points, cube.counts, cube.indices, 16, 32);
  // PassedNumber carries the number together with its spelling, and the spelling enters the key
  // even though the value is still 16.
  decompose_whole_mesh(cube.points, cube.counts, cube.indices, PassedNumber(16.0, "16.0"), 64);
  // The four files stand for the limits 16/64, 8/64, 16/32 and 16.0/64. The repeated 16/64 call
  // added none.
  EXPECT_EQ(cached_files(), 4u);
  // A damaged file is recomputed and replaced.
  assets_test::ScratchDir scratch("damaged");
  // The temporary stream is closed at the end of this statement, so the damaged bytes are on disk
  // before the next call reads them.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << "not a zip";
  const auto repaired = decompose_whole_mesh(cube.points, cube.counts, cube.indices, 16, 64);
  ASSERT_TRUE(repaired && !repaired->empty());
}

TEST_F(Decomposition, APentagonalPrismIsFannedIntoAClosedSolid) {
  std::vector<rz::vec3d> pts;
  for (int z = 0; z < 2; ++z)
    for (int i = 0; i < 5; ++i) pts.emplace_back(std::cos(i * 2 * M_PI / 5), std::sin(i * 2 * M_PI / 5), z);
  // The bottom ring is listed backwards so that its normal points down, while the top ring, points
  // 5 to 9, runs forwards and points up.
  std::vector<int64_t> counts{5, 5}, idx{4, 3, 2, 1, 0, 5, 6, 7, 8, 9};
  for (int i = 0; i < 5; ++i) {
    // The modulo closes the ring: for i = 4 the next corner is 0 and the side becomes 4, 0, 5, 9.
    const int j = (i + 1) % 5;
    counts.push_back(4);
    for (int k : {i, j, j + 5, i + 5}) idx.push_back(k);
  }
  counts.push_back(2);  // a degenerate face adds nothing and later faces keep their place
  idx.insert(idx.end(), {0, 1});
  const auto hulls = decompose_whole_mesh(pts, counts, idx, 4, 64);
  ASSERT_TRUE(hulls && !hulls->empty());
  double zmax = 0;
  for (const Hull& h : *hulls)
    for (const auto& v : h.vertices) zmax = std::max(zmax, v[2]);
  EXPECT_NEAR(zmax, 1.0, 1e-6);
}

TEST_F(Decomposition, AFailureIsReportedAndNothingCached) {
  testing::internal::CaptureStderr();
  // Index 7 lies outside the three points. This kind of bad input gives an empty optional and a
  // message, not an exception.
  const auto none = decompose_whole_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {3}, {0, 1, 7}, 16, 64);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(none);
  // Searching backwards from position 0 tests for a prefix, so the wording after "ValueError: " is
  // left open.
  EXPECT_EQ(err.rfind("[yarvel_engine] convex decomposition failed (ValueError: ", 0), 0u) << err;
  EXPECT_EQ(cached_files(), 0u);
  // Two triangles need 6 indices and 4 are given. A mismatch between counts and indices throws,
  // unlike the bad index above.
  EXPECT_THROW(decompose_whole_mesh({{0, 0, 0}}, {3, 3}, {0, 0, 0, 0}, 16, 64), InvalidAsset);
}

TEST(PieceHulls, OneHullPerPieceOrGroup) {
  std::vector<rz::vec3d> pts;
  for (int c = 0; c < 2; ++c)
    for (int i = 0; i < 8; ++i) pts.emplace_back((i & 1) + 3 * c, (i >> 1) & 1, (i >> 2) & 1);
  pts.emplace_back(50, 50, 50);  // labelled but used by no face
  std::vector<int64_t> ix;
  for (int i = 0; i < 16; ++i) ix.push_back(i);
  // Points 0 to 7 carry label 0 and points 8 to 16 label 1, so the stray point at 50 belongs to
  // the second piece by label alone.
  std::vector<int32_t> labels(17, 0);
  for (int i = 8; i < 17; ++i) labels[size_t(i)] = 1;
  const HullList two = piece_hulls(pts, ix, labels, 8);
  ASSERT_EQ(two.size(), 2u);
  for (const Hull& h : two) {
    // A cube hull has 8 corners and 6 square sides of two triangles, hence 12.
    EXPECT_EQ(h.vertices.size(), 8u);
    EXPECT_EQ(h.triangles.size(), 12u);
    for (const auto& v : h.vertices) EXPECT_LT(v[0], 10);
  }
  EXPECT_LT(two[0].vertices[0][0], two[1].vertices[0][0]);
  // With 1 as the last argument the two labelled pieces are merged into a single hull.
  EXPECT_EQ(piece_hulls(pts, ix, labels, 8, 1).size(), 1u);
  // A flat piece and a piece of three points give no hull.
  const std::vector<rz::vec3d> flat = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {5, 5, 5}, {6, 5, 5}, {5, 6, 5}};
  EXPECT_TRUE(piece_hulls(flat, {0, 1, 2, 3, 4, 5, 6}, {0, 0, 0, 0, 1, 1, 1}, 8).empty());
}

TEST(PieceHulls, LargePiecesAreReducedTheSameWayEveryTime) {
  std::vector<rz::vec3d> pts;
  std::vector<int64_t> ix;
  for (int i = 0; i < 200; ++i) {
    // Points spiral over the unit sphere by golden-ratio turns. The half step keeps z between
    // 0.995 and -0.995, so the square root stays real, and since the points all lie on a sphere
    // the full hull would exceed the limit of 64.
    const double t = i * 0.61803398875 * 2 * M_PI, z = 1.0 - 2.0 * (i + 0.5) / 200;
    pts.emplace_back(std::sqrt(1 - z * z) * std::cos(t), std::sqrt(1 - z * z) * std::sin(t), z);
    ix.push_back(i);
  }
  const std::vector<int32_t> labels(200, 0);
  const HullList a = piece_hulls(pts, ix, labels, 64), b = piece_hulls(pts, ix, labels, 64);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_LE(a[0].vertices.size(), 64u);
  EXPECT_EQ(a[0].vertices, b[0].vertices);
}

TEST(RobotObjectColliders, ALinkWithoutCoveringCollidersGetsASupportHull) {
  auto b = yarvel::engine::robots::engine_builder();
  rirura::ModelBuilder::LinkOptions base_options;
  base_options.xform = rz::transformf(rz::vec3f(0, 0, 0.5f), rz::quatf::identity());
  base_options.mass = 1.0f;
  const int base = b->add_link(base_options);
  const int free_joint = b->add_joint_free(base);
  // Taken before the first robot shape is added, so shapes from s0 onwards are the robot's.
  const int s0 = b->shape_count();
  const int foot = b->add_shape_box(base, 0.1f, 0.1f, 0.1f);  // bottom at 0.4: ground level 0.44
  rirura::ModelBuilder::LinkOptions arm_options;
  arm_options.mass = 1.0f;
  const int arm = b->add_link(arm_options);
  rirura::ModelBuilder::AxisJointOptions hinge;
  hinge.parent_xform = rz::transformf(rz::vec3f(0, 0, 0.5f), rz::quatf::identity());
  b->add_articulation({free_joint, b->add_joint_revolute(base, arm, hinge)});
  rirura::ShapeOptions visual;
  rirura::ShapeConfig cfg = b->default_shape_cfg;
  // The box must be a pure visual: it does not collide, and with zero density it adds no mass to
  // the arm.
  cfg.has_shape_collision = false;
  cfg.density = 0.0;
  visual.cfg = cfg;
  visual.label = "arm/visual";
  b->add_shape_mesh(arm, assets_test::box_mesh(0.1f, 0.1f, 0.1f), std::nullopt, visual);
  b->add_shape_sphere(arm, 0.01f);  // covers almost nothing of the visual box
  const std::vector<int> hulls = robot_object_colliders(*b, base, s0);
  ASSERT_EQ(hulls.size(), 1u);
  const size_t h = size_t(hulls[0]);
  EXPECT_EQ(b->shape_label[h], "arm/visual_yarvel_hull");
  EXPECT_EQ(b->shape_body[h], arm);
  EXPECT_EQ(b->shape_type[h], rirura::to_int(rirura::GeoType::CONVEX_MESH));
  EXPECT_FALSE(rirura::has_flag(b->shape_flags[h], rirura::ShapeFlags::VISIBLE));
  EXPECT_EQ(dynamic_cast<const rirura::Mesh*>(b->shape_source[h].get())->vertices().size(), 8u);
  const auto& pairs = b->shape_collision_filter_pairs()->pairs;
  // The pair is looked up with the lower shape index first, and foot was added before the hull.
  EXPECT_NE(std::find(pairs.begin(), pairs.end(), rirura::ShapePair{foot, int(h)}), pairs.end());
  // The link's own sphere is not paired with it, and a robot past the last body gets nothing.
  EXPECT_EQ(std::find(pairs.begin(), pairs.end(), rirura::ShapePair{int(h) - 1, int(h)}), pairs.end());
  EXPECT_TRUE(robot_object_colliders(*b, b->body_count(), s0).empty());
}

}  // namespace
