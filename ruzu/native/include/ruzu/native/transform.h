// Rigid transforms transform_t<T>: translation p (x, y, z) then rotation q (x, y, z, w). A
// transform maps x to quat_rotate(q, x) + p.
#pragma once

#include <type_traits>

#include "ruzu/native/quat.h"

namespace rz {

template <class T>
struct transform_t {
  vec_t<3, T> p;
  quat_t<T> q;

  constexpr transform_t() : p(), q(quat_t<T>::identity()) {}
  constexpr transform_t(const vec_t<3, T>& position, const quat_t<T>& rotation)
      : p(position), q(rotation) {}

  static transform_t identity() { return transform_t(); }

  // The seven components in storage order.
  T& operator[](unsigned i) { return i < 3 ? p[i] : q[i - 3]; }
  const T& operator[](unsigned i) const { return i < 3 ? p[i] : q[i - 3]; }
};

using transformh = transform_t<half>;
using transformf = transform_t<float>;
using transformd = transform_t<double>;

static_assert(sizeof(transformf) == 28 && sizeof(transformh) == 14 && sizeof(transformd) == 56);

template <class T>
inline transform_t<T> transform_identity() {
  return transform_t<T>(vec_t<3, T>(), quat_t<T>::identity());
}

template <class T>
inline vec_t<3, T> transform_get_translation(const transform_t<T>& t) {
  return t.p;
}

template <class T>
inline quat_t<T> transform_get_rotation(const transform_t<T>& t) {
  return t.q;
}

template <class T>
inline void transform_set_translation(transform_t<T>& t, const vec_t<3, T>& p) {
  t.p = p;
}

template <class T>
inline void transform_set_rotation(transform_t<T>& t, const quat_t<T>& q) {
  t.q = q;
}

// Applies b first, then a; the rotation is not renormalised.
template <class T>
inline transform_t<T> transform_multiply(const transform_t<T>& a, const transform_t<T>& b) {
  return transform_t<T>(a.p + quat_rotate(a.q, b.p), mul(a.q, b.q));
}

template <class T>
inline transform_t<T> mul(const transform_t<T>& a, const transform_t<T>& b) {
  return transform_multiply(a, b);
}

template <class T>
inline transform_t<T> operator*(const transform_t<T>& a, const transform_t<T>& b) {
  return transform_multiply(a, b);
}

template <class T>
inline vec_t<3, T> transform_point(const transform_t<T>& t, const vec_t<3, T>& x) {
  return quat_rotate(t.q, x) + t.p;
}

template <class T>
inline vec_t<3, T> transform_vector(const transform_t<T>& t, const vec_t<3, T>& x) {
  return quat_rotate(t.q, x);
}

// x as the column (x, y, z, 1); the fourth row is not read (no homogeneous division).
template <class T>
inline vec_t<3, T> transform_point(const mat_t<4, 4, T>& m, const vec_t<3, T>& x) {
  vec_t<3, T> r;
  for (unsigned i = 0; i < 3; ++i)
    r[i] = (m(i, 0) * x[0] + m(i, 1) * x[1]) + m(i, 2) * x[2] + m(i, 3);
  return r;
}

// x as the column (x, y, z, 0): the fourth column is multiplied by zero, so a non-finite element
// there gives NaN.
template <class T>
inline vec_t<3, T> transform_vector(const mat_t<4, 4, T>& m, const vec_t<3, T>& x) {
  vec_t<3, T> r;
  for (unsigned i = 0; i < 3; ++i)
    r[i] = (m(i, 0) * x[0] + m(i, 1) * x[1]) + m(i, 2) * x[2] + m(i, 3) * T(0);
  return r;
}

// The inverse for a unit rotation.
template <class T>
inline transform_t<T> transform_inverse(const transform_t<T>& t) {
  const quat_t<T> q = quat_inverse(t.q);
  return transform_t<T>(-quat_rotate(q, t.p), q);
}

// Element-wise forms: all seven components alike, nothing normalised.
template <class T, class F>
inline transform_t<T> map(const transform_t<T>& a, F f) {
  transform_t<T> r;
  for (unsigned i = 0; i < 7; ++i) r[i] = f(a[i]);
  return r;
}

template <class T, class F>
inline transform_t<T> map(const transform_t<T>& a, const transform_t<T>& b, F f) {
  transform_t<T> r;
  for (unsigned i = 0; i < 7; ++i) r[i] = f(a[i], b[i]);
  return r;
}

template <class T>
inline transform_t<T> operator+(const transform_t<T>& a, const transform_t<T>& b) {
  return map(a, b, [](T x, T y) { return x + y; });
}

template <class T>
inline transform_t<T> operator-(const transform_t<T>& a, const transform_t<T>& b) {
  return map(a, b, [](T x, T y) { return x - y; });
}

template <class T>
inline transform_t<T> operator*(const transform_t<T>& a, T s) {
  return map(a, [s](T x) { return x * s; });
}

template <class T>
inline transform_t<T> operator*(T s, const transform_t<T>& a) {
  return map(a, [s](T x) { return s * x; });
}

template <class T>
inline bool operator==(const transform_t<T>& a, const transform_t<T>& b) {
  return a.p == b.p && a.q == b.q;
}

}  // namespace rz
