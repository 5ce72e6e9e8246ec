// Row-major matrices mat_t<R, C, T>: element (i, j) at position i*C + j, no padding.
#pragma once

#include <type_traits>

#include "ruzu/native/vec.h"

namespace rz {

template <unsigned R, unsigned C, class T>
struct mat_t {
  vec_t<C, T> data[R];

  constexpr mat_t() : data{} {}
  // R*C values, row by row.
  template <class... A>
  requires(sizeof...(A) == R * C && R * C > 1 &&
           (std::is_constructible_v<T, A> && ...)) constexpr mat_t(A... a) {
    const T values[] = {static_cast<T>(a)...};
    for (unsigned i = 0; i < R; ++i)
      for (unsigned j = 0; j < C; ++j) data[i][j] = values[i * C + j];
  }
  // Every element set to s.
  constexpr explicit mat_t(T s) {
    for (unsigned i = 0; i < R; ++i) data[i] = vec_t<C, T>(s);
  }

  // Converts each element from another element type.
  template <class U>
  requires(!std::is_same_v<U, T>) constexpr explicit mat_t(const mat_t<R, C, U>& o) {
    for (unsigned i = 0; i < R; ++i) data[i] = vec_t<C, T>(o.data[i]);
  }

  static constexpr mat_t from_rows(const vec_t<C, T> (&rows)[R]) {
    mat_t m;
    for (unsigned i = 0; i < R; ++i) m.data[i] = rows[i];
    return m;
  }

  static constexpr mat_t identity() requires(R == C) {
    mat_t m;
    for (unsigned i = 0; i < R; ++i) m.data[i][i] = T(1);
    return m;
  }

