// Sections: 1. kernel bodies  2. registration, digests and exported entries  3. scratch cache
// 4. scan  5. radix sort  6. run-length encoding  7. block-sparse structure
#include "ruzu/primitives/gpu_primitives.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <map>
#include <tuple>

#include "base/sha256.h"
#include "ruzu/errors.h"
#include "ruzu/launch.h"
#include "ruzu/native/export.h"

namespace rz::primitives {

namespace {

using ints = kernel_array<int32_t>;

// ---- 1. kernel bodies ----

int32_t lane_of(const Tid& t) { return static_cast<int32_t>(t.index % kSimd); }
int32_t group_of(const Tid& t) { return static_cast<int32_t>(t.index / kSimd); }

// Sum of the present items of thread `thread`, in item order.
template <class T>
T thread_total(const kernel_array<T>& src, int64_t thread, int32_t n) {
  T total = T(0);
  for (int64_t k = thread * kItems; k < thread * kItems + kItems && k < n; ++k) {
    total += src[static_cast<int32_t>(k)];
  }
  return total;
}

// Lane 0 of each SIMD group writes the total of the group's items.
template <class T>
void scan_up(Tid t, int32_t n, kernel_array<T> src, kernel_array<T> sums) {
  if (lane_of(t) != 0) return;
  T total = T(0);
  for (int64_t thread = t.index; thread < t.index + kSimd; ++thread) {
    total += thread_total(src, thread, n);
  }
  sums[group_of(t)] = total;
}

// Lane 0 of each SIMD group reads the group's items before any is written, so dst may be src.
template <class T>
void scan_down(Tid t, int32_t n, int32_t inclusive, kernel_array<T> src, kernel_array<T> offsets,
               int32_t has_offsets, kernel_array<T> dst) {
  if (lane_of(t) != 0) return;
  const int64_t first = t.index * kItems;
  if (first >= n) return;
  const int64_t end = std::min<int64_t>(first + kGroup, n);
  T items[kGroup];
  for (int64_t k = first; k < end; ++k) items[k - first] = src[static_cast<int32_t>(k)];
  T lower = T(0);  // the totals of the lower lanes
  for (int32_t lane = 0; lane < kSimd; ++lane) {
    const int64_t begin = first + int64_t(lane) * kItems;
    if (begin >= end) break;
    T total = T(0);
    for (int64_t k = begin; k < begin + kItems && k < end; ++k) total += items[k - first];
    T running = lower;
    if (has_offsets != 0) running += offsets[group_of(t)];
    for (int64_t k = begin; k < begin + kItems && k < end; ++k) {
      if (inclusive != 0) {
        running += items[k - first];
        dst[static_cast<int32_t>(k)] = running;
      } else {
        dst[static_cast<int32_t>(k)] = running;
        running += items[k - first];
      }
    }
    lower += total;
  }
}

int32_t radix_digit(int32_t key, int32_t clamp, int32_t flip, int32_t shift, int32_t mask) {
  const int32_t clamped = (clamp < 0 || key < clamp) ? key : clamp;
  const int32_t u = clamped ^ flip;
  return (u >> (shift & 31)) & mask;
}

// Lane L < 16 counts the keys of digit L in its group.
void radix_hist(Tid t, int32_t n, int32_t ng, int32_t clamp, int32_t flip, int32_t shift,
                int32_t mask, ints keys, ints hist) {
  const int32_t lane = lane_of(t);
  if (lane >= kRadix) return;
  const int64_t first = int64_t(group_of(t)) * kSimd;
  int32_t count = 0;
  for (int64_t k = first; k < first + kSimd && k < n; ++k) {
    if (radix_digit(keys[static_cast<int32_t>(k)], clamp, flip, shift, mask) == lane) ++count;
  }
  hist[lane * ng + group_of(t)] = count;
}

// Each pair goes to its digit's position for its group plus its rank among the lower lanes of
// the same digit, which keeps equal digits in input order.
// Output position of pair t: its digit's position for its group plus its rank among the lower
// lanes of the same digit, which keeps equal digits in input order.
int32_t scatter_position(const Tid& t, int32_t ng, int32_t clamp, int32_t flip, int32_t shift,
                         int32_t mask, const ints& keys_in, const ints& hist) {
  const int32_t i = static_cast<int32_t>(t.index);
  const int32_t d = radix_digit(keys_in[i], clamp, flip, shift, mask);
  int32_t rank = 0;
  for (int32_t k = group_of(t) * kSimd; k < i; ++k) {
    if (radix_digit(keys_in[k], clamp, flip, shift, mask) == d) ++rank;
  }
  return hist[d * ng + group_of(t)] + rank;
}

template <class V>
void radix_scatter(Tid t, int32_t n, int32_t ng, int32_t clamp, int32_t flip, int32_t shift,
                   int32_t mask, ints keys_in, kernel_array<V> vals_in, ints hist, ints keys_out,
                   kernel_array<V> vals_out) {
  if (t.index >= n) return;
  const int32_t i = static_cast<int32_t>(t.index);
  const int32_t pos = scatter_position(t, ng, clamp, flip, shift, mask, keys_in, hist);
  keys_out[pos] = keys_in[i];
  vals_out[pos] = vals_in[i];
}

template <class V>
void copy_pairs(Tid t, ints keys_in, kernel_array<V> vals_in, ints keys_out,
                kernel_array<V> vals_out) {
  const int32_t i = static_cast<int32_t>(t.index);
  keys_out[i] = keys_in[i];
  vals_out[i] = vals_in[i];
}

void run_heads(Tid t, int32_t n, ints values, ints heads) {
  const int32_t i = static_cast<int32_t>(t.index);
  heads[i] = (i < n && (i == 0 || values[i] != values[i - 1])) ? 1 : 0;
}

void run_scatter(Tid t, int32_t n, ints values, ints run_id, ints run_values, ints run_starts,
                 ints run_count) {
  const int32_t i = static_cast<int32_t>(t.index);
  const int32_t r = run_id[i];
  if (i == 0 || r != run_id[i - 1]) {
    run_values[r - 1] = values[i];
    run_starts[r - 1] = i;
  }
  if (i + 1 == n) run_count[0] = r;
}

void run_lengths(Tid t, int32_t n, ints run_starts, ints run_count, ints lengths) {
  const int32_t i = static_cast<int32_t>(t.index);
  const int32_t c = run_count[0];
  if (i >= c) return;
  lengths[i] = (i + 1 < c ? run_starts[i + 1] : n) - run_starts[i];
}

// Kept triplets get (row, column) keys, dropped ones (nrow, 0), so they sort last.
void bsr_triplet_keys(Tid t, int32_t cap, int32_t has_count, ints count, int32_t nrow, int32_t ncol,
                      ints rows, ints cols, int32_t prune, int32_t block_words, int32_t zero_mask,
                      ints tpl_words, ints tpl_row, ints keys, ints idx) {
  const int32_t i = static_cast<int32_t>(t.index);
  const int32_t candidates = has_count != 0 ? std::min(cap, count[0]) : cap;
  int32_t row_key = nrow;
  int32_t col_key = 0;
  if (i < candidates) {
    const int32_t r = rows[i];
    if (r >= 0 && r < nrow) {
      const int32_t c = cols[i];
      if (c >= 0 && c < ncol) {
        bool keep = prune == 0;
        for (int32_t w = 0; !keep && w < block_words; ++w) {
          keep = (tpl_words[i * block_words + w] & zero_mask) != 0;
        }
        if (keep) {
          row_key = r;
          col_key = c;
        }
      }
    }
  }
  tpl_row[i] = row_key;
  keys[i] = col_key;
  idx[i] = i;
}

void gather_keys(Tid t, ints idx, ints src, ints keys) {
  const int32_t i = static_cast<int32_t>(t.index);
  keys[i] = src[idx[i]];
}

void bsr_block_heads(Tid t, int32_t nrow, ints keys, ints idx, ints cols, ints heads) {
  const int32_t i = static_cast<int32_t>(t.index);
  const bool head =
      keys[i] < nrow && (i == 0 || keys[i] != keys[i - 1] || cols[idx[i]] != cols[idx[i - 1]]);
  heads[i] = head ? 1 : 0;
}

void bsr_write_blocks(Tid t, int32_t cap, int32_t nrow, ints keys, ints idx, ints cols,
                      ints block_id, ints offsets, ints columns, int32_t has_summed,
                      ints tpl_block_offsets, ints tpl_block_indices) {
  const int32_t i = static_cast<int32_t>(t.index);
  const int32_t row = keys[i];
  const int32_t s = idx[i];
  if (has_summed != 0) tpl_block_indices[i] = s;
  if (row >= nrow) return;
  const int32_t b = block_id[i];
  if (i == 0 || block_id[i - 1] != b) {
    columns[b - 1] = cols[s];
    std::atomic_ref<int32_t>(offsets[row + 1]).fetch_add(1, std::memory_order_relaxed);
  }
  if (has_summed != 0 && (i + 1 == cap || keys[i + 1] >= nrow || block_id[i + 1] != b)) {
    tpl_block_offsets[b - 1] = i + 1;
  }
}

// Each slot finds its row by binary search in the offsets; slots that do not count get the key
// ncol.
void bsr_transpose_keys(Tid t, int32_t, int32_t nrow, int32_t ncol, ints offsets,
                        int32_t has_row_counts, ints row_counts, ints columns, ints keys, ints idx,
                        ints block_row) {
  const int32_t i = static_cast<int32_t>(t.index);
  int32_t key = ncol;
  int32_t row = 0;
  if (i < offsets[nrow]) {
    int32_t lo = 0;
    int32_t hi = nrow;
    while (lo < hi) {
      const int32_t mid = lo + (hi - lo) / 2;
      if (i < offsets[mid]) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    row = lo - 1;
    int32_t end = offsets[lo];
    if (has_row_counts != 0) end = std::min(end, offsets[row] + row_counts[row]);
    if (i < end) key = columns[i];
  }
  keys[i] = key;
  idx[i] = i;
  block_row[i] = row;
}

void bsr_transpose_write(Tid t, int32_t ncol, ints keys, ints sorted_idx, ints block_row,
                         ints t_offsets, ints t_columns, ints block_indices) {
  const int32_t i = static_cast<int32_t>(t.index);
  const int32_t c = keys[i];
  if (c < ncol) {
    const int32_t s = sorted_idx[i];
    block_indices[i] = s;
    t_columns[i] = block_row[s];
    std::atomic_ref<int32_t>(t_offsets[c + 1]).fetch_add(1, std::memory_order_relaxed);
  } else {
    t_columns[i] = -1;
  }
}

// ---- adjoint bodies ----
// Every adjoint entry point resets the gradient of each element its forward pass writes; only
// the float scan passes gradients back to the items it sums. An adjoint array without memory is
// left alone.

template <class T>
void clear(const kernel_array<T>& adj, int64_t i) {
  if (adj.data != nullptr) adj[static_cast<int32_t>(i)] = T(0);
}

template <class T>
void scan_up_adj(Tid t, int32_t, kernel_array<T>, kernel_array<T>, int32_t, kernel_array<T>,
                 kernel_array<T> adj_sums) {
  if (lane_of(t) == 0) clear(adj_sums, group_of(t));
}

template <class T>
void scan_down_adj(Tid t, int32_t n, int32_t inclusive, kernel_array<T>, kernel_array<T>,
                   int32_t has_offsets, kernel_array<T>, int32_t, int32_t, kernel_array<T> adj_src,
                   kernel_array<T> adj_offsets, int32_t, kernel_array<T> adj_dst) {
  if (lane_of(t) != 0 || adj_dst.data == nullptr) return;
  const int64_t first = t.index * kItems;
  const int64_t end = std::min<int64_t>(first + kGroup, n);
  if (first >= end) return;
  T grads[kGroup];
  for (int64_t k = first; k < end; ++k) {
    grads[k - first] = adj_dst[static_cast<int32_t>(k)];
    clear(adj_dst, k);
  }
  if constexpr (std::is_floating_point_v<T>) {
    // dst[k] sums the items before k (and item k when inclusive) and the group's offset.
    T later = T(0);
    for (int64_t k = end - 1; k >= first; --k) {
      if (inclusive != 0) later += grads[k - first];
      if (adj_src.data != nullptr) adj_src[static_cast<int32_t>(k)] += later;
      if (inclusive == 0) later += grads[k - first];
    }
    if (has_offsets != 0 && adj_offsets.data != nullptr) {
      T total = T(0);
      for (int64_t k = first; k < end; ++k) total += grads[k - first];
      adj_offsets[group_of(t)] += total;
    }
  }
}

void radix_hist_adj(Tid t, int32_t, int32_t ng, int32_t, int32_t, int32_t, int32_t, ints, ints,
                    int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, ints, ints adj_hist) {
  if (lane_of(t) < kRadix) clear(adj_hist, lane_of(t) * ng + group_of(t));
}

template <class V>
void radix_scatter_adj(Tid t, int32_t n, int32_t ng, int32_t clamp, int32_t flip, int32_t shift,
                       int32_t mask, ints keys_in, kernel_array<V>, ints hist, ints,
                       kernel_array<V>, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, ints,
                       kernel_array<V>, ints, ints adj_keys_out, kernel_array<V> adj_vals_out) {
  if (t.index >= n) return;
  const int32_t pos = scatter_position(t, ng, clamp, flip, shift, mask, keys_in, hist);
  clear(adj_keys_out, pos);
  clear(adj_vals_out, pos);
}

template <class V>
void copy_pairs_adj(Tid t, ints, kernel_array<V>, ints, kernel_array<V>, ints, kernel_array<V>,
                    ints adj_keys_out, kernel_array<V> adj_vals_out) {
  clear(adj_keys_out, t.index);
  clear(adj_vals_out, t.index);
}

void run_heads_adj(Tid t, int32_t, ints, ints, int32_t, ints, ints adj_heads) {
  clear(adj_heads, t.index);
}

void run_scatter_adj(Tid t, int32_t n, ints, ints run_id, ints, ints, ints, int32_t, ints, ints,
                     ints adj_run_values, ints adj_run_starts, ints adj_run_count) {
  const int32_t i = static_cast<int32_t>(t.index);
  const int32_t r = run_id[i];
  if (i == 0 || r != run_id[i - 1]) {
    clear(adj_run_values, r - 1);
    clear(adj_run_starts, r - 1);
  }
  if (i + 1 == n) clear(adj_run_count, 0);
}

void run_lengths_adj(Tid t, int32_t, ints, ints run_count, ints, int32_t, ints, ints,
                     ints adj_lengths) {
  if (t.index < run_count[0]) clear(adj_lengths, t.index);
}

void bsr_triplet_keys_adj(Tid t, int32_t, int32_t, ints, int32_t, int32_t, ints, ints, int32_t,
                          int32_t, int32_t, ints, ints, ints, ints, int32_t, int32_t, ints, int32_t,
                          int32_t, ints, ints, int32_t, int32_t, int32_t, ints, ints adj_tpl_row,
                          ints adj_keys, ints adj_idx) {
  clear(adj_tpl_row, t.index);
  clear(adj_keys, t.index);
  clear(adj_idx, t.index);
}

void gather_keys_adj(Tid t, ints, ints, ints, ints, ints, ints adj_keys) {
  clear(adj_keys, t.index);
}

void bsr_block_heads_adj(Tid t, int32_t, ints, ints, ints, ints, int32_t, ints, ints, ints,
                         ints adj_heads) {
  clear(adj_heads, t.index);
}

void bsr_write_blocks_adj(Tid t, int32_t cap, int32_t nrow, ints keys, ints, ints, ints block_id,
                          ints, ints, int32_t has_summed, ints, ints, int32_t, int32_t, ints, ints,
                          ints, ints, ints adj_offsets, ints adj_columns, int32_t,
                          ints adj_tpl_block_offsets, ints adj_tpl_block_indices) {
  const int32_t i = static_cast<int32_t>(t.index);
  if (has_summed != 0) clear(adj_tpl_block_indices, i);
  const int32_t row = keys[i];
  if (row >= nrow) return;
  const int32_t b = block_id[i];
  if (i == 0 || block_id[i - 1] != b) {
    clear(adj_columns, b - 1);
    clear(adj_offsets, row + 1);
  }
  if (has_summed != 0 && (i + 1 == cap || keys[i + 1] >= nrow || block_id[i + 1] != b)) {
    clear(adj_tpl_block_offsets, b - 1);
  }
}

void bsr_transpose_keys_adj(Tid t, int32_t, int32_t, int32_t, ints, int32_t, ints, ints, ints, ints,
                            ints, int32_t, int32_t, int32_t, ints, int32_t, ints, ints,
                            ints adj_keys, ints adj_idx, ints adj_block_row) {
  clear(adj_keys, t.index);
  clear(adj_idx, t.index);
  clear(adj_block_row, t.index);
}

void bsr_transpose_write_adj(Tid t, int32_t ncol, ints keys, ints, ints, ints, ints, ints, int32_t,
                             ints, ints, ints, ints adj_t_offsets, ints adj_t_columns,
                             ints adj_block_indices) {
  const int32_t c = keys[static_cast<int32_t>(t.index)];
  clear(adj_t_columns, t.index);
  if (c < ncol) {
    clear(adj_block_indices, t.index);
    clear(adj_t_offsets, c + 1);
  }
}

// ---- 2. registration, digests and exported entries ----

using Access = std::vector<std::pair<std::string, ArgAccess>>;

Access writes(std::initializer_list<const char*> names) {
  Access out;
  for (const char* n : names) out.emplace_back(n, ArgAccess::WRITE);
  return out;
}

// The symbol suffixes are fixed, so the exported names stay the same in every build; the rest of
// each digest comes from the kernel's signature.
KernelEntry entry(const Kernel& k, const char* prefix) {
  std::string signature = k.module + "." + k.key + "(";
  for (const auto& a : k.args) signature += a.name + ":" + a.type_text() + ",";
  signature += ")";
  KernelEntry e;
  e.kernel = &k;
  e.name = k.key;
  e.hash = std::string(prefix) + yarvel::sha256_hex(signature).substr(8);
  e.symbol = k.key + "_" + prefix;
  return e;
}

// The kernels that count blocks with atomic additions run serially; every other one writes only
// its own elements and may run across the CPU worker pool.
std::vector<KernelEntry> register_all() {
  const char* m = kModuleName;
  std::vector<KernelEntry> out;
  auto add = [&out](const Kernel& k, const char* prefix) { out.push_back(entry(k, prefix)); };
  add(register_kernel<scan_up<int32_t>, scan_up_adj<int32_t>>(
          m, "_scan_up_int32", {"n", "src", "sums"},
          {.access = writes({"sums"}), .race_free = true}),
      "4d186344");
  add(register_kernel<scan_down<int32_t>, scan_down_adj<int32_t>>(
          m, "_scan_down_int32", {"n", "inclusive", "src", "offsets", "has_offsets", "dst"},
          {.access = writes({"dst"}), .race_free = true}),
      "afca820e");
  add(register_kernel<scan_up<float>, scan_up_adj<float>>(
          m, "_scan_up_float32", {"n", "src", "sums"},
          {.access = writes({"sums"}), .race_free = true}),
      "bba545a8");
  add(register_kernel<scan_down<float>, scan_down_adj<float>>(
          m, "_scan_down_float32", {"n", "inclusive", "src", "offsets", "has_offsets", "dst"},
          {.access = writes({"dst"}), .race_free = true}),
      "31fb5c46");
  add(register_kernel<radix_hist, radix_hist_adj>(
          m, "_radix_hist", {"n", "ng", "clamp", "flip", "shift", "mask", "keys", "hist"},
          {.access = writes({"hist"}), .race_free = true}),
      "cfd88dc5");
  const std::vector<std::string> scatter_args = {"n",     "ng",       "clamp",   "flip",
                                                 "shift", "mask",     "keys_in", "vals_in",
                                                 "hist",  "keys_out", "vals_out"};
  add(register_kernel<radix_scatter<int32_t>, radix_scatter_adj<int32_t>>(
          m, "_radix_scatter_int32", scatter_args,
          {.access = writes({"keys_out", "vals_out"}), .race_free = true}),
      "1285586d");
  add(register_kernel<radix_scatter<int64_t>, radix_scatter_adj<int64_t>>(
          m, "_radix_scatter_int64", scatter_args,
          {.access = writes({"keys_out", "vals_out"}), .race_free = true}),
      "41cdcf03");
  const std::vector<std::string> copy_args = {"keys_in", "vals_in", "keys_out", "vals_out"};
  add(register_kernel<copy_pairs<int32_t>, copy_pairs_adj<int32_t>>(
          m, "_copy_pairs_int32", copy_args,
          {.access = writes({"keys_out", "vals_out"}), .race_free = true}),
      "fa0283b3");
  add(register_kernel<copy_pairs<int64_t>, copy_pairs_adj<int64_t>>(
          m, "_copy_pairs_int64", copy_args,
          {.access = writes({"keys_out", "vals_out"}), .race_free = true}),
      "5ddffb4a");
  add(register_kernel<run_heads, run_heads_adj>(m, "_run_heads", {"n", "values", "heads"},
                                                {.access = writes({"heads"}), .race_free = true}),
      "21117cdc");
  add(register_kernel<run_scatter, run_scatter_adj>(
          m, "_run_scatter", {"n", "values", "run_id", "run_values", "run_starts", "run_count"},
          {.access = writes({"run_values", "run_starts", "run_count"}), .race_free = true}),
      "830ff5bb");
  add(register_kernel<run_lengths, run_lengths_adj>(
          m, "_run_lengths", {"n", "run_starts", "run_count", "run_lengths"},
          {.access = writes({"run_lengths"}), .race_free = true}),
      "37f35152");
  add(register_kernel<bsr_triplet_keys, bsr_triplet_keys_adj>(
          m, "_bsr_triplet_keys",
          {"cap", "has_count", "count", "nrow", "ncol", "rows", "cols", "prune", "block_words",
           "zero_mask", "tpl_words", "tpl_row", "keys", "idx"},
          {.access = writes({"tpl_row", "keys", "idx"}), .race_free = true}),
      "bf015bf1");
  add(register_kernel<gather_keys, gather_keys_adj>(
          m, "_gather_keys", {"idx", "src", "keys"},
          {.access = writes({"keys"}), .race_free = true}),
      "d085cfde");
  add(register_kernel<bsr_block_heads, bsr_block_heads_adj>(
          m, "_bsr_block_heads", {"nrow", "keys", "idx", "cols", "heads"},
          {.access = writes({"heads"}), .race_free = true}),
      "47463db1");
  add(register_kernel<bsr_write_blocks, bsr_write_blocks_adj>(
          m, "_bsr_write_blocks",
          {"cap", "nrow", "keys", "idx", "cols", "block_id", "offsets", "columns", "has_summed",
           "tpl_block_offsets", "tpl_block_indices"},
          {.access = {{"offsets", ArgAccess::READ_WRITE},
                      {"columns", ArgAccess::WRITE},
                      {"tpl_block_offsets", ArgAccess::WRITE},
                      {"tpl_block_indices", ArgAccess::WRITE}}}),
      "a2eac39e");
  add(register_kernel<bsr_transpose_keys, bsr_transpose_keys_adj>(
          m, "_bsr_transpose_keys",
          {"cap", "nrow", "ncol", "offsets", "has_row_counts", "row_counts", "columns", "keys",
           "idx", "block_row"},
          {.access = writes({"keys", "idx", "block_row"}), .race_free = true}),
      "9f970f9e");
  add(register_kernel<bsr_transpose_write, bsr_transpose_write_adj>(
          m, "_bsr_transpose_write",
          {"ncol", "keys", "sorted_idx", "block_row", "t_offsets", "t_columns", "block_indices"},
          {.access = {{"t_offsets", ArgAccess::READ_WRITE},
                      {"t_columns", ArgAccess::WRITE},
                      {"block_indices", ArgAccess::WRITE}}}),
      "51c59095");
  return out;
}

const std::vector<KernelEntry> kKernels = register_all();

}  // namespace

const std::vector<KernelEntry>& kernels() { return kKernels; }

const Kernel& kernel(std::string_view name) {
  for (const auto& e : kKernels) {
    if (e.name == name) return *e.kernel;
  }
  throw NotFound(std::string(name));
}

const std::string& module_hash() {
  static const std::string hash = [] {
    std::string all;
    for (const auto& e : kKernels) all += e.hash;
    return yarvel::sha256_hex(all);
  }();
  return hash;
}

}  // namespace rz::primitives

// The CPU entry points under the kernels' symbol names, as a compiled module exports them.
#define RZ_PRIMITIVE_ENTRY(symbol, name)                                                      \
  extern "C" RZ_EXPORT void symbol##_cpu_forward(void* bounds, void* args) {                  \
    rz::primitives::kernel(name).forward(bounds, args);                                       \
  }                                                                                           \
  extern "C" RZ_EXPORT void symbol##_cpu_backward(void* bounds, void* args, void* adj_args) { \
    rz::primitives::kernel(name).backward(bounds, args, adj_args);                            \
  }
