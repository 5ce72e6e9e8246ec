// Writes NanoVDB grids of a given active topology straight into a caller's buffer, so that a
// rebuildable volume can replace its topology in place. Value grids have every voxel of their
// leaves at the background value; index grids come in the dense numbering (type Index: all 512
// voxels of a leaf) or the on-index numbering (type OnIndex: active voxels only, in the leaf
// layout of the NanoVDB versions that define it, which the installed headers predate).
#pragma once

#include <nanovdb/NanoVDB.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace rz::geometry::nvdb {

// NanoVDB grid types past the installed headers' last one.
inline constexpr uint32_t kGridTypeOnIndex = 20;
inline constexpr uint32_t kGridTypeIndexMask = 21;
inline constexpr uint32_t kGridTypeOnIndexMask = 22;

// NanoVDB's name of a grid type ("float", "Vec3f", "Index", "OnIndex", ...), "?" when unknown.
const char* grid_type_name(uint32_t type);

// The leaf layout of the on-index and index-mask grids: the first value index of the leaf and
// seven 9-bit counts of the active voxels before each of the value mask's words 1 to 7.
struct NANOVDB_ALIGN(NANOVDB_DATA_ALIGNMENT) OnIndexLeaf {
  nanovdb::Coord mBBoxMin;
  uint8_t mBBoxDif[3];
  uint8_t mFlags;
  nanovdb::Mask<3> mValueMask;
  uint64_t mOffset;
  uint64_t mPrefixSum;
};
static_assert(sizeof(OnIndexLeaf) == sizeof(nanovdb::NanoLeaf<nanovdb::ValueIndex>));

// One leaf of a topology: its origin (a multiple of 8 on every axis) and its active voxels.
struct LeafTopology {
  nanovdb::Coord origin;
  nanovdb::Mask<3> active;
};

// An active topology; leaves are sorted by their upper node, lower node and own origin.
struct Topology {
  std::vector<LeafTopology> leaves;
  uint32_t lower_count = 0;
  uint32_t upper_count = 0;
  uint64_t voxel_count = 0;
};

// The topology of the voxels at `coords` (duplicates allowed), every voxel of a touched leaf
// active when `whole_leaves` is set.
Topology make_topology(std::vector<nanovdb::Coord> coords, bool whole_leaves);

// Node counts a grid buffer is sized for.
struct NodeCounts {
  uint64_t leaves = 0;
  uint64_t lower = 0;
  uint64_t upper = 0;
};

// Bytes of a grid of `type` (the value types the allocators make, Index and OnIndex) with these
// node counts; none for another type.
std::optional<uint64_t> grid_size(uint32_t type, const NodeCounts& counts);

// Writes the grid of `type` with `topology` and index-to-world `map` into `buffer` (32-byte
// aligned, at least grid_size bytes); `background` holds one value of the grid's value type
// (unused for index grids). Returns the grid's size, or none for an unsupported type.
std::optional<uint64_t> write_grid(void* buffer, uint32_t type, const Topology& topology,
                                   const nanovdb::Map& map, const void* background);

}  // namespace rz::geometry::nvdb
