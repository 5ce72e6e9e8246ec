/*
 * Compares a model with a snapshot of its calibrated parameters and checks the sentences that
 * report the differences. Each test takes the snapshot with calibrated_params() first, edits the
 * model afterwards and then calls physical_changes(); the order matters, because an edit made
 * before the snapshot would count as calibrated. Fields of the simulation model are attributed to
 * robots through the index ranges in the robots JSON, while fields of the MuJoCo model are only
 * counted.
 */
#include "core/physical_changes.h"

#include <gtest/gtest.h>
#include <mujoco/mujoco.h>

#include "rirura/sim/model_builder.h"
#include "rirura/solvers/mujoco/solver_mujoco.h"

namespace yarvel::engine::core {
namespace {

using Json = nlohmann::ordered_json;

// Expected word for word as the last entry of every non-empty report.
const std::string NOTE =
    "these differ from the calibrated values (the real hardware's: grippers.json, arm gains); they "
    "last until the scene is rebuilt. To change the grip, use sim.op('set_grip', robot=..., "
    "force=N, speed=m/s) within the gripper's spec (get_scene_state robots[].gripper)";

// Two one-joint arms (bodies 0-1 and 2-3, six shapes each) and a loose crate (body 4).
struct TwoArms {
  rirura::Model model;
  Json robots;

  TwoArms() {
    rirura::ModelBuilder b;
    for (int arm = 0; arm < 2; ++arm) {
      // The fixed joint to the world adds no degree of freedom, so arm 0 owns dof 0 and arm 1 owns
      // dof 1.
      const int base = b.add_link(), link = b.add_link();
      const int root = b.add_joint_fixed(-1, base);
      rirura::ModelBuilder::AxisJointOptions o;
      o.target_ke = 100.0f;
      b.add_articulation({root, b.add_joint_revolute(base, link, o)});
      for (int s = 0; s < 6; ++s) b.add_shape_box(link, 0.05f, 0.05f, 0.05f);
    }
    const int crate = b.add_body();
    b.add_shape_box(crate, 0.2f, 0.2f, 0.2f);
    model = b.finalize();
    robots = Json::array();
    // The ranges are half-open. For arm 1, bodies {2, 4} means 2 and 3, and shapes {6, 12} means 6
    // to 11, which leaves body 4 and shape 12, the crate, outside both arms.
    for (int arm = 0; arm < 2; ++arm)
      robots.push_back({{"name", arm ? "arm_b" : "arm_a"},
                        {"qd_index", {arm}},
                        {"ranges",
                         {{"dofs", {arm, arm + 1}},
                          {"bodies", {2 * arm, 2 * arm + 2}},
                          {"shapes", {6 * arm, 6 * arm + 6}},
                          {"dof_names", {"shoulder"}}}}});
  }

  template <class T>
  void change(rz::array<T>& a, const std::vector<std::pair<size_t, T>>& edits) {
    // Edits a copy of the whole array and assigns it back, so entries not listed keep their
    // values.
    std::vector<T> v = a.numpy();
    for (const auto& [i, value] : edits) v[i] = value;
    a.assign(std::span<const T>(v));
  }
};

TEST(PhysicalChanges, FreshEngineAndWithinToleranceReportNothing) {
  TwoArms w;
  const CalibratedParams cal = calibrated_params(w.model, nullptr);
  EXPECT_EQ(cal.front().first, "model.joint_target_ke");
  EXPECT_TRUE(physical_changes(cal, w.model, nullptr, w.robots).empty());
  // An empty snapshot has nothing to compare, so it reports nothing.
  EXPECT_TRUE(physical_changes({}, w.model, nullptr, w.robots).empty());
  // About 100.0001 against 100: the stored float differs, but the relative change of 1e-6 is
  // within tolerance.
  w.change(w.model.joint_target_ke, {{0, 100.0f * (1.0f + 1e-6f)}});
  w.change(w.model.body_mass, {{4, 2.0f}});  // the crate belongs to no robot
  EXPECT_TRUE(physical_changes(cal, w.model, nullptr, w.robots).empty());
}

TEST(PhysicalChanges, NamesTheRobotAndTheChangedEntries) {
  TwoArms w;
  const CalibratedParams cal = calibrated_params(w.model, nullptr);
  // Dof 1 is the only dof of arm_b, so the report can name its joint and show the old and new
  // value.
  w.change(w.model.joint_target_ke, {{1, 250.0f}});
  EXPECT_EQ(physical_changes(cal, w.model, nullptr, w.robots),
            (std::vector<std::string>{"joint_target_ke changed on arm_b (arm_b.shoulder: 100 -> 250)", NOTE}));

  TwoArms v;
  const CalibratedParams cal2 = calibrated_params(v.model, nullptr);
  // Seven friction edits, shapes 6 to 11 and shape 0, span both arms. The report sorts them by
  // index, lists the first four and ends with dots.
  std::vector<std::pair<size_t, float>> mu;
  for (size_t s = 0; s < 6; ++s) mu.emplace_back(s + 6, 0.1f);
  mu.emplace_back(0, 0.1f);
  v.change(v.model.shape_material_mu, mu);
  v.change(v.model.body_mass, {{3, 7.0f}});
  // body_mass comes before shape_material_mu although it was edited later, so the order of the
  // edits does not decide the order of the lines.
  EXPECT_EQ(physical_changes(cal2, v.model, nullptr, v.robots),
            (std::vector<std::string>{"body_mass changed on arm_b (body 3)",
                                      "shape_material_mu changed on arm_a, arm_b (shape 0; shape 6; shape 7; "
                                      "shape 8 ...)",
                                      NOTE}));
}

TEST(PhysicalChanges, MuJoCoFieldsAreCounted) {
  TwoArms w;
  rirura::SolverMuJoCoOptions cpu;
  cpu.use_mujoco_cpu = true;
  rirura::SolverMuJoCo solver(w.model, cpu);
  mjModel* mj = solver.mj_model();
  const CalibratedParams cal = calibrated_params(w.model, mj);
  bool has_eq_active0 = false;
  for (const auto& [key, values] : cal) has_eq_active0 = has_eq_active0 || key == "mj_model.eq_active0";
  EXPECT_FALSE(has_eq_active0) << "this MuJoCo has no such field";
  // The edits below reach into geom 1, so a second geom must exist.
  ASSERT_GE(mj->ngeom, 2);
  mj->geom_friction[0] = 0.01;
  // geom_friction holds three values per geom, so this is index 5, the third value of geom 1.
  // Together with index 0 that makes two changed entries.
  mj->geom_friction[3 * 1 + 2] = 0.5;
  EXPECT_EQ(physical_changes(cal, w.model, mj, w.robots),
            (std::vector<std::string>{"MuJoCo geom_friction changed (2 entries)", NOTE}));
  // Without the MuJoCo model now, its keys are skipped.
  EXPECT_TRUE(physical_changes(cal, w.model, nullptr, w.robots).empty());
}

}  // namespace
}  // namespace yarvel::engine::core
