// Small kernels of the tests, registered in module "ruzu.test".
#pragma once

#include "ruzu/ruzu.h"

namespace rz::test {

// Explicit Euler step of body poses: x.p += v * dt.
inline void integrate(rz::Tid t, rz::kernel_array<rz::transformf> x, rz::kernel_array<rz::vec3f> v,
                      float dt) {
  rz::transformf& pose = x[t.i()];
  for (unsigned c = 0; c < 3; ++c) pose.p[c] += v[t.i()][c] * dt;
}

// y = a x + y and its adjoint: adj_x += a adj_y.
inline void saxpy(rz::Tid t, float a, rz::kernel_array<float> x, rz::kernel_array<float> y) {
  y[t.i()] = a * x[t.i()] + y[t.i()];
}
inline void saxpy_adj(rz::Tid t, float a, rz::kernel_array<float>, rz::kernel_array<float>, float,
                      rz::kernel_array<float> adj_x, rz::kernel_array<float> adj_y) {
  adj_x[t.i()] += a * adj_y[t.i()];
}

// Per-block sums: every lane doubles its element into scratch; after the barrier lane 0 adds up
// its block. Without the barrier lane 0 would read scratch before the other lanes wrote it.
inline void block_sum(rz::Tid t, rz::kernel_array<float> x, rz::kernel_array<float> scratch,
                      rz::kernel_array<float> sums) {
  scratch[static_cast<int32_t>(t.index)] = 2.0f * x[static_cast<int32_t>(t.index)];
  rz::tile_sync();
  if (t.lane == 0) {
    float s = 0.0f;
    for (int32_t k = 0; k < t.block_dim; ++k) s += scratch[static_cast<int32_t>(t.index) + k];
    sums[static_cast<int32_t>(t.index / t.block_dim)] = s;
  }
}

// Writes each thread's lane and block size.
inline void lanes(rz::Tid t, rz::kernel_array<rz::vec2i> out) {
  out[t.i()] = rz::vec2i(t.lane, t.block_dim);
}

// Waits at a barrier without declaring it at registration.
inline void undeclared_barrier(rz::Tid) { rz::tile_sync(); }

// Writes each thread's 2-D coordinates.
inline void coords(rz::Tid t, rz::kernel_array<rz::vec2i> out) {
  out(t.i(), t.j()) = rz::vec2i(t.i(), t.j());
}

// out = a x, declaring that it writes `out`.
inline void scale(rz::Tid t, float a, rz::kernel_array<float> x, rz::kernel_array<float> out) {
  out[t.i()] = a * x[t.i()];
}

// out += d: a vector parameter.
inline void shift(rz::Tid t, rz::vec3f d, rz::kernel_array<rz::vec3f> out) { out[t.i()] += d; }

// out = flag ? id : 0: a boolean and a 64-bit id, as geometry handles are passed.
inline void pick_id(rz::Tid t, bool flag, rz::uint64 id, rz::kernel_array<rz::uint64> out) {
  out[t.i()] = flag ? id : 0;
}

// out = src through its indices, and the adjoint: adj_src += adj_out (adj_src is a plain array
// seen as an indexed array without indices).
inline void gather(rz::Tid t, rz::kernel_indexedarray<float> src, rz::kernel_array<float> out) {
  out[t.i()] = src[t.i()];
}
inline void gather_adj(rz::Tid t, rz::kernel_indexedarray<float>, rz::kernel_array<float>,
                       rz::kernel_indexedarray<float> adj_src, rz::kernel_array<float> adj_out) {
  adj_src[t.i()] += adj_out[t.i()];
}

// Writes each work item's coordinates at its linear index.
inline void flat_coords(rz::Tid t, rz::kernel_array<rz::vec3i> out) {
  out[static_cast<int32_t>(t.index)] = rz::vec3i(t.i(), t.j(), t.k());
}

inline void empty_kernel(rz::Tid) {}

// Counts down an int32 counter: the condition of the loop tests.
inline void count_down(rz::Tid, rz::kernel_array<int32_t> counter) { counter[0] -= 1; }

inline const rz::Kernel& kIntegrate =
    rz::register_kernel<integrate>("ruzu.test", "integrate", {"x", "v", "dt"}, {.race_free = true});
inline const rz::Kernel& kSaxpy = rz::register_kernel<saxpy, saxpy_adj>(
    "ruzu.test", "saxpy", {"a", "x", "y"}, {.race_free = true});
inline const rz::Kernel& kBlockSum = rz::register_kernel<block_sum>(
    "ruzu.test", "block_sum", {"x", "scratch", "sums"}, {.block_sync = true});
inline const rz::Kernel& kLanes =
    rz::register_kernel<lanes>("ruzu.test", "lanes", {"out"}, {.race_free = true});
inline const rz::Kernel& kUndeclaredBarrier =
    rz::register_kernel<undeclared_barrier>("ruzu.test", "undeclared_barrier", {});
inline const rz::Kernel& kCoords = rz::register_kernel<coords>(
    "ruzu.test", "coords", {"out"}, {.kernel_dim = 2, .array_ndims = {2}, .race_free = true});
inline const rz::Kernel& kFlatCoords1 =
    rz::register_kernel<flat_coords>("ruzu.test", "flat_coords_1d", {"out"}, {.race_free = true});
inline const rz::Kernel& kFlatCoords3 = rz::register_kernel<flat_coords>(
    "ruzu.test", "flat_coords_3d", {"out"}, {.kernel_dim = 3, .race_free = true});
inline const rz::Kernel& kScale =
    rz::register_kernel<scale>("ruzu.test", "scale", {"a", "x", "out"},
                               {.access = {{"out", rz::ArgAccess::WRITE}}, .race_free = true});
inline const rz::Kernel& kShift =
    rz::register_kernel<shift>("ruzu.test", "shift", {"d", "out"},
                               {.access = {{"out", rz::ArgAccess::READ_WRITE}}, .race_free = true});
inline const rz::Kernel& kPickId =
    rz::register_kernel<pick_id>("ruzu.test", "pick_id", {"flag", "id", "out"},
                                 {.access = {{"out", rz::ArgAccess::WRITE}}, .race_free = true});
inline const rz::Kernel& kGather = rz::register_kernel<gather, gather_adj>(
    "ruzu.test", "gather", {"src", "out"},
    {.access = {{"out", rz::ArgAccess::WRITE}}, .race_free = true});
inline const rz::Kernel& kEmpty =
    rz::register_kernel<empty_kernel>("ruzu.test", "empty", {}, {.race_free = true});
inline const rz::Kernel& kCountDown = rz::register_kernel<count_down>(
    "ruzu.test", "count_down", {"counter"}, {.access = {{"counter", rz::ArgAccess::READ_WRITE}}});

}  // namespace rz::test
