#include "ruzu/native/scan_sort.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "ruzu/native/capture_state.h"
#include "ruzu/native/error.h"
#include "ruzu/native/operation_recording.h"
#include "ruzu/native/rzg_format.h"

namespace rz {
namespace {

constexpr int kDigitBits = 8;
// Counters of one digit: one per digit value.
constexpr size_t kBucketCount = size_t{1} << kDigitBits;

// Reused by every sort on this thread; it only grows.
thread_local std::vector<int32_t> t_histogram;

// Order-preserving unsigned image of a key, read when digits are taken.
template <typename K>
struct RadixKey;
template <>
struct RadixKey<int32_t> {
  using U = uint32_t;
  static U bits(int32_t k) { return static_cast<uint32_t>(k) ^ 0x80000000u; }
};
template <>
struct RadixKey<uint32_t> {
  using U = uint32_t;
  static U bits(uint32_t k) { return k; }
};
template <>
struct RadixKey<int64_t> {
  using U = uint64_t;
  static U bits(int64_t k) { return static_cast<uint64_t>(k) ^ (1ull << 63); }
};
template <>
struct RadixKey<uint64_t> {
  using U = uint64_t;
  static U bits(uint64_t k) { return k; }
};
template <>
struct RadixKey<float> {
  using U = uint32_t;
  static U bits(float k) {
    const uint32_t u = std::bit_cast<uint32_t>(k);
    return (u & 0x80000000u) ? ~u : u ^ 0x80000000u;
  }
};
template <>
struct RadixKey<double> {
  using U = uint64_t;
  static U bits(double k) {
    const uint64_t u = std::bit_cast<uint64_t>(k);
    return (u & (1ull << 63)) ? ~u : u ^ (1ull << 63);
  }
};

// Keys and values bound for one bucket are gathered here and written out a line at a time,
// so each pass streams into its buckets instead of scattering single words.
constexpr int kStagedPerBucket = 16;
thread_local std::vector<uint64_t> t_staging;

// Within a cache-resident bucket the destination lines stay in cache, so keys and values go
// straight to their slots.
template <typename K, typename V>
void scatter_direct(const K* __restrict key_src, const V* __restrict value_src,
                    K* __restrict key_dst, V* __restrict value_dst, int n, int shift,
                    typename RadixKey<K>::U mask, int32_t* __restrict offsets) {
  for (int i = 0; i < n; ++i) {
    const K key = key_src[i];
    const int32_t at = offsets[(RadixKey<K>::bits(key) >> shift) & mask]++;
    key_dst[at] = key;
    value_dst[at] = value_src[i];
  }
}

template <typename K, typename V>
void scatter_pass(const K* key_src, const V* value_src, K* key_dst, V* value_dst, int n, int shift,
                  typename RadixKey<K>::U mask, int32_t* offsets, size_t buckets) {
  const size_t key_words = (buckets * kStagedPerBucket * sizeof(K) + 7) / 8;
  const size_t value_words = (buckets * kStagedPerBucket * sizeof(V) + 7) / 8;
  const size_t fill_words = (buckets + 7) / 8;
  std::vector<uint64_t>& staging = t_staging;
  if (staging.size() < key_words + value_words + fill_words) {
    staging.resize(key_words + value_words + fill_words);
  }
  K* staged_keys = reinterpret_cast<K*>(staging.data());
  V* staged_values = reinterpret_cast<V*>(staging.data() + key_words);
  uint8_t* fill = reinterpret_cast<uint8_t*>(staging.data() + key_words + value_words);
  std::memset(fill, 0, buckets);

  for (int i = 0; i < n; ++i) {
    const size_t bucket = (RadixKey<K>::bits(key_src[i]) >> shift) & mask;
    const size_t slot = bucket * kStagedPerBucket + fill[bucket];
    staged_keys[slot] = key_src[i];
    staged_values[slot] = value_src[i];
    if (++fill[bucket] == kStagedPerBucket) {
      const int32_t at = offsets[bucket];
      std::memcpy(key_dst + at, staged_keys + bucket * kStagedPerBucket,
                  sizeof(K) * kStagedPerBucket);
      std::memcpy(value_dst + at, staged_values + bucket * kStagedPerBucket,
                  sizeof(V) * kStagedPerBucket);
      offsets[bucket] = at + kStagedPerBucket;
      fill[bucket] = 0;
    }
  }
  for (size_t bucket = 0; bucket < buckets; ++bucket) {
    const int32_t at = offsets[bucket];
    std::memcpy(key_dst + at, staged_keys + bucket * kStagedPerBucket, sizeof(K) * fill[bucket]);
    std::memcpy(value_dst + at, staged_values + bucket * kStagedPerBucket,
                sizeof(V) * fill[bucket]);
  }
}

// Turns digit counts into each bucket's first slot; true when one bucket holds every key (the
// pass would not reorder anything).
bool counts_to_offsets(int32_t* offsets, size_t buckets, int n) {
  bool trivial = false;
  int32_t running = 0;
  for (size_t b = 0; b < buckets; ++b) {
    const int32_t count = offsets[b];
    trivial = trivial || count == n;
    offsets[b] = running;
    running += count;
  }
  return trivial;
}

template <typename K>
struct Digit {
  int shift;
  typename RadixKey<K>::U mask;
  size_t buckets;
};

template <typename K>
Digit<K> digit_of_pass(int begin_bit, int end_bit, int pass) {
  const int shift = begin_bit + kDigitBits * pass;
  const int width = std::min(end_bit - shift, kDigitBits);
  return {shift, (typename RadixKey<K>::U{1} << width) - 1, size_t{1} << width};
}

// Large sorts split on their most significant varying digit first, then sort each bucket
// with LSD passes while it is still in cache; smaller ones run plain LSD passes. Both are
// stable, so the result is the same.
constexpr int kSplitThreshold = 1 << 16;

template <typename K, typename V>
struct KeyValue {
  K key;
  V value;
};

// Two buffers of kSplitThreshold key-value pairs, reused by every sort on this thread.
template <typename K, typename V>
KeyValue<K, V>* paired_scratch() {
  thread_local std::vector<KeyValue<K, V>> scratch(2 * static_cast<size_t>(kSplitThreshold));
  return scratch.data();
}

template <typename T, typename K>
void scatter_whole(const T* __restrict src, T* __restrict dst, int n, int shift,
                   typename RadixKey<K>::U mask, int32_t* __restrict offsets) {
  for (int i = 0; i < n; ++i) {
    const T item = src[i];
    dst[offsets[(RadixKey<K>::bits(item.key) >> shift) & mask]++] = item;
  }
}

// LSD passes of a cache-resident range that keep each key beside its value between passes:
// half as many lines in flight as two separate arrays. The result goes to half `target`.
template <typename K, typename V>
int lsd_paired(K* const key_half[2], V* const value_half[2], int n,
               const std::vector<Digit<K>>& digits, int32_t* counts,
               const std::vector<size_t>& moving, int target) {
  KeyValue<K, V>* pair_half[2] = {paired_scratch<K, V>(), paired_scratch<K, V>() + kSplitThreshold};
  const K* __restrict keys = key_half[0];
  const V* __restrict values = value_half[0];
  {
    const Digit<K>& digit = digits[moving[0]];
    int32_t* __restrict offsets = counts + kBucketCount * moving[0];
    KeyValue<K, V>* __restrict dst = pair_half[0];
    for (int i = 0; i < n; ++i) {
      const K key = keys[i];
      dst[offsets[(RadixKey<K>::bits(key) >> digit.shift) & digit.mask]++] = {key, values[i]};
    }
  }
  int current = 0;
  for (size_t m = 1; m < moving.size(); ++m) {
    const Digit<K>& digit = digits[moving[m]];
    scatter_whole<KeyValue<K, V>, K>(pair_half[current], pair_half[1 - current], n, digit.shift,
                                     digit.mask, counts + kBucketCount * moving[m]);
    current = 1 - current;
  }
  K* __restrict key_out = key_half[target];
  V* __restrict value_out = value_half[target];
  const KeyValue<K, V>* __restrict sorted = pair_half[current];
  for (int i = 0; i < n; ++i) {
    key_out[i] = sorted[i].key;
    value_out[i] = sorted[i].value;
  }
  return target;
}

// Counts of every digit in `digits` from one read of the keys, into consecutive histograms.
template <typename K, int D>
void count_varying(const K* __restrict keys, int n, const Digit<K>* digits,
                   int32_t* __restrict counts) {
  int shift[D];
  typename RadixKey<K>::U mask[D];
  for (int d = 0; d < D; ++d) {
    shift[d] = digits[d].shift;
    mask[d] = digits[d].mask;
  }
  for (int i = 0; i < n; ++i) {
    const auto bits = RadixKey<K>::bits(keys[i]);
    for (int d = 0; d < D; ++d) counts[kBucketCount * d + ((bits >> shift[d]) & mask[d])]++;
  }
}

// Stable LSD passes over keys[0, n) and values, moving between `half[0]` and `half[1]`; returns
// the half that holds the result, `target` where it can choose. `counts` has room for one
// histogram per digit.
template <typename K, typename V>
int lsd_passes(K* const key_half[2], V* const value_half[2], int n,
               const std::vector<Digit<K>>& digits, int32_t* counts, int target) {
  std::fill(counts, counts + kBucketCount * digits.size(), 0);
  switch (digits.size()) {
    case 1:
      count_varying<K, 1>(key_half[0], n, digits.data(), counts);
      break;
    case 2:
      count_varying<K, 2>(key_half[0], n, digits.data(), counts);
      break;
    case 3:
      count_varying<K, 3>(key_half[0], n, digits.data(), counts);
      break;
    default:
      for (size_t d = 0; d < digits.size(); ++d) {
        count_varying<K, 1>(key_half[0], n, digits.data() + d, counts + kBucketCount * d);
      }
  }
  std::vector<size_t> moving;  // digits that reorder something
  for (size_t d = 0; d < digits.size(); ++d) {
    if (!counts_to_offsets(counts + kBucketCount * d, digits[d].buckets, n)) moving.push_back(d);
  }
  if (n < kSplitThreshold && moving.size() >= 2) {
    return lsd_paired(key_half, value_half, n, digits, counts, moving, target);
  }
  int current = 0;
  for (const size_t d : moving) {
    const Digit<K>& digit = digits[d];
    int32_t* offsets = counts + kBucketCount * d;
    if (n < kSplitThreshold) {
      scatter_direct(key_half[current], value_half[current], key_half[1 - current],
                     value_half[1 - current], n, digit.shift, digit.mask, offsets);
    } else {
      scatter_pass(key_half[current], value_half[current], key_half[1 - current],
                   value_half[1 - current], n, digit.shift, digit.mask, offsets, digit.buckets);
    }
    current = 1 - current;
  }
  return current;
}

template <typename K, typename V>
void radix_passes(K* keys, V* values, int n, int scratch_offset, int begin_bit, int end_bit) {
  const int passes = std::max(1, (end_bit - begin_bit + kDigitBits - 1) / kDigitBits);
  const size_t kBucketCount = size_t{1} << kDigitBits;
  std::vector<Digit<K>> varying;
  for (int p = 0; p < passes; ++p) varying.push_back(digit_of_pass<K>(begin_bit, end_bit, p));

  std::vector<int32_t>& histogram = t_histogram;
  histogram.assign(kBucketCount * (passes + 1), 0);
  K* const key_half[2] = {keys, keys + scratch_offset};
  V* const value_half[2] = {values, values + scratch_offset};
  int32_t* local = histogram.data();
  if (n < kSplitThreshold) {
    if (lsd_passes(key_half, value_half, n, varying, local, 0) == 1) {
      std::memcpy(keys, key_half[1], sizeof(K) * n);
      std::memcpy(values, value_half[1], sizeof(V) * n);
    }
    return;
  }

  // The most significant digit that varies, counted one digit per read: random keys need one.
  int32_t* offsets = histogram.data() + kBucketCount * passes;
  for (;;) {
    if (varying.empty()) return;  // every key has the same sort bits
    const Digit<K> digit = varying.back();
    std::fill(offsets, offsets + digit.buckets, 0);
    count_varying<K, 1>(keys, n, &digit, offsets);
    if (std::find(offsets, offsets + digit.buckets, n) == offsets + digit.buckets) break;
    varying.pop_back();
  }
  const Digit<K> top = varying.back();
  varying.pop_back();
  std::vector<int32_t> bucket_start(top.buckets + 1);
  counts_to_offsets(offsets, top.buckets, n);
  std::copy(offsets, offsets + top.buckets, bucket_start.begin());
  bucket_start[top.buckets] = n;
  scatter_pass(keys, values, key_half[1], value_half[1], n, top.shift, top.mask, offsets,
               top.buckets);
  for (size_t b = 0; b < top.buckets; ++b) {
    const int start = bucket_start[b];
    const int count = bucket_start[b + 1] - start;
    if (count == 0) continue;
    // The bucket lies at the same position in both halves; it starts in the scratch half.
    K* const bucket_keys[2] = {key_half[1] + start, keys + start};
    V* const bucket_values[2] = {value_half[1] + start, values + start};
    if (lsd_passes(bucket_keys, bucket_values, count, varying, local, 1) == 0) {
      std::memcpy(keys + start, bucket_keys[0], sizeof(K) * count);
      std::memcpy(values + start, bucket_values[0], sizeof(V) * count);
    }
  }
}

template <typename K>
void record_or_radix_sort(uint64_t keys, uint64_t values, int32_t n, int32_t begin_bit,
                          int32_t end_bit, int32_t value_size, uint8_t key_type) {
  if (APICState* state = rz_apic_get_recording_state()) {
    if (n <= 0) return;
    if (value_size == 4 || value_size == 8) {
      const uint64_t entries = 2 * static_cast<uint64_t>(n);
      const APICRegionRef key_ref =
          apic_resolve_host_ptr(state, reinterpret_cast<void*>(keys), entries * sizeof(K));
      const APICRegionRef value_ref =
          apic_resolve_host_ptr(state, reinterpret_cast<void*>(values), entries * value_size);
      apic_record_radix_sort(state, key_ref, value_ref, static_cast<uint32_t>(n), begin_bit,
                             end_bit, value_size, key_type);
      return;
    }
  }
  radix_sort_pairs_host(reinterpret_cast<K*>(keys), reinterpret_cast<void*>(values), n, n,
                        begin_bit, end_bit, value_size);
}

template <typename K>
bool record_or_segmented_sort(uint64_t keys, uint64_t values, int32_t n, uint64_t starts,
                              uint64_t ends, int32_t segment_count, uint8_t key_type) {
  if (APICState* state = rz_apic_get_recording_state()) {
    if (n > 0) {
      const uint64_t entries = 2 * static_cast<uint64_t>(n);
      const uint64_t count = segment_count > 0 ? static_cast<uint64_t>(segment_count) : 0;
      // One offsets array serves as starts and ends when ends begins one entry after starts.
      const uint64_t start_entries = ends == starts + sizeof(int32_t) ? count + 1 : count;
      const APICRegionRef key_ref =
          apic_resolve_host_ptr(state, reinterpret_cast<void*>(keys), entries * 4);
      const APICRegionRef value_ref =
          apic_resolve_host_ptr(state, reinterpret_cast<void*>(values), entries * 4);
      const APICRegionRef end_ref =
          apic_resolve_host_ptr(state, reinterpret_cast<void*>(ends), count * 4);
      const APICRegionRef start_ref =
          apic_resolve_host_ptr(state, reinterpret_cast<void*>(starts), start_entries * 4);
      apic_record_segmented_sort(state, key_ref, value_ref, start_ref, end_ref,
                                 static_cast<uint32_t>(n), static_cast<uint32_t>(segment_count),
                                 key_type);
    }
    return true;
  }
  return segmented_sort_pairs_host(reinterpret_cast<K*>(keys), reinterpret_cast<int32_t*>(values),
                                   n, reinterpret_cast<const int32_t*>(starts),
                                   reinterpret_cast<const int32_t*>(ends), segment_count);
}

}  // namespace

template <typename T>
void scan_host(const T* in, T* out, int n, bool inclusive) {
  T acc = T(0);
  for (int i = 0; i < n; ++i) {
    const T sum = acc + in[i];
    out[i] = inclusive ? sum : acc;
    acc = sum;
  }
}

template <typename T>
void scan_host(const T* in, T* out, int n, int in_byte_stride, int out_byte_stride, int columns,
               bool inclusive) {
  if (n <= 0) return;
  const int in_step = in_byte_stride / static_cast<int>(sizeof(T));
  const int out_step = out_byte_stride / static_cast<int>(sizeof(T));
  for (int c = 0; c < columns; ++c) {
    T acc = T(0);
    for (int k = 0; k < n; ++k) {
      const T sum = acc + in[c + static_cast<int64_t>(k) * in_step];
      out[c + static_cast<int64_t>(k) * out_step] = inclusive ? sum : acc;
      acc = sum;
    }
  }
}

template <typename K>
void radix_sort_pairs_host(K* keys, void* values, int n, int scratch_offset, int begin_bit,
                           int end_bit, int value_size) {
  if (value_size != 4 && value_size != 8) {
    // Sorting with the wrong value width would scramble the values, so nothing moves.
    set_error_string("Ruzu sort error: Unsupported radix sort value size %d", value_size);
    return;
  }
  const int key_bits = static_cast<int>(sizeof(K) * 8);
  if (begin_bit < 0 || n <= 0 || begin_bit >= end_bit || end_bit > key_bits) return;
  if (value_size == 4) {
    radix_passes(keys, static_cast<uint32_t*>(values), n, scratch_offset, begin_bit, end_bit);
  } else {
    radix_passes(keys, static_cast<uint64_t*>(values), n, scratch_offset, begin_bit, end_bit);
  }
}

template <typename K>
bool segmented_sort_pairs_host(K* keys, int32_t* values, int n, const int32_t* segment_starts,
                               const int32_t* segment_ends, int segment_count) {
  if (segment_count <= 0) return true;
  for (int i = 0; i < segment_count; ++i) {
    const int32_t start = segment_starts[i];
    const int32_t end = segment_ends[i];
    if (start < 0 || start > end || end > n) {
      set_error_string("Ruzu sort error: Invalid segment range at index %d: [%d, %d) for count %d",
                       i, start, end, n);
      return false;
    }
  }
  for (int i = 0; i < segment_count; ++i) {
    const int32_t start = segment_starts[i];
    const int32_t count = segment_ends[i] - start;
    if (count > 0) radix_sort_pairs_host(keys + start, values + start, count, n, 0, 32, 4);
  }
  return true;
}

template void scan_host<int32_t>(const int32_t*, int32_t*, int, bool);
template void scan_host<int64_t>(const int64_t*, int64_t*, int, bool);
template void scan_host<float>(const float*, float*, int, bool);
template void scan_host<double>(const double*, double*, int, bool);
template void scan_host<int32_t>(const int32_t*, int32_t*, int, int, int, int, bool);
template void scan_host<int64_t>(const int64_t*, int64_t*, int, int, int, int, bool);
template void scan_host<float>(const float*, float*, int, int, int, int, bool);
template void scan_host<double>(const double*, double*, int, int, int, int, bool);
template void radix_sort_pairs_host<int32_t>(int32_t*, void*, int, int, int, int, int);
template void radix_sort_pairs_host<uint32_t>(uint32_t*, void*, int, int, int, int, int);
template void radix_sort_pairs_host<int64_t>(int64_t*, void*, int, int, int, int, int);
template void radix_sort_pairs_host<uint64_t>(uint64_t*, void*, int, int, int, int, int);
template void radix_sort_pairs_host<float>(float*, void*, int, int, int, int, int);
template void radix_sort_pairs_host<double>(double*, void*, int, int, int, int, int);
template bool segmented_sort_pairs_host<float>(float*, int32_t*, int, const int32_t*,
                                               const int32_t*, int);
template bool segmented_sort_pairs_host<int32_t>(int32_t*, int32_t*, int, const int32_t*,
                                                 const int32_t*, int);

}  // namespace rz

