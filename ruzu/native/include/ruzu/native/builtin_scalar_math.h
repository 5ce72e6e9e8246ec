// Scalar mathematics of the kernel language: ordering, sign handling, bit counts, the elementary
// functions, the inverse error functions and rounding. 16-bit floats widen to binary32, compute
// there and round back, except where a function says otherwise.
#pragma once

#include <bit>
#include <cmath>
#include <type_traits>

#include "ruzu/native/scalar.h"
#include "ruzu/native/vec.h"

namespace rz {

template <numeric T>
inline T clamp(T x, T low, T high) {
  return min(max(low, x), high);
}

// Floats clear the sign bit; signed integers negate with wrap-around (the minimum stays itself).
template <numeric T>
inline T abs(T x) {
  if constexpr (floating<T>) {
    return fabs(x);
  } else if constexpr (std::is_signed_v<T>) {
    return x < 0 ? sub(T(0), x) : x;
  } else {
    return x;
  }
}

// -1 below zero, otherwise 1 (so sign(-0.0) and sign(NaN) are 1).
template <numeric T>
inline T sign(T x) {
  if constexpr (std::is_unsigned_v<T>) {
    return T(1);
  } else {
    return x < T(0) ? T(-1) : T(1);
  }
}

template <numeric T>
inline T step(T x) {
  if constexpr (std::is_unsigned_v<T>) {
    return T(0);
  } else {
    return x < T(0) ? T(1) : T(0);
  }
}

template <numeric T>
inline T nonzero(T x) {
  return x == T(0) ? T(0) : T(1);
}

template <unsigned N, numeric T>
inline vec_t<N, T> abs(const vec_t<N, T>& v) {
  return map(v, [](T x) { return abs(x); });
}

template <unsigned N, numeric T>
inline vec_t<N, T> sign(const vec_t<N, T>& v) {
  return map(v, [](T x) { return sign(x); });
}

// Counted over the width of the type only.
template <integer T>
inline int32_t bit_count(T x) {
  return std::popcount(static_cast<std::make_unsigned_t<T>>(x));
}

inline float copysign(float x, float y) { return std::copysign(x, y); }
inline double copysign(double x, double y) { return std::copysign(x, y); }
inline half copysign(half x, half y) {
  return half::from_bits(static_cast<uint16_t>((x.u & 0x7FFFu) | (y.u & 0x8000u)));
}
inline bfloat16 copysign(bfloat16 x, bfloat16 y) {
  return bfloat16::from_bits(static_cast<uint16_t>((x.u & 0x7FFFu) | (y.u & 0x8000u)));
}

RZ_SCALAR_FUNCTION_VIA_FLOAT(tan, tanf)
RZ_SCALAR_FUNCTION_VIA_FLOAT(atan, atanf)
RZ_SCALAR_FUNCTION_VIA_FLOAT(sinh, sinhf)
RZ_SCALAR_FUNCTION_VIA_FLOAT(cosh, coshf)
RZ_SCALAR_FUNCTION_VIA_FLOAT(tanh, tanhf)
RZ_SCALAR_FUNCTION_VIA_FLOAT(cbrt, cbrtf)
RZ_SCALAR_FUNCTION_VIA_FLOAT(log, logf)
RZ_SCALAR_FUNCTION_VIA_FLOAT(log2, log2f)
RZ_SCALAR_FUNCTION_VIA_FLOAT(log10, log10f)
RZ_SCALAR_FUNCTION_VIA_FLOAT(exp, expf)
RZ_SCALAR_FUNCTION_VIA_FLOAT(erf, erff)
RZ_SCALAR_FUNCTION_VIA_FLOAT(erfc, erfcf)
RZ_SCALAR_FUNCTION_VIA_FLOAT(round, roundf)
RZ_SCALAR_FUNCTION_VIA_FLOAT(rint, rintf)
RZ_SCALAR_FUNCTION_VIA_FLOAT(trunc, truncf)
RZ_SCALAR_FUNCTION_VIA_FLOAT(floor, floorf)
RZ_SCALAR_FUNCTION_VIA_FLOAT(ceil, ceilf)

inline float pow(float x, float y) { return ::powf(x, y); }
inline double pow(double x, double y) { return std::pow(x, y); }
inline half pow(half x, half y) { return half(::powf(float(x), float(y))); }
inline bfloat16 pow(bfloat16 x, bfloat16 y) { return bfloat16(::powf(float(x), float(y))); }

namespace detail {
// The argument clamped to [-1, 1] with the float ordering; a NaN becomes -1.
template <floating T>
inline float unit_clamped(T x) {
  return static_cast<float>(min(max(x, T(-1)), T(1)));
}
}  // namespace detail

inline double asin(double x) { return std::asin(min(max(x, -1.0), 1.0)); }
inline double acos(double x) { return std::acos(min(max(x, -1.0), 1.0)); }
template <floating T>
requires(!std::is_same_v<T, double>) inline T asin(T x) {
  return T(::asinf(detail::unit_clamped(x)));
}
template <floating T>
requires(!std::is_same_v<T, double>) inline T acos(T x) {
  return T(::acosf(detail::unit_clamped(x)));
}

// Single and half precision multiply in double and round through single; bfloat16 multiplies by
// the single-precision constant.
inline double degrees(double x) { return x * 57.29577951308232; }
inline double radians(double x) { return x * 0.017453292519943295; }
inline float degrees(float x) { return static_cast<float>(degrees(static_cast<double>(x))); }
inline float radians(float x) { return static_cast<float>(radians(static_cast<double>(x))); }
inline half degrees(half x) { return half(degrees(float(x))); }
inline half radians(half x) { return half(radians(float(x))); }
inline bfloat16 degrees(bfloat16 x) { return bfloat16(float(x) * 57.295780181884766f); }
inline bfloat16 radians(bfloat16 x) { return bfloat16(float(x) * 0.01745329238474369f); }

// The inverse error function in double precision (shared by every precision).
double erfinv_f64(double x);

inline double erfinv(double x) { return erfinv_f64(x); }
inline double erfcinv(double x) { return erfinv_f64(1.0 - x); }
template <floating T>
requires(!std::is_same_v<T, double>) inline T erfinv(T x) {
  return T(static_cast<float>(erfinv_f64(static_cast<double>(x))));
}
template <floating T>
requires(!std::is_same_v<T, double>) inline T erfcinv(T x) {
  return T(static_cast<float>(erfinv_f64(1.0 - static_cast<double>(x))));
}

// x - trunc(x): the sign follows x.
template <floating T>
inline T frac(T x) {
  return x - trunc(x);
}

}  // namespace rz
