#include "ruzu/geometry/volume_native.h"

#include <nanovdb/NanoVDB.h>
#include <nanovdb/util/GridBuilder.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>

namespace rz {
namespace {

struct VolumeRecord {
  void* buffer = nullptr;
  uint64_t size = 0;
  bool owns_buffer = false;
};

// The live volumes by id; volumes are created and destroyed from any thread.
struct VolumeRegistry {
  std::mutex mutex;
  std::unordered_map<uint64_t, VolumeRecord> records;
};

VolumeRegistry& registry() {
  static VolumeRegistry instance;
  return instance;
}

bool find_volume(uint64_t id, VolumeRecord& out) {
  VolumeRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  const auto it = r.records.find(id);
  if (it == r.records.end()) return false;
  out = it->second;
  return true;
}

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
      return 0;
  }
}

// Bytes of one value of a supplemental array's type; unknown types count as bytes.
uint32_t value_size(nanovdb::GridType type) {
  using nanovdb::GridType;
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

template <class Visit>
void for_each_leaf(const nanovdb::GridData* grid, Visit&& visit) {
  const auto* tree = tree_of(grid);
  const uint64_t stride = leaf_size(grid->mGridType);
  const uint32_t count = tree->mNodeCount[0];
  if (stride == 0 || count == 0) return;
  const char* first = reinterpret_cast<const char*>(tree) + tree->mNodeOffset[0];
  for (uint32_t i = 0; i < count; ++i) {
    visit(*reinterpret_cast<const LeafHeader*>(first + uint64_t(i) * stride));
  }
}

nanovdb::Coord leaf_origin(const LeafHeader& leaf) { return leaf.mBBoxMin & ~7; }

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

void write_voxels(uint64_t id, void* out) {
  const nanovdb::GridData* grid = grid_of(id);
  if (grid == nullptr || out == nullptr) return;
  auto* row = static_cast<int32_t*>(out);
  for_each_leaf(grid, [&](const LeafHeader& leaf) {
    const nanovdb::Coord o = leaf_origin(leaf);
    for (auto it = leaf.mValueMask.beginOn(); it; ++it) {
      const uint32_t n = *it;
      *row++ = o[0] + int32_t(n >> 6);
      *row++ = o[1] + int32_t((n >> 3) & 7);
      *row++ = o[2] + int32_t(n & 7);
    }
  });
}

void copy_type_string(const char* text, char* type_str) {
  if (type_str == nullptr) return;
  std::memset(type_str, 0, 16);
  std::strncpy(type_str, text, 16);
}

uint64_t create_volume(void* buffer, uint64_t size, bool copy, bool owner) {
  if (buffer == nullptr) return 0;
  const auto* grid = static_cast<const nanovdb::GridData*>(buffer);
  if (grid->mMagic != NANOVDB_MAGIC_NUMBER) return 0;
  if (size == 0) size = grid->mGridSize;
  if (size < sizeof(nanovdb::GridData) || grid->mGridSize > size) return 0;

  VolumeRecord record{buffer, size, owner};
  if (copy) {
    // NanoVDB grids need 32-byte alignment.
    const uint64_t padded = (size + 31) & ~uint64_t(31);
    record.buffer = std::aligned_alloc(32, padded);
    if (record.buffer == nullptr) return 0;
    std::memcpy(record.buffer, buffer, size);
    record.owns_buffer = true;
  }
  const uint64_t id = reinterpret_cast<uint64_t>(record.buffer);
  VolumeRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  if (!r.records.emplace(id, record).second) {
    if (copy) std::free(record.buffer);
    return 0;
  }
  return id;
}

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
  if (record.owns_buffer) std::free(record.buffer);
}

int32_t validate_grid(const char* at, uint64_t remaining, uint64_t& grid_size) {
  if (remaining < sizeof(nanovdb::GridData)) return rz::kVolumeValidationInvalid;
  nanovdb::GridData grid;
  std::memcpy(&grid, at, sizeof(grid));
  if (grid.mMagic != NANOVDB_MAGIC_NUMBER) return rz::kVolumeValidationInvalid;
  grid_size = grid.mGridSize;
  const uint64_t tree_end = sizeof(nanovdb::GridData) + sizeof(nanovdb::TreeData<>);
  if (grid_size < tree_end || grid_size > remaining) return rz::kVolumeValidationInvalid;
  if (grid.mVersion.getMajor() != NANOVDB_MAJOR_VERSION_NUMBER || leaf_size(grid.mGridType) == 0) {
    return rz::kVolumeValidationUnsupportedLayout;
  }
  nanovdb::TreeData<> tree;
  std::memcpy(&tree, at + sizeof(nanovdb::GridData), sizeof(tree));
  for (uint64_t offset : tree.mNodeOffset) {
    if (sizeof(nanovdb::GridData) + offset > grid_size) return rz::kVolumeValidationInvalid;
  }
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
  if (!std::isfinite(det) || det == 0.0) return false;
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
  map.mTaperD = 1.0;
  map.mTaperF = 1.0f;
  return true;
}

