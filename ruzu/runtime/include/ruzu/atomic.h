// Atomic read-modify-write of array elements for kernel bodies: each is one indivisible operation
// on its element (per component for vectors and matrices) and returns the element's previous
// value, so a kernel stays correct whichever threads run it. Kernels that use them are not
// race-free: they run their threads serially, in launch order.
//
//   rz::atomic_add(counts, bin, 1);          // counts: kernel_array<int32_t>
//   rz::atomic_max(peak, 0, value);          // a NaN value leaves the element unchanged
//   rz::atomic_cas(slots, i, -1, key);       // writes key only where the slot holds -1
#pragma once

#include <atomic>
#include <type_traits>

#include "ruzu/kernel.h"

namespace rz {

namespace detail {

template <class T>
inline constexpr bool kFetchArithmetic =
    (std::is_integral_v<T> && !std::is_same_v<T, bool>) || std::is_floating_point_v<T>;

// Replaces the element by `next(old)` while `keep(old)` is false; returns the previous value.
template <class T, class Next, class Keep>
T atomic_update(T* address, Next next, Keep keep) {
  std::atomic_ref<T> element(*address);
  T old = element.load(std::memory_order_relaxed);
  while (!keep(old) && !element.compare_exchange_weak(old, next(old))) {
  }
  return old;
}

template <class T>
T scalar_add(T* address, T value) {
  if constexpr (kFetchArithmetic<T>) {
    return std::atomic_ref<T>(*address).fetch_add(value);
  } else {
    return atomic_update(
        address, [value](T old) { return static_cast<T>(old + value); },
        [](const T&) { return false; });
  }
}

// a - b is a + (-b) bit for bit in floating point, and modulo 2^n for integers.
template <class T>
T scalar_sub(T* address, T value) {
  return scalar_add(address, static_cast<T>(-value));
}

// The element keeps its value unless `value` compares greater (or, for min, less): a NaN value
// never does.
template <class T>
T scalar_max(T* address, T value) {
  return atomic_update(
      address, [value](T) { return value; }, [value](const T& old) { return !(value > old); });
}

template <class T>
T scalar_min(T* address, T value) {
  return atomic_update(
      address, [value](T) { return value; }, [value](const T& old) { return !(value < old); });
}

template <class T>
T scalar_exch(T* address, T value) {
  return std::atomic_ref<T>(*address).exchange(value);
}

// The scalar components of an element: itself, or those of a vector or matrix in order.
template <class T>
struct components {
  using scalar = T;
  static constexpr unsigned count = 1;
  static scalar& at(T& v, unsigned) { return v; }
};
template <unsigned N, class T>
struct components<vec_t<N, T>> {
  using scalar = T;
  static constexpr unsigned count = N;
  static scalar& at(vec_t<N, T>& v, unsigned i) { return v[i]; }
};
template <unsigned R, unsigned C, class T>
struct components<mat_t<R, C, T>> {
  using scalar = T;
  static constexpr unsigned count = R * C;
  static scalar& at(mat_t<R, C, T>& m, unsigned i) { return m(i / C, i % C); }
};

// Applies a scalar operation to each component of an element.
template <class T, class Op>
T componentwise(T* address, T value, Op op) {
  using Parts = components<T>;
  T old;
  for (unsigned i = 0; i < Parts::count; ++i) {
    Parts::at(old, i) = op(&Parts::at(*address, i), Parts::at(value, i));
  }
  return old;
}

}  // namespace detail

// One operation on an element at an address, and on element i (or (i, j), (i, j, k)) of an
// array.
#define RZ_ATOMIC_OPERATION(name, scalar_operation)                                              \
  template <class T>                                                                             \
  T name(T* address, const std::type_identity_t<T>& value) {                                     \
    return detail::componentwise(address, value,                                                 \
                                 [](auto* a, auto v) { return scalar_operation(a, v); });        \
  }                                                                                              \
  template <class T>                                                                             \
  T name(const kernel_array<T>& a, int32_t i, const std::type_identity_t<T>& value) {            \
    return name(&a(i), value);                                                                   \
  }                                                                                              \
  template <class T>                                                                             \
  T name(const kernel_array<T>& a, int32_t i, int32_t j, const std::type_identity_t<T>& value) { \
    return name(&a(i, j), value);                                                                \
  }                                                                                              \
  template <class T>                                                                             \
  T name(const kernel_array<T>& a, int32_t i, int32_t j, int32_t k,                              \
         const std::type_identity_t<T>& value) {                                                 \
    return name(&a(i, j, k), value);                                                             \
  }
RZ_ATOMIC_OPERATION(atomic_add, detail::scalar_add)
RZ_ATOMIC_OPERATION(atomic_sub, detail::scalar_sub)
RZ_ATOMIC_OPERATION(atomic_max, detail::scalar_max)
RZ_ATOMIC_OPERATION(atomic_min, detail::scalar_min)
RZ_ATOMIC_OPERATION(atomic_exch, detail::scalar_exch)
#undef RZ_ATOMIC_OPERATION

// Writes `value` when the element holds `compare`; returns the previous value in every case.
template <class T>
T atomic_cas(T* address, const std::type_identity_t<T>& compare,
             const std::type_identity_t<T>& value) {
  T expected = compare;
  std::atomic_ref<T>(*address).compare_exchange_strong(expected, value);
  return expected;
}
template <class T>
T atomic_cas(const kernel_array<T>& a, int32_t i, const std::type_identity_t<T>& compare,
             const std::type_identity_t<T>& value) {
  return atomic_cas(&a(i), compare, value);
}

}  // namespace rz
