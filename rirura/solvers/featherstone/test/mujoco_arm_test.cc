// The Featherstone solver against libmujoco on the same 7-joint arm without contact: the MJCF
// goes through the builder's importer and through MuJoCo's own compiler, both step 1 s from the
// same pose, and the joint angles must agree.
#include <gtest/gtest.h>
#include <mujoco/mujoco.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "rirura/importers/mjcf.h"
#include "rirura/sim/articulation.h"
#include "rirura/sim/model_builder.h"
#include "rirura/solvers/featherstone/solver_featherstone.h"

namespace rirura {
namespace {

// Seven hinges about alternating axes, explicit inertias, no geometry: no contact at all.
std::string arm_mjcf() {
  std::string body_open, body_close;
  const char* axes[] = {"0 0 1", "0 1 0", "1 0 0", "0 1 0", "0 0 1", "0 1 0", "1 0 0"};
  for (int i = 0; i < 7; ++i) {
    body_open += "<body name=\"l" + std::to_string(i) + "\" pos=\"" +
                 (i == 0 ? std::string("0 0 1") : std::string("0.25 0 0")) + "\">" +
                 "<joint name=\"j" + std::to_string(i) + "\" type=\"hinge\" axis=\"" + axes[i] +
                 "\"/><inertial pos=\"0.12 0.01 0\" mass=\"" + std::to_string(1.5 - 0.15 * i) +
                 "\" diaginertia=\"0.004 0.012 0.011\"/>";
    body_close += "</body>";
  }
  return "<mujoco model=\"arm7\"><option timestep=\"0.001\" gravity=\"0 0 -9.81\"/>"
         "<worldbody>" +
         body_open + body_close + "</worldbody></mujoco>";
}

constexpr double kStart[7] = {0.3, 0.4, -0.2, 0.5, 0.1, -0.3, 0.2};

TEST(FeatherstoneAgainstMuJoCo, SevenJointArmAgreesAfterOneSecond) {
  const std::string text = arm_mjcf();
  // MuJoCo 2.2.2 compiles from a file.
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("arm7_" + std::to_string(::getpid()) + ".xml");
  std::ofstream(path) << text;
  char error[1000] = "";
  mjModel* m = mj_loadXML(path.string().c_str(), nullptr, error, sizeof(error));
  std::filesystem::remove(path);
  ASSERT_NE(m, nullptr) << error;
  ASSERT_EQ(m->nq, 7);
  mjData* d = mj_makeData(m);
  for (int i = 0; i < 7; ++i) d->qpos[i] = kStart[i];

  ModelBuilder builder;
  builder.add_mjcf(text);
  Model model = builder.finalize();
  ASSERT_EQ(model.joint_coord_count, 7);
  std::vector<float> q0(kStart, kStart + 7);
  model.joint_q.assign(std::span<const float>(q0));
  SolverFeatherstone solver(model);
  State a = model.state(), b = model.state();
  eval_fk(model, a.joint_q, a.joint_qd, a);

  const int steps = 1000;
  for (int i = 0; i < steps; ++i) {
    mj_step(m, d);
    solver.step(a, b, nullptr, nullptr, 1e-3f);
    std::swap(a, b);
  }
  const std::vector<float> q = a.joint_q.numpy();
  double moved = 0;
  for (int i = 0; i < 7; ++i) {
    EXPECT_NEAR(q[size_t(i)], d->qpos[i], 1e-3) << "joint " << i;
    moved = std::max(moved, std::fabs(d->qpos[i] - kStart[i]));
  }
  EXPECT_GT(moved, 0.3) << "the arm swings under gravity";
  mj_deleteData(d);
  mj_deleteModel(m);
}

}  // namespace
}  // namespace rirura
