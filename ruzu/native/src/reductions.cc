#include "ruzu/native/reductions.h"

#include <cmath>

#include "internal_check.h"
#include "ruzu/native/capture_state.h"
#include "ruzu/native/operation_recording.h"
#include "ruzu/native/rzg_format.h"

namespace rz {
namespace {

enum ReductionKind : uint8_t { kSum = 1, kInner = 2 };

constexpr const char* kPart = "ruzu/native/reduce";

template <typename T>
const T* element(uint64_t base, int64_t i, int32_t byte_stride) {
  return reinterpret_cast<const T*>(base + i * byte_stride);
}

template <typename T, int L>
void fixed_len_sum(uint64_t a, T* out, int n, int stride) {
  for (int i = 0; i < n; ++i) {
    const T* x = element<T>(a, i, stride);
    for (int k = 0; k < L; ++k) out[k] += x[k];
  }
}

template <typename T>
void dyn_len_sum(uint64_t a, T* out, int n, int stride, int t) {
  for (int i = 0; i < n; ++i) {
    const T* x = element<T>(a, i, stride);
    for (int k = 0; k < t; ++k) out[k] += x[k];
  }
}

template <typename T, int L>
T fixed_len_inner(uint64_t a, uint64_t b, int n, int stride_a, int stride_b) {
  T acc = 0;
  for (int i = 0; i < n; ++i) {
    const T* x = element<T>(a, i, stride_a);
    const T* y = element<T>(b, i, stride_b);
    for (int k = 0; k < L; ++k) acc = std::fma(x[k], y[k], acc);
  }
  return acc;
}

template <typename T>
T dyn_len_inner(uint64_t a, uint64_t b, int n, int stride_a, int stride_b, int t) {
  T acc = 0;
  for (int i = 0; i < n; ++i) {
    const T* x = element<T>(a, i, stride_a);
    const T* y = element<T>(b, i, stride_b);
    for (int k = 0; k < t; ++k) acc += x[k] * y[k];
  }
  return acc;
}

bool multiple_of(uint64_t value, uint64_t size) { return value % size == 0; }

// Records the reduction while a CPU capture records; true when recorded. An invalid call is
// recorded with every operand unresolved, so its replay fails with the reduction message.
bool apic_capture_reduction_host(uint64_t a, uint64_t b, uint64_t out, int32_t n, int32_t stride_a,
                                 int32_t stride_b, int32_t t, uint8_t kind, uint8_t type_code) {
  APICState* state = rz_apic_get_recording_state();
  if (state == nullptr) return false;
  const uint64_t es = type_code == APIC_DTYPE_FLOAT32 ? 4 : 8;
  bool valid = stride_a >= 0 && out != 0 && a != 0 && n > 0 && t > 0 && multiple_of(a, es) &&
               multiple_of(out, es) && multiple_of(static_cast<uint64_t>(stride_a), es);
  if (kind == kSum) {
    valid = valid && b == 0 && stride_b == 0;
  } else {
    valid = valid && b != 0 && multiple_of(b, es) && stride_b >= 0 &&
            multiple_of(static_cast<uint64_t>(stride_b), es);
  }
  APICRegionRef x_ref, y_ref, out_ref;
  if (valid) {
    const uint64_t element_bytes = static_cast<uint64_t>(t) * es;
    x_ref = apic_resolve_host_ptr(state, reinterpret_cast<void*>(a),
                                  element_bytes + static_cast<uint64_t>(n - 1) * stride_a);
    if (kind == kInner) {
      y_ref = apic_resolve_host_ptr(state, reinterpret_cast<void*>(b),
                                    element_bytes + static_cast<uint64_t>(n - 1) * stride_b);
    }
    out_ref = apic_resolve_host_ptr(state, reinterpret_cast<void*>(out),
                                    kind == kSum ? element_bytes : es);
  }
  apic_record_reduction(state, x_ref, y_ref, out_ref, static_cast<uint32_t>(n), stride_a, stride_b,
                        t, kind, type_code);
  return true;
}

template <typename T>
void array_sum(uint64_t a, uint64_t out_address, int n, int stride, int t, uint8_t type_code) {
  if (apic_capture_reduction_host(a, 0, out_address, n, stride, 0, t, kSum, type_code)) return;
  // A stride that is not a whole number of scalars is a caller bug.
  internal_check(stride % static_cast<int>(sizeof(T)) == 0, "(byte_stride % sizeof(T)) == 0",
                 kPart);
  if (t <= 0) return;
  T* out = reinterpret_cast<T*>(out_address);
  for (int k = 0; k < t; ++k) out[k] = 0;
  switch (t) {
    case 1:
      return fixed_len_sum<T, 1>(a, out, n, stride);
    case 2:
      return fixed_len_sum<T, 2>(a, out, n, stride);
    case 3:
      return fixed_len_sum<T, 3>(a, out, n, stride);
    case 4:
      return fixed_len_sum<T, 4>(a, out, n, stride);
    default:
      return dyn_len_sum<T>(a, out, n, stride, t);
  }
}

template <typename T>
void array_inner(uint64_t a, uint64_t b, uint64_t out_address, int n, int stride_a, int stride_b,
                 int t, uint8_t type_code) {
  if (apic_capture_reduction_host(a, b, out_address, n, stride_a, stride_b, t, kInner, type_code)) {
    return;
  }
  internal_check(stride_a % static_cast<int>(sizeof(T)) == 0, "(byte_stride_a % sizeof(T)) == 0",
                 kPart);
  internal_check(stride_b % static_cast<int>(sizeof(T)) == 0, "(byte_stride_b % sizeof(T)) == 0",
                 kPart);
  T* out = reinterpret_cast<T*>(out_address);
  switch (t) {
    case 1:
      *out = fixed_len_inner<T, 1>(a, b, n, stride_a, stride_b);
      return;
    case 2:
      *out = fixed_len_inner<T, 2>(a, b, n, stride_a, stride_b);
      return;
    case 3:
      *out = fixed_len_inner<T, 3>(a, b, n, stride_a, stride_b);
      return;
    case 4:
      *out = fixed_len_inner<T, 4>(a, b, n, stride_a, stride_b);
      return;
    default:
      *out = dyn_len_inner<T>(a, b, n, stride_a, stride_b, t);
  }
}

}  // namespace
}  // namespace rz

