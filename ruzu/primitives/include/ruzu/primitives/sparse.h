// Block-sparse-row (BSR) topology on the native path: in-place compression, assembly from
// triplets and the transposed topology, each sent to the GPU primitives where they serve the case
// and otherwise to the native host routines. A host routine on a Metal device being captured into
// a graph is recorded as a host step of that graph and runs when the graph replays.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "ruzu/array.h"
#include "ruzu/device.h"

namespace rz::sparse {

inline constexpr int32_t BSR_STATUS_SUCCESS = 0;
inline constexpr int32_t BSR_STATUS_ROW_CAPACITY_EXCEEDED = 1;

// Runs `routine` now, or records it into the graph captured on a Metal device. The recorded
// routine lives as long as the process, so every graph that holds it can replay it. Throws
// RuntimeFailure "Failed to record a BSR topology operation into the Metal graph".
void host_call(const Device& device, std::function<void()> routine);

// Code of the native in-place compression for a scalar type: float32 0, float64 1.
std::optional<int32_t> scalar_type_code(const DType& scalar);
// The bits that make a scalar non-zero: all but the sign bit for floating types, every bit for
// integer types; none for other types.
std::optional<uint64_t> zero_value_mask(const DType& scalar);

// What the native routines read of a matrix.
struct BsrTopology {
  const Device* device = nullptr;
  int32_t nrow = 0;
  int32_t ncol = 0;
  int32_t block_size = 0;  // scalars per block
  const DType* scalar_type = nullptr;
  int64_t nnz = 0;  // block slots in use
  array_base offsets;
  const array_base* row_counts = nullptr;
  array_base columns;
  const array_base* scalar_values = nullptr;
};

// Sorts, merges and (optionally) prunes every row in place, moving and summing value blocks;
// with `compact` the rows are packed. Returns the reason when the native path cannot serve the
// matrix (nothing changed), or nothing when done.
std::optional<std::string> try_native_compress_inplace(const BsrTopology& src, bool prune,
                                                       bool compact);
// The same on the columns only; pruning reads `values` (one block per slot).
std::optional<std::string> try_native_compress_indices_inplace(const BsrTopology& src, bool prune,
                                                               const array_base* values,
                                                               bool compact);

// The arrays of an assembly from triplets.
struct TripletAssembly {
  const array_base* rows = nullptr;
  const array_base* columns = nullptr;
  const array_base* values = nullptr;  // value blocks, read only for pruning
  const array_base* count = nullptr;   // count[0] limits the triplets
  int64_t nnz = 0;
  uint64_t zero_value_mask = 0;
  bool masked = false;
  const array_base* summed_triplet_offsets = nullptr;
  const array_base* summed_triplet_indices = nullptr;
  const array_base* dest_offsets = nullptr;
  const array_base* dest_row_counts = nullptr;
  const array_base* dest_columns = nullptr;
};
// Builds the destination's topology from triplets (blocks by row, then column; duplicates
// merged). Returns false when nnz is 0 and nothing but zeroing was done. While the CPU API capture
// records, missing summed-triplet arrays are made on the device (both must then be missing or both
// given: RuntimeFailure "APIC capture requires both summed-triplet work arrays"), and every array
// is made known to the capture.
bool set_from_triplets_native(const BsrTopology& dest, TripletAssembly assembly);

// The compact (or, with transposed row counts, padded) topology of the transpose of `src` into
// t_offsets, t_columns and block_map (source slot of each transposed slot, -1 for padding).
void transpose_topology(const BsrTopology& src, const array_base& t_offsets,
                        const array_base* t_row_counts, const array_base& t_columns,
                        const array_base& block_map, const array_base* status);

}  // namespace rz::sparse
