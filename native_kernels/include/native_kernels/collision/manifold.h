// The contact manifold of one convex pair: both shapes' support functions are probed in a cone
// of 2 degrees around the contact normal to find each one's contact feature (face, edge or
// point); flat features across the normal are intersected in the contact plane and give up to
// four contacts, a clean face against the other shape's probed points gives one contact per
// point over the face, and anything else the single witness contact.
//
// Outlines are small polygons in the contact plane's coordinates, counter-clockwise about the
// normal; the operations on them keep fixed capacities (5 points, 10 after clipping).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "native_kernels/collision/contact_writer.h"
#include "native_kernels/collision/shapes.h"

namespace rirura::native_kernels::collision {

struct Vec2 {
  float x = 0.0f, y = 0.0f;
};
inline Vec2 operator-(const Vec2& a, const Vec2& b) { return {a.x - b.x, a.y - b.y}; }
inline float cross2(const Vec2& a, const Vec2& b) { return a.x * b.y - a.y * b.x; }
inline float length_sq2(const Vec2& a) { return a.x * a.x + a.y * a.y; }

inline constexpr float kManifoldEps = 9.9999994e-11f;  // 1e-5 squared

// ---- outline operations ----

// Adds p unless it repeats the first or the last stored point; returns whether it was added.
inline bool add_avoid_duplicates_vec2(Vec2* poly, int& count, const Vec2& p) {
  if (count >= 1 && length_sq2(poly[0] - p) < kManifoldEps) return false;
  if (count >= 2 && length_sq2(poly[count - 1] - p) < kManifoldEps) return false;
  poly[count++] = p;
  return true;
}

// Either orientation; points on an edge's line do not vote; fewer than three points: outside.
inline bool point_in_contact_polygon(const Vec2& p, const Vec2* poly, int count) {
  bool inside = count > 2;
  float sign = 0.0f;
  for (int i = 0; i < count; ++i) {
    const Vec2 a = poly[i], b = poly[(i + 1) % count];
    const float c = cross2(b - a, p - a);
    if (c * c > length_sq2(b - a) * kManifoldEps) {
      if (sign == 0.0f) {
        sign = c < 0.0f ? -1.0f : 1.0f;
      } else if (sign * c < 0.0f) {
        inside = false;
      }
    }
  }
  return inside;
}

// Area over the longer side of the bounding box: how wide the polygon is.
inline float polygon_width(const Vec2* poly, int count) {
  if (count < 3) return 0.0f;
  Vec2 lo = poly[0], hi = poly[0];
  float area2 = 0.0f;
  for (int i = 0; i < count; ++i) {
    const Vec2& q = poly[i];
    if (q.x < lo.x) lo.x = q.x;
    if (q.x > hi.x) hi.x = q.x;
    if (q.y < lo.y) lo.y = q.y;
    if (q.y > hi.y) hi.y = q.y;
    area2 += cross2(q, poly[(i + 1) % count]);
  }
  const float ex = hi.x - lo.x, ey = hi.y - lo.y;
  const float extent = std::isnan(ey) ? ex : std::max(ex, ey);
  if (!(extent > 0.0f)) return 0.0f;
  return std::fabs(area2) * 0.5f / extent;
}

// Cyrus-Beck clipping of s + t (e - s), t in [0, 1], by a counter-clockwise polygon.
inline bool clip_segment_by_polygon(const Vec2& s, const Vec2& e, const Vec2* poly, int count,
                                    float& t_min, float& t_max) {
  t_min = 0.0f;
  t_max = 1.0f;
  for (int i = 0; i < count; ++i) {
    const Vec2 a = poly[i], b = poly[(i + 1) % count];
    const float r = cross2(b - a, s - a), q = cross2(b - a, e - a);
    if (r < 0.0f && q < 0.0f) return false;
    const float t = r / (r - q);
    if (r < 0.0f) {
      if (t > t_min) t_min = t;
    } else if (q < 0.0f) {
      if (t < t_max) t_max = t;
    }
  }
  return t_max > t_min;
}

inline bool overlap_collinear_segments(const Vec2& a0, const Vec2& a1, const Vec2& b0,
                                       const Vec2& b1, float& t_min, float& t_max) {
  const Vec2 d = a1 - a0, f = b1 - b0;
  const float dd = length_sq2(d);
  if (std::fabs(cross2(d, f)) > std::sqrt(dd * length_sq2(f)) * 1e-6f) return false;
  const Vec2 e0 = b0 - a0, e1 = b1 - a0;
  const float u0 = (d.x * e0.x + d.y * e0.y) / dd, u1 = (d.x * e1.x + d.y * e1.y) / dd;
  t_min = std::max(std::min(u0, u1), 0.0f);
  const float upper = std::max(u0, u1);
  t_max = std::isnan(upper) ? 1.0f : std::min(upper, 1.0f);
  return t_max > t_min;
}

// Sutherland-Hodgman clipping of the subject (a buffer of 10) by each edge of the
// counter-clockwise clipping polygon; points on a clipping line count as outside.
inline int clip_polygon_by_polygon(Vec2* subject, int n, const Vec2* clip, int m) {
  for (int k = 0; k < m; ++k) {
    if (n <= 2) continue;
    const Vec2 a = clip[k], b = clip[(k + 1) % m];
    float side[10];
    for (int j = 0; j < n; ++j) side[j] = cross2(b - a, subject[j] - a);
    int first = -1, last = -1;
    for (int j = 0; j < n; ++j) {
      if ((side[j] > 0.0f) != (side[(j + 1) % n] > 0.0f)) {
        if (first < 0) first = j;
        last = j;
      }
    }
    if (first < 0) {
      if (!(side[0] > 0.0f)) n = 0;
      continue;
    }
    auto crossing = [&](int j) {
      const int i = (j + 1) % n;
      const float t = std::fabs(side[j] / (side[j] - side[i]));
      return Vec2{subject[i].x * t + subject[j].x * (1.0f - t),
                  subject[i].y * t + subject[j].y * (1.0f - t)};
    };
    Vec2 out[10];
    int count = 0;
    if (side[0] > 0.0f) {
      for (int j = 0; j <= first; ++j) out[count++] = subject[j];
      out[count++] = crossing(first);
      out[count++] = crossing(last);
      for (int j = last + 1; j < n; ++j) out[count++] = subject[j];
    } else {
      out[count++] = crossing(first);
      for (int j = first + 1; j <= last; ++j) out[count++] = subject[j];
      out[count++] = crossing(last);
    }
    n = std::min(count, 10);
    for (int j = 0; j < n; ++j) subject[j] = out[j];
  }
  return n;
}

inline int remove_close_points(Vec2* poly, int count, float tol2) {
  if (count <= 0) return 0;
  int kept = 1;
  for (int i = 1; i < count; ++i) {
    if (length_sq2(poly[i] - poly[kept - 1]) > tol2) poly[kept++] = poly[i];
  }
  if (kept == 1) return 1;
  return length_sq2(poly[kept - 1] - poly[0]) >= tol2 ? kept : kept - 1;
}

// The two points farthest apart and, on each side of the line through them, the farthest point:
// indices in the order (first end, left point, second end, right point).
inline void reduce_polygon_to_four(const Vec2* poly, int count, int* out) {
  float best = length_sq2(poly[0] - poly[1]);
  int ia = 0, ib = 1, c = 1;
  for (int i = 0; i < count; ++i) {
    const Vec2 p = poly[i], q = poly[(i + 1) % count];
    while (cross2(q - p, poly[(c + 1) % count] - p) > cross2(q - p, poly[c] - p)) {
      c = (c + 1) % count;
    }
    const Vec2 w = poly[c];
    if (length_sq2(p - w) > 1.001f * best) best = length_sq2(p - w), ia = i, ib = c;
    if (length_sq2(q - w) > 1.001f * best) best = length_sq2(q - w), ia = (i + 1) % count, ib = c;
  }
  const Vec2 a = poly[ia], b = poly[ib];
  int left = 0, right = 0;
  float s_left = 0.0f, s_right = 0.0f;
  for (int k = 0; k < count; ++k) {
    const float s = cross2(b - a, poly[k] - a);
    if (s > 1.001f * s_left) {
      left = k, s_left = s;
    } else if (-s > 1.001f * s_right) {
      right = k, s_right = -s;
    }
  }
  out[0] = ia, out[1] = left, out[2] = ib, out[3] = right;
}

// ---- the manifold ----

struct BodyProjector {
  float offset = 0.0f;
  vec3 normal;
};

struct IncrementalPlaneTracker {
  vec3 anchor, last_point, best_normal;
  float best_normal_len_sq = 0.0f;
  bool non_planar = false;
};

template <bool Lean>
inline vec3 support_of(const GenericShapeData& s, const vec3& d,
                       const SupportMapDataProvider& provider) {
  return Lean ? support_map_lean(s, d, provider) : support_map(s, d, provider);
}

// Whether the plane touches the shape from outside along `direction` (away from the shape).
template <bool Lean>
inline bool feature_plane_is_supporting(const GenericShapeData& shape, BodyProjector plane,
                                        const vec3& direction, bool shape_is_b,
                                        const quat& orientation, const vec3& position,
                                        const SupportMapDataProvider& provider) {
  const float s = rz::dot(plane.normal, direction);
  if ((!shape_is_b && s < 0.0f) || (shape_is_b && !(s <= 0.0f))) {
    plane.normal = -plane.normal;
    plane.offset = -plane.offset;
  }
  if (shape_is_b) {
    plane.offset += rz::dot(plane.normal, position);
    plane.normal = rotate_inv(orientation, plane.normal);
  }
  const vec3 q = support_of<Lean>(shape, plane.normal, provider);
  const float d = rz::dot(plane.normal, q) + plane.offset;
  return d * d <= rz::length_sq(plane.normal) * kManifoldEps;
}

namespace detail {

inline void track(IncrementalPlaneTracker& t, const vec3& p, int m, bool flat) {
  if (m == 1) {
    t = IncrementalPlaneTracker{};
    t.anchor = p;
  } else if (m == 2) {
    t.last_point = p;
  } else {
    if (flat && t.best_normal_len_sq > 0.0f) {
      const float d = rz::dot(p - t.anchor, t.best_normal);
      if (d * d > t.best_normal_len_sq * kManifoldEps) t.non_planar = true;
    }
    const vec3 k = rz::cross(t.last_point - t.anchor, p - t.anchor);
    t.last_point = p;
    if (t.best_normal_len_sq < rz::length_sq(k)) {
      t.best_normal = k;
      t.best_normal_len_sq = rz::length_sq(k);
    }
  }
}

inline bool is_flat_side_shape(const GenericShapeData& s) {
  return s.shape_type == kCapsule || (s.shape_type == kCylinder && s.scale[2] == 0.0f);
}

}  // namespace detail

template <bool Lean>
inline void build_manifold(const GenericShapeData& shape_a, const GenericShapeData& shape_b,
                           const quat& orientation_a, const vec3& position_a,
                           const quat& orientation_b, const vec3& position_b, const vec3& witness_a,
                           const vec3& witness_b, const vec3& normal,
                           const SupportMapDataProvider& provider, const ContactWriterData& writer,
                           const ContactData& contact_template) {
  constexpr float kCos2 = 0.99939084f;
  // 1. The substitution normal of two parallel straight cylinders snaps to the line between.
  vec3 snapped = normal;
  if (shape_a.shape_type == kCylinder && shape_b.shape_type == kCylinder &&
      shape_a.scale[2] == 0.0f && shape_b.scale[2] == 0.0f) {
    const vec3 axis_b = z_axis(orientation_b);
    if (axis_b[0] * axis_b[0] + axis_b[1] * axis_b[1] <= 1e-12f &&
        std::fabs(position_b[2]) < shape_a.scale[1] + shape_b.scale[1]) {
      const vec3 r = v3(position_b[0], position_b[1], 0);
      const float r2 = rz::length_sq(r);
      if (r2 > 1e-20f && rz::dot(normal, r / std::sqrt(r2)) >= kCos2) snapped = r / std::sqrt(r2);
    }
  }
  // 2. Contact frame.
  const vec3& n = normal;
  vec3 t1, t2;
  if (n[2] < 0.0f) {
    const float a = 1.0f / (1.0f - n[2]), b = n[0] * n[1] * a;
    t1 = v3(1.0f - n[0] * n[0] * a, -b, n[0]);
    t2 = v3(b, n[1] * n[1] * a - 1.0f, -n[1]);
  } else {
    const float a = 1.0f / (1.0f + n[2]), b = -n[0] * n[1] * a;
    t1 = v3(1.0f - n[0] * n[0] * a, b, -n[0]);
    t2 = v3(b, 1.0f - n[1] * n[1] * a, -n[1]);
  }
  const vec3 c = (witness_a + witness_b) * 0.5f;
  auto coords = [&](const vec3& x) { return Vec2{rz::dot(t1, x - c), rz::dot(t2, x - c)}; };
  // 3-5. Probing.
  constexpr float kTilt[5][2] = {{0.034899496f, 0.0f},
                                 {0.0107845375f, 0.033191394f},
                                 {-0.028234284f, 0.020513408f},
                                 {-0.028234284f, -0.020513408f},
                                 {0.0107845375f, -0.033191394f}};
  Vec2 outline_a[5], outline_b[10];
  vec3 table_a[5], table_b[5];
  int count_a = 0, count_b = 0;
  IncrementalPlaneTracker track_a, track_b;
  const bool flat_a = is_flat_faced(shape_a.shape_type), flat_b = is_flat_faced(shape_b.shape_type);
  auto flat_side = [](const GenericShapeData& s, const vec3& snapped_local, const vec3& dir_local,
                      vec3& point) {
    if (!detail::is_flat_side_shape(s) || std::fabs(snapped_local[2]) > 1e-4f) return;
    const float r = s.scale[0], h = s.scale[1];
    const float l2 = snapped_local[0] * snapped_local[0] + snapped_local[1] * snapped_local[1];
    const float ux = l2 > 0.0f ? snapped_local[0] / std::sqrt(l2) : 0.0f;
    const float uy = l2 > 0.0f ? snapped_local[1] / std::sqrt(l2) : 0.0f;
    point = v3(r * ux, r * uy, dir_local[2] >= 0.0f ? h : -h);
  };
  const vec3 snapped_b = rotate_inv(orientation_b, -snapped);
  for (int k = 0; k < 5; ++k) {
    const vec3 d = n * kCos2 + t1 * kTilt[k][0] + t2 * kTilt[k][1];
    vec3 pa = support_of<Lean>(shape_a, d, provider);
    flat_side(shape_a, snapped, d, pa);
    const vec3 db = rotate_inv(orientation_b, -d);
    vec3 sb = support_of<Lean>(shape_b, db, provider);
    flat_side(shape_b, snapped_b, db, sb);
    const vec3 pb = rotate(orientation_b, sb) + position_b;
    if (k == 0) {
      outline_a[0] = coords(pa);
      table_a[0] = pa;
      track_a = IncrementalPlaneTracker{};
      track_a.anchor = pa;
      count_a = 1;
      outline_b[0] = coords(pb);
      table_b[0] = pb;
      track_b = IncrementalPlaneTracker{};
      track_b.anchor = pb;
      count_b = 1;
      continue;
    }
    if (add_avoid_duplicates_vec2(outline_a, count_a, coords(pa))) {
      table_a[count_a - 1] = pa;
      detail::track(track_a, pa, count_a, flat_a);
    }
    if (add_avoid_duplicates_vec2(outline_b, count_b, coords(pb))) {
      table_b[count_b - 1] = pb;
      detail::track(track_b, pb, count_b, flat_b);
    }
  }
  // Emitting.
  const vec3 world_normal = rotate(orientation_a, normal);
  const vec3 position_b_world = position_a + rotate(orientation_a, position_b);
  const quat orientation_b_world = orientation_a * orientation_b;
  auto emit = [&](const vec3& local_point, float distance, int32_t sub) {
    ContactData k = contact_template;
    k.point = rotate(orientation_a, local_point) + position_a;
    k.normal = world_normal;
    k.distance = distance;
    k.sub_key = (contact_template.sub_key << 3) | sub;
    k = post_process_axial_on_discrete_contact(k, shape_a, position_a, orientation_a, shape_b,
                                               position_b_world, orientation_b_world, !Lean);
    write_contact(k, writer, -1);
  };
  auto witness = [&](int32_t sub) { emit(c, rz::dot(witness_b - witness_a, normal), sub); };
  // 6. Feature consistency and the route.
  auto consistent = [](bool flat, const IncrementalPlaneTracker& t, const vec3& w) {
    if (!flat) return true;
    const float d = rz::dot(w - t.anchor, t.best_normal);
    return !t.non_planar && d * d <= t.best_normal_len_sq * kManifoldEps;
  };
  const bool ok_a = consistent(flat_a, track_a, witness_a);
  const bool ok_b = consistent(flat_b, track_b, witness_b);
  if (count_a >= 2 && count_b >= 2 && ok_a && ok_b) {
    // 7. Feature against feature.
    BodyProjector plane_a, plane_b;
    const float la = track_a.best_normal_len_sq, lb = track_b.best_normal_len_sq;
    if (la > 0.0f) {
      plane_a.normal = track_a.best_normal / std::sqrt(std::max(la, 1e-12f));
      plane_a.offset = -rz::dot(witness_a, plane_a.normal);
    }
    if (lb > 0.0f) {
      plane_b.normal = track_b.best_normal / std::sqrt(std::max(lb, 1e-12f));
      plane_b.offset = -rz::dot(witness_b, plane_b.normal);
    }
    auto edge_plane = [](const IncrementalPlaneTracker& t, const vec3& g) {
      const vec3 e = t.last_point - t.anchor;
      const vec3 m = (t.anchor + t.last_point) * 0.5f;
      const vec3 v = rz::cross(rz::cross(e, g), e);
      const float l = rz::length(v);
      BodyProjector out;
      out.normal = l > 1e-12f ? v / l : g;
      out.offset = -rz::dot(m, out.normal);
      return out;
    };
    if (!(la > 0.0f)) plane_a = edge_plane(track_a, lb > 0.0f ? plane_b.normal : normal);
    if (!(lb > 0.0f)) plane_b = edge_plane(track_b, la > 0.0f ? plane_a.normal : normal);
    const float cos_a = rz::dot(normal, plane_a.normal), cos_b = rz::dot(normal, plane_b.normal);
    if (std::fabs(cos_a) < kCos2 || std::fabs(cos_b) < kCos2) return witness(0);
    auto parallel = [&](float l, const vec3& pn) {
      const vec3 x = rz::cross(normal, pn);
      return l > 0.0f && x[0] == 0.0f && x[1] == 0.0f && x[2] == 0.0f;
    };
    if (flat_a && !parallel(la, plane_a.normal) &&
        !feature_plane_is_supporting<Lean>(shape_a, plane_a, normal, false, orientation_b,
                                           position_b, provider)) {
      return witness(0);
    }
    if (flat_b && !parallel(lb, plane_b.normal) &&
        !feature_plane_is_supporting<Lean>(shape_b, plane_b, normal, true, orientation_b,
                                           position_b, provider)) {
      return witness(0);
    }
    const float wa = polygon_width(outline_a, count_a), wb = polygon_width(outline_b, count_b);
    const float width = std::isnan(wa) ? wb : (wb < wa ? wb : wa);
    float tol = width * 0.5f;
    if (!(tol > 1e-5f)) tol = 1e-5f;
    int count;
    if (count_a == 2 || count_b == 2) {
      const Vec2* seg = count_a == 2 ? outline_a : outline_b;
      const Vec2 s = seg[0], e = seg[1];
      if (length_sq2(e - s) <= kManifoldEps) return witness(0);
      float t_min, t_max;
      bool kept;
      if (count_a == 2 && count_b == 2) {
        kept = overlap_collinear_segments(s, e, outline_b[0], outline_b[1], t_min, t_max);
      } else if (count_a == 2) {
        kept = clip_segment_by_polygon(s, e, outline_b, count_b, t_min, t_max);
      } else {
        kept = clip_segment_by_polygon(s, e, outline_a, count_a, t_min, t_max);
      }
      if (!kept) return witness(0);
      const Vec2 d = e - s;
      outline_b[0] = {s.x + t_min * d.x, s.y + t_min * d.y};
      outline_b[1] = {s.x + t_max * d.x, s.y + t_max * d.y};
      count = 2;
    } else {
      count = clip_polygon_by_polygon(outline_b, count_b, outline_a, count_a);
      if (count <= 1) return witness(0);
    }
    const float tol2 = std::min(tol, 0.0031622776f) * std::min(tol, 0.0031622776f);
    count = remove_close_points(outline_b, count, tol2);
    if (count <= 1) return witness(0);
    int chosen[4] = {0, 1, 2, 3};
    if (count >= 5) reduce_polygon_to_four(outline_b, count, chosen);
    const int written = std::min(count, 4);
    for (int k = 0; k < written; ++k) {
      const Vec2 q = outline_b[chosen[k]];
      const vec3 pt = c + t1 * q.x + t2 * q.y;
      const vec3 on_a =
          std::fabs(cos_a) < 1e-12f
              ? pt
              : pt + normal * (-(rz::dot(plane_a.normal, pt) + plane_a.offset) / cos_a);
      const vec3 on_b =
          std::fabs(cos_b) < 1e-12f
              ? pt
              : pt + normal * (-(rz::dot(plane_b.normal, pt) + plane_b.offset) / cos_b);
      emit((on_a + on_b) * 0.5f, rz::dot(normal, on_b - on_a), k);
    }
    if (std::fabs(rz::dot(plane_a.normal, plane_b.normal)) >= 0.99999845f) return;
    return witness(written);
  }
  if (!(flat_a && flat_b && ok_a != ok_b)) return witness(0);
  // 8. Face against points.
  const bool face_is_b = ok_b;
  const IncrementalPlaneTracker& tf = face_is_b ? track_b : track_a;
  if (!(tf.best_normal_len_sq > 0.0f)) return witness(0);
  BodyProjector face;
  face.normal = tf.best_normal / std::sqrt(tf.best_normal_len_sq);
  const float cos_f = rz::dot(normal, face.normal);
  if (std::fabs(cos_f) < kCos2) return witness(0);
  face.offset = -rz::dot(face_is_b ? witness_b : witness_a, face.normal);
  if (!feature_plane_is_supporting<Lean>(face_is_b ? shape_b : shape_a, face, normal, face_is_b,
                                         orientation_b, position_b, provider)) {
    return witness(0);
  }
  const Vec2* outline_f = face_is_b ? outline_b : outline_a;
  const int count_f = face_is_b ? count_b : count_a;
  const Vec2* outline_q = face_is_b ? outline_a : outline_b;
  const vec3* table_q = face_is_b ? table_a : table_b;
  const int count_q = face_is_b ? count_a : count_b;
  const vec3& witness_q = face_is_b ? witness_a : witness_b;
  float separation[5];
  vec3 projected[5];
  int candidates = 0;
  for (int j = 0; j < count_q; ++j) {
    separation[j] = 1e30f;
    const vec3& pj = table_q[j];
    if (!(rz::length_sq(pj - witness_q) > kManifoldEps) ||
        !point_in_contact_polygon(outline_q[j], outline_f, count_f)) {
      continue;
    }
    const vec3 x = std::fabs(cos_f) < 1e-12f
                       ? pj
                       : pj + normal * (-(rz::dot(face.normal, pj) + face.offset) / cos_f);
    projected[j] = x;
    separation[j] = face_is_b ? rz::dot(normal, x - pj) : rz::dot(normal, pj - x);
    ++candidates;
  }
  if (count_q == 5 && candidates == 5) {
    int worst = 0;
    for (int j = 1; j < 5; ++j) {
      if (separation[j] > separation[worst]) worst = j;
    }
    separation[worst] = 1e30f;
  }
  int written = 0;
  for (int j = 0; j < count_q; ++j) {
    if (!(separation[j] < 1e30f)) continue;
    emit((table_q[j] + projected[j]) * 0.5f, separation[j], written++);
  }
  witness(written);
}

}  // namespace rirura::native_kernels::collision
