// Sampling and lookup of NanoVDB volume grids. A volume id is the host address of a NanoVDB grid
// buffer; the grid at its start is read and never written. A grid of another type than the
// operation reads, or an unknown sampling mode, gives zero results.
#pragma once

#include <cstdint>

#include "ruzu/native/vec.h"

namespace rz {

inline constexpr int32_t kVolumeSampleClosest = 0;
inline constexpr int32_t kVolumeSampleLinear = 1;

float volume_sample_f(uint64_t id, const vec_t<3, float>& uvw, int32_t sampling_mode);
// Writes the gradient of the trilinear interpolant (per index-space voxel) into grad.
float volume_sample_grad_f(uint64_t id, const vec_t<3, float>& uvw, int32_t sampling_mode,
                           vec_t<3, float>& grad);
vec_t<3, float> volume_sample_v(uint64_t id, const vec_t<3, float>& uvw, int32_t sampling_mode);
int32_t volume_sample_i(uint64_t id, const vec_t<3, float>& uvw);

float volume_lookup_f(uint64_t id, int32_t i, int32_t j, int32_t k);
vec_t<3, float> volume_lookup_v(uint64_t id, int32_t i, int32_t j, int32_t k);
int32_t volume_lookup_i(uint64_t id, int32_t i, int32_t j, int32_t k);
// The voxel's index in the grid's numbering, or -1 outside every leaf.
int32_t volume_lookup_index(uint64_t id, int32_t i, int32_t j, int32_t k);
int32_t volume_voxel_count(uint64_t id);

vec_t<3, float> volume_index_to_world(uint64_t id, const vec_t<3, float>& x);
vec_t<3, double> volume_index_to_world(uint64_t id, const vec_t<3, double>& x);
vec_t<3, float> volume_world_to_index(uint64_t id, const vec_t<3, float>& x);
vec_t<3, double> volume_world_to_index(uint64_t id, const vec_t<3, double>& x);
vec_t<3, float> volume_index_to_world_dir(uint64_t id, const vec_t<3, float>& d);
vec_t<3, double> volume_index_to_world_dir(uint64_t id, const vec_t<3, double>& d);
vec_t<3, float> volume_world_to_index_dir(uint64_t id, const vec_t<3, float>& d);
vec_t<3, double> volume_world_to_index_dir(uint64_t id, const vec_t<3, double>& d);

}  // namespace rz