RZ_PRIMITIVE_ENTRY(_scan_up_int32_4d186344, "_scan_up_int32")
RZ_PRIMITIVE_ENTRY(_scan_down_int32_afca820e, "_scan_down_int32")
RZ_PRIMITIVE_ENTRY(_scan_up_float32_bba545a8, "_scan_up_float32")
RZ_PRIMITIVE_ENTRY(_scan_down_float32_31fb5c46, "_scan_down_float32")
RZ_PRIMITIVE_ENTRY(_radix_hist_cfd88dc5, "_radix_hist")
RZ_PRIMITIVE_ENTRY(_radix_scatter_int32_1285586d, "_radix_scatter_int32")
RZ_PRIMITIVE_ENTRY(_radix_scatter_int64_41cdcf03, "_radix_scatter_int64")
RZ_PRIMITIVE_ENTRY(_copy_pairs_int32_fa0283b3, "_copy_pairs_int32")
RZ_PRIMITIVE_ENTRY(_copy_pairs_int64_5ddffb4a, "_copy_pairs_int64")
RZ_PRIMITIVE_ENTRY(_run_heads_21117cdc, "_run_heads")
RZ_PRIMITIVE_ENTRY(_run_scatter_830ff5bb, "_run_scatter")
RZ_PRIMITIVE_ENTRY(_run_lengths_37f35152, "_run_lengths")
RZ_PRIMITIVE_ENTRY(_bsr_triplet_keys_bf015bf1, "_bsr_triplet_keys")
RZ_PRIMITIVE_ENTRY(_gather_keys_d085cfde, "_gather_keys")
RZ_PRIMITIVE_ENTRY(_bsr_block_heads_47463db1, "_bsr_block_heads")
RZ_PRIMITIVE_ENTRY(_bsr_write_blocks_a2eac39e, "_bsr_write_blocks")
RZ_PRIMITIVE_ENTRY(_bsr_transpose_keys_9f970f9e, "_bsr_transpose_keys")
RZ_PRIMITIVE_ENTRY(_bsr_transpose_write_51c59095, "_bsr_transpose_write")
#undef RZ_PRIMITIVE_ENTRY