// The origins of the tiles holding the unmasked points.
std::set<std::tuple<int32_t, int32_t, int32_t>> tile_origins(const void* points, int32_t count,
                                                             const int32_t* mask,
                                                             const nanovdb::Map& map,
                                                             bool world_space) {
  std::set<std::tuple<int32_t, int32_t, int32_t>> tiles;
  for (int32_t i = 0; i < count; ++i) {
    if (mask != nullptr && mask[i] == 0) continue;
    int32_t ijk[3];
    if (world_space) {
      const float* p = static_cast<const float*>(points) + 3 * int64_t(i);
      const nanovdb::Vec3d index = map.applyInverseMap(nanovdb::Vec3d(p[0], p[1], p[2]));
      for (int a = 0; a < 3; ++a) ijk[a] = int32_t(std::floor(index[a]));
    } else {
      const int32_t* p = static_cast<const int32_t*>(points) + 3 * int64_t(i);
      for (int a = 0; a < 3; ++a) ijk[a] = p[a];
    }
    // Tile index = floor(voxel / 8), so the origin clears the low three bits.
    tiles.insert({ijk[0] & ~7, ijk[1] & ~7, ijk[2] & ~7});
  }
  return tiles;
}

template <class T>
uint64_t build_tiles(const std::set<std::tuple<int32_t, int32_t, int32_t>>& tiles,
                     const nanovdb::Map& map, const void* value) {
  T background;
  std::memcpy(&background, value, sizeof(T));
  nanovdb::GridBuilder<T> builder(background);
  auto acc = builder.getAccessor();
  for (const auto& [x, y, z] : tiles) {
    for (int n = 0; n < 512; ++n) {
      acc.setValue(nanovdb::Coord(x + (n >> 6), y + ((n >> 3) & 7), z + (n & 7)), background);
    }
  }
  auto handle = builder.getHandle(map);
  return create_volume(handle.data(), handle.size(), true, false);
}

uint64_t from_tiles(const void* points, int32_t count, const int32_t* mask, const float* transform,
                    const float* translation, bool world_space, const void* value,
                    uint32_t value_size, const char* type, bool rebuild) {
  if (rebuild || (points == nullptr && count > 0) || value == nullptr || type == nullptr) return 0;
  nanovdb::Map map;
  if (!make_map(transform, translation, map)) return 0;
  const auto tiles = tile_origins(points, count, mask, map, world_space);
  const std::string name(type);
  const auto fits = [&](uint32_t size) { return value_size == size; };
  if (name == "int32" && fits(4)) return build_tiles<int32_t>(tiles, map, value);
  if (name == "uint32" && fits(4)) return build_tiles<uint32_t>(tiles, map, value);
  if (name == "int64" && fits(8)) return build_tiles<int64_t>(tiles, map, value);
  if (name == "float" && fits(4)) return build_tiles<float>(tiles, map, value);
  if (name == "double" && fits(8)) return build_tiles<double>(tiles, map, value);
  if (name == "Vec3f" && fits(12)) return build_tiles<nanovdb::Vec3f>(tiles, map, value);
  if (name == "Vec3d" && fits(24)) return build_tiles<nanovdb::Vec3d>(tiles, map, value);
  if (name == "Vec4f" && fits(16)) return build_tiles<nanovdb::Vec4f>(tiles, map, value);
  if (name == "Vec4d" && fits(32)) return build_tiles<nanovdb::Vec4d>(tiles, map, value);
  return 0;
}

}  // namespace
}  // namespace rz

using namespace rz;

