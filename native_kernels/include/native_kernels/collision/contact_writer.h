// The contact writer: every narrow phase describes a contact as a ContactData and hands it here;
// the writer applies the gap test, claims a slot and stores the contact as one core point and
// one offset per shape, each in the frame of the shape's body.
#pragma once

#include <cmath>
#include <cstdint>

#include "native_kernels/collision/shapes.h"

namespace rirura::native_kernels::collision {

struct ContactData {
  vec3 point;
  vec3 normal;
  float distance = 0.0f;
  float radius_a = 0.0f;
  float radius_b = 0.0f;
  float margin_a = 0.0f;
  float margin_b = 0.0f;
  int32_t shape_index_a = 0;
  int32_t shape_index_b = 0;
  float pair_gap = 0.0f;
  float extra0 = 0.0f;
  float extra1 = 0.0f;
  float extra2 = 0.0f;
  int32_t sub_key = 0;
};

// The writer's arrays, capacity and counter. The kernels take these members as consecutive
// arguments in this order and assemble the record from them.
struct ContactWriterData {
  int32_t contact_max = 0;
  int32_t shape_index_bits = 0;
  int32_t sub_key_bits = 0;
  kernel_array<transform> body_q{};
  kernel_array<int32_t> shape_body{};
  kernel_array<float> shape_gap{};
  kernel_array<int32_t> contact_count{};
  kernel_array<int32_t> out_shape0{};
  kernel_array<int32_t> out_shape1{};
  kernel_array<vec3> out_point0{};
  kernel_array<vec3> out_point1{};
  kernel_array<vec3> out_offset0{};
  kernel_array<vec3> out_offset1{};
  kernel_array<vec3> out_normal{};
  kernel_array<float> out_margin0{};
  kernel_array<float> out_margin1{};
  kernel_array<int32_t> out_zeroed{};
  kernel_array<float> out_extra0{};
  kernel_array<float> out_extra1{};
  kernel_array<float> out_extra2{};
  kernel_array<uint64_t> out_sort_key{};
  kernel_array<float> spare_array0{};
  kernel_array<float> spare_array1{};
  kernel_array<float> spare_array2{};
  float spare_value0 = 0.0f;
  float spare_value1 = 0.0f;
  // Not a kernel argument: a stage may set a test that a contact must pass before it claims a
  // slot (the surface stages keep only the contacts that belong to their triangle).
  bool (*accept)(const void* context, const ContactData& contact) = nullptr;
  const void* accept_context = nullptr;
};

inline transform body_pose(const ContactWriterData& w, int32_t shape) {
  const int32_t body = at(w.shape_body, shape);
  return body == -1 ? transform::identity() : at(w.body_q, body);
}

inline void write_contact(const ContactData& c, const ContactWriterData& w, int32_t output_index) {
  const float l2 = rz::length_sq(c.normal);
  const vec3 n = l2 > 0.0f ? c.normal / std::sqrt(l2) : vec3();
  const vec3 ca = c.point - n * (c.radius_a + 0.5f * c.distance);
  const vec3 cb = c.point + n * (c.radius_b + 0.5f * c.distance);
  const float gap_a = at(w.shape_gap, c.shape_index_a), gap_b = at(w.shape_gap, c.shape_index_b);
  int32_t slot = output_index;
  if (output_index < 0) {
    if (w.accept != nullptr && !w.accept(w.accept_context, c)) return;
    const float separation =
        rz::dot(n, cb - ca) - (((c.radius_a + c.radius_b) + c.margin_a) + c.margin_b);
    if (separation > gap_a + gap_b) return;
    int32_t& count = at(w.contact_count, 0);
    slot = count;
    count = slot + 1;
  }
  if (slot >= w.contact_max) return;
  at(w.out_shape0, slot) = c.shape_index_a;
  at(w.out_shape1, slot) = c.shape_index_b;
  const transform xa = body_pose(w, c.shape_index_a), xb = body_pose(w, c.shape_index_b);
  at(w.out_point0, slot) = rotate_inv(xa.q, ca - xa.p);
  at(w.out_point1, slot) = rotate_inv(xb.q, cb - xb.p);
  at(w.out_offset0, slot) = rotate_inv(xa.q, n * (c.radius_a + c.margin_a));
  at(w.out_offset1, slot) = rotate_inv(xb.q, -(n * (c.radius_b + c.margin_b)));
  at(w.out_normal, slot) = n;
  at(w.out_margin0, slot) = c.radius_a + c.margin_a;
  at(w.out_margin1, slot) = c.radius_b + c.margin_b;
  at(w.out_zeroed, slot) = 0;
  if (w.out_extra0.shape[0] >= 1) {
    at(w.out_extra0, slot) = c.extra0;
    at(w.out_extra1, slot) = c.extra1;
    at(w.out_extra2, slot) = c.extra2;
  }
  if (w.out_sort_key.shape[0] >= 1) {
    const uint64_t m = (uint64_t(1) << w.shape_index_bits) - 1;
    const uint64_t sub_mask = (uint64_t(1) << w.sub_key_bits) - 1;
    const uint64_t a = uint64_t(int64_t(c.shape_index_a)) & m;
    const uint64_t b = uint64_t(int64_t(c.shape_index_b)) & m;
    at(w.out_sort_key, slot) = (a << (w.shape_index_bits + w.sub_key_bits)) |
                               (b << w.sub_key_bits) | (uint64_t(int64_t(c.sub_key)) & sub_mask);
  }
}

inline bool is_flat_faced(int32_t t) {
  return t == kPlane || t == kBox || t == kConvexMesh || t == kTriangle || t == kTrianglePrism;
}

// Spheres and capsules are searched as their cores; this restores their radii, then moves the
// single contact of a cylinder or cone lying along a flat face onto the centre line of that
// line contact.
inline ContactData post_process_axial_on_discrete_contact(
    ContactData c, const GenericShapeData& shape_a, const vec3& pos_a, const quat& rot_a,
    const GenericShapeData& shape_b, const vec3& pos_b, const quat& rot_b, bool axial_step = true) {
  const int32_t ta = shape_a.shape_type, tb = shape_b.shape_type;
  const vec3 n = c.normal;
  if (ta == kSphere || ta == kCapsule) {
    const float d = c.radius_a - 0.0001f;
    c.point += n * (0.5f * d);
    c.distance -= d;
  }
  if (tb == kSphere || tb == kCapsule) {
    const float d = c.radius_b - 0.0001f;
    c.point -= n * (0.5f * d);
    c.distance -= d;
  }
  if (!axial_step) return c;
  const GenericShapeData* axial;
  vec3 pos, m;
  quat rot;
  if (is_flat_faced(ta) && (tb == kCylinder || tb == kCone)) {
    axial = &shape_b, pos = pos_b, rot = rot_b, m = n;
  } else if (is_flat_faced(tb) && (ta == kCylinder || ta == kCone)) {
    axial = &shape_a, pos = pos_a, rot = rot_a, m = -n;
  } else {
    return c;
  }
  const vec3 axis = z_axis(rot);
  const float cosine = std::fabs(rz::dot(m, axis));
  bool apply;
  if (axial->shape_type == kCone) {
    const float theta = std::atan2(axial->scale[0], 2.0f * axial->scale[1]);
    apply = std::sin(theta - 0.0349065848f) <= cosine && cosine <= std::sin(theta + 0.0349065848f);
  } else {
    apply = cosine <= 0.0348994955f;
  }
  if (!apply) return c;
  const vec3 t = safe_normalize(rz::cross(axis, m));
  c.point -= t * rz::dot(t, c.point - pos);
  return c;
}

}  // namespace rirura::native_kernels::collision
