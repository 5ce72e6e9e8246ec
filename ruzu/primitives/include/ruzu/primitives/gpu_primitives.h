// Data-parallel primitives of the GPU device, as chains of registered kernels: prefix scan, stable
// radix sort of int32 keys with 4- or 8-byte values, run-length encoding of int32 values, and the
// structure of block-sparse matrices from triplets and of their transposes.
//
// The primitives only queue launches on the arrays' device (launches of one device run in queue
// order) and refuse nothing: callers test the *_supported predicates and guarantee lengths,
// devices and element types. Scratch arrays come from one cache per (device, tag, element type)
// shared by every call without a lock; all calls come from the thread that owns the interpreter.
//
// The kernels are the same on every device: on the CPU-backed Metal device a launch runs their
// registered CPU entry. Kernels that combine the lanes of a SIMD group of 32 threads do so in
// lane 0 of the group (scan) or by reading the group's keys from each lane (radix sort).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ruzu/array.h"
#include "ruzu/device.h"
#include "ruzu/kernel.h"

namespace rz::primitives {

inline constexpr const char* kModuleName = "ruzu._src.gpu_primitives";
inline constexpr int32_t kRadixBits = 4;
inline constexpr int32_t kRadix = 1 << kRadixBits;
inline constexpr int32_t kIntMin = -2147483647 - 1;
inline constexpr int32_t kSimd = 32;
inline constexpr int32_t kItems = 8;
inline constexpr int32_t kGroup = kSimd * kItems;

// True when YARVEL_METAL_HOST_PRIMS held exactly "1" when first asked: every primitive is off.
bool disabled();
// False for a non-Metal device; otherwise whether the primitives are on.
bool enabled(const Device& device);

// One kernel of the primitives and the names it is bound under.
struct KernelEntry {
  const Kernel* kernel = nullptr;
  std::string name;    // "_scan_up_int32"
  std::string symbol;  // name, "_" and the first 8 digits of hash: stem of the entry points
  std::string hash;    // 64 lowercase hexadecimal digits
};
// The 18 kernels in declaration order.
const std::vector<KernelEntry>& kernels();
// The kernel registered under `name`; throws NotFound for another name.
const Kernel& kernel(std::string_view name);
// Digest of the module: the same for all 18 kernels.
const std::string& module_hash();

// Scratch cache. A device is keyed by its ordinal, a device named by text by that text.
struct ScratchKey {
  std::string device;  // "#<ordinal>" or the text
  std::string tag;
  std::string dtype;
};
std::string scratch_device_key(const Device& device);
// The cached array for the key when it holds at least n elements; otherwise a new array of the
// smallest power of two at least max(n, 1) elements on `device`, which replaces the cached one
// (the short one is retired and kept alive). Contents are whatever the last user left.
array_base& scratch(const Device& device, const std::string& device_key, const std::string& tag,
                    int64_t n, const DType& dtype);
array_base& scratch(const Device& device, const std::string& tag, int64_t n, const DType& dtype);
array_base& scratch(const Device& device, const std::string& tag, int64_t n);
std::vector<std::pair<ScratchKey, array_base>> scratch_entries();
const std::vector<array_base>& retired_scratch();

// (n + 31) / 32 * 32.
int64_t simd_round(int64_t n);

// One-dimensional, contiguous int32 or float32 (the device is not looked at).
bool scan_supported(const array_base& a);
// dst[i] = src[0] + ... + src[i] (inclusive) or + src[i - 1] (exclusive) for i < n (default
// src.size()); dst may be src. Throws NotFound for an element type other than int32 and
// float32 unless n is 0.
void scan(const array_base& src, const array_base& dst, bool inclusive,
          std::optional<int64_t> n = std::nullopt, int32_t level = 0);

// int32 one-dimensional contiguous keys; one-dimensional contiguous values of int32, uint32,
// float32, int64, uint64 or float64.
bool sort_supported(const array_base& keys, const array_base& values);
// Stable sort of the first `count` pairs by bits [begin_bit, end_bit) of the keys (signed order
// over the full range when clamp < 0; keys above a non-negative clamp sort as clamp). Both arrays
// hold 2 * count elements; the second halves are working storage.
void radix_sort_pairs(const array_base& keys, const array_base& values, int64_t count,
                      int32_t begin_bit = 0, int32_t end_bit = 32, int32_t clamp = -1);

// Runs of equal neighbours among the first n int32 values: run_values[r], run_lengths[r] and
// run_count[0] = the number of runs. n = 0 writes nothing.
void runlength_encode(const array_base& values, const array_base& run_values,
                      const array_base& run_lengths, const array_base& run_count, int64_t n);

bool bsr_from_triplets_supported(int64_t nrow, int64_t ncol, bool masked, int64_t scalar_size,
                                 uint64_t zero_value_mask);
// Row offsets and block columns of the matrix of the first min(cap, count[0]) triplets, out of
// range ones dropped, with a non-zero mask those whose value words have no bit of it; with both
// summed-triplet arrays, the sorted triplet indices and each block's end in them.
void bsr_from_triplets(const Device& device, int32_t block_size, int32_t scalar_size, int32_t nrow,
                       int32_t ncol, int64_t cap, const array_base* count, const array_base& rows,
                       const array_base& columns, const array_base* values,
                       uint64_t zero_value_mask, const array_base* tpl_block_offsets,
                       const array_base* tpl_block_indices, const array_base& dest_offsets,
                       const array_base& dest_columns);

bool bsr_transpose_supported(int64_t nrow, int64_t ncol, bool padded);
// The compact transposed structure: t_offsets (ncol + 1), t_columns (source row of each block,
// -1 behind them) and block_indices (source slot of each transposed block).
void bsr_transpose(const Device& device, int32_t nrow, int32_t ncol, int64_t cap,
                   const array_base& offsets, const array_base* row_counts,
                   const array_base& columns, const array_base& t_offsets,
                   const array_base& t_columns, const array_base& block_indices);

}  // namespace rz::primitives
