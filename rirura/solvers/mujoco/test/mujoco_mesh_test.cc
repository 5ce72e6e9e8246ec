/*
 * Checks how flat meshes are made fit for MuJoCo, whose convex hulls need volume. A planarity test
 * decides: a planar mesh gains one apex vertex and one extra face, while a solid one passes
 * through unchanged. The shared triangle, tilted square and cube feed both the planarity cases and
 * the mesh construction, so the expected apex positions follow from the same points. Malformed
 * input must be refused with an exact message, and the key of a mesh and its scale must follow
 * content. The last test takes a flat mesh from the model builder through a stepped solver.
 */
#include "rirura/solvers/mujoco/mujoco_mesh.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "rirura/geometry/mesh.h"
#include "rirura/sim/model_builder.h"
#include "rirura/solvers/mujoco/solver_mujoco.h"
#include "rirura/test/builder_fixture.h"
#include "ruzu/errors.h"

namespace rirura::mujoco {
namespace {

using Points = std::vector<Point>;

const Points kTriangle = {{0, 0, 0}, {1, 0, 0}, {0, 2, 0}};
const std::vector<int32_t> kTriangleFaces = {0, 1, 2};

// A unit square turned 45 degrees about x: flat, but along no coordinate axis.
Points tilted_square() {
  const double c = std::cos(std::numbers::pi / 4), s = std::sin(std::numbers::pi / 4);
  Points out;
  for (const auto& [x, y] : {std::pair{0.0, 0.0}, {1.0, 0.0}, {1.0, 1.0}, {0.0, 1.0}})
    out.push_back({x, y * c, y * s});
  return out;
}

Points cube() {
  Points out;
  for (int i = 0; i < 8; ++i)
    out.push_back({double(i & 1), double(i >> 1 & 1), double(i >> 2 & 1)});
  return out;
}

TEST(MuJoCoMesh, PlanarityOfTypicalShapes) {
  struct Case {
    const char* name;
    Points points;
    bool planar;
  };
  // 200 points in the plane z = x + y (spread over x and y) with one lifted between samples.
  Points sheet;
  for (int i = 0; i < 200; ++i) {
    // Integer division lays the points out as a 20 by 10 grid: i = 47 gives (7, 2, 9).
    const double x = i % 20, y = i / 20;
    sheet.push_back({x, y, x + y});
  }
  Points lifted = sheet;
  // The point moves from (2, 0, 2) to (2, 0, 3), so a verdict from the samples alone would still
  // be planar; expecting false demands a check of the remaining points.
  lifted[2][2] += 1.0;  // index 2 is not among the 64 evenly spaced samples
  const std::vector<Case> cases = {
      {"triangle in z = 0", kTriangle, true},
      {"tilted square", tilted_square(), true},
      {"cube", cube(), false},
      {"two points", {{0, 0, 0}, {1, 1, 1}}, false},
      {"points on a line", {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}}, true},
      {"sheet of 200", sheet, true},
      {"sheet with one point off the samples", lifted, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(_mujoco_mesh_vertices_are_planar(c.points), c.planar) << c.name;
  EXPECT_TRUE(_points_are_planar(Points{{0, 0, 0}, {1, 1, 1}, {2, 2, 2}}, 1e-9));
}

TEST(MuJoCoMesh, AFlatTriangleGetsAnApexAboveItsCentroid) {
  const NonplanarMesh m = _make_nonplanar_mujoco_mesh(kTriangle, kTriangleFaces, -1);
  ASSERT_EQ(m.vertices.size(), 4u);
  // The triangle's extents are 1 and 2, so the lift is 0.001 * sqrt(5), about 0.00224, which beats
  // the floor of 0.001.
  const double lift = std::max(0.001, 0.001 * std::sqrt(5.0));
  EXPECT_NEAR(m.vertices[3][0], 1.0 / 3, 1e-12);
  EXPECT_NEAR(m.vertices[3][1], 2.0 / 3, 1e-12);
  EXPECT_NEAR(m.vertices[3][2], lift, 1e-12);
  // The added face joins the first edge, 0-1, to the apex at index 3, so the apex is referenced by
  // a triangle.
  EXPECT_EQ(m.indices, (std::vector<int32_t>{0, 1, 2, 0, 1, 3}));
  // A limit of -1 comes back as 4, the new vertex count, while an explicit 10 is kept.
  EXPECT_EQ(m.maxhullvert, 4);
  EXPECT_EQ(_make_nonplanar_mujoco_mesh(kTriangle, kTriangleFaces, 10).maxhullvert, 10);
}

TEST(MuJoCoMesh, ATiltedSquareTakesItsNormalFromTheBestFitPlane) {
  const NonplanarMesh m =
      _make_nonplanar_mujoco_mesh(tilted_square(), std::vector<int32_t>{0, 1, 2, 0, 2, 3}, 64);
  ASSERT_EQ(m.vertices.size(), 5u);
  const double c = std::cos(std::numbers::pi / 4);
  // The apex leaves the square's centre along its normal (0, -s, c) or its opposite.
  const Point offset = {m.vertices[4][0] - 0.5, m.vertices[4][1] - 0.5 * c,
                        m.vertices[4][2] - 0.5 * c};
  EXPECT_NEAR(offset[0], 0.0, 1e-12);
  // Opposite y and z parts hold for either sign of the normal, so the test does not fix which side
  // the apex is on.
  EXPECT_NEAR(offset[1], -offset[2], 1e-12);
  EXPECT_NEAR(std::hypot(offset[1], offset[2]), 0.001 * std::sqrt(1.0 + c * c + c * c), 1e-9);
}

TEST(MuJoCoMesh, ASolidMeshComesBackUnchanged) {
  // These four triangles cover just the z = 0 and z = 1 sides; the mesh is left alone because its
  // points span a volume, not because its surface is closed.
  const std::vector<int32_t> faces = {0, 1, 2, 1, 3, 2, 4, 6, 5, 5, 6, 7};
  const NonplanarMesh m = _make_nonplanar_mujoco_mesh(cube(), faces, 7);
  EXPECT_EQ(m.vertices, cube());
  EXPECT_EQ(m.indices, faces);
  EXPECT_EQ(m.maxhullvert, 7);
}

TEST(MuJoCoMesh, RefusalsNameTheProblem) {
  struct Case {
    Points points;
    std::vector<int32_t> indices;
    const char* message;
  };
  const std::string prefix = "Unable to build a temporary non-planar MuJoCo mesh ";
  // In order: seven indices do not divide into triangles, two vertices are too few although their
  // indices are in range, and index 5 lies past the last vertex, 2.
  const std::vector<Case> cases = {
      {kTriangle, {0, 1, 2, 0, 1, 2, 0}, "from invalid mesh data"},
      {{{0, 0, 0}, {1, 0, 0}}, {0, 1, 0}, "from invalid mesh data"},
      {kTriangle, {0, 1, 5}, "from invalid mesh data"},
      // Every triangle collapses to one corner.
      {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 0, 0, 1, 1, 1}, "without a non-degenerate edge"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(test::refusal([&] { _make_nonplanar_mujoco_mesh(c.points, c.indices, 4); }),
              prefix + c.message);
  }
}

TEST(MuJoCoMesh, EqualMeshesAtEqualScalesShareOneKey) {
  // Each call builds a separate mesh, so equal keys cannot come from a shared pointer.
  const auto quad = [] {
    return std::make_shared<Mesh>(
        std::vector<rz::vec3f>{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}},
        std::vector<int32_t>{0, 1, 2, 0, 2, 3});
  };
  const auto a = quad(), b = quad();
  EXPECT_EQ(_mesh_scale_key(*a, {1, 2, 3}), _mesh_scale_key(*b, {1, 2, 3}));
  EXPECT_NE(_mesh_scale_key(*a, {1, 1, 1}), _mesh_scale_key(*a, {2, 2, 2}));
  // This edit has to follow the equality check above, since the hull vertex limit is part of the
  // key.
  b->maxhullvert = 8;
  EXPECT_NE(_mesh_scale_key(*a, {1, 2, 3}), _mesh_scale_key(*b, {1, 2, 3}));
}

// A flat mesh floor holds a falling sphere: MuJoCo collides with the hull of the floor and its
// apex, which stands a thousandth of the floor's size above it.
TEST(MuJoCoMesh, AFlatMeshFloorHoldsASphere) {
  ModelBuilder b;
  const auto floor =
      std::make_shared<Mesh>(std::vector<rz::vec3f>{{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}},
                             std::vector<int32_t>{0, 1, 2, 0, 2, 3});
  test::add_shape(b, GeoType::MESH, -1, rz::vec3f(1, 1, 1), floor);
  // The ball starts off centre, away from the apex. With extents of 2 by 2 the apex rises about
  // 0.0028, and at x = 0.5 the hull is half that high, so the ball should rest near z = 0.1014.
  const int ball =
      test::add_body(b, test::at(0.5f, 0.3f, 0.5f), 1.0f, test::diagonal(0.01f, 0.01f, 0.01f));
  test::add_joint(b, JointType::FREE, -1, ball);
  test::add_shape(b, GeoType::SPHERE, ball, rz::vec3f(0.1f, 0.1f, 0.1f));
  const Model m = b.finalize();
  SolverMuJoCoOptions o;
  o.use_mujoco_cpu = true;
  SolverMuJoCo solver(m, o);
  State s0 = m.state(), s1 = m.state();
  for (int i = 0; i < 1000; ++i) {
    solver.step(s0, s1, nullptr, nullptr, 0.002f);
    std::swap(s0, s1);
  }
  // After the last swap s0 holds the newest state; the free joint is the model's sole joint, so
  // coordinate 2 is the ball's height.
  const float z = s0.joint_q.numpy()[2];
  EXPECT_GT(z, 0.09f);
  EXPECT_LT(z, 0.11f);
}

}  // namespace
}  // namespace rirura::mujoco
