#include "ruzu/native/bsr_topology.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

#include "ruzu/native/capture_state.h"
#include "ruzu/native/host_memory.h"
#include "ruzu/native/operation_recording.h"

namespace rz {
namespace {

template <typename T>
T* ptr(uint64_t address) {
  return reinterpret_cast<T*>(address);
}

// End of the in-use slots of row r.
int32_t row_end(const int32_t* offsets, const int32_t* counts, int r) {
  return counts != nullptr ? offsets[r] + counts[r] : offsets[r + 1];
}

// True when any of the block's scalars, read as unsigned s-byte integers, meets the mask.
bool block_meets_mask(const uint8_t* block, int block_size, int scalar_size, uint64_t mask) {
  for (int i = 0; i < block_size; ++i) {
    uint64_t bits = 0;
    std::memcpy(&bits, block + static_cast<size_t>(i) * scalar_size, scalar_size);
    if ((bits & mask) != 0) return true;
  }
  return false;
}

bool mask_scalar_size(int s) { return s == 1 || s == 2 || s == 4 || s == 8; }

void raise_status(int32_t* status) {
  if (status != nullptr && (*status == 0 || *status == 1)) *status = 1;
}

// Temporary int32 work arrays of a build, tagged for the allocation tracker.
struct SparseScratch {
  int32_t* data;
  explicit SparseScratch(int count)
      : data(static_cast<int32_t*>(
            rz_alloc_host(sizeof(int32_t) * std::max(count, 1), "(native:sparse)"))) {}
  ~SparseScratch() { rz_free_host(data); }
};

APICRegionRef resolve(APICState* state, uint64_t address, uint64_t span) {
  if (address == 0) return APICRegionRef{};
  return apic_resolve_host_ptr(state, reinterpret_cast<void*>(address), span);
}

void build_from_triplets(int b, int s, int R, int C, int n, const int32_t* count_cell,
                         const int32_t* rows, const int32_t* cols, const uint8_t* values,
                         uint64_t mask, bool masked, int32_t* summed_offsets,
                         int32_t* summed_indices, int32_t* offsets, const int32_t* counts,
                         int32_t* columns) {
  const int count = std::min(count_cell != nullptr ? *count_cell : n, n);
  std::unique_ptr<SparseScratch> own_offsets, own_indices;
  if (summed_offsets == nullptr || summed_indices == nullptr) {
    own_offsets = std::make_unique<SparseScratch>(count);
    own_indices = std::make_unique<SparseScratch>(count);
    summed_offsets = own_offsets->data;
    summed_indices = own_indices->data;
  }
  std::iota(summed_indices, summed_indices + std::max(count, 0), 0);
  auto block_exists = [&](int row, int col) {
    const int32_t* begin = columns + offsets[row];
    const int32_t* end = columns + row_end(offsets, counts, row);
    const int32_t* at = std::lower_bound(begin, end, col);
    return at != end && *at == col;
  };
  int kept = 0;
  for (int k = 0; k < count; ++k) {
    const int i = summed_indices[k];
    const int row = rows[i], col = cols[i];
    if (row < 0 || row >= R || col < 0 || col >= C) continue;
    if (masked && !block_exists(row, col)) continue;
    if (values != nullptr && mask != 0 && mask_scalar_size(s) &&
        !block_meets_mask(values + static_cast<size_t>(i) * b * s, b, s, mask)) {
      continue;
    }
    summed_indices[kept++] = i;
  }
  std::stable_sort(summed_indices, summed_indices + kept, [&](int x, int y) {
    return rows[x] != rows[y] ? rows[x] < rows[y] : cols[x] < cols[y];
  });
  std::fill(offsets, offsets + R + 1, 0);
  int blocks = 0;
  for (int k = 0; k < kept; ++k) {
    const int i = summed_indices[k];
    if (k == 0 || rows[i] != rows[summed_indices[k - 1]] ||
        cols[i] != cols[summed_indices[k - 1]]) {
      columns[blocks] = cols[i];
      offsets[rows[i] + 1]++;
      summed_offsets[blocks] = blocks > 0 ? summed_offsets[blocks - 1] : 0;
      ++blocks;
    }
    summed_offsets[blocks - 1]++;
  }
  for (int r = 1; r <= R; ++r) offsets[r] += offsets[r - 1];
}

void transpose(int R, int C, int n, const int32_t* offsets, const int32_t* counts,
               const int32_t* columns, int32_t* t_offsets, int32_t* t_counts, int32_t* t_columns,
               int32_t* block_indices, int32_t* status) {
  const int used = std::min(offsets[R], n);
  std::vector<int32_t> source_row(std::max(used, 0));
  std::vector<int32_t> blocks;
  for (int r = 0; r < R; ++r) {
    const int end = std::min(row_end(offsets, counts, r), offsets[r + 1]);
    for (int k = offsets[r]; k < end && k < used; ++k) {
      blocks.push_back(k);
      source_row[k] = r;
    }
  }
  std::stable_sort(blocks.begin(), blocks.end(), [&](int x, int y) {
    return columns[x] != columns[y] ? columns[x] < columns[y] : source_row[x] < source_row[y];
  });
  const int total = static_cast<int>(blocks.size());
  if (t_counts == nullptr) {
    std::fill(t_offsets, t_offsets + C + 1, 0);
    for (int j = 0; j < total; ++j) {
      block_indices[j] = blocks[j];
      t_columns[j] = source_row[blocks[j]];
      t_offsets[columns[blocks[j]] + 1]++;
    }
    for (int c = 1; c <= C; ++c) t_offsets[c] += t_offsets[c - 1];
    for (int j = total; j < n; ++j) t_columns[j] = -1;
    return;
  }
  int next = 0;
  for (int i = 0; i < C; ++i) {
    int run = 0;
    while (next + run < total && columns[blocks[next + run]] == i) ++run;
    const int start = t_offsets[i];
    const int capacity = t_offsets[i + 1] - start;
    if (run > capacity) {
      t_counts[i] = 0;
      raise_status(status);
      for (int j = 0; j < capacity; ++j) block_indices[start + j] = -1;
    } else {
      t_counts[i] = run;
      for (int j = 0; j < capacity; ++j) {
        if (j < run) {
          block_indices[start + j] = blocks[next + j];
          t_columns[start + j] = source_row[blocks[next + j]];
        } else {
          block_indices[start + j] = -1;
        }
      }
    }
    next += run;
  }
}

// One row of the indices-only compression; returns the row's new count.
int compress_row_indices(int32_t* cols, int count, int C, const uint8_t* values, int b, int s,
                         bool prune_by_mask, uint64_t mask) {
  if (prune_by_mask) {
    for (int k = 0; k < count; ++k) {
      if (cols[k] >= 0 && !block_meets_mask(values + static_cast<size_t>(k) * b * s, b, s, mask)) {
        cols[k] = -1;
      }
    }
  }
  for (int k = 1; k < count; ++k) {
    const int32_t c = cols[k];
    int j = k - 1;
    while (j >= 0 && static_cast<uint32_t>(cols[j]) > static_cast<uint32_t>(c)) {
      cols[j + 1] = cols[j];
      --j;
    }
    cols[j + 1] = c;
  }
  int written = 0;
  for (int k = 0; k < count; ++k) {
    if (static_cast<uint32_t>(cols[k]) >= static_cast<uint32_t>(C)) break;
    if (written > 0 && cols[written - 1] == cols[k]) continue;
    cols[written++] = cols[k];
  }
  return written;
}

// One row of the compression with values, blocks of b scalars of T; returns the new count.
template <typename T>
int compress_row_values(int32_t* cols, T* values, int count, int C, int b, bool prune_zeros) {
  if (prune_zeros) {
    for (int k = 0; k < count; ++k) {
      if (cols[k] < 0) continue;
      const T* block = values + static_cast<size_t>(k) * b;
      if (std::all_of(block, block + b, [](T v) { return v == T(0); })) cols[k] = -1;
    }
  }
  std::vector<T> held(b);
  for (int k = 1; k < count; ++k) {
    const int32_t c = cols[k];
    std::copy(values + static_cast<size_t>(k) * b, values + static_cast<size_t>(k + 1) * b,
              held.begin());
    int j = k - 1;
    while (j >= 0 && static_cast<uint32_t>(cols[j]) > static_cast<uint32_t>(c)) {
      cols[j + 1] = cols[j];
      std::copy(values + static_cast<size_t>(j) * b, values + static_cast<size_t>(j + 1) * b,
                values + static_cast<size_t>(j + 1) * b);
      --j;
    }
    cols[j + 1] = c;
    std::copy(held.begin(), held.end(), values + static_cast<size_t>(j + 1) * b);
  }
  int written = 0;
  for (int k = 0; k < count; ++k) {
    if (static_cast<uint32_t>(cols[k]) >= static_cast<uint32_t>(C)) break;
    T* from = values + static_cast<size_t>(k) * b;
    if (written > 0 && cols[written - 1] == cols[k]) {
      T* into = values + static_cast<size_t>(written - 1) * b;
      for (int i = 0; i < b; ++i) into[i] += from[i];
      continue;
    }
    if (written != k) {
      cols[written] = cols[k];
      std::copy(from, from + b, values + static_cast<size_t>(written) * b);
    }
    ++written;
  }
  return written;
}

void compress(int R, int C, int b, int s, int scalar_type, int n, int prune, uint64_t mask,
              bool compact, int32_t* offsets, int32_t* counts, int32_t* columns, uint8_t* values,
              bool compress_values) {
  if (R <= 0) return;
  const bool with_values = values != nullptr && compress_values;
  const bool mask_pruning = values != nullptr && !compress_values && (prune & 1) != 0;
  if (mask_pruning && !mask_scalar_size(s)) return;
  if (with_values && !((scalar_type == 0 && s == 4) || (scalar_type == 1 && s == 8))) return;
  if (!compact && counts == nullptr) return;  // nowhere to put the new counts

  std::vector<int32_t> new_counts(R);
  const size_t block_bytes = static_cast<size_t>(b) * s;
  for (int r = 0; r < R; ++r) {
    const int begin = offsets[r];
    const int count = row_end(offsets, counts, r) - begin;
    uint8_t* row_values = values != nullptr ? values + begin * block_bytes : nullptr;
    if (with_values && scalar_type == 0) {
      new_counts[r] = compress_row_values(columns + begin, reinterpret_cast<float*>(row_values),
                                          count, C, b, prune == 1);
    } else if (with_values) {
      new_counts[r] = compress_row_values(columns + begin, reinterpret_cast<double*>(row_values),
                                          count, C, b, prune == 1);
    } else {
      new_counts[r] =
          compress_row_indices(columns + begin, count, C, row_values, b, s, mask_pruning, mask);
    }
  }
  if (!compact) {
    std::copy(new_counts.begin(), new_counts.end(), counts);
    return;
  }
  int total = 0;
  for (int r = 0; r < R; ++r) {
    const int begin = offsets[r];
    offsets[r] = total;
    std::memmove(columns + total, columns + begin, sizeof(int32_t) * new_counts[r]);
    if (with_values) {
      std::memmove(values + total * block_bytes, values + begin * block_bytes,
                   block_bytes * new_counts[r]);
    }
    total += new_counts[r];
  }
  offsets[R] = total;
  for (int k = total; k < n; ++k) {
    columns[k] = -1;
    if (with_values) std::memset(values + k * block_bytes, 0, block_bytes);
  }
}

}  // namespace
}  // namespace rz

