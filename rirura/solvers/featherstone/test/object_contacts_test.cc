// The object contact model stepping a box with the Featherstone solver: it holds on a slope
// below its friction angle and slides above it; plus the construction's per-body tables.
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

}  // namespace
}  // namespace rirura
