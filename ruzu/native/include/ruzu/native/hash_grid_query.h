// Neighbour queries over a built hash grid, as kernels run them.
#pragma once

#include "ruzu/native/hash_grid.h"

namespace rz {

// Calls visit(point_index) for every point in the cells that the box around p of half-width
// radius touches; each cell is visited once even when the range wraps around the grid.
template <typename T, typename Visit>
void hash_grid_query(const HashGrid_t<T>& grid, const vec_t<3, T>& p, T radius, Visit&& visit) {
  const int32_t dims[3] = {grid.dim_x, grid.dim_y, grid.dim_z};
  int32_t lo[3], count[3];
  for (int axis = 0; axis < 3; ++axis) {
    lo[axis] = hash_grid_cell_coordinate(T(p[axis] - radius), grid.inv_cell_width);
    const int32_t hi = hash_grid_cell_coordinate(T(p[axis] + radius), grid.inv_cell_width);
    const int64_t span = static_cast<int64_t>(hi) - lo[axis] + 1;
    count[axis] = span >= dims[axis] ? dims[axis] : static_cast<int32_t>(span);
  }
  for (int32_t k = 0; k < count[2]; ++k) {
    const int32_t z = hash_grid_wrap(static_cast<int32_t>((int64_t{lo[2]} + k) % dims[2]), dims[2]);
    for (int32_t j = 0; j < count[1]; ++j) {
      const int32_t y =
          hash_grid_wrap(static_cast<int32_t>((int64_t{lo[1]} + j) % dims[1]), dims[1]);
      for (int32_t i = 0; i < count[0]; ++i) {
        const int32_t x =
            hash_grid_wrap(static_cast<int32_t>((int64_t{lo[0]} + i) % dims[0]), dims[0]);
        const int32_t cell = x + grid.dim_x * (y + grid.dim_y * z);
        for (int32_t s = grid.cell_begin[cell]; s < grid.cell_end[cell]; ++s) {
          visit(grid.sorted_ids[s]);
        }
      }
    }
  }
}

}  // namespace rz
