// Dynamics of SolverFeatherstone against closed forms, energy and finite differences.
#include "rirura/solvers/featherstone/solver_featherstone.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <numbers>
#include <vector>

#include "chain_model.h"
#include "native_kernels/articulation/articulation_kernels.h"
#include "rirura/sim/articulation.h"
#include "rirura/sim/articulation_passes.h"
#include "rirura/sim/contacts.h"
#include "rirura/sim/model_builder.h"
#include "ruzu/errors.h"
#include "ruzu/graph.h"
#include "ruzu/launch.h"

namespace rirura {
namespace {

using test::BodySpec;
using test::box_on_plane;
using test::diag3;
using test::joint;
using test::JointSpec;
using test::make_model;
using test::translate;
using test::write_box_ground_contacts;

constexpr double kG = 9.81;

// A chain of `n` unit-length links swinging about y, each link's centre of mass at its middle.
Model pendulum_chain(int n, std::vector<float> angles, float link_inertia = 1.0f / 12.0f) {
  std::vector<BodySpec> bodies(static_cast<size_t>(n));
  std::vector<JointSpec> joints;
  for (int i = 0; i < n; ++i) {
    bodies[size_t(i)].com = rz::vec3f(0, 0, -0.5f);
    bodies[size_t(i)].inertia = diag3(link_inertia, link_inertia, 1e-3f);
    joints.push_back(joint(JointType::REVOLUTE)
                         .child_of(i - 1)
                         .at(i == 0 ? translate(0, 0, 0) : translate(0, 0, -1))
                         .along({{0, 1, 0}})
                         .coords({angles[size_t(i)]}));
  }
  return make_model(bodies, joints);
}

// Kinetic plus potential energy of every body from its pose and centre-of-mass velocity.
double energy(const Model& model, const State& state) {
  const auto q = state.body_q.numpy();
  const auto qd = state.body_qd.numpy();
  const auto com = model.body_com.numpy();
  const auto mass = model.body_mass.numpy();
  const auto inertia = model.body_inertia.numpy();
  double e = 0.0;
  for (size_t b = 0; b < q.size(); ++b) {
    const rz::vec3f c = rz::transform_point(q[b], com[b]);
    const rz::vec3f v(qd[b][0], qd[b][1], qd[b][2]);
    const rz::vec3f w_world(qd[b][3], qd[b][4], qd[b][5]);
    const rz::vec3f w = rz::quat_rotate_inv(q[b].q, w_world);
    e += 0.5 * mass[b] * double(rz::dot(v, v)) + 0.5 * double(rz::dot(w, inertia[b] * w));
    e += mass[b] * kG * c[2];
  }
  return e;
}

double kinetic_energy(const Model& model, const std::vector<float>& qd) {
  State state = model.state();
  const rz::array<float> rates = rz::from_values<float>(std::span<const float>(qd));
  eval_fk(model, model.joint_q, rates, state);
  double e = energy(model, state);
  // Remove the potential part: the same poses at rest.
  const std::vector<float> zero(qd.size(), 0.0f);
  eval_fk(model, model.joint_q, rz::from_values<float>(std::span<const float>(zero)), state);
  return e - energy(model, state);
}

// The mass matrix of the solver's first step, as a dense matrix.
Eigen::MatrixXd mass_matrix(SolverFeatherstone& solver, const Model& model) {
  State a = model.state(), b = model.state();
  solver.step(a, b, nullptr, nullptr, 1e-4f);
  const int d = model.joint_dof_count;
  const auto h = solver.mass_matrices().numpy();
  Eigen::MatrixXd out(d, d);
  for (int i = 0; i < d; ++i)
    for (int j = 0; j < d; ++j) out(i, j) = h[size_t(i * d + j)];
  return out;
}

// A fixed-base tree: revolute, ball, prismatic and a two-angle D6 with a linear axis.
Model mixed_tree() {
  std::vector<BodySpec> bodies(4);
  bodies[0] = {.mass = 2.0f, .com = {0.1f, 0, -0.4f}, .inertia = diag3(0.2f, 0.3f, 0.1f)};
  bodies[1] = {.mass = 1.5f, .com = {0, 0.2f, -0.3f}, .inertia = diag3(0.05f, 0.07f, 0.09f)};
  bodies[2] = {.mass = 0.7f, .com = {0.1f, 0.1f, 0}, .inertia = diag3(0.01f, 0.02f, 0.03f)};
  bodies[3] = {.mass = 1.1f, .com = {0, 0.3f, 0.1f}, .inertia = diag3(0.04f, 0.02f, 0.05f)};
  const float s = std::sin(0.2f), c = std::cos(0.2f);
  const std::vector<JointSpec> joints = {
      joint(JointType::REVOLUTE).along({{0, 1, 0}}).coords({0.4f}),
      joint(JointType::BALL).child_of(0).at(translate(0, 0, -0.8f)).coords({s, 0, 0, c}),
      joint(JointType::PRISMATIC)
          .child_of(1)
          .at(translate(0.2f, 0, -0.5f))
          .along({{0, 0, 1}})
          .coords({0.3f}),
      joint(JointType::D6)
          .child_of(0)
          .at(translate(0.3f, 0, 0))
          .along({{1, 0, 0}, {1, 0, 0}, {0, 0, 1}})
          .d6(1, 2)
          .coords({0.1f, 0.5f, -0.3f}),
  };
  return make_model(bodies, joints);
}

TEST(SolverFeatherstone, MassMatrixIsSymmetricPositiveDefiniteAndTheKineticEnergyHessian) {
  Model model = mixed_tree();
  SolverFeatherstone solver(model);
  const Eigen::MatrixXd h = mass_matrix(solver, model);
  const int d = model.joint_dof_count;
  ASSERT_EQ(d, 8);
  EXPECT_LT((h - h.transpose()).norm(), 1e-5 * h.norm());
  EXPECT_GT(Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(h).eigenvalues().minCoeff(), 1e-4);
  // The kinetic energy is 1/2 qd^T H qd: its second differences are H.
  for (int i = 0; i < d; ++i) {
    for (int j = 0; j < d; ++j) {
      auto ke = [&](double si, double sj) {
        std::vector<float> qd(size_t(d), 0.0f);
        qd[size_t(i)] += float(si);
        qd[size_t(j)] += float(sj);
        return kinetic_energy(model, qd);
      };
      const double hessian = (ke(1, 1) - ke(1, -1) - ke(-1, 1) + ke(-1, -1)) / 4.0;
      EXPECT_NEAR(h(i, j), hessian, 2e-4 * (1.0 + std::abs(hessian))) << i << "," << j;
    }
  }
  // The library's articulation matrices: the same H, and Jacobian columns that are the velocities
  // of the bodies' frame origins (and their angular velocities) under one unit joint rate.
  State state = model.state();
  eval_fk(model, model.joint_q, model.joint_qd, state);
  const ArticulationMatrices m = eval_articulation_matrices(model, state).at(0);
  ASSERT_EQ(m.links, 4);
  ASSERT_EQ(m.dofs, d);
  for (int i = 0; i < d; ++i)
    for (int j = 0; j < d; ++j)
      EXPECT_NEAR(m.mass[size_t(i * d + j)], h(i, j), 1e-5) << i << "," << j;
  const auto com = model.body_com.numpy();
  for (int c = 0; c < d; ++c) {
    std::vector<float> unit(size_t(d), 0.0f);
    unit[size_t(c)] = 1.0f;
    eval_fk(model, model.joint_q, rz::from_values<float>(std::span<const float>(unit)), state);
    const auto pose = state.body_q.numpy();
    const auto vel = state.body_qd.numpy();
    for (size_t b = 0; b < 4; ++b) {
      const rz::vec3f w(vel[b][3], vel[b][4], vel[b][5]);
      const rz::vec3f v_com(vel[b][0], vel[b][1], vel[b][2]);
      const rz::vec3f v = v_com + rz::cross(w, pose[b].p - rz::transform_point(pose[b], com[b]));
      for (int r = 0; r < 6; ++r) {
        EXPECT_NEAR(m.jacobian[(6 * b + size_t(r)) * size_t(d) + size_t(c)],
                    r < 3 ? v[r] : w[r - 3], 1e-5)
            << "body " << b << " row " << r << " dof " << c;
      }
    }
  }
}

// Joint accelerations of one tiny step of the undamped double pendulum, against the
// Euler-Lagrange equations with H from the solver and its derivatives by finite differences.
TEST(SolverFeatherstone, AccelerationsSatisfyTheEulerLagrangeEquations) {
  const std::vector<float> q0 = {0.7f, -0.4f}, qd0 = {1.3f, -0.6f};
  auto h_at = [&](const std::vector<float>& q) {
    Model model = pendulum_chain(2, q);
    SolverFeatherstone solver(model);
    return mass_matrix(solver, model);
  };
  auto potential = [&](const std::vector<float>& q) {
    Model model = pendulum_chain(2, q);
    State state = model.state();
    eval_fk(model, model.joint_q, model.joint_qd, state);
    return energy(model, state);
  };
  Model model = pendulum_chain(2, q0);
  model.joint_qd.assign(std::span<const float>(qd0));
  SolverFeatherstone solver(model, {.angular_damping = 0.0f});
  State in = model.state(), out = model.state();
  const float dt = 1e-3f;
  solver.step(in, out, nullptr, nullptr, dt);
  const auto qd1 = out.joint_qd.numpy();
  Eigen::Vector2d qdd_solver((qd1[0] - qd0[0]) / dt, (qd1[1] - qd0[1]) / dt);

  const double eps = 1e-3;
  const Eigen::Matrix2d h = h_at(q0);
  const Eigen::Vector2d qd(qd0[0], qd0[1]);
  Eigen::Vector2d rhs = Eigen::Vector2d::Zero();
  Eigen::Matrix2d dh_dt = Eigen::Matrix2d::Zero();
  for (int k = 0; k < 2; ++k) {
    std::vector<float> plus = q0, minus = q0;
    plus[size_t(k)] += float(eps);
    minus[size_t(k)] -= float(eps);
    const Eigen::Matrix2d dh = (h_at(plus) - h_at(minus)) / (2 * eps);
    dh_dt += dh * qd[k];
    // dT/dq_k - dV/dq_k
    rhs[k] += 0.5 * qd.dot(dh * qd) - (potential(plus) - potential(minus)) / (2 * eps);
  }
  rhs -= dh_dt * qd;
  const Eigen::Vector2d qdd_lagrange = h.ldlt().solve(rhs);
  for (int k = 0; k < 2; ++k) {
    EXPECT_NEAR(qdd_solver[k], qdd_lagrange[k], 2e-2 * (1.0 + std::abs(qdd_lagrange[k]))) << k;
  }
}

// A floating base (FREE, centre of mass off its frame) carrying a revolute and a ball joint.
Model floating_tree() {
  std::vector<BodySpec> bodies(3);
  bodies[0] = {.mass = 3.0f, .com = {0.05f, -0.1f, 0.02f}, .inertia = diag3(0.3f, 0.2f, 0.4f)};
  bodies[1] = {.mass = 1.2f, .com = {0, 0, -0.3f}, .inertia = diag3(0.06f, 0.05f, 0.02f)};
  bodies[2] = {.mass = 0.8f, .com = {0.2f, 0.1f, 0}, .inertia = diag3(0.02f, 0.03f, 0.01f)};
  const float s = std::sin(0.3f), c = std::cos(0.3f);
  const std::vector<JointSpec> joints = {
      joint(JointType::FREE).coords({0.4f, -0.3f, 1.2f, 0, s, 0, c}),
      joint(JointType::REVOLUTE)
          .child_of(0)
          .at(translate(0.3f, 0, -0.2f))
          .along({{1, 0, 0}})
          .coords({0.6f}),
      joint(JointType::BALL).child_of(1).at(translate(0, 0, -0.6f)).coords({0, 0, s, c}),
  };
  return make_model(bodies, joints);
}

// The solver's internal velocities (FREE and DISTANCE joints as twists about the world origin)
// of a state's public ones at its poses.
std::vector<float> internal_rates(const Model& model, const State& state) {
  rz::array<float> out = rz::zeros<float>({model.joint_dof_count});
  rz::launch(
      native_kernels::articulation_kernels().convert_free_distance_joint_qd_public_to_internal,
      model.joint_count,
      {model.joint_type, model.joint_parent, model.joint_child, model.joint_qd_start,
       model.joint_X_p, state.body_q, model.body_com, state.joint_qd, out});
  return out.numpy();
}

// Inverse dynamics at the accelerations of one forward step, taken as finite differences of the
// step's velocities, gives back the joint forces applied during that step: the outward pass with
// those accelerations and the inward sum tau = S^T f over each joint's subtree. A floating base
// takes no force (its applied force is zero), so its six sums vanish.
TEST(SolverFeatherstone, InverseDynamicsOfTheStepAccelerationsGivesBackTheAppliedForces) {
  struct Case {
    const char* name;
    Model model;
    std::vector<float> qd0, applied;
  };
  Case cases[] = {
      {"fixed base",
       mixed_tree(),
       {0.9f, -0.4f, 0.7f, 0.3f, 0.5f, -0.6f, 0.8f, -0.2f},
       {1.5f, -0.8f, 0.3f, 0.6f, 4.0f, -0.5f, 0.2f, 0.9f}},
      {"floating base",
       floating_tree(),
       {0.3f, -0.2f, 0.5f, 0.7f, -0.4f, 0.9f, 1.1f, 0.4f, -0.8f, 0.6f},
       {0, 0, 0, 0, 0, 0, 2.5f, -0.7f, 0.4f, 0.3f}},
  };
  for (Case& c : cases) {
    Model& model = c.model;
    model.joint_qd.assign(std::span<const float>(c.qd0));
    Control control = model.control();
    control.joint_f.assign(std::span<const float>(c.applied));
    SolverFeatherstone solver(model, {.angular_damping = 0.0f});
    State in = model.state(), out = model.state();
    eval_fk(model, in.joint_q, in.joint_qd, in);
    // Short: the internal rates of a floating base are read at the poses before and after the
    // step, which leaves differences of order dt in the base's sums.
    const float dt = 1e-4f;
    solver.step(in, out, &control, nullptr, dt);
    const std::vector<float> v0 = internal_rates(model, in), v1 = internal_rates(model, out);
    std::vector<float> qdd(v0.size());
    for (size_t d = 0; d < v0.size(); ++d) qdd[d] = (v1[d] - v0[d]) / dt;

    const ArticulationPasses passes(model);
    passes.update_inertia(model);
    passes.eval_fk(model, model.joint_q);
    passes.eval_id(model, model.joint_q, rz::from_values<float>(std::span<const float>(v0)),
                   rz::from_values<float>(std::span<const float>(qdd)));
    std::vector<rz::spatial_vectorf> f = passes.body_f_s.numpy();
    const auto s = passes.joint_S_s.numpy();
    const auto parent = model.joint_parent.numpy(), child = model.joint_child.numpy();
    const auto start = model.joint_qd_start.numpy();
    for (int j = model.joint_count - 1; j >= 0; --j) {
      const rz::spatial_vectorf subtree = f[size_t(child[size_t(j)])];
      for (int d = start[size_t(j)]; d < start[size_t(j) + 1]; ++d) {
        const double tau = rz::dot(s[size_t(d)], subtree), want = c.applied[size_t(d)];
        EXPECT_NEAR(tau, want, 2e-2 * (1.0 + std::abs(want))) << c.name << " dof " << d;
      }
      if (parent[size_t(j)] >= 0)
        f[size_t(parent[size_t(j)])] = f[size_t(parent[size_t(j)])] + subtree;
    }
    // The step really accelerates: gravity and the velocity terms are not small.
    double largest = 0.0;
    for (float a : qdd) largest = std::max(largest, double(std::abs(a)));
    EXPECT_GT(largest, 5.0) << c.name;
  }
}

TEST(SolverFeatherstone, SmallPendulumPeriodMatchesTheory) {
  const float amplitude = 0.05f;
  Model model = pendulum_chain(1, {amplitude});
  SolverFeatherstone solver(model, {.angular_damping = 0.0f});
  State a = model.state(), b = model.state();
  const double dt = 1e-3;
  std::vector<double> crossings;
  double prev = amplitude;
  for (int i = 1; i <= 10000; ++i) {
    solver.step(a, b, nullptr, nullptr, float(dt));
    std::swap(a, b);
    const double q = a.joint_q.numpy()[0];
    if (prev > 0 && q <= 0) crossings.push_back((i - 1 + prev / (prev - q)) * dt);
    prev = q;
  }
  ASSERT_GE(crossings.size(), 5u);
  const double period = (crossings.back() - crossings.front()) / double(crossings.size() - 1);
  const double inertia = 1.0 / 12.0 + 0.25;  // about the pivot
  const double theory =
      2 * std::numbers::pi * std::sqrt(inertia / (kG * 0.5)) * (1 + amplitude * amplitude / 16.0);
  EXPECT_NEAR(period, theory, 0.005 * theory);
}

TEST(SolverFeatherstone, UndampedDoublePendulumEnergyDriftIsBounded) {
  Model model = pendulum_chain(2, {1.2f, -0.5f});
  SolverFeatherstone solver(model, {.angular_damping = 0.0f});
  State a = model.state(), b = model.state();
  eval_fk(model, a.joint_q, a.joint_qd, a);
  const double e0 = energy(model, a);
  double worst = 0.0;
  for (int i = 0; i < 10000; ++i) {  // 10 s
    solver.step(a, b, nullptr, nullptr, 1e-3f);
    std::swap(a, b);
    worst = std::max(worst, std::abs(energy(model, a) - e0));
  }
  // Semi-implicit Euler keeps the energy error bounded: well under 2 % of m g l.
  EXPECT_LT(worst, 0.02 * 2 * kG);
}

TEST(SolverFeatherstone, MimicJointFollowsItsLeaderAndTheEnergyHolds) {
  Model model = pendulum_chain(2, {0.8f, 0.8f});
  model.joint_mimic_joint.assign(std::span<const int32_t>(std::vector<int32_t>{-1, 0}));
  SolverFeatherstone solver(model, {.angular_damping = 0.0f});
  State a = model.state(), b = model.state();
  eval_fk(model, a.joint_q, a.joint_qd, a);
  const double e0 = energy(model, a);
  double worst_energy = 0.0, worst_gap = 0.0;
  for (int i = 0; i < 3000; ++i) {
    solver.step(a, b, nullptr, nullptr, 1e-3f);
    std::swap(a, b);
    const auto q = a.joint_q.numpy();
    worst_gap = std::max(worst_gap, double(std::abs(q[1] - q[0])));
    worst_energy = std::max(worst_energy, std::abs(energy(model, a) - e0));
  }
  EXPECT_LT(worst_gap, 1e-4);
  EXPECT_LT(worst_energy, 0.02 * 2 * kG);
  // The pair moves: it is not held by the follower's unit diagonal.
  EXPECT_GT(std::abs(a.joint_q.numpy()[0] - 0.8f), 0.1f);
}

TEST(SolverFeatherstone, FreeBodyFollowsTheBallisticTrajectoryAndKeepsItsSpin) {
  BodySpec body{.mass = 2.0f, .com = {0.1f, 0.2f, 0.3f}, .inertia = diag3(0.1f, 0.1f, 0.1f)};
  const std::vector<JointSpec> joints = {
      joint(JointType::FREE).coords({0, 0, 1, 0, 0, 0, 1}).rates({1, 0, 2, 0, 0, 3})};
  Model model = make_model({body}, joints);
  SolverFeatherstone solver(model, {.angular_damping = 0.0f});
  State a = model.state(), b = model.state();
  eval_fk(model, a.joint_q, a.joint_qd, a);
  const rz::vec3f c0 = rz::transform_point(a.body_q.numpy()[0], body.com);
  const int steps = 500;
  const double dt = 2e-3;
  for (int i = 0; i < steps; ++i) {
    solver.step(a, b, nullptr, nullptr, float(dt));
    std::swap(a, b);
  }
  const rz::transformf pose = a.body_q.numpy()[0];
  const rz::vec3f c = rz::transform_point(pose, body.com);
  const double t = steps * dt;
  // Semi-implicit Euler: v_n = v_0 + n dt g, x_n = x_0 + n dt v_0 + dt^2 g n (n + 1) / 2.
  const double drop = -kG * dt * dt * steps * (steps + 1) / 2.0;
  EXPECT_NEAR(c[0], c0[0] + 1.0 * t, 1e-4);
  EXPECT_NEAR(c[1], c0[1], 1e-4);
  EXPECT_NEAR(c[2], c0[2] + 2.0 * t + drop, 1e-3);
  EXPECT_NEAR(c[2], c0[2] + 2.0 * t - 0.5 * kG * t * t, kG * dt * t);
  const auto qd = a.joint_qd.numpy();
  EXPECT_NEAR(qd[0], 1.0, 1e-4);
  EXPECT_NEAR(qd[2], 2.0 - kG * t, 1e-3);
  EXPECT_NEAR(qd[5], 3.0, 1e-4);
  // Turned about z by 3 t.
  EXPECT_NEAR(std::atan2(pose.q.z, pose.q.w) * 2.0, std::remainder(3.0 * t, 2 * std::numbers::pi),
              1e-3);
}

TEST(SolverFeatherstone, BoxRestingOnThePlaneStaysPut) {
  const rz::vec3f half(0.2f, 0.15f, 0.1f);
  const float mass = 1.0f;
  Model model = box_on_plane(half, mass);
  SolverFeatherstone solver(model);
  Contacts contacts(8, 0);
  State a = model.state(), b = model.state();
  eval_fk(model, a.joint_q, a.joint_qd, a);
  auto run = [&](int steps) {
    for (int i = 0; i < steps; ++i) {
      write_box_ground_contacts(a, half, contacts);
      solver.step(a, b, nullptr, &contacts, 1e-3f);
      std::swap(a, b);
    }
    return a.body_q.numpy()[0];
  };
  // Penalty gains inside the explicit-damping stability bounds of a 1 ms step.
  const rz::transformf settled = run(1000);
  // The penalty contact carries the weight with a small sink.
  EXPECT_NEAR(settled.p[2], half[2] - mass * kG / (4 * 2e4f), 5e-4f);
  const rz::transformf later = run(10000);
  for (unsigned i = 0; i < 3; ++i) EXPECT_NEAR(later.p[i], settled.p[i], 1e-3f) << i;
  EXPECT_NEAR(std::abs(later.q.w), 1.0f, 1e-4f);
}

TEST(SolverFeatherstone, NotifiedInertiaChangesReachTheMassMatrix) {
  Model model = pendulum_chain(1, {0.2f});
  SolverFeatherstone solver(model, {.update_mass_matrix_interval = 1000});
  const double before = mass_matrix(solver, model)(0, 0);
  EXPECT_NEAR(before, 1.0 / 12.0 + 0.25, 1e-5);
  model.body_mass.fill_(2.0f);
  EXPECT_NEAR(mass_matrix(solver, model)(0, 0), before, 1e-6);  // not notified, not rebuilt
  solver.notify_model_changed(uint32_t(ModelFlags::BODY_INERTIAL_PROPERTIES));
  EXPECT_NEAR(mass_matrix(solver, model)(0, 0), 1.0 / 12.0 + 0.5, 1e-5);
}

TEST(SolverFeatherstone, APeriodOfSubstepsReplaysAsOneGraph) {
  // 16 substeps of a 20 ms period, stepped directly and replayed from one captured graph.
  Model model = pendulum_chain(2, {0.9f, -0.3f});
  const float dt = 0.02f / 16;
  SolverFeatherstone direct(model), captured(model);
  State a = model.state(), b = model.state(), c = model.state(), d = model.state();
  for (int i = 0; i < 16 * 5; ++i) {
    direct.step(a, b, nullptr, nullptr, dt);
    std::swap(a, b);
  }
  rz::capture_begin(model.device());
  for (int i = 0; i < 16; ++i) {
    captured.step(c, d, nullptr, nullptr, dt);
    std::swap(c, d);
  }
  const std::shared_ptr<rz::Graph> period = rz::capture_end(model.device());
  EXPECT_EQ(c.joint_q.numpy(), model.joint_q.numpy());  // recorded, not run
  for (int i = 0; i < 5; ++i) rz::capture_launch(*period);
  EXPECT_EQ(c.joint_q.numpy(), a.joint_q.numpy());
  EXPECT_EQ(c.joint_qd.numpy(), a.joint_qd.numpy());
}

// With contacts a substep is two launches around the contact forces; recorded, each keeps its
// own stages. The graph is recorded while the buffer is still empty: the replay applies the
// contacts written since.
TEST(SolverFeatherstone, APeriodWithContactsReplaysAsOneGraph) {
  const rz::vec3f half(0.2f, 0.15f, 0.1f);
  Model model = box_on_plane(half, 1.0f);
  Contacts contacts(8, 0);
  State a = model.state(), b = model.state(), c = model.state(), d = model.state();
  eval_fk(model, a.joint_q, a.joint_qd, a);
  SolverFeatherstone direct(model), captured(model);
  const float dt = 0.02f / 16;
  rz::capture_begin(model.device());
  for (int i = 0; i < 16; ++i) {
    captured.step(c, d, nullptr, &contacts, dt);
    std::swap(c, d);
  }
  const std::shared_ptr<rz::Graph> period = rz::capture_end(model.device());
  write_box_ground_contacts(a, half, contacts);
  for (int i = 0; i < 16; ++i) {
    direct.step(a, b, nullptr, &contacts, dt);
    std::swap(a, b);
  }
  rz::capture_launch(*period);
  EXPECT_NE(a.joint_q.numpy(), model.joint_q.numpy());
  EXPECT_EQ(c.joint_q.numpy(), a.joint_q.numpy());
  EXPECT_EQ(c.joint_qd.numpy(), a.joint_qd.numpy());
}

// A buffer holding more contacts than at the last step: the step applies every one of them, as
// a solver stepping that buffer first does.
TEST(SolverFeatherstone, EveryContactOfAGrowingCountIsApplied) {
  const rz::vec3f half(0.2f, 0.15f, 0.1f);
  Model model = box_on_plane(half, 1.0f);
  Contacts contacts(8, 0);
  State a = model.state(), b = model.state(), c = model.state();
  eval_fk(model, a.joint_q, a.joint_qd, a);
  write_box_ground_contacts(a, half, contacts);
  ASSERT_EQ(contacts.rigid_contact_count.numpy()[0], 4);
  SolverFeatherstone stepped(model), fresh(model);
  contacts.rigid_contact_count.fill_(1);
  stepped.step(a, b, nullptr, &contacts, 1e-3f);
  contacts.rigid_contact_count.fill_(4);
  stepped.step(b, a, nullptr, &contacts, 1e-3f);
  fresh.step(b, c, nullptr, &contacts, 1e-3f);
  EXPECT_EQ(a.joint_q.numpy(), c.joint_q.numpy());
  EXPECT_EQ(a.joint_qd.numpy(), c.joint_qd.numpy());
}

// The single-pass step runs the operations of the staged launches in their order: the staged
// step (taken when the parent forces are observed) gives the same bits, on a floating tree and
// a fixed-base arm with drives, a kinematic body and a mass matrix kept for three steps.
TEST(SolverFeatherstone, SinglePassAndStagedStepsAgreeBitForBit) {
  std::vector<BodySpec> bodies(5);
  bodies[0] = {.mass = 3.0f, .com = {0.05f, 0, 0}, .inertia = diag3(0.2f, 0.3f, 0.4f)};
  bodies[1] = {.mass = 0.5f, .com = {0, 0, -0.2f}};
  bodies[2] = {.mass = 0.4f, .com = {0.1f, 0, 0}};
  bodies[3] = {.mass = 1.0f, .com = {0, 0, -0.3f}};
  bodies[4] = {.mass = 0.6f, .com = {0, 0.1f, 0}, .flags = 2};
  const float s = std::sin(0.3f), c = std::cos(0.3f);
  const std::vector<JointSpec> joints = {
      joint(JointType::FREE).coords({0, 0, 1, 0, 0, 0, 1}).rates({0.1f, 0, 0.2f, 0.3f, 0.1f, 0}),
      joint(JointType::REVOLUTE)
          .child_of(0)
          .at(translate(0.2f, 0.1f, 0))
          .along({{1, 0, 0}})
          .coords({0.3f})
          .rates({1.0f}),
      joint(JointType::BALL).child_of(1).at(translate(0, 0, -0.4f)).coords({s, 0, 0, c}),
      joint(JointType::REVOLUTE).at(translate(2, 0, 1)).along({{0, 1, 0}}).coords({0.5f}),
      joint(JointType::PRISMATIC)
          .child_of(3)
          .at(translate(0, 0, -0.6f))
          .along({{0, 0, 1}})
          .coords({0.1f})
          .rates({0.5f}),
  };
  Model model = make_model(bodies, joints, {0, 3});
  std::vector<float> ke(12, 0.0f), kd(12, 0.0f), target(14, 0.0f);
  ke[6] = 50.0f, kd[6] = 2.0f, ke[10] = 20.0f, target[7] = 0.1f, target[12] = -0.2f;
  model.joint_target_ke.assign(std::span<const float>(ke));
  model.joint_target_kd.assign(std::span<const float>(kd));
  model.joint_target_q.assign(std::span<const float>(target));
  const SolverFeatherstoneOptions options{.update_mass_matrix_interval = 3};
  SolverFeatherstone single(model, options), staged(model, options);
  SolverBase::Observables observed =
      staged.observables({SolverBase::ObservableKind::BODY_PARENT_F});
  State a = model.state(), b = model.state(), c_in = model.state(), c_out = model.state();
  for (int i = 0; i < 40; ++i) {
    single.step(a, b, nullptr, nullptr, 2e-3f);
    std::swap(a, b);
    staged.step(c_in, c_out, nullptr, nullptr, 2e-3f, &observed);
    std::swap(c_in, c_out);
  }
  EXPECT_NE(a.joint_q.numpy(), model.joint_q.numpy());
  EXPECT_EQ(a.joint_q.numpy(), c_in.joint_q.numpy());
  EXPECT_EQ(a.joint_qd.numpy(), c_in.joint_qd.numpy());
  EXPECT_EQ(a.body_q.numpy(), c_in.body_q.numpy());
  EXPECT_EQ(a.body_qd.numpy(), c_in.body_qd.numpy());
}

// The single-pass step checks an articulation's indices once and then reads its arrays directly;
// a model changed after the solver was made so that some access would leave its array still
// stops at the runtime's bounds check, and an index that counts from the end still counts.
TEST(SolverFeatherstoneDeathTest, AccessesOutsideTheArraysStillStopAtTheBoundsCheck) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* change;
    void (*apply)(Model& model);
  };
  Case cases[] = {
      {"a child beyond the bodies",
       [](Model& m) {
         m.joint_child.assign(std::span<const int32_t>(std::vector{0, 2}));
       }},
      {"a joint's degrees of freedom beyond the arrays",
       [](Model& m) {
         m.joint_qd_start.assign(std::span<const int32_t>(std::vector{0, 1, 3}));
       }},
      {"a world without gravity",
       [](Model& m) {
         m.body_world.assign(std::span<const int32_t>(std::vector{0, 1}));
       }},
      {"fewer joint axes than degrees of freedom",
       [](Model& m) { m.joint_axis = rz::zeros<rz::vec3f>({1}); }},
      {"fewer position targets than coordinates",
       [](Model& m) { m.joint_target_q = rz::zeros<float>({1}); }},
      {"a revolute joint counting two axes",
       [](Model& m) {
         m.joint_dof_dim.assign(std::span<const int32_t>(std::vector{0, 1, 0, 2}));
       }},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.change);
    Model model = pendulum_chain(2, {0.4f, 0.2f});
    SolverFeatherstone solver(model);
    c.apply(model);
    State a = model.state(), b = model.state();
    EXPECT_DEATH(solver.step(a, b, nullptr, nullptr, 1e-3f),
                 "Assertion failed: 'i >= -arr.shape\\[0\\] && i < arr.shape\\[0\\]'");
  }

  Model counted = pendulum_chain(2, {0.4f, 0.2f}), plain = pendulum_chain(2, {0.4f, 0.2f});
  counted.body_world.assign(std::span<const int32_t>(std::vector{0, -1}));
  SolverFeatherstone from_end(counted), direct(plain);
  State a = counted.state(), b = counted.state(), c = plain.state(), d = plain.state();
  for (int i = 0; i < 3; ++i) {
    from_end.step(a, b, nullptr, nullptr, 1e-3f);
    std::swap(a, b);
    direct.step(c, d, nullptr, nullptr, 1e-3f);
    std::swap(c, d);
  }
  EXPECT_EQ(a.joint_q.numpy(), c.joint_q.numpy());
  EXPECT_EQ(a.body_qd.numpy(), c.body_qd.numpy());
}

