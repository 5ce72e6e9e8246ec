// Volumes made from tile points or boxes, and the index-to-world buffers they are made with.
#include <nanovdb/NanoVDB.h>

#include <cmath>
#include <cstring>
#include <sstream>

#include "ruzu/errors.h"
#include "ruzu/geometry/volume.h"
#include "ruzu/geometry/volume_native.h"
#include "ruzu/runtime.h"
#include "volume_points.h"

namespace rz::geometry {

namespace {

// Python's text of a float: 1.0, 0.5, nan, inf.
std::string float_text(double v) {
  // NaN and infinity are handled first because their text has neither a point nor an "e", and the
  // suffix step would turn "inf" into "inf.0".
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  std::ostringstream out;
  out.precision(17);
  out << v;
  std::string text = out.str();
  // 1.0 streams as "1" and becomes "1.0", while 1e+20 already contains an "e" and stays as it is.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// A background value as raw bytes, with the type name the native builders look up. The name points
// at a string literal, so it needs no owner. The default state, with no bytes, is used when no
// background is given.
struct TypedValue {
  std::vector<uint8_t> bytes;
  const char* nvdb_type = "";
};

// The names are picked by variant index, so their order must follow the alternatives of BgValue.
// The native side checks the name against the byte count, which would not catch a swap of two
// types of equal size, such as int32 and uint32.
TypedValue typed_background(const Volume::BgValue& bg) {
  static const char* const names[] = {"int32", "uint32", "int64", "float", "double",
                                      "Vec3f", "Vec3d",  "Vec4f", "Vec4d"};
  return std::visit(
      [&](const auto& v) {
        TypedValue out{std::vector<uint8_t>(sizeof(v)), names[bg.index()]};
        std::memcpy(out.bytes.data(), &v, sizeof(v));
        return out;
      },
      bg);
}

// Writes the dense values (row-major S0 x S1 x S2, in host memory) into the voxels of the
// grid's leaves that lie inside the dense box.
template <class T, class V>
void copy_dense(void* grid_buffer, const std::vector<V>& values, const Dims& extent) {
  // The cast is unchecked: T must be the value type the grid was built with, as it also fixes the
  // distance that ++leaf moves.
  auto* grid = static_cast<nanovdb::NanoGrid<T>*>(grid_buffer);
  auto& tree = grid->tree();
  auto* leaf = tree.template getFirstNode<0>();
  for (uint32_t l = 0; l < tree.nodeCount(0); ++l, ++leaf) {
    const nanovdb::Coord o = leaf->origin();
    for (uint32_t n = 0; n < 512; ++n) {
      // The offset packs three 3-bit coordinates with the last axis fastest. For n = 75 this gives
      // 75 >> 6 = 1, (75 >> 3) & 7 = 1 and 75 & 7 = 3, so the voxel is the leaf origin plus (1, 1,
      // 3).
      const int32_t i = o[0] + int32_t(n >> 6), j = o[1] + int32_t((n >> 3) & 7),
                    k = o[2] + int32_t(n & 7);
      // Leaves cover whole 8x8x8 blocks, so they reach past an extent that is not a multiple of 8.
      // Those voxels keep the value the build gave them.
      if (i < 0 || j < 0 || k < 0 || i >= extent[0] || j >= extent[1] || k >= extent[2]) continue;
      // For an extent of (2, 3, 4), voxel (1, 2, 3) maps to (1 * 3 + 2) * 4 + 3 = 23, the last of
      // 24 values. The 64-bit start keeps large arrays from overflowing int32.
      const V& v = values[(int64_t(i) * extent[1] + j) * extent[2] + k];
      if constexpr (std::is_same_v<V, vec3f>) {
        // setValueOnly stores the value and leaves the voxel's active bit alone.
        leaf->setValueOnly(n, nanovdb::Vec3f(v[0], v[1], v[2]));
      } else {
        leaf->setValueOnly(n, v);
      }
    }
  }
}

// The reserved capacities of an allocation (all 0 when it is not rebuildable) and the status
// word its build reports to.
struct Capacities {
  uint32_t voxels = 0, leaves = 0, lower = 0, upper = 0;
  uint32_t* status = nullptr;
};

// Each limit left open gets the one before it as its default: points, then voxels (for voxel
// volumes), leaves, lower nodes and upper nodes. This is enough because a point adds at most one
// voxel, and a node exists only where it has a child. With 1000 points and max_leaf_nodes of 50,
// lower and upper nodes default to 50 as well.
Capacities capacities(const Volume::RebuildRequest& r, bool rebuildable, int64_t point_count,
                      bool voxels, const Device& device) {
  Capacities c;
  if (!rebuildable) return c;
  // Without a status request the pointer stays null, which the native side accepts as "do not
  // report".
  if (r.status)
    c.status = static_cast<uint32_t*>(Volume::rebuild_status_array(*r.status, device).ptr());
  int64_t leaves_default = point_count;
  if (voxels) {
    c.voxels = Volume::rebuild_capacity(r.max_active_voxels, point_count, "max_active_voxels");
    leaves_default = c.voxels;
  }
  // Tile volumes expose the same leaf limit to callers as max_tiles, so the name in an error has
  // to follow the kind of volume.
  c.leaves = Volume::rebuild_capacity(r.max_leaf_nodes, leaves_default,
                                      voxels ? "max_leaf_nodes" : "max_tiles");
  c.lower = Volume::rebuild_capacity(r.max_lower_nodes, c.leaves, "max_lower_nodes");
  c.upper = Volume::rebuild_capacity(r.max_upper_nodes, c.lower, "max_upper_nodes");
  return c;
}

}  // namespace

// Allocates the tiles that cover the dense box, then writes the values straight into the leaves.
// Array element (0, 0, 0) lands on voxel (0, 0, 0), because min_world is both the lower corner and
// the grid's translation.
std::shared_ptr<Volume> Volume::load_from_numpy(const array_base& ndarray, const vec3f& min_world,
                                                const VoxelSize& voxel_size,
                                                const BgValue& bg_value, const Device* device) {
  const std::array<double, 3> size = normalize_voxel_size(voxel_size);
  const bool vector = std::holds_alternative<vec3f>(bg_value);
  const bool integer = std::holds_alternative<int32>(bg_value);
  if (!vector && !integer && !std::holds_alternative<float>(bg_value)) {
    throw WrongType("load_from_numpy takes a float, int32 or vec3f bg_value");
  }
  array_base dense = ndarray;
  // An (X, Y, Z, 3) float array is reread as (X, Y, Z) of vec3f. It is made contiguous first
  // because the view needs the three floats of a vector next to each other.
  if (vector && dense.ndim() == 4 && dense.shape()[3] == 3 && dense.dtype() == dtype_of<float>()) {
    dense = dense.contiguous()
                .view(dtype_of<vec3f>())
                .reshape({dense.shape()[0], dense.shape()[1], dense.shape()[2]});
  }
  const DType& expected =
      vector ? dtype_of<vec3f>() : (integer ? dtype_of<int32>() : dtype_of<float>());
  // The values are copied without conversion, so the dtype has to match the background's type
  // exactly.
  if (dense.ndim() != 3 || !(dense.dtype() == expected)) {
    throw WrongType("load_from_numpy needs a three-dimensional array of " + expected.name +
                    " values for this bg_value, got " + dense.str());
  }
  const Dims extent = dense.shape();
  std::array<double, 3> upper{};
  for (int a = 0; a < 3; ++a) {
    // The extent is rounded up to whole tiles: 10 becomes 16, and the upper corner falls on voxel
    // 15, in the second tile. An extent of 0 gives an upper corner at voxel -1, below the lower
    // one, so allocate finds no tiles and throws.
    const int64_t padded = (int64_t(extent[a]) + 7) / 8 * 8;
    upper[a] = min_world[a] + double(padded - 1) * size[a];
  }
  const std::array<double, 3> lower = {min_world[0], min_world[1], min_world[2]};
  std::shared_ptr<Volume> volume =
      allocate(lower, upper, std::vector<double>(size.begin(), size.end()), bg_value, min_world,
               true, device);
  // The leaves are written directly from the host below, so outstanding work on the device has to
  // finish first.
  volume->device().synchronize();
  void* grid = volume->array().ptr();
  // The template argument must agree with the background type passed to allocate, since copy_dense
  // casts the grid without checking.
  if (vector) {
    copy_dense<nanovdb::Vec3f>(grid, rz::array<vec3f>(dense).numpy(), extent);
  } else if (integer) {
    copy_dense<int32_t>(grid, rz::array<int32>(dense).numpy(), extent);
  } else {
    copy_dense<float>(grid, rz::array<float>(dense).numpy(), extent);
  }
  return volume;
}

// A scalar is repeated on three axes. The result is finite and positive, which callers rely on
// when they divide by it or use it as a matrix diagonal.
std::array<double, 3> Volume::normalize_voxel_size(const VoxelSize& voxel_size) {
  std::array<double, 3> size{};
  if (const double* v = std::get_if<double>(&voxel_size)) {
    size = {*v, *v, *v};
  } else {
    const auto& values = std::get<std::vector<double>>(voxel_size);
    if (values.size() != 3) {
      throw InvalidValue("voxel_size must be a scalar or a 3-element sequence, got length " +
                         std::to_string(values.size()));
    }
    size = {values[0], values[1], values[2]};
  }
  for (double c : size) {
    // isfinite has to be tested as well, because NaN <= 0.0 is false and would slip through the
    // second test alone.
    if (!std::isfinite(c) || c <= 0.0) {
      throw InvalidValue("All voxel_size components must be finite and positive, got (" +
                         float_text(size[0]) + ", " + float_text(size[1]) + ", " +
                         float_text(size[2]) + ")");
    }
  }
  return size;
}

// Produces the two float buffers the native builders take: a row-major 3x3 matrix and a
// translation. Exactly one of voxel_size and transform must be given. A voxel size of 0.5 becomes
// a matrix with 0.5 on the diagonal and zeros elsewhere.
Volume::TransformBuffers Volume::fill_transform_buffers(const std::optional<VoxelSize>& voxel_size,
                                                        const vec3f& translation,
                                                        const std::optional<mat33f>& transform) {
  TransformBuffers buffers{};
  if (!transform) {
    if (!voxel_size) throw InvalidValue("Either 'voxel_size' or 'transform' must be provided");
    const std::array<double, 3> s = normalize_voxel_size(*voxel_size);
    buffers.first = {float(s[0]), 0.0f, 0.0f, 0.0f, float(s[1]), 0.0f, 0.0f, 0.0f, float(s[2])};
  } else {
    if (voxel_size) throw InvalidValue("Only one of 'voxel_size' or 'transform' must be provided");
    std::memcpy(buffers.first.data(), &*transform, sizeof(float) * 9);
  }
  buffers.second = {translation[0], translation[1], translation[2]};
  return buffers;
}

// Reads the map back from the grid and passes it as the transform, so rotation or shear is kept as
// well as the voxel size.
Volume::TransformBuffers Volume::grid_transform_buffers() const {
  const GridInfo info = get_grid_info();
  return fill_transform_buffers(std::nullopt, info.translation, info.transform_matrix);
}

// Builds a volume whose leaves are the tiles holding the given points, with every voxel of those
// leaves covered. A background value makes a value grid and its absence an index grid.
std::shared_ptr<Volume> Volume::allocate_by_tiles(const array_base& tile_points,
                                                  const std::optional<VoxelSize>& voxel_size,
                                                  const std::optional<BgValue>& bg_value,
                                                  const vec3f& translation, const Device* device,
                                                  const std::optional<mat33f>& transform,
                                                  const std::optional<array_base>& point_mask,
                                                  const RebuildRequest& rebuild) {
  const Device& target = device != nullptr ? *device : get_device();
  if (!detail::is_point_array(tile_points)) {
    throw RuntimeFailure(detail::point_form_message("tile_points"));
  }
  // The native call gets raw pointers, so this local has to stay alive until the call returns; it
  // may own a fresh copy on the target device.
  const array_base points = tile_points.device() == target ? tile_points : tile_points.to(target);
  auto volume = std::make_shared<Volume>();
  // Set before the id, because the destructor reads device_ once the id is non-zero.
  volume->device_ = &target;
  const TransformBuffers buffers = fill_transform_buffers(voxel_size, translation, transform);
  // Naming one of these capacities is enough to ask for a rebuildable volume, even when the flag
  // is off.
  const bool rebuildable = rebuild.rebuildable || rebuild.max_leaf_nodes ||
                           rebuild.max_lower_nodes || rebuild.max_upper_nodes;
  const Capacities c = capacities(rebuild, rebuildable, points.shape()[0], false, target);
  const std::optional<array_base> mask = point_mask_array(point_mask, points.shape()[0], target);
  const detail::NativePoints in = detail::native_points(points, mask, target);
  // No background value makes an index grid.
  const TypedValue value = bg_value ? typed_background(*bg_value) : TypedValue{};
  const auto size = static_cast<uint32_t>(value.bytes.size());
  volume->id_ =
      !bg_value
          ? detail::call_native(target, rz_volume_index_from_tiles_host,
                                rz_volume_index_from_tiles_device, in.points, in.count, in.mask,
                                buffers.first.data(), buffers.second.data(), in.world_space,
                                rebuildable, c.leaves, c.lower, c.upper, c.status)
          : detail::call_native(target, rz_volume_from_tiles_host, rz_volume_from_tiles_device,
                                in.points, in.count, in.mask, buffers.first.data(),
                                buffers.second.data(), in.world_space, value.bytes.data(), size,
                                value.nvdb_type, rebuildable, c.leaves, c.lower, c.upper, c.status);
  if (*volume->id_ == 0) throw RuntimeFailure("Failed to create volume");
  if (rebuildable) {
    // The cast comes before the multiplication because 8388608 leaves of 512 voxels already reach
    // 2^32.
    volume->rebuild_info_ = RebuildInfo{"tiles", uint64_t(c.leaves) * NANOVDB_LEAF_TABLE_COUNT,
                                        c.leaves, c.lower, c.upper};
    // The background is kept as bytes and type name, the form in which the native side takes it.
    // Index volumes have none to keep.
    if (bg_value) volume->rebuild_bg_ = RebuildBackground{value.bytes, value.nvdb_type};
  }
  return volume;
}

// Works like allocate_by_tiles, but activates just the voxels that hold points. The result is an
// on-index grid, so there is no background value, and the voxel capacity is a limit of its own
// instead of following from the leaves.
std::shared_ptr<Volume> Volume::allocate_by_voxels(const array_base& voxel_points,
                                                   const std::optional<VoxelSize>& voxel_size,
                                                   const vec3f& translation, const Device* device,
                                                   const std::optional<mat33f>& transform,
                                                   const std::optional<array_base>& point_mask,
                                                   const RebuildRequest& rebuild) {
  const Device& target = device != nullptr ? *device : get_device();
  if (!detail::is_point_array(voxel_points)) {
    throw RuntimeFailure(detail::point_form_message("voxel_points"));
  }
  const array_base points =
      voxel_points.device() == target ? voxel_points : voxel_points.to(target);
  auto volume = std::make_shared<Volume>();
  volume->device_ = &target;
  const TransformBuffers buffers = fill_transform_buffers(voxel_size, translation, transform);
  const bool rebuildable = rebuild.rebuildable || rebuild.max_active_voxels ||
                           rebuild.max_leaf_nodes || rebuild.max_lower_nodes ||
                           rebuild.max_upper_nodes;
  const Capacities c = capacities(rebuild, rebuildable, points.shape()[0], true, target);
  const std::optional<array_base> mask = point_mask_array(point_mask, points.shape()[0], target);
  const detail::NativePoints in = detail::native_points(points, mask, target);
  volume->id_ = detail::call_native(
      target, rz_volume_from_active_voxels_host, rz_volume_from_active_voxels_device, in.points,
      in.count, in.mask, buffers.first.data(), buffers.second.data(), in.world_space, rebuildable,
      c.voxels, c.leaves, c.lower, c.upper, c.status);
  if (*volume->id_ == 0) throw RuntimeFailure("Failed to create volume");
  if (rebuildable)
    volume->rebuild_info_ = RebuildInfo{"voxels", c.voxels, c.leaves, c.lower, c.upper};
  return volume;
}

// Turns a box into the list of tiles it touches and allocates those. Both corners are inclusive:
// index corners 0 and 8 on an axis give tiles 0 and 1.
std::shared_ptr<Volume> Volume::allocate(const std::array<double, 3>& min,
                                         const std::array<double, 3>& max,
                                         const VoxelSize& voxel_size,
                                         const std::optional<BgValue>& bg_value,
                                         const vec3f& translation, bool points_in_world_space,
                                         const Device* device) {
  const std::array<double, 3> size = normalize_voxel_size(voxel_size);
  std::array<int32_t, 3> lo{}, hi{};
  for (int a = 0; a < 3; ++a) {
    double l = min[a], h = max[a];
    if (points_in_world_space) {
      // Corners are float32 values; nearbyint rounds halves to even.
      l = std::nearbyint((double(float(l)) - translation[a]) / double(float(size[a])));
      h = std::nearbyint((double(float(h)) - translation[a]) / double(float(size[a])));
    }
    // Truncation towards zero, then floor division by the tile edge.
    const auto floor_div = [](int32_t v) { return v >= 0 ? v / 8 : -((-v + 7) / 8); };
    lo[a] = floor_div(static_cast<int32_t>(l));
    hi[a] = floor_div(static_cast<int32_t>(h));
  }
  std::vector<vec3i> tiles;
  for (int32_t i = lo[0]; i <= hi[0]; ++i) {
    for (int32_t j = lo[1]; j <= hi[1]; ++j) {
      // A tile is named by its lowest voxel in integer index coordinates, so tile (1, 0, -1) is
      // passed as the point (8, 0, -8).
      for (int32_t k = lo[2]; k <= hi[2]; ++k) tiles.push_back(vec3i(8 * i, 8 * j, 8 * k));
    }
  }
  // This happens when a lower corner lies above its upper corner on some axis, since one of the
  // loops then does not run.
  if (tiles.empty()) {
    throw RuntimeFailure(
        "tile_points must be contiguous and either a 1D Ruzu array of vec3f or vec3i or a 2D "
        "n-by-3 array of int32 or float32.");
  }
  const Device& target = device != nullptr ? *device : get_device();
  const rz::array<vec3i> points = from_values<vec3i>(std::span<const vec3i>(tiles), &target);
  // The translation goes into the grid's map only; the points are already index coordinates and
  // are not shifted by it.
  return allocate_by_tiles(points, std::vector<double>(size.begin(), size.end()), bg_value,
                           translation, &target);
}

}  // namespace rz::geometry
