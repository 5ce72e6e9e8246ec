/*
 * Keeps a process-wide table of NanoVDB grids in host memory and implements the C functions that
 * create, query, rebuild and destroy them. A volume's id is its buffer address, and the table
 * records the size, the owner and any capacity reserved for rebuilds. Building runs in a fixed
 * order: points become voxels, voxels become a topology, the topology is checked against the
 * capacity, and then the grid is written and registered. Queries look the id up and read the grid
 * header, the tree or the leaves directly. Device entry points do the same work as the host ones,
 * and a mutex guards the table but not the grids it points to.
 */
#include "ruzu/geometry/volume_native.h"

#include <nanovdb/NanoVDB.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "grid_writer.h"

namespace rz {
namespace {

using geometry::nvdb::NodeCounts;
using geometry::nvdb::Topology;

// What a rebuildable volume reserved.
struct Capacity {
  // Limits for leaf, lower and upper nodes. They also determine the size of the mapping, so they
  // cannot grow after the volume is built.
  NodeCounts nodes;
  uint64_t voxels = 0;
};

// Records are handed out as copies, so a change to a copy does not reach the registry.
struct VolumeRecord {
  void* buffer = nullptr;
  // Size of the registered data, which may cover further grids behind the first. For a built
  // volume it is what the last write produced, not the reserved size.
  uint64_t size = 0;
  // When false, destroying the volume leaves the memory to whoever supplied it.
  bool owns_buffer = false;
  bool rebuildable = false;
  Capacity capacity;
  uint64_t reserved_bytes = 0;  // of a buffer mapped for rebuilds, 0 for an allocated one
};

// Storage for a rebuildable grid: its capacity is address space only, pages are used as the
// grid grows into them (so large reserved capacities cost no memory until they are needed).
void* reserve_pages(uint64_t bytes) {
  // Mapped memory starts on a page boundary, which satisfies the 32-byte alignment a grid needs,
  // and its untouched pages read as zero.
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

// Gives back the pages past a grid that shrank.
void release_tail(void* buffer, uint64_t used, uint64_t reserved) {
  const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
  // Rounds up to a whole page so that the page holding the grid's last bytes is kept. With
  // 4096-byte pages, 5000 used bytes keep 8192.
  const uint64_t keep = (used + page - 1) / page * page;
  // The address range stays mapped after MADV_DONTNEED. A later rebuild can grow into it again and
  // finds zeroed pages there.
  if (keep < reserved) madvise(static_cast<char*>(buffer) + keep, reserved - keep, MADV_DONTNEED);
}

void free_buffer(const VolumeRecord& record) {
  if (!record.owns_buffer) return;
  // The two kinds of storage need different release calls. The mapping is released by its full
  // reserved length, because the grid's current size may be smaller.
  if (record.reserved_bytes > 0) {
    munmap(record.buffer, record.reserved_bytes);
  } else {
    std::free(record.buffer);
  }
}

// The live volumes by id; volumes are created and destroyed from any thread.
struct VolumeRegistry {
  std::mutex mutex;
  std::unordered_map<uint64_t, VolumeRecord> records;
};

// A function-local static is initialised once even when several threads make the first call
// together.
VolumeRegistry& registry() {
  static VolumeRegistry instance;
  return instance;
}

// Copies the record while the lock is held, because a pointer into the map could dangle once
// another thread erases the entry. The grid itself is not protected after the return, so a caller
// must not let the volume be destroyed while it reads.
bool find_volume(uint64_t id, VolumeRecord& out) {
  VolumeRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  const auto it = r.records.find(id);
  if (it == r.records.end()) return false;
  out = it->second;
  return true;
}

// Null for an unknown id, which the query functions treat as "leave the outputs alone".
const nanovdb::GridData* grid_of(uint64_t id) {
  VolumeRecord record;
  if (!find_volume(id, record)) return nullptr;
  return static_cast<const nanovdb::GridData*>(record.buffer);
}

const nanovdb::TreeData<>* tree_of(const nanovdb::GridData* grid) {
  return static_cast<const nanovdb::TreeData<>*>(grid->treePtr());
}

// Bytes of one leaf node of the grid's value type; 0 for a type without fixed-size leaves.
uint64_t leaf_size(nanovdb::GridType type) {
  using nanovdb::GridType;
  // Grid types the installed headers do not name: the on-index leaf, and it with a second mask.
  switch (uint32_t(type)) {
    // The switch runs on the integer value because these types have no enumerator to switch on.
    case geometry::nvdb::kGridTypeOnIndex:
      return sizeof(geometry::nvdb::OnIndexLeaf);
    case geometry::nvdb::kGridTypeIndexMask:
    case geometry::nvdb::kGridTypeOnIndexMask:
      // The masked variants carry a second 512-bit mask behind the on-index leaf, which makes
      // their stride larger.
      return sizeof(geometry::nvdb::OnIndexLeaf) + sizeof(nanovdb::Mask<3>);
    default:
      break;
  }
  switch (type) {
    case GridType::Float:
      return sizeof(nanovdb::NanoLeaf<float>);
    case GridType::Double:
      return sizeof(nanovdb::NanoLeaf<double>);
    case GridType::Int16:
      return sizeof(nanovdb::NanoLeaf<int16_t>);
    case GridType::Int32:
      return sizeof(nanovdb::NanoLeaf<int32_t>);
    case GridType::Int64:
      return sizeof(nanovdb::NanoLeaf<int64_t>);
    case GridType::Vec3f:
      return sizeof(nanovdb::NanoLeaf<nanovdb::Vec3f>);
    case GridType::Vec3d:
      return sizeof(nanovdb::NanoLeaf<nanovdb::Vec3d>);
    case GridType::Mask:
      return sizeof(nanovdb::NanoLeaf<nanovdb::ValueMask>);
    case GridType::UInt32:
      return sizeof(nanovdb::NanoLeaf<uint32_t>);
    case GridType::Boolean:
      return sizeof(nanovdb::NanoLeaf<bool>);
    case GridType::RGBA8:
      return sizeof(nanovdb::NanoLeaf<nanovdb::PackedRGBA8>);
    case GridType::Fp4:
      return sizeof(nanovdb::NanoLeaf<nanovdb::Fp4>);
    case GridType::Fp8:
      return sizeof(nanovdb::NanoLeaf<nanovdb::Fp8>);
    case GridType::Fp16:
      return sizeof(nanovdb::NanoLeaf<nanovdb::Fp16>);
    case GridType::Vec4f:
      return sizeof(nanovdb::NanoLeaf<nanovdb::Vec4f>);
    case GridType::Vec4d:
      return sizeof(nanovdb::NanoLeaf<nanovdb::Vec4d>);
    case GridType::Index:
      return sizeof(nanovdb::NanoLeaf<nanovdb::ValueIndex>);
    default:
      // Types whose leaves vary in size end up here. for_each_leaf then visits nothing and
      // validate_grid reports an unsupported layout.
      return 0;
  }
}

// Bytes of one value of a supplemental array's type; unknown types count as bytes.
uint32_t value_size(nanovdb::GridType type) {
  using nanovdb::GridType;
  // These sizes describe plain array elements, so they differ from the leaf sizes above. A Vec3f
  // counts 12 bytes here.
  switch (type) {
    case GridType::Float:
    case GridType::Int32:
    case GridType::UInt32:
    case GridType::RGBA8:
      return 4;
    case GridType::Double:
    case GridType::Int64:
    case GridType::Index:
      return 8;
    case GridType::Int16:
    case GridType::Half:
      return 2;
    case GridType::Vec3f:
      return 12;
    case GridType::Vec3d:
      return 24;
    case GridType::Vec4f:
      return 16;
    case GridType::Vec4d:
      return 32;
    default:
      return 1;
  }
}

// Every leaf layout starts with its bounding-box minimum, the box extent, flags and value mask.
using LeafHeader = nanovdb::LeafData<float, nanovdb::Coord, nanovdb::Mask, 3>;

// Calls `visit` on the leaves in storage order. They lie side by side, so leaf i sits at the first
// leaf plus i times the size of the grid's leaf type. Using the size of LeafHeader as the stride
// instead would be wrong for other value types.
template <class Visit>
void for_each_leaf(const nanovdb::GridData* grid, Visit&& visit) {
  const auto* tree = tree_of(grid);
  const uint64_t stride = leaf_size(grid->mGridType);
  const uint32_t count = tree->mNodeCount[0];
  if (stride == 0 || count == 0) return;
  // Node offsets are counted from the start of the tree, not from the start of the grid.
  const char* first = reinterpret_cast<const char*>(tree) + tree->mNodeOffset[0];
  for (uint32_t i = 0; i < count; ++i) {
    visit(*reinterpret_cast<const LeafHeader*>(first + uint64_t(i) * stride));
  }
}

// The stored box minimum can lie anywhere inside the leaf, so clearing the low three bits recovers
// the corner. 13 becomes 8, and -3 becomes -8, as the bit operation rounds down for negative
// values too.
nanovdb::Coord leaf_origin(const LeafHeader& leaf) { return leaf.mBBoxMin & ~7; }

// Writes one row of three int32 for each visited leaf. `out` must have room for as many rows as
// the tile count reports, since no length is passed.
void write_tiles(uint64_t id, void* out) {
  const nanovdb::GridData* grid = grid_of(id);
  if (grid == nullptr || out == nullptr) return;
  auto* row = static_cast<int32_t*>(out);
  for_each_leaf(grid, [&](const LeafHeader& leaf) {
    const nanovdb::Coord o = leaf_origin(leaf);
    *row++ = o[0];
    *row++ = o[1];
    *row++ = o[2];
  });
}

// Writes one row for each set bit of the value masks, leaf by leaf. The row count equals the voxel
// count from rz_volume_get_tile_and_voxel_count, which counts the same bits, so a buffer sized by
// that function fits.
void write_voxels(uint64_t id, void* out) {
  const nanovdb::GridData* grid = grid_of(id);
  if (grid == nullptr || out == nullptr) return;
  auto* row = static_cast<int32_t*>(out);
  for_each_leaf(grid, [&](const LeafHeader& leaf) {
    const nanovdb::Coord o = leaf_origin(leaf);
    for (auto it = leaf.mValueMask.beginOn(); it; ++it) {
      // Splits the bit position into its three 3-bit coordinates. Bit 511 gives 7, 7, 7, the far
      // corner of the leaf.
      const uint32_t n = *it;
      *row++ = o[0] + int32_t(n >> 6);
      *row++ = o[1] + int32_t((n >> 3) & 7);
      *row++ = o[2] + int32_t(n & 7);
    }
  });
}

// `type_str` must have 16 bytes. A text of 16 or more characters fills them without a terminator,
// so readers have to bound their scan.
void copy_type_string(const char* text, char* type_str) {
  if (type_str == nullptr) return;
  std::memset(type_str, 0, 16);
  std::strncpy(type_str, text, 16);
}

// The id of the volume over the record's buffer; 0 when one is registered there already.
uint64_t register_volume(const VolumeRecord& record) {
  const uint64_t id = reinterpret_cast<uint64_t>(record.buffer);
  VolumeRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  // emplace does not replace an existing entry, so a second registration of the same address fails
  // and the first volume keeps its record.
  return r.records.emplace(id, record).second ? id : 0;
}

// Registers an existing grid, either in place or as a copy. A buffer that does not start with a
// matching NanoVDB header yields 0.
uint64_t create_volume(void* buffer, uint64_t size, bool copy, bool owner) {
  if (buffer == nullptr) return 0;
  const auto* grid = static_cast<const nanovdb::GridData*>(buffer);
  if (grid->mMagic != NANOVDB_MAGIC_NUMBER) return 0;
  // A size of 0 means "use the size the grid states". This covers one grid, so following grids in
  // the buffer need an explicit size.
  if (size == 0) size = grid->mGridSize;
  // A larger size is accepted, because more grids may follow. A smaller one would let queries read
  // past the end.
  if (size < sizeof(nanovdb::GridData) || grid->mGridSize > size) return 0;

  VolumeRecord record{buffer, size, owner, false, {}, 0};
  if (copy) {
    // NanoVDB grids need 32-byte alignment.
    const uint64_t padded = (size + 31) & ~uint64_t(31);
    record.buffer = std::aligned_alloc(32, padded);
    if (record.buffer == nullptr) return 0;
    std::memcpy(record.buffer, buffer, size);
    // The copy belongs to the volume whatever `owner` says about the source.
    record.owns_buffer = true;
  }
  const uint64_t id = register_volume(record);
  // A failed registration leaves no record that could free the copy later. Memory supplied by the
  // caller is not touched on failure.
  if (id == 0 && copy) std::free(record.buffer);
  return id;
}

// The entry is erased under the lock and its memory released afterwards from the copy, so of two
// concurrent calls just one finds it and frees. An unknown id is ignored.
void destroy_volume(uint64_t id) {
  VolumeRecord record;
  {
    VolumeRegistry& r = registry();
    std::lock_guard lock(r.mutex);
    const auto it = r.records.find(id);
    if (it == r.records.end()) return;
    record = it->second;
    r.records.erase(it);
  }
  free_buffer(record);
}

// Checks one grid without registering it, moving from the header outwards so that each field is
// read after the bytes holding it are known to exist. On success `grid_size` tells the caller
// where the next grid starts.
int32_t validate_grid(const char* at, uint64_t remaining, uint64_t& grid_size) {
  if (remaining < sizeof(nanovdb::GridData)) return rz::kVolumeValidationInvalid;
  nanovdb::GridData grid;
  // Copying the header out means `at` does not have to be aligned.
  std::memcpy(&grid, at, sizeof(grid));
  if (grid.mMagic != NANOVDB_MAGIC_NUMBER) return rz::kVolumeValidationInvalid;
  grid_size = grid.mGridSize;
  const uint64_t tree_end = sizeof(nanovdb::GridData) + sizeof(nanovdb::TreeData<>);
  // The grid must have room for its own header and tree, and must end within the bytes that
  // remain. The lower bound also ensures that a loop over grids moves forward.
  if (grid_size < tree_end || grid_size > remaining) return rz::kVolumeValidationInvalid;
  // This is a separate result from "invalid": the data is recognised as a grid, but its major
  // version or leaf type cannot be read with the layouts used here.
  if (grid.mVersion.getMajor() != NANOVDB_MAJOR_VERSION_NUMBER || leaf_size(grid.mGridType) == 0) {
    return rz::kVolumeValidationUnsupportedLayout;
  }
  nanovdb::TreeData<> tree;
  std::memcpy(&tree, at + sizeof(nanovdb::GridData), sizeof(tree));
  for (uint64_t offset : tree.mNodeOffset) {
    if (sizeof(nanovdb::GridData) + offset > grid_size) return rz::kVolumeValidationInvalid;
  }
  // End of the leaf array, counted from the start of the grid. It has to lie within the grid,
  // because for_each_leaf trusts the node count and offset without checking.
  const uint64_t leaves = sizeof(nanovdb::GridData) + tree.mNodeOffset[0] +
                          uint64_t(tree.mNodeCount[0]) * leaf_size(grid.mGridType);
  if (tree.mNodeCount[0] > 0 && leaves > grid_size) return rz::kVolumeValidationInvalid;
  return rz::kVolumeValidationSuccess;
}

// The index-to-world map of a row-major 3x3 matrix and a translation.
bool make_map(const float* m, const float* t, nanovdb::Map& map) {
  const double a[9] = {m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8]};
  const double det = a[0] * (a[4] * a[8] - a[5] * a[7]) - a[1] * (a[3] * a[8] - a[5] * a[6]) +
                     a[2] * (a[3] * a[7] - a[4] * a[6]);
  // A NaN or infinite entry also shows up here, as it makes the determinant non-finite.
  if (!std::isfinite(det) || det == 0.0) return false;
  // Transposed cofactors divided by the determinant. For a diagonal of 0.5 the determinant is
  // 0.125 and the first entry is 0.25 / 0.125 = 2, which is voxels per world unit.
  const double inv[9] = {(a[4] * a[8] - a[5] * a[7]) / det, (a[2] * a[7] - a[1] * a[8]) / det,
                         (a[1] * a[5] - a[2] * a[4]) / det, (a[5] * a[6] - a[3] * a[8]) / det,
                         (a[0] * a[8] - a[2] * a[6]) / det, (a[2] * a[3] - a[0] * a[5]) / det,
                         (a[3] * a[7] - a[4] * a[6]) / det, (a[1] * a[6] - a[0] * a[7]) / det,
                         (a[0] * a[4] - a[1] * a[3]) / det};
  for (int i = 0; i < 9; ++i) {
    map.mMatD[i] = a[i];
    map.mInvMatD[i] = inv[i];
    map.mMatF[i] = float(a[i]);
    map.mInvMatF[i] = float(inv[i]);
  }
  for (int i = 0; i < 3; ++i) {
    map.mVecD[i] = t[i];
    map.mVecF[i] = t[i];
  }
  // The maps built here are affine, so the taper is 1.
  map.mTaperD = 1.0;
  map.mTaperF = 1.0f;
  return true;
}

// The points handed to a build or a rebuild.
struct PointInput {
  const void* points;
  int32_t count;
  // One entry for each point, where 0 skips it. Null means no point is skipped.
  const int32_t* mask;
  const float* transform;
  const float* translation;
  bool world_space;
};

// The voxels of the unmasked points (index coordinates, or world positions taken to the voxel
// whose cell holds them), with the map built from the transform; false for unusable input.
bool point_voxels(const PointInput& in, nanovdb::Map& map, std::vector<nanovdb::Coord>& voxels) {
  // A count of 0 is accepted even with null points and gives an empty list. The map is filled as
  // part of this condition, after the pointers it reads have been tested.
  if (in.count < 0 || (in.points == nullptr && in.count > 0) || in.transform == nullptr ||
      in.translation == nullptr || !make_map(in.transform, in.translation, map)) {
    return false;
  }
  voxels.reserve(size_t(in.count));
  for (int32_t i = 0; i < in.count; ++i) {
    if (in.mask != nullptr && in.mask[i] == 0) continue;
    if (in.world_space) {
      // Points are packed as three numbers each. The 64-bit index keeps 3 * i from overflowing for
      // large counts.
      const float* p = static_cast<const float*>(in.points) + 3 * int64_t(i);
      const nanovdb::Vec3d index = map.applyInverseMap(nanovdb::Vec3d(p[0], p[1], p[2]));
      // One bad position rejects the whole input, because flooring NaN or infinity gives no
      // meaningful coordinate.
      if (!std::isfinite(index[0]) || !std::isfinite(index[1]) || !std::isfinite(index[2])) {
        return false;
      }
      // With a voxel size of 0.5, a world position of -0.25 has index -0.5 and falls into voxel
      // -1; truncation would have put it into voxel 0.
      voxels.push_back(nanovdb::Coord::Floor(index));
    } else {
      const int32_t* p = static_cast<const int32_t*>(in.points) + 3 * int64_t(i);
      voxels.emplace_back(p[0], p[1], p[2]);
    }
  }
  return true;
}

// The REBUILD_* flags of a topology that does not fit the reserved capacity.
uint32_t capacity_flags(const Topology& topology, const Capacity& capacity) {
  uint32_t flags = 0;
  if (topology.leaves.size() > capacity.nodes.leaves) flags |= kVolumeRebuildLeafCapacityExceeded;
  if (topology.lower_count > capacity.nodes.lower) flags |= kVolumeRebuildLowerCapacityExceeded;
  if (topology.upper_count > capacity.nodes.upper) flags |= kVolumeRebuildUpperCapacityExceeded;
  if (topology.voxel_count > capacity.voxels) flags |= kVolumeRebuildVoxelCapacityExceeded;
  return flags;
}

// Takes a null pointer so that callers need not test whether a status was requested.
void report(uint32_t* status, uint32_t code) {
  if (status != nullptr) *status = code;
}

// The grid type of a value type name and value size; Unknown when they do not match.
uint32_t value_grid_type(const char* name, uint32_t size) {
  using nanovdb::GridType;
  struct Entry {
    const char* name;
    GridType type;
    uint32_t size;
  };
  static const Entry table[] = {
      {"int32", GridType::Int32, 4},   {"uint32", GridType::UInt32, 4},
      {"int64", GridType::Int64, 8},   {"float", GridType::Float, 4},
      {"double", GridType::Double, 8}, {"Vec3f", GridType::Vec3f, 12},
      {"Vec3d", GridType::Vec3d, 24},  {"Vec4f", GridType::Vec4f, 16},
      {"Vec4d", GridType::Vec4d, 32},
  };
  if (name == nullptr) return uint32_t(GridType::Unknown);
  for (const Entry& e : table) {
    if (std::strcmp(e.name, name) == 0 && e.size == size) return uint32_t(e.type);
  }
  return uint32_t(GridType::Unknown);
}

// A new volume of `type` over the points. A rebuildable one reserves room for `capacity` and
// records the outcome in `status`; a topology beyond the capacity makes no volume.
uint64_t build_volume(const PointInput& in, uint32_t type, const void* value, bool whole_leaves,
                      bool rebuild, const Capacity& capacity, uint32_t* status) {
  // Volumes that cannot be rebuilt do not report, even if a pointer was passed.
  if (!rebuild) status = nullptr;
  nanovdb::Map map;
  std::vector<nanovdb::Coord> voxels;
  if (!point_voxels(in, map, voxels)) {
    report(status, kVolumeRebuildInvalidInput);
    return 0;
  }
  const Topology topology = geometry::nvdb::make_topology(std::move(voxels), whole_leaves);
  // The counts this topology really needs. They size a fixed grid, while a rebuildable one is
  // sized by its capacity.
  const NodeCounts used{topology.leaves.size(), topology.lower_count, topology.upper_count};
  if (rebuild) {
    // Checked before memory is taken, because the writer would otherwise need more room than the
    // capacity provides.
    if (const uint32_t flags = capacity_flags(topology, capacity)) {
      report(status, flags);
      return 0;
    }
  }
  const std::optional<uint64_t> bytes =
      geometry::nvdb::grid_size(type, rebuild ? capacity.nodes : used);
  if (!bytes) {
    report(status, kVolumeRebuildInvalidInput);
    return 0;
  }
  void* buffer = rebuild ? reserve_pages(*bytes) : std::aligned_alloc(32, *bytes);
  if (buffer == nullptr) return 0;
  const uint64_t size = *geometry::nvdb::write_grid(buffer, type, topology, map, value);
  // For a rebuildable volume the reserved length is recorded too, and free_buffer uses it to tell
  // a mapping from an allocated buffer.
  const VolumeRecord record{buffer, size, true, rebuild, capacity, rebuild ? *bytes : 0};
  const uint64_t id = register_volume(record);
  if (id == 0) {
    // The record was not stored, so this is the last place that knows the buffer.
    free_buffer(record);
    return 0;
  }
  // Success is reported after registration, when the returned id can be used.
  report(status, kVolumeRebuildSuccess);
  return id;
}

// Replaces the topology of a rebuildable volume of `type` in place, within its capacity.
void rebuild_volume(uint64_t id, const PointInput& in, uint32_t type, const void* value,
                    bool whole_leaves, uint32_t* status) {
  // This copy supplies the buffer and the limits. The registry entry is updated separately at the
  // end.
  VolumeRecord record;
  // The type must match because the capacity was turned into bytes for one leaf layout. A float
  // volume cannot become a Vec3f one.
  if (!find_volume(id, record) || !record.rebuildable ||
      uint32_t(static_cast<const nanovdb::GridData*>(record.buffer)->mGridType) != type) {
    report(status, kVolumeRebuildInvalidInput);
    return;
  }
  nanovdb::Map map;
  std::vector<nanovdb::Coord> voxels;
  // Bad input is found before anything is written, so the existing grid survives a failed rebuild.
  if (!point_voxels(in, map, voxels)) {
    report(status, kVolumeRebuildInvalidInput);
    return;
  }
  const Topology topology = geometry::nvdb::make_topology(std::move(voxels), whole_leaves);
  if (const uint32_t flags = capacity_flags(topology, record.capacity)) {
    report(status, flags);  // the grid stays as it was
    return;
  }
  // The grid is rewritten at the same address, so the id stays valid. Arrays that view this buffer
  // see the new contents.
  const uint64_t size = *geometry::nvdb::write_grid(record.buffer, type, topology, map, value);
  // Must follow the write, since the new size decides which pages are still needed.
  release_tail(record.buffer, size, record.reserved_bytes);
  {
    VolumeRegistry& r = registry();
    std::lock_guard lock(r.mutex);
    // Looked up again because the lock was not held during the write and the map may have changed
    // since. A missing entry is not recreated.
    const auto it = r.records.find(id);
    if (it != r.records.end()) it->second.size = size;
  }
  report(status, kVolumeRebuildSuccess);
}

// Capacities of a tile volume: every voxel of every reserved leaf may be active.
Capacity tile_capacity(uint32_t max_tiles, uint32_t max_lower, uint32_t max_upper) {
  // 10 tiles allow 5120 voxels. The widening matters from 8388608 tiles on, where the product no
  // longer fits 32 bits. With this limit the voxel flag cannot be raised before the leaf flag.
  return Capacity{{max_tiles, max_lower, max_upper}, 512 * uint64_t(max_tiles)};
}

// A value grid needs a background, so a null `value` is refused here instead of giving an index
// grid; index_from_tiles is the entry for that.
uint64_t from_tiles(const PointInput& in, const void* value, uint32_t value_size, const char* type,
                    bool rebuild, uint32_t max_tiles, uint32_t max_lower, uint32_t max_upper,
                    uint32_t* status) {
  const uint32_t grid_type =
      value == nullptr ? uint32_t(nanovdb::GridType::Unknown) : value_grid_type(type, value_size);
  if (grid_type == uint32_t(nanovdb::GridType::Unknown)) {
    // Reported only for a rebuildable request, the same rule build_volume follows.
    if (rebuild) report(status, kVolumeRebuildInvalidInput);
    return 0;
  }
  return build_volume(in, grid_type, value, true, rebuild,
                      tile_capacity(max_tiles, max_lower, max_upper), status);
}

// Whole leaves are made, as in from_tiles, but the grid stores indices and takes no background
// value.
uint64_t index_from_tiles(const PointInput& in, bool rebuild, uint32_t max_tiles,
                          uint32_t max_lower, uint32_t max_upper, uint32_t* status) {
  return build_volume(in, uint32_t(nanovdb::GridType::Index), nullptr, true, rebuild,
                      tile_capacity(max_tiles, max_lower, max_upper), status);
}

// Passes false for whole leaves, so just the voxels holding points become active. The voxel limit
// is given by the caller, as it cannot be derived from the leaf limit without overstating it.
uint64_t from_active_voxels(const PointInput& in, bool rebuild, uint32_t max_voxels,
                            uint32_t max_leaves, uint32_t max_lower, uint32_t max_upper,
                            uint32_t* status) {
  return build_volume(in, geometry::nvdb::kGridTypeOnIndex, nullptr, false, rebuild,
                      Capacity{{max_leaves, max_lower, max_upper}, max_voxels}, status);
}

// The background is passed again on a rebuild, and its type has to be the one the volume was built
// with; rebuild_volume compares it with the grid.
void rebuild_from_tiles(uint64_t id, const PointInput& in, const void* value, uint32_t value_size,
                        const char* type, uint32_t* status) {
  const uint32_t grid_type =
      value == nullptr ? uint32_t(nanovdb::GridType::Unknown) : value_grid_type(type, value_size);
  if (grid_type == uint32_t(nanovdb::GridType::Unknown)) {
    report(status, kVolumeRebuildInvalidInput);
    return;
  }
  rebuild_volume(id, in, grid_type, value, true, status);
}

}  // namespace
}  // namespace rz

