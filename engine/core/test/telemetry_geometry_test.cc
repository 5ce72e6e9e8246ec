// Link groups, the colliding shapes of an object, their lowest height and the opposed-grasp test.
#include "core/telemetry_geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "core/quaternion.h"
#include "rirura/geometry/mesh.h"
#include "rirura/sim/model_builder.h"

namespace yarvel::engine::core {
namespace {

using G = rirura::GeoType;

// Where several links match one pattern, leaves are preferred: foot and toe with leaf set {3} give
// only 3, while an empty set keeps both 2 and 3. Case is ignored, and tiptoe_link is no foot
// although it contains "toe". A missing head is -1, but a missing base falls back to link 0.
TEST(LinkGroups, FeetHandsHeadAndBaseByName) {
  struct Case {
    std::vector<std::string> names;
    std::set<int> leaves;
    std::vector<int> feet, hands;
    int head, base;
  };
  const Case cases[] = {
      {{"base_link", "thigh", "foot", "toe"}, {3}, {3}, {}, -1, 0},
      {{"base_link", "thigh", "foot", "toe"}, {}, {2, 3}, {}, -1, 0},
      {{"pelvis", "L_ANKLE", "R_Ankle", "neck", "head"}, {}, {1, 2}, {}, 3, 0},
      // The first pattern wins although its match is not a leaf and a later one's is.
      {{"foot", "ankle"}, {1}, {0}, {}, -1, 0},
      {{"chassis", "tiptoe_link", "Left_Wrist", "torso"}, {}, {1}, {2}, -1, 3},
      {{"a", "b"}, {0, 1}, {}, {}, -1, 0},
  };
  for (const Case& c : cases) {
    const LinkGroups g = _link_groups(c.names, c.leaves);
    EXPECT_EQ(g.feet, c.feet) << c.names[0];
    EXPECT_EQ(g.hands, c.hands) << c.names[0];
    EXPECT_EQ(g.head, c.head) << c.names[0];
    EXPECT_EQ(g.base, c.base) << c.names[0];
  }
}

// The local rotation is the identity, so only the body pose turns a shape. What scale holds
// depends on the kind: half extents for a box, radius and half height for a capsule, cylinder or
// cone, and just the first number for a sphere.
GeometryEntry entry(G kind, std::array<double, 3> scale, std::array<double, 3> offset = {},
                    std::optional<std::vector<std::array<double, 3>>> points = std::nullopt) {
  GeometryEntry e;
  e.kind = kind;
  e.scale = scale;
  e.offset = offset;
  e.local_rot = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  e.points = std::move(points);
  return e;
}

// The quaternion order is x, y, z, w, so the default leaves the body unturned.
rz::transformf pose_at(float z, const Quat& q = {0, 0, 0, 1}) {
  return rz::transformf(rz::vec3f(0.0f, 0.0f, z),
                        rz::quatf(float(q[0]), float(q[1]), float(q[2]), float(q[3])));
}

TEST(LowestPoint, EveryShapeKindUprightAndTurned) {
  // A quarter turn about x stands the y axis upright, so the turned box reaches down by its y half
  // extent: 1.0 - 0.2 = 0.8 instead of 1.0 - 0.3 = 0.7.
  const Quat about_x = _rpy_to_quat(std::numbers::pi / 2, 0, 0);
  const Quat upside_down = _rpy_to_quat(std::numbers::pi, 0, 0);
  std::vector<std::array<double, 3>> cube;
  // Bits 0, 1 and 2 of i pick the signs of x, y and z; i = 5 gives (0.1, -0.1, 0.1).
  for (int i = 0; i < 8; ++i) cube.push_back({i & 1 ? 0.1 : -0.1, i & 2 ? 0.1 : -0.1, i & 4 ? 0.1 : -0.1});
  struct Case {
    const char* what;
    GeometryEntry e;
    rz::transformf pose;
    double low;
  };
  // The cone's origin is at half its height, so base and apex both reach 0.5 - 0.2 = 0.3, and
  // lying down its rim gives 0.5 - 0.1 = 0.4. The mesh expects its points to be scaled already:
  // applying 0.1 again would give 0.49.
  const Case cases[] = {
      {"sphere", entry(G::SPHERE, {0.1, 0, 0}), pose_at(0.5, about_x), 0.4},
      {"box", entry(G::BOX, {0.1, 0.2, 0.3}), pose_at(1.0), 0.7},
      {"box turned", entry(G::BOX, {0.1, 0.2, 0.3}), pose_at(1.0, about_x), 0.8},
      {"capsule", entry(G::CAPSULE, {0.05, 0.1, 0}), pose_at(0.5), 0.35},
      {"cylinder lying", entry(G::CYLINDER, {0.05, 0.2, 0}), pose_at(0.3, about_x), 0.25},
      {"cylinder upright", entry(G::CYLINDER, {0.05, 0.2, 0}), pose_at(0.3), 0.1},
      {"cone upright", entry(G::CONE, {0.1, 0.2, 0}), pose_at(0.5), 0.3},
      {"cone upside down", entry(G::CONE, {0.1, 0.2, 0}), pose_at(0.5, upside_down), 0.3},
      {"cone lying", entry(G::CONE, {0.1, 0.2, 0}), pose_at(0.5, about_x), 0.4},
      {"ellipsoid", entry(G::ELLIPSOID, {0.1, 0.2, 0.3}), pose_at(1.0, about_x), 0.8},
      {"offset sphere", entry(G::SPHERE, {0.1, 0, 0}, {0, 0, -0.1}), pose_at(0.5), 0.3},
      {"mesh", entry(G::MESH, {0.1, 0.1, 0.1}, {}, cube), pose_at(0.5), 0.4},
  };
  for (const Case& c : cases) {
    const rz::transformf poses[] = {c.pose};
    const auto low = _telemetry_lowest_z({c.e}, poses);
    ASSERT_TRUE(low) << c.what;
    EXPECT_NEAR(*low, c.low, 1e-6) << c.what;
  }
  // Both spheres are centred at 0.5 and the larger one decides: 0.5 - 0.3 = 0.2.
  const rz::transformf poses[] = {pose_at(0.5)};
  EXPECT_NEAR(*_telemetry_lowest_z({entry(G::SPHERE, {0.1, 0, 0}), entry(G::SPHERE, {0.3, 0, 0})}, poses),
              0.2, 1e-6);
  // Without shapes the result is empty, not a height of zero.
  EXPECT_FALSE(_telemetry_lowest_z({}, poses));
}

TEST(TelemetryGeometry, KeepsTheObjectsCollidingShapesOnly) {
  rirura::ModelBuilder b;
  const int obj = b.add_body();
  const int other = b.add_body();
  b.add_shape_box(obj, 0.1f, 0.2f, 0.3f);
  b.add_shape_sphere(other, 0.5f);
  rirura::ShapeConfig visual;
  visual.has_shape_collision = false;
  visual.has_particle_collision = false;
  rirura::ShapeOptions visual_only;
  visual_only.cfg = visual;
  b.add_shape_sphere(obj, 0.5f, visual_only);
  // The plane belongs to the object and is still left out, so only the box and the mesh are
  // expected below.
  b.add_shape_plane(rz::vec4f(0, 0, 1, 0), 10.0f, 10.0f, obj);
  auto mesh = std::make_shared<rirura::Mesh>(
      std::vector<rz::vec3f>{{1, 1, 1}, {-1, 1, 1}, {1, -1, 1}, {1, 1, -1}},
      std::vector<int32_t>{0, 1, 2, 0, 2, 3, 0, 3, 1, 1, 3, 2});
  b.add_shape_mesh(obj, mesh, rz::vec3f(2.0f, 3.0f, 4.0f));
  const auto geometry = _telemetry_geometry(b, {obj});
  ASSERT_EQ(geometry.size(), 2u);
  EXPECT_EQ(geometry[0].kind, G::BOX);
  EXPECT_EQ(geometry[0].scale, (std::array<double, 3>{0.1f, 0.2f, 0.3f}));
  EXPECT_FALSE(geometry[0].points);
  EXPECT_EQ(geometry[1].kind, G::MESH);
  ASSERT_TRUE(geometry[1].points);
  // Mesh points come back with the shape's scale applied: (1, 1, -1) times (2, 3, 4).
  EXPECT_EQ((*geometry[1].points)[3], (std::array<double, 3>{2.0, 3.0, -4.0}));
}

TEST(OpposedGrasp, NeedsTwoFingersOfOneHandPushingFromOppositeSides) {
  // Bodies 1 and 2 are fingers of robot 0, body 3 a finger of robot 1, body 4 in no group.
  const std::vector<int64_t> groups = {-1, 0, 0, 1, -1, -1};
  // The four vectors run in parallel, one item per contact; roots names the touched object and
  // bodies indexes groups.
  struct Case {
    const char* what;
    std::vector<int64_t> roots, bodies;
    std::vector<std::array<float, 3>> normals;
    std::vector<double> forces;
    bool held;
  };
  // At 120 degrees the dot product is exactly -0.5 and the grasp is refused, so the limit itself
  // does not count. Bodies 4 and 5 share the value -1, which must not pass for a common hand.
  const Case cases[] = {
      {"opposed", {7, 7}, {1, 2}, {{1, 0, 0}, {-1, 0, 0}}, {1, 1}, true},
      {"same finger", {7, 7}, {1, 1}, {{1, 0, 0}, {-1, 0, 0}}, {1, 1}, false},
      {"90 degrees", {7, 7}, {1, 2}, {{1, 0, 0}, {0, 1, 0}}, {1, 1}, false},
      {"exactly 120 degrees", {7, 7}, {1, 2}, {{1, 0, 0}, {-0.5f, 0.8660254f, 0}}, {1, 1}, false},
      {"light touch", {7, 7}, {1, 2}, {{1, 0, 0}, {-1, 0, 0}}, {1, 0.01}, false},
      {"two hands", {7, 7}, {1, 3}, {{1, 0, 0}, {-1, 0, 0}}, {1, 1}, false},
      {"no group", {7, 7}, {4, 5}, {{1, 0, 0}, {-1, 0, 0}}, {1, 1}, false},
      {"another object", {7, 8}, {1, 2}, {{1, 0, 0}, {-1, 0, 0}}, {1, 1}, false},
      {"no robot body", {7, 7}, {1, -1}, {{1, 0, 0}, {-1, 0, 0}}, {1, 1}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(_opposed_grasp_contacts(7, c.roots, c.bodies, c.normals, c.forces, groups), c.held)
        << c.what;
}

}  // namespace
}  // namespace yarvel::engine::core
