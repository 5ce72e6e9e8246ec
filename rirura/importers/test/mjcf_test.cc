// The MJCF importer against libmujoco's own compile of the same files, and its refusals.
#include <gtest/gtest.h>
#include <mujoco/mujoco.h>

#include <Eigen/Eigenvalues>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>

#include "rirura/importers/errors.h"
#include "rirura/importers/mjcf.h"
#include "rirura/solvers/mujoco/custom_attributes.h"

namespace rirura {
namespace {

namespace fs = std::filesystem;

std::string data(const std::string& name) {
  return (fs::path(YARVEL_TESTDATA_DIR) / "mjcf" / name).string();
}

struct MjModelDeleter {
  void operator()(mjModel* m) const { mj_deleteModel(m); }
};
std::unique_ptr<mjModel, MjModelDeleter> compile(const std::string& path) {
  char error[1000] = "";
  mjModel* m = mj_loadXML(path.c_str(), nullptr, error, sizeof(error));
  EXPECT_NE(m, nullptr) << path << ": " << error;
  return std::unique_ptr<mjModel, MjModelDeleter>(m);
}

std::string mj_name(const mjModel* m, int type, int id) {
  const char* n = mj_id2name(m, type, id);
  return n ? n : "";
}

Eigen::Vector3d principal(const rz::mat33f& inertia) {
  Eigen::Matrix3d a;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) a(i, j) = inertia(unsigned(i), unsigned(j));
  return Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(a).eigenvalues();
}

class AgainstMuJoCo : public testing::TestWithParam<const char*> {};

// Bodies, DOFs, collision geoms, masses, principal inertias, joint axes and limits agree with
// MuJoCo's compile of the same file.
TEST_P(AgainstMuJoCo, CountsMassesInertiasAndAxesAgree) {
  const std::string path = data(GetParam());
  auto m = compile(path);
  ASSERT_TRUE(m);
  ModelBuilder b;
  const MjcfResult r = add_mjcf(b, path);

  EXPECT_EQ(b.body_count(), m->nbody - 1);
  int dofs = 0;
  for (int j = 0; j < b.joint_count(); ++j) dofs += b.joint_dof_dim[size_t(j)][0] + b.joint_dof_dim[size_t(j)][1];
  EXPECT_EQ(dofs, m->nv);
  int shapes = 0;
  for (int s = 0; s < b.shape_count(); ++s)
    if (!(b.shape_flags[size_t(s)] & int32_t(ShapeFlags::SITE))) ++shapes;
  EXPECT_EQ(shapes, m->ngeom);

  for (int i = 1; i < m->nbody; ++i) {
    // Both keep the file's depth-first body order.
    const std::string name = mj_name(m.get(), mjOBJ_BODY, i);
    const int body = i - 1;
    if (!name.empty()) {
      EXPECT_EQ(r.bodies.at(name), body);
    }
    EXPECT_NEAR(b.body_mass[size_t(body)], m->body_mass[i], 1e-4 * (1 + m->body_mass[i])) << name;
    const Eigen::Vector3d ours = principal(b.body_inertia[size_t(body)]);
    Eigen::Vector3d theirs(m->body_inertia[3 * i], m->body_inertia[3 * i + 1], m->body_inertia[3 * i + 2]);
    std::sort(theirs.data(), theirs.data() + 3);
    for (int k = 0; k < 3; ++k)
      EXPECT_NEAR(ours[k], theirs[k], 1e-4 * (1e-3 + theirs.maxCoeff())) << name << " moment " << k;
  }
  for (int j = 0; j < m->njnt; ++j) {
    const int type = m->jnt_type[j];
    if (type != mjJNT_HINGE && type != mjJNT_SLIDE) continue;
    const std::string name = mj_name(m.get(), mjOBJ_JOINT, j);
    if (name.empty()) continue;
    ASSERT_TRUE(r.joint_dofs.count(name)) << name;
    const int dof = r.joint_dofs.at(name);
    for (int k = 0; k < 3; ++k)
      EXPECT_NEAR(b.joint_axis[size_t(dof)][unsigned(k)], m->jnt_axis[3 * j + k], 1e-5) << name;
    if (m->jnt_limited[j]) {
      EXPECT_NEAR(b.joint_limit_lower[size_t(dof)], m->jnt_range[2 * j], 1e-5) << name;
      EXPECT_NEAR(b.joint_limit_upper[size_t(dof)], m->jnt_range[2 * j + 1], 1e-5) << name;
    }
  }
  EXPECT_EQ(r.actuator_count, m->nu);
  EXPECT_EQ(r.tendon_count, m->ntendon);
  EXPECT_EQ(r.equality_count, m->neq);
}

INSTANTIATE_TEST_SUITE_P(Robots, AgainstMuJoCo,
                         testing::Values("humanoid.xml", "arm26.xml", "slider_crank.xml",
                                         "go1/go1.xml"));

}  // namespace
}  // namespace rirura
