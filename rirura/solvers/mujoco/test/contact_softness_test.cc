// Contact softness of the compiled MuJoCo geoms: a shape takes its authored solref only in raw
// mode, otherwise the pair that gives MuJoCo's contact the shape's stiffness and damping, at
// conversion and after a shape-property update alike.
#include <gtest/gtest.h>
#include <mujoco/mujoco.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "rirura/sim/enums.h"
#include "rirura/sim/model_builder.h"
#include "rirura/sim/warnings.h"
#include "rirura/solvers/mujoco/custom_attributes.h"
#include "rirura/solvers/mujoco/solref.h"
#include "rirura/solvers/mujoco/solver_mujoco.h"

namespace rirura {
namespace {

using Pair = std::array<double, 2>;
constexpr float kDt = 0.002f;

SolverMuJoCoOptions cpu() {
  SolverMuJoCoOptions o;
  o.use_mujoco_cpu = true;
  return o;
}

// Shape 0 the ground, shapes 1..3 balls of radius 0.1 on free joints, each with its own gains.
const std::vector<std::array<float, 2>> kGains = {
    {2500.0f, 100.0f}, {4e4f, 300.0f}, {900.0f, 60.0f}, {100.0f, 20.0f}};

Model balls() {
  ModelBuilder b;
  ShapeConfig ground;
  ground.ke = kGains[0][0], ground.kd = kGains[0][1];
  b.add_ground_plane(0.0f, ground);
  for (size_t i = 1; i < kGains.size(); ++i) {
    ModelBuilder::LinkOptions link;
    link.xform = rz::transformf(rz::vec3f(float(i), 0.0f, 0.1f), rz::quatf(0, 0, 0, 1));
    link.mass = 1.0f;
    link.inertia = rz::mat33f(4e-3f, 0, 0, 0, 4e-3f, 0, 0, 0, 4e-3f);
    const int body = b.add_body(link);
    ShapeConfig cfg;
    cfg.ke = kGains[i][0], cfg.kd = kGains[i][1];
    ShapeOptions o;
    o.cfg = cfg;
    b.add_shape_sphere(body, 0.1f, o);
  }
  return b.finalize();
}

Pair geom_solref(const SolverMuJoCo& s, int shape) {
  const int g = s.conversion().rirura_shape_to_mjc_geom.at(size_t(shape));
  return {s.mj_model()->geom_solref[mjNREF * g], s.mj_model()->geom_solref[mjNREF * g + 1]};
}

Pair from_gains(const std::array<float, 2>& gains) {
  return mujoco::convert_solref(gains[0], gains[1], 1.0, 1.0);
}

TEST(ContactSoftness, EachGeomFollowsItsShapesMode) {
  const int raw = mujoco::SOLREF_MODE_RAW, mjcf = mujoco::SOLREF_MODE_MJCF_DEFAULT,
            force = mujoco::SOLREF_MODE_FORCE_SPACE;
  const std::vector<rz::vec2f> authored = {
      {0.03f, 0.7f}, {-5000.0f, -40.0f}, {0.05f, 2.0f}, {0.01f, 0.5f}};
  struct Case {
    const char* name;
    std::optional<std::vector<int32_t>> modes;
    bool with_pairs;
    std::vector<bool> takes_pair;  // per shape: the authored pair, else its gains' pair
  };
  const std::vector<Case> cases = {
      {"no MuJoCo attributes", std::nullopt, false, {false, false, false, false}},
      {"raw with authored pairs",
       std::vector{raw, raw, mjcf, force},
       true,
       {true, true, false, false}},
      {"raw without authored pairs",
       std::vector{raw, raw, raw, raw},
       false,
       {false, false, false, false}},
      {"pairs without modes are the MJCF default",
       std::nullopt,
       true,
       {false, false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Model m = balls();
    if (c.modes)
      m.set_custom_attribute("mujoco:solref_mode", rz::from_values<int32_t>(*c.modes),
                             AttributeFrequency::SHAPE);
    if (c.with_pairs)
      m.set_custom_attribute("mujoco:solref", rz::from_values<rz::vec2f>(authored),
                             AttributeFrequency::SHAPE);
    set_warning_sink([](WarningCategory, const std::string&, int) {});
    const SolverMuJoCo solver(m, cpu());
    set_warning_sink(nullptr);
    for (int s = 0; s < 4; ++s) {
      const Pair expected = c.takes_pair[size_t(s)]
                                ? Pair{authored[size_t(s)][0], authored[size_t(s)][1]}
                                : from_gains(kGains[size_t(s)]);
      EXPECT_EQ(geom_solref(solver, s), expected) << "shape " << s;
    }
  }
}

TEST(ContactSoftness, ForceSpaceShapesAreToldTheyFallBack) {
  Model m = balls();
  const int force = mujoco::SOLREF_MODE_FORCE_SPACE;
  m.set_custom_attribute("mujoco:solref_mode",
                         rz::from_values<int32_t>({force, mujoco::SOLREF_MODE_RAW, force, force}),
                         AttributeFrequency::SHAPE);
  std::vector<std::pair<WarningCategory, std::string>> said;
  set_warning_sink([&](WarningCategory c, const std::string& text, int) {
    if (text.find("SOLREF_MODE_FORCE_SPACE") != std::string::npos) said.emplace_back(c, text);
  });
  for (bool own_contacts : {true, false}) {
    SolverMuJoCoOptions o = cpu();
    o.use_mujoco_contacts = own_contacts;
    const SolverMuJoCo solver(m, o);
  }
  set_warning_sink(nullptr);
  const std::string tail =
      ". The per-contact body_invweight0 override only fires on the Rirura-contacts GPU path "
      "(use_mujoco_contacts=False); on this backend these shapes silently fall back to the legacy "
      "convert_solref(ke, kd, 1, 1) approximation and shape_material_ke/kd will not behave as "
      "force-space gains. See docs/solvers/mujoco.rst > 'Shape-material contact stiffness and "
      "damping'.";
  const std::string head =
      "3 shape(s) have mujoco.solref_mode == SOLREF_MODE_FORCE_SPACE but SolverMuJoCo is running "
      "with ";
  ASSERT_EQ(said.size(), 2u);
  EXPECT_EQ(said[0].first, WarningCategory::VadedeDazozer);
  EXPECT_EQ(said[0].second, head + "use_mujoco_contacts=True, use_mujoco_cpu=True" + tail);
  EXPECT_EQ(said[1].second, head + "use_mujoco_cpu=True" + tail);
}

// A resting ball sinks by what its contact's softness allows: softer gains reach the next steps
// through a shape update, while a raw shape keeps its pair.
TEST(ContactSoftness, AShapeUpdateOfGainsReachesTheNextStep) {
  Model m = balls();
  m.set_custom_attribute(
      "mujoco:solref_mode",
      rz::from_values<int32_t>({mujoco::SOLREF_MODE_MJCF_DEFAULT, mujoco::SOLREF_MODE_MJCF_DEFAULT,
                                mujoco::SOLREF_MODE_RAW, mujoco::SOLREF_MODE_MJCF_DEFAULT}),
      AttributeFrequency::SHAPE);
  m.set_custom_attribute("mujoco:solref",
                         rz::from_values<rz::vec2f>({{0, 0}, {0, 0}, {0.02f, 1.0f}, {0, 0}}),
                         AttributeFrequency::SHAPE);
  SolverMuJoCo solver(m, cpu());
  State a = m.state(), b = m.state();
  auto rest_height = [&](int steps) {
    for (int i = 0; i < steps; ++i) {
      solver.step(a, b, nullptr, nullptr, kDt);
      std::swap(a, b);
    }
    return a.joint_q.numpy()[2];  // ball of shape 1
  };
  const float stiff = rest_height(500);
  std::vector<float> ke = m.shape_material_ke.numpy(), kd = m.shape_material_kd.numpy();
  for (int s : {0, 1, 2}) ke[size_t(s)] = 100.0f, kd[size_t(s)] = 20.0f;
  m.shape_material_ke.assign(std::span<const float>(ke));
  m.shape_material_kd.assign(std::span<const float>(kd));
  solver.notify_model_changed(uint32_t(ModelFlags::SHAPE_PROPERTIES));
  EXPECT_EQ(geom_solref(solver, 0), from_gains({100.0f, 20.0f}));
  EXPECT_EQ(geom_solref(solver, 1), from_gains({100.0f, 20.0f}));
  EXPECT_EQ(geom_solref(solver, 2), (Pair{0.02f, 1.0f}));
  const SolverMuJoCo fresh(m, cpu());
  for (int s = 0; s < 4; ++s) EXPECT_EQ(geom_solref(solver, s), geom_solref(fresh, s)) << s;
  const float soft = rest_height(500);
  EXPECT_LT(soft, stiff - 1e-3f) << "the softer contact lets the ball sink deeper";
  EXPECT_GT(soft, 0.05f) << "and still holds it";
}

}  // namespace
}  // namespace rirura
