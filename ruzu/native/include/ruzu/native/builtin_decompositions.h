// Matrix decompositions with a fixed amount of work per input: 3x3 SVD (approximate Jacobi
// eigen-analysis of A^T A, sorting with sign fixes, Givens QR), 2x2 SVD in closed form, 3x3 QR
// and the eigen-decomposition of a symmetric 3x3 matrix. Outputs are written completely.
#pragma once

#include "ruzu/native/mat.h"

namespace rz {

// A = U diag(sigma) V^T with U and V rotations; sigma ordered by column norm, the last one
// carrying the sign of det(A).
template <class T>
void svd3(const mat_t<3, 3, T>& A, mat_t<3, 3, T>& U, vec_t<3, T>& sigma, mat_t<3, 3, T>& V);

// A = U diag(sigma) V^T with both singular values non-negative; U carries the sign of det(A).
template <class T>
void svd2(const mat_t<2, 2, T>& A, mat_t<2, 2, T>& U, vec_t<2, T>& sigma, mat_t<2, 2, T>& V);

// A = Q R by three Givens rotations; R's entries below the diagonal are what the rotations leave.
template <class T>
void qr3(const mat_t<3, 3, T>& A, mat_t<3, 3, T>& Q, mat_t<3, 3, T>& R);

// For symmetric A (its lower triangle is read for the rotation): A ~ Q diag(d) Q^T, unsorted.
template <class T>
void eig3(const mat_t<3, 3, T>& A, mat_t<3, 3, T>& Q, vec_t<3, T>& d);

#define RZ_DECLARE_DECOMPOSITIONS(T)                                                 \
  extern template void svd3(const mat_t<3, 3, T>&, mat_t<3, 3, T>&, vec_t<3, T>&,    \
                            mat_t<3, 3, T>&);                                        \
  extern template void svd2(const mat_t<2, 2, T>&, mat_t<2, 2, T>&, vec_t<2, T>&,    \
                            mat_t<2, 2, T>&);                                        \
  extern template void qr3(const mat_t<3, 3, T>&, mat_t<3, 3, T>&, mat_t<3, 3, T>&); \
  extern template void eig3(const mat_t<3, 3, T>&, mat_t<3, 3, T>&, vec_t<3, T>&);
RZ_DECLARE_DECOMPOSITIONS(half)
RZ_DECLARE_DECOMPOSITIONS(float)
RZ_DECLARE_DECOMPOSITIONS(double)
#undef RZ_DECLARE_DECOMPOSITIONS

}  // namespace rz
