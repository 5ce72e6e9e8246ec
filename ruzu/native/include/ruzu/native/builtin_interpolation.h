// Linear interpolation (lerp) and the cubic Hermite step (smoothstep).
#pragma once

#include <cmath>
#include <type_traits>

#include "ruzu/native/mat.h"
#include "ruzu/native/quat.h"
#include "ruzu/native/transform.h"

namespace rz {

// a*(1 - t) + b*t, t not clamped. Single and double scalars fuse a*s with the rounded b*t; every
// other form rounds each product and the sum.
template <floating T>
inline T lerp(T a, T b, T t) {
  const T s = T(1) - t;
  if constexpr (std::is_floating_point_v<T>) {
    return std::fma(a, s, b * t);
  } else {
    return a * s + b * t;
  }
}

namespace detail {
template <class T>
inline T lerp_component(T a, T b, T s, T t) {
  return a * s + b * t;
}
}  // namespace detail

template <unsigned N, class T>
inline vec_t<N, T> lerp(const vec_t<N, T>& a, const vec_t<N, T>& b, T t) {
  const T s = T(1) - t;
  return map(a, b, [s, t](T x, T y) { return detail::lerp_component(x, y, s, t); });
}

template <unsigned R, unsigned C, class T>
inline mat_t<R, C, T> lerp(const mat_t<R, C, T>& a, const mat_t<R, C, T>& b, T t) {
  const T s = T(1) - t;
  return map(a, b, [s, t](T x, T y) { return detail::lerp_component(x, y, s, t); });
}

// Component by component; the result is not normalised.
template <class T>
inline quat_t<T> lerp(const quat_t<T>& a, const quat_t<T>& b, T t) {
  const T s = T(1) - t;
  return map(a, b, [s, t](T x, T y) { return detail::lerp_component(x, y, s, t); });
}

template <class T>
inline transform_t<T> lerp(const transform_t<T>& a, const transform_t<T>& b, T t) {
  const T s = T(1) - t;
  return map(a, b, [s, t](T x, T y) { return detail::lerp_component(x, y, s, t); });
}

// t = (x - edge0) / (edge1 - edge0) clamped to [0, 1] (a NaN t becomes 0), then t*t*(3 - 2t).
template <floating T>
inline T smoothstep(T edge0, T edge1, T x) {
  T t = (x - edge0) / (edge1 - edge0);
  t = min(max(t, T(0)), T(1));
  return (t * t) * (T(3) - T(2) * t);
}

}  // namespace rz
