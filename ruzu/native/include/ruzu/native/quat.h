// Quaternions quat_t<T>: x, y, z (vector part) then w (scalar part). No operation normalises its
// argument; only quat_from_matrix and normalize normalise their result.
#pragma once

#include <type_traits>

#include "ruzu/native/mat.h"

namespace rz {

template <class T>
struct quat_t {
  T x, y, z, w;

  constexpr quat_t() : x(), y(), z(), w() {}
  template <class A, class B, class C, class D>
  requires(std::is_constructible_v<T, A>&& std::is_constructible_v<T, B>&&
               std::is_constructible_v<T, C>&& std::is_constructible_v<T, D>) constexpr quat_t(A qx,
                                                                                               B qy,
                                                                                               C qz,
                                                                                               D qw)
      : x(static_cast<T>(qx)),
        y(static_cast<T>(qy)),
        z(static_cast<T>(qz)),
        w(static_cast<T>(qw)) {}
  constexpr quat_t(const vec_t<3, T>& v, T qw) : x(v[0]), y(v[1]), z(v[2]), w(qw) {}
  template <class U>
  requires(!std::is_same_v<U, T>) constexpr explicit quat_t(const quat_t<U>& o)
      : x(static_cast<T>(o.x)),
        y(static_cast<T>(o.y)),
        z(static_cast<T>(o.z)),
        w(static_cast<T>(o.w)) {}

  static quat_t identity() { return quat_t(T(0), T(0), T(0), T(1)); }

