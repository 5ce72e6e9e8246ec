// The sparse volume handle: one NanoVDB grid buffer known to the native volume library under the
// handle's id. Volumes are held by shared pointers, so that a volume made from the next grid of
// a buffer can keep the volume it came from (and the buffer that one reads) alive.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ruzu/array.h"
#include "ruzu/device.h"
#include "ruzu/dtype.h"

namespace rz::geometry {

// What an allocation reserves for in-place rebuilds: any capacity given, or `rebuildable`,
// makes the volume rebuildable. Capacities left out default to the one before them (the first
// to the number of points). `status` (uint32, on the volume's device) receives the build's
// REBUILD_* flags.
struct VolumeRebuildRequest {
  bool rebuildable = false;
  std::optional<int64_t> max_active_voxels;  // voxel volumes only
  std::optional<int64_t> max_leaf_nodes;     // "max_tiles" for tile volumes
  std::optional<int64_t> max_lower_nodes;
  std::optional<int64_t> max_upper_nodes;
  std::optional<array_base> status;
};

class Volume : public std::enable_shared_from_this<Volume> {
 public:
  // Sampling modes.
  static constexpr int32_t CLOSEST = 0;
  static constexpr int32_t LINEAR = 1;
  static constexpr int32_t NANOVDB_LEAF_TABLE_COUNT = 512;
  static constexpr int32_t NANOVDB_NAME_SIZE = 256;

  // Rebuild status codes, one bit each.
  static constexpr int32_t REBUILD_SUCCESS = 0;
  static constexpr int32_t REBUILD_LEAF_CAPACITY_EXCEEDED = 1;
  static constexpr int32_t REBUILD_LOWER_CAPACITY_EXCEEDED = 2;
  static constexpr int32_t REBUILD_UPPER_CAPACITY_EXCEEDED = 4;
  static constexpr int32_t REBUILD_VOXEL_CAPACITY_EXCEEDED = 8;
  static constexpr int32_t REBUILD_INVALID_INPUT = 16;

  // Capacity metadata for a volume allocated with rebuild support: reserved storage, not the
  // currently active topology.
  struct RebuildInfo {
    std::optional<std::string> kind;  // "tiles", "voxels", or none when not rebuildable
    uint64_t max_voxel_count = 0;
    uint64_t max_leaf_node_count = 0;
    uint64_t max_lower_node_count = 0;
    uint64_t max_upper_node_count = 0;
    bool operator==(const RebuildInfo&) const = default;
  };

  // Active topology statistics from the current grid metadata.
  struct ActiveStats {
    uint64_t voxel_count = 0;
    uint32_t leaf_node_count = 0;
    uint32_t lower_node_count = 0;
    uint32_t upper_node_count = 0;
    bool operator==(const ActiveStats&) const = default;
  };

  // Grid metadata.
  struct GridInfo {
    std::string name;
    uint64_t size_in_bytes = 0;
    uint32_t grid_index = 0;
    uint32_t grid_count = 0;
    std::string type_str;
    vec3f translation;
    mat33f transform_matrix;
  };

  // Metadata for a supplemental data array.
  struct FeatureArrayInfo {
    std::string name;
    uint64_t ptr = 0;
    uint32_t value_size = 0;
    uint64_t value_count = 0;
    std::string type_str;
  };

  // A voxel size: one for all axes or one per axis.
  using VoxelSize = std::variant<double, std::vector<double>>;
  // The index-to-world map for the native calls: the row-major 3x3 matrix and the translation.
  using TransformBuffers = std::pair<std::array<float, 9>, std::array<float, 3>>;
  // Background values of the grid types the allocators make.
  using BgValue = std::variant<int32, uint32, int64, float, double, vec3f, vec3d, vec4f, vec4d>;

  // An empty handle: no id and no device.
  Volume();
  // A volume over the NanoVDB grid buffer in `data` (bytes), copied by the native side when
  // `copy` is set and read in place otherwise. Throws RuntimeFailure "Failed to create volume from
  // input array" when the native side refuses it.
  explicit Volume(const array_base& data, bool copy = true);
  ~Volume();
  Volume(const Volume&) = delete;
  Volume& operator=(const Volume&) = delete;

  // None before a native creation, 0 after a failed one.
  const std::optional<uint64_t>& id() const { return id_; }
  bool has_device() const { return device_ != nullptr; }
  const Device& device() const;

