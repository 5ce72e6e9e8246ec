// Spatial vectors (vec_t<6, T>: top = components 0-2, bottom = 3-5) and spatial matrices
// (mat_t<6, 6, T>, row-major).
#pragma once

#include "ruzu/native/mat.h"

namespace rz {

template <class T>
using spatial_vector_t = vec_t<6, T>;
template <class T>
using spatial_matrix_t = mat_t<6, 6, T>;

using spatial_vectorh = spatial_vector_t<half>;
using spatial_vectorf = spatial_vector_t<float>;
using spatial_vectord = spatial_vector_t<double>;
using spatial_matrixh = spatial_matrix_t<half>;
using spatial_matrixf = spatial_matrix_t<float>;
using spatial_matrixd = spatial_matrix_t<double>;

template <class T>
inline spatial_vector_t<T> spatial_vector(const vec_t<3, T>& top, const vec_t<3, T>& bottom) {
  return spatial_vector_t<T>(top[0], top[1], top[2], bottom[0], bottom[1], bottom[2]);
}

template <class T>
inline vec_t<3, T> spatial_top(const spatial_vector_t<T>& a) {
  return vec_t<3, T>(a[0], a[1], a[2]);
}

template <class T>
inline vec_t<3, T> spatial_bottom(const spatial_vector_t<T>& a) {
  return vec_t<3, T>(a[3], a[4], a[5]);
}

template <class T>
inline T spatial_dot(const spatial_vector_t<T>& a, const spatial_vector_t<T>& b) {
  return dot(a, b);
}

// (w_a x w_b, v_a x w_b + w_a x v_b)
template <class T>
inline spatial_vector_t<T> spatial_cross(const spatial_vector_t<T>& a,
                                         const spatial_vector_t<T>& b) {
  const vec_t<3, T> wa = spatial_top(a), va = spatial_bottom(a);
  const vec_t<3, T> wb = spatial_top(b), vb = spatial_bottom(b);
  return spatial_vector(cross(wa, wb), cross(va, wb) + cross(wa, vb));
}

// (w_a x w_b + v_a x v_b, w_a x v_b)
template <class T>
inline spatial_vector_t<T> spatial_cross_dual(const spatial_vector_t<T>& a,
                                              const spatial_vector_t<T>& b) {
  const vec_t<3, T> wa = spatial_top(a), va = spatial_bottom(a);
  const vec_t<3, T> wb = spatial_top(b), vb = spatial_bottom(b);
  return spatial_vector(cross(wa, wb) + cross(va, vb), cross(wa, vb));
}

}  // namespace rz
