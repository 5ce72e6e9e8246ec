// The scalar types of the runtime by their type codes, and the scalar arithmetic that every
// composite builds on: integers wrap at their own width, 16-bit floats round at every step.
#pragma once

#include <cmath>
#include <cstdint>
#include <type_traits>

#include "ruzu/native/bfloat16.h"
#include "ruzu/native/half.h"

namespace rz {

using int8 = int8_t;
using int16 = int16_t;
using int32 = int32_t;
using int64 = int64_t;
using uint8 = uint8_t;
using uint16 = uint16_t;
using uint32 = uint32_t;
using uint64 = uint64_t;
using float16 = half;
using float32 = float;
using float64 = double;

template <class T>
inline constexpr bool is_float16_v = std::is_same_v<T, half> || std::is_same_v<T, bfloat16>;

template <class T>
concept floating = std::is_floating_point_v<T> || is_float16_v<T>;

template <class T>
concept integer = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <class T>
concept numeric = integer<T> || floating<T>;

namespace detail {
// Integers of up to 32 bits compute at 32 bits; unsigned arithmetic makes wrap-around defined.
template <integer T>
using wide_unsigned_t = std::conditional_t<(sizeof(T) <= 4), uint32_t, uint64_t>;
}  // namespace detail

template <numeric T>
inline T add(T a, T b) {
  if constexpr (integer<T>) {
    using W = detail::wide_unsigned_t<T>;
    return static_cast<T>(static_cast<W>(a) + static_cast<W>(b));
  } else {
    return a + b;
  }
}

template <numeric T>
inline T sub(T a, T b) {
  if constexpr (integer<T>) {
    using W = detail::wide_unsigned_t<T>;
    return static_cast<T>(static_cast<W>(a) - static_cast<W>(b));
  } else {
    return a - b;
  }
}

template <numeric T>
inline T mul(T a, T b) {
  if constexpr (integer<T>) {
    using W = detail::wide_unsigned_t<T>;
    return static_cast<T>(static_cast<W>(a) * static_cast<W>(b));
  } else {
    return a * b;
  }
}

// Integer division truncates; a zero divisor gives 0 and the minimum over -1 wraps to itself.
template <numeric T>
inline T div(T a, T b) {
  if constexpr (integer<T>) {
    if (b == 0) return T(0);
    if constexpr (std::is_signed_v<T>) {
      if (b == T(-1)) return sub(T(0), a);
    }
    return static_cast<T>(a / b);
  } else {
    return a / b;
  }
}

// Flips the sign of a float (also of zeros and NaN); integers negate with wrap-around.
template <numeric T>
inline T flip_sign(T x) {
  if constexpr (integer<T>) {
    return sub(T(0), x);
  } else {
    return -x;
  }
}

// Elementary functions: 16-bit floats widen to binary32, call the binary32 function and round.
#define RZ_SCALAR_FUNCTION_VIA_FLOAT(name, fname)              \
  inline float name(float x) { return ::fname(x); }            \
  inline double name(double x) { return std::name(x); }        \
  inline half name(half x) { return half(::fname(float(x))); } \
  inline bfloat16 name(bfloat16 x) { return bfloat16(::fname(float(x))); }

RZ_SCALAR_FUNCTION_VIA_FLOAT(sqrt, sqrtf)
RZ_SCALAR_FUNCTION_VIA_FLOAT(sin, sinf)
RZ_SCALAR_FUNCTION_VIA_FLOAT(cos, cosf)

inline float atan2(float y, float x) { return ::atan2f(y, x); }
inline double atan2(double y, double x) { return std::atan2(y, x); }
inline half atan2(half y, half x) { return half(::atan2f(float(y), float(x))); }
inline bfloat16 atan2(bfloat16 y, bfloat16 x) { return bfloat16(::atan2f(float(y), float(x))); }

// Clears the sign bit.
inline float fabs(float x) { return std::fabs(x); }
inline double fabs(double x) { return std::fabs(x); }
inline half fabs(half x) { return half::from_bits(static_cast<uint16_t>(x.u & 0x7FFFu)); }
inline bfloat16 fabs(bfloat16 x) {
  return bfloat16::from_bits(static_cast<uint16_t>(x.u & 0x7FFFu));
}

}  // namespace rz
