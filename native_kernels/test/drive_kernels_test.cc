// The joint drive kernels (forward clamps, guards and their adjoints) and the rolling step's
// contact kernels, each on small cases worked out by hand.
#include "native_kernels/articulation/drive_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "kernel_test_support.h"
#include "native_kernels/kernel_types.h"
#include "ruzu/array.h"
#include "ruzu/launch.h"

namespace rirura::native_kernels {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

const DriveKernels& K() { return drive_kernels(); }

// ---- the drive behind a free base ----

// One drive behind the base: coordinate 7, velocity entry 6.
struct BaseDriveCase {
  float kp, kd, target, q, qd, limit, force;
};

float base_drive_force(const BaseDriveCase& c) {
  std::vector<float> q(8, 5.0f), target(8, -3.0f), qd(7, 4.0f);
  q[7] = c.q, target[7] = c.target, qd[6] = c.qd;
  const rz::array<float> out = arr(std::vector<float>(7, 9.0f));
  rz::launch(K().pd_drive, 1,
             {arr(q), arr(qd), arr(target), arr<float>({c.kp}), arr<float>({c.kd}),
              arr<float>({c.limit}), out});
  const std::vector<float> f = out.numpy();
  for (int i = 0; i < 6; ++i) EXPECT_EQ(f[i], 9.0f) << "base entry " << i << " was written";
  return f[6];
}

TEST(BaseDrive, ClampsThePdForce) {
  const BaseDriveCase cases[] = {
      {100, 10, 1, 0.5f, 2, 40, 30},   {100, 10, 1, 0.5f, 2, 20, 20},
      {100, 10, 0, 0.5f, 2, 40, -40},  {100, 10, 1, kNaN, 2, 40, -40},
      {100, 10, 1, 0.5f, 2, kNaN, 30}, {100, 10, 1, 0.5f, 2, 0, 0},
      {100, 10, 1, 0.5f, 2, -5, -5},   {0, 0, 1, 0.5f, 2, 3, 0},
  };
  for (const BaseDriveCase& c : cases) {
    const float f = base_drive_force(c);
    EXPECT_EQ(f, c.force) << "q " << c.q << " limit " << c.limit;
  }
}

TEST(BaseDrive, EmptyLaunchWritesNothing) {
  const rz::array<float> out = arr<float>({1, 2, 3, 4, 5, 6, 7});
  const rz::array<float> q = rz::zeros<float>({7}), qd = rz::zeros<float>({6}),
                         none = rz::zeros<float>({0});
  rz::launch(K().pd_drive, 0, {q, qd, q, none, none, none, out});
  EXPECT_EQ(out.numpy(), (std::vector<float>{1, 2, 3, 4, 5, 6, 7}));
}

// Adjoints of the inputs for a unit adjoint of the force, in the order q, qd, target, kp, kd,
// limit (read at the driven entries).
std::vector<float> base_drive_adjoint(const BaseDriveCase& c) {
  std::vector<float> q(8, 0.0f), target(8, 0.0f), qd(7, 0.0f);
  q[7] = c.q, target[7] = c.target, qd[6] = c.qd;
  const rz::array<float> aq = rz::zeros<float>({8}), aqd = rz::zeros<float>({7}),
                         at = rz::zeros<float>({8}), akp = rz::zeros<float>({1}),
                         akd = rz::zeros<float>({1}), alim = rz::zeros<float>({1}),
                         af = arr<float>({0, 0, 0, 0, 0, 0, 1});
  rz::launch(K().pd_drive, 1,
             {arr(q), arr(qd), arr(target), arr<float>({c.kp}), arr<float>({c.kd}),
              arr<float>({c.limit}), rz::zeros<float>({7})},
             {.adjoint = true, .adj_inputs = {aq, aqd, at, akp, akd, alim, af}});
  return {aq.numpy()[7],  aqd.numpy()[6], at.numpy()[7],
          akp.numpy()[0], akd.numpy()[0], alim.numpy()[0]};
}

TEST(BaseDrive, AdjointFollowsTheActiveBranch) {
  // Unsaturated: the PD law's partial derivatives; saturated: only the limit.
  EXPECT_EQ(base_drive_adjoint({100, 10, 1, 0.5f, 2, 40, 0}),
            (std::vector<float>{-100, -10, 100, 0.5f, -2, 0}));
  EXPECT_EQ(base_drive_adjoint({100, 10, 1, 0.5f, 2, 20, 0}),
            (std::vector<float>{0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(base_drive_adjoint({100, 10, 0, 0.5f, 2, 40, 0}),
            (std::vector<float>{0, 0, 0, 0, 0, -1}));
  // A tie at the upper limit goes to the limit.
  EXPECT_EQ(base_drive_adjoint({100, 10, 1, 0.5f, 2, 30, 0}),
            (std::vector<float>{0, 0, 0, 0, 0, 1}));
}

// ---- indexed drives ----

struct IndexedCase {
  float kp, kd, target, q, v, lim;
  int32_t guard;
  float lower, upper;
  float force;
};

float indexed_force(const IndexedCase& c, bool guarded) {
  const rz::array<float> q = arr<float>({0, c.q}), qd = arr<float>({c.v, 0, 0}),
                         target = arr<float>({0, c.target}), joint_f = arr<float>({7, 7, 7});
  const rz::array<int32_t> qi = arr<int32_t>({1}), di = arr<int32_t>({0});
  const rz::array<float> kp = arr<float>({c.kp}), kd = arr<float>({c.kd}),
                         lim = arr<float>({c.lim});
  if (guarded) {
    rz::launch(K().guarded_pd, 1,
               {q, qd, target, qi, di, kp, kd, lim, arr<float>({c.lower, 0, 0}),
                arr<float>({c.upper, 0, 0}), arr<int32_t>({c.guard}), joint_f});
  } else {
    rz::launch(K().pd, 1, {q, qd, target, qi, di, kp, kd, lim, joint_f});
  }
  const std::vector<float> f = joint_f.numpy();
  EXPECT_EQ(f[1], 7.0f);
  EXPECT_EQ(f[2], 7.0f);
  return f[0];
}

TEST(IndexedDrive, PlainLawClampsToTheLimit) {
  const IndexedCase cases[] = {
      {100, 10, 1, 0.5f, 2, 40, 0, 0, 0, 30},  {100, 10, 1, 0.5f, 2, 20, 0, 0, 0, 20},
      {100, 40, 1, 0.5f, 2, 20, 0, 0, 0, -20}, {0, 0, 1, 0.5f, 2, 5, 0, 0, 0, 0},
      {100, 10, 1, 0.5f, 2, 0, 0, 0, 0, 0},    {100, 10, 1, 0.5f, 2, -3, 0, 0, 0, -3},
      {100, 10, 1, kNaN, 2, 4, 0, 0, 0, -4},   {100, 10, 1, 0.5f, 2, kNaN, 0, 0, 0, 30},
  };
  for (const IndexedCase& c : cases) {
    EXPECT_EQ(indexed_force(c, false), c.force) << "kd " << c.kd << " lim " << c.lim;
    // Unguarded entries of the guarded kernel follow the plain law.
    EXPECT_EQ(indexed_force(c, true), c.force) << "kd " << c.kd << " lim " << c.lim;
  }
}

TEST(IndexedDrive, GuardStopsForcesPastALimit) {
  const IndexedCase cases[] = {
      // At the lower limit pushing down: stopped; pushing up: kept.
      {100, 0, -1, 0, 0, 500, 1, 0, 1, 0},
      {100, 0, 1, 0, 0, 500, 1, 0, 1, 100},
      // At the upper limit pushing up: stopped; past it pulling back: kept.
      {100, 0, 2, 1, 0, 500, 1, 0, 1, 0},
      {100, 0, 0, 1.5f, 0, 500, 1, 0, 1, -150},
      // A NaN coordinate fails both limit tests: the clamped NaN force (-lim) stays.
      {100, 0, 2, kNaN, 0, 5, 1, 0, 1, -5},
  };
  for (const IndexedCase& c : cases) EXPECT_EQ(indexed_force(c, true), c.force) << c.target;
}

TEST(IndexedDrive, LaterEntryWinsASharedDof) {
  const rz::array<float> joint_f = rz::zeros<float>({1});
  rz::launch(K().pd, 2,
             {arr<float>({0, 0}), arr<float>({0}), arr<float>({1, 2}), arr<int32_t>({0, 1}),
              arr<int32_t>({0, 0}), arr<float>({1, 1}), arr<float>({0, 0}), arr<float>({10, 10}),
              joint_f});
  EXPECT_EQ(joint_f.numpy()[0], 2.0f);
}

struct IndexedAdjoint {
  std::vector<float> q, qd, target, kp, kd, lim;
};

IndexedAdjoint indexed_adjoint(const IndexedCase& c, bool guarded, rz::array<float> joint_f,
                               const rz::array<float>& adj_f) {
  const rz::array<float> q = arr<float>({c.q}), qd = arr<float>({c.v}),
                         target = arr<float>({c.target});
  const rz::array<int32_t> zero = arr<int32_t>({0});
  const rz::array<float> kp = arr<float>({c.kp}), kd = arr<float>({c.kd}),
                         lim = arr<float>({c.lim});
  const rz::array<float> aq = rz::zeros<float>({1}), aqd = rz::zeros<float>({1}),
                         at = rz::zeros<float>({1}), akp = rz::zeros<float>({1}),
                         akd = rz::zeros<float>({1}), alim = rz::zeros<float>({1});
  const rz::array<int32_t> none;
  const rz::array<float> nonef;
  if (guarded) {
    rz::launch(
        K().guarded_pd, 1,
        {q, qd, target, zero, zero, kp, kd, lim, arr<float>({c.lower}), arr<float>({c.upper}),
         arr<int32_t>({c.guard}), joint_f},
        {.adjoint = true,
         .adj_inputs = {aq, aqd, at, none, none, akp, akd, alim, nonef, nonef, none, adj_f}});
  } else {
    rz::launch(K().pd, 1, {q, qd, target, zero, zero, kp, kd, lim, joint_f},
               {.adjoint = true, .adj_inputs = {aq, aqd, at, none, none, akp, akd, alim, adj_f}});
  }
  return {aq.numpy(), aqd.numpy(), at.numpy(), akp.numpy(), akd.numpy(), alim.numpy()};
}

TEST(IndexedDrive, AdjointFollowsTheActiveBranch) {
  const float g = 2.0f;
  struct Row {
    IndexedCase c;
    bool guarded;
    IndexedAdjoint want;
  };
  const Row rows[] = {
      // Unsaturated: (t - q) g to kp, -v g to kd, kp g to the target, -kp g to q, -kd g to qd.
      {{100, 10, 1, 0.5f, 2, 40, 0, 0, 0, 0}, false, {{-200}, {-20}, {200}, {1}, {-4}, {0}}},
      {{100, 10, 1, 0.5f, 2, 20, 0, 0, 0, 0}, false, {{0}, {0}, {0}, {0}, {0}, {2}}},
      {{100, 10, 0, 0.5f, 2, 20, 0, 0, 0, 0}, false, {{0}, {0}, {0}, {0}, {0}, {-2}}},
      // A force the guard stopped passes nothing back.
      {{100, 0, -1, 0, 0, 500, 1, 0, 1, 0}, true, {{0}, {0}, {0}, {0}, {0}, {0}}},
      {{100, 10, 1, 0.5f, 2, 40, 1, 0, 1, 0}, true, {{-200}, {-20}, {200}, {1}, {-4}, {0}}},
  };
  for (const Row& r : rows) {
    const IndexedAdjoint got =
        indexed_adjoint(r.c, r.guarded, rz::zeros<float>({1}), arr<float>({g}));
    EXPECT_EQ(got.q, r.want.q);
    EXPECT_EQ(got.qd, r.want.qd);
    EXPECT_EQ(got.target, r.want.target);
    EXPECT_EQ(got.kp, r.want.kp);
    EXPECT_EQ(got.kd, r.want.kd);
    EXPECT_EQ(got.lim, r.want.lim) << "lim " << r.c.lim;
  }
}

TEST(IndexedDrive, AdjointConsumesTheOutputGradientUnlessRetained) {
  for (const bool retain : {false, true}) {
    rz::array<float> joint_f = rz::zeros<float>({1});
    const rz::array<float> grad = arr<float>({3.0f});
    joint_f.set_grad(grad);
    joint_f.set_retain_grad(retain);
    const IndexedAdjoint got =
        indexed_adjoint({1, 0, 1, 0, 0, 40, 0, 0, 0, 0}, false, joint_f, grad);
    EXPECT_EQ(got.target, std::vector<float>{3.0f});
    EXPECT_EQ(grad.numpy()[0], retain ? 3.0f : 0.0f) << retain;
  }
}

// ---- sphere witness ----

TEST(SphereWitness, MovesPointsOfThickSpheresToTheCentre) {
  // Shape 0: sphere of radius 0.1 centred at (1, 2, 3); shape 1: not a sphere.
  const rz::array<vec4> spheres = arr<vec4>({{1, 2, 3, 0.1f}, {5, 5, 5, 0}});
  const vec3 p(9, 9, 9);
  const rz::array<vec3> point0 = arr<vec3>({p, p, p, p, p}), point1 = arr<vec3>({p, p, p, p, p});
  rz::launch(K().sphere_witness_at_centre, 5,
             {arr<int32_t>({4}), arr<int32_t>({0, 0, -1, 1, 0}), arr<int32_t>({0, 1, 0, 0, 0}),
              arr<float>({0.05f, 0.049f, 1, 1, 1}), arr<float>({kNaN, 1, 1, 1, 1}), spheres, point0,
              point1});
  const vec3 c(1, 2, 3);
  // Slot 4 lies beyond the count and keeps its stale points.
  EXPECT_EQ(point0.numpy(), (std::vector<vec3>{c, p, p, p, p}));
  EXPECT_EQ(point1.numpy(), (std::vector<vec3>{p, p, c, c, p}));
}

// ---- rolling resistance ----

struct RollingScene {
  // Body 0 rolls; contacts are between its shape 0 and the static shape 1 (world points).
  std::vector<vec3> normals = {vec3(0, 0, -1)};  // from the body's shape towards the floor
  std::vector<float> gaps = {0.0f};
  std::vector<int32_t> count = {1};
  vec3 omega = vec3(2, 0, 0);
  vec3 param = vec3(0.5f, 0, 0);
  float inv_inertia = 10.0f;
  transform pose = transform(vec3(0, 0, 1), quat::identity());

  // Returns joint_qd[3..5] and body_qd's angular part.
  std::pair<vec3, vec3> run(float gap_tol = 0.01f) const {
    const size_t n = normals.size();
    std::vector<vec3> p0(n, vec3(0, 0, -1)), p1(n);
    // The static point sits `gap` below the body's contact point along -normal... in world.
    for (size_t k = 0; k < n; ++k) p1[k] = vec3(0, 0, 0) + normals[k] * gaps[k];
    const rz::array<float> joint_qd = arr<float>({0.1f, 0.2f, 0.3f, omega[0], omega[1], omega[2]});
    const rz::array<spatial_vector> body_qd =
        arr<spatial_vector>({{0.1f, 0.2f, 0.3f, omega[0], omega[1], omega[2]}});
    rz::launch(K().rolling_resistance, 1,
               {arr(count),
                arr(std::vector<int32_t>(n, 0)),
                arr(std::vector<int32_t>(n, 1)),
                arr(p0),
                arr(p1),
                arr(normals),
                arr(std::vector<float>(n, 0.0f)),
                arr(std::vector<float>(n, 0.0f)),
                arr<int32_t>({0, -1}),
                arr<int32_t>({0, -1}),
                arr<int32_t>({0}),
                arr<int32_t>({0}),
                arr<vec3>({param}),
                arr<mat33>({mat33::identity() * inv_inertia}),
                arr<transform>({pose}),
                vec3(0, 0, 1),
                gap_tol,
                0.01f,
                joint_qd,
                body_qd});
    const std::vector<float> q = joint_qd.numpy();
    const spatial_vector v = body_qd.numpy()[0];
    EXPECT_EQ(q[0], 0.1f);
    EXPECT_EQ(v[0], 0.1f);
    return {vec3(q[3], q[4], q[5]), vec3(v[3], v[4], v[5])};
  }
};

void expect_vec(const vec3& got, const vec3& want, const char* what) {
  for (unsigned i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], 1e-6f) << what << " " << i;
}

TEST(RollingResistance, SlowsRollingOnAFloor) {
  RollingScene s;
  const auto [q, v] = s.run();
  expect_vec(q, vec3(1.95f, 0, 0), "joint_qd");
  expect_vec(v, vec3(1.95f, 0, 0), "body_qd");
}

TEST(RollingResistance, NeverReversesAndLeavesSpinAlone) {
  RollingScene s;
  s.omega = vec3(2, 0, 0.5f);
  s.param = vec3(1000, 0, 0);
  expect_vec(s.run().first, vec3(0, 0, 0.5f), "rolling stopped, spin kept");
  s.param = vec3(0, 1000, 0);
  expect_vec(s.run().first, vec3(2, 0, 0), "spin stopped, rolling kept");
}

TEST(RollingResistance, SupportsShareTheResistance) {
  RollingScene s;
  // A floor contact and a wall contact: both count, only the floor acts, with weight 1/2.
  s.normals = {vec3(0, 0, -1), vec3(-1, 0, 0)};
  s.gaps = {0, 0};
  s.count = {2};
  expect_vec(s.run().first, vec3(1.975f, 0, 0), "floor and wall");
}

TEST(RollingResistance, NoSupportWithinTheGapChangesNothing) {
  RollingScene s;
  s.gaps = {0.5f};
  const auto [q, v] = s.run();
  expect_vec(q, vec3(2, 0, 0), "joint_qd");
  s.count = {0};
  s.gaps = {0};
  expect_vec(s.run().second, vec3(2, 0, 0), "no active contact");
}

}  // namespace
}  // namespace rirura::native_kernels
