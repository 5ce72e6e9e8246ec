// The arithmetic, bitwise and logical operators of the kernel language under their built-in names
// (add, sub, mul, div, mod, floordiv, pos, neg, bit_and, ..., unot), on scalars and element by
// element on composites. Integers of 8 and 16 bits compute at 32 bits and wrap at their width.
#pragma once

#include <cmath>
#include <cstdint>
#include <type_traits>

#include "ruzu/native/builtin_scalar_math.h"
#include "ruzu/native/mat.h"
#include "ruzu/native/quat.h"
#include "ruzu/native/transform.h"

namespace rz {

// Composites: add and sub element by element.
template <unsigned N, class T>
inline vec_t<N, T> add(const vec_t<N, T>& a, const vec_t<N, T>& b) {
  return a + b;
}
template <unsigned N, class T>
inline vec_t<N, T> sub(const vec_t<N, T>& a, const vec_t<N, T>& b) {
  return a - b;
}
template <class T>
inline quat_t<T> add(const quat_t<T>& a, const quat_t<T>& b) {
  return a + b;
}
template <class T>
inline quat_t<T> sub(const quat_t<T>& a, const quat_t<T>& b) {
  return a - b;
}
template <class T>
inline transform_t<T> add(const transform_t<T>& a, const transform_t<T>& b) {
  return a + b;
}
template <class T>
inline transform_t<T> sub(const transform_t<T>& a, const transform_t<T>& b) {
  return a - b;
}

// Scaling by an element-type scalar, in either order.
template <unsigned N, class T>
inline vec_t<N, T> mul(const vec_t<N, T>& a, T s) {
  return a * s;
}
template <unsigned N, class T>
inline vec_t<N, T> mul(T s, const vec_t<N, T>& a) {
  return s * a;
}
template <unsigned R, unsigned C, class T>
inline mat_t<R, C, T> mul(const mat_t<R, C, T>& a, T s) {
  return a * s;
}
template <unsigned R, unsigned C, class T>
inline mat_t<R, C, T> mul(T s, const mat_t<R, C, T>& a) {
  return s * a;
}
template <class T>
inline quat_t<T> mul(const quat_t<T>& a, T s) {
  return a * s;
}
template <class T>
inline quat_t<T> mul(T s, const quat_t<T>& a) {
  return s * a;
}
template <class T>
inline transform_t<T> mul(const transform_t<T>& a, T s) {
  return a * s;
}
template <class T>
inline transform_t<T> mul(T s, const transform_t<T>& a) {
  return s * a;
}

// A true division per element; a scalar over a composite divides the scalar by each element.
template <unsigned N, class T>
inline vec_t<N, T> div(const vec_t<N, T>& a, T s) {
  return a / s;
}
template <unsigned N, class T>
inline vec_t<N, T> div(T s, const vec_t<N, T>& a) {
  return s / a;
}
template <unsigned R, unsigned C, class T>
inline mat_t<R, C, T> div(const mat_t<R, C, T>& a, T s) {
  return a / s;
}
template <unsigned R, unsigned C, class T>
inline mat_t<R, C, T> div(T s, const mat_t<R, C, T>& a) {
  return s / a;
}
template <class T>
inline quat_t<T> div(const quat_t<T>& a, T s) {
  return a / s;
}
template <class T>
inline quat_t<T> div(T s, const quat_t<T>& a) {
  return s / a;
}

// The remainder of a truncated division, with the sign of the dividend. Integers: a zero divisor
// gives the dividend. Floats: fmod (16-bit floats through single precision).
template <numeric T>
inline T mod(T a, T b) {
  if constexpr (integer<T>) {
    if (b == 0) return a;
    if constexpr (std::is_signed_v<T>) {
      if (b == T(-1)) return T(0);
    }
    return static_cast<T>(a % b);
  } else if constexpr (std::is_same_v<T, float>) {
    return ::fmodf(a, b);
  } else if constexpr (std::is_same_v<T, double>) {
    return std::fmod(a, b);
  } else {
    return T(::fmodf(float(a), float(b)));
  }
}

template <unsigned N, class T>
inline vec_t<N, T> mod(const vec_t<N, T>& a, const vec_t<N, T>& b) {
  return map(a, b, [](T x, T y) { return mod(x, y); });
}

// Signed integers floor (a quotient truncated towards zero moves down by one when the operands'
// signs differ and the division is inexact); floats floor the quotient rounded to their type.
template <numeric T>
inline T floordiv(T a, T b) {
  if constexpr (integer<T>) {
    const T q = div(a, b);
    if constexpr (std::is_signed_v<T>) {
      const T r = sub(a, mul(q, b));
      if (((a ^ b) < 0) && r != 0) return sub(q, T(1));
    }
    return q;
  } else {
    return floor(a / b);
  }
}

template <numeric T>
inline T pos(T x) {
  return x;
}

// Scalar negation is 0 - x (so -(+0) and -(-0) are +0); composites flip every sign bit.
template <numeric T>
inline T neg(T x) {
  return sub(T(0), x);
}

template <class T>
requires(!numeric<T>) inline T pos(const T& x) { return x; }

template <class T>
requires(!numeric<T>) inline T neg(const T& x) { return -x; }

// Bitwise operators on integers and, element by element, on integer vectors.
template <integer T>
inline T bit_and(T a, T b) {
  return static_cast<T>(a & b);
}
template <integer T>
inline T bit_or(T a, T b) {
  return static_cast<T>(a | b);
}
template <integer T>
inline T bit_xor(T a, T b) {
  return static_cast<T>(a ^ b);
}
template <integer T>
inline T invert(T a) {
  return static_cast<T>(~a);
}

namespace detail {
// Narrow integers shift at 32 bits. Counts beyond the width are reduced modulo the shift width.
template <integer T>
using shift_t = std::conditional_t<(sizeof(T) < 4),
                                   std::conditional_t<std::is_signed_v<T>, int32_t, uint32_t>, T>;
}  // namespace detail

template <integer T>
inline T lshift(T a, T n) {
  using S = detail::shift_t<T>;
  using U = std::make_unsigned_t<S>;
  const unsigned count = static_cast<unsigned>(n) & (sizeof(S) * 8 - 1);
  return static_cast<T>(static_cast<U>(static_cast<S>(a)) << count);
}

template <integer T>
inline T rshift(T a, T n) {
  using S = detail::shift_t<T>;
  const unsigned count = static_cast<unsigned>(n) & (sizeof(S) * 8 - 1);
  return static_cast<T>(static_cast<S>(a) >> count);
}

#define RZ_ELEMENTWISE_BINARY(name)                                     \
  template <unsigned N, integer T>                                      \
  inline vec_t<N, T> name(const vec_t<N, T>& a, const vec_t<N, T>& b) { \
    return map(a, b, [](T x, T y) { return name(x, y); });              \
  }
RZ_ELEMENTWISE_BINARY(bit_and)
RZ_ELEMENTWISE_BINARY(bit_or)
RZ_ELEMENTWISE_BINARY(bit_xor)
RZ_ELEMENTWISE_BINARY(lshift)
RZ_ELEMENTWISE_BINARY(rshift)
#undef RZ_ELEMENTWISE_BINARY

template <unsigned N, integer T>
inline vec_t<N, T> invert(const vec_t<N, T>& a) {
  return map(a, [](T x) { return invert(x); });
}

inline bool unot(bool x) { return !x; }
template <integer T>
inline bool unot(T x) {
  return x == 0;
}

}  // namespace rz
