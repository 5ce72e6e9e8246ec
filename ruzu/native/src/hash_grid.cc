#include "ruzu/native/hash_grid.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

#include "ruzu/native/capture_state.h"
#include "ruzu/native/device_entries.h"
#include "ruzu/native/host_memory.h"
#include "ruzu/native/operation_recording.h"
#include "ruzu/native/scan_sort.h"

namespace rz {
namespace {

constexpr const char* kHashGridTag = "(native:hashgrid)";

template <typename T>
T* allocate(size_t count) {
  return static_cast<T*>(rz_alloc_host(sizeof(T) * count, kHashGridTag));
}

void print_invalid_type(int32_t type) {
  std::fprintf(stderr, "Ruzu error: Invalid hash grid type %d\n", type);
}

template <typename T>
T to_grid_precision(double value) {
  if constexpr (std::is_same_v<T, half>) {
    return half(static_cast<float>(value));
  } else {
    return static_cast<T>(value);
  }
}

template <typename T>
T floor_in(T x) {
  if constexpr (std::is_same_v<T, half>) {
    return half(std::floor(static_cast<float>(x)));
  } else {
    return std::floor(x);
  }
}

template <typename T>
size_t cell_count(const HashGrid_t<T>& grid) {
  return static_cast<size_t>(grid.dim_x * grid.dim_y * grid.dim_z);
}

template <typename T>
uint64_t create_host(int32_t dim_x, int32_t dim_y, int32_t dim_z) {
  auto* grid = allocate<HashGrid_t<T>>(1);
  std::memset(grid, 0, sizeof(*grid));
  grid->dim_x = dim_x;
  grid->dim_y = dim_y;
  grid->dim_z = dim_z;
  grid->cell_begin = allocate<int32_t>(cell_count(*grid));
  grid->cell_end = allocate<int32_t>(cell_count(*grid));
  return reinterpret_cast<uint64_t>(grid);
}

template <typename T>
void destroy_host(uint64_t id) {
  auto* grid = reinterpret_cast<HashGrid_t<T>*>(id);
  rz_free_host(grid->sorted_ids);
  rz_free_host(grid->sorted_cells);
  rz_free_host(grid->group_keys);
  rz_free_host(grid->cell_begin);
  rz_free_host(grid->cell_end);
  rz_free_host(grid);
}

// Runs `action` with the grid type's T; false for an invalid type code (message printed).
template <typename Action>
bool with_grid_type(int32_t type, Action&& action) {
  switch (type) {
    case kHashGridHalf:
      action(half{});
      return true;
    case kHashGridFloat:
      action(float{});
      return true;
    case kHashGridDouble:
      action(double{});
      return true;
    default:
      print_invalid_type(type);
      return false;
  }
}

// Host copies of device grids, by device descriptor address, one registry per type.
template <typename T>
std::map<uint64_t, HashGrid_t<T>>& get_descriptor_map() {
  static std::map<uint64_t, HashGrid_t<T>> registry;
  return registry;
}

template <typename T>
uint64_t hash_grid_create_device_impl(void* context, int32_t dim_x, int32_t dim_y, int32_t dim_z) {
  if (context == nullptr) context = rz_cuda_context_get_current();
  HashGrid_t<T> grid = {};
  grid.dim_x = dim_x;
  grid.dim_y = dim_y;
  grid.dim_z = dim_z;
  grid.context = context;
  const size_t cells = cell_count(grid) * sizeof(int32_t);
  grid.cell_begin = static_cast<int32_t*>(rz_alloc_device(context, cells));
  grid.cell_end = static_cast<int32_t*>(rz_alloc_device(context, cells));
  void* device = rz_alloc_device(context, sizeof(grid));
  if (device == nullptr) {
    // No device memory in this build: nothing to register.
    rz_free_device(context, grid.cell_begin);
    rz_free_device(context, grid.cell_end);
    return 0;
  }
  const HashGrid_t<T> zeroed = {};
  rz_memcpy_h2d(context, device, &zeroed, sizeof(zeroed), nullptr);
  get_descriptor_map<T>()[reinterpret_cast<uint64_t>(device)] = grid;
  return reinterpret_cast<uint64_t>(device);
}

template <typename T>
void hash_grid_destroy_device_impl(uint64_t id) {
  auto& registry = get_descriptor_map<T>();
  const auto found = registry.find(id);
  if (found == registry.end()) return;
  HashGrid_t<T>& grid = found->second;
  for (void* block : {static_cast<void*>(grid.sorted_cells), static_cast<void*>(grid.sorted_ids),
                      static_cast<void*>(grid.group_keys), static_cast<void*>(grid.cell_begin),
                      static_cast<void*>(grid.cell_end), reinterpret_cast<void*>(id)}) {
    rz_free_device(grid.context, block);
  }
  registry.erase(found);
}

template <typename T>
bool grow_device_arrays(HashGrid_t<T>& grid, int count, bool grouped) {
  bool grew = false;
  const int capacity = count * 3 / 2;
  if (grid.point_capacity < count) {
    rz_free_device(grid.context, grid.sorted_cells);
    rz_free_device(grid.context, grid.sorted_ids);
    grid.sorted_cells = static_cast<int32_t*>(rz_alloc_device(grid.context, 8 * capacity));
    grid.sorted_ids = static_cast<int32_t*>(rz_alloc_device(grid.context, 8 * capacity));
    grid.point_capacity = capacity;
    grew = true;
  }
  if (grouped && grid.group_capacity < count) {
    rz_free_device(grid.context, grid.group_keys);
    grid.group_keys = static_cast<uint64_t*>(rz_alloc_device(grid.context, 16 * capacity));
    grid.group_capacity = capacity;
    grew = true;
  }
  return grew;
}

template <typename T>
void hash_grid_reserve_device_impl(uint64_t id, int count, bool grouped) {
  auto& registry = get_descriptor_map<T>();
  const auto found = registry.find(id);
  if (found == registry.end()) return;
  if (grow_device_arrays(found->second, count, grouped)) {
    rz_memcpy_h2d(found->second.context, reinterpret_cast<void*>(id), &found->second,
                  sizeof(found->second), nullptr);
  }
}

template <typename T>
void hash_grid_update_device_impl(uint64_t id, double cell_width, const array_t<>* points,
                                  const array_t<>* groups) {
  auto& registry = get_descriptor_map<T>();
  const auto found = registry.find(id);
  if (found == registry.end()) return;
  HashGrid_t<T>& grid = found->second;
  const int count = points != nullptr ? points->shape[0] : 0;
  grow_device_arrays(grid, count, groups != nullptr);
  grid.point_count = count;
  grid.cell_width = to_grid_precision<T>(cell_width);
  grid.inv_cell_width = T(1) / grid.cell_width;
  grid.grouped = groups != nullptr ? 1 : 0;
  rz_memcpy_h2d(grid.context, reinterpret_cast<void*>(id), &grid, sizeof(grid), nullptr);
}

uint8_t point_type_code(int32_t type) { return static_cast<uint8_t>(type); }

}  // namespace

template <typename T>
int32_t hash_grid_cell_coordinate(T x, T inv_cell_width) {
  const double c = static_cast<double>(floor_in<T>(T(x * inv_cell_width)));
  if (c != c) return 0;
  if (c >= 2147483646.0) return 2147483646;
  if (c < -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(c);
}

template <typename T>
void hash_grid_reserve_host_impl(HashGrid_t<T>& grid, int count, bool grouped) {
  const int capacity = count * 3 / 2;
  if (grid.point_capacity < count) {
    rz_free_host(grid.sorted_cells);
    rz_free_host(grid.sorted_ids);
    grid.sorted_cells = allocate<int32_t>(2 * static_cast<size_t>(capacity));
    grid.sorted_ids = allocate<int32_t>(2 * static_cast<size_t>(capacity));
    grid.point_capacity = capacity;
  }
  if (grouped && grid.group_capacity < count) {
    rz_free_host(grid.group_keys);
    grid.group_keys = allocate<uint64_t>(2 * static_cast<size_t>(capacity));
    grid.group_capacity = capacity;
  }
  grid.point_count = count;
}

template <typename T>
void hash_grid_update_host_impl(HashGrid_t<T>& grid, double cell_width,
                                const array_t<vec_t<3, T>>& points,
                                const array_t<int32_t>* groups) {
  const int n = points.shape[0];
  hash_grid_reserve_host_impl(grid, n, groups != nullptr);
  grid.cell_width = to_grid_precision<T>(cell_width);
  grid.inv_cell_width = T(1) / grid.cell_width;
  grid.grouped = groups != nullptr ? 1 : 0;

  const auto* base = reinterpret_cast<const uint8_t*>(points.data);
  for (int i = 0; i < n; ++i) {
    const auto& p =
        *reinterpret_cast<const vec_t<3, T>*>(base + static_cast<int64_t>(i) * points.strides[0]);
    const int32_t x =
        hash_grid_wrap(hash_grid_cell_coordinate(p[0], grid.inv_cell_width), grid.dim_x);
    const int32_t y =
        hash_grid_wrap(hash_grid_cell_coordinate(p[1], grid.inv_cell_width), grid.dim_y);
    const int32_t z =
        hash_grid_wrap(hash_grid_cell_coordinate(p[2], grid.inv_cell_width), grid.dim_z);
    const int32_t cell = x + grid.dim_x * (y + grid.dim_y * z);
    grid.sorted_ids[i] = i;
    if (groups != nullptr) {
      const auto* group_base = reinterpret_cast<const uint8_t*>(groups->data);
      const int32_t group = *reinterpret_cast<const int32_t*>(group_base + static_cast<int64_t>(i) *
                                                                               groups->strides[0]);
      grid.group_keys[i] =
          (static_cast<uint64_t>(static_cast<uint32_t>(cell)) << 32) + static_cast<uint32_t>(group);
    } else {
      grid.sorted_cells[i] = cell;
    }
  }
  if (groups != nullptr) {
    radix_sort_pairs_host(grid.group_keys, grid.sorted_ids, n, n, 0, 64, 4);
    for (int i = 0; i < n; ++i)
      grid.sorted_cells[i] = static_cast<int32_t>(grid.group_keys[i] >> 32);
  } else {
    radix_sort_pairs_host(grid.sorted_cells, grid.sorted_ids, n, n, 0, 32, 4);
  }

  const size_t cells = cell_count(grid);
  std::memset(grid.cell_begin, 0, sizeof(int32_t) * cells);
  std::memset(grid.cell_end, 0, sizeof(int32_t) * cells);
  if (n <= 0) return;
  grid.cell_begin[grid.sorted_cells[0]] = 0;
  for (int i = 1; i < n; ++i) {
    if (grid.sorted_cells[i] != grid.sorted_cells[i - 1]) {
      grid.cell_begin[grid.sorted_cells[i]] = i;
      grid.cell_end[grid.sorted_cells[i - 1]] = i;
    }
  }
  grid.cell_end[grid.sorted_cells[n - 1]] = n;
}

template int32_t hash_grid_cell_coordinate<half>(half, half);
template int32_t hash_grid_cell_coordinate<float>(float, float);
template int32_t hash_grid_cell_coordinate<double>(double, double);
template void hash_grid_reserve_host_impl<half>(HashGrid_t<half>&, int, bool);
template void hash_grid_reserve_host_impl<float>(HashGrid_t<float>&, int, bool);
template void hash_grid_reserve_host_impl<double>(HashGrid_t<double>&, int, bool);
template void hash_grid_update_host_impl<half>(HashGrid_t<half>&, double,
                                               const array_t<vec_t<3, half>>&,
                                               const array_t<int32_t>*);
template void hash_grid_update_host_impl<float>(HashGrid_t<float>&, double,
                                                const array_t<vec_t<3, float>>&,
                                                const array_t<int32_t>*);
template void hash_grid_update_host_impl<double>(HashGrid_t<double>&, double,
                                                 const array_t<vec_t<3, double>>&,
                                                 const array_t<int32_t>*);

}  // namespace rz

extern "C" {

uint64_t rz_hash_grid_create_host(int32_t type, int32_t dim_x, int32_t dim_y, int32_t dim_z) {
  uint64_t id = 0;
  rz::with_grid_type(type, [&](auto t) { id = rz::create_host<decltype(t)>(dim_x, dim_y, dim_z); });
  return id;
}

void rz_hash_grid_destroy_host(uint64_t id, int32_t type) {
  rz::with_grid_type(type, [&](auto t) { rz::destroy_host<decltype(t)>(id); });
}

void rz_hash_grid_reserve_host(uint64_t id, int32_t type, int32_t num_points, int32_t grouped) {
  rz::with_grid_type(type, [&](auto t) {
    using T = decltype(t);
    rz::hash_grid_reserve_host_impl(*reinterpret_cast<rz::HashGrid_t<T>*>(id), num_points,
                                    grouped != 0);
  });
}

void rz_hash_grid_update_host(uint64_t id, int32_t type, double cell_width, const void* points,
                              const void* groups) {
  const auto* point_array = static_cast<const rz::array_t<>*>(points);
  const auto* group_array = static_cast<const rz::array_t<int32_t>*>(groups);
  rz::with_grid_type(type, [&](auto t) {
    using T = decltype(t);
    if (APICState* state = rz_apic_get_recording_state()) {
      rz::apic_record_hash_grid_update(state, id, rz::point_type_code(type), cell_width,
                                       point_array != nullptr ? point_array->data : nullptr,
                                       point_array != nullptr ? point_array->shape[0] : -1,
                                       point_array != nullptr ? point_array->strides[0] : 0,
                                       group_array != nullptr ? group_array->data : nullptr,
                                       group_array != nullptr ? group_array->strides[0] : 0,
                                       group_array != nullptr ? 1 : 0);
      return;
    }
    if (point_array == nullptr) return;
    rz::hash_grid_update_host_impl(*reinterpret_cast<rz::HashGrid_t<T>*>(id), cell_width,
                                   *static_cast<const rz::array_t<rz::vec_t<3, T>>*>(points),
                                   group_array);
  });
}

uint64_t rz_hash_grid_create_device(void* context, int32_t type, int32_t dim_x, int32_t dim_y,
                                    int32_t dim_z) {
  uint64_t id = 0;
  rz::with_grid_type(type, [&](auto t) {
    id = rz::hash_grid_create_device_impl<decltype(t)>(context, dim_x, dim_y, dim_z);
  });
  return id;
}

void rz_hash_grid_destroy_device(uint64_t id, int32_t type) {
  rz::with_grid_type(type, [&](auto t) { rz::hash_grid_destroy_device_impl<decltype(t)>(id); });
}

void rz_hash_grid_reserve_device(uint64_t id, int32_t type, int32_t num_points, int32_t grouped) {
  rz::with_grid_type(type, [&](auto t) {
    rz::hash_grid_reserve_device_impl<decltype(t)>(id, num_points, grouped != 0);
  });
}

void rz_hash_grid_update_device(uint64_t id, int32_t type, double cell_width, const void* points,
                                const void* groups) {
  rz::with_grid_type(type, [&](auto t) {
    rz::hash_grid_update_device_impl<decltype(t)>(id, cell_width,
                                                  static_cast<const rz::array_t<>*>(points),
                                                  static_cast<const rz::array_t<>*>(groups));
  });
}
}
