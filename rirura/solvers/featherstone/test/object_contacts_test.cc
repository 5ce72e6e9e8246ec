// The object contact model stepping a box with the Featherstone solver: it holds on a slope
// below its friction angle and slides above it; what resting objects anchor to; plus the
// construction's per-body tables.
#include "rirura/solvers/featherstone/object_contacts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "chain_model.h"
#include "rirura/sim/articulation.h"
#include "rirura/solvers/featherstone/solver_featherstone.h"
#include "ruzu/errors.h"

namespace rirura {
namespace {

constexpr float kMu = 0.5f;
const rz::vec3f kHalf(0.2f, 0.15f, 0.1f);

// A 1 kg box on the plane z = 0 with gravity tilted by `slope_deg` about y, which is a slope of
// that angle in the box's frame; contacts only from the object contact model. Returns the box's
// displacement along the slope after `seconds`.
float slide_after(float slope_deg, float seconds) {
  Model model = test::box_on_plane(kHalf, 1.0f, kMu);
  const float a = slope_deg * std::numbers::pi_v<float> / 180.0f;
  model.gravity =
      test::values(std::vector<rz::vec3f>{{9.81f * std::sin(a), 0, -9.81f * std::cos(a)}});
  const float dt = 1e-3f;
  ObjectContacts objects(model, {{0}}, dt, {2e4f, 50.0f, 1e3f}, 10.0f);
  SolverFeatherstone solver(model);
  Contacts contacts(8, 0);
  State s = model.state(), next = model.state();
  eval_fk(model, s.joint_q, s.joint_qd, s);
  const float x0 = s.body_q.numpy()[0].p[0];
  const int steps = int(std::lround(seconds / dt));
  for (int i = 0; i < steps; ++i) {
    test::write_box_ground_contacts(s, kHalf, contacts);
    s.clear_forces();
    objects.apply(s, contacts);
    solver.step(s, next, nullptr, nullptr, dt);
    std::swap(s, next);
  }
  const rz::transformf pose = s.body_q.numpy()[0];
  EXPECT_NEAR(pose.p[2], kHalf[2], 5e-3f) << "the box stays on the slope";
  return pose.p[0] - x0;
}

TEST(ObjectContacts, BoxHoldsBelowItsFrictionAngleAndSlidesAbove) {
  const float friction_angle = std::atan(kMu) * 180.0f / std::numbers::pi_v<float>;  // 26.6°
  // Below: stiction holds it (creep well under a millimetre over two seconds).
  EXPECT_LT(std::fabs(slide_after(friction_angle - 8.0f, 2.0f)), 1e-3f);
  // Above: it slides at about g (sin a - mu cos a), 2.5 m/s^2 at 40°: 1.27 m in one second.
  const float a = 40.0f * std::numbers::pi_v<float> / 180.0f;
  const float expected = 0.5f * 9.81f * (std::sin(a) - kMu * std::cos(a));
  EXPECT_NEAR(slide_after(40.0f, 1.0f), expected, 0.15f * expected);
}

// Two boxes A (body 0) and B (body 1), each its own object, and a robot link (body 2) outside
// every object group; shape s sits on body s and shape 3 is the ground. B's shape is a sphere
// when `rolling_b`.
Model stack_model(bool rolling_b) {
  const test::BodySpec box{.mass = 1.0f, .com = {}, .inertia = test::diag3(0.01f, 0.01f, 0.01f)};
  Model model = test::make_model(
      {box, box, box},
      {test::joint(JointType::FREE).coords({0, 0, 0.1f, 0, 0, 0, 1}),
       test::joint(JointType::FREE).coords({0, 0, 0.3f, 0, 0, 0, 1}),
       test::joint(JointType::REVOLUTE).along({{0, 1, 0}}).at(test::translate(1, 0, 0.1f))},
      {0, 1, 2});
  model.shape_count = 4;
  model.shape_body = test::values<int32_t>({0, 1, 2, -1});
  const int32_t b_type = int32_t(rolling_b ? GeoType::SPHERE : GeoType::BOX);
  model.shape_type = test::values<int32_t>(
      {int32_t(GeoType::BOX), b_type, int32_t(GeoType::BOX), int32_t(GeoType::PLANE)});
  model.shape_material_ke = test::values<float>({2e4f, 2e4f, 2e4f, 2e4f});
  model.shape_material_kd = test::values<float>({50, 50, 50, 50});
  model.shape_material_kf = test::values<float>({100, 100, 100, 100});
  model.shape_material_ka = test::values<float>({0, 0, 0, 0});
  model.shape_material_mu = test::values<float>({kMu, kMu, kMu, kMu});
  return model;
}

// A contact of shape `s0` (on a body) pressing 1 mm into shape `s1` at world point `x`, normal
// pointing down from s0 to s1.
struct Touch {
  int32_t s0, s1;
  rz::vec3f x;
};

void write_touches(const Model& model, const State& state, const std::vector<Touch>& touches,
                   Contacts& contacts) {
  const std::vector<rz::transformf> pose = state.body_q.numpy();
  const std::vector<int32_t> shape_body = model.shape_body.numpy();
  std::vector<rz::vec3f> p0, p1, normal;
  std::vector<int32_t> s0, s1;
  for (const Touch& t : touches) {
    const auto local = [&](int32_t shape, const rz::vec3f& w) {
      const int32_t b = shape_body[size_t(shape)];
      return b < 0 ? w : rz::transform_point(rz::transform_inverse(pose[size_t(b)]), w);
    };
    p0.push_back(local(t.s0, t.x));
    p1.push_back(local(t.s1, t.x + rz::vec3f(0, 0, 1e-3f)));
    normal.push_back(rz::vec3f(0, 0, -1));
    s0.push_back(t.s0);
    s1.push_back(t.s1);
  }
  const int n = int(touches.size());
  contacts.rigid_contact_count.assign(std::span<const int32_t>(std::vector<int32_t>{n}));
  const auto put = [n](auto& array, const auto& values) {
    auto all = array.numpy();
    std::copy(values.begin(), values.begin() + n, all.begin());
    array.assign(std::span<const typename std::decay_t<decltype(all)>::value_type>(all));
  };
  put(contacts.rigid_contact_point0, p0);
  put(contacts.rigid_contact_point1, p1);
  put(contacts.rigid_contact_normal, normal);
  put(contacts.rigid_contact_shape0, s0);
  put(contacts.rigid_contact_shape1, s1);
}

// Four corner touches of shape s0 on shape s1 at height z.
std::vector<Touch> corners(int32_t s0, int32_t s1, float z) {
  std::vector<Touch> out;
  for (const float x : {-0.1f, 0.1f})
    for (const float y : {-0.1f, 0.1f}) out.push_back({s0, s1, {x, y, z}});
  return out;
}

TEST(ObjectContacts, RestingObjectsAnchorToWhatTheyRestOn) {
  constexpr int32_t kNotAnchored = -2, kWorld = -1;
  const std::vector<Touch> b_on_a = corners(1, 0, 0.2f);
  const std::vector<Touch> b_on_link = {{1, 2, {1, 0, 0.2f}}};
  std::vector<Touch> stack = corners(0, 3, 0.0f);
  stack.insert(stack.end(), b_on_a.begin(), b_on_a.end());
  struct Case {
    const char* name;
    bool rolling_b;
    std::vector<Touch> touches;
    int32_t a, b;  // anchor reference of A and of B
  };
  const std::vector<Case> cases = {
      {"a stack: A on the ground, B on A", false, stack, kWorld, 0},
      // Both name each other; only the higher index keeps the other.
      {"A and B resting only on each other", false, b_on_a, kNotAnchored, 0},
      // One rolling contact is enough on a robot link, not on the world.
      {"a sphere on a robot link", true, b_on_link, kNotAnchored, 2},
      {"a sphere touching the ground once",
       true,
       {{1, 3, {0, 0, 0.2f}}},
       kNotAnchored,
       kNotAnchored},
      {"a sphere with two contacts on A",
       true,
       {{1, 0, {0, 0, 0.2f}}, {1, 0, {0.1f, 0, 0.2f}}},
       kNotAnchored,
       kNotAnchored},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Model model = stack_model(c.rolling_b);
    ObjectContacts objects(model, {{0}, {1}}, 1e-3f, {2e4f, 50.0f, 1e3f}, 10.0f);
    Contacts contacts(16, 0);
    State s = model.state();
    eval_fk(model, s.joint_q, s.joint_qd, s);
    write_touches(model, s, c.touches, contacts);
    s.clear_forces();
    objects.apply(s, contacts);
    const std::vector<int32_t> on = objects.anchor_on().numpy();
    const std::vector<int32_t> ref = objects.anchor_ref().numpy();
    const auto anchored_to = [&](size_t b) { return on[b] != 0 ? ref[b] : kNotAnchored; };
    EXPECT_EQ(anchored_to(0), c.a);
    EXPECT_EQ(anchored_to(1), c.b);
    EXPECT_EQ(on[2], 0) << "the robot link is never anchored";
  }
}

TEST(ObjectContacts, ConstructionTablesAndErrors) {
  Model model = test::make_model(
      {{.mass = 2.0f, .com = {}, .inertia = test::diag3(0.1f, 0.2f, 0.4f)},
       {.mass = 1.0f, .com = {}, .inertia = test::diag3(1, 1, 1)},
       {.mass = 4.0f, .com = {}, .inertia = test::diag3(0.5f, 0.5f, 0.5f)}},
      {test::joint(JointType::FREE), test::joint(JointType::FREE), test::joint(JointType::FREE)});
  model.shape_count = 0;
  ObjectContacts objects(model, {{2, 1}, {}}, 1e-3f, {100, 10, 1}, 3.0f);
  EXPECT_EQ(objects.body_object().numpy(), (std::vector<int32_t>{0, 1, 1}));
  // The group's root is its lowest body.
  EXPECT_EQ(objects.body_root().numpy(), (std::vector<int32_t>{-1, 1, 1}));
  const std::vector<rz::vec3f> gain = objects.body_gain().numpy();
  EXPECT_EQ(gain[0][0], 1e30f);
  EXPECT_FLOAT_EQ(gain[1][0], 100.0f);  // 1 kg
  EXPECT_FLOAT_EQ(gain[2][1], 30.0f);   // 4 kg capped at 3 kg
  const auto rows = inverse_effective_mass(model, {0, 2});
  EXPECT_DOUBLE_EQ(rows[0][0], 0.5);
  EXPECT_NEAR(rows[0][2], 10.0, 1e-5);  // smallest principal inertia 0.1
  EXPECT_EQ(rows[1][0], 0.0);           // not listed
  EXPECT_THROW(ObjectContacts(model, {{3}}, 1e-3f, {1, 1, 1}, 1.0f), rz::InvalidValue);
  EXPECT_THROW(ObjectContacts(model, {{0}}, 0.0f, {1, 1, 1}, 1.0f), rz::InvalidValue);
}

// A hinge about y at the origin whose child frame (and centre of mass) sits a lever `l` out along
// x: the frame origin moves along -z at l per radian, so J = (0, 0, -l, 0, 1, 0) and
// J H^-1 J^T = J J^T / H with H = Iyy + m l^2 + armature.
TEST(InverseEffectiveMass, ArticulatedLinkSeesItsJointAndArmature) {
  struct Case {
    const char* name;
    float mass, iyy, armature;
  };
  for (const Case& c :
       {Case{"a link", 2.0f, 0.05f, 0.0f}, Case{"with armature", 2.0f, 0.05f, 0.3f}}) {
    SCOPED_TRACE(c.name);
    const float l = 0.4f;
    Model model =
        test::make_model({{.mass = c.mass, .com = {}, .inertia = test::diag3(0.02f, c.iyy, 0.03f)}},
                         {test::joint(JointType::REVOLUTE)
                              .along({{0, 1, 0}})
                              .child_frame(test::translate(-l, 0, 0))});
    model.joint_armature = test::values<float>({c.armature});
    const auto rows = inverse_effective_mass(model, {0});
    const double h = double(c.iyy) + double(c.mass) * l * l + double(c.armature);
    EXPECT_NEAR(rows[0][0], l * l / h, 1e-6);
    EXPECT_NEAR(rows[0][1], l / h, 1e-6);
    EXPECT_NEAR(rows[0][2], 1.0 / h, 1e-5);
  }
}

TEST(InverseEffectiveMass, FreeBodyAwayFromTheOriginAndSingularLinks) {
  // A FREE body far from the world origin answers like a body alone.
  Model free =
      test::make_model({{.mass = 2.0f, .com = {}, .inertia = test::diag3(0.1f, 0.2f, 0.4f)}},
                       {test::joint(JointType::FREE).coords({3.0f, -2.0f, 1.0f, 0, 0, 0, 1})});
  const auto row = inverse_effective_mass(free, {0})[0];
  EXPECT_NEAR(row[0], 0.5, 1e-5);
  EXPECT_NEAR(row[1], 0.0, 1e-5);
  EXPECT_NEAR(row[2], 10.0, 1e-4);
  // A massless hinge link has a singular mass matrix: the free-body floors stay.
  Model massless = test::make_model({{.mass = 0.0f, .com = {}, .inertia = test::diag3(0, 0, 0)}},
                                    {test::joint(JointType::REVOLUTE).along({{0, 1, 0}})});
  massless.body_inertia = test::values(std::vector<rz::mat33f>{test::diag3(0, 0, 0)});
  const auto floors = inverse_effective_mass(massless, {0})[0];
  EXPECT_DOUBLE_EQ(floors[0], 1e9);
  EXPECT_EQ(floors[1], 0.0);
  EXPECT_DOUBLE_EQ(floors[2], 1e12);
}

}  // namespace
}  // namespace rirura
