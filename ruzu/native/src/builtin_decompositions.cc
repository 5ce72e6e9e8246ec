#include "ruzu/native/builtin_decompositions.h"

#include <utility>

#include "ruzu/native/builtin_scalar_math.h"

namespace rz {
namespace {

// Precision-dependent constants of the rotations.
template <class T>
struct constants;

template <>
struct constants<half> {
  static half gamma() { return half(5.828125f); }
  static half cstar() { return half(0.923828125f); }
  static half sstar() { return half(0.38256836f); }
  static half epsilon() { return half(1e-6f); }  // a subnormal: its square underflows to zero
  static half inv_sqrt2() { return half(0.70703125f); }
  static constexpr int sweeps = 4;
};

template <>
struct constants<float> {
  static float gamma() { return 5.8284273f; }
  static float cstar() { return 0.9238795f; }
  static float sstar() { return 0.38268343f; }
  static float epsilon() { return 1e-6f; }
  static float inv_sqrt2() { return 0.70710677f; }
  static constexpr int sweeps = 4;
};

template <>
struct constants<double> {
  static double gamma() { return 5.82842712474619; }
  static double cstar() { return 0.9238795325112867; }
  static double sstar() { return 0.3826834323650898; }
  static double epsilon() { return 1e-12; }
  static double inv_sqrt2() { return 0.7071067811865476; }
  static constexpr int sweeps = 8;
};

// The lower triangle of a symmetric 3x3 matrix.
template <class T>
struct symmetric3 {
  T s11, s21, s22, s31, s32, s33;
};

// Approximate Givens quaternion (ch, sh) of the pair (s11, s21, s22).
template <class T>
void approximate_givens(T p, T o, T r, T& ch, T& sh) {
  ch = T(2) * (p - r);
  sh = o;
  const bool exact = sh * (sh * constants<T>::gamma()) < ch * ch;
  const T w = T(1) / sqrt(ch * ch + sh * sh);
  if (exact) {
    ch = w * ch;
    sh = w * sh;
  } else {
    ch = constants<T>::cstar();
    sh = constants<T>::sstar();
  }
}

template <class T>
void jacobi_conjugation(int x, int y, int z, symmetric3<T>& s, T (&qV)[4]) {
  T ch, sh;
  approximate_givens(s.s11, s.s21, s.s22, ch, sh);
  const T scale = ch * ch + sh * sh;
  const T a = (ch * ch - sh * sh) / scale;
  const T b = (T(2) * sh * ch) / scale;
  const T nb = -b;
  const T s11 = a * (a * s.s11 + b * s.s21) + b * (a * s.s21 + b * s.s22);
  const T s21 = a * (nb * s.s11 + a * s.s21) + b * (nb * s.s21 + a * s.s22);
  const T s22 = nb * (nb * s.s11 + a * s.s21) + a * (nb * s.s21 + a * s.s22);
  const T s31 = a * s.s31 + b * s.s32;
  const T s32 = nb * s.s31 + a * s.s32;
  const T s33 = s.s33;

  const T t[3] = {qV[0] * sh, qV[1] * sh, qV[2] * sh};
  const T h = sh * qV[3];
  for (T& q : qV) q = q * ch;
  qV[z] = qV[z] + h;
  qV[3] = qV[3] - t[z];
  qV[x] = qV[x] + t[y];
  qV[y] = qV[y] - t[x];

  s = symmetric3<T>{s22, s32, s33, s21, s31, s11};
}

template <class T>
void jacobi_eigenanalysis(symmetric3<T>& s, T (&qV)[4]) {
  qV[0] = qV[1] = qV[2] = T(0);
  qV[3] = T(1);
  for (int sweep = 0; sweep < constants<T>::sweeps; ++sweep) {
    jacobi_conjugation(0, 1, 2, s, qV);
    jacobi_conjugation(1, 2, 0, s, qV);
    jacobi_conjugation(2, 0, 1, s, qV);
  }
}

// The rotation matrix of qV as it is (not normalised).
template <class T>
mat_t<3, 3, T> rotation_of(const T (&q)[4]) {
  const T x = q[0], y = q[1], z = q[2], w = q[3];
  const T one(1), two(2);
  return mat_t<3, 3, T>(one - two * (y * y + z * z), two * (x * y - w * z), two * (x * z + w * y),
                        two * (x * y + w * z), one - two * (x * x + z * z), two * (y * z - w * x),
                        two * (x * z - w * y), two * (y * z + w * x), one - two * (x * x + y * y));
}

// Givens rotation annihilating a2 against the pivot a1: (ch, sh) and a = 1 - 2 sh^2, b = 2 ch sh.
template <class T>
struct qr_givens {
  T ch, sh, a, b;

