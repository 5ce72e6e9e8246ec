#include "ruzu/native/winding.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "ruzu/native/mesh.h"

namespace rz {
namespace {

constexpr float kFloatMax = 3.4028235e38f;

// Exact integral over the triangle of the product of two linear functions given by their
// vertex values: A / 12 * (sum u_i w_i + sum u_i * sum w_i).
float product_integral(float area, const float u[3], const float w[3]) {
  const float su = u[0] + u[1] + u[2];
  const float sw = w[0] + w[1] + w[2];
  return area / 12.0f * (u[0] * w[0] + u[1] * w[1] + u[2] * w[2] + su * sw);
}

float triangle_area(const vec3f& a, const vec3f& b, const vec3f& c) {
  return 0.5f * length(cross(b - a, c - a));
}

}  // namespace

void triangle_bounds(const vec3f& p0, const vec3f& p1, const vec3f& p2, vec3f& lo, vec3f& hi) {
  for (int i = 0; i < 3; ++i) {
    lo[i] = min(kFloatMax, p0[i]);
    hi[i] = max(-kFloatMax, p0[i]);
    for (const vec3f* p : {&p1, &p2}) {
      if ((*p)[i] < lo[i]) lo[i] = (*p)[i];
      if ((*p)[i] > hi[i]) hi[i] = (*p)[i];
    }
  }
}

void compute_integrals(const vec3f& a, const vec3f& b, const vec3f& c, const vec3f& P,
                       float* out_ii, float* out_ij, float* out_ik, int axis) {
  const int i = axis, j = (axis + 1) % 3, k = (axis + 2) % 3;
  const float area = triangle_area(a, b, c);
  const float di[3] = {a[i] - P[i], b[i] - P[i], c[i] - P[i]};
  const float dj[3] = {a[j] - P[j], b[j] - P[j], c[j] - P[j]};
  const float dk[3] = {a[k] - P[k], b[k] - P[k], c[k] - P[k]};
  if (out_ii != nullptr) *out_ii = product_integral(area, di, di);
  if (out_ij != nullptr) *out_ij = product_integral(area, di, dj);
  if (out_ik != nullptr) *out_ik = product_integral(area, di, dk);
}

void precompute_triangle_solid_angle_props(const vec3f& p0, const vec3f& p1, const vec3f& p2,
                                           SolidAngleProps& props) {
  const vec3f P = (p0 + p1 + p2) / 3.0f;
  const vec3f N = cross(p1 - p0, p2 - p0) * 0.5f;
  const float area = length(N);
  props.average_point = P;
  props.area_vector = N;
  props.area = area;
  props.area_point_sum = P * area;
  triangle_bounds(p0, p1, p2, props.box_lo, props.box_hi);
  props.second_diag = vec3f(0.0f);
  for (float& y : props.second_off) y = 0.0f;
  for (float& t : props.third) t = 0.0f;
  // Not part of the triangle's own record; kept consistent with the combined records.
  float far = 0.0f;
  for (int i = 0; i < 3; ++i) {
    const float e = std::max(P[i] - props.box_lo[i], props.box_hi[i] - P[i]);
    far += e * e;
  }
  props.far_corner_dist_sq = far;
  if (area == 0.0f) return;

  const vec3f n = N / area;
  const vec3f extent = props.box_hi - props.box_lo;
  float I[3][3] = {};
  for (int axis = 0; axis < 3; ++axis) {
    if (extent[axis] > 0.0f)
      compute_integrals(p0, p1, p2, P, &I[axis][axis], nullptr, nullptr, axis);
  }
  // Mixed terms from the axis with the larger extent (the lower axis on ties), 0 when flat.
  auto mixed = [&](int a, int b) {
    if (extent[a] == 0.0f || extent[b] == 0.0f) return 0.0f;
    float value = 0.0f;
    const int from = extent[b] <= extent[a] ? a : b;
    const int other = from == a ? b : a;
    if ((from + 1) % 3 == other) {
      compute_integrals(p0, p1, p2, P, nullptr, &value, nullptr, from);
    } else {
      compute_integrals(p0, p1, p2, P, nullptr, nullptr, &value, from);
    }
    return value;
  };
  const float Ixy = mixed(0, 1), Ixz = mixed(0, 2), Iyz = mixed(1, 2);
  const float Ixx = I[0][0], Iyy = I[1][1], Izz = I[2][2];
  float* T = props.third;
  T[0] = n[0] * Ixx;
  T[1] = n[1] * Iyy;
  T[2] = n[2] * Izz;
  T[3] = 2.0f * (n[2] * Ixy + n[0] * Iyz + n[1] * Ixz);
  T[4] = 2.0f * n[0] * Ixy + n[1] * Ixx;
  T[5] = 2.0f * n[0] * Ixz + n[2] * Ixx;
  T[6] = 2.0f * n[1] * Iyz + n[2] * Iyy;
  T[7] = 2.0f * n[1] * Ixy + n[0] * Iyy;
  T[8] = 2.0f * n[2] * Ixz + n[0] * Izz;
  T[9] = 2.0f * n[2] * Iyz + n[1] * Izz;
}

void combine_precomputed_solid_angle_props(SolidAngleProps& out, const SolidAngleProps* a,
                                           const SolidAngleProps* b) {
  const SolidAngleProps* children[2] = {a, b};
  const int count = b != nullptr ? 2 : 1;
  SolidAngleProps r = *a;
  if (b != nullptr) {
    r.area_vector = a->area_vector + b->area_vector;
    r.area_point_sum = a->area_point_sum + b->area_point_sum;
    r.area = a->area + b->area;
    r.box_lo = min(a->box_lo, b->box_lo);
    r.box_hi = max(a->box_hi, b->box_hi);
    r.second_diag = a->second_diag + b->second_diag;
    for (int t = 0; t < 10; ++t) r.third[t] = a->third[t] + b->third[t];
  }
  const vec3f P = r.area > 0.0f ? r.area_point_sum / r.area : (r.box_lo + r.box_hi) * 0.5f;
  r.average_point = P;
  for (float& y : r.second_off) y = 0.0f;

  for (int c = 0; c < count; ++c) {
    const SolidAngleProps& s = *children[c];
    const vec3f d = s.average_point - P;
    const vec3f& N = s.area_vector;
    const vec3f& X = s.second_diag;
    const float* Y = s.second_off;
    for (int i = 0; i < 3; ++i) r.second_diag[i] += d[i] * N[i];
    const float Ys[6] = {Y[0] + d[1] * N[0], Y[1] + d[0] * N[1], Y[2] + d[2] * N[1],
                         Y[3] + d[1] * N[2], Y[4] + d[0] * N[2], Y[5] + d[2] * N[0]};
    for (int i = 0; i < 6; ++i) r.second_off[i] += Ys[i];
    float* T = r.third;
    T[0] += 2 * d[0] * X[0] + d[0] * d[0] * N[0];
    T[1] += 2 * d[1] * X[1] + d[1] * d[1] * N[1];
    T[2] += 2 * d[2] * X[2] + d[2] * d[2] * N[2];
    T[3] += d[2] * (Ys[0] + Ys[1]) + d[0] * (Ys[2] + Ys[3]) + d[1] * (Ys[4] + Ys[5]);
    T[4] +=
        2 * (d[0] * Y[0] + d[1] * X[0] + d[0] * d[1] * N[0]) + 2 * d[0] * Y[1] + d[0] * d[0] * N[1];
    T[5] +=
        2 * (d[2] * X[0] + d[0] * Y[5] + d[0] * d[2] * N[0]) + 2 * d[0] * Y[4] + d[0] * d[0] * N[2];
    T[6] +=
        2 * (d[2] * X[1] + d[1] * Y[2] + d[1] * d[2] * N[1]) + 2 * d[1] * Y[3] + d[1] * d[1] * N[2];
    T[7] +=
        2 * (d[0] * X[1] + d[1] * Y[1] + d[0] * d[1] * N[1]) + 2 * d[1] * Y[0] + d[1] * d[1] * N[0];
    T[8] +=
        2 * (d[0] * X[2] + d[2] * Y[4] + d[0] * d[2] * N[2]) + 2 * d[2] * Y[5] + d[2] * d[2] * N[0];
    T[9] +=
        2 * (d[1] * X[2] + d[2] * Y[3] + d[1] * d[2] * N[2]) + 2 * d[2] * Y[2] + d[2] * d[2] * N[1];
  }
  float far = 0.0f;
  for (int i = 0; i < 3; ++i) {
    const float e = std::max(P[i] - r.box_lo[i], r.box_hi[i] - P[i]);
    far += e * e;
  }
  r.far_corner_dist_sq = far;
  out = r;
}

void bvh_refit_with_solid_angle_recursive_host(BVH& bvh, int node, Mesh& mesh) {
  NodeHalf& lower = bvh.node_lo[node];
  NodeHalf& upper = bvh.node_hi[node];
  SolidAngleProps& record = mesh.angle_props[node];
  auto triangle_record = [&](int t, SolidAngleProps& out) {
    precompute_triangle_solid_angle_props(mesh_point(mesh, mesh_index(mesh, 3 * t)),
                                          mesh_point(mesh, mesh_index(mesh, 3 * t + 1)),
                                          mesh_point(mesh, mesh_index(mesh, 3 * t + 2)), out);
  };
  if (bvh_is_leaf(lower)) {
    const int start = static_cast<int>(lower.word & ~kLeafBit);
    const int end = static_cast<int>(upper.word);
    triangle_record(bvh.item_order[start], record);
    for (int i = start + 1; i < end; ++i) {
      SolidAngleProps triangle;
      triangle_record(bvh.item_order[i], triangle);
      combine_precomputed_solid_angle_props(record, &record, &triangle);
    }
  } else {
    const int left = static_cast<int>(lower.word);
    const int right = static_cast<int>(upper.word);
    bvh_refit_with_solid_angle_recursive_host(bvh, left, mesh);
    if (right != left) bvh_refit_with_solid_angle_recursive_host(bvh, right, mesh);
    combine_precomputed_solid_angle_props(record, &mesh.angle_props[left],
                                          right != left ? &mesh.angle_props[right] : nullptr);
  }
  lower.x = record.box_lo[0];
  lower.y = record.box_lo[1];
  lower.z = record.box_lo[2];
  upper.x = record.box_hi[0];
  upper.y = record.box_hi[1];
  upper.z = record.box_hi[2];
}

void bvh_refit_with_solid_angle_host(BVH& bvh, Mesh& mesh) {
  if (bvh.root_slot == nullptr || bvh.node_lo == nullptr) return;
  bvh_refit_with_solid_angle_recursive_host(bvh, *bvh.root_slot, mesh);
}

}  // namespace rz
