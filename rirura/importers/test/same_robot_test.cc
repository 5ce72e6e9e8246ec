// One small arm authored as URDF and as MJCF gives the same model through the two importers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rirura/importers/mjcf.h"
#include "rirura/importers/urdf.h"
#include "rirura/sim/model_builder.h"

namespace rirura {
namespace {

std::string robot(const std::string& name) {
  return std::string(YARVEL_SOURCE_DIR) + "/rirura/importers/test/robots/" + name;
}

void expect_near(const rz::transformf& a, const rz::transformf& b, const std::string& what) {
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(a.p[k], b.p[k], 1e-5) << what;
  const float dot = a.q.x * b.q.x + a.q.y * b.q.y + a.q.z * b.q.z + a.q.w * b.q.w;
  EXPECT_NEAR(std::fabs(dot), 1.0f, 1e-5) << what;
}

TEST(SameRobot, UrdfAndMjcfGiveTheSameModel) {
  ModelBuilder u, m;
  UrdfOptions uo;
  uo.floating = false;
  parse_urdf(u, robot("two_link.urdf"), uo);
  MjcfOptions mo;
  mo.floating = false;
  m.add_mjcf(robot("two_link.xml"), mo);

  ASSERT_EQ(u.body_count(), 3);
  ASSERT_EQ(m.body_count(), u.body_count());
  ASSERT_EQ(m.joint_count(), u.joint_count());
  ASSERT_EQ(m.joint_dof_count, u.joint_dof_count);
  ASSERT_EQ(m.shape_count(), u.shape_count());
  for (size_t b = 0; b < size_t(u.body_count()); ++b) {
    const std::string what = "body " + std::to_string(b);
    EXPECT_NEAR(m.body_mass[b], u.body_mass[b], 1e-6) << what;
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(m.body_com[b][k], u.body_com[b][k], 1e-6) << what;
    for (unsigned i = 0; i < 3; ++i)
      for (unsigned j = 0; j < 3; ++j) EXPECT_NEAR(m.body_inertia[b](i, j), u.body_inertia[b](i, j), 1e-7) << what;
    expect_near(m.body_q[b], u.body_q[b], what);
  }
  for (size_t j = 0; j < size_t(u.joint_count()); ++j) {
    const std::string what = "joint " + std::to_string(j);
    EXPECT_EQ(m.joint_type[j], u.joint_type[j]) << what;
    EXPECT_EQ(m.joint_parent[j], u.joint_parent[j]) << what;
    EXPECT_EQ(m.joint_child[j], u.joint_child[j]) << what;
    expect_near(m.joint_X_p[j], u.joint_X_p[j], what);
    expect_near(m.joint_X_c[j], u.joint_X_c[j], what);
  }
  for (size_t d = 0; d < size_t(u.joint_dof_count); ++d) {
    const std::string what = "DOF " + std::to_string(d);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(m.joint_axis[d][k], u.joint_axis[d][k], 1e-6) << what;
    EXPECT_NEAR(m.joint_limit_lower[d], u.joint_limit_lower[d], 1e-6) << what;
    EXPECT_NEAR(m.joint_limit_upper[d], u.joint_limit_upper[d], 1e-6) << what;
    EXPECT_NEAR(m.joint_damping[d], u.joint_damping[d], 1e-6) << what;
  }
  for (size_t s = 0; s < size_t(u.shape_count()); ++s) {
    const std::string what = "shape " + std::to_string(s);
    EXPECT_EQ(m.shape_type[s], u.shape_type[s]) << what;
    EXPECT_EQ(m.shape_body[s], u.shape_body[s]) << what;
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(m.shape_scale[s][k], u.shape_scale[s][k], 1e-6) << what;
    expect_near(m.shape_transform[s], u.shape_transform[s], what);
  }
}

}  // namespace
}  // namespace rirura