using namespace rz;

extern "C" {

uint64_t rz_volume_create_host(void* buffer, uint64_t size, bool copy, bool owner) {
  return create_volume(buffer, size, copy, owner);
}

// The context is ignored because device volumes live in the same registry and the same kind of
// memory as host ones.
uint64_t rz_volume_create_device(void* /*context*/, void* buffer, uint64_t size, bool copy,
                                 bool owner) {
  return create_volume(buffer, size, copy, owner);
}

void rz_volume_destroy_host(uint64_t id) { destroy_volume(id); }
void rz_volume_destroy_device(uint64_t id) { destroy_volume(id); }

// For an unknown id the outputs are not written. Callers use this to test whether an address is
// registered, so they must set their variables to null beforehand.
void rz_volume_get_buffer_info(uint64_t id, void** buffer, uint64_t* size) {
  VolumeRecord record;
  if (!find_volume(id, record)) return;
  if (buffer != nullptr) *buffer = record.buffer;
  if (size != nullptr) *size = record.size;
}

void rz_volume_get_tile_and_voxel_count(uint64_t id, uint32_t* tile_count, uint64_t* voxel_count) {
  const nanovdb::GridData* grid = grid_of(id);
  if (grid == nullptr) return;
  const auto* tree = tree_of(grid);
  if (tile_count != nullptr) *tile_count = tree->mNodeCount[0];
  if (voxel_count != nullptr) {
    uint64_t count = 0;
    // Counts mask bits instead of reading the total in the tree header, so the cost grows with the
    // number of leaves. Passing a null voxel_count avoids the walk.
    for_each_leaf(grid, [&](const LeafHeader& leaf) { count += leaf.mValueMask.countOn(); });
    *voxel_count = count;
  }
}

void rz_volume_get_tiles_host(uint64_t id, void* out) { write_tiles(id, out); }
void rz_volume_get_tiles_device(uint64_t id, void* out) { write_tiles(id, out); }
void rz_volume_get_voxels_host(uint64_t id, void* out) { write_voxels(id, out); }
void rz_volume_get_voxels_device(uint64_t id, void* out) { write_voxels(id, out); }

// Reads stored totals without visiting leaves. Level 0 of the node counts is leaves, 1 is lower
// nodes and 2 is upper nodes.
void rz_volume_get_active_stats(uint64_t id, uint64_t* voxel_count, uint32_t* leaf_count,
                                uint32_t* lower_count, uint32_t* upper_count) {
  const nanovdb::GridData* grid = grid_of(id);
  if (grid == nullptr) return;
  const auto* tree = tree_of(grid);
  if (voxel_count != nullptr) *voxel_count = tree->mVoxelCount;
  if (leaf_count != nullptr) *leaf_count = tree->mNodeCount[0];
  if (lower_count != nullptr) *lower_count = tree->mNodeCount[1];
  if (upper_count != nullptr) *upper_count = tree->mNodeCount[2];
}

// The grid stores the size in double precision and it is narrowed to float here. An unknown id
// leaves the three outputs unchanged.
void rz_volume_get_voxel_size(uint64_t id, float* x, float* y, float* z) {
  const nanovdb::GridData* grid = grid_of(id);
  if (grid == nullptr) return;
  *x = float(grid->mVoxelSize[0]);
  *y = float(grid->mVoxelSize[1]);
  *z = float(grid->mVoxelSize[2]);
}

// Returns the name stored inside the grid, which stays valid as long as the buffer does, or null
// for an unknown id. Outputs that are null are skipped.
const char* rz_volume_get_grid_info(uint64_t id, uint64_t* grid_size, uint32_t* grid_index,
                                    uint32_t* grid_count, float* translation, float* transform,
                                    char* type_str) {
  const nanovdb::GridData* grid = grid_of(id);
  if (grid == nullptr) return nullptr;
  if (grid_size != nullptr) *grid_size = grid->mGridSize;
  if (grid_index != nullptr) *grid_index = grid->mGridIndex;
  if (grid_count != nullptr) *grid_count = grid->mGridCount;
  // The single-precision copies of the map are read. They are in the layout the builders take, so
  // the result can be fed back into a build.
  if (translation != nullptr) std::memcpy(translation, grid->mMap.mVecF, 3 * sizeof(float));
  if (transform != nullptr) std::memcpy(transform, grid->mMap.mMatF, 9 * sizeof(float));
  copy_type_string(geometry::nvdb::grid_type_name(uint32_t(grid->mGridType)), type_str);
  return grid->mGridName;
}

uint64_t rz_volume_get_blind_data_count(uint64_t id) {
  const nanovdb::GridData* grid = grid_of(id);
  return grid == nullptr ? 0 : grid->mBlindMetadataCount;
}

// Null is returned for an unknown id and for an index past the last array. The data pointer leads
// into the grid's own buffer, so a rebuild or a destroy invalidates it.
const char* rz_volume_get_blind_data_info(uint64_t id, uint32_t index, void** data,
                                          uint64_t* value_count, uint32_t* value_size,
                                          char* type_str) {
  const nanovdb::GridData* grid = grid_of(id);
  if (grid == nullptr || index >= grid->mBlindMetadataCount) return nullptr;
  const nanovdb::GridBlindMetaData* meta = grid->blindMetaData(index);
  const void* bytes = meta->getBlindData<void>();
  if (data != nullptr) *data = const_cast<void*>(bytes);
  if (value_count != nullptr) *value_count = meta->mElementCount;
  // The qualified name is needed because the parameter `value_size` hides the function.
  if (value_size != nullptr) *value_size = rz::value_size(meta->mDataType);
  copy_type_string(geometry::nvdb::grid_type_name(uint32_t(meta->mDataType)), type_str);
  return meta->mName;
}

// Packs the loose arguments into a PointInput, which borrows them for the duration of the call.
// The result is the new id, or 0 on failure.
uint64_t rz_volume_from_tiles_host(const void* points, int32_t count, const int32_t* mask,
                                   const float* transform, const float* translation,
                                   bool world_space, const void* value, uint32_t value_size,
                                   const char* type, bool rebuild, uint32_t max_tiles,
                                   uint32_t max_lower_nodes, uint32_t max_upper_nodes,
                                   uint32_t* status) {
  return from_tiles({points, count, mask, transform, translation, world_space}, value, value_size,
                    type, rebuild, max_tiles, max_lower_nodes, max_upper_nodes, status);
}

// The first parameter is an unused context; the rest goes to the host version unchanged.
uint64_t rz_volume_from_tiles_device(void*, const void* points, int32_t count, const int32_t* mask,
                                     const float* transform, const float* translation,
                                     bool world_space, const void* value, uint32_t value_size,
                                     const char* type, bool rebuild, uint32_t max_tiles,
                                     uint32_t max_lower_nodes, uint32_t max_upper_nodes,
                                     uint32_t* status) {
  return rz_volume_from_tiles_host(points, count, mask, transform, translation, world_space, value,
                                   value_size, type, rebuild, max_tiles, max_lower_nodes,
                                   max_upper_nodes, status);
}

uint64_t rz_volume_index_from_tiles_host(const void* points, int32_t count, const int32_t* mask,
                                         const float* transform, const float* translation,
                                         bool world_space, bool rebuild, uint32_t max_tiles,
                                         uint32_t max_lower_nodes, uint32_t max_upper_nodes,
                                         uint32_t* status) {
  return index_from_tiles({points, count, mask, transform, translation, world_space}, rebuild,
                          max_tiles, max_lower_nodes, max_upper_nodes, status);
}

uint64_t rz_volume_index_from_tiles_device(void*, const void* points, int32_t count,
                                           const int32_t* mask, const float* transform,
                                           const float* translation, bool world_space, bool rebuild,
                                           uint32_t max_tiles, uint32_t max_lower_nodes,
                                           uint32_t max_upper_nodes, uint32_t* status) {
  return rz_volume_index_from_tiles_host(points, count, mask, transform, translation, world_space,
                                         rebuild, max_tiles, max_lower_nodes, max_upper_nodes,
                                         status);
}

uint64_t rz_volume_from_active_voxels_host(const void* points, int32_t count, const int32_t* mask,
                                           const float* transform, const float* translation,
                                           bool world_space, bool rebuild,
                                           uint32_t max_active_voxels, uint32_t max_leaf_nodes,
                                           uint32_t max_lower_nodes, uint32_t max_upper_nodes,
                                           uint32_t* status) {
  return from_active_voxels({points, count, mask, transform, translation, world_space}, rebuild,
                            max_active_voxels, max_leaf_nodes, max_lower_nodes, max_upper_nodes,
                            status);
}

uint64_t rz_volume_from_active_voxels_device(void*, const void* points, int32_t count,
                                             const int32_t* mask, const float* transform,
                                             const float* translation, bool world_space,
                                             bool rebuild, uint32_t max_active_voxels,
                                             uint32_t max_leaf_nodes, uint32_t max_lower_nodes,
                                             uint32_t max_upper_nodes, uint32_t* status) {
  return rz_volume_from_active_voxels_host(points, count, mask, transform, translation, world_space,
                                           rebuild, max_active_voxels, max_leaf_nodes,
                                           max_lower_nodes, max_upper_nodes, status);
}

// There is no return value, so `status` is how a caller learns that a rebuild was refused and the
// old grid is still in place.
void rz_volume_rebuild_from_tiles_host(uint64_t id, const void* points, int32_t count,
                                       const int32_t* mask, const float* transform,
                                       const float* translation, bool world_space,
                                       const void* value, uint32_t value_size, const char* type,
                                       uint32_t* status) {
  rebuild_from_tiles(id, {points, count, mask, transform, translation, world_space}, value,
                     value_size, type, status);
}

void rz_volume_rebuild_from_tiles_device(uint64_t id, const void* points, int32_t count,
                                         const int32_t* mask, const float* transform,
                                         const float* translation, bool world_space,
                                         const void* value, uint32_t value_size, const char* type,
                                         uint32_t* status) {
  rz_volume_rebuild_from_tiles_host(id, points, count, mask, transform, translation, world_space,
                                    value, value_size, type, status);
}

// The fixed Index type makes this fail for value volumes and for on-index volumes made from active
// voxels.
void rz_volume_index_rebuild_from_tiles_host(uint64_t id, const void* points, int32_t count,
                                             const int32_t* mask, const float* transform,
                                             const float* translation, bool world_space,
                                             uint32_t* status) {
  rebuild_volume(id, {points, count, mask, transform, translation, world_space},
                 uint32_t(nanovdb::GridType::Index), nullptr, true, status);
}

void rz_volume_index_rebuild_from_tiles_device(uint64_t id, const void* points, int32_t count,
                                               const int32_t* mask, const float* transform,
                                               const float* translation, bool world_space,
                                               uint32_t* status) {
  rz_volume_index_rebuild_from_tiles_host(id, points, count, mask, transform, translation,
                                          world_space, status);
}

// Has to be paired with volumes from rz_volume_from_active_voxels_host, as those have the on-index
// type that is checked here.
void rz_volume_rebuild_from_active_voxels_host(uint64_t id, const void* points, int32_t count,
                                               const int32_t* mask, const float* transform,
                                               const float* translation, bool world_space,
                                               uint32_t* status) {
  rebuild_volume(id, {points, count, mask, transform, translation, world_space},
                 geometry::nvdb::kGridTypeOnIndex, nullptr, false, status);
}

void rz_volume_rebuild_from_active_voxels_device(uint64_t id, const void* points, int32_t count,
                                                 const int32_t* mask, const float* transform,
                                                 const float* translation, bool world_space,
                                                 uint32_t* status) {
  rz_volume_rebuild_from_active_voxels_host(id, points, count, mask, transform, translation,
                                            world_space, status);
}

// Walks grids stored back to back and stops at the first bad one. The body runs at least once, so
// a buffer too small for a header is invalid instead of trivially valid.
int32_t rz_volume_validate_host(const void* buffer, uint64_t size) {
  if (buffer == nullptr) return kVolumeValidationInvalid;
  const char* at = static_cast<const char*>(buffer);
  uint64_t remaining = size;
  do {
    uint64_t grid_size = 0;
    const int32_t status = validate_grid(at, remaining, grid_size);
    if (status != kVolumeValidationSuccess) return status;
    at += grid_size;
    // Cannot underflow, because validate_grid accepts a grid only when its size is at most
    // `remaining`.
    remaining -= grid_size;
  } while (remaining >= sizeof(nanovdb::GridData));
  return kVolumeValidationSuccess;
}
}
