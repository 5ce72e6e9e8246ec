// The articulated-body kernels one by one: the cases worked out by hand, and the adjoints against
// finite differences.
#include "native_kernels/articulation/articulation_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "kernel_test_support.h"
#include "native_kernels/articulation/articulation_math.h"
#include "ruzu/array.h"
#include "ruzu/launch.h"

namespace rirura::native_kernels {
namespace {

constexpr float kPi = std::numbers::pi_v<float>;

const ArticulationKernels& K() { return articulation_kernels(); }

rz::transformf identity() { return rz::transformf::identity(); }

// ---- joint transforms ----

TEST(ArticulationMath, JointTransformsOfEveryCode) {
  // The five axes pair by index with the five values of q, so axis i belongs to coordinate i. Slot
  // 0 carries an axis of length 2 to show whether the length reaches the result, and slots 3 and 4
  // share an axis so that only their different q values tell them apart.
  const rz::array<vec3> axes = arr<vec3>({{0, 0, 2}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 1}});
  const rz::array<float> q = arr<float>({kPi, 0.1f, 0.2f, 0.3f, 0.4f});
  const auto a = axes.ctype();
  const auto c = q.ctype();
  // With no linear and no angular axes these codes must give the exact identity, although q[0] is
  // pi. A branch that read a coordinate anyway would show up here.
  for (int32_t type : {3, 7, -1}) {
    const transform x = jcalc_transform(type, a, 0, 0, 0, c, 0);
    EXPECT_EQ(x, transform::identity()) << type;
  }
  // A revolute joint uses its axis as stored: a non-unit quaternion.
  const transform rev = jcalc_transform(kRevolute, a, 0, 0, 1, c, 0);
  // The half angle is pi / 2, so the vector part is the axis times 1, giving z = 2, while w is
  // about 0. The quaternion therefore has norm 2, and normalising either the axis or the result
  // would make z equal 1.
  EXPECT_NEAR(rev.q.z, 2.0f, 1e-6f);
  EXPECT_NEAR(rev.q.w, std::cos(kPi / 2), 1e-6f);
  const rz::array<float> zeros = arr<float>({0, 0, 0, 0});
  const transform ball = jcalc_transform(kBall, a, 0, 0, 3, zeros.ctype(), 0);
  // A zero ball quaternion goes through the joint transform as stored, without falling back to the
  // identity. The integration kernel behaves differently: it replaces such a quaternion with (0,
  // 0, 0, 1).
  EXPECT_EQ(ball.q.w, 0.0f);
  // D6 with four linear axes: the first three translate, the angular axis is the fifth.
  const transform d6 = jcalc_transform(kD6, a, 0, 4, 1, c, 0);
  // The wanted translation is (0.1, 0.2, 2 pi). The fourth linear axis is also z with coordinate
  // 0.3, so counting it would raise z by 0.3, far outside the tolerance.
  const vec3 want_p = vec3(0, 0, 2) * kPi + vec3(1, 0, 0) * 0.1f + vec3(0, 1, 0) * 0.2f;
  for (unsigned i = 0; i < 3; ++i) EXPECT_NEAR(d6.p[i], want_p[i], 1e-5f);
  // The angular coordinate follows the four linear ones even though the fourth adds no
  // translation, so it is q[4] = 0.4 and its half angle is 0.2. Reading q[3] instead would give
  // sin(0.15).
  EXPECT_NEAR(d6.q.z, std::sin(0.2f), 1e-6f);
}

// T^T I T with T = [[R', skew(p') R'], [0, R']] for the inverse (p', R') of t, in double.
std::vector<double> moved_inertia_reference(const transform& t, const spatial_matrix& inertia) {
  // The inverse of t maps v to R'(v - t.p), so its rotation is R' and its translation is -R' t.p.
  // Both are needed because the inertia is carried back through the inverse of the given
  // transform.
  const quat inv = rz::quat_inverse(t.q);
  const vec3 p = -rz::quat_rotate(inv, t.p);
  const mat33 r = rz::quat_to_matrix(inv);
  const mat33 s = rz::skew(p) * r;
  // The zero initialiser also supplies the lower left block, which the loops below do not write.
  // With linear components first, R' sits on both diagonal blocks and the skew part couples
  // rotation into the linear rows at the upper right.
  double big[6][6] = {};
  for (unsigned i = 0; i < 3; ++i) {
    for (unsigned j = 0; j < 3; ++j) {
      big[i][j] = big[i + 3][j + 3] = r(i, j);
      big[i][j + 3] = s(i, j);
    }
  }
  // The plain quadruple sum uses neither symmetry nor block structure, so it stays valid for an
  // inertia without either and shares no shortcut with the code under test.
  std::vector<double> out(36, 0.0);
  for (unsigned i = 0; i < 6; ++i)
    for (unsigned j = 0; j < 6; ++j)
      for (unsigned k = 0; k < 6; ++k)
        for (unsigned l = 0; l < 6; ++l) out[i * 6 + j] += big[k][i] * inertia(k, l) * big[l][j];
  return out;
}

TEST(ArticulationMath, SpatialInertiaMovesIntoTheOuterFrame) {
  const transform t(vec3(0.3f, -0.2f, 0.5f),
                    rz::quat_from_axis_angle(vec3(0.6f, 0.0f, 0.8f), 0.7f));
  spatial_matrix body;  // mass 2 at the centre of mass, a full rotational inertia
  // A default spatial_matrix is relied on to start at zero: only the two diagonal blocks are
  // filled, and the linear to angular coupling appears only once the transform moves the reference
  // point.
  for (unsigned i = 0; i < 3; ++i) body(i, i) = 2.0f;
  const float rot[3][3] = {{0.3f, 0.02f, -0.01f}, {0.02f, 0.2f, 0.03f}, {-0.01f, 0.03f, 0.4f}};
  for (unsigned i = 0; i < 3; ++i)
    for (unsigned j = 0; j < 3; ++j) body(i + 3, j + 3) = rot[i][j];
  spatial_matrix general = body;  // off-diagonal blocks and an anisotropic linear block
  general(0, 1) = general(1, 0) = 0.1f;
  general(0, 4) = general(4, 0) = 0.05f;
  // These two entries get no mirrored partner at (3, 2) or (1, 5), which makes the matrix
  // asymmetric. An implementation that read one triangle and copied it to the other would pass for
  // body and fail here.
  general(2, 3) = -0.07f;
  general(5, 1) = 0.04f;
  for (const spatial_matrix& inertia : {body, general}) {
    const spatial_matrix got = transform_spatial_inertia(t, inertia);
    const std::vector<double> want = moved_inertia_reference(t, inertia);
    for (unsigned i = 0; i < 6; ++i)
      for (unsigned j = 0; j < 6; ++j) EXPECT_NEAR(got(i, j), want[i * 6 + j], 1e-5) << i << j;
  }
}

TEST(ArticulationMath, TwoAxisFramesAreOrthonormalisedFromTheAxesMatrix) {
  vec3 a0, a1;
  // Turning the second axis by 90 degrees about the first takes y to z, while the first axis stays
  // where it is. The input is already orthonormal, so only the rotation is being tested here.
  transform_2d_rotational_axes({1, 0, 0}, {0, 1, 0}, kPi / 2, a0, a1);
  EXPECT_NEAR(a0[0], 1.0f, 1e-6f);
  EXPECT_NEAR(a1[2], 1.0f, 1e-6f);
  // With (1, 0, 0), (1, 1, 0) and their cross product as columns, the quaternion read from the
  // matrix has w = 1 and z = -0.25. Normalised, it turns by an angle with cosine 15/17 = 0.88235
  // and sine -8/17 = -0.47059. The correction is thus shared by both axes; Gram-Schmidt from the
  // first axis would have left a0 at (1, 0, 0).
  transform_2d_rotational_axes({1, 0, 0}, {1, 1, 0}, 0.0f, a0, a1);
  EXPECT_NEAR(a0[0], 0.88235f, 1e-5f);
  EXPECT_NEAR(a0[1], -0.47059f, 1e-5f);
  EXPECT_NEAR(a1[0], 0.47059f, 1e-5f);
  EXPECT_NEAR(a1[1], 0.88235f, 1e-5f);
}

// ---- forward kinematics adjoint ----

// A revolute, prismatic, ball, one-axis D6 and FREE chain; the loss weighs every component of
// body_q and body_q_com.
struct FkChain {
  // The fifteen coordinates split by q_start into 1 revolute, 1 prismatic, 4 for the ball
  // quaternion, 2 for the D6 and 7 for FREE, whose position comes before its quaternion. The
  // quaternions are only close to unit length, so the adjoint has to follow the raw formula and
  // not one that assumes a norm of 1.
  std::vector<float> q = {0.4f, 0.3f,  0.1f, 0.2f, -0.1f, 0.97f, 0.25f, 0.6f,
                          0.1f, -0.2f, 0.3f, 0.2f, -0.1f, 0.3f,  0.92f};
  std::vector<transform> x_p = {transform(vec3(0, 0, 1), quat(0, 0, 0.3f, 0.95f)),
                                transform(vec3(0.5f, 0, 0), quat::identity()),
                                transform(vec3(0, 0.2f, 0), quat(0.1f, 0, 0, 0.99f)),
                                transform(vec3(0, 0, 0.3f), quat::identity()),
                                transform(vec3(0.1f, 0.1f, 0), quat(0, 0.2f, 0, 0.98f))};
  std::vector<transform> x_c = {transform(vec3(0, 0, 0.1f), quat::identity()),
                                transform(vec3(0.1f, 0, 0), quat(0, 0, 0.1f, 0.99f)), identity(),
                                transform(vec3(0, 0.1f, 0), quat::identity()), identity()};
  // One axis slot per DOF, thirteen in all, indexed through qd_start. The ball and FREE slots stay
  // default because those joints do not take their motion from an axis; slots 5 and 6 are the
  // linear and the angular axis of the D6.
  std::vector<vec3> axis = {vec3(0, 1, 0), vec3(1, 0, 0), vec3(), vec3(), vec3(),
                            vec3(0, 0, 1), vec3(0, 1, 0), vec3(), vec3(), vec3(),
                            vec3(),        vec3(),        vec3()};
  std::vector<transform> com = {
      transform(vec3(0, 0, -0.5f), quat::identity()), transform(vec3(0.2f, 0, 0), quat::identity()),
      transform(vec3(0, 0.1f, 0.1f), quat::identity()),
      transform(vec3(0.3f, 0, 0), quat::identity()), transform(vec3(0, 0, 0.2f), quat::identity())};
  // The layout is const, while the float inputs above are mutable because the finite differences
  // change them in place. The last entries of q_start and qd_start, 15 and 13, are the total
  // sizes, so joint j owns the range from entry j up to entry j + 1.
  const std::vector<int32_t> type = {kRevolute, kPrismatic, kBall, kD6, kFree};
  const std::vector<int32_t> q_start = {0, 1, 2, 6, 8, 15}, qd_start = {0, 1, 2, 5, 7, 13};
  // Pairs of linear and angular axis counts, one pair per joint. Added up per joint they give 1,
  // 1, 3, 2 and 6, which must match the steps in qd_start.
  const std::vector<int32_t> dof_dim = {0, 1, 1, 0, 0, 3, 1, 1, 3, 3};

