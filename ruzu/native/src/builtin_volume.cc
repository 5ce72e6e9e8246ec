#include "ruzu/native/builtin_volume.h"

#include <cmath>
#include <limits>

#define PNANOVDB_C
#include <nanovdb/PNanoVDB.h>

namespace rz {
namespace {

// Grid types of the on-index numbering, which the NanoVDB headers here predate. Their root and
// internal nodes are laid out as those of the index grid (type 19); their leaves hold the first
// value index and seven 9-bit counts of the active voxels before the value mask's words 1 to 7.
constexpr uint32_t kGridTypeOnIndex = 20;
constexpr uint32_t kGridTypeIndexMask = 21;
constexpr uint32_t kGridTypeOnIndexMask = 22;
constexpr uint32_t kLeafOffValueMask = 16;
constexpr uint32_t kLeafOffFirstIndex = 80;
constexpr uint32_t kLeafOffPrefixSum = 88;

bool is_on_index_family(uint32_t grid_type) {
  return grid_type >= kGridTypeOnIndex && grid_type <= kGridTypeOnIndexMask;
}

// The buffer, grid and root of a volume id.
struct volume {
  pnanovdb_buf_t buf;
  pnanovdb_grid_handle_t grid;
  uint32_t grid_type;
  uint32_t node_type;  // the grid type whose node layout NanoVDB's accessors walk

  explicit volume(uint64_t id) {
    buf = pnanovdb_make_buf(reinterpret_cast<uint32_t*>(id), 0);
    grid.address.byte_offset = 0;
    grid_type = pnanovdb_grid_get_grid_type(buf, grid);
    node_type = is_on_index_family(grid_type) ? PNANOVDB_GRID_TYPE_INDEX : grid_type;
  }

