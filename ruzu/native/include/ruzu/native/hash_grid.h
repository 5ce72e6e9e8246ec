// Spatial hash grids over points for neighbour queries, in half, single and double precision.
// A build sorts the points by the cell they fall into (and by group inside a cell) and records
// each cell's range of sorted points. A host grid's identifier is the address of its
// descriptor. No locks: one grid is built by one caller at a time.
#pragma once

#include <cstdint>

#include "ruzu/native/export.h"
#include "ruzu/native/half.h"
#include "ruzu/native/host_arrays.h"
#include "ruzu/native/vec.h"

namespace rz {

// Type codes of the exported functions.
enum HashGridType : int32_t { kHashGridHalf = 0, kHashGridFloat = 1, kHashGridDouble = 2 };

template <typename T>
struct HashGrid_t {
  int32_t* sorted_cells;  // 2 x point_capacity: sorted cells, then sort scratch
  int32_t* sorted_ids;    // 2 x point_capacity
  uint64_t* group_keys;   // 2 x group_capacity: (cell << 32) + group
  int32_t* cell_begin;    // dim_x * dim_y * dim_z
  int32_t* cell_end;
  int32_t dim_x, dim_y, dim_z;
  int32_t point_count;
  int32_t point_capacity;
  int32_t group_capacity;
  int32_t grouped;
  void* context;  // device grids only
  T cell_width;
  T inv_cell_width;
};

// Cell coordinate of one point coordinate: floor(x * inv) in T, saturated into int32.
template <typename T>
int32_t hash_grid_cell_coordinate(T x, T inv_cell_width);

// Wraps a cell coordinate into [0, dim).
inline int32_t hash_grid_wrap(int32_t c, int32_t dim) {
  const int32_t m = c % dim;
  return m < 0 ? m + dim : m;
}

template <typename T>
void hash_grid_reserve_host_impl(HashGrid_t<T>& grid, int count, bool grouped);
template <typename T>
void hash_grid_update_host_impl(HashGrid_t<T>& grid, double cell_width,
                                const array_t<vec_t<3, T>>& points, const array_t<int32_t>* groups);

}  // namespace rz

extern "C" {
RZ_EXPORT uint64_t rz_hash_grid_create_host(int32_t type, int32_t dim_x, int32_t dim_y,
                                            int32_t dim_z);
RZ_EXPORT void rz_hash_grid_destroy_host(uint64_t id, int32_t type);
RZ_EXPORT void rz_hash_grid_reserve_host(uint64_t id, int32_t type, int32_t num_points,
                                         int32_t grouped);
// points: an rz::array_t of vec3 in the grid's precision; groups: an rz::array_t of int32 or
// null.
RZ_EXPORT void rz_hash_grid_update_host(uint64_t id, int32_t type, double cell_width,
                                        const void* points, const void* groups);

RZ_EXPORT uint64_t rz_hash_grid_create_device(void* context, int32_t type, int32_t dim_x,
                                              int32_t dim_y, int32_t dim_z);
RZ_EXPORT void rz_hash_grid_destroy_device(uint64_t id, int32_t type);
RZ_EXPORT void rz_hash_grid_reserve_device(uint64_t id, int32_t type, int32_t num_points,
                                           int32_t grouped);
RZ_EXPORT void rz_hash_grid_update_device(uint64_t id, int32_t type, double cell_width,
                                          const void* points, const void* groups);
}
