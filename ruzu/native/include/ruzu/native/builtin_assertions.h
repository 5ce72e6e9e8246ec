// Test assertions on host values: expect_eq (exact) and expect_near (absolute tolerance). A
// failure writes a report to standard output and returns; nothing else happens.
#pragma once

#include <cstdint>
#include <cstdio>

#include "ruzu/native/builtin_scalar_math.h"
#include "ruzu/native/mat.h"
#include "ruzu/native/quat.h"
#include "ruzu/native/transform.h"

namespace rz {

inline void print(int8_t x) { std::printf("%d\n", x); }
inline void print(int16_t x) { std::printf("%d\n", x); }
inline void print(int32_t x) { std::printf("%d\n", x); }
inline void print(uint8_t x) { std::printf("%u\n", x); }
inline void print(uint16_t x) { std::printf("%u\n", x); }
inline void print(uint32_t x) { std::printf("%u\n", x); }
inline void print(int64_t x) { std::printf("%lld\n", static_cast<long long>(x)); }
inline void print(uint64_t x) { std::printf("%llu\n", static_cast<unsigned long long>(x)); }
inline void print(bool x) { std::printf(x ? "True\n" : "False\n"); }
inline void print(float x) { std::printf("%g\n", static_cast<double>(x)); }
inline void print(double x) { std::printf("%g\n", x); }
inline void print(half x) { std::printf("%g\n", static_cast<double>(x)); }
inline void print(bfloat16 x) { std::printf("%g\n", static_cast<double>(x)); }

namespace detail {
// Composite components print after conversion to single precision.
template <class T>
inline double as_printed(T x) {
  return static_cast<double>(static_cast<float>(x));
}
}  // namespace detail

template <unsigned N, class T>
inline void print(const vec_t<N, T>& v) {
  for (unsigned i = 0; i < N; ++i) std::printf("%g ", detail::as_printed(v[i]));
  std::printf("\n");
}

template <unsigned R, unsigned C, class T>
inline void print(const mat_t<R, C, T>& m) {
  for (unsigned i = 0; i < R; ++i) print(m[i]);
}

template <class T>
inline void print(const quat_t<T>& q) {
  std::printf("%g %g %g %g\n", detail::as_printed(q.x), detail::as_printed(q.y),
              detail::as_printed(q.z), detail::as_printed(q.w));
}

template <class T>
inline void print(const transform_t<T>& t) {
  std::printf("(%g %g %g) (%g %g %g %g)\n", detail::as_printed(t.p[0]), detail::as_printed(t.p[1]),
              detail::as_printed(t.p[2]), detail::as_printed(t.q.x), detail::as_printed(t.q.y),
              detail::as_printed(t.q.z), detail::as_printed(t.q.w));
}

// IEEE equality for floats (NaN equals nothing, +0 equals -0), element by element.
template <class T>
inline void expect_eq(const T& actual, const T& expected) {
  if (actual == expected) return;
  std::printf("Error, expect_eq() failed:\n");
  std::printf("\t Expected: ");
  print(expected);
  std::printf("\t Actual: ");
  print(actual);
}

namespace detail {
template <class T>
inline void report_near(const T& actual, const T& expected, double tolerance, double difference,
                        const char* difference_label) {
  std::printf("Error, expect_near() failed with tolerance %g\n", tolerance);
  std::printf("    Expected: ");
  print(expected);
  std::printf("    Actual: ");
  print(actual);
  std::printf("    %s: %g\n", difference_label, difference);
}

// The largest |a[k] - e[k]| over the components; NaN differences never replace it.
template <class T, class Components>
inline T max_difference(const Components& a, const Components& e, unsigned n, T start) {
  T maxdiff = start;
  for (unsigned k = 0; k < n; ++k) {
    const T d = abs(T(a[k] - e[k]));
    if (d > maxdiff) maxdiff = d;
  }
  return maxdiff;
}
}  // namespace detail

// Fails when the difference exceeds the tolerance; a NaN difference or tolerance never fails.
template <floating T>
inline void expect_near(T actual, T expected, T tolerance) {
  const T diff = abs(T(actual - expected));
  if (diff > tolerance)
    detail::report_near(actual, expected, static_cast<double>(tolerance), static_cast<double>(diff),
                        "Absolute difference");
}

namespace detail {
template <class V, class T>
inline void expect_near_composite(const V& actual, const V& expected, T tolerance, T maxdiff) {
  if (maxdiff > tolerance)
    report_near(actual, expected, static_cast<double>(tolerance), static_cast<double>(maxdiff),
                "Max absolute difference");
}
}  // namespace detail

template <unsigned N, class T>
inline void expect_near(const vec_t<N, T>& actual, const vec_t<N, T>& expected, T tolerance) {
  detail::expect_near_composite(actual, expected, tolerance,
                                detail::max_difference(actual, expected, N, T(0)));
}

// The single-precision 3-vector starts its maximum from the first component's difference, so a
// vector of NaN differences passes whatever the tolerance.
inline void expect_near(const vec_t<3, float>& actual, const vec_t<3, float>& expected,
                        float tolerance) {
  float maxdiff = std::fabs(actual[0] - expected[0]);
  for (unsigned k = 1; k < 3; ++k) {
    const float d = std::fabs(actual[k] - expected[k]);
    if (maxdiff != maxdiff || d > maxdiff) maxdiff = d;
  }
  detail::expect_near_composite(actual, expected, tolerance, maxdiff);
}

template <class T>
inline void expect_near(const quat_t<T>& actual, const quat_t<T>& expected, T tolerance) {
  detail::expect_near_composite(actual, expected, tolerance,
                                detail::max_difference(actual, expected, 4, T(0)));
}

template <unsigned R, unsigned C, class T>
inline void expect_near(const mat_t<R, C, T>& actual, const mat_t<R, C, T>& expected, T tolerance) {
  T maxdiff = T(0);
  for (unsigned i = 0; i < R; ++i)
    maxdiff = detail::max_difference(actual[i], expected[i], C, maxdiff);
  detail::expect_near_composite(actual, expected, tolerance, maxdiff);
}

}  // namespace rz