  // The grid buffer as a one-dimensional uint8 view (valid while the volume lives).
  rz::array<uint8> array() const;
  uint32_t get_tile_count() const;
  uint64_t get_voxel_count() const;
  // Index-space coordinates of the tiles (voxels), into `out` when given. Throws RuntimeFailure
  // "Invalid Volume" for a failed volume and the 'out' messages for an unsuitable array.
  array_base get_tiles(const array_base* out = nullptr) const;
  array_base get_voxels(const array_base* out = nullptr) const;
  ActiveStats get_active_stats() const;
  std::array<float, 3> get_voxel_size() const;

  // Throws RuntimeFailure "Invalid volume" when the native side knows no grid under the id.
  GridInfo get_grid_info() const;
  // Reads a 256-byte NanoVDB name field; RuntimeFailure "Invalid NanoVDB name" without a zero byte.
  static std::string decode_nvdb_name(const char* name_ptr);
  // The grid's value type, none for index grids and types without a value type.
  std::optional<DType> dtype() const;
  bool is_index() const;
  bool is_rebuildable() const { return rebuild_info_.kind.has_value(); }
  const RebuildInfo& get_rebuild_info() const { return rebuild_info_; }

  uint64_t get_feature_array_count() const;
  // Throws RuntimeFailure "Invalid feature array" for an index with no array.
  FeatureArrayInfo get_feature_array_info(uint32_t feature_index) const;
  // The feature data as a one-dimensional array of `dtype` (deduced when none) aliasing the
  // grid buffer.
  array_base feature_array(uint32_t feature_index, const DType* dtype = nullptr) const;

  // A volume reading the grid buffer at `grid_ptr` in place (`buffer_size` 0: the first grid's
  // own size) on `device` (the default device when null).
  static std::shared_ptr<Volume> load_from_address(uint64_t grid_ptr, uint64_t buffer_size = 0,
                                                   const Device* device = nullptr);
  // The volume over the next grid of this volume's buffer, or null after the last one. The
  // volume must be held by a shared pointer.
  std::shared_ptr<Volume> load_next_grid();
  const std::shared_ptr<Volume>& previous_grid() const { return previous_grid_; }

  // Three positive finite sizes. Throws InvalidValue "voxel_size must be a scalar or a 3-element
  // sequence, got length N" and "All voxel_size components must be finite and positive, got
  // (x, y, z)".
  static std::array<double, 3> normalize_voxel_size(const VoxelSize& voxel_size);
  // Exactly one of `voxel_size` (a diagonal matrix) and `transform` gives the matrix.
  static TransformBuffers fill_transform_buffers(const std::optional<VoxelSize>& voxel_size,
                                                 const vec3f& translation,
                                                 const std::optional<mat33f>& transform);
  // The buffers of this volume's own grid transform.
  TransformBuffers grid_transform_buffers() const;

  using RebuildRequest = VolumeRebuildRequest;

  // A volume whose active tiles are the 8x8x8 tiles holding a point of `tile_points` (1-D vec3i
  // or vec3f, or n-by-3 int32 or float32; integers are index coordinates, floats world
  // positions), every voxel at `bg_value` (an index grid without one), on `device` (the default
  // device when null). Points whose `point_mask` entry is 0 are left out.
  static std::shared_ptr<Volume> allocate_by_tiles(
      const array_base& tile_points, const std::optional<VoxelSize>& voxel_size = std::nullopt,
      const std::optional<BgValue>& bg_value = BgValue(0.0f),
      const vec3f& translation = vec3f(0.0f, 0.0f, 0.0f), const Device* device = nullptr,
      const std::optional<mat33f>& transform = std::nullopt,
      const std::optional<array_base>& point_mask = std::nullopt,
      const RebuildRequest& rebuild = {});
  // An index grid whose active voxels are those holding a point of `voxel_points` (the layouts
  // of allocate_by_tiles), numbered in the on-index way.
  static std::shared_ptr<Volume> allocate_by_voxels(
      const array_base& voxel_points, const std::optional<VoxelSize>& voxel_size = std::nullopt,
      const vec3f& translation = vec3f(0.0f, 0.0f, 0.0f), const Device* device = nullptr,
      const std::optional<mat33f>& transform = std::nullopt,
      const std::optional<array_base>& point_mask = std::nullopt,
      const RebuildRequest& rebuild = {});

  // Replaces the active topology of a rebuildable volume in place from new points (keeping its
  // id, device and transform). The outcome goes only to `status` (REBUILD_* flags), which is
  // returned. Throws RuntimeFailure "Volume is not rebuildable" and the argument messages.
  std::optional<array_base> rebuild(const array_base& points,
                                    const std::optional<array_base>& status = std::nullopt,
                                    const std::optional<array_base>& point_mask = std::nullopt);
  std::optional<array_base> rebuild_tiles(
      const array_base& tile_points, const std::optional<array_base>& status = std::nullopt,
      const std::optional<array_base>& point_mask = std::nullopt);
  std::optional<array_base> rebuild_voxels(
      const array_base& voxel_points, const std::optional<array_base>& status = std::nullopt,
      const std::optional<array_base>& point_mask = std::nullopt);