  // Whether the node layout of the grid type is known to NanoVDB's accessors.
  bool walkable() const { return node_type < PNANOVDB_GRID_TYPE_END; }
  pnanovdb_tree_handle_t tree() const { return pnanovdb_grid_get_tree(buf, grid); }
  pnanovdb_root_handle_t root() const { return pnanovdb_tree_get_root(buf, tree()); }
  pnanovdb_map_handle_t map() const { return pnanovdb_grid_get_map(buf, grid); }
};

pnanovdb_coord_t coord(int32_t i, int32_t j, int32_t k) {
  pnanovdb_coord_t c;
  c.x = i;
  c.y = j;
  c.z = k;
  return c;
}

// Halfway cases round away from zero.
pnanovdb_coord_t nearest(const vec_t<3, float>& uvw) {
  return coord(static_cast<int32_t>(::roundf(uvw[0])), static_cast<int32_t>(::roundf(uvw[1])),
               static_cast<int32_t>(::roundf(uvw[2])));
}

template <class T>
T read_value(const volume& v, pnanovdb_address_t address);

template <>
float read_value<float>(const volume& v, pnanovdb_address_t address) {
  return pnanovdb_read_float(v.buf, address);
}

template <>
vec_t<3, float> read_value<vec_t<3, float>>(const volume& v, pnanovdb_address_t address) {
  return vec_t<3, float>(pnanovdb_read_float(v.buf, address),
                         pnanovdb_read_float(v.buf, pnanovdb_address_offset(address, 4)),
                         pnanovdb_read_float(v.buf, pnanovdb_address_offset(address, 8)));
}

template <>
int32_t read_value<int32_t>(const volume& v, pnanovdb_address_t address) {
  return pnanovdb_read_int32(v.buf, address);
}

template <class T>
constexpr uint32_t grid_type_of();
template <>
constexpr uint32_t grid_type_of<float>() {
  return PNANOVDB_GRID_TYPE_FLOAT;
}
template <>
constexpr uint32_t grid_type_of<vec_t<3, float>>() {
  return PNANOVDB_GRID_TYPE_VEC3F;
}
template <>
constexpr uint32_t grid_type_of<int32_t>() {
  return PNANOVDB_GRID_TYPE_INT32;
}

// The value at a coordinate from the root: voxel, covering tile or background.
template <class T>
T pnano_read(const volume& v, pnanovdb_coord_t ijk) {
  return read_value<T>(v, pnanovdb_root_get_value_address(v.grid_type, v.buf, v.root(), &ijk));
}

template <class T>
T pnano_read(const volume& v, pnanovdb_readaccessor_t& acc, pnanovdb_coord_t ijk) {
  return read_value<T>(v, pnanovdb_readaccessor_get_value_address(v.grid_type, v.buf, &acc, &ijk));
}

// Trilinear interpolation over the eight corners (z fastest), read through one accessor. With
// grad, also the derivative of the interpolant along each index axis.
template <class T>
T sample_linear(const volume& v, const vec_t<3, float>& uvw, vec_t<3, float>* grad) {
  float floor_uvw[3], w[3][2];
  for (unsigned a = 0; a < 3; ++a) {
    floor_uvw[a] = ::floorf(uvw[a]);
    const float f = uvw[a] - floor_uvw[a];
    w[a][0] = 1.0f - f;
    w[a][1] = f;
  }
  const pnanovdb_coord_t base =
      coord(static_cast<int32_t>(floor_uvw[0]), static_cast<int32_t>(floor_uvw[1]),
            static_cast<int32_t>(floor_uvw[2]));
  pnanovdb_readaccessor_t acc;
  pnanovdb_readaccessor_init(&acc, v.root());
  T sum{};
  for (unsigned ox = 0; ox < 2; ++ox)
    for (unsigned oy = 0; oy < 2; ++oy)
      for (unsigned oz = 0; oz < 2; ++oz) {
        const T val = pnano_read<T>(
            v, acc,
            coord(base.x + static_cast<int32_t>(ox), base.y + static_cast<int32_t>(oy),
                  base.z + static_cast<int32_t>(oz)));
        sum = sum + val * ((w[0][ox] * w[1][oy]) * w[2][oz]);
        if constexpr (std::is_same_v<T, float>) {
          if (grad) {
            const float sx = 2.0f * static_cast<float>(ox) - 1.0f;
            const float sy = 2.0f * static_cast<float>(oy) - 1.0f;
            const float sz = 2.0f * static_cast<float>(oz) - 1.0f;
            *grad = *grad + vec_t<3, float>(val * (sx * w[1][oy] * w[2][oz]),
                                            val * (w[0][ox] * sy * w[2][oz]),
                                            val * (w[0][ox] * w[1][oy] * sz));
          }
        }
      }
  return sum;
}

template <class T>
T sample(uint64_t id, const vec_t<3, float>& uvw, int32_t mode, vec_t<3, float>* grad) {
  const volume v(id);
  if (v.grid_type != grid_type_of<T>()) return T{};
  if (mode == kVolumeSampleClosest) return pnano_read<T>(v, nearest(uvw));
  if (mode == kVolumeSampleLinear) return sample_linear<T>(v, uvw, grad);
  return T{};
}

template <class T>
T lookup(uint64_t id, int32_t i, int32_t j, int32_t k) {
  const volume v(id);
  if (v.grid_type != grid_type_of<T>()) return T{};
  return pnano_read<T>(v, coord(i, j, k));
}

// The leaf that holds a coordinate, or a null handle when the coordinate lies on a tile.
bool find_leaf(const volume& v, pnanovdb_coord_t ijk, pnanovdb_leaf_handle_t& leaf) {
  const pnanovdb_root_handle_t root = v.root();
  const pnanovdb_root_tile_handle_t tile = pnanovdb_root_find_tile(v.node_type, v.buf, root, &ijk);
  if (pnanovdb_address_is_null(tile.address) ||
      pnanovdb_int64_is_zero(pnanovdb_root_tile_get_child(v.buf, tile)))
    return false;
  const pnanovdb_upper_handle_t upper = pnanovdb_root_get_child(v.node_type, v.buf, root, tile);
  const uint32_t n_upper = pnanovdb_upper_coord_to_offset(&ijk);
  if (!pnanovdb_upper_get_child_mask(v.buf, upper, n_upper)) return false;
  const pnanovdb_lower_handle_t lower =
      pnanovdb_upper_get_child(v.node_type, v.buf, upper, n_upper);
  const uint32_t n_lower = pnanovdb_lower_coord_to_offset(&ijk);
  if (!pnanovdb_lower_get_child_mask(v.buf, lower, n_lower)) return false;
  leaf = pnanovdb_lower_get_child(v.node_type, v.buf, lower, n_lower);
  return true;
}

// Index grids number voxels from the leaf's first value index; other grids by the leaf's ordinal
// (512 per leaf) plus the in-leaf offset plus one.
uint64_t get_grid_voxel_index(const volume& v, pnanovdb_leaf_handle_t leaf, pnanovdb_coord_t ijk) {
  const uint32_t offset = pnanovdb_leaf_coord_to_offset(&ijk);
  auto read_u64 = [&](uint32_t at) {
    return pnanovdb_read_uint64(v.buf, pnanovdb_address_offset(leaf.address, at));
  };
  if (v.grid_type == kGridTypeIndexMask) return read_u64(kLeafOffFirstIndex) + offset;
  if (is_on_index_family(v.grid_type)) {
    const uint32_t word = offset >> 6;
    const uint64_t bits = read_u64(kLeafOffValueMask + 8 * word);
    const uint64_t bit = uint64_t{1} << (offset & 63);
    if ((bits & bit) == 0) return 0;
    uint64_t index =
        read_u64(kLeafOffFirstIndex) + uint64_t(__builtin_popcountll(bits & (bit - 1)));
    if (word > 0) index += (read_u64(kLeafOffPrefixSum) >> (9 * (word - 1))) & 511u;
    return index;
  }
  if (v.grid_type == PNANOVDB_GRID_TYPE_INDEX) {
    const pnanovdb_address_t first = pnanovdb_leaf_get_table_address(v.grid_type, v.buf, leaf, 0);
    return pnanovdb_read_uint64(v.buf, first) + offset;
  }
  const pnanovdb_tree_handle_t tree = v.tree();
  const uint64_t first_leaf =
      tree.address.byte_offset + pnanovdb_tree_get_node_offset_leaf(v.buf, tree);
  const uint64_t leaf_size = PNANOVDB_GRID_TYPE_GET(v.grid_type, leaf_size);
  const uint64_t ordinal = (leaf.address.byte_offset - first_leaf) / leaf_size;
  return 512u * ordinal + offset + 1u;
}

template <class V>
V map_apply(const V& x, const volume& v, bool inverse, bool translate) {
  using T = std::remove_cvref_t<decltype(x[0])>;
  const pnanovdb_map_handle_t map = v.map();
  auto m = [&](uint32_t index) -> T {
    if constexpr (std::is_same_v<T, float>) {
      return inverse ? pnanovdb_map_get_invmatf(v.buf, map, index)
                     : pnanovdb_map_get_matf(v.buf, map, index);
    } else {
      return inverse ? pnanovdb_map_get_invmatd(v.buf, map, index)
                     : pnanovdb_map_get_matd(v.buf, map, index);
    }
  };
  auto t = [&](uint32_t index) -> T {
    if constexpr (std::is_same_v<T, float>) {
      return pnanovdb_map_get_vecf(v.buf, map, index);
    } else {
      return pnanovdb_map_get_vecd(v.buf, map, index);
    }
  };
  V p = x;
  if (translate && inverse) p = V(x[0] - t(0), x[1] - t(1), x[2] - t(2));
  V r;
  for (uint32_t row = 0; row < 3; ++row)
    r[row] = m(3 * row) * p[0] + m(3 * row + 1) * p[1] + m(3 * row + 2) * p[2];
  if (translate && !inverse) r = V(r[0] + t(0), r[1] + t(1), r[2] + t(2));
  return r;
}

}  // namespace

float volume_sample_f(uint64_t id, const vec_t<3, float>& uvw, int32_t sampling_mode) {
  return sample<float>(id, uvw, sampling_mode, nullptr);
}

float volume_sample_grad_f(uint64_t id, const vec_t<3, float>& uvw, int32_t sampling_mode,
                           vec_t<3, float>& grad) {
  grad = vec_t<3, float>();
  return sample<float>(id, uvw, sampling_mode, &grad);
}

vec_t<3, float> volume_sample_v(uint64_t id, const vec_t<3, float>& uvw, int32_t sampling_mode) {
  return sample<vec_t<3, float>>(id, uvw, sampling_mode, nullptr);
}

int32_t volume_sample_i(uint64_t id, const vec_t<3, float>& uvw) {
  return sample<int32_t>(id, uvw, kVolumeSampleClosest, nullptr);
}

float volume_lookup_f(uint64_t id, int32_t i, int32_t j, int32_t k) {
  return lookup<float>(id, i, j, k);
}

vec_t<3, float> volume_lookup_v(uint64_t id, int32_t i, int32_t j, int32_t k) {
  return lookup<vec_t<3, float>>(id, i, j, k);
}

int32_t volume_lookup_i(uint64_t id, int32_t i, int32_t j, int32_t k) {
  return lookup<int32_t>(id, i, j, k);
}

int32_t volume_lookup_index(uint64_t id, int32_t i, int32_t j, int32_t k) {
  const volume v(id);
  pnanovdb_leaf_handle_t leaf;
  if (!v.walkable() || !find_leaf(v, coord(i, j, k), leaf)) return -1;
  return static_cast<int32_t>(get_grid_voxel_index(v, leaf, coord(i, j, k)) - 1u);
}

int32_t volume_voxel_count(uint64_t id) {
  const volume v(id);
  const uint64_t count = v.grid_type == kGridTypeOnIndex || v.grid_type == kGridTypeOnIndexMask
                             ? pnanovdb_tree_get_voxel_count(v.buf, v.tree())
                             : 512u * uint64_t{pnanovdb_tree_get_node_count_leaf(v.buf, v.tree())};
  constexpr uint64_t kMax = std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(count < kMax ? count : kMax);
}

vec_t<3, float> volume_index_to_world(uint64_t id, const vec_t<3, float>& x) {
  return map_apply(x, volume(id), false, true);
}
vec_t<3, double> volume_index_to_world(uint64_t id, const vec_t<3, double>& x) {
  return map_apply(x, volume(id), false, true);
}
vec_t<3, float> volume_world_to_index(uint64_t id, const vec_t<3, float>& x) {
  return map_apply(x, volume(id), true, true);
}
vec_t<3, double> volume_world_to_index(uint64_t id, const vec_t<3, double>& x) {
  return map_apply(x, volume(id), true, true);
}
vec_t<3, float> volume_index_to_world_dir(uint64_t id, const vec_t<3, float>& d) {
  return map_apply(d, volume(id), false, false);
}
vec_t<3, double> volume_index_to_world_dir(uint64_t id, const vec_t<3, double>& d) {
  return map_apply(d, volume(id), false, false);
}
vec_t<3, float> volume_world_to_index_dir(uint64_t id, const vec_t<3, float>& d) {
  return map_apply(d, volume(id), true, false);
}
vec_t<3, double> volume_world_to_index_dir(uint64_t id, const vec_t<3, double>& d) {
  return map_apply(d, volume(id), true, false);
}

}  // namespace rz