  constexpr vec_t<C, T>& operator[](unsigned i) { return data[i]; }
  constexpr const vec_t<C, T>& operator[](unsigned i) const { return data[i]; }
  constexpr T& operator()(unsigned i, unsigned j) { return data[i][j]; }
  constexpr const T& operator()(unsigned i, unsigned j) const { return data[i][j]; }
};

#define RZ_MAT_CODES(c, T)         \
  using mat22##c = mat_t<2, 2, T>; \
  using mat33##c = mat_t<3, 3, T>; \
  using mat44##c = mat_t<4, 4, T>;
RZ_MAT_CODES(h, half)
RZ_MAT_CODES(f, float)
RZ_MAT_CODES(d, double)
#undef RZ_MAT_CODES

static_assert(sizeof(mat33f) == 36 && sizeof(mat44h) == 32);

// Applies f to each element (or element pair) in storage order.
template <unsigned R, unsigned C, class T, class F>
inline mat_t<R, C, T> map(const mat_t<R, C, T>& a, F f) {
  mat_t<R, C, T> r;
  for (unsigned i = 0; i < R; ++i)
    for (unsigned j = 0; j < C; ++j) r(i, j) = f(a(i, j));
  return r;
}

template <unsigned R, unsigned C, class T, class F>
inline mat_t<R, C, T> map(const mat_t<R, C, T>& a, const mat_t<R, C, T>& b, F f) {
  mat_t<R, C, T> r;
  for (unsigned i = 0; i < R; ++i)
    for (unsigned j = 0; j < C; ++j) r(i, j) = f(a(i, j), b(i, j));
  return r;
}

template <unsigned R, unsigned C, class T>
inline mat_t<R, C, T> add(const mat_t<R, C, T>& a, const mat_t<R, C, T>& b) {
  return map(a, b, [](T x, T y) { return add(x, y); });
}

template <unsigned R, unsigned C, class T>
inline mat_t<R, C, T> sub(const mat_t<R, C, T>& a, const mat_t<R, C, T>& b) {
  return map(a, b, [](T x, T y) { return sub(x, y); });
}

template <unsigned R, unsigned C, class T>
inline mat_t<R, C, T> operator+(const mat_t<R, C, T>& a, const mat_t<R, C, T>& b) {
  return add(a, b);
}

template <unsigned R, unsigned C, class T>
inline mat_t<R, C, T> operator-(const mat_t<R, C, T>& a, const mat_t<R, C, T>& b) {
  return sub(a, b);
}

template <unsigned R, unsigned C, class T>
inline mat_t<R, C, T> operator-(const mat_t<R, C, T>& a) {
  return map(a, [](T x) { return flip_sign(x); });
}

template <unsigned R, unsigned C, class T>
inline mat_t<R, C, T> operator+(const mat_t<R, C, T>& a) {
  return a;
}

template <unsigned R, unsigned C, class T>
inline mat_t<R, C, T> operator*(const mat_t<R, C, T>& a, T s) {
  return map(a, [s](T x) { return mul(x, s); });
}

template <unsigned R, unsigned C, class T>
inline mat_t<R, C, T> operator*(T s, const mat_t<R, C, T>& a) {
  return map(a, [s](T x) { return mul(s, x); });
}

template <unsigned R, unsigned C, class T>
inline mat_t<R, C, T> operator/(const mat_t<R, C, T>& a, T s) {
  return map(a, [s](T x) { return div(x, s); });
}

template <unsigned R, unsigned C, class T>
inline mat_t<R, C, T> operator/(T s, const mat_t<R, C, T>& a) {
  return map(a, [s](T x) { return div(s, x); });
}

template <unsigned R, unsigned C, class T>
inline bool operator==(const mat_t<R, C, T>& a, const mat_t<R, C, T>& b) {
  for (unsigned i = 0; i < R; ++i)
    if (!(a[i] == b[i])) return false;
  return true;
}

template <unsigned R, unsigned C, class T>
inline mat_t<R, C, T> cw_mul(const mat_t<R, C, T>& a, const mat_t<R, C, T>& b) {
  return map(a, b, [](T x, T y) { return mul(x, y); });
}

template <unsigned R, unsigned C, class T>
inline mat_t<R, C, T> cw_div(const mat_t<R, C, T>& a, const mat_t<R, C, T>& b) {
  return map(a, b, [](T x, T y) { return div(x, y); });
}

// r[i] = M[i][0]*v[0] + ... strictly left to right, starting from the first product.
template <unsigned R, unsigned C, class T>
inline vec_t<R, T> mul(const mat_t<R, C, T>& m, const vec_t<C, T>& v) {
  vec_t<R, T> r;
  for (unsigned i = 0; i < R; ++i) {
    T s = mul(m(i, 0), v[0]);
    for (unsigned j = 1; j < C; ++j) s = add(s, mul(m(i, j), v[j]));
    r[i] = s;
  }
  return r;
}

// The row vector v times M.
template <unsigned R, unsigned C, class T>
inline vec_t<C, T> mul(const vec_t<R, T>& v, const mat_t<R, C, T>& m) {
  vec_t<C, T> r;
  for (unsigned j = 0; j < C; ++j) {
    T s = mul(v[0], m(0, j));
    for (unsigned i = 1; i < R; ++i) s = add(s, mul(v[i], m(i, j)));
    r[j] = s;
  }
  return r;
}

// Each entry starts from +0, so no entry of a product is -0.
template <unsigned R, unsigned K, unsigned C, class T>
inline mat_t<R, C, T> mul(const mat_t<R, K, T>& a, const mat_t<K, C, T>& b) {
  mat_t<R, C, T> r;
  for (unsigned i = 0; i < R; ++i)
    for (unsigned j = 0; j < C; ++j) {
      T s = T(0);
      for (unsigned k = 0; k < K; ++k) s = add(s, mul(a(i, k), b(k, j)));
      r(i, j) = s;
    }
  return r;
}

template <unsigned R, unsigned C, class T>
inline vec_t<R, T> operator*(const mat_t<R, C, T>& m, const vec_t<C, T>& v) {
  return mul(m, v);
}

template <unsigned R, unsigned C, class T>
inline vec_t<C, T> operator*(const vec_t<R, T>& v, const mat_t<R, C, T>& m) {
  return mul(v, m);
}

template <unsigned R, unsigned K, unsigned C, class T>
inline mat_t<R, C, T> operator*(const mat_t<R, K, T>& a, const mat_t<K, C, T>& b) {
  return mul(a, b);
}

template <unsigned R, unsigned C, class T>
inline mat_t<C, R, T> transpose(const mat_t<R, C, T>& m) {
  mat_t<C, R, T> r;
  for (unsigned i = 0; i < R; ++i)
    for (unsigned j = 0; j < C; ++j) r(j, i) = m(i, j);
  return r;
}

template <unsigned N, class T>
inline mat_t<N, N, T> outer(const vec_t<N, T>& a, const vec_t<N, T>& b) {
  mat_t<N, N, T> r;
  for (unsigned i = 0; i < N; ++i)
    for (unsigned j = 0; j < N; ++j) r(i, j) = mul(a[i], b[j]);
  return r;
}

// Off-diagonal elements are +0.
template <unsigned N, class T>
inline mat_t<N, N, T> diag(const vec_t<N, T>& v) {
  mat_t<N, N, T> r;
  for (unsigned i = 0; i < N; ++i) r(i, i) = v[i];
  return r;
}

template <unsigned N, class T>
inline vec_t<N, T> get_diag(const mat_t<N, N, T>& m) {
  vec_t<N, T> r;
  for (unsigned i = 0; i < N; ++i) r[i] = m(i, i);
  return r;
}

// Added strictly left to right from m(0, 0).
template <unsigned N, class T>
inline T trace(const mat_t<N, N, T>& m) {
  T s = m(0, 0);
  for (unsigned i = 1; i < N; ++i) s = add(s, m(i, i));
  return s;
}

// Sum of element products in storage order, from +0.
template <unsigned R, unsigned C, class T>
inline T ddot(const mat_t<R, C, T>& a, const mat_t<R, C, T>& b) {
  T s = T(0);
  for (unsigned i = 0; i < R; ++i)
    for (unsigned j = 0; j < C; ++j) s = add(s, mul(a(i, j), b(i, j)));
  return s;
}

template <class T>
inline mat_t<3, 3, T> skew(const vec_t<3, T>& v) {
  const T z = T(0);
  return mat_t<3, 3, T>(z, -v[2], v[1], v[2], z, -v[0], -v[1], v[0], z);
}

template <class T>
inline T determinant(const mat_t<2, 2, T>& m) {
  return m(0, 0) * m(1, 1) - m(0, 1) * m(1, 0);
}

// A zero or NaN determinant gives the zero matrix.
template <class T>
inline mat_t<2, 2, T> inverse(const mat_t<2, 2, T>& m) {
  const T det = determinant(m);
  if (det == T(0) || det != det) return mat_t<2, 2, T>();
  const T r = T(1) / det;
  return mat_t<2, 2, T>(m(1, 1) * r, -m(0, 1) * r, -m(1, 0) * r, m(0, 0) * r);
}

namespace detail {
template <class T>
inline mat_t<3, 3, T> cofactors(const mat_t<3, 3, T>& m) {
  auto c = [&m](unsigned a, unsigned b, unsigned d, unsigned e, unsigned f, unsigned g, unsigned h,
                unsigned k) { return m(a, b) * m(d, e) - m(f, g) * m(h, k); };
  return mat_t<3, 3, T>(
      c(1, 1, 2, 2, 1, 2, 2, 1), c(1, 2, 2, 0, 1, 0, 2, 2), c(1, 0, 2, 1, 1, 1, 2, 0),
      c(0, 2, 2, 1, 0, 1, 2, 2), c(0, 0, 2, 2, 0, 2, 2, 0), c(0, 1, 2, 0, 0, 0, 2, 1),
      c(0, 1, 1, 2, 0, 2, 1, 1), c(0, 2, 1, 0, 0, 0, 1, 2), c(0, 0, 1, 1, 0, 1, 1, 0));
}
}  // namespace detail

template <class T>
inline T determinant(const mat_t<3, 3, T>& m) {
  const mat_t<3, 3, T> c = detail::cofactors(m);
  return m(0, 0) * c(0, 0) + m(0, 1) * c(0, 1) + m(0, 2) * c(0, 2);
}

// The adjugate times 1/det; only an exactly zero determinant is caught (NaN flows through).
template <class T>
inline mat_t<3, 3, T> inverse(const mat_t<3, 3, T>& m) {
  const mat_t<3, 3, T> c = detail::cofactors(m);
  const T det = m(0, 0) * c(0, 0) + m(0, 1) * c(0, 1) + m(0, 2) * c(0, 2);
  if (det == T(0)) return mat_t<3, 3, T>();
  const T r = T(1) / det;
  return transpose(c) * r;
}

namespace detail {
// Cofactors of a 4x4 matrix. Single precision forms them in double from single-precision minors;
// the cofactors of columns 0 and 1 are rounded back to single (the determinant uses those), the
// ones of columns 2 and 3 stay double until scaled.
template <class T>
struct cofactors4 {
  using W = std::conditional_t<std::is_same_v<T, float>, double, T>;
  W c[4][4];
  T det;

