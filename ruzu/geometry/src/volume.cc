/*
 * Wraps a NanoVDB grid held by the native volume registry and turns its header, leaves and
 * supplemental arrays into typed arrays and structs. A volume is a device plus an id, which is the
 * address of the grid's buffer; an unset id means no native grid and 0 means creation failed.
 * Queries hand the id to native functions that fill local variables, then decode the fixed-size
 * strings and check the result. Grids stored back to back in one buffer are walked with
 * load_next_grid, where the later volume keeps a reference to the earlier one.
 */
#include "ruzu/geometry/volume.h"

#include <cstring>
#include <map>

#include "ruzu/errors.h"
#include "ruzu/geometry/volume_native.h"
#include "ruzu/runtime.h"

namespace rz::geometry {

namespace {

// Built on the first call and shared afterwards. Index grid names are absent, so looking up
// "OnIndex" finds nothing and dtype() is empty for such a grid.
const std::map<std::string, DType>& nvdb_types() {
  static const std::map<std::string, DType> table = {
      {"float", dtype_of<float>()},   {"double", dtype_of<double>()},
      {"int16", dtype_of<int16>()},   {"int32", dtype_of<int32>()},
      {"int64", dtype_of<int64>()},   {"Vec3f", dtype_of<vec3f>()},
      {"Vec3d", dtype_of<vec3d>()},   {"Half", dtype_of<half>()},
      {"uint32", dtype_of<uint32>()}, {"bool", dtype_of<bool>()},
      {"Vec4f", dtype_of<vec4f>()},   {"Vec4d", dtype_of<vec4d>()},
      {"Vec3u8", dtype_of<vec3ub>()}, {"Vec3u16", dtype_of<vec3us>()},
      {"uint8", dtype_of<uint8>()},
  };
  return table;
}

// A type-string buffer up to its first zero byte, or all 16 bytes when it has none.
std::string decode_type_string(const char (&buffer)[16]) {
  return std::string(buffer, strnlen(buffer, sizeof(buffer)));
}

}  // namespace

std::optional<DType> nvdb_type_to_dtype(const std::string& type_str) {
  const auto& table = nvdb_types();
  const auto it = table.find(type_str);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

bool nvdb_is_index_type(const std::string& type_str) {
  return type_str == "Index" || type_str == "OnIndex" || type_str == "IndexMask" ||
         type_str == "OnIndexMask";
}

Volume::Volume() = default;

// The last native argument is the owner flag, passed as false. Without `copy` the volume therefore
// borrows the caller's memory, which has to outlive it.
Volume::Volume(const array_base& data, bool copy) : device_(&data.device()) {
  void* buffer = data.ptr();
  const auto size = static_cast<uint64_t>(data.size());
  id_ = device_->is_cpu() ? rz_volume_create_host(buffer, size, copy, false)
                          : rz_volume_create_device(const_cast<void*>(device_->context()), buffer,
                                                    size, copy, false);
  // The id is 0 for a null buffer, a wrong magic number, a size below what the grid header states,
  // or a buffer that is registered already.
  if (*id_ == 0) throw RuntimeFailure("Failed to create volume from input array");
}

Volume::~Volume() {
  // An unset id and a 0 id both leave nothing registered. This test also comes before device_ is
  // read, because a default-constructed volume has no device.
  if (!id_ || *id_ == 0) return;
  if (device_->is_cpu()) {
    rz_volume_destroy_host(*id_);
  } else {
    rz_volume_destroy_device(*id_);
  }
}

const Device& Volume::device() const {
  if (device_ == nullptr) throw RuntimeFailure("Volume has no device");
  return *device_;
}

// An unset id throws here, while a 0 id passes through and matches no record on the native side.
uint64_t Volume::native_id() const {
  if (!id_) throw WrongType("Volume has no native grid");
  return *id_;
}

// Rejects a failed creation but lets an unset id pass, so callers that go on to native_id() get
// its WrongType for that case.
void Volume::check_valid() const {
  if (id_ && *id_ == 0) throw RuntimeFailure("Invalid Volume");
}

// The array is a view of the registered buffer, so it must not be used after the volume is gone.
// Its length is the registered size, which exceeds this grid's own size when further grids follow
// in the buffer.
rz::array<uint8> Volume::array() const {
  void* buffer = nullptr;
  uint64_t size = 0;
  rz_volume_get_buffer_info(native_id(), &buffer, &size);
  return rz::array<uint8>(static_cast<uint8*>(buffer), {static_cast<int64_t>(size)}, device());
}

uint32_t Volume::get_tile_count() const {
  uint32_t tiles = 0;
  uint64_t voxels = 0;
  rz_volume_get_tile_and_voxel_count(native_id(), &tiles, &voxels);
  return tiles;
}

uint64_t Volume::get_voxel_count() const {
  uint32_t tiles = 0;
  uint64_t voxels = 0;
  rz_volume_get_tile_and_voxel_count(native_id(), &tiles, &voxels);
  return voxels;
}

// The native writers put three int32 per row and take no length, so the checks on `out` keep the
// write inside its memory. Rows past `count` are left as they were.
array_base Volume::coordinates(uint64_t count, const array_base* out, bool tiles) const {
  array_base result;
  if (out == nullptr) {
    result = empty<int32>({static_cast<int64_t>(count), 3}, &device());
  } else {
    if (!(out->device() == device()) || out->ndim() < 1 ||
        static_cast<uint64_t>(out->shape()[0]) < count) {
      throw RuntimeFailure("'out' array must an array with at least " + std::to_string(count) +
                           " rows on device " + device().alias());
    }
    if (!is_contiguous_vec_like_array(*out, 3, {"int32"})) {
      throw RuntimeFailure(
          "'out' must be a contiguous 1D array with type vec3i or a 2D array of type int32 with "
          "shape (N, 3) ");
    }
    result = *out;
  }
  const uint64_t id = native_id();
  if (device().is_cpu()) {
    (tiles ? rz_volume_get_tiles_host : rz_volume_get_voxels_host)(id, result.ptr());
  } else {
    (tiles ? rz_volume_get_tiles_device : rz_volume_get_voxels_device)(id, result.ptr());
  }
  return result;
}

array_base Volume::get_tiles(const array_base* out) const {
  check_valid();
  return coordinates(get_tile_count(), out, true);
}

array_base Volume::get_voxels(const array_base* out) const {
  check_valid();
  return coordinates(get_voxel_count(), out, false);
}

// These numbers are read from the tree header, whereas get_voxel_count adds up the leaf masks.
Volume::ActiveStats Volume::get_active_stats() const {
  ActiveStats stats;
  rz_volume_get_active_stats(native_id(), &stats.voxel_count, &stats.leaf_node_count,
                             &stats.lower_node_count, &stats.upper_node_count);
  return stats;
}

std::array<float, 3> Volume::get_voxel_size() const {
  check_valid();
  std::array<float, 3> size{0.0f, 0.0f, 0.0f};
  rz_volume_get_voxel_size(native_id(), &size[0], &size[1], &size[2]);
  return size;
}

std::string Volume::decode_nvdb_name(const char* name_ptr) {
  const size_t length = strnlen(name_ptr, NANOVDB_NAME_SIZE);
  // A full-length result means no terminator was found within the name field.
  if (length == static_cast<size_t>(NANOVDB_NAME_SIZE)) {
    throw RuntimeFailure("Invalid NanoVDB name");
  }
  return std::string(name_ptr, length);
}

Volume::GridInfo Volume::get_grid_info() const {
  uint64_t size = 0;
  uint32_t index = 0;
  uint32_t count = 0;
  float translation[3] = {};
  float transform[9] = {};
  char type_str[16] = {};
  // The returned name doubles as the success flag: it is null when the id is not registered, and
  // the outputs are then unfilled. It points into the grid's buffer, so it is copied into an owned
  // string below.
  const char* name =
      rz_volume_get_grid_info(native_id(), &size, &index, &count, translation, transform, type_str);
  if (name == nullptr) throw RuntimeFailure("Invalid volume");
  GridInfo info;
  info.name = decode_nvdb_name(name);
  info.size_in_bytes = size;
  info.grid_index = index;
  info.grid_count = count;
  info.type_str = decode_type_string(type_str);
  std::memcpy(&info.translation, translation, sizeof(translation));
  std::memcpy(&info.transform_matrix, transform, sizeof(transform));
  return info;
}

std::optional<DType> Volume::dtype() const { return nvdb_type_to_dtype(get_grid_info().type_str); }

bool Volume::is_index() const { return nvdb_is_index_type(get_grid_info().type_str); }

uint64_t Volume::get_feature_array_count() const {
  return rz_volume_get_blind_data_count(native_id());
}

Volume::FeatureArrayInfo Volume::get_feature_array_info(uint32_t feature_index) const {
  void* data = nullptr;
  uint64_t count = 0;
  uint32_t size = 0;
  char type_str[16] = {};
  const char* name =
      rz_volume_get_blind_data_info(native_id(), feature_index, &data, &count, &size, type_str);
  if (name == nullptr || data == nullptr) throw RuntimeFailure("Invalid feature array");
  return FeatureArrayInfo{decode_nvdb_name(name), reinterpret_cast<uint64_t>(data), size, count,
                          decode_type_string(type_str)};
}

array_base Volume::feature_array(uint32_t feature_index, const DType* dtype) const {
  const FeatureArrayInfo info = get_feature_array_info(feature_index);
  // Without an explicit dtype the stored type decides, and a type that has no entry in the table
  // is shown as bytes.
  const DType type =
      dtype != nullptr ? *dtype : nvdb_type_to_dtype(info.type_str).value_or(dtype_of<uint8>());
  uint64_t count = info.value_count;
  uint64_t size = info.value_size;
  const auto t = static_cast<uint64_t>(type.size);
  // A one-byte dtype sees the values as raw bytes: 10 values of 12 bytes become 120 elements.
  if (t == 1) {
    count *= size;
    size = 1;
  } else if (size == 1 && count % t == 0) {
    // Byte data can be seen as a wider type when it divides evenly: 48 bytes as vec3f give 4
    // elements of 12 bytes. With 50 bytes nothing changes here and the size check below throws.
    size = t;
    count /= t;
  }
  if (t != size) {
    throw RuntimeFailure("Cannot cast feature data of size " + std::to_string(size) +
                         " to array dtype " + type.name);
  }
  return array_base::wrap(reinterpret_cast<void*>(info.ptr), type, {static_cast<int64_t>(count)},
                          device());
}

std::shared_ptr<Volume> Volume::load_from_address(uint64_t grid_ptr, uint64_t buffer_size,
                                                  const Device* device) {
  runtime();
  if (grid_ptr == 0) throw RuntimeFailure("Invalid grid buffer pointer");
  void* existing = nullptr;
  uint64_t existing_size = 0;
  // Ids are buffer addresses, so using grid_ptr as an id tells whether a volume is registered
  // there. An unknown id leaves `existing` null.
  rz_volume_get_buffer_info(grid_ptr, &existing, &existing_size);
  if (existing != nullptr) {
    throw RuntimeFailure(
        "A Ruzu Volume has already been created for this grid, aliasing it is not possible.");
  }
  const rz::array<uint8> bytes(reinterpret_cast<uint8*>(grid_ptr),
                               {static_cast<int64_t>(buffer_size)},
                               device != nullptr ? *device : get_device());
  // Nothing is copied, so the memory at grid_ptr must stay valid as long as the volume exists.
  return std::make_shared<Volume>(bytes, false);
}

std::shared_ptr<Volume> Volume::load_next_grid() {
  const GridInfo grid = get_grid_info();
  const rz::array<uint8> buffer = array();
  // The widening keeps index + 1 from wrapping. With 3 grids, index 2 gives 3 >= 3 and the walk
  // ends.
  if (uint64_t(grid.grid_index) + 1 >= grid.grid_count) return nullptr;
  if (buffer.capacity() <= grid.size_in_bytes) return nullptr;
  std::shared_ptr<Volume> self = weak_from_this().lock();
  if (!self) throw RuntimeFailure("load_next_grid needs a volume held by a shared pointer");
  // The next volume is registered with all the bytes that remain, so calling load_next_grid on it
  // can reach the grid after it. While it lives, a second call here throws, because its address is
  // registered.
  const uint64_t next = reinterpret_cast<uint64_t>(buffer.ptr()) + grid.size_in_bytes;
  std::shared_ptr<Volume> volume =
      load_from_address(next, buffer.capacity() - grid.size_in_bytes, &device());
  // The next grid lies inside this volume's buffer, so it holds a reference that keeps an owned
  // buffer from being freed under it.
  volume->previous_grid_ = std::move(self);
  return volume;
}

}  // namespace rz::geometry