  // Whether `a` is contiguous, of a scalar type named in `scalar_types`, and one point of
  // `vec_length` components per element (1-D) or per row of scalars (2-D, n-by-vec_length).
  static bool is_contiguous_vec_like_array(const array_base& a, int64_t vec_length,
                                           const std::vector<std::string>& scalar_types);
  // `value` (or `fallback` when none) as a count from 1 to 4294967295. Throws WrongType "<name>
  // must be an integer" for neither, InvalidValue "<name> must be positive, got N" and "<name>
  // must fit in uint32, got N"; `text` is N's decimal text when given.
  static uint32_t rebuild_capacity(std::optional<int64_t> value, std::optional<int64_t> fallback,
                                   const std::string& name, const std::string& text = "");
  // Throws RuntimeFailure "status must be a Ruzu array with dtype uint32 and at least one element"
  // and "status must be on device D"; returns `status` itself.
  static const array_base& rebuild_status_array(const array_base& status, const Device& device);
  // None, the mask, or its copy on `device`. Throws RuntimeFailure "point_mask must be a contiguous
  // 1D Ruzu array with dtype int32" and "point_mask must have at least N entries".
  static std::optional<array_base> point_mask_array(const std::optional<array_base>& point_mask,
                                                    int64_t point_count, const Device& device);

  // A volume whose tiles cover the inclusive box from `min` to `max` (world coordinates when
  // `points_in_world_space`); an index grid without `bg_value`.
  static std::shared_ptr<Volume> allocate(const std::array<double, 3>& min,
                                          const std::array<double, 3>& max,
                                          const VoxelSize& voxel_size,
                                          const std::optional<BgValue>& bg_value = BgValue(0.0f),
                                          const vec3f& translation = vec3f(0.0f, 0.0f, 0.0f),
                                          bool points_in_world_space = false,
                                          const Device* device = nullptr);

  // A volume holding the dense `ndarray` (three-dimensional float32 or int32 values, or
  // three-dimensional vec3f / four-dimensional n-by-m-by-l-by-3 float32 vectors): element
  // [i, j, k] is voxel (i, j, k) at world position min_world + (i, j, k) * voxel size. The
  // box is padded to whole tiles with `bg_value`, whose type (float, int32 or vec3f) decides the
  // grid's value type.
  static std::shared_ptr<Volume> load_from_numpy(const array_base& ndarray,
                                                 const vec3f& min_world = vec3f(0.0f, 0.0f, 0.0f),
                                                 const VoxelSize& voxel_size = 1.0,
                                                 const BgValue& bg_value = 0.0f,
                                                 const Device* device = nullptr);

  // Reads a NanoVDB file held in `bytes` into a new volume (with its own copy of the grids) on
  // `device` (the default device when null).
  static std::shared_ptr<Volume> load_from_nvdb(std::span<const uint8_t> bytes,
                                                const Device* device = nullptr);
  static std::shared_ptr<Volume> load_from_nvdb(const std::filesystem::path& path,
                                                const Device* device = nullptr);
  // Writes every grid of the buffer to a NanoVDB file; `codec` is "none", "zip" or "blosc".
  // Returns `path`.
  const std::filesystem::path& save_to_nvdb(const std::filesystem::path& path,
                                            const std::string& codec = "none") const;

 private:
  uint64_t native_id() const;
  void check_valid() const;
  array_base coordinates(uint64_t count, const array_base* out, bool tiles) const;

  // The background value's bytes and NanoVDB type name, kept for rebuilds of value grids.
  struct RebuildBackground {
    std::vector<uint8_t> bytes;
    std::string type;
  };
  std::optional<array_base> rebuild_with(const array_base& points,
                                         const std::optional<array_base>& status,
                                         const std::optional<array_base>& point_mask, bool voxels);

  std::optional<uint64_t> id_;
  const Device* device_ = nullptr;
  RebuildInfo rebuild_info_;
  std::optional<RebuildBackground> rebuild_bg_;
  std::shared_ptr<Volume> previous_grid_;
};

// The value type of a NanoVDB type string, none when it has none.
std::optional<DType> nvdb_type_to_dtype(const std::string& type_str);
// Whether the NanoVDB type string names an index grid.
bool nvdb_is_index_type(const std::string& type_str);

}  // namespace rz::geometry
