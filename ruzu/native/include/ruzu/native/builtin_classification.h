// Classification of floats and composites (isfinite, isnan, isinf) and the positions of extreme
// components (argmin, argmax).
#pragma once

#include <cmath>
#include <cstdint>

#include "ruzu/native/mat.h"
#include "ruzu/native/quat.h"

namespace rz {

inline bool isfinite(float x) { return std::isfinite(x); }
inline bool isfinite(double x) { return std::isfinite(x); }
inline bool isfinite(half x) { return (x.u & 0x7C00u) != 0x7C00u; }
inline bool isfinite(bfloat16 x) { return (x.u & 0x7F80u) != 0x7F80u; }
inline bool isnan(float x) { return std::isnan(x); }
inline bool isnan(double x) { return std::isnan(x); }
inline bool isnan(half x) { return (x.u & 0x7FFFu) > 0x7C00u; }
inline bool isnan(bfloat16 x) { return (x.u & 0x7FFFu) > 0x7F80u; }
inline bool isinf(float x) { return std::isinf(x); }
inline bool isinf(double x) { return std::isinf(x); }
inline bool isinf(half x) { return (x.u & 0x7FFFu) == 0x7C00u; }
inline bool isinf(bfloat16 x) { return (x.u & 0x7FFFu) == 0x7F80u; }

namespace detail {
// Whether any component, in storage order, passes the test.
template <unsigned N, class T, class F>
inline bool any_component(const vec_t<N, T>& v, F f) {
  for (unsigned i = 0; i < N; ++i)
    if (f(v[i])) return true;
  return false;
}

template <unsigned R, unsigned C, class T, class F>
inline bool any_component(const mat_t<R, C, T>& m, F f) {
  for (unsigned i = 0; i < R; ++i)
    if (any_component(m[i], f)) return true;
  return false;
}

template <class T, class F>
inline bool any_component(const quat_t<T>& q, F f) {
  return f(q.x) || f(q.y) || f(q.z) || f(q.w);
}

template <class T>
concept float_composite = requires(const T& v) {
  any_component(v, [](auto) { return false; });
};
}  // namespace detail

// A composite is finite when every component is, NaN or infinite when any component is.
template <detail::float_composite T>
inline bool isfinite(const T& v) {
  return !detail::any_component(v, [](auto x) { return !isfinite(x); });
}

template <detail::float_composite T>
inline bool isnan(const T& v) {
  return detail::any_component(v, [](auto x) { return isnan(x); });
}

template <detail::float_composite T>
inline bool isinf(const T& v) {
  return detail::any_component(v, [](auto x) { return isinf(x); });
}

namespace detail {
// Starts at the first non-NaN component; later ones replace the choice only when strictly
// better, so ties go to the lowest index and an all-NaN vector gives 0.
template <unsigned N, class T, class Better>
inline int32_t arg_extreme(const vec_t<N, T>& v, Better better) {
  auto is_nan = [](T x) {
    if constexpr (floating<T>) {
      return x != x;
    } else {
      return false;
    }
  };
  unsigned best = 0;
  while (best < N && is_nan(v[best])) ++best;
  if (best == N) return 0;
  for (unsigned i = best + 1; i < N; ++i)
    if (!is_nan(v[i]) && better(v[i], v[best])) best = i;
  return static_cast<int32_t>(best);
}
}  // namespace detail

template <unsigned N, class T>
inline int32_t argmin(const vec_t<N, T>& v) {
  return detail::arg_extreme(v, [](T a, T b) { return a < b; });
}

template <unsigned N, class T>
inline int32_t argmax(const vec_t<N, T>& v) {
  return detail::arg_extreme(v, [](T a, T b) { return a > b; });
}

}  // namespace rz