// A step keeps the poses of the coordinates it ended on for the next one; coordinates the caller
// writes, and joint frames changed and notified, are not served from them: the step then gives
// the bits of a new solver's first step.
TEST(SolverFeatherstone, KeptPosesGiveWayToWrittenCoordinatesAndNotifiedJointChanges) {
  struct Case {
    const char* change;
    void (*apply)(Model& model, State& state, SolverFeatherstone& solver);
  };
  Case cases[] = {
      {"coordinates written back to the model's",
       [](Model& model, State& state, SolverFeatherstone&) {
         state.joint_q.assign(model.joint_q);
       }},
      {"a joint frame moved and notified",
       [](Model& model, State&, SolverFeatherstone& solver) {
         const std::vector<rz::transformf> frames = {translate(0, 0, 0), translate(0.3f, 0, -0.7f)};
         model.joint_X_p.assign(std::span<const rz::transformf>(frames));
         solver.notify_model_changed(uint32_t(ModelFlags::JOINT_PROPERTIES));
       }},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.change);
    Model model = pendulum_chain(2, {0.9f, -0.3f});
    SolverFeatherstone solver(model);
    State a = model.state(), b = model.state();
    for (int i = 0; i < 5; ++i) {
      solver.step(a, b, nullptr, nullptr, 1e-3f);
      std::swap(a, b);
    }
    c.apply(model, a, solver);
    SolverFeatherstone fresh(model);
    State expected = model.state();
    fresh.step(a, expected, nullptr, nullptr, 1e-3f);
    solver.step(a, b, nullptr, nullptr, 1e-3f);
    EXPECT_EQ(b.joint_q.numpy(), expected.joint_q.numpy());
    EXPECT_EQ(b.joint_qd.numpy(), expected.joint_qd.numpy());
    EXPECT_EQ(b.body_q.numpy(), expected.body_q.numpy());
  }
}