extern "C" {

void rz_array_sum_float_host(uint64_t a, uint64_t out, int32_t n, int32_t byte_stride,
                             int32_t type_length) {
  rz::array_sum<float>(a, out, n, byte_stride, type_length, APIC_DTYPE_FLOAT32);
}

void rz_array_sum_double_host(uint64_t a, uint64_t out, int32_t n, int32_t byte_stride,
                              int32_t type_length) {
  rz::array_sum<double>(a, out, n, byte_stride, type_length, APIC_DTYPE_FLOAT64);
}

void rz_array_inner_float_host(uint64_t a, uint64_t b, uint64_t out, int32_t n,
                               int32_t byte_stride_a, int32_t byte_stride_b, int32_t type_length) {
  rz::array_inner<float>(a, b, out, n, byte_stride_a, byte_stride_b, type_length,
                         APIC_DTYPE_FLOAT32);
}

void rz_array_inner_double_host(uint64_t a, uint64_t b, uint64_t out, int32_t n,
                                int32_t byte_stride_a, int32_t byte_stride_b, int32_t type_length) {
  rz::array_inner<double>(a, b, out, n, byte_stride_a, byte_stride_b, type_length,
                          APIC_DTYPE_FLOAT64);
}

void rz_runlength_encode_int_host(uint64_t values, uint64_t run_values, uint64_t run_lengths,
                                  uint64_t run_count, int32_t n) {
  if (n < 0) return;
  auto* count = reinterpret_cast<int32_t*>(run_count);
  if (APICState* state = rz_apic_get_recording_state()) {
    if (n == 0) {
      if (count != nullptr) *count = 0;
      return;
    }
    const uint64_t span = 4 * static_cast<uint64_t>(n);
    const rz::APICRegionRef in_ref =
        rz::apic_resolve_host_ptr(state, reinterpret_cast<void*>(values), span);
    const rz::APICRegionRef values_ref =
        rz::apic_resolve_host_ptr(state, reinterpret_cast<void*>(run_values), span);
    const rz::APICRegionRef lengths_ref =
        rz::apic_resolve_host_ptr(state, reinterpret_cast<void*>(run_lengths), span);
    const rz::APICRegionRef count_ref = rz::apic_resolve_host_ptr(state, count, 4);
    rz::apic_record_runlength_encode(state, in_ref, values_ref, lengths_ref, count_ref,
                                     static_cast<uint32_t>(n));
    return;
  }
  if (n == 0) {
    *count = 0;
    return;
  }
  const auto* in = reinterpret_cast<const int32_t*>(values);
  auto* out_values = reinterpret_cast<int32_t*>(run_values);
  auto* out_lengths = reinterpret_cast<int32_t*>(run_lengths);
  int32_t runs = 1;
  out_values[0] = in[0];
  out_lengths[0] = 1;
  for (int32_t i = 1; i < n; ++i) {
    if (in[i] == out_values[runs - 1]) {
      out_lengths[runs - 1]++;
    } else {
      out_values[runs] = in[i];
      out_lengths[runs] = 1;
      ++runs;
    }
  }
  *count = runs;
}

void rz_array_sum_float_device(uint64_t, uint64_t, int32_t, int32_t, int32_t) {}
void rz_array_sum_double_device(uint64_t, uint64_t, int32_t, int32_t, int32_t) {}
void rz_array_inner_float_device(uint64_t, uint64_t, uint64_t, int32_t, int32_t, int32_t, int32_t) {
}
void rz_array_inner_double_device(uint64_t, uint64_t, uint64_t, int32_t, int32_t, int32_t,
                                  int32_t) {}
void rz_runlength_encode_int_device(uint64_t, uint64_t, uint64_t, uint64_t, int32_t) {}
}
