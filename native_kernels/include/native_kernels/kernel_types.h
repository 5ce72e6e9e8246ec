// The value types every compiled kernel here is written in, by the short names the kernels use.
#pragma once

#include <cstdint>

#include "ruzu/kernel.h"
#include "ruzu/native/mat.h"
#include "ruzu/native/quat.h"
#include "ruzu/native/spatial.h"
#include "ruzu/native/transform.h"
#include "ruzu/native/vec.h"

namespace rirura::native_kernels {

using rz::kernel_array;
using vec2i = rz::vec2i;
using vec3 = rz::vec3f;
using vec4 = rz::vec4f;
using quat = rz::quatf;
using transform = rz::transformf;
using mat33 = rz::mat33f;
using spatial_vector = rz::spatial_vectorf;
using spatial_matrix = rz::spatial_matrixf;

// Kernel arrays of those types.
using i32a = kernel_array<int32_t>;
using f32a = kernel_array<float>;
using vec3a = kernel_array<vec3>;
using vec4a = kernel_array<vec4>;
using quata = kernel_array<quat>;
using xforma = kernel_array<transform>;
using spva = kernel_array<spatial_vector>;
using mat33a = kernel_array<mat33>;
using spma = kernel_array<spatial_matrix>;
using vec2a = kernel_array<rz::vec2f>;
using boola = kernel_array<bool>;

}  // namespace rirura::native_kernels
