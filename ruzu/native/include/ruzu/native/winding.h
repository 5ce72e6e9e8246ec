// Winding-number data of a triangle mesh: every BVH node carries the moments of its triangles
// about an expansion point (area vector, second- and third-order terms of a Taylor expansion,
// after the fast winding numbers of Barill et al. 2018), its vertex box and the squared
// distance from the expansion point to the box's farthest corner. All values are float32; a
// refit allocates nothing.
#pragma once

#include "ruzu/native/bvh.h"
#include "ruzu/native/vec.h"

namespace rz {

struct Mesh;

struct SolidAngleProps {
  vec3f average_point;  // expansion point P
  vec3f area_vector;    // N = sum of 1/2 (p1 - p0) x (p2 - p0)
  vec3f second_diag;    // N_xx, N_yy, N_zz
  float third[10];      // N_xxx, N_yyy, N_zzz, sum over (x,y,z) orderings, then pairs
  float second_off[6];  // N_yx, N_xy, N_zy, N_yz, N_xz, N_zx
  vec3f box_lo;
  vec3f box_hi;
  vec3f area_point_sum;  // sum of area * P
  float area;
  float far_corner_dist_sq;
};
static_assert(sizeof(SolidAngleProps) == 36 * sizeof(float));

// Per-axis box of a triangle: the first vertex through a NaN-ignoring min/max against the
// empty box, the others only where strictly smaller or larger, so NaNs never enter it.
void triangle_bounds(const vec3f& p0, const vec3f& p1, const vec3f& p2, vec3f& lo, vec3f& hi);

// Exact integrals over the triangle of (x_i - P_i)^2 and, where asked, (x_i - P_i)(x_j - P_j)
// and (x_i - P_i)(x_k - P_k) with j = i + 1 and k = i + 2 (mod 3).
void compute_integrals(const vec3f& a, const vec3f& b, const vec3f& c, const vec3f& P,
                       float* out_ii, float* out_ij, float* out_ik, int axis);
void precompute_triangle_solid_angle_props(const vec3f& p0, const vec3f& p1, const vec3f& p2,
                                           SolidAngleProps& props);
// b may be null (a single child).
void combine_precomputed_solid_angle_props(SolidAngleProps& out, const SolidAngleProps* a,
                                           const SolidAngleProps* b);

void bvh_refit_with_solid_angle_recursive_host(BVH& bvh, int node, Mesh& mesh);
void bvh_refit_with_solid_angle_host(BVH& bvh, Mesh& mesh);

}  // namespace rz