  // Builds new arrays from the current vectors on each call, which is how a changed float reaches
  // the kernel. The order is the kernel's argument order, and keep hands the arrays to the caller
  // so that the outputs can be read back from slots 13 and 14.
  std::vector<rz::Arg> args(std::vector<rz::array_base>& keep) const {
    keep = {arr<int32_t>({0}),
            arr<int32_t>({5}),
            arr(type),
            arr<int32_t>({-1, 0, 1, 2, 3}),
            arr<int32_t>({0, 1, 2, 3, 4}),
            arr(q_start),
            arr(qd_start),
            arr(q),
            arr(x_p),
            arr(x_c),
            arr(com),
            arr(axis),
            arr2d(dof_dim, 5),
            rz::zeros<transform>({5}),
            rz::zeros<transform>({5})};
    return std::vector<rz::Arg>(keep.begin(), keep.end());
  }
  // A weighted sum over 5 bodies and 14 components, which turns the kernel into a scalar function
  // with one known derivative per output. It adds up in double so that the difference of two
  // nearly equal losses loses less to rounding.
  double loss() const {
    std::vector<rz::array_base> keep;
    rz::launch(K().eval_rigid_fk, 1, args(keep));
    double l = 0;
    const auto bq = rz::array<transform>(keep[13]).numpy(),
               bc = rz::array<transform>(keep[14]).numpy();
    for (size_t b = 0; b < 5; ++b) {
      for (unsigned i = 0; i < 7; ++i) l += weight(b, i) * bq[b][i] + weight(b, i + 7) * bc[b][i];
    }
    return l;
  }
  // Body b takes the indices 14 b to 14 b + 13, the first seven for body_q and the rest for
  // body_q_com. Body 1, component 2 of body_q_com, for example, uses 14 + 9 = 23. Uneven weights
  // make it unlikely that errors in two components cancel.
  static float weight(size_t b, unsigned i) { return std::sin(float(b * 14 + i) * 0.7f + 0.3f); }
};

TEST(ForwardKinematicsAdjoint, MatchesFiniteDifferences) {
  FkChain chain;
  std::vector<rz::array_base> keep;
  const std::vector<rz::Arg> args = chain.args(keep);
  // The quaternion is written out as zeros because these transforms hold derivatives, not poses.
  // An identity would start with w = 1 and add a false contribution to the seed.
  std::vector<transform> seed_q(5, transform(vec3(), quat(0, 0, 0, 0))), seed_com = seed_q;
  for (size_t b = 0; b < 5; ++b) {
    for (unsigned i = 0; i < 7; ++i) {
      // The loss is linear in the outputs, so its derivative with respect to each output is just
      // that output's weight. The same function feeds both the seed and loss(), which keeps the
      // two in step.
      seed_q[b][i] = FkChain::weight(b, i);
      seed_com[b][i] = FkChain::weight(b, i + 7);
    }
  }
  const rz::array<float> adj_q = rz::zeros<float>({15});
  const rz::array<transform> adj_x_p = rz::zeros<transform>({5}),
                             adj_x_c = rz::zeros<transform>({5}),
                             adj_com = rz::zeros<transform>({5});
  const rz::array<vec3> adj_axis = rz::zeros<vec3>({13});
  const rz::array<transform> adj_bq = arr(seed_q), adj_bc = arr(seed_com);
  // The forward launch fills the output arrays held in keep, and the adjoint launch below is given
  // those same arrays. The gradients then belong to the unperturbed chain, since fd only runs
  // later.
  rz::launch(K().eval_rigid_fk, 1, args);
  // Fills the slots of adj_inputs that carry no gradient: the integer layout arrays. The list is
  // matched to args by position, so a slot may not be dropped; q is slot 7 and the two seeds are
  // slots 13 and 14.
  const rz::array<int32_t> none;
  rz::launch(K().eval_rigid_fk, 1, args,
             {.adjoint = true,
              .adj_inputs = {none, none, none, none, none, none, none, adj_q, adj_x_p, adj_x_c,
                             adj_com, adj_axis, none, adj_bq, adj_bc}});
  const double eps = 1e-3;
  // Central difference in one float. The saved value is written back at the end instead of being
  // recovered by adding the step again, since float rounding could leave a small drift that later
  // calls would pick up.
  auto fd = [&](float& value) {
    const float keep_value = value;
    value = keep_value + float(eps);
    const double up = chain.loss();
    value = keep_value - float(eps);
    const double down = chain.loss();
    value = keep_value;
    return (up - down) / (2 * eps);
  };
  // The tolerance is absolute for small gradients and relative for large ones: a wanted value of 0
  // allows 0.005 and a value of 3 allows 0.02. This leaves room for the rounding of a float kernel
  // divided by a step of 0.002.
  auto expect = [&](double got, double want, const std::string& what) {
    EXPECT_NEAR(got, want, 5e-3 * (1 + std::abs(want))) << what;
  };
  const auto gq = adj_q.numpy();
  for (size_t i = 0; i < chain.q.size(); ++i)
    expect(gq[i], fd(chain.q[i]), "q" + std::to_string(i));
  const auto gp = adj_x_p.numpy(), gc = adj_x_c.numpy(), gcom = adj_com.numpy();
  // The quaternion components are perturbed one at a time, which takes them off the unit sphere.
  // The adjoint must therefore give the derivative for four independent numbers.
  for (size_t j = 0; j < 5; ++j) {
    for (unsigned i = 0; i < 7; ++i) {
      expect(gp[j][i], fd(chain.x_p[j][i]), "X_p" + std::to_string(j) + "." + std::to_string(i));
      expect(gc[j][i], fd(chain.x_c[j][i]), "X_c" + std::to_string(j) + "." + std::to_string(i));
      expect(gcom[j][i], fd(chain.com[j][i]), "com" + std::to_string(j) + "." + std::to_string(i));
    }
  }
  const auto ga = adj_axis.numpy();
  // These are the DOFs whose axis steers the motion: revolute, prismatic, and the linear and
  // angular axis of the D6. The remaining slots belong to the ball and FREE joints.
  for (size_t d : {0u, 1u, 5u, 6u}) {
    for (unsigned i = 0; i < 3; ++i)
      expect(ga[d][i], fd(chain.axis[d][i]), "axis" + std::to_string(d));
  }
}

// ---- joint integration adjoint ----

TEST(IntegrationAdjoint, MatchesFiniteDifferencesForEveryJointType) {
  // Revolute, ball, FREE with a parent, D6 (2 axes) and a root FREE joint with an offset centre.
  const std::vector<int32_t> type = {kRevolute, kBall, kFree, kD6, kFree};
  // Coordinates and DOFs run on separate offsets because a quaternion takes four coordinates for
  // three DOFs. The totals are 1 + 4 + 7 + 2 + 7 = 21 coordinates and 1 + 3 + 6 + 2 + 6 = 18 DOFs,
  // which fix the sizes of the arrays below.
  const std::vector<int32_t> parent = {-1, 0, 1, 2, -1}, q_start = {0, 1, 5, 12, 14, 21},
                             qd_start = {0, 1, 4, 10, 12, 18};
  const std::vector<int32_t> dof_dim = {0, 1, 0, 3, 3, 3, 1, 1, 3, 3};
  std::vector<float> q = {0.3f,   0.1f, 0.2f,  0.3f, 0.927f, 0.1f,  0.2f, 0.3f, 0.1f,  0.0f, 0.2f,
                          0.975f, 0.4f, -0.2f, 0.5f, 1.0f,   -0.5f, 0.2f, 0.1f, -0.1f, 0.97f};
  std::vector<float> qd(18), qdd(18);
  for (size_t i = 0; i < 18; ++i) {
    // Speeds reach 2 and accelerations 3 in magnitude, so with dt = 0.05 the rotation updates are
    // large enough for their nonlinear terms to show in the gradients.
    qd[i] = std::sin(float(i) * 1.3f + 0.2f) * 2;
    qdd[i] = std::cos(float(i) * 0.7f) * 3;
  }
  std::vector<transform> x_c(5, identity());
  // Only the last joint, the root FREE one, gets an offset and rotated child frame. Its X_c and
  // centre of mass are the ones compared at the end of the test.
  x_c[4] = transform(vec3(0.1f, 0.2f, -0.1f), quat(0.1f, 0.2f, 0.0f, 0.975f));
  std::vector<vec3> com(5, vec3(0.1f, -0.2f, 0.3f));
  float dt = 0.05f;
  std::vector<float> wq(21), wqd(18);
  for (size_t i = 0; i < 21; ++i) wq[i] = std::sin(float(i) * 0.9f + 0.4f);
  for (size_t i = 0; i < 18; ++i) wqd[i] = std::cos(float(i) * 1.1f + 0.1f);
  // Captures the inputs by reference and makes new arrays from them on each launch, so one lambda
  // serves the perturbed losses and the adjoint. The launch size is 5, one index per joint, and
  // the outputs are passed in by the caller, who reads them afterwards.
  auto run = [&](const rz::array<float>& q_new, const rz::array<float>& qd_new,
                 const rz::LaunchOptions& options = {}) {
    const rz::array<int32_t> a0 = arr(type), a1 = arr(parent), a2 = arr<int32_t>({0, 1, 2, 3, 4}),
                             a3 = arr(q_start), a4 = arr(qd_start), a5 = arr2d(dof_dim, 5);
    const rz::array<transform> a6 = arr(x_c);
    const rz::array<vec3> a7 = arr(com);
    const rz::array<float> a8 = arr(q), a9 = arr(qd), a10 = arr(qdd);
    rz::launch(K().integrate_generalized_joints, 5,
               {a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, dt, q_new, qd_new}, options);
  };
  auto loss = [&]() {
    const rz::array<float> q_new = rz::zeros<float>({21}), qd_new = rz::zeros<float>({18});
    run(q_new, qd_new);
    double l = 0;
    const auto a = q_new.numpy(), b = qd_new.numpy();
    for (size_t i = 0; i < 21; ++i) l += wq[i] * a[i];
    for (size_t i = 0; i < 18; ++i) l += wqd[i] * b[i];
    return l;
  };
  const rz::array<float> adj_q = rz::zeros<float>({21}), adj_qd = rz::zeros<float>({18}),
                         adj_qdd = rz::zeros<float>({18});
  // Starts from transforms with a zero quaternion, because the adjoint adds into this array and an
  // identity would leave 1 in each w gradient.
  const rz::array<transform> adj_x_c =
      arr(std::vector<transform>(5, transform(vec3(), quat(0, 0, 0, 0))));
  const rz::array<vec3> adj_com = rz::zeros<vec3>({5});
  const rz::array<int32_t> none;
  // The loss is a dot product with wq and wqd, so these weights are the seeds for the two outputs.
  // The scalar dt still takes up a slot, given as 0.0f, because later entries are matched by
  // position.
  run(rz::zeros<float>({21}), rz::zeros<float>({18}),
      {.adjoint = true,
       .adj_inputs = {none, none, none, none, none, none, adj_x_c, adj_com, adj_q, adj_qd, adj_qdd,
                      0.0f, arr(wq), arr(wqd)}});
  const double eps = 1e-3;
  auto fd = [&](float& value) {
    const float kept = value;
    value = kept + float(eps);
    const double up = loss();
    value = kept - float(eps);
    const double down = loss();
    value = kept;
    return (up - down) / (2 * eps);
  };
  // Twice the tolerance of the kinematics test, in the same mixed absolute and relative form: a
  // wanted gradient of 1 may be off by 0.02.
  auto expect = [&](double got, double want, const std::string& what) {
    EXPECT_NEAR(got, want, 1e-2 * (1 + std::abs(want))) << what;
  };
  const auto gq = adj_q.numpy(), gqd = adj_qd.numpy(), gqdd = adj_qdd.numpy();
  for (size_t i = 0; i < 21; ++i) expect(gq[i], fd(q[i]), "q" + std::to_string(i));
  for (size_t i = 0; i < 18; ++i) {
    expect(gqd[i], fd(qd[i]), "qd" + std::to_string(i));
    expect(gqdd[i], fd(qdd[i]), "qdd" + std::to_string(i));
  }
  // Index 4 is the root FREE joint for X_c, and its child is body 4 for the centre of mass, so one
  // index works for both arrays although one runs over joints and the other over bodies.
  const auto gx = adj_x_c.numpy()[4];
  const auto gc = adj_com.numpy()[4];
  for (unsigned i = 0; i < 7; ++i) expect(gx[i], fd(x_c[4][i]), "X_c." + std::to_string(i));
  for (unsigned i = 0; i < 3; ++i) expect(gc[i], fd(com[4][i]), "com." + std::to_string(i));
}

// ---- conversion adjoints ----

TEST(ConversionAdjoints, FreeJointVelocityConversionMatchesFiniteDifferences) {
  // A FREE joint on a parent body, converted internal to public.
  std::vector<transform> body_q = {
      transform(vec3(0.1f, 0.2f, 0.3f), quat(0.1f, -0.2f, 0.3f, 0.927f)),
      transform(vec3(1, -1, 0.5f), quat(0.3f, 0.1f, 0, 0.949f))};
  std::vector<transform> x_p = {transform(vec3(0.2f, 0, 0.1f), quat(0, 0.2f, 0, 0.98f))};
  std::vector<vec3> com = {vec3(), vec3(0.3f, -0.1f, 0.2f)};
  std::vector<float> qd = {1, -2, 0.5f, 0.7f, -0.3f, 1.1f};
  const std::vector<float> w = {0.3f, -1.2f, 0.8f, 0.5f, 1.5f, -0.7f};
  // Slot 8, the last one, is the output. It is created anew as zeros on each call and read back
  // through keep.
  auto args = [&](std::vector<rz::array_base>& keep) {
    keep = {
        arr<int32_t>({kFree}), arr<int32_t>({0}), arr<int32_t>({1}), arr<int32_t>({0, 6}), arr(x_p),
        arr(body_q),           arr(com),          arr(qd),           rz::zeros<float>({6})};
    return std::vector<rz::Arg>(keep.begin(), keep.end());
  };
  auto loss = [&]() {
    std::vector<rz::array_base> keep;
    rz::launch(K().convert_free_distance_joint_qd_internal_to_public, 1, args(keep));
    const auto out = rz::array<float>(keep[8]).numpy();
    double l = 0;
    for (size_t i = 0; i < 6; ++i) l += w[i] * out[i];
    return l;
  };
  std::vector<rz::array_base> keep;
  const auto forward = args(keep);
  const rz::array<transform> adj_x_p = arr(
                                 std::vector<transform>(1, transform(vec3(), quat(0, 0, 0, 0)))),
                             adj_q = arr(
                                 std::vector<transform>(2, transform(vec3(), quat(0, 0, 0, 0))));
  const rz::array<vec3> adj_com = rz::zeros<vec3>({2});
  // adj_out is seeded with w because the loss is w . out. The adjoint launch then leaves the input
  // gradients in the other adjoint arrays.
  const rz::array<float> adj_qd = rz::zeros<float>({6}), adj_out = arr(w);
  const rz::array<int32_t> none;
  rz::launch(K().convert_free_distance_joint_qd_internal_to_public, 1, forward,
             {.adjoint = true,
              .adj_inputs = {none, none, none, none, adj_x_p, adj_q, adj_com, adj_qd, adj_out}});
  // Two parallel lists: entry i of grads is the adjoint for the float that inputs[i] points to.
  // The pointers go straight into qd, body_q, x_p and com, which loss reads by reference, so none
  // of these vectors may be resized before the check has run.
  std::vector<float*> inputs;
  std::vector<float> grads;
  for (size_t i = 0; i < 6; ++i) inputs.push_back(&qd[i]), grads.push_back(adj_qd.numpy()[i]);
  // Both body poses matter: body 0 is the parent that carries the joint frame, and body 1 is the
  // child whose rotation places the centre of mass.
  for (size_t b = 0; b < 2; ++b) {
    for (unsigned i = 0; i < 7; ++i)
      inputs.push_back(&body_q[b][i]), grads.push_back(adj_q.numpy()[b][i]);
  }
  for (unsigned i = 0; i < 7; ++i)
    inputs.push_back(&x_p[0][i]), grads.push_back(adj_x_p.numpy()[0][i]);
  // Only body 1 is a child here, so only its centre of mass is compared.
  for (unsigned i = 0; i < 3; ++i)
    inputs.push_back(&com[1][i]), grads.push_back(adj_com.numpy()[1][i]);
  expect_gradient(inputs, grads, loss, "qd conversion");
}

TEST(ConversionAdjoints, InternalToPublicForceMatchesFiniteDifferences) {
  // Joint 0 a revolute (negated only), joint 1 a FREE joint on body 0.
  std::vector<transform> body_q = {
      transform(vec3(0.1f, 0.2f, 0.3f), quat(0.1f, -0.2f, 0.3f, 0.927f)),
      transform(vec3(1, -1, 0.5f), quat(0.3f, 0.1f, 0, 0.949f))};
  std::vector<transform> x_p = {transform::identity(),
                                transform(vec3(0.2f, 0, 0.1f), quat(0, 0.2f, 0, 0.98f))};
  std::vector<transform> q_com = {transform::identity(),
                                  transform(vec3(1.2f, -0.8f, 0.7f), quat::identity())};
  std::vector<float> f = {0.4f, 1, -2, 0.5f, 0.7f, -0.3f, 1.1f};
  const std::vector<float> w = {-0.6f, 0.3f, -1.2f, 0.8f, 0.5f, 1.5f, -0.7f};
  // The force array is passed in from outside because the kernel rewrites it in place: it is the
  // input before the launch and the result after it.
  auto args = [&](std::vector<rz::array_base>& keep, const rz::array<float>& joint_f) {
    keep = {arr<int32_t>({kRevolute, kFree}),
            arr<int32_t>({-1, 0}),
            arr<int32_t>({0, 1}),
            arr<int32_t>({0, 1, 7}),
            arr<int32_t>({0, 0}),
            rz::array<bool>(),
            arr(x_p),
            arr(body_q),
            arr(q_com),
            joint_f};
    return std::vector<rz::Arg>(keep.begin(), keep.end());
  };
  auto loss = [&]() {
    // A new array per evaluation. Reusing one would feed the already converted forces into the
    // next launch.
    const rz::array<float> out = arr(f);
    std::vector<rz::array_base> keep;
    rz::launch(K().convert_free_distance_joint_f_internal_to_public, 2, args(keep, out));
    const auto v = out.numpy();
    double l = 0;
    for (size_t i = 0; i < 7; ++i) l += w[i] * v[i];
    return l;
  };
  const transform zero(vec3(), quat(0, 0, 0, 0));
  const rz::array<transform> adj_x_p = arr(std::vector<transform>(2, zero)),
                             adj_q = arr(std::vector<transform>(2, zero)),
                             adj_com = arr(std::vector<transform>(2, zero));
  // One array plays both parts, as the force itself does: it enters as the seed w and comes back
  // as the gradient of the input force. For the revolute joint, which is only negated, entry 0
  // goes from -0.6 to 0.6.
  const rz::array<float> adj_f = arr(w);
  const rz::array<int32_t> none;
  std::vector<rz::array_base> keep;
  rz::launch(K().convert_free_distance_joint_f_internal_to_public, 2, args(keep, arr(f)),
             {.adjoint = true,
              .adj_inputs = {none, none, none, none, none, rz::array<bool>(), adj_x_p, adj_q,
                             adj_com, adj_f}});
  std::vector<float*> inputs;
  std::vector<float> grads;
  for (size_t i = 0; i < 7; ++i) inputs.push_back(&f[i]), grads.push_back(adj_f.numpy()[i]);
  // The FREE joint is joint 1 and its parent is body 0, so the frame that matters is body_q[0]
  // composed with x_p[1].
  for (unsigned i = 0; i < 7; ++i) {
    inputs.push_back(&body_q[0][i]), grads.push_back(adj_q.numpy()[0][i]);
    inputs.push_back(&x_p[1][i]), grads.push_back(adj_x_p.numpy()[1][i]);
  }
  // Just the position of the child's centre of mass pose is compared, since the conversion uses it
  // as the point about which the torque is taken.
  for (unsigned i = 0; i < 3; ++i)
    inputs.push_back(&q_com[1].p[i]), grads.push_back(adj_com.numpy()[1].p[i]);
  expect_gradient(inputs, grads, loss, "f internal to public");
}

TEST(ConversionAdjoints, BodyForceToOriginMatchesFiniteDifferences) {
  std::vector<transform> body_q = {transform(vec3(1, -1, 0.5f), quat(0.3f, 0.1f, 0, 0.949f))};
  std::vector<transform> x_com = {transform(vec3(0.3f, -0.1f, 0.2f), quat::identity())};
  std::vector<spatial_vector> f = {{0.4f, 1, -2, 0.5f, 0.7f, -0.3f}};
  const spatial_vector w = {-0.6f, 0.3f, -1.2f, 0.8f, 0.5f, 1.5f};
  // The conversion works in place, so the force array doubles as the output and is built again
  // from f for each loss.
  auto loss = [&]() {
    const rz::array<spatial_vector> out = arr(f);
    rz::launch(K().convert_body_force_com_to_origin, 1, {arr(body_q), arr(x_com), out});
    return double(rz::dot(out.numpy()[0], w));
  };
  const transform zero(vec3(), quat(0, 0, 0, 0));
  const rz::array<transform> adj_q = arr(std::vector<transform>(1, zero)),
                             adj_com = arr(std::vector<transform>(1, zero));
  // Starts as the seed w and holds the gradient of the original force after the launch, because
  // input and output share this argument.
  const rz::array<spatial_vector> adj_f = arr<spatial_vector>({w});
  rz::launch(K().convert_body_force_com_to_origin, 1, {arr(body_q), arr(x_com), arr(f)},
             {.adjoint = true, .adj_inputs = {adj_q, adj_com, adj_f}});
  std::vector<float*> inputs;
  std::vector<float> grads;
  for (unsigned i = 0; i < 6; ++i) inputs.push_back(&f[0][i]), grads.push_back(adj_f.numpy()[0][i]);
  for (unsigned i = 0; i < 7; ++i)
    inputs.push_back(&body_q[0][i]), grads.push_back(adj_q.numpy()[0][i]);
  for (unsigned i = 0; i < 3; ++i)
    inputs.push_back(&x_com[0].p[i]), grads.push_back(adj_com.numpy()[0].p[i]);
  expect_gradient(inputs, grads, loss, "body force to origin");
}

TEST(ConversionAdjoints, ParentForceMatchesFiniteDifferences) {
  std::vector<transform> body_q = {transform(vec3(0.3f, -0.2f, 1), quat::identity())};
  std::vector<vec3> ref = {vec3(0.1f, 0.4f, -0.3f)};
  std::vector<spatial_vector> fa = {{1, 2, 3, 4, 5, 6}}, fb = {{-1, 0.5f, 2, 0, 1, -1}},
                              fc = {{0.3f, 0.2f, 0.1f, -2, 0, 1}};
  const spatial_vector w = {0.4f, -0.6f, 1.2f, 0.9f, -1.1f, 0.2f};
  // Here the result goes to an array of its own, so the input wrenches stay as they are and the
  // output has a separate seed slot, adj_out.
  auto loss = [&]() {
    const rz::array<spatial_vector> out = rz::zeros<spatial_vector>({1});
    rz::launch(K().compute_body_parent_f, 1,
               {arr(body_q), arr(ref), arr(fa), arr(fb), arr(fc), out});
    return double(rz::dot(out.numpy()[0], w));
  };
  const rz::array<transform> adj_q =
      arr(std::vector<transform>(1, transform(vec3(), quat(0, 0, 0, 0))));
  const rz::array<vec3> adj_ref = rz::zeros<vec3>({1});
  const rz::array<spatial_vector> adj_a = rz::zeros<spatial_vector>({1}),
                                  adj_b = rz::zeros<spatial_vector>({1}),
                                  adj_c = rz::zeros<spatial_vector>({1}),
                                  adj_out = arr<spatial_vector>({w});
  rz::launch(K().compute_body_parent_f, 1,
             {arr(body_q), arr(ref), arr(fa), arr(fb), arr(fc), rz::zeros<spatial_vector>({1})},
             {.adjoint = true, .adj_inputs = {adj_q, adj_ref, adj_a, adj_b, adj_c, adj_out}});
  std::vector<float*> inputs;
  std::vector<float> grads;
  // Only positions are involved: the torque depends on the lever between the body origin and the
  // reference point, so body_q and ref are compared through three components each.
  for (unsigned i = 0; i < 3; ++i)
    inputs.push_back(&body_q[0].p[i]), grads.push_back(adj_q.numpy()[0].p[i]);
  for (unsigned i = 0; i < 3; ++i)
    inputs.push_back(&ref[0][i]), grads.push_back(adj_ref.numpy()[0][i]);
  // fa and fc have separate adjoint arrays and are compared component by component. The index
  // covers force and torque, so the terms that the force feeds into the moved torque are included.
  for (unsigned i = 0; i < 6; ++i) {
    inputs.push_back(&fa[0][i]), grads.push_back(adj_a.numpy()[0][i]);
    inputs.push_back(&fc[0][i]), grads.push_back(adj_c.numpy()[0][i]);
  }
  expect_gradient(inputs, grads, loss, "parent force");
}

// ---- dense blocks ----

TEST(DenseKernels, CholeskySolveAndProducts) {
  // L = [[2, 0], [1, 3]] is the factor of H = [[4, 2], [2, 10]]; the upper entry of L keeps 9.
  const rz::array<float> h = arr<float>({4, -7, 2, 10});  // only the lower triangle is read
  const rz::array<float> reg = arr<float>({0, 0});
  const rz::array<float> l = arr<float>({0, 9, 0, 0});
  const rz::array<int32_t> zero = arr<int32_t>({0}), two = arr<int32_t>({2});
  rz::launch(K().eval_dense_cholesky_batched, 1, {zero, two, zero, h, reg, l});
  // The comparison can be exact because the steps stay on whole numbers: sqrt(4) = 2, then 2 / 2 =
  // 1, then sqrt(10 - 1) = 3. The 9 shows that the kernel leaves the upper entry alone, so users
  // of L must not take it to be zero.
  EXPECT_EQ(l.numpy(), (std::vector<float>{2, 9, 1, 3}));
  const rz::array<float> b = arr<float>({4, 5}), x = arr<float>({0, 0}), tmp = arr<float>({0, 0});
  rz::launch(K().eval_dense_solve_batched, 1, {zero, two, zero, h, l, b, x, tmp});
  // Forward substitution gives y = (4 / 2, (5 - 1 * 2) / 3) = (2, 1). Back substitution gives x[1]
  // = 1 / 3 and x[0] = (2 - 1 / 3) / 2 = 0.8333. Reading the stale 9 in L would change both steps'
  // outcome.
  EXPECT_NEAR(x.numpy()[0], 0.8333333f, 1e-6f);
  EXPECT_NEAR(x.numpy()[1], 0.3333333f, 1e-6f);

  // op(A) op(B) in the four transpose combinations: A = [[1, 2], [3, 4]], B = [[5, 6], [7, 8]].
  const rz::array<float> a = arr<float>({1, 2, 3, 4}), bm = arr<float>({5, 6, 7, 8});
  struct Case {
    bool ta, tb;
    std::vector<float> want;
  };
  // Storage is row by row. Neither matrix is symmetric, so the four products differ and a swapped
  // flag is caught: the top left entry is 1*5 + 2*7 = 19, 1*5 + 3*7 = 26, 1*5 + 2*6 = 17 and 1*5 +
  // 3*6 = 23.
  for (const Case& c : {Case{false, false, {19, 22, 43, 50}}, Case{true, false, {26, 30, 38, 44}},
                        Case{false, true, {17, 23, 39, 53}}, Case{true, true, {23, 31, 34, 46}}}) {
    const rz::array<float> out = arr<float>({0, 0, 0, 0});
    rz::launch(K().eval_dense_gemm_batched, 1,
               {two, two, two, c.ta, c.tb, zero, zero, zero, a, bm, out});
    EXPECT_EQ(out.numpy(), c.want) << c.ta << c.tb;
  }
}

TEST(DenseKernels, SolveAdjointMatchesFiniteDifferences) {
  // x = H^-1 b for H = [[4, 2], [2, 10]]; the loss is w . x.
  const std::vector<float> hv = {4, 2, 2, 10}, bv = {4, 5}, w = {0.7f, -1.3f};
  // Factors and solves from scratch, so that a change in H reaches x through a new L. Keeping an
  // old factor would make the finite difference in H zero.
  auto solve = [&](const std::vector<float>& hm, const std::vector<float>& bb) {
    const rz::array<float> h = arr(hm), l = arr<float>({0, 0, 0, 0}), b = arr(bb),
                           x = arr<float>({0, 0}), reg = arr<float>({0, 0});
    const rz::array<int32_t> zero = arr<int32_t>({0}), two = arr<int32_t>({2});
    rz::launch(K().eval_dense_cholesky_batched, 1, {zero, two, zero, h, reg, l});
    rz::launch(K().eval_dense_solve_batched, 1, {zero, two, zero, h, l, b, x, arr<float>({0, 0})});
    return x.numpy();
  };
  const rz::array<float> h = arr(hv), l = arr<float>({0, 0, 0, 0}), b = arr(bv),
                         x = arr<float>({0, 0}), tmp = arr<float>({0, 0});
  const rz::array<int32_t> zero = arr<int32_t>({0}), two = arr<int32_t>({2});
  // The solve reads L and does not compute it, so the factorisation has to come first. Here x is
  // still zero when the adjoint launch starts.
  rz::launch(K().eval_dense_cholesky_batched, 1, {zero, two, zero, h, arr<float>({0, 0}), l});
  const rz::array<float> adj_h = arr<float>({0, 0, 0, 0}), adj_l = arr<float>({0, 0, 0, 0}),
                         adj_b = arr<float>({0, 0}), adj_x = arr(w);
  const rz::array<int32_t> none;
  const rz::array<float> no_f;
  // Only the solve is run in adjoint mode. The gradient for H arrives in adj_h directly, with no
  // adjoint launch of the factorisation.
  rz::launch(K().eval_dense_solve_batched, 1, {zero, two, zero, h, l, b, x, tmp},
             {.adjoint = true, .adj_inputs = {none, none, none, adj_h, adj_l, adj_b, adj_x, no_f}});
  const double eps = 1e-2;
  for (int i = 0; i < 2; ++i) {
    std::vector<float> bp = bv, bm = bv;
    bp[size_t(i)] += float(eps);
    bm[size_t(i)] -= float(eps);
    const auto xp = solve(hv, bp), xm = solve(hv, bm);
    const double fd = (w[0] * (xp[0] - xm[0]) + w[1] * (xp[1] - xm[1])) / (2 * eps);
    // In closed form this gradient is H^-1 w, about (0.267, -0.183). The loss is linear in b, so
    // the central difference has no truncation error and the wide step of 0.01 only reduces
    // rounding.
    EXPECT_NEAR(adj_b.numpy()[size_t(i)], fd, 1e-3) << "b" << i;
  }
  // H enters symmetrically: perturb both off-diagonal entries together.
  std::vector<float> hp = hv, hm = hv;
  hp[1] += float(eps), hp[2] += float(eps);
  hm[1] -= float(eps), hm[2] -= float(eps);
  const auto xp = solve(hp, bv), xm = solve(hm, bv);
  const double fd = (w[0] * (xp[0] - xm[0]) + w[1] * (xp[1] - xm[1])) / (2 * eps);
  const auto g = adj_h.numpy();
  // The gradient for a full H is -(H^-1 w) x^T, whose off-diagonal entries are about -0.0889 and
  // 0.1528. Only their sum, 0.0639, can be compared, because both entries of H were moved at once
  // and the factorisation reads just the lower one.
  EXPECT_NEAR(g[1] + g[2], fd, 1e-3);
}

TEST(DenseKernels, GemmAdjointMatchesFiniteDifferences) {
  const std::vector<float> av = {1, 2, 3, 4, 5, 6}, bv = {0.5f, -1, 2, 1.5f, 3, -2};  // 2x3, 3x2
  const std::vector<float> w = {1, -2, 0.5f, 3};
  // m and n are the rows and columns of the result and p is the shared inner size. Having p differ
  // from the other two exposes a stride taken from the wrong dimension.
  const rz::array<int32_t> m = arr<int32_t>({2}), n = arr<int32_t>({2}), p = arr<int32_t>({3}),
                           zero = arr<int32_t>({0});
  auto loss = [&](const std::vector<float>& a, const std::vector<float>& b) {
    const rz::array<float> c = arr<float>({0, 0, 0, 0});
    rz::launch(K().eval_dense_gemm_batched, 1,
               {m, n, p, false, false, zero, zero, zero, arr(a), arr(b), c});
    const auto cv = c.numpy();
    double s = 0;
    for (size_t i = 0; i < 4; ++i) s += w[i] * cv[i];
    return s;
  };
  const rz::array<float> adj_a = arr<float>(std::vector<float>(6, 0)),
                         adj_b = arr<float>(std::vector<float>(6, 0)), adj_c = arr(w);
  const rz::array<int32_t> none;
  // The two transpose flags keep their slots in adj_inputs as plain false, since dropping them
  // would shift the adjoints of the matrices out of place.
  rz::launch(
      K().eval_dense_gemm_batched, 1,
      {m, n, p, false, false, zero, zero, zero, arr(av), arr(bv), arr<float>({0, 0, 0, 0})},
      {.adjoint = true,
       .adj_inputs = {none, none, none, false, false, none, none, none, adj_a, adj_b, adj_c}});
  // The product is linear in each matrix, so the difference quotient is exact up to rounding. By
  // hand, the first entry for A is 1 * 0.5 + (-2) * (-1) = 2.5, row 0 of w times row 0 of B, and
  // the first for B is 1 * 1 + 4 * 0.5 = 3.
  for (size_t i = 0; i < 6; ++i) {
    std::vector<float> ap = av, am = av, bp = bv, bm = bv;
    ap[i] += 0.01f, am[i] -= 0.01f, bp[i] += 0.01f, bm[i] -= 0.01f;
    EXPECT_NEAR(adj_a.numpy()[i], (loss(ap, bv) - loss(am, bv)) / 0.02, 1e-3) << "a" << i;
    EXPECT_NEAR(adj_b.numpy()[i], (loss(av, bp) - loss(av, bm)) / 0.02, 1e-3) << "b" << i;
  }
}

// ---- Jacobian and mass blocks ----

TEST(JacobianAndMass, BlocksHoldAncestorColumnsAndLeaveTheRestUntouched) {
  // Two revolute joints in a chain: a 12 x 2 Jacobian whose upper right entries keep 7.
  const rz::array<spatial_vector> s =
      arr<spatial_vector>({{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}});
  // Filled with 7 and not 0 so that entries the kernel skips can be told from entries it sets to
  // zero.
  const rz::array<float> j = rz::full<float>({24}, 7.0f);
  rz::launch(K().eval_rigid_jacobian, 1,
             {arr<int32_t>({0}), arr<int32_t>({2}), arr<int32_t>({0}), arr<int32_t>({-1, 0}),
              arr<int32_t>({0, 1, 2}), s, j});
  const auto jv = j.numpy();
  // Joint 0 moves both bodies, so column 0 holds its motion vector in both blocks of six rows.
  // Joint 1 moves only the second, so in the first block column 1 keeps its old 7. Code that reads
  // the full Jacobian has to clear the array beforehand.
  for (int r = 0; r < 6; ++r) {
    EXPECT_EQ(jv[size_t(r * 2)], float(r + 1));
    EXPECT_EQ(jv[size_t(r * 2 + 1)], 7.0f);
    EXPECT_EQ(jv[size_t((6 + r) * 2)], float(r + 1));
    EXPECT_EQ(jv[size_t((6 + r) * 2 + 1)], float(r + 7));
  }
  spatial_matrix i0, i1;
  for (unsigned r = 0; r < 6; ++r) i0(r, r) = 2.0f, i1(r, r) = 3.0f;
  // A 12 x 12 matrix stored by rows, again with a filler that the kernel would not produce. Entry
  // (6, 6), at 78, starts the second body's block, while (0, 6) and (7, 0) lie in the two
  // off-diagonal blocks. Zeros inside a block are written; those outside are left to the caller.
  const rz::array<float> mm = rz::full<float>({144}, -1.0f);
  rz::launch(
      K().eval_rigid_mass, 1,
      {arr<int32_t>({0}), arr<int32_t>({2}), arr<int32_t>({0}), arr<spatial_matrix>({i0, i1}), mm});
  const auto mv = mm.numpy();
  EXPECT_EQ(mv[0], 2.0f);
  EXPECT_EQ(mv[6 * 12 + 6], 3.0f);
  EXPECT_EQ(mv[6], -1.0f);  // off-diagonal block untouched
  EXPECT_EQ(mv[1], 0.0f);   // inside a block
  EXPECT_EQ(mv[7 * 12 + 0], -1.0f);

  const rz::array<spatial_matrix> si = arr<spatial_matrix>({spatial_matrix()});
  rz::launch(K().compute_spatial_inertia, 1,
             {arr<mat33>({mat33(1, 0, 0, 0, 2, 0, 0, 0, 3)}), arr<float>({2}), si});
  const spatial_matrix got = si.numpy()[0];
  // The linear part comes first: mass 2 three times, then the diagonal of the rotational inertia.
  // The order matches the force before torque order of the wrenches in this document.
  const float want[6] = {2, 2, 2, 1, 2, 3};
  for (unsigned r = 0; r < 6; ++r) EXPECT_EQ(got(r, r), want[r]);
}

// ---- forces ----

TEST(ForceKernels, ParentForceMovesTheTorqueToTheBodyOrigin) {
  const rz::array<spatial_vector> out = arr<spatial_vector>({spatial_vector()});
  const rz::array<spatial_vector> a = arr<spatial_vector>({{1, 0, 0, 0, 0, 0}}),
                                  z = arr<spatial_vector>({spatial_vector()});
  rz::launch(K().compute_body_parent_f, 1,
             {arr<transform>({transform(vec3(0, 1, 0), quat::identity())}), arr<vec3>({vec3()}), a,
              z, z, out});
  // The wrench is given about the world origin. Seen from the body origin at (0, 1, 0) the lever
  // to that point is (0, -1, 0), and (0, -1, 0) x (1, 0, 0) = (0, 0, 1), which becomes the torque.
  // The force is unchanged.
  EXPECT_EQ(out.numpy()[0], (spatial_vector{1, 0, 0, 0, 0, 1}));
}

TEST(ForceKernels, JointTauByLimitRegime) {
  // One revolute DOF with S = (0, 0, 0, 0, 0, 1), f_s = (0, 0, 0, 0, 0, 2), joint_f 0.5.
  struct Case {
    float q, lower, upper, want;
  };
  const float ke = 10, limit_ke = 100;
  // Inside the limits the drive pulls towards the target 0.1; outside them the limit spring
  // replaces it and is not added to it. The four results are -0.5, 9.5, 98.5 and -101.5. In the
  // third case the limits are crossed and q = 0 breaks both; the wanted value shows that the lower
  // limit wins.
  for (const Case& c : {Case{0.0f, -1, 1, -2 + ke * 0.1f + 0.5f},
                        Case{-1.0f, -1, 1, -2 + ke * 1.1f + 0.5f},  // at the limit: inside
                        Case{0.0f, 1, -1, -2 + limit_ke * 1 + 0.5f},
                        Case{2.0f, -1, 1, -2 + limit_ke * (1 - 2) + 0.5f}}) {
    const rz::array<float> tau = arr<float>({0});
    auto f = [](float v) { return arr<float>({v}); };
    rz::launch(K().eval_rigid_tau, 1,
               {rz::array<bool>(),
                arr<int32_t>({0}),
                arr<int32_t>({1}),
                arr<int32_t>({kRevolute}),
                arr<int32_t>({-1}),
                arr<int32_t>({0}),
                arr<int32_t>({0, 1}),
                arr<int32_t>({0, 1}),
                arr<int32_t>({0}),
                arr2d({0, 1}, 1),
                f(0.1f),
                f(0),
                f(c.q),
                f(0),
                f(0.5f),
                f(ke),
                f(0),
                f(c.lower),
                f(c.upper),
                f(limit_ke),
                f(0),
                f(0),
                f(0),
                f(0),
                arr<spatial_vector>({{0, 0, 0, 0, 0, 1}}),
                arr<transform>({identity()}),
                arr<vec3>({vec3()}),
                arr<spatial_vector>({{0, 0, 0, 0, 0, 2}}),
                arr<spatial_vector>({spatial_vector()}),
                arr<spatial_vector>({spatial_vector()}),
                tau});
    EXPECT_NEAR(tau.numpy()[0], c.want, 1e-4f)
        << c.q << " in [" << c.lower << ", " << c.upper << "]";
  }
}

TEST(ForceKernels, FreeJointForcesBetweenPublicAndInternalForms) {
  // A root FREE joint and a revolute joint.
  const rz::array<int32_t> type = arr<int32_t>({kFree, kRevolute}),
                           qd_start = arr<int32_t>({0, 6, 7});
  const rz::array<float> f = arr<float>({2, 0, 0, 0, 0, 0, 1.5f});
  rz::launch(K().convert_free_distance_joint_f_internal_to_public, 2,
             {type, arr<int32_t>({-1, 0}), arr<int32_t>({0, 1}), qd_start, arr<int32_t>({0, 0}),
              rz::array<bool>(), arr<transform>({identity(), identity()}),
              arr<transform>({identity(), identity()}),
              arr<transform>({transform(vec3(0, 1, 0), quat::identity()), identity()}), f});
  // The internal torque is about the origin. Moving it to the centre of mass at (0, 1, 0)
  // subtracts (0, 1, 0) x (2, 0, 0) = (0, 0, -2), giving z = 2, and the sign change then makes it
  // -2. The revolute force changes only its sign.
  EXPECT_EQ(f.numpy(), (std::vector<float>{-2, 0, 0, 0, 0, -2, -1.5f}));
  // The 9s show that the FREE slots are really written as zero and not just skipped. The revolute
  // entry is copied without another change of sign, so it stays at the -1.5 left by the previous
  // step.
  const rz::array<float> out = arr<float>(std::vector<float>(7, 9.0f));
  rz::launch(K().convert_free_distance_joint_f_public_to_internal, 2, {type, qd_start, f, out});
  EXPECT_EQ(out.numpy(), (std::vector<float>{0, 0, 0, 0, 0, 0, -1.5f}));

  const rz::array<spatial_vector> body_f = arr<spatial_vector>({{10, 20, 30, 40, 50, 60}, {}});
  rz::launch(K().accumulate_free_distance_joint_f_to_body_force, 2,
             {type, arr<int32_t>({0, 1}), qd_start, arr<float>({1, 2, 3, 4, 5, 6, 100}), body_f});
  // The six FREE entries are added to what the body already holds, as in 10 + 1 = 11. The 100 of
  // the revolute joint must not reach body 1.
  EXPECT_EQ(body_f.numpy()[0], (spatial_vector{11, 22, 33, 44, 55, 66}));
  EXPECT_EQ(body_f.numpy()[1], spatial_vector());
}

TEST(VelocityKernels, FreeJointVelocityConversionsAreInverse) {
  const quat r(0.1f, 0.2f, 0.3f, 0.927362f);
  const rz::array<transform> body_q = arr<transform>({transform(vec3(1, 2, 3), r)});
  const rz::array<vec3> com = arr<vec3>({vec3(0.3f, -0.2f, 0.5f)});
  const rz::array<float> start = arr<float>({1, 2, 3, 0.4f, -0.5f, 0.6f});
  const rz::array<float> pub = arr<float>(std::vector<float>(6)),
                         back = arr<float>(std::vector<float>(6));
  const rz::array<int32_t> type = arr<int32_t>({kFree}), parent = arr<int32_t>({-1}),
                           child = arr<int32_t>({0}), qd_start = arr<int32_t>({0, 6});
  const rz::array<transform> x_p = arr<transform>({identity()});
  rz::launch(K().convert_free_distance_joint_qd_internal_to_public, 1,
             {type, parent, child, qd_start, x_p, body_q, com, start, pub});
  rz::launch(K().convert_free_distance_joint_qd_public_to_internal, 1,
             {type, parent, child, qd_start, x_p, body_q, com, pub, back});
  // The round trip proves only that the two kernels undo each other; a wrong sign used in both
  // would cancel. The check against v + w x c below pins down the public form itself.
  for (size_t i = 0; i < 6; ++i) EXPECT_NEAR(back.numpy()[i], start.numpy()[i], 1e-5f) << i;
  // Public = velocity of the centre of mass: v + w x c.
  const vec3 c = rz::transform_point(body_q.numpy()[0], com.numpy()[0]);
  const vec3 want = vec3(1, 2, 3) + rz::cross(vec3(0.4f, -0.5f, 0.6f), c);
  for (unsigned i = 0; i < 3; ++i) EXPECT_NEAR(pub.numpy()[i], want[i], 1e-5f);
}

TEST(KinematicKernels, OnlyKinematicBodiesAreCleared) {
  // Of these values only 3 contains the bit worth 2, and that bit marks a body as kinematic. The 1
  // and the 4 show that other bits have no effect.
  const rz::array<int32_t> flags = arr<int32_t>({3, 1, 4});
  const rz::array<spatial_vector> f =
      arr<spatial_vector>({{1, 1, 1, 1, 1, 1}, {2, 2, 2, 2, 2, 2}, {3, 3, 3, 3, 3, 3}});
  rz::launch(K().zero_kinematic_body_forces, 3, {flags, f});
  EXPECT_EQ(f.numpy()[0], spatial_vector());
  EXPECT_EQ(f.numpy()[1][0], 2.0f);
  EXPECT_EQ(f.numpy()[2][0], 3.0f);
  const rz::array<float> qdd = arr<float>({1, 2, 3});
  rz::launch(K().zero_kinematic_joint_qdd, 2,
             {arr<int32_t>({0, 1}), flags, arr<int32_t>({0, 2, 3}), qdd});
  // Joint 0 owns DOFs 0 and 1 and its child is the kinematic body, so both are cleared. Joint 1
  // owns DOF 2 and keeps it. The flag is looked up through the child body, not through the joint
  // index.
  EXPECT_EQ(qdd.numpy(), (std::vector<float>{0, 0, 3}));
}

// ---- integration ----

TEST(Integration, QuaternionsRenormaliseAndRootFreeJointsMoveTheirCentreOfMass) {
  // dt = 0: a ball quaternion of zeros becomes the identity, a scaled one is renormalised.
  const rz::array<float> q = arr<float>({0, 0, 0, 0, 0, 0, 0, 2}),
                         qd = arr<float>(std::vector<float>(6));
  const rz::array<float> q_new = arr<float>(std::vector<float>(8)),
                         qd_new = arr<float>(std::vector<float>(6));
  rz::launch(K().integrate_generalized_joints, 2,
             {arr<int32_t>({kBall, kBall}), arr<int32_t>({-1, -1}), arr<int32_t>({0, 0}),
              arr<int32_t>({0, 4, 8}), arr<int32_t>({0, 3, 6}), arr2d({0, 3, 0, 3}, 2),
              arr<transform>({identity(), identity()}), arr<vec3>({vec3()}), q, qd, qd, 0.0f, q_new,
              qd_new});
  // Dividing zeros by their norm would give NaN, so the zero quaternion needs a branch of its own,
  // while the second is divided by its norm of 2.
  EXPECT_EQ(q_new.numpy(), (std::vector<float>{0, 0, 0, 1, 0, 0, 0, 1}));

  // A root FREE joint at rest with acceleration a: centre and translation move by dt (v + dt a).
  const float dt = 0.1f;
  const rz::array<float> fq = arr<float>({1, 2, 3, 0, 0, 0, 1}),
                         fqd = arr<float>({1, 0, 0, 0, 0, 0}),
                         fqdd = arr<float>({0, 0, -10, 0, 0, 0});
  const rz::array<float> fq_new = arr<float>(std::vector<float>(7)),
                         fqd_new = arr<float>(std::vector<float>(6));
  rz::launch(K().integrate_generalized_joints, 1,
             {arr<int32_t>({kFree}), arr<int32_t>({-1}), arr<int32_t>({0}), arr<int32_t>({0, 7}),
              arr<int32_t>({0, 6}), arr2d({3, 3}, 1), arr<transform>({identity()}),
              arr<vec3>({vec3(0.5f, 0, 0)}), fq, fqd, fqdd, dt, fq_new, fqd_new});
  const auto p = fq_new.numpy();
  // The velocity is updated first, to (1, 0, -1), and the new value moves the position: x = 1.1
  // and z = 3 - 0.1 = 2.9. An explicit step with the old velocity would leave z at 3. There is no
  // spin, so the offset centre of mass and the origin shift equally.
  EXPECT_NEAR(p[0], 1 + dt * 1, 1e-6f);
  EXPECT_NEAR(p[2], 3 + dt * (dt * -10), 1e-6f);
  EXPECT_NEAR(fqd_new.numpy()[2], -1.0f, 1e-6f);
}

// ---- wrench reference, kinematic copies, pose corrections, mimic joints ----

TEST(ForceKernels, ComWrenchesBecomeNegatedOriginWrenches) {
  const rz::array<spatial_vector> f = arr<spatial_vector>({{1, 0, 0, 0, 0, 0}, spatial_vector()});
  const rz::array<transform> body_q = arr<transform>({identity(), identity()});
  const rz::array<transform> x_com = arr<transform>(
      {transform(vec3(0, 1, 0), quat(0, 0, 1, 0)), transform(vec3(0, 1, 0), quat::identity())});
  rz::launch(K().convert_body_force_com_to_origin, 2, {body_q, x_com, f});
  // About the body origin the torque is (0, 1, 0) x (1, 0, 0) = (0, 0, -1), and negating the
  // wrench turns it into +1. The half turn about z in the first x_com must have no influence: only
  // its position is used.
  EXPECT_EQ(f.numpy()[0], (spatial_vector{-1, 0, 0, 0, 0, 1}));
  EXPECT_EQ(f.numpy()[1], spatial_vector());
}

TEST(KinematicKernels, KinematicJointsTakeTheSourceState) {
  // Joints: revolute with child flags 6 (kinematic), revolute with flags 1, FREE with flags 3.
  const rz::array<int32_t> child = arr<int32_t>({0, 1, 2}), flags = arr<int32_t>({6, 1, 3});
  // The FREE joint covers coordinates 2 to 8 but DOFs 2 to 7, so the two copies need their own
  // offsets.
  const rz::array<int32_t> q_start = arr<int32_t>({0, 1, 2, 9}),
                           qd_start = arr<int32_t>({0, 1, 2, 8});
  std::vector<float> q_src(9), qd_src(8);
  for (size_t i = 0; i < 9; ++i) q_src[i] = float(i + 1);
  for (size_t i = 0; i < 8; ++i) qd_src[i] = float(10 + i);
  const rz::array<float> q_in = arr(q_src), qd_in = arr(qd_src);
  const rz::array<float> q_out = rz::zeros<float>({9}), qd_out = rz::zeros<float>({8});
  rz::launch(K().copy_kinematic_joint_state, 3,
             {child, flags, q_start, qd_start, q_in, qd_in, q_out, qd_out});
  // The outputs started at zero, and entry 1 still is, so a joint without the kinematic bit leaves
  // its slot alone instead of copying or clearing it.
  EXPECT_EQ(q_out.numpy(), (std::vector<float>{1, 0, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(qd_out.numpy(), (std::vector<float>{10, 0, 12, 13, 14, 15, 16, 17}));
}

TEST(PoseKernels, BodyPoseStepFromItsCentreOfMassTwist) {
  struct Case {
    transform pose;
    vec3 com;
    spatial_vector twist;
    float dt;
    transform want;
  };
  // In the first case the centre of mass stays at (1, 0, 0) while the body spins. The quaternion
  // step is first order: z grows by 0.5 * 0.5 * pi = 0.7854 beside w = 1, which normalises to
  // (0.6177, 0.7864), not the exact quarter turn of 0.7071. The origin then lies at the centre
  // minus the turned offset, (1 - 0.237, -0.9715).
  for (const Case& c : {Case{identity(),
                             {1, 0, 0},
                             {0, 0, 0, 0, 0, kPi},
                             0.5f,
                             transform(vec3(0.7630f, -0.9715f, 0), quat(0, 0, 0.6177f, 0.7864f))},
                        // The centre of mass is placed with the stored (non-unit) rotation, the
                        // origin with the normalised one.
                        Case{transform(vec3(1, 2, 3), quat(0, 0, 0, 2)),
                             {0.5f, 0, 0},
                             spatial_vector(),
                             0.0f,
                             transform(vec3(4, 2, 3), quat::identity())},
                        Case{transform(vec3(1, 2, 3), quat(0, 0, 0, 0)),
                             {0.5f, 0, 0},
                             spatial_vector(),
                             0.0f,
                             transform(vec3(0, 2, 3), quat::identity())}}) {
    // The other two cases have no motion, so they isolate the stored quaternion. The wanted values
    // fit an offset scaled by 2 w^2 - 1: for w = 2 the centre is 1 + 7 * 0.5 = 4.5 and the origin
    // 4.5 - 0.5 = 4; for a zero quaternion it is 1 - 0.5 = 0.5 and the origin is 0.
    const rz::array<transform> out = arr<transform>({identity()});
    rz::launch(K().correct_free_distance_body_pose_from_world_twist, 1,
               {arr<int32_t>({0}), arr<int32_t>({0}), arr<vec3>({c.com}), arr<transform>({c.pose}),
                arr<spatial_vector>({c.twist}), out, c.dt});
    const transform got = out.numpy()[0];
    for (unsigned i = 0; i < 7; ++i) EXPECT_NEAR(got[i], c.want[i], 1e-4f) << i;
  }
}

TEST(PoseKernels, FreeJointCoordinatesFromBodyPosesInvertTheJointTransform) {
  // A FREE joint with a parent body: forward kinematics of its coordinates, then back.
  const std::vector<float> q = {0.3f, -0.2f, 0.5f, 0.1f, 0.2f, -0.3f, 0.927362f};
  const rz::array<transform> x_p =
      arr<transform>({transform(vec3(0, 0, 1), quat(0, 0, 0.6f, 0.8f))});
  const rz::array<transform> x_c = arr<transform>({transform(vec3(0.1f, 0, 0), quat::identity())});
  const transform parent(vec3(1, 2, 3), quat(0.6f, 0, 0, 0.8f));
  // The child pose is parent * X_p * X(q) * X_c^-1, the order in which the frames follow each
  // other along the joint. The kernel has to strip the outer factors to get X(q) back. Frames with
  // rotation in both parent and X_p make a swapped order visible.
  const transform child =
      compose(compose(compose(parent, x_p.numpy()[0]),
                      transform(vec3(q[0], q[1], q[2]), quat(q[3], q[4], q[5], q[6]))),
              inverse(x_c.numpy()[0]));
  const rz::array<float> out = rz::zeros<float>({8});
  rz::launch(K().reconstruct_free_distance_joint_q_from_body_pose, 1,
             {arr<int32_t>({0}), arr<int32_t>({0}), arr<int32_t>({1}), arr<int32_t>({1, 8}), x_p,
              x_c, arr<transform>({parent, child}), out});
  const auto got = out.numpy();
  EXPECT_EQ(got[0], 0.0f);  // outside the joint's slice
  // The quaternion is compared component by component, so it must come back with the same sign,
  // although its negative would describe the same rotation.
  for (size_t i = 0; i < 7; ++i) EXPECT_NEAR(got[i + 1], q[i], 1e-5f) << i;
}

TEST(MimicKernels, OneFollowerFoldsOntoItsLeader) {
  // Joint 0 leads, joint 1 follows with gain c; one DOF each, one articulation of two DOFs.
  const float c = -2.0f;
  const rz::array<int32_t> start = arr<int32_t>({0}), end = arr<int32_t>({2});
  const rz::array<int32_t> qd_start = arr<int32_t>({0, 1, 2}), mimic = arr<int32_t>({-1, 0});
  // The second component is the gain used in the wanted values below. The first, 5 and 7, appears
  // in none of them: a constant offset drops out of forces, inertia and accelerations, and a
  // kernel that mixed up the two components would give clearly different numbers.
  const rz::array<rz::vec2f> coeffs = arr<rz::vec2f>({rz::vec2f(5, 1), rz::vec2f(7, c)});
  const rz::array<float> tau = arr<float>({1.5f, 0.5f}), reduced = rz::zeros<float>({2});
  rz::launch(K().reduce_mimic_forces, 1, {start, end, qd_start, mimic, coeffs, tau, reduced});
  // The follower's force acts on the leader through the gain: 1.5 - 2 * 0.5 = 0.5. Its own entry
  // becomes 0.
  EXPECT_EQ(reduced.numpy(), (std::vector<float>{1.5f + c * 0.5f, 0.0f}));

  // The off-diagonal entries differ on purpose, so that counting one of them twice does not pass
  // for their sum.
  const rz::array<float> m = arr<float>({2, 0.3f, 0.4f, 1}), armature = arr<float>({0.1f, 0.2f});
  const rz::array<float> mr = rz::zeros<float>({4});
  const rz::array<int32_t> zero = arr<int32_t>({0}), two = arr<int32_t>({2});
  rz::launch(K().reduce_mimic_inertia, 1,
             {start, end, zero, two, zero, qd_start, mimic, coeffs, armature, m, mr});
  const auto r = mr.numpy();
  // This is the reduction by (1, c) of the matrix with armature on its diagonal: 2.1 - 2 * 0.7 + 4
  // * 1.2 = 5.5. The follower's armature is scaled by the squared gain like the rest of its
  // inertia.
  EXPECT_NEAR(r[0], 2 + 0.1f + c * (0.3f + 0.4f) + c * c * (1 + 0.2f), 1e-5f);
  EXPECT_EQ(r[1], 0.0f);
  EXPECT_EQ(r[2], 0.0f);
  // The 1 keeps the reduced matrix invertible with the follower's row and column cleared. Together
  // with its zero force, the follower solves to acceleration 0 without disturbing the leader.
  EXPECT_EQ(r[3], 1.0f);

  const rz::array<float> qdd = arr<float>({3, 99});
  // Comes last in the sequence: once the reduced system is solved, the follower's placeholder
  // value, 99 here, is overwritten with c * 3 = -6, and the leader's entry is kept.
  rz::launch(K().expand_mimic_accelerations, 2, {qd_start, mimic, coeffs, qdd});
  EXPECT_EQ(qdd.numpy(), (std::vector<float>{3, c * 3}));
}

}  // namespace
}  // namespace rirura::native_kernels