extern "C" {

void rz_radix_sort_pairs_int_host(uint64_t keys, uint64_t values, int32_t n, int32_t begin_bit,
                                  int32_t end_bit, int32_t value_size) {
  rz::record_or_radix_sort<int32_t>(keys, values, n, begin_bit, end_bit, value_size,
                                    APIC_DTYPE_INT32);
}

void rz_radix_sort_pairs_uint_host(uint64_t keys, uint64_t values, int32_t n, int32_t begin_bit,
                                   int32_t end_bit, int32_t value_size) {
  rz::record_or_radix_sort<uint32_t>(keys, values, n, begin_bit, end_bit, value_size,
                                     APIC_DTYPE_UINT32);
}

void rz_radix_sort_pairs_int64_host(uint64_t keys, uint64_t values, int32_t n, int32_t begin_bit,
                                    int32_t end_bit, int32_t value_size) {
  rz::record_or_radix_sort<int64_t>(keys, values, n, begin_bit, end_bit, value_size,
                                    APIC_DTYPE_INT64);
}

void rz_radix_sort_pairs_uint64_host(uint64_t keys, uint64_t values, int32_t n, int32_t begin_bit,
                                     int32_t end_bit, int32_t value_size) {
  rz::record_or_radix_sort<uint64_t>(keys, values, n, begin_bit, end_bit, value_size,
                                     APIC_DTYPE_UINT64);
}

void rz_radix_sort_pairs_float_host(uint64_t keys, uint64_t values, int32_t n, int32_t begin_bit,
                                    int32_t end_bit, int32_t value_size) {
  rz::record_or_radix_sort<float>(keys, values, n, begin_bit, end_bit, value_size,
                                  APIC_DTYPE_FLOAT32);
}

void rz_radix_sort_pairs_double_host(uint64_t keys, uint64_t values, int32_t n, int32_t begin_bit,
                                     int32_t end_bit, int32_t value_size) {
  rz::record_or_radix_sort<double>(keys, values, n, begin_bit, end_bit, value_size,
                                   APIC_DTYPE_FLOAT64);
}

bool rz_segmented_sort_pairs_float_host(uint64_t keys, uint64_t values, int32_t n,
                                        uint64_t segment_starts, uint64_t segment_ends,
                                        int32_t segment_count) {
  return rz::record_or_segmented_sort<float>(keys, values, n, segment_starts, segment_ends,
                                             segment_count, APIC_DTYPE_FLOAT32);
}

bool rz_segmented_sort_pairs_int_host(uint64_t keys, uint64_t values, int32_t n,
                                      uint64_t segment_starts, uint64_t segment_ends,
                                      int32_t segment_count) {
  return rz::record_or_segmented_sort<int32_t>(keys, values, n, segment_starts, segment_ends,
                                               segment_count, APIC_DTYPE_INT32);
}

void rz_radix_sort_pairs_int_device(uint64_t, uint64_t, int32_t, int32_t, int32_t, int32_t) {}
void rz_radix_sort_pairs_uint_device(uint64_t, uint64_t, int32_t, int32_t, int32_t, int32_t) {}
void rz_radix_sort_pairs_int64_device(uint64_t, uint64_t, int32_t, int32_t, int32_t, int32_t) {}
void rz_radix_sort_pairs_uint64_device(uint64_t, uint64_t, int32_t, int32_t, int32_t, int32_t) {}
void rz_radix_sort_pairs_float_device(uint64_t, uint64_t, int32_t, int32_t, int32_t, int32_t) {}
void rz_radix_sort_pairs_double_device(uint64_t, uint64_t, int32_t, int32_t, int32_t, int32_t) {}
void rz_segmented_sort_pairs_float_device(uint64_t, uint64_t, int32_t, uint64_t, uint64_t,
                                          int32_t) {}
void rz_segmented_sort_pairs_int_device(uint64_t, uint64_t, int32_t, uint64_t, uint64_t, int32_t) {}

int32_t _rz_isfinite(double x) {
  const uint64_t exponent = (std::bit_cast<uint64_t>(x) >> 52) & 0x7FF;
  return exponent != 0x7FF ? 1 : 0;
}

int32_t _rz_isnan(double x) { return x != x ? 1 : 0; }

int32_t _rz_isinf(double x) { return std::fabs(x) == INFINITY ? 1 : 0; }
}