TEST(SolverFeatherstone, StatesThatDoNotFitTheModelAreRefused) {
  Model model = pendulum_chain(2, {0.0f, 0.0f});
  Model other = pendulum_chain(1, {0.0f});
  SolverFeatherstone solver(model);
  State good = model.state(), bad = other.state();
  Control control = other.control();
  struct Case {
    const State* in;
    State* out;
    const Control* control;
    const char* message;
  };
  for (const Case& c :
       {Case{&bad, &good, nullptr, "state_in.joint_q must have 2 entries, got 1"},
        Case{&good, &bad, nullptr, "state_out.joint_q must have 2 entries, got 1"},
        Case{&good, &good, &control, "control.joint_f must have 2 entries, got 1"}}) {
    try {
      solver.step(*c.in, *c.out, c.control, nullptr, 1e-3f);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const rz::InvalidValue& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// A pendulum on a revolute joint and a floating box, made by the model builder and finalised.
TEST(SolverFeatherstone, BuiltAndFinalisedRobotsMoveUnderGravity) {
  ModelBuilder builder;
  ModelBuilder::LinkOptions link;
  link.mass = 1.0f;
  link.com = rz::vec3f(0, 0, -0.5f);
  link.inertia = diag3(1.0f / 12, 1.0f / 12, 1e-3f);
  const int arm = builder.add_link(link);
  ModelBuilder::AxisJointOptions hinge;
  hinge.axis = ModelBuilder::AxisSpec(AxisLike(rz::vec3f(0, 1, 0)));
  const int joint = builder.add_joint_revolute(-1, arm, hinge);
  builder.add_articulation({joint});
  ModelBuilder::LinkOptions box;
  box.mass = 2.0f;
  box.inertia = diag3(0.1f, 0.1f, 0.1f);
  box.xform = rz::transformf(rz::vec3f(3, 0, 1), rz::quatf::identity());
  builder.add_body(box);
  Model model = builder.finalize();
  ASSERT_EQ(model.joint_count, 2);
  ASSERT_EQ(model.articulation_count, 2);
  std::vector<float> q = model.joint_q.numpy();
  q[0] = 0.05f;  // the pendulum's angle
  model.joint_q.assign(std::span<const float>(q));
  SolverFeatherstone solver(model, {.angular_damping = 0.0f});
  State a = model.state(), b = model.state();
  eval_fk(model, a.joint_q, a.joint_qd, a);
  const float box_z0 = a.body_q.numpy()[1].p[2];
  double first_crossing = -1.0, prev = 0.05;
  const double dt = 1e-3;
  for (int i = 1; i <= 500; ++i) {
    solver.step(a, b, nullptr, nullptr, float(dt));
    std::swap(a, b);
    const double angle = a.joint_q.numpy()[0];
    if (first_crossing < 0 && prev > 0 && angle <= 0) first_crossing = i * dt;
    prev = angle;
  }
  // A quarter period of the pendulum, and the box falls freely.
  const double period = 2 * std::numbers::pi * std::sqrt((1.0 / 12 + 0.25) / (kG * 0.5));
  EXPECT_NEAR(first_crossing, period / 4, 2e-3);
  const double drop = kG * dt * dt * 500 * 501 / 2;
  EXPECT_NEAR(a.body_q.numpy()[1].p[2], box_z0 - drop, 1e-3);
  EXPECT_NEAR(a.body_q.numpy()[1].p[0], 3.0f, 1e-5f);
}

TEST(SolverFeatherstone, ParentForceObservableCarriesTheWeightAndTheSwing) {
  // Hanging at rest the joint carries the weight; released horizontally it carries m (a + g)
  // with the centre of mass accelerating down at L alpha, alpha = m g L / I about the pivot.
  const double inertia = 1.0 / 12 + 0.25, alpha = kG * 0.5 / inertia;
  struct Case {
    float angle;
    double want_z;
  };
  for (const Case& c : {Case{0.0f, kG}, Case{float(std::numbers::pi / 2), kG - 0.5 * alpha}}) {
    Model model = pendulum_chain(1, {c.angle});
    SolverFeatherstone solver(model, {.angular_damping = 0.0f});
    State a = model.state(), b = model.state();
    SolverBase::Observables observed =
        solver.observables({SolverBase::ObservableKind::BODY_PARENT_F});
    solver.step(a, b, nullptr, nullptr, 1e-4f, &observed);
    const auto f = rz::array<rz::spatial_vectorf>(
                       observed.values.at(SolverBase::ObservableKind::BODY_PARENT_F.value))
                       .numpy()[0];
    EXPECT_NEAR(f[2], c.want_z, 1e-3) << c.angle;
    EXPECT_NEAR(f[4], 0.0, 1e-3) << c.angle;  // no moment about the hinge axis
  }
  EXPECT_THROW(SolverFeatherstone(pendulum_chain(1, {0.0f}))
                   .observables({SolverBase::ObservableKind::CONTACT_F}),
               rz::InvalidValue);
}

TEST(SolverFeatherstone, RejectsAJointBeforeItsAncestor) {
  Model model = pendulum_chain(2, {0.0f, 0.0f});
  model.joint_ancestor = rz::from_values<int32_t>(std::vector<int32_t>{1, -1});
  try {
    SolverFeatherstone solver(model);
    ADD_FAILURE() << "accepted";
  } catch (const rz::InvalidValue& e) {
    EXPECT_STREQ(e.what(),
                 "joint 0 of articulation 0 must come after its ancestor joint 1 within the "
                 "articulation");
  }
}

TEST(SolverFeatherstone, RejectsAMassMatrixIntervalBelowOne) {
  Model model = pendulum_chain(1, {0.0f});
  EXPECT_THROW(
      {
        try {
          SolverFeatherstone solver(model, {.update_mass_matrix_interval = 0});
        } catch (const rz::InvalidValue& e) {
          EXPECT_STREQ(e.what(), "update_mass_matrix_interval must be at least 1, got 0");
          throw;
        }
      },
      rz::InvalidValue);
}

}  // namespace
}  // namespace rirura
