#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "ruzu/native/builtin_evaluators.h"

namespace rz {
namespace {

constexpr float kSqrtHalf = 0.70710677f;

template <class V>
void expect_vec_near(const V& a, const V& b, double tol) {
  for (unsigned i = 0; i < V::length(); ++i) EXPECT_NEAR(double(a[i]), double(b[i]), tol) << i;
}

void expect_quat_near(const quatd& a, const quatd& b, double tol) {
  EXPECT_NEAR(a.x, b.x, tol);
  EXPECT_NEAR(a.y, b.y, tol);
  EXPECT_NEAR(a.z, b.z, tol);
  EXPECT_NEAR(a.w, b.w, tol);
}

TEST(BuiltinProducts, MatrixVectorAndMatrixProducts) {
  mat22f m(1, 2, 3, 4), n(5, 6, 7, 8), p;
  vec2f v(5, 6), r;
  rz_builtin_mul_mat22f_vec2f(m, v, &r);
  EXPECT_EQ(r, vec2f(17, 39));
  rz_builtin_mul_vec2f_mat22f(v, m, &r);
  EXPECT_EQ(r, vec2f(23, 34));
  rz_builtin_mul_mat22f_mat22f(m, n, &p);
  EXPECT_EQ(p, mat22f(19, 22, 43, 50));
  // Matrix times vector starts from the first product; matrix products start from +0.
  mat22f ones(1, 1, 1, 1), negzero(-0.0f, -0.0f, -0.0f, -0.0f);
  vec2f nz(-0.0f, -0.0f);
  rz_builtin_mul_mat22f_vec2f(ones, nz, &r);
  EXPECT_TRUE(std::signbit(r[0]) && std::signbit(r[1]));
  rz_builtin_mul_mat22f_mat22f(ones, negzero, &p);
  EXPECT_FALSE(std::signbit(p(0, 0)));
  mat33h h;
  h(0, 0) = half(2048.0f);
  h(0, 1) = half(1.0f);
  h(0, 2) = half(1.0f);
  vec3h ones3(half(1.0f), half(1.0f), half(1.0f)), rh;
  rz_builtin_mul_mat33h_vec3h(h, ones3, &rh);
  EXPECT_EQ(float(rh[0]), 2048.0f);

  spatial_matrixd s;
  spatial_vectord sv(1, 10, 100, 1000, 10000, 100000), sr;
  for (unsigned i = 0; i < 6; ++i)
    for (unsigned j = 0; j < 6; ++j) s(i, j) = double(i + 1);
  rz_builtin_mul_spatial_matrixd_spatial_vectord(s, sv, &sr);
  for (unsigned i = 0; i < 6; ++i) EXPECT_EQ(sr[i], (i + 1) * 111111.0);
}

TEST(BuiltinQuaternion, HamiltonProductOrder) {
  quatf i(1, 0, 0, 0), j(0, 1, 0, 0), k;
  rz_builtin_mul_quatf_quatf(i, j, &k);
  EXPECT_EQ(k, quatf(0, 0, 1, 0));
  rz_builtin_mul_quatf_quatf(j, i, &k);
  EXPECT_EQ(k, quatf(0, 0, -1, 0));
}

TEST(BuiltinQuaternion, AxisAngleConversions) {
  struct Case {
    quatf q;
    vec3f axis;
    float angle;
    bool negative_zero_axis;
  };
  const Case cases[] = {
      {quatf(0, 0, 0, 1), vec3f(0, 0, 0), 0.0f, false},
      {quatf(0, 0, 0, -1), vec3f(0, 0, 0), 0.0f, true},
      {quatf(0, 0, 1, 0), vec3f(0, 0, 1), float(M_PI), false},
      {quatf(0, 0, kSqrtHalf, -kSqrtHalf), vec3f(0, 0, -1), float(M_PI / 2), false},
  };
  for (const Case& c : cases) {
    quatf q = c.q;
    vec3f axis;
    float angle;
    rz_builtin_quat_to_axis_angle_quatf(q, axis, angle);
    expect_vec_near(axis, c.axis, 1e-6);
    EXPECT_NEAR(angle, c.angle, 1e-6);
    if (c.negative_zero_axis) {
      EXPECT_TRUE(std::signbit(axis[0]) && std::signbit(axis[2]));
    }
  }
  vec3f axis(0, 0, 2);
  quatf q;
  rz_builtin_quat_from_axis_angle_vec3f_float32(axis, float(M_PI), &q);
  EXPECT_EQ(q.z, 2.0f);
  EXPECT_EQ(q.w, std::cos(float(M_PI) * 0.5f));
  vec3f negative(-1, 0, 0);
  rz_builtin_quat_from_axis_angle_vec3f_float32(negative, 0.0f, &q);
  EXPECT_EQ(q, quatf(0, 0, 0, 1));
  EXPECT_TRUE(std::signbit(q.x));

  // Round trip through axis and angle, and through the matrix.
  for (double angle : {0.3, 1.7, 3.0}) {
    vec3d a(0.48, -0.6, 0.64);
    quatd qd, back;
    rz_builtin_quat_from_axis_angle_vec3d_float64(a, angle, &qd);
    vec3d axis_back;
    double angle_back;
    rz_builtin_quat_to_axis_angle_quatd(qd, axis_back, angle_back);
    EXPECT_NEAR(angle_back, angle, 1e-12);
    expect_vec_near(axis_back, a, 1e-12);
    mat33d m;
    rz_builtin_quat_to_matrix_quatd(qd, &m);
    rz_builtin_quat_from_matrix_mat33d(m, &back);
    expect_quat_near(back, qd, 1e-12);
    mat44d m4 = mat44d::identity();
    for (unsigned r = 0; r < 3; ++r)
      for (unsigned c = 0; c < 3; ++c) m4(r, c) = m(r, c);
    m4(3, 0) = 9;
    m4(0, 3) = -4;
    rz_builtin_quat_from_matrix_mat44d(m4, &back);
    expect_quat_near(back, qd, 1e-12);
  }
}

TEST(BuiltinQuaternion, FromMatrixDegenerateInputs) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const mat33f inputs[] = {mat33f::identity(), mat33f(), mat33f(nan)};
  for (const mat33f& input : inputs) {
    mat33f m = input;
    quatf q;
    rz_builtin_quat_from_matrix_mat33f(m, &q);
    EXPECT_EQ(q, quatf(0, 0, 0, 1));
  }
  mat33f half_turn(1, 0, 0, 0, -1, 0, 0, 0, -1);
  quatf q;
  rz_builtin_quat_from_matrix_mat33f(half_turn, &q);
  EXPECT_EQ(q, quatf(1, 0, 0, 0));
}

TEST(BuiltinQuaternion, RotationsAppliedAsWritten) {
  quatf q(0, 0, 0, 2);
  vec3f x(1, 0, 0), r;
  rz_builtin_quat_rotate_quatf_vec3f(q, x, &r);
  EXPECT_EQ(r, vec3f(7, 0, 0));
  mat33f m;
  rz_builtin_quat_to_matrix_quatf(q, &m);
  EXPECT_EQ(m, mat33f(7, 0, 0, 0, 7, 0, 0, 0, 7));
  quatf inv;
  quatf p(1, 2, 3, 4);
  rz_builtin_quat_inverse_quatf(p, &inv);
  EXPECT_EQ(inv, quatf(-1, -2, -3, 4));
  quatf id(0, 0, 0, 1);
  rz_builtin_quat_inverse_quatf(id, &inv);
  EXPECT_TRUE(std::signbit(inv.x));

  quatf rpy;
  rz_builtin_quat_rpy_float32_float32_float32(0, 0, 0, &rpy);
  EXPECT_EQ(rpy, quatf(0, 0, 0, 1));
  rz_builtin_quat_rpy_float32_float32_float32(float(M_PI / 2), 0, 0, &rpy);
  EXPECT_NEAR(rpy.x, kSqrtHalf, 1e-7);
  EXPECT_NEAR(rpy.w, kSqrtHalf, 1e-7);
  // Yaw about z turns x into y; the inverse rotation turns it back.
  quatd yaw;
  rz_builtin_quat_rpy_float64_float64_float64(0, 0, M_PI / 2, &yaw);
  vec3d xd(1, 0, 0), yd, back;
  rz_builtin_quat_rotate_quatd_vec3d(yaw, xd, &yd);
  expect_vec_near(yd, vec3d(0, 1, 0), 1e-15);
  rz_builtin_quat_rotate_inv_quatd_vec3d(yaw, yd, &back);
  expect_vec_near(back, xd, 1e-15);
}

TEST(BuiltinQuaternion, SlerpFollowsTheShorterArc) {
  quatd q0, q1;
  vec3d z(0, 0, 1), y(0, 1, 0);
  rz_builtin_quat_from_axis_angle_vec3d_float64(z, 0.4, &q0);
  rz_builtin_quat_from_axis_angle_vec3d_float64(y, 2.0, &q1);
  quatd r;
  rz_builtin_quat_slerp_quatd_quatd_float64(q0, q1, 0.0, &r);
  expect_quat_near(r, q0, 1e-15);
  rz_builtin_quat_slerp_quatd_quatd_float64(q0, q1, 1.0, &r);
  expect_quat_near(r, q1, 1e-12);
  quatd neg(-q1.x, -q1.y, -q1.z, -q1.w);
  rz_builtin_quat_slerp_quatd_quatd_float64(q0, neg, 1.0, &r);
  expect_quat_near(r, q1, 1e-12);  // -q1 is the same rotation: the result lands on the near side
  quatd minus_q0(-q0.x, -q0.y, -q0.z, -q0.w);
  rz_builtin_quat_slerp_quatd_quatd_float64(q0, minus_q0, 0.6, &r);
  expect_quat_near(r, q0, 1e-12);
  // Halfway between two rotations about one axis is the rotation by the mean angle.
  quatd a, b, mid;
  rz_builtin_quat_from_axis_angle_vec3d_float64(z, 0.2, &a);
  rz_builtin_quat_from_axis_angle_vec3d_float64(z, 1.0, &b);
  rz_builtin_quat_slerp_quatd_quatd_float64(a, b, 0.5, &r);
  rz_builtin_quat_from_axis_angle_vec3d_float64(z, 0.6, &mid);
  expect_quat_near(r, mid, 1e-15);
}

TEST(BuiltinTransform, CompositionAppliesTheSecondFirst) {
  transformf a(vec3f(1, 2, 3), quatf(0, 0, 1, 0)), b(vec3f(1, 0, 0), quatf(0, 0, 1, 0)), ab;
  rz_builtin_mul_transformf_transformf(a, b, &ab);
  EXPECT_EQ(ab.p, vec3f(0, 2, 3));
  EXPECT_EQ(ab.q, quatf(0, 0, 0, -1));
  rz_builtin_transform_multiply_transformf_transformf(a, b, &ab);
  EXPECT_EQ(ab.p, vec3f(0, 2, 3));

  quatd q;
  vec3d axis(0.6, 0, 0.8);
  rz_builtin_quat_from_axis_angle_vec3d_float64(axis, 1.1, &q);
  transformd t(vec3d(1, -2, 0.5), q), u(vec3d(0.3, 0.2, 0.1), quatd(0, 0, 0, 1)), tu, inv, id;
  vec3d x(0.7, 0.1, -0.4), p1, p2, p3;
  rz_builtin_transform_multiply_transformd_transformd(t, u, &tu);
  rz_builtin_transform_point_transformd_vec3d(tu, x, &p1);
  rz_builtin_transform_point_transformd_vec3d(u, x, &p2);
  rz_builtin_transform_point_transformd_vec3d(t, p2, &p3);
  expect_vec_near(p1, p3, 1e-14);
  rz_builtin_transform_inverse_transformd(t, &inv);
  rz_builtin_transform_multiply_transformd_transformd(t, inv, &id);
  expect_vec_near(id.p, vec3d(), 1e-15);
  expect_quat_near(id.q, quatd(0, 0, 0, 1), 1e-15);

  transformd shift(vec3d(1, 2, 3), quatd(0, 0, 0, 1));
  rz_builtin_transform_point_transformd_vec3d(shift, x, &p1);
  EXPECT_EQ(p1, x + vec3d(1, 2, 3));
  rz_builtin_transform_vector_transformd_vec3d(shift, x, &p1);
  EXPECT_EQ(p1, x);
}

TEST(BuiltinTransform, MatrixFormsAndSetters) {
  mat44f m(1, 0, 0, 5, 0, 1, 0, 6, 0, 0, 1, 7, 0, 0, 0, 2);
  vec3f x(1, 2, 3), r;
  rz_builtin_transform_point_mat44f_vec3f(m, x, &r);
  EXPECT_EQ(r, vec3f(6, 8, 10));  // no homogeneous division
  m(0, 3) = std::numeric_limits<float>::infinity();
  rz_builtin_transform_vector_mat44f_vec3f(m, x, &r);
  EXPECT_TRUE(std::isnan(r[0]));
  EXPECT_EQ(r[1], 2.0f);

  transformf t(vec3f(1, 2, 3), quatf(0.1f, 0.2f, 0.3f, 0.9f));
  quatf q(0, 1, 0, 0);
  rz_builtin_transform_set_rotation_transformf_quatf(t, q);
  EXPECT_EQ(t.p, vec3f(1, 2, 3));
  EXPECT_EQ(t.q, q);
  vec3f p(-1, -2, -3);
  rz_builtin_transform_set_translation_transformf_vec3f(t, p);
  EXPECT_EQ(t.q, q);
  vec3f got;
  rz_builtin_transform_get_translation_transformf(t, &got);
  EXPECT_EQ(got, p);

  transform_t<bfloat16> bf;
  rz_builtin_transform_identity_bfloat16(&bf);
  EXPECT_EQ(bf.p[0].u, 0);
  EXPECT_EQ(bf.q.w.u, 0x3F80);
  quat_t<bfloat16> bq;
  rz_builtin_quat_identity_bfloat16(&bq);
  EXPECT_EQ(bq.w.u, 0x3F80);
  EXPECT_EQ(bq.x.u, 0);
}

TEST(BuiltinSpatial, CrossProducts) {
  spatial_vectorf a(1, 0, 0, 0, 0, 0), b(0, 0, 0, 0, 1, 0), r;
  rz_builtin_spatial_cross_dual_spatial_vectorf_spatial_vectorf(a, b, &r);
  EXPECT_EQ(r, spatial_vectorf(0, 0, 0, 0, 0, 1));
  spatial_vectord c(0.3, -1, 2, 0.5, 0.25, -4), s;
  rz_builtin_spatial_cross_spatial_vectord_spatial_vectord(c, c, &s);
  expect_vec_near(s, spatial_vectord(), 1e-15);
  double d;
  rz_builtin_spatial_dot_spatial_vectord_spatial_vectord(c, c, &d);
  EXPECT_DOUBLE_EQ(d, 0.09 + 1 + 4 + 0.25 + 0.0625 + 16);
  vec3d top, bottom;
  rz_builtin_spatial_top_spatial_vectord(c, &top);
  rz_builtin_spatial_bottom_spatial_vectord(c, &bottom);
  EXPECT_EQ(top, vec3d(0.3, -1, 2));
  EXPECT_EQ(bottom, vec3d(0.5, 0.25, -4));
}

}  // namespace
}  // namespace rz
