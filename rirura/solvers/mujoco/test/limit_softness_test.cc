// Joint-limit softness in the compiled MuJoCo model: limits given by their gains keep their
// force-space stiffness through mass changes, raw pairs are taken as authored, edited gains of a
// DOF on the MJCF default take effect, and unusable raw pairs are worded once per check.
#include <gtest/gtest.h>
#include <mujoco/mujoco.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "../../featherstone/test/chain_model.h"
#include "rirura/importers/mjcf.h"
#include "rirura/sim/enums.h"
#include "rirura/sim/model_builder.h"
#include "rirura/sim/warnings.h"
#include "rirura/solvers/mujoco/custom_attributes.h"
#include "rirura/solvers/mujoco/solref.h"
#include "rirura/solvers/mujoco/solver_mujoco.h"

namespace rirura {
namespace {

using test::BodySpec;
using test::joint;
using test::make_model;
using test::values;

SolverMuJoCoOptions cpu() {
  SolverMuJoCoOptions o;
  o.use_mujoco_cpu = true;
  return o;
}

// Three pendulums on hinges from the world, each its own articulation, limited to +-0.5 with
// limit stiffness 400 and damping 20.
Model pendulums() {
  std::vector<BodySpec> bobs(3);
  for (BodySpec& b : bobs) b.com = rz::vec3f(0.2f, 0.0f, 0.0f);
  std::vector<test::JointSpec> hinges;
  for (int i = 0; i < 3; ++i)
    hinges.push_back(
        joint(JointType::REVOLUTE).at(test::translate(float(i), 0, 0)).along({{0, 1, 0}}));
  Model m = make_model(bobs, hinges, {0, 1, 2});
  m.joint_limit_lower = values(std::vector<float>(3, -0.5f));
  m.joint_limit_upper = values(std::vector<float>(3, 0.5f));
  m.joint_limit_ke = values(std::vector<float>(3, 400.0f));
  m.joint_limit_kd = values(std::vector<float>(3, 20.0f));
  return m;
}

void set_modes(Model& m, const std::vector<int32_t>& modes) {
  m.set_custom_attribute("mujoco:solreflimit_mode", values(modes), AttributeFrequency::JOINT_DOF);
}

void set_pairs(Model& m, const std::vector<rz::vec2f>& pairs) {
  m.set_custom_attribute("mujoco:solreflimit", rz::from_values<rz::vec2f>(pairs),
                         AttributeFrequency::JOINT_DOF);
}

std::array<double, 2> solref(const SolverMuJoCo& s, int j) {
  return {s.mj_model()->jnt_solref[2 * j], s.mj_model()->jnt_solref[2 * j + 1]};
}

// MuJoCo's reference stiffness of joint j's limit per unit of its DOF's inverse weight: the
// force-space stiffness the limit acts with.
double force_space_stiffness(const SolverMuJoCo& s, int j) {
  const mjModel* m = s.mj_model();
  const double timeconst = m->jnt_solref[2 * j], dampratio = m->jnt_solref[2 * j + 1];
  const double dmax = m->jnt_solimp[mjNIMP * j + 1];
  const double k = 1.0 / (dmax * dmax * timeconst * timeconst * dampratio * dampratio);
  return k / m->dof_invweight0[m->jnt_dofadr[j]];
}

TEST(LimitSoftness, ConvertedSolrefGivesTheGainsBack) {
  // MuJoCo's b = 2 / (d_width timeconst), k = d_r / (d_width^2 timeconst^2 dampratio^2).
  for (const auto& [ke, kd, width, r] : std::vector<std::array<double, 4>>{
           {400.0, 20.0, 1.0, 1.0}, {3e-4, 7.0, 0.9, 0.95}, {1e6, 1e-3, 0.5, 0.3}}) {
    const std::array<double, 2> s = mujoco::convert_solref(ke, kd, width, r);
    EXPECT_NEAR(2.0 / (width * s[0]), kd, 1e-9 * kd);
    EXPECT_NEAR(r / (width * width * s[0] * s[0] * s[1] * s[1]), ke, 1e-9 * ke);
  }
  EXPECT_EQ(mujoco::convert_solref(0.0, 5.0, 1.0, 1.0), mujoco::DEFAULT_LIMIT_SOLREF);
  EXPECT_EQ(mujoco::convert_solref(5.0, -1.0, 1.0, 1.0), mujoco::DEFAULT_LIMIT_SOLREF);
}

TEST(LimitSoftness, ALimitKeepsItsForceSpaceStiffnessThroughAMassChange) {
  Model m = pendulums();
  SolverMuJoCo solver(m, cpu());
  const double before = force_space_stiffness(solver, 0);
  const std::array<double, 2> first = solref(solver, 0);
  // MuJoCo's default impedance: dmax 0.95 scales the gains by (1 - dmax).
  EXPECT_NEAR(before, 400.0 * 0.05 / (0.95 * 0.95), 1e-6 * before);
  m.body_mass = values(std::vector<float>{4.0f, 1.0f, 1.0f});
  m.body_inertia =
      values(std::vector<rz::mat33f>(3, rz::mat33f(0.4f, 0, 0, 0, 0.4f, 0, 0, 0, 0.4f)));
  solver.notify_model_changed(uint32_t(ModelFlags::BODY_INERTIAL_PROPERTIES));
  EXPECT_NE(solref(solver, 0), first);  // the heavier bob needs a stiffer reference
  EXPECT_NEAR(force_space_stiffness(solver, 0), before, 1e-9 * before);
  // A gain edit reaches MuJoCo through the DOF-property notification.
  m.joint_limit_ke = values(std::vector<float>{1600.0f, 400.0f, 400.0f});
  solver.notify_model_changed(uint32_t(ModelFlags::JOINT_DOF_PROPERTIES));
  EXPECT_NEAR(force_space_stiffness(solver, 0), 4.0 * before, 1e-9 * before);
}

TEST(LimitSoftness, EachDofFollowsItsMode) {
  Model m = pendulums();
  set_modes(m, {mujoco::SOLREF_MODE_RAW, mujoco::SOLREF_MODE_FORCE_SPACE,
                mujoco::SOLREF_MODE_MJCF_DEFAULT});
  set_pairs(m, {{0.05f, 0.8f}, {0.05f, 0.8f}, {0.05f, 0.8f}});
  SolverMuJoCo solver(m, cpu());
  EXPECT_EQ(solref(solver, 0), (std::array<double, 2>{0.05f, 0.8f}));  // as authored
  const std::array<double, 2> converted = solref(solver, 1);           // its pair ignored
  EXPECT_NE(converted[0], double(0.05f));
  EXPECT_NEAR(force_space_stiffness(solver, 1), 400.0 * 0.05 / (0.95 * 0.95), 1e-6);
  EXPECT_EQ(solref(solver, 2), mujoco::DEFAULT_LIMIT_SOLREF);
  // Without modes a non-zero pair is used as it is; an all-zero one leaves the gains to speak.
  Model unmoded = pendulums();
  set_pairs(unmoded, {{0.03f, 1.5f}, {0.0f, 0.0f}, {0.0f, 0.0f}});
  unmoded.joint_limit_kd = values(std::vector<float>{20.0f, 20.0f, 0.0f});
  SolverMuJoCo plain(unmoded, cpu());
  EXPECT_EQ(solref(plain, 0), (std::array<double, 2>{0.03f, 1.5f}));
  EXPECT_EQ(solref(plain, 1), converted);
  EXPECT_EQ(solref(plain, 2), mujoco::DEFAULT_LIMIT_SOLREF);  // no damping: MuJoCo's default
}

TEST(LimitSoftness, EditedGainsOfADofOnTheMjcfDefaultSwitchItToForceSpace) {
  Model m = pendulums();
  set_modes(m, {mujoco::SOLREF_MODE_MJCF_DEFAULT, mujoco::SOLREF_MODE_MJCF_DEFAULT,
                mujoco::SOLREF_MODE_RAW});
  set_pairs(m, {{0.0f, 0.0f}, {0.0f, 0.0f}, {0.04f, 1.0f}});
  SolverMuJoCo solver(m, cpu());
  const auto modes = [&] {
    return rz::array<int32_t>(m.attribute("mujoco:solreflimit_mode")).numpy();
  };
  // Gains written again unchanged switch nothing.
  m.joint_limit_ke = values(std::vector<float>(3, 400.0f));
  solver.notify_model_changed(uint32_t(ModelFlags::JOINT_DOF_PROPERTIES));
  EXPECT_EQ(modes()[0], mujoco::SOLREF_MODE_MJCF_DEFAULT);
  m.joint_limit_ke = values(std::vector<float>{900.0f, 400.0f, 900.0f});
  solver.notify_model_changed(uint32_t(ModelFlags::JOINT_DOF_FORCE_PROPERTIES));
  EXPECT_EQ(modes(),
            (std::vector<int32_t>{mujoco::SOLREF_MODE_FORCE_SPACE, mujoco::SOLREF_MODE_MJCF_DEFAULT,
                                  mujoco::SOLREF_MODE_RAW}));
  EXPECT_NEAR(force_space_stiffness(solver, 0), 900.0 * 0.05 / (0.95 * 0.95), 1e-6);
  EXPECT_EQ(solref(solver, 1), mujoco::DEFAULT_LIMIT_SOLREF);
  EXPECT_EQ(solref(solver, 2), (std::array<double, 2>{0.04f, 1.0f}));
}

TEST(LimitSoftness, UnusableRawPairsAreWordedOncePerCheck) {
  Model m = pendulums();
  set_modes(m, {mujoco::SOLREF_MODE_RAW, mujoco::SOLREF_MODE_RAW, mujoco::SOLREF_MODE_RAW});
  set_pairs(m, {{0.02f, -1.0f}, {0.02f, 1.0f}, {0.0f, 1.0f}});
  std::vector<std::string> texts;
  set_warning_sink([&](WarningCategory, const std::string& text, int) { texts.push_back(text); });
  SolverMuJoCo solver(m, cpu());
  const std::string expected =
      "Authored mujoco.solreflimit has invalid components at DOF indices [0, 2]: expected two "
      "same-sign non-zero values; MuJoCo will silently misbehave (divide-by-zero or disabled "
      "limit) until corrected.";
  auto count = [&] { return std::count(texts.begin(), texts.end(), expected); };
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(solref(solver, 0), (std::array<double, 2>{0.02f, -1.0f}));  // still used as authored
  solver.notify_model_changed(uint32_t(ModelFlags::BODY_INERTIAL_PROPERTIES));
  EXPECT_EQ(count(), 1);
  solver.notify_model_changed(uint32_t(ModelFlags::JOINT_DOF_PROPERTIES));
  set_warning_sink(nullptr);
  EXPECT_EQ(count(), 2);
}

// Row `row` of the "mujoco:" attribute `name` set to `value`.
template <class T>
void set_row(Model& m, const char* name, size_t row, const T& value) {
  rz::array<T> a(m.namespaces().at("mujoco").get(name));
  std::vector<T> v = a.numpy();
  v[row] = value;
  a.assign(std::span<const T>(v));
}

// Tendon limits follow the joints' rule: a tendon given by its gains keeps its force-space
// stiffness through a mass change, the others keep their authored pairs.
TEST(LimitSoftness, TendonLimitsFollowTheirModes) {
  ModelBuilder b;
  SolverMuJoCo::register_custom_attributes(b);
  b.add_mjcf((std::filesystem::path(YARVEL_TESTDATA_DIR) / "mjcf" / "arm26.xml").string());
  Model m = b.finalize();
  set_row<int32_t>(m, "tendon_solref_limit_mode", 1, mujoco::SOLREF_MODE_FORCE_SPACE);
  set_row<float>(m, "tendon_limit_ke", 1, 500.0f);
  set_row<float>(m, "tendon_limit_kd", 1, 30.0f);
  SolverMuJoCo solver(m, cpu());
  const mjModel* mj = solver.mj_model();
  ASSERT_GT(mj->ntendon, 1);
  auto stiffness = [&] {
    const double* solref = mj->tendon_solref_lim + 2;
    const double dmax = mj->tendon_solimp_lim[mjNIMP + 1];
    const double k = 1.0 / (dmax * dmax * solref[0] * solref[0] * solref[1] * solref[1]);
    return k / mj->tendon_invweight0[1];
  };
  const double dmax = mj->tendon_solimp_lim[mjNIMP + 1];
  EXPECT_NEAR(stiffness(), 500.0 * (1.0 - dmax) / (dmax * dmax), 1e-6);
  const std::array<double, 2> raw = {mj->tendon_solref_lim[0], mj->tendon_solref_lim[1]};
  std::vector<float> mass = m.body_mass.numpy();
  for (float& x : mass) x *= 3.0f;
  m.body_mass.assign(std::span<const float>(mass));
  solver.notify_model_changed(uint32_t(ModelFlags::BODY_INERTIAL_PROPERTIES));
  EXPECT_NEAR(stiffness(), 500.0 * (1.0 - dmax) / (dmax * dmax), 1e-6);
  EXPECT_EQ(raw, (std::array<double, 2>{mj->tendon_solref_lim[0], mj->tendon_solref_lim[1]}));
}

}  // namespace
}  // namespace rirura