namespace rz::primitives {

// ---- 3. scratch cache ----

bool disabled() {
  static const bool value = [] {
    const char* text = std::getenv("YARVEL_METAL_HOST_PRIMS");
    return text != nullptr && std::string_view(text) == "1";
  }();
  return value;
}

bool enabled(const Device& device) { return device.is_metal() && !disabled(); }

namespace {

struct Scratch {
  std::map<std::tuple<std::string, std::string, std::string>, array_base> arrays;
  std::vector<array_base> retired;
};

Scratch& scratch_state() {
  static Scratch state;
  return state;
}

}  // namespace

std::string scratch_device_key(const Device& device) {
  return "#" + std::to_string(device.ordinal());
}

array_base& scratch(const Device& device, const std::string& device_key, const std::string& tag,
                    int64_t n, const DType& dtype) {
  Scratch& s = scratch_state();
  const auto key = std::make_tuple(device_key, tag, dtype.name);
  auto found = s.arrays.find(key);
  if (found != s.arrays.end()) {
    if (found->second.shape()[0] >= n) return found->second;
    s.retired.push_back(found->second);
  }
  const uint64_t m = static_cast<uint64_t>(std::max<int64_t>(n, 1));
  const int64_t capacity = static_cast<int64_t>(std::bit_ceil(m));
  array_base fresh = array_base::allocate(dtype, Dims({capacity}), device, false);
  if (found != s.arrays.end()) {
    found->second = std::move(fresh);
    return found->second;
  }
  return s.arrays.emplace(key, std::move(fresh)).first->second;
}

array_base& scratch(const Device& device, const std::string& tag, int64_t n, const DType& dtype) {
  return scratch(device, scratch_device_key(device), tag, n, dtype);
}

array_base& scratch(const Device& device, const std::string& tag, int64_t n) {
  return scratch(device, tag, n, dtype_of<int32_t>());
}

std::vector<std::pair<ScratchKey, array_base>> scratch_entries() {
  std::vector<std::pair<ScratchKey, array_base>> out;
  for (const auto& [key, a] : scratch_state().arrays) {
    out.push_back({ScratchKey{std::get<0>(key), std::get<1>(key), std::get<2>(key)}, a});
  }
  return out;
}

const std::vector<array_base>& retired_scratch() { return scratch_state().retired; }

int64_t simd_round(int64_t n) { return (n + kSimd - 1) / kSimd * kSimd; }

namespace {

void run(std::string_view name, int64_t dim, const std::vector<Arg>& inputs, const Device& device) {
  LaunchOptions options;
  options.device = &device;
  launch(kernel(name), dim, inputs, options);
}

bool is_one_dim_contiguous(const array_base& a) { return a.ndim() == 1 && a.is_contiguous(); }

int32_t bit_length(int64_t v) { return v <= 0 ? 0 : 64 - std::countl_zero(uint64_t(v)); }

}  // namespace

// ---- 4. scan ----

bool scan_supported(const array_base& a) {
  if (disabled()) return false;
  if (!is_one_dim_contiguous(a)) return false;
  return a.dtype().name == "int32" || a.dtype().name == "float32";
}

void scan(const array_base& src, const array_base& dst, bool inclusive, std::optional<int64_t> n,
          int32_t level) {
  const int64_t count = n ? *n : src.shape()[0];
  if (count <= 0) return;
  const Device& dev = src.device();
  const std::string& type = src.dtype().name;
  if (type != "int32" && type != "float32") throw NotFound(type);
  const std::string up = "_scan_up_" + type;
  const std::string down = "_scan_down_" + type;
  const int64_t threads = simd_round((count + kItems - 1) / kItems);
  const int32_t n32 = static_cast<int32_t>(count);
  const int32_t incl = inclusive ? 1 : 0;
  if (count <= kGroup) {
    run(down, threads, {n32, incl, src, src, int32_t(0), dst}, dev);
    return;
  }
  const int64_t ng = (count + kGroup - 1) / kGroup;
  array_base sums = scratch(dev, "scan_sums" + std::to_string(level), ng, src.dtype());
  run(up, threads, {n32, src, sums}, dev);
  scan(sums, sums, false, ng, level + 1);
  run(down, threads, {n32, incl, src, sums, int32_t(1), dst}, dev);
}

// ---- 5. radix sort ----

bool sort_supported(const array_base& keys, const array_base& values) {
  if (disabled()) return false;
  if (keys.dtype().name != "int32" || !is_one_dim_contiguous(keys)) return false;
  if (!is_one_dim_contiguous(values)) return false;
  const std::string& v = values.dtype().name;
  return v == "int32" || v == "uint32" || v == "float32" || v == "int64" || v == "uint64" ||
         v == "float64";
}

void radix_sort_pairs(const array_base& keys, const array_base& values, int64_t count,
                      int32_t begin_bit, int32_t end_bit, int32_t clamp) {
  const bool narrow = values.dtype().size == 4;
  const array_base view = values.view(narrow ? dtype_of<int32_t>() : dtype_of<int64_t>());
  const std::string scatter_kernel = narrow ? "_radix_scatter_int32" : "_radix_scatter_int64";
  const std::string copy_kernel = narrow ? "_copy_pairs_int32" : "_copy_pairs_int64";
  if (count <= 0 || begin_bit >= end_bit) return;
  const Device& dev = keys.device();
  const int64_t ng = (count + kSimd - 1) / kSimd;
  array_base hist = scratch(dev, "radix_hist", kRadix * ng);
  const int32_t flip = (end_bit == 32 && clamp < 0) ? kIntMin : 0;
  const array_base pair_keys[2] = {keys.slice(0, 0, count), keys.slice(0, count, 2 * count)};
  const array_base pair_values[2] = {view.slice(0, 0, count), view.slice(0, count, 2 * count)};
  const int64_t threads = simd_round(count);
  const int32_t n32 = static_cast<int32_t>(count);
  const int32_t ng32 = static_cast<int32_t>(ng);
  int current = 0;
  for (int32_t shift = begin_bit; shift < end_bit;) {
    const int32_t bits = std::min(end_bit - shift, kRadixBits);
    const int32_t mask = (1 << bits) - 1;
    const int other = 1 - current;
    run("_radix_hist", threads, {n32, ng32, clamp, flip, shift, mask, pair_keys[current], hist},
        dev);
    scan(hist, hist, false, kRadix * ng);
    run(scatter_kernel, threads,
        {n32, ng32, clamp, flip, shift, mask, pair_keys[current], pair_values[current], hist,
         pair_keys[other], pair_values[other]},
        dev);
    current = other;
    shift += bits;
  }
  if (current == 1) {
    run(copy_kernel, count, {pair_keys[1], pair_values[1], pair_keys[0], pair_values[0]}, dev);
  }
}

// ---- 6. run-length encoding ----

void runlength_encode(const array_base& values, const array_base& run_values,
                      const array_base& run_lengths, const array_base& run_count, int64_t n) {
  const Device& dev = values.device();
  array_base ids = scratch(dev, "rle_id", n);
  array_base starts = scratch(dev, "rle_starts", n);
  const int32_t n32 = static_cast<int32_t>(n);
  run("_run_heads", n, {n32, values, ids}, dev);
  scan(ids, ids, true, n);
  run("_run_scatter", n, {n32, values, ids, run_values, starts, run_count}, dev);
  run("_run_lengths", n, {n32, starts, run_count, run_lengths}, dev);
}

// ---- 7. block-sparse structure ----

bool bsr_from_triplets_supported(int64_t nrow, int64_t, bool masked, int64_t scalar_size,
                                 uint64_t zero_value_mask) {
  if (disabled() || masked) return false;
  if (nrow >= 2147483647) return false;
  return zero_value_mask == 0 || scalar_size == 4 || scalar_size == 8;
}

void bsr_from_triplets(const Device& device, int32_t block_size, int32_t scalar_size, int32_t nrow,
                       int32_t ncol, int64_t cap, const array_base* count, const array_base& rows,
                       const array_base& columns, const array_base* values,
                       uint64_t zero_value_mask, const array_base* tpl_block_offsets,
                       const array_base* tpl_block_indices, const array_base& dest_offsets,
                       const array_base& dest_columns) {
  array_base keys = scratch(device, "bsr_keys", 2 * cap);
  array_base idx = scratch(device, "bsr_idx", 2 * cap);
  array_base tpl_rows = scratch(device, "bsr_rows", cap);
  const bool prune = zero_value_mask != 0 && values != nullptr;
  int32_t block_words = 0;
  int32_t word_mask = 0;
  array_base words = keys;
  if (prune) {
    block_words = block_size * (scalar_size / 4);
    words = array_base::wrap(values->ptr(), dtype_of<int32_t>(), Dims({cap * block_words}), device);
    word_mask = scalar_size == 4 ? static_cast<int32_t>(zero_value_mask & 0x7FFFFFFFu) : -1;
  }
  const int32_t cap32 = static_cast<int32_t>(cap);
  run("_bsr_triplet_keys", cap,
      {cap32, int32_t(count ? 1 : 0), count ? *count : keys, nrow, ncol, rows, columns,
       int32_t(prune ? 1 : 0), block_words, word_mask, words, tpl_rows, keys, idx},
      device);
  radix_sort_pairs(keys, idx, cap, 0, std::max(1, bit_length(int64_t(ncol) - 1)));
  run("_gather_keys", cap, {idx, tpl_rows, keys}, device);
  radix_sort_pairs(keys, idx, cap, 0, std::max(1, bit_length(nrow)));
  array_base block_id = scratch(device, "bsr_bid", cap);
  run("_bsr_block_heads", cap, {nrow, keys, idx, columns, block_id}, device);
  scan(block_id, block_id, true, cap);
  array_base offsets = dest_offsets;
  offsets.zero_();
  const bool summed = tpl_block_offsets != nullptr && tpl_block_indices != nullptr;
  run("_bsr_write_blocks", cap,
      {cap32, nrow, keys, idx, columns, block_id, dest_offsets, dest_columns,
       int32_t(summed ? 1 : 0), summed ? *tpl_block_offsets : keys,
       summed ? *tpl_block_indices : keys},
      device);
  scan(dest_offsets, dest_offsets, true, int64_t(nrow) + 1);
}

bool bsr_transpose_supported(int64_t, int64_t ncol, bool padded) {
  if (disabled() || padded) return false;
  return ncol < 2147483647;
}

void bsr_transpose(const Device& device, int32_t nrow, int32_t ncol, int64_t cap,
                   const array_base& offsets, const array_base* row_counts,
                   const array_base& columns, const array_base& t_offsets,
                   const array_base& t_columns, const array_base& block_indices) {
  array_base keys = scratch(device, "bsr_keys", 2 * cap);
  array_base idx = scratch(device, "bsr_idx", 2 * cap);
  array_base block_rows = scratch(device, "bsr_rows", cap);
  const int32_t cap32 = static_cast<int32_t>(cap);
  run("_bsr_transpose_keys", cap,
      {cap32, nrow, ncol, offsets, int32_t(row_counts ? 1 : 0), row_counts ? *row_counts : offsets,
       columns, keys, idx, block_rows},
      device);
  radix_sort_pairs(keys, idx, cap, 0, std::max(1, bit_length(ncol)));
  array_base transposed_offsets = t_offsets;
  transposed_offsets.zero_();
  run("_bsr_transpose_write", cap,
      {ncol, keys, idx, block_rows, t_offsets, t_columns, block_indices}, device);
  scan(t_offsets, t_offsets, true, int64_t(ncol) + 1);
}

}  // namespace rz::primitives