  T& operator[](unsigned i) { return (&x)[i]; }
  const T& operator[](unsigned i) const { return (&x)[i]; }
  vec_t<3, T> vector_part() const { return vec_t<3, T>(x, y, z); }
};

using quath = quat_t<half>;
using quatf = quat_t<float>;
using quatd = quat_t<double>;

static_assert(sizeof(quatf) == 16 && sizeof(quath) == 8);

template <class T>
inline quat_t<T> quat_identity() {
  return quat_t<T>::identity();
}

template <class T, class F>
inline quat_t<T> map(const quat_t<T>& a, F f) {
  return quat_t<T>(f(a.x), f(a.y), f(a.z), f(a.w));
}

template <class T, class F>
inline quat_t<T> map(const quat_t<T>& a, const quat_t<T>& b, F f) {
  return quat_t<T>(f(a.x, b.x), f(a.y, b.y), f(a.z, b.z), f(a.w, b.w));
}

template <class T>
inline quat_t<T> operator+(const quat_t<T>& a, const quat_t<T>& b) {
  return map(a, b, [](T p, T q) { return p + q; });
}

template <class T>
inline quat_t<T> operator-(const quat_t<T>& a, const quat_t<T>& b) {
  return map(a, b, [](T p, T q) { return p - q; });
}

template <class T>
inline quat_t<T> operator-(const quat_t<T>& a) {
  return map(a, [](T p) { return -p; });
}

template <class T>
inline quat_t<T> operator*(const quat_t<T>& a, T s) {
  return map(a, [s](T p) { return p * s; });
}

template <class T>
inline quat_t<T> operator*(T s, const quat_t<T>& a) {
  return map(a, [s](T p) { return s * p; });
}

template <class T>
inline quat_t<T> operator/(const quat_t<T>& a, T s) {
  return map(a, [s](T p) { return p / s; });
}

template <class T>
inline quat_t<T> operator/(T s, const quat_t<T>& a) {
  return map(a, [s](T p) { return s / p; });
}

template <class T>
inline bool operator==(const quat_t<T>& a, const quat_t<T>& b) {
  return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w;
}

// The Hamilton product a * b (b applied first).
template <class T>
inline quat_t<T> mul(const quat_t<T>& a, const quat_t<T>& b) {
  return quat_t<T>(
      a.w * b.x + b.w * a.x + a.y * b.z - b.y * a.z, a.w * b.y + b.w * a.y + b.x * a.z - a.x * b.z,
      a.w * b.z + b.w * a.z + a.x * b.y - b.x * a.y, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z);
}

template <class T>
inline quat_t<T> operator*(const quat_t<T>& a, const quat_t<T>& b) {
  return mul(a, b);
}

template <class T>
inline T dot(const quat_t<T>& a, const quat_t<T>& b) {
  return a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w;
}

template <class T>
inline T length_sq(const quat_t<T>& q) {
  return dot(q, q);
}

template <class T>
inline T length(const quat_t<T>& q) {
  return sqrt(length_sq(q));
}

// Scales by the reciprocal of the length; a zero or NaN length gives the identity.
template <class T>
inline quat_t<T> normalize(const quat_t<T>& q) {
  const T l = length(q);
  if (l > T(0)) return q * (T(1) / l);
  return quat_t<T>::identity();
}

// The conjugate, by sign-bit flips (zeros become negative zeros): the inverse of a unit quaternion.
template <class T>
inline quat_t<T> quat_inverse(const quat_t<T>& q) {
  return quat_t<T>(-q.x, -q.y, -q.z, q.w);
}

namespace detail {
// v*c + u*d and 2*(w*(u x v)), the two halves of a rotation by q.
template <class T>
inline void rotation_terms(const quat_t<T>& q, const vec_t<3, T>& v, vec_t<3, T>& base,
                           vec_t<3, T>& twist) {
  const T c = (q.w + q.w) * q.w - T(1);
  const T d0 = q.x * v[0] + q.y * v[1] + q.z * v[2];
  const T d = d0 + d0;
  const vec_t<3, T> u = q.vector_part();
  const vec_t<3, T> e = cross(u, v);
  for (unsigned k = 0; k < 3; ++k) {
    base[k] = v[k] * c + u[k] * d;
    twist[k] = T(2) * (q.w * e[k]);
  }
}
}  // namespace detail

// Applied as written to non-unit quaternions too.
template <class T>
inline vec_t<3, T> quat_rotate(const quat_t<T>& q, const vec_t<3, T>& v) {
  vec_t<3, T> base, twist;
  detail::rotation_terms(q, v, base, twist);
  return base + twist;
}

template <class T>
inline vec_t<3, T> quat_rotate_inv(const quat_t<T>& q, const vec_t<3, T>& v) {
  vec_t<3, T> base, twist;
  detail::rotation_terms(q, v, base, twist);
  return base - twist;
}

template <class T>
inline quat_t<T> quat_from_axis_angle(const vec_t<3, T>& axis, T angle) {
  const T h = angle * T(0.5);
  const T s = sin(h);
  return quat_t<T>(axis[0] * s, axis[1] * s, axis[2] * s, cos(h));
}

// Folds q onto w >= 0: the angle lies in [0, pi].
template <class T>
inline void quat_to_axis_angle(const quat_t<T>& q, vec_t<3, T>& axis, T& angle) {
  const T len2 = q.x * q.x + q.y * q.y + q.z * q.z;
  const T len = sqrt(len2);
  axis = len2 > T(0) ? q.vector_part() / len : vec_t<3, T>();
  if (q.w < T(0)) axis = -axis;
  angle = T(2) * atan2(len, fabs(q.w));
}

// Reads the upper-left 3x3 block of m.
template <unsigned N, class T>
requires(N == 3 || N == 4) inline quat_t<T> quat_from_matrix(const mat_t<N, N, T>& m) {
  const T one(1), half_one(0.5);
  const T tr = (m(0, 0) + m(1, 1)) + m(2, 2);
  T x, y, z, w;
  if (tr >= T(0)) {
    const T h = sqrt(tr + one);
    w = half_one * h;
    const T k = half_one / h;
    x = (m(2, 1) - m(1, 2)) * k;
    y = (m(0, 2) - m(2, 0)) * k;
    z = (m(1, 0) - m(0, 1)) * k;
  } else {
    unsigned i = 0;
    if (m(1, 1) > m(0, 0)) i = 1;
    if (m(2, 2) > m(i, i)) i = 2;
    if (i == 0) {
      const T h = sqrt(m(0, 0) - (m(1, 1) + m(2, 2)) + one);
      x = half_one * h;
      const T k = half_one / h;
      y = (m(0, 1) + m(1, 0)) * k;
      z = (m(2, 0) + m(0, 2)) * k;
      w = (m(2, 1) - m(1, 2)) * k;
    } else if (i == 1) {
      const T h = sqrt(m(1, 1) - (m(0, 0) + m(2, 2)) + one);
      y = half_one * h;
      const T k = half_one / h;
      x = (m(0, 1) + m(1, 0)) * k;
      z = (m(1, 2) + m(2, 1)) * k;
      w = (m(0, 2) - m(2, 0)) * k;
    } else {
      const T h = sqrt(m(2, 2) - (m(0, 0) + m(1, 1)) + one);
      z = half_one * h;
      const T k = half_one / h;
      x = (m(2, 0) + m(0, 2)) * k;
      y = (m(1, 2) + m(2, 1)) * k;
      w = (m(1, 0) - m(0, 1)) * k;
    }
  }
  const quat_t<T> q(x, y, z, w);
  const T len2 = length_sq(q);
  if (len2 > T(0)) return q / sqrt(len2);
  return quat_t<T>::identity();
}

// Roll about x, then pitch about the fixed y axis, then yaw about the fixed z axis.
template <class T>
inline quat_t<T> quat_rpy(T roll, T pitch, T yaw) {
  const T h(0.5);
  const T cr = cos(roll * h), sr = sin(roll * h);
  const T cp = cos(pitch * h), sp = sin(pitch * h);
  const T cy = cos(yaw * h), sy = sin(yaw * h);
  return quat_t<T>(sr * cp * cy - cr * sp * sy, cr * sp * cy + sr * cp * sy,
                   cr * cp * sy - sr * sp * cy, cr * cp * cy + sr * sp * sy);
}

// Along the shorter arc; no small-angle special case.
template <class T>
inline quat_t<T> quat_slerp(const quat_t<T>& q0, const quat_t<T>& q1, T t) {
  vec_t<3, T> axis;
  T angle;
  quat_to_axis_angle(mul(quat_inverse(q0), q1), axis, angle);
  return mul(q0, quat_from_axis_angle(axis, t * angle));
}

// Columns are the rotated unit axes.
template <class T>
inline mat_t<3, 3, T> quat_to_matrix(const quat_t<T>& q) {
  mat_t<3, 3, T> m;
  for (unsigned j = 0; j < 3; ++j) {
    vec_t<3, T> e;
    e[j] = T(1);
    const vec_t<3, T> c = quat_rotate(q, e);
    for (unsigned i = 0; i < 3; ++i) m(i, j) = c[i];
  }
  return m;
}

}  // namespace rz
