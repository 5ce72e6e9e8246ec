#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "ruzu/native/builtin_evaluators.h"

namespace rz {
namespace {

template <unsigned N, class T>
mat_t<N, N, T> reconstruct(const mat_t<N, N, T>& U, const vec_t<N, T>& sigma,
                           const mat_t<N, N, T>& V) {
  return U * diag(sigma) * transpose(V);
}

template <unsigned N, class T>
void expect_mat_near(const mat_t<N, N, T>& a, const mat_t<N, N, T>& b, double tol) {
  for (unsigned i = 0; i < N; ++i)
    for (unsigned j = 0; j < N; ++j) EXPECT_NEAR(double(a(i, j)), double(b(i, j)), tol) << i << j;
}

template <unsigned N, class T>
void expect_rotation(const mat_t<N, N, T>& m, double tol) {
  expect_mat_near(m * transpose(m), mat_t<N, N, T>::identity(), tol);
  EXPECT_NEAR(double(determinant(m)), 1.0, tol);
}

mat33d random_matrix(std::mt19937& rng) {
  std::uniform_real_distribution<double> u(-2.0, 2.0);
  mat33d m;
  for (unsigned i = 0; i < 3; ++i)
    for (unsigned j = 0; j < 3; ++j) m(i, j) = u(rng);
  return m;
}

TEST(BuiltinDecompositions, Svd3ReconstructsItsInputWithRotations) {
  std::mt19937 rng(7);
  for (int n = 0; n < 50; ++n) {
    mat33d a = random_matrix(rng), u, v;
    vec3d sigma;
    rz_builtin_svd3_mat33d(a, u, sigma, v);
    expect_mat_near(reconstruct(u, sigma, v), a, 1e-9);
    expect_rotation(u, 1e-9);
    expect_rotation(v, 1e-9);
    EXPECT_GE(std::fabs(sigma[0]), std::fabs(sigma[1]) - 1e-9);
    EXPECT_GE(std::fabs(sigma[1]), std::fabs(sigma[2]) - 1e-9);

    mat33f af(a), uf, vf;
    vec3f sf;
    rz_builtin_svd3_mat33f(af, uf, sf, vf);
    expect_mat_near(reconstruct(uf, sf, vf), af, 2e-3);
  }
}

TEST(BuiltinDecompositions, Svd3SpecialMatrices) {
  mat33d d(2, 0, 0, 0, -3, 0, 0, 0, 1), u, v;
  vec3d sigma;
  rz_builtin_svd3_mat33d(d, u, sigma, v);
  EXPECT_NEAR(sigma[0], 3, 1e-12);
  EXPECT_NEAR(sigma[1], 2, 1e-12);
  EXPECT_NEAR(sigma[2], -1, 1e-12);

  // With s21 = 0 and s11 = s22 every Givens step takes the fallback: U = V, both non-trivial.
  mat33f id = mat33f::identity(), uf, vf;
  vec3f sf;
  rz_builtin_svd3_mat33f(id, uf, sf, vf);
  for (unsigned i = 0; i < 3; ++i) EXPECT_NEAR(sf[i], 1.0f, 1e-5);
  expect_mat_near(uf, vf, 1e-5);
  EXPECT_LT(uf(0, 0), 0.999f);

  mat33f zero;
  rz_builtin_svd3_mat33f(zero, uf, sf, vf);
  EXPECT_EQ(sf, vec3f(0, 0, 0));
  EXPECT_EQ(uf, mat33f::identity());
  expect_rotation(vf, 1e-5);

  mat33h zero_h, uh, vh;
  vec3h sh;
  rz_builtin_svd3_mat33h(zero_h, uh, sh, vh);  // epsilon squared underflows in half precision
  EXPECT_FALSE(isfinite(uh));
}

struct Svd2Case {
  mat22d a;
  vec2d sigma;
  mat22d u, v;
};

TEST(BuiltinDecompositions, Svd2ClosedForms) {
  const Svd2Case cases[] = {
      {mat22d::identity(), vec2d(1, 1), mat22d::identity(), mat22d::identity()},
      {mat22d(1, 0, 0, 2), vec2d(2, 1), mat22d(0, 1, -1, 0), mat22d(0, 1, -1, 0)},
      {mat22d(0, -1, 1, 0), vec2d(1, 1), mat22d(0, -1, 1, 0), mat22d::identity()},
      {mat22d(), vec2d(0, 0), mat22d::identity(), mat22d::identity()},
      {mat22d(1, 0, 0, -1), vec2d(1, 1), mat22d(1, 0, 0, -1), mat22d::identity()},
  };
  for (const Svd2Case& c : cases) {
    mat22d a = c.a, u, v;
    vec2d sigma;
    rz_builtin_svd2_mat22d(a, u, sigma, v);
    EXPECT_EQ(sigma, c.sigma);
    expect_mat_near(u, c.u, 1e-15);
    expect_mat_near(v, c.v, 1e-15);
  }
  mat22d a(1, 2, 3, 4), u, v;
  vec2d sigma;
  rz_builtin_svd2_mat22d(a, u, sigma, v);
  EXPECT_NEAR(sigma[0], 5.464986, 1e-6);
  EXPECT_NEAR(sigma[1], 0.365966, 1e-6);
  EXPECT_NEAR(determinant(u), -1.0, 1e-12);
  expect_mat_near(reconstruct(u, sigma, v), a, 1e-12);
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> r(-3, 3);
  for (int n = 0; n < 50; ++n) {
    mat22d m(r(rng), r(rng), r(rng), r(rng));
    rz_builtin_svd2_mat22d(m, u, sigma, v);
    expect_mat_near(reconstruct(u, sigma, v), m, 1e-9);
    EXPECT_GE(sigma[1], 0.0);
    EXPECT_GE(sigma[0], sigma[1]);
  }
}

TEST(BuiltinDecompositions, Qr3ReconstructsWithOrthogonalQAndUpperR) {
  std::mt19937 rng(11);
  for (int n = 0; n < 50; ++n) {
    mat33d a = random_matrix(rng), q, r;
    rz_builtin_qr3_mat33d(a, q, r);
    expect_mat_near(q * r, a, 1e-12);
    expect_rotation(q, 1e-12);
    EXPECT_NEAR(r(1, 0), 0, 1e-12);
    EXPECT_NEAR(r(2, 0), 0, 1e-12);
    EXPECT_NEAR(r(2, 1), 0, 1e-12);
  }
  // A zero first column leaves the first two rotations the identity.
  mat33f a(0, 1, 2, 0, 3, 4, 0, 5, 6), q, r;
  rz_builtin_qr3_mat33f(a, q, r);
  EXPECT_EQ(q(0, 0), 1.0f);
  EXPECT_EQ(q(0, 1), 0.0f);
  expect_mat_near(q * r, a, 1e-5);
  mat33h ah(half(0.0f), half(1.0f), half(2.0f), half(0.0f), half(3.0f), half(4.0f), half(0.0f),
            half(5.0f), half(6.0f)),
      qh, rh;
  rz_builtin_qr3_mat33h(ah, qh, rh);
  EXPECT_FALSE(isfinite(qh));
}

TEST(BuiltinDecompositions, Eig3ReconstructsSymmetricMatrices) {
  std::mt19937 rng(5);
  for (int n = 0; n < 50; ++n) {
    const mat33d b = random_matrix(rng);
    mat33d a = b + transpose(b), q;
    vec3d d;
    rz_builtin_eig3_mat33d(a, q, d);
    expect_mat_near(q * diag(d) * transpose(q), a, 1e-9);
    expect_rotation(q, 1e-9);
  }
  mat33f a(3, 0, 0, 0, 1, 0, 0, 0, 2), q;
  vec3f d;
  rz_builtin_eig3_mat33f(a, q, d);
  EXPECT_EQ(d, vec3f(3, 1, 2));
  EXPECT_EQ(q, mat33f::identity());
}

}  // namespace
}  // namespace rz