extern "C" {

void rz_bsr_matrix_from_triplets_host(int32_t block_size, int32_t scalar_size, int32_t row_count,
                                      int32_t col_count, int32_t triplet_capacity,
                                      uint64_t triplet_count, uint64_t tpl_rows,
                                      uint64_t tpl_columns, uint64_t tpl_values,
                                      uint64_t zero_value_mask, bool masked_topology,
                                      uint64_t summed_block_offsets, uint64_t summed_block_indices,
                                      uint64_t bsr_offsets, uint64_t bsr_row_counts,
                                      uint64_t bsr_columns) {
  using rz::ptr;
  APICState* state = rz_apic_get_recording_state();
  const int n = triplet_capacity;
  if (state != nullptr && n > 0 && tpl_rows && tpl_columns && summed_block_offsets &&
      summed_block_indices && bsr_offsets && bsr_columns) {
    const uint64_t n4 = 4 * static_cast<uint64_t>(n);
    const uint64_t columns_span =
        masked_topology
            ? 4 * static_cast<uint64_t>(std::max(n, ptr<int32_t>(bsr_offsets)[row_count]))
            : n4;
    const rz::APICRegionRef operands[10] = {
        rz::resolve(state, triplet_count, 4),
        rz::resolve(state, tpl_rows, n4),
        rz::resolve(state, tpl_columns, n4),
        rz::resolve(state, tpl_values, static_cast<uint64_t>(n) * block_size * scalar_size),
        rz::resolve(state, summed_block_offsets, n4),
        rz::resolve(state, summed_block_indices, n4),
        rz::resolve(state, bsr_offsets, 4 * static_cast<uint64_t>(row_count) + 4),
        rz::resolve(state, bsr_row_counts, 4 * static_cast<uint64_t>(row_count)),
        rz::resolve(state, bsr_columns, columns_span),
        rz::APICRegionRef{}};
    rz::apic_record_bsr_from_triplets(state, block_size, scalar_size, row_count, col_count, n,
                                      zero_value_mask, masked_topology ? 1 : 0, operands);
    return;
  }
  rz::build_from_triplets(block_size, scalar_size, row_count, col_count, n,
                          ptr<const int32_t>(triplet_count), ptr<const int32_t>(tpl_rows),
                          ptr<const int32_t>(tpl_columns), ptr<const uint8_t>(tpl_values),
                          zero_value_mask, masked_topology, ptr<int32_t>(summed_block_offsets),
                          ptr<int32_t>(summed_block_indices), ptr<int32_t>(bsr_offsets),
                          ptr<const int32_t>(bsr_row_counts), ptr<int32_t>(bsr_columns));
}

void rz_bsr_transpose_host(int32_t row_count, int32_t col_count, int32_t nnz, uint64_t bsr_offsets,
                           uint64_t bsr_row_counts, uint64_t bsr_columns,
                           uint64_t transposed_offsets, uint64_t transposed_row_counts,
                           uint64_t transposed_columns, uint64_t src_block_indices,
                           uint64_t status) {
  using rz::ptr;
  APICState* state = rz_apic_get_recording_state();
  if (state != nullptr && nnz > 0 && bsr_offsets && bsr_columns && transposed_offsets &&
      transposed_columns && src_block_indices) {
    const uint64_t n4 = 4 * static_cast<uint64_t>(nnz);
    const bool padded = transposed_row_counts != 0;
    const uint64_t t_columns_span =
        padded ? 4 * static_cast<uint64_t>(std::max(ptr<int32_t>(transposed_offsets)[col_count], 0))
               : n4;
    const rz::APICRegionRef operands[8] = {
        rz::resolve(state, bsr_offsets, 4 * static_cast<uint64_t>(row_count) + 4),
        rz::resolve(state, bsr_row_counts, 4 * static_cast<uint64_t>(row_count)),
        rz::resolve(state, bsr_columns, n4),
        rz::resolve(state, transposed_offsets, 4 * static_cast<uint64_t>(col_count) + 4),
        rz::resolve(state, transposed_row_counts, 4 * static_cast<uint64_t>(col_count)),
        rz::resolve(state, transposed_columns, t_columns_span),
        rz::resolve(state, src_block_indices, std::max(t_columns_span, n4)),
        rz::resolve(state, status, 4)};
    // The padded layout's row capacities are carried in the record and restored at replay.
    rz::apic_record_bsr_transpose(state, row_count, col_count, nnz, operands,
                                  padded ? ptr<const int32_t>(transposed_offsets) : nullptr,
                                  padded ? col_count + 1 : 0);
    return;
  }
  rz::transpose(row_count, col_count, nnz, ptr<const int32_t>(bsr_offsets),
                ptr<const int32_t>(bsr_row_counts), ptr<const int32_t>(bsr_columns),
                ptr<int32_t>(transposed_offsets), ptr<int32_t>(transposed_row_counts),
                ptr<int32_t>(transposed_columns), ptr<int32_t>(src_block_indices),
                ptr<int32_t>(status));
}

void rz_bsr_compress_inplace_host(int32_t row_count, int32_t col_count, int32_t block_size,
                                  int32_t scalar_size, int32_t scalar_type, int32_t nnz,
                                  int32_t prune, uint64_t zero_value_mask, bool compact,
                                  uint64_t bsr_offsets, uint64_t bsr_row_counts,
                                  uint64_t bsr_columns, uint64_t bsr_values, bool compress_values) {
  using rz::ptr;
  rz::compress(row_count, col_count, block_size, scalar_size, scalar_type, nnz, prune,
               zero_value_mask, compact, ptr<int32_t>(bsr_offsets), ptr<int32_t>(bsr_row_counts),
               ptr<int32_t>(bsr_columns), ptr<uint8_t>(bsr_values), compress_values);
}

void rz_bsr_matrix_from_triplets_device(int32_t, int32_t, int32_t, int32_t, int32_t, uint64_t,
                                        uint64_t, uint64_t, uint64_t, uint64_t, bool, uint64_t,
                                        uint64_t, uint64_t, uint64_t, uint64_t) {}
void rz_bsr_transpose_device(int32_t, int32_t, int32_t, uint64_t, uint64_t, uint64_t, uint64_t,
                             uint64_t, uint64_t, uint64_t, uint64_t) {}
void rz_bsr_compress_inplace_device(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                                    uint64_t, bool, uint64_t, uint64_t, uint64_t, uint64_t, bool) {}
}
