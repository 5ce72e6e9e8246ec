// Gradient noise in one to four dimensions (noise), its periodic form (pnoise) and curl noise
// summed over octaves (curlnoise). Lattice gradients come from the PCG hash of the random
// numbers; the seed is never advanced by noise and pnoise.
#pragma once

#include <cstdint>

#include "ruzu/native/vec.h"

namespace rz {

float noise(uint32_t state, float x);
float noise(uint32_t state, const vec_t<2, float>& x);
float noise(uint32_t state, const vec_t<3, float>& x);
float noise(uint32_t state, const vec_t<4, float>& x);

// One period per axis: 0 leaves the axis unwrapped.
float pnoise(uint32_t state, float x, int32_t px);
float pnoise(uint32_t state, const vec_t<2, float>& x, int32_t px, int32_t py);
float pnoise(uint32_t state, const vec_t<3, float>& x, int32_t px, int32_t py, int32_t pz);
float pnoise(uint32_t state, const vec_t<4, float>& x, int32_t px, int32_t py, int32_t pz,
             int32_t pt);

vec_t<2, float> curlnoise(uint32_t state, const vec_t<2, float>& x, uint32_t octaves,
                          float lacunarity, float gain);
vec_t<3, float> curlnoise(uint32_t state, const vec_t<3, float>& x, uint32_t octaves,
                          float lacunarity, float gain);
vec_t<3, float> curlnoise(uint32_t state, const vec_t<4, float>& x, uint32_t octaves,
                          float lacunarity, float gain);

}  // namespace rz
