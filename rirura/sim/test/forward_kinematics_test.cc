// Forward kinematics kept for one model gives eval_fk's poses and velocities bit for bit, for
// states it alternates between, arrays replaced in the model and a mask of articulations.
#include <gtest/gtest.h>

#include <cmath>
#include <span>
#include <string>
#include <vector>

#include "rirura/importers/mjcf.h"
#include "rirura/sim/articulation.h"
#include "rirura/sim/model_builder.h"
#include "ruzu/errors.h"

namespace rirura {
namespace {

// A free torso with a hinged arm and a ball-jointed head, and a slider apart.
Model robots() {
  ModelBuilder b;
  b.add_mjcf(R"(<mujoco><worldbody>
      <body name="torso" pos="0 0 1"><freejoint/><geom type="box" size="0.2 0.1 0.3" mass="5"/>
        <body name="arm" pos="0.3 0 0.2"><joint type="hinge" axis="0 1 0"/>
          <geom type="capsule" fromto="0 0 0 0.4 0 0" size="0.04" mass="1"/></body>
        <body name="head" pos="0 0 0.4"><joint type="ball"/>
          <geom type="sphere" size="0.1" pos="0 0 0.1" mass="1"/></body></body>
      <body name="cart" pos="2 0 0.5"><joint type="slide" axis="1 0 0"/>
        <geom type="box" size="0.1 0.1 0.1" mass="1"/></body>
    </worldbody></mujoco>)");
  return b.finalize();
}

// Coordinates and velocities away from rest, varied by `k`.
void move(const Model& m, State& s, float k) {
  std::vector<float> q = m.joint_q.numpy(), qd(size_t(m.joint_dof_count));
  const float a = 0.3f + 0.1f * k;
  q[0] += 0.1f * k, q[2] += 0.05f;
  q[3] = 0.0f, q[4] = std::sin(a / 2), q[5] = 0.0f, q[6] = std::cos(a / 2);  // torso turned
  q[7] = 0.4f - k;                                                           // arm
  q[8] = std::sin(a / 2), q[11] = std::cos(a / 2);                           // head
  q[12] = 0.2f * k;                                                          // cart
  for (size_t d = 0; d < qd.size(); ++d) qd[d] = 0.1f * float(d + 1) - 0.3f * k;
  s.joint_q.assign(std::span<const float>(q));
  s.joint_qd.assign(std::span<const float>(qd));
}

void expect_same_bodies(const State& got, const State& want) {
  const std::vector<rz::transformf> q = got.body_q.numpy(), q_want = want.body_q.numpy();
  const std::vector<rz::spatial_vectorf> qd = got.body_qd.numpy(), qd_want = want.body_qd.numpy();
  ASSERT_EQ(q.size(), q_want.size());
  for (size_t b = 0; b < q.size(); ++b) {
    for (unsigned k = 0; k < 3; ++k) EXPECT_EQ(q[b].p[k], q_want[b].p[k]) << b;
    EXPECT_EQ(q[b].q.x, q_want[b].q.x) << b;
    EXPECT_EQ(q[b].q.w, q_want[b].q.w) << b;
    for (unsigned k = 0; k < 6; ++k) EXPECT_EQ(qd[b][k], qd_want[b][k]) << b << " " << k;
  }
}

TEST(ForwardKinematics, AlternatingStatesGiveEvalFksResults) {
  Model m = robots();
  ForwardKinematics fk(m);
  State a = m.state(), b = m.state(), want = m.state();
  for (int i = 0; i < 5; ++i) {
    State& s = i % 2 == 0 ? a : b;
    move(m, s, float(i));
    fk.eval(s.joint_q, s.joint_qd, s);
    move(m, want, float(i));
    eval_fk(m, want.joint_q, want.joint_qd, want);
    SCOPED_TRACE(i);
    expect_same_bodies(s, want);
    // The torso is where its coordinates put it (not left at rest by a stale launch).
    EXPECT_NEAR(s.body_q.numpy()[0].p[0], 0.1f * float(i), 1e-6f);
  }
  // Coordinates of another state, poses into a third.
  State c = m.state();
  fk.eval(a.joint_q, a.joint_qd, c);
  eval_fk(m, a.joint_q, a.joint_qd, want);
  expect_same_bodies(c, want);
}

TEST(ForwardKinematics, ModelArraysReplacedAfterTheFirstCallAreRead) {
  Model m = robots();
  ForwardKinematics fk(m);
  State s = m.state(), want = m.state();
  move(m, s, 1.0f);
  fk.eval(s.joint_q, s.joint_qd, s);
  // The arm hangs further out, in a new array.
  std::vector<rz::transformf> X_p = m.joint_X_p.numpy();
  X_p[1].p[0] += 0.5f;
  m.joint_X_p = rz::from_values<rz::transformf>(std::span<const rz::transformf>(X_p), &m.device());
  fk.eval(s.joint_q, s.joint_qd, s);
  move(m, want, 1.0f);
  eval_fk(m, want.joint_q, want.joint_qd, want);
  expect_same_bodies(s, want);
}

// Three links from the world: hinge, then a distance joint (or a hinge), then a hinge.
Model chain(bool distance) {
  ModelBuilder b;
  std::vector<int> joints;
  int parent = -1;
  for (int k = 0; k < 3; ++k) {
    ModelBuilder::LinkOptions o;
    o.mass = 1.0f;
    o.inertia = rz::mat33f::identity();
    o.com = rz::vec3f(0.1f, 0.0f, 0.05f * float(k));
    const int link = b.add_link(o);
    if (k == 1 && distance) {
      joints.push_back(b.add_joint_distance(parent, link));
    } else {
      ModelBuilder::AxisJointOptions h;
      h.parent_xform = rz::transformf(rz::vec3f(0.0f, 0.3f, 0.5f), rz::quatf::identity());
      joints.push_back(b.add_joint_revolute(parent, link, h));
    }
    parent = link;
  }
  b.add_articulation(joints);
  return b.finalize();
}

// The velocity conversion of a distance joint below a swinging hinge reads the poses of the
// bodies above it, which the first pass must place; a chain of hinges alone needs no conversion.
TEST(ForwardKinematics, AJointConvertedBelowAnotherSeesItsParentPlaced) {
  for (const bool distance : {true, false}) {
    SCOPED_TRACE(distance);
    const Model m = chain(distance);
    ForwardKinematics fk(m);
    State s = m.state(), want = m.state();
    const float half = 0.2f;
    const std::vector<float> q =
        distance ? std::vector<float>{0.7f, 0.2f, -0.1f,          0.3f, std::sin(half),
                                      0.0f, 0.0f, std::cos(half), -0.4f}
                 : std::vector<float>{0.7f, 0.2f, -0.4f};
    std::vector<float> qd(size_t(m.joint_dof_count));
    for (size_t d = 0; d < qd.size(); ++d) qd[d] = 0.3f * float(d + 1) - 1.0f;
    for (State* t : {&s, &want}) {
      t->joint_q.assign(std::span<const float>(q));
      t->joint_qd.assign(std::span<const float>(qd));
    }
    fk.eval(s.joint_q, s.joint_qd, s);
    eval_fk(m, want.joint_q, want.joint_qd, want);
    expect_same_bodies(s, want);
  }
}

TEST(ForwardKinematics, AMaskLeavesTheOtherArticulationsAlone) {
  Model m = robots();
  ASSERT_EQ(m.articulation_count, 2);
  const rz::array<bool> first = rz::from_values<bool>({true, false}, &m.device());
  ForwardKinematics fk(m, &first);
  State s = m.state(), want = m.state();
  move(m, s, 2.0f);
  move(m, want, 2.0f);
  fk.eval(s.joint_q, s.joint_qd, s);
  eval_fk(m, want.joint_q, want.joint_qd, want, &first);
  expect_same_bodies(s, want);
  EXPECT_EQ(s.body_q.numpy()[3].p[0], m.state().body_q.numpy()[3].p[0]);  // the cart stays
  State wrong = m.state();
  EXPECT_THROW(fk.eval(rz::from_values<float>({0.0f}, &m.device()), wrong.joint_qd, wrong),
               rz::InvalidValue);
}

}  // namespace
}  // namespace rirura
