// The native volume library: NanoVDB grid buffers registered as volumes. A volume's id is the
// address of the grid it reads (its own copy, or the caller's buffer read in place), so a grid
// address given in place of an id finds the volume made in place on it. Device memory of this
// build is host memory, so the device forms work like the host forms.
#pragma once

#include <cstdint>

#include "ruzu/native/export.h"

namespace rz {

// Statuses of rz_volume_validate_host.
inline constexpr int32_t kVolumeValidationInvalid = 0;
inline constexpr int32_t kVolumeValidationSuccess = 1;
inline constexpr int32_t kVolumeValidationUnsupportedLayout = 2;

}  // namespace rz

extern "C" {
// A volume over `size` bytes at `buffer` (0: the size in the first grid's header), copied when
// `copy` is set and read in place otherwise. 0 when the buffer holds no NanoVDB grid.
RZ_EXPORT uint64_t rz_volume_create_host(void* buffer, uint64_t size, bool copy, bool owner);
RZ_EXPORT uint64_t rz_volume_create_device(void* context, void* buffer, uint64_t size, bool copy,
                                           bool owner);
RZ_EXPORT void rz_volume_destroy_host(uint64_t id);
RZ_EXPORT void rz_volume_destroy_device(uint64_t id);

// The buffer a live volume reads and its byte size; both stay untouched for an unknown id.
RZ_EXPORT void rz_volume_get_buffer_info(uint64_t id, void** buffer, uint64_t* size);
RZ_EXPORT void rz_volume_get_tile_and_voxel_count(uint64_t id, uint32_t* tile_count,
                                                  uint64_t* voxel_count);
// Rows of three int32 index-space coordinates: tile origins, respectively active voxels.
RZ_EXPORT void rz_volume_get_tiles_host(uint64_t id, void* out);
RZ_EXPORT void rz_volume_get_tiles_device(uint64_t id, void* out);
RZ_EXPORT void rz_volume_get_voxels_host(uint64_t id, void* out);
RZ_EXPORT void rz_volume_get_voxels_device(uint64_t id, void* out);
RZ_EXPORT void rz_volume_get_active_stats(uint64_t id, uint64_t* voxel_count, uint32_t* leaf_count,
                                          uint32_t* lower_count, uint32_t* upper_count);
RZ_EXPORT void rz_volume_get_voxel_size(uint64_t id, float* x, float* y, float* z);

// The grid's 256-byte name field, or null for an unknown id.
RZ_EXPORT const char* rz_volume_get_grid_info(uint64_t id, uint64_t* grid_size,
                                              uint32_t* grid_index, uint32_t* grid_count,
                                              float* translation, float* transform, char* type_str);
RZ_EXPORT uint64_t rz_volume_get_blind_data_count(uint64_t id);
// The array's 256-byte name field, or null when the grid has no such array.
RZ_EXPORT const char* rz_volume_get_blind_data_info(uint64_t id, uint32_t index, void** data,
                                                    uint64_t* value_count, uint32_t* value_size,
                                                    char* type_str);
// A new grid whose active tiles are the 8x8x8 tiles holding an unmasked point (mask entry
// non-zero), every voxel of them set to the background value at `value` (`value_size` bytes of
// the NanoVDB type `type`: int32, uint32, int64, float, double, Vec3f, Vec3d, Vec4f, Vec4d).
// Points are `count` rows of three int32 index coordinates, or float32 world positions when
// `world_space` is set; `transform` (row-major 3x3) and `translation` map index to world space.
// Reserving capacity for in-place rebuilds (`rebuild`) is not supported: the result is then 0.
RZ_EXPORT uint64_t rz_volume_from_tiles_host(const void* points, int32_t count, const int32_t* mask,
                                             const float* transform, const float* translation,
                                             bool world_space, const void* value,
                                             uint32_t value_size, const char* type, bool rebuild,
                                             uint32_t max_tiles, uint32_t max_lower_nodes,
                                             uint32_t max_upper_nodes, uint32_t* status);
RZ_EXPORT uint64_t rz_volume_from_tiles_device(void* context, const void* points, int32_t count,
                                               const int32_t* mask, const float* transform,
                                               const float* translation, bool world_space,
                                               const void* value, uint32_t value_size,
                                               const char* type, bool rebuild, uint32_t max_tiles,
                                               uint32_t max_lower_nodes, uint32_t max_upper_nodes,
                                               uint32_t* status);
// Checks the grids lying back to back in `size` bytes; one of the statuses above.
RZ_EXPORT int32_t rz_volume_validate_host(const void* buffer, uint64_t size);
}