  explicit cofactors4(const mat_t<4, 4, T>& m) {
    auto w = [](T x) { return static_cast<W>(x); };
    auto e = [&](unsigned i, unsigned j) { return w(m(i, j)); };
    auto M = [&](unsigned a, unsigned b) { return w(m(a, 2) * m(b, 3) - m(a, 3) * m(b, 2)); };
    auto N = [&](unsigned a, unsigned b) { return w(m(a, 0) * m(b, 1) - m(a, 1) * m(b, 0)); };
    auto column01 = [](W x) { return static_cast<W>(static_cast<T>(x)); };
    c[0][0] = column01(e(1, 1) * M(2, 3) - e(2, 1) * M(1, 3) + e(3, 1) * M(1, 2));
    c[1][0] = column01(-e(0, 1) * M(2, 3) + e(2, 1) * M(0, 3) - e(3, 1) * M(0, 2));
    c[2][0] = column01(e(0, 1) * M(1, 3) - e(1, 1) * M(0, 3) + e(3, 1) * M(0, 1));
    c[3][0] = column01(-e(0, 1) * M(1, 2) + e(1, 1) * M(0, 2) - e(2, 1) * M(0, 1));
    c[0][1] = column01(-e(1, 0) * M(2, 3) + e(2, 0) * M(1, 3) - e(3, 0) * M(1, 2));
    c[1][1] = column01(e(0, 0) * M(2, 3) - e(2, 0) * M(0, 3) + e(3, 0) * M(0, 2));
    c[2][1] = column01(-e(0, 0) * M(1, 3) + e(1, 0) * M(0, 3) - e(3, 0) * M(0, 1));
    c[3][1] = column01(e(0, 0) * M(1, 2) - e(1, 0) * M(0, 2) + e(2, 0) * M(0, 1));
    c[0][2] = e(1, 3) * N(2, 3) - e(2, 3) * N(1, 3) + e(3, 3) * N(1, 2);
    c[1][2] = -e(0, 3) * N(2, 3) + e(2, 3) * N(0, 3) - e(3, 3) * N(0, 2);
    c[2][2] = e(0, 3) * N(1, 3) - e(1, 3) * N(0, 3) + e(3, 3) * N(0, 1);
    c[3][2] = -e(0, 3) * N(1, 2) + e(1, 3) * N(0, 2) - e(2, 3) * N(0, 1);
    c[0][3] = -e(1, 2) * N(2, 3) + e(2, 2) * N(1, 3) - e(3, 2) * N(1, 2);
    c[1][3] = e(0, 2) * N(2, 3) - e(2, 2) * N(0, 3) + e(3, 2) * N(0, 2);
    c[2][3] = -e(0, 2) * N(1, 3) + e(1, 2) * N(0, 3) - e(3, 2) * N(0, 1);
    c[3][3] = e(0, 2) * N(1, 2) - e(1, 2) * N(0, 2) + e(2, 2) * N(0, 1);
    auto t = [this](unsigned i, unsigned j) { return static_cast<T>(c[i][j]); };
    det = ((m(2, 0) * t(2, 0) + m(3, 0) * t(3, 0)) + m(1, 0) * t(1, 0)) + m(0, 0) * t(0, 0);
  }
};
}  // namespace detail

template <class T>
inline T determinant(const mat_t<4, 4, T>& m) {
  return detail::cofactors4<T>(m).det;
}

// A zero or NaN determinant gives the zero matrix; the scaling by 1/det is done in double.
template <class T>
inline mat_t<4, 4, T> inverse(const mat_t<4, 4, T>& m) {
  const detail::cofactors4<T> c(m);
  if (c.det == T(0) || c.det != c.det) return mat_t<4, 4, T>();
  const double r = 1.0 / static_cast<double>(c.det);
  // Half precision rounds through single, like every wider value.
  auto narrow = [](double x) {
    if constexpr (std::is_same_v<T, double>) {
      return x;
    } else {
      return static_cast<T>(static_cast<float>(x));
    }
  };
  mat_t<4, 4, T> result;
  for (unsigned i = 0; i < 4; ++i)
    for (unsigned j = 0; j < 4; ++j) result(i, j) = narrow(static_cast<double>(c.c[j][i]) * r);
  return result;
}

}  // namespace rz