extern "C" {

uint64_t rz_volume_create_host(void* buffer, uint64_t size, bool copy, bool owner) {
  return create_volume(buffer, size, copy, owner);
}

uint64_t rz_volume_create_device(void* /*context*/, void* buffer, uint64_t size, bool copy,
                                 bool owner) {
  return create_volume(buffer, size, copy, owner);
}

void rz_volume_destroy_host(uint64_t id) { destroy_volume(id); }
void rz_volume_destroy_device(uint64_t id) { destroy_volume(id); }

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
    for_each_leaf(grid, [&](const LeafHeader& leaf) { count += leaf.mValueMask.countOn(); });
    *voxel_count = count;
  }
}

void rz_volume_get_tiles_host(uint64_t id, void* out) { write_tiles(id, out); }
void rz_volume_get_tiles_device(uint64_t id, void* out) { write_tiles(id, out); }
void rz_volume_get_voxels_host(uint64_t id, void* out) { write_voxels(id, out); }
void rz_volume_get_voxels_device(uint64_t id, void* out) { write_voxels(id, out); }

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

void rz_volume_get_voxel_size(uint64_t id, float* x, float* y, float* z) {
  const nanovdb::GridData* grid = grid_of(id);
  if (grid == nullptr) return;
  *x = float(grid->mVoxelSize[0]);
  *y = float(grid->mVoxelSize[1]);
  *z = float(grid->mVoxelSize[2]);
}

const char* rz_volume_get_grid_info(uint64_t id, uint64_t* grid_size, uint32_t* grid_index,
                                    uint32_t* grid_count, float* translation, float* transform,
                                    char* type_str) {
  const nanovdb::GridData* grid = grid_of(id);
  if (grid == nullptr) return nullptr;
  if (grid_size != nullptr) *grid_size = grid->mGridSize;
  if (grid_index != nullptr) *grid_index = grid->mGridIndex;
  if (grid_count != nullptr) *grid_count = grid->mGridCount;
  if (translation != nullptr) std::memcpy(translation, grid->mMap.mVecF, 3 * sizeof(float));
  if (transform != nullptr) std::memcpy(transform, grid->mMap.mMatF, 9 * sizeof(float));
  copy_type_string(nanovdb::toStr(grid->mGridType), type_str);
  return grid->mGridName;
}

uint64_t rz_volume_get_blind_data_count(uint64_t id) {
  const nanovdb::GridData* grid = grid_of(id);
  return grid == nullptr ? 0 : grid->mBlindMetadataCount;
}

const char* rz_volume_get_blind_data_info(uint64_t id, uint32_t index, void** data,
                                          uint64_t* value_count, uint32_t* value_size,
                                          char* type_str) {
  const nanovdb::GridData* grid = grid_of(id);
  if (grid == nullptr || index >= grid->mBlindMetadataCount) return nullptr;
  const nanovdb::GridBlindMetaData* meta = grid->blindMetaData(index);
  const void* bytes = meta->getBlindData<void>();
  if (data != nullptr) *data = const_cast<void*>(bytes);
  if (value_count != nullptr) *value_count = meta->mElementCount;
  if (value_size != nullptr) *value_size = rz::value_size(meta->mDataType);
  copy_type_string(nanovdb::toStr(meta->mDataType), type_str);
  return meta->mName;
}

uint64_t rz_volume_from_tiles_host(const void* points, int32_t count, const int32_t* mask,
                                   const float* transform, const float* translation,
                                   bool world_space, const void* value, uint32_t value_size,
                                   const char* type, bool rebuild, uint32_t, uint32_t, uint32_t,
                                   uint32_t*) {
  return from_tiles(points, count, mask, transform, translation, world_space, value, value_size,
                    type, rebuild);
}

uint64_t rz_volume_from_tiles_device(void*, const void* points, int32_t count, const int32_t* mask,
                                     const float* transform, const float* translation,
                                     bool world_space, const void* value, uint32_t value_size,
                                     const char* type, bool rebuild, uint32_t, uint32_t, uint32_t,
                                     uint32_t*) {
  return from_tiles(points, count, mask, transform, translation, world_space, value, value_size,
                    type, rebuild);
}

int32_t rz_volume_validate_host(const void* buffer, uint64_t size) {
  if (buffer == nullptr) return kVolumeValidationInvalid;
  const char* at = static_cast<const char*>(buffer);
  uint64_t remaining = size;
  do {
    uint64_t grid_size = 0;
    const int32_t status = validate_grid(at, remaining, grid_size);
    if (status != kVolumeValidationSuccess) return status;
    at += grid_size;
    remaining -= grid_size;
  } while (remaining >= sizeof(nanovdb::GridData));
  return kVolumeValidationSuccess;
}
}