  qr_givens(T a1, T a2) {
    const T eps = constants<T>::epsilon();
    const T rho = sqrt(a1 * a1 + a2 * a2);
    sh = rho > eps ? a2 : T(0);
    ch = fabs(a1) + max(rho, eps);
    if (a1 < T(0)) std::swap(ch, sh);
    const T w = T(1) / sqrt(ch * ch + sh * sh);
    ch = ch * w;
    sh = sh * w;
    a = T(1) - T(2) * (sh * sh);
    b = T(2) * ch * sh;
  }
};

template <class T>
void qr_decomposition(const mat_t<3, 3, T>& B, mat_t<3, 3, T>& Q, mat_t<3, 3, T>& R) {
  mat_t<3, 3, T> b = B, r;
  const qr_givens<T> g1(b(0, 0), b(1, 0));
  for (unsigned j = 0; j < 3; ++j) {
    r(0, j) = g1.a * b(0, j) + g1.b * b(1, j);
    r(1, j) = -g1.b * b(0, j) + g1.a * b(1, j);
    r(2, j) = b(2, j);
  }
  const qr_givens<T> g2(r(0, 0), r(2, 0));
  for (unsigned j = 0; j < 3; ++j) {
    b(0, j) = g2.a * r(0, j) + g2.b * r(2, j);
    b(1, j) = r(1, j);
    b(2, j) = -g2.b * r(0, j) + g2.a * r(2, j);
  }
  const qr_givens<T> g3(b(1, 1), b(2, 1));
  for (unsigned j = 0; j < 3; ++j) {
    r(0, j) = b(0, j);
    r(1, j) = g3.a * b(1, j) + g3.b * b(2, j);
    r(2, j) = -g3.b * b(1, j) + g3.a * b(2, j);
  }
  R = r;

  // Q = Q1 Q2 Q3 in closed form.
  const T ch1 = g1.ch, sh1 = g1.sh, ch2 = g2.ch, sh2 = g2.sh, ch3 = g3.ch, sh3 = g3.sh;
  const T one(1), two(2), four(4), eight(8);
  const T m1 = -one + two * (sh1 * sh1);  // -1 + 2 sh1^2
  const T p2 = one - two * (sh2 * sh2);   // 1 - 2 sh2^2
  const T m3 = -one + two * (sh3 * sh3);  // -1 + 2 sh3^2
  const T p3 = one - two * (sh3 * sh3);
  const T m2 = -one + two * (sh2 * sh2);
  Q(0, 0) = m1 * m2;
  Q(0, 1) = four * ch2 * ch3 * m1 * sh2 * sh3 + two * ch1 * sh1 * m3;
  Q(0, 2) = four * ch1 * ch3 * sh1 * sh3 - two * ch2 * m1 * sh2 * m3;
  Q(1, 0) = two * ch1 * sh1 * p2;
  Q(1, 1) = -eight * ch1 * ch2 * ch3 * sh1 * sh2 * sh3 + m1 * m3;
  Q(1, 2) = -two * ch3 * sh3 + four * sh1 * (ch3 * sh1 * sh3 + ch1 * ch2 * sh2 * m3);
  Q(2, 0) = two * ch2 * sh2;
  Q(2, 1) = two * ch3 * p2 * sh3;
  Q(2, 2) = p2 * p3;
}

// Puts old column j at i and the negated old column i at j, in B and V alike.
template <class T>
void negating_swap(mat_t<3, 3, T>& B, mat_t<3, 3, T>& V, unsigned i, unsigned j) {
  for (mat_t<3, 3, T>* m : {&B, &V})
    for (unsigned r = 0; r < 3; ++r) {
      const T old_i = (*m)(r, i);
      (*m)(r, i) = (*m)(r, j);
      (*m)(r, j) = -old_i;
    }
}

template <class T>
T column_norm_sq(const mat_t<3, 3, T>& B, unsigned j) {
  return B(0, j) * B(0, j) + B(1, j) * B(1, j) + B(2, j) * B(2, j);
}

template <class T>
void full_svd(const mat_t<3, 3, T>& A, mat_t<3, 3, T>& U, mat_t<3, 3, T>& S, mat_t<3, 3, T>& V) {
  auto col_dot = [&A](unsigned i, unsigned j) {
    return A(0, i) * A(0, j) + A(1, i) * A(1, j) + A(2, i) * A(2, j);
  };
  symmetric3<T> s{col_dot(0, 0), col_dot(0, 1), col_dot(1, 1),
                  col_dot(0, 2), col_dot(1, 2), col_dot(2, 2)};
  T qV[4];
  jacobi_eigenanalysis(s, qV);
  V = rotation_of(qV);

  mat_t<3, 3, T> B;
  for (unsigned i = 0; i < 3; ++i)
    for (unsigned j = 0; j < 3; ++j)
      B(i, j) = A(i, 0) * V(0, j) + A(i, 1) * V(1, j) + A(i, 2) * V(2, j);

  T rho1 = column_norm_sq(B, 0), rho2 = column_norm_sq(B, 1), rho3 = column_norm_sq(B, 2);
  if (rho1 < rho2) {
    negating_swap(B, V, 0, 1);
    std::swap(rho1, rho2);
  }
  if (rho1 < rho3) {
    negating_swap(B, V, 0, 2);
    std::swap(rho1, rho3);
  }
  if (rho2 < rho3) negating_swap(B, V, 1, 2);

  qr_decomposition(B, U, S);
}

}  // namespace

template <class T>
void svd3(const mat_t<3, 3, T>& A, mat_t<3, 3, T>& U, vec_t<3, T>& sigma, mat_t<3, 3, T>& V) {
  mat_t<3, 3, T> S;
  full_svd(A, U, S, V);
  sigma = vec_t<3, T>(S(0, 0), S(1, 1), S(2, 2));
}

template <class T>
void qr3(const mat_t<3, 3, T>& A, mat_t<3, 3, T>& Q, mat_t<3, 3, T>& R) {
  qr_decomposition(A, Q, R);
}

template <class T>
void eig3(const mat_t<3, 3, T>& A, mat_t<3, 3, T>& Q, vec_t<3, T>& d) {
  symmetric3<T> s{A(0, 0), A(1, 0), A(1, 1), A(2, 0), A(2, 1), A(2, 2)};
  T qV[4];
  jacobi_eigenanalysis(s, qV);
  Q = rotation_of(qV);
  for (unsigned k = 0; k < 3; ++k) {
    T sum(0);
    for (unsigned i = 0; i < 3; ++i) {
      const T row = A(i, 0) * Q(0, k) + A(i, 1) * Q(1, k) + A(i, 2) * Q(2, k);
      sum = i == 0 ? Q(i, k) * row : sum + Q(i, k) * row;
    }
    d[k] = sum;
  }
}

template <class T>
void svd2(const mat_t<2, 2, T>& A, mat_t<2, 2, T>& U, vec_t<2, T>& sigma, mat_t<2, 2, T>& V) {
  const T a = A(0, 0), b = A(0, 1), c = A(1, 0), d = A(1, 1);
  const T half_one(0.5), two(2), four(4);
  const T e11 = a * a + c * c;
  const T e22 = b * b + d * d;
  const T e12 = a * b + c * d;
  const T tr = e11 + e22;
  const T diff = e11 - e22;
  const T disc = diff * diff + four * (e12 * e12);

  T sigma1, sigma2, vx, vy;
  if (disc == T(0)) {
    sigma1 = sigma2 = sqrt(tr * half_one);
    vx = T(1);
    vy = T(0);
  } else {
    const T s = sqrt(disc);
    sigma1 = sqrt((tr + s) * half_one);
    sigma2 = sqrt((tr - s) * half_one);
    vx = (diff + s) - two * e12;
    vy = (diff - s) + two * e12;
    const T n2 = vx * vx + vy * vy;
    if (n2 != T(0)) {
      const T n = sqrt(n2);
      vx = vx / n;
      vy = vy / n;
    } else {
      vx = vy = constants<T>::inv_sqrt2();
    }
  }
  V = mat_t<2, 2, T>(vx, -vy, vy, vx);

  if (disc == T(0) && sigma1 == T(0)) {
    U = mat_t<2, 2, T>::identity();
    sigma = vec_t<2, T>(sigma1, sigma2);
    return;
  }
  const T k = T(1) / sigma1;
  const T u11 = k * (a * vx + b * vy);
  const T u21 = k * (c * vx + d * vy);
  const bool negative_det = a * d < c * b;  // a*d - c*b < 0
  const T sgn = negative_det ? T(-1) : T(1);
  U = mat_t<2, 2, T>(u11, -(u21 * sgn), u21, sgn * u11);
  sigma = vec_t<2, T>(T(1) / k, sigma2);
}

#define RZ_DEFINE_DECOMPOSITIONS(T)                                                          \
  template void svd3(const mat_t<3, 3, T>&, mat_t<3, 3, T>&, vec_t<3, T>&, mat_t<3, 3, T>&); \
  template void svd2(const mat_t<2, 2, T>&, mat_t<2, 2, T>&, vec_t<2, T>&, mat_t<2, 2, T>&); \
  template void qr3(const mat_t<3, 3, T>&, mat_t<3, 3, T>&, mat_t<3, 3, T>&);                \
  template void eig3(const mat_t<3, 3, T>&, mat_t<3, 3, T>&, vec_t<3, T>&);
RZ_DEFINE_DECOMPOSITIONS(half)
RZ_DEFINE_DECOMPOSITIONS(float)
RZ_DEFINE_DECOMPOSITIONS(double)
#undef RZ_DEFINE_DECOMPOSITIONS

}  // namespace rz
