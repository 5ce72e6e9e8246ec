// Fixed-size vectors vec_t<N, T>: N components of T, contiguous and unpadded, component 0 first.
#pragma once

#include <cstddef>
#include <type_traits>

#include "ruzu/native/scalar.h"

namespace rz {

template <unsigned N, class T>
struct vec_t {
  T c[N];

  constexpr vec_t() : c{} {}
  // One value per component.
  template <class... A>
  requires(sizeof...(A) == N && N > 1 &&
           (std::is_constructible_v<T, A> && ...)) constexpr vec_t(A... a)
      : c{static_cast<T>(a)...} {}
  // Every component set to s.
  constexpr explicit vec_t(T s) {
    for (unsigned i = 0; i < N; ++i) c[i] = s;
  }
  // Converts each component from another element type.
  template <class U>
  requires(!std::is_same_v<U, T>) constexpr explicit vec_t(const vec_t<N, U>& o) {
    for (unsigned i = 0; i < N; ++i) c[i] = static_cast<T>(o.c[i]);
  }

  constexpr T& operator[](unsigned i) { return c[i]; }
  constexpr const T& operator[](unsigned i) const { return c[i]; }
  static constexpr unsigned length() { return N; }
};

#define RZ_VEC_CODES(c, T)     \
  using vec2##c = vec_t<2, T>; \
  using vec3##c = vec_t<3, T>; \
  using vec4##c = vec_t<4, T>;
RZ_VEC_CODES(b, int8)
RZ_VEC_CODES(ub, uint8)
RZ_VEC_CODES(s, int16)
RZ_VEC_CODES(us, uint16)
RZ_VEC_CODES(i, int32)
RZ_VEC_CODES(ui, uint32)
RZ_VEC_CODES(l, int64)
RZ_VEC_CODES(ul, uint64)
RZ_VEC_CODES(h, half)
RZ_VEC_CODES(f, float)
RZ_VEC_CODES(d, double)
#undef RZ_VEC_CODES

static_assert(sizeof(vec3f) == 12 && sizeof(vec3h) == 6 && sizeof(vec4d) == 32);
static_assert(std::is_trivially_copyable_v<vec3f> && std::is_standard_layout_v<vec3f>);

// Applies f to each component (or component pair) and returns the vector of results.
template <unsigned N, class T, class F>
inline auto map(const vec_t<N, T>& a, F f) {
  vec_t<N, decltype(f(a[0]))> r;
  for (unsigned i = 0; i < N; ++i) r[i] = f(a[i]);
  return r;
}

template <unsigned N, class T, class F>
inline auto map(const vec_t<N, T>& a, const vec_t<N, T>& b, F f) {
  vec_t<N, decltype(f(a[0], b[0]))> r;
  for (unsigned i = 0; i < N; ++i) r[i] = f(a[i], b[i]);
  return r;
}

template <unsigned N, class T>
inline vec_t<N, T> operator+(const vec_t<N, T>& a, const vec_t<N, T>& b) {
  return map(a, b, [](T x, T y) { return add(x, y); });
}

template <unsigned N, class T>
inline vec_t<N, T> operator-(const vec_t<N, T>& a, const vec_t<N, T>& b) {
  return map(a, b, [](T x, T y) { return sub(x, y); });
}

// Component negation flips each sign bit, so +0 becomes -0.
template <unsigned N, class T>
inline vec_t<N, T> operator-(const vec_t<N, T>& a) {
  return map(a, [](T x) { return flip_sign(x); });
}

template <unsigned N, class T>
inline vec_t<N, T> operator+(const vec_t<N, T>& a) {
  return a;
}

template <unsigned N, class T>
inline vec_t<N, T> operator*(const vec_t<N, T>& a, T s) {
  return map(a, [s](T x) { return mul(x, s); });
}

template <unsigned N, class T>
inline vec_t<N, T> operator*(T s, const vec_t<N, T>& a) {
  return map(a, [s](T x) { return mul(s, x); });
}

// A true division per component, not a multiplication by a reciprocal.
template <unsigned N, class T>
inline vec_t<N, T> operator/(const vec_t<N, T>& a, T s) {
  return map(a, [s](T x) { return div(x, s); });
}

template <unsigned N, class T>
inline vec_t<N, T> operator/(T s, const vec_t<N, T>& a) {
  return map(a, [s](T x) { return div(s, x); });
}

template <unsigned N, class T>
inline vec_t<N, T>& operator+=(vec_t<N, T>& a, const vec_t<N, T>& b) {
  return a = a + b;
}

template <unsigned N, class T>
inline vec_t<N, T>& operator-=(vec_t<N, T>& a, const vec_t<N, T>& b) {
  return a = a - b;
}

template <unsigned N, class T>
inline vec_t<N, T>& operator*=(vec_t<N, T>& a, T s) {
  return a = a * s;
}

template <unsigned N, class T>
inline vec_t<N, T>& operator/=(vec_t<N, T>& a, T s) {
  return a = a / s;
}

template <unsigned N, class T>
inline bool operator==(const vec_t<N, T>& a, const vec_t<N, T>& b) {
  for (unsigned i = 0; i < N; ++i)
    if (!(a[i] == b[i])) return false;
  return true;
}

template <unsigned N, class T>
inline vec_t<N, T> cw_mul(const vec_t<N, T>& a, const vec_t<N, T>& b) {
  return map(a, b, [](T x, T y) { return mul(x, y); });
}

template <unsigned N, class T>
inline vec_t<N, T> cw_div(const vec_t<N, T>& a, const vec_t<N, T>& b) {
  return map(a, b, [](T x, T y) { return div(x, y); });
}

// Sum of products in index order in the element type. Four- and six-component sums start from
// +0 (so negative zeros sum to +0); shorter ones start from the first product.
template <unsigned N, class T>
inline T dot(const vec_t<N, T>& a, const vec_t<N, T>& b) {
  unsigned first = 0;
  T s = T(0);
  if constexpr (N < 4) {
    s = mul(a[0], b[0]);
    first = 1;
  }
  for (unsigned i = first; i < N; ++i) s = add(s, mul(a[i], b[i]));
  return s;
}

template <unsigned N, class T>
inline T length_sq(const vec_t<N, T>& a) {
  T s = mul(a[0], a[0]);
  for (unsigned i = 1; i < N; ++i) s = add(s, mul(a[i], a[i]));
  return s;
}

template <unsigned N, class T>
inline T length(const vec_t<N, T>& a) {
  return sqrt(length_sq(a));
}

// A zero or NaN length gives the zero vector.
template <unsigned N, class T>
inline vec_t<N, T> normalize(const vec_t<N, T>& a) {
  const T l = length(a);
  if (l > T(0)) return a / l;
  return vec_t<N, T>();
}

template <class T>
inline vec_t<3, T> cross(const vec_t<3, T>& a, const vec_t<3, T>& b) {
  return vec_t<3, T>(sub(mul(a[1], b[2]), mul(a[2], b[1])), sub(mul(a[2], b[0]), mul(a[0], b[2])),
                     sub(mul(a[0], b[1]), mul(a[1], b[0])));
}

// Ordering of floats: a NaN loses against a number, ties and two NaNs give the first operand,
// and the chosen operand is returned bit for bit.
template <class T>
inline T min(T a, T b) {
  if constexpr (floating<T>) {
    if (b != b) return a;
    if (a != a) return b;
  }
  return a <= b ? a : b;
}

template <class T>
inline T max(T a, T b) {
  if constexpr (floating<T>) {
    if (b != b) return a;
    if (a != a) return b;
  }
  return a >= b ? a : b;
}

template <unsigned N, class T>
inline vec_t<N, T> min(const vec_t<N, T>& a, const vec_t<N, T>& b) {
  return map(a, b, [](T x, T y) { return min(x, y); });
}

template <unsigned N, class T>
inline vec_t<N, T> max(const vec_t<N, T>& a, const vec_t<N, T>& b) {
  return map(a, b, [](T x, T y) { return max(x, y); });
}

// The smallest / largest component, reduced from the left with the ordering above.
template <unsigned N, class T>
inline T min(const vec_t<N, T>& v) {
  T acc = v[0];
  for (unsigned i = 1; i < N; ++i) acc = min(acc, v[i]);
  return acc;
}

template <unsigned N, class T>
inline T max(const vec_t<N, T>& v) {
  T acc = v[0];
  for (unsigned i = 1; i < N; ++i) acc = max(acc, v[i]);
  return acc;
}

}  // namespace rz
