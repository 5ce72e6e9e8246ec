/*
 * Turns shape poses into a list of contacts through kernels that hand fixed-size lists to each
 * other. World boxes come first and may then be widened for motion; a broad phase collects
 * overlapping pairs, and the primitive narrow phase either writes contacts in closed form or sorts
 * the pair into a list for a later convex, mesh, plane or SDF stage. Stages share counters that
 * are raised even when a list is full, so each reader clamps the count to the list length and the
 * final check can report the excess. Contact stages exist in a serial form and, for the heavier
 * ones, a threaded form whose slices are gathered afterwards. Kernels are registered once, with
 * names listed in parameter order.
 */
#include "native_kernels/collision/collision_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "native_kernels/collision/broad_phase.h"
#include "native_kernels/collision/colliders.h"
#include "native_kernels/collision/contact_writer.h"
#include "native_kernels/collision/convex.h"
#include "native_kernels/collision/shapes.h"
#include "native_kernels/collision/triangles.h"
#include "ruzu/native/mesh_query.h"
#include "ruzu/native/spatial.h"

namespace rirura::native_kernels {
namespace {

using namespace collision;  // NOLINT(build/namespaces)
using rz::ArgAccess;
using rz::register_kernel;
using rz::Tid;
using u8a = kernel_array<uint8_t>;
using u64a = kernel_array<uint64_t>;
using vec3ia = kernel_array<rz::vec3i>;

// The contact writer's members as consecutive kernel arguments, and the record built from them.
#define WRITER_PARAMS                                                                          \
  int32_t contact_max, int32_t shape_index_bits, int32_t sub_key_bits, const xforma &w_body_q, \
      const i32a &w_shape_body, const f32a &w_shape_gap, const i32a &contact_count,            \
      const i32a &out_shape0, const i32a &out_shape1, const vec3a &out_point0,                 \
      const vec3a &out_point1, const vec3a &out_offset0, const vec3a &out_offset1,             \
      const vec3a &out_normal, const f32a &out_margin0, const f32a &out_margin1,               \
      const i32a &out_zeroed, const f32a &out_extra0, const f32a &out_extra1,                  \
      const f32a &out_extra2, const u64a &out_sort_key, const f32a &spare_array0,              \
      const f32a &spare_array1, const f32a &spare_array2, float spare_value0, float spare_value1
// Initialises the record by position, so the order must follow the members of ContactWriterData.
// Many neighbours share a type, and swapping two of them would still compile while sending results
// to the wrong array. The last two members are not kernel arguments and are set to null.
#define WRITER_RECORD                                                                            \
  ContactWriterData {                                                                            \
    contact_max, shape_index_bits, sub_key_bits, w_body_q, w_shape_body, w_shape_gap,            \
        contact_count, out_shape0, out_shape1, out_point0, out_point1, out_offset0, out_offset1, \
        out_normal, out_margin0, out_margin1, out_zeroed, out_extra0, out_extra1, out_extra2,    \
        out_sort_key, spare_array0, spare_array1, spare_array2, spare_value0, spare_value1,      \
        nullptr, nullptr                                                                         \
  }

// Lists the 26 names in the order of WRITER_PARAMS; the two must be changed together, because the
// names are spliced into each kernel's argument list by position. The parameters with a w_ prefix
// appear here without it.
const std::vector<std::string>& writer_names() {
  static const std::vector<std::string> names = {
      "contact_max",  "shape_index_bits", "sub_key_bits", "body_q",       "shape_body",
      "shape_gap",    "contact_count",    "out_shape0",   "out_shape1",   "out_point0",
      "out_point1",   "out_offset0",      "out_offset1",  "out_normal",   "out_margin0",
      "out_margin1",  "out_zeroed",       "out_extra0",   "out_extra1",   "out_extra2",
      "out_sort_key", "spare_array0",     "spare_array1", "spare_array2", "spare_value0",
      "spare_value1"};
  return names;
}

// Access modes for the writer arguments that a contact stage changes. The counter is read as well
// as written, because a slot is claimed from its old value; the output arrays are only written.
// Arguments left out of this list, such as body_q, are only read.
std::vector<std::pair<std::string, ArgAccess>> writer_access() {
  std::vector<std::pair<std::string, ArgAccess>> out = {{"contact_count", ArgAccess::READ_WRITE}};
  for (const char* name : {"out_shape0", "out_shape1", "out_point0", "out_point1", "out_offset0",
                           "out_offset1", "out_normal", "out_margin0", "out_margin1", "out_zeroed",
                           "out_extra0", "out_extra1", "out_extra2", "out_sort_key"}) {
    out.push_back({name, ArgAccess::WRITE});
  }
  return out;
}

// Concatenates the head and then each list in argument order, which is what keeps the combined
// names aligned with the parameters.
template <class... Lists>
std::vector<std::string> join(std::initializer_list<std::string> head, const Lists&... rest) {
  std::vector<std::string> out(head);
  (out.insert(out.end(), rest.begin(), rest.end()), ...);
  return out;
}

// Reserves `amount` consecutive slots and returns the first: a counter at 7 with amount 3 gives 7
// and becomes 10. It never checks a capacity, so the caller must test the returned slot. The read
// and the write are plain, not atomic, so two calls on one counter must not run at the same time.
int32_t claim(const i32a& counter, int32_t amount = 1) {
  int32_t& c = at(counter, 0);
  const int32_t old = c;
  c = old + amount;
  return old;
}

// A pair that finds the list full is dropped, yet the counter has already moved. The count can
// therefore exceed the list length, which shows the overflow later and obliges readers to clamp
// it.
void append_pair(const vec2i& pair, const vec2ia& list, const i32a& counter) {
  const int32_t slot = claim(counter);
  if (slot >= 0 && slot < list.shape[0]) at(list, slot) = pair;
}

// An inverted box, with lower above upper on each axis, marks a shape that takes no part in
// collisions. In the sweep its lower end of 1e30 sorts behind ordinary shapes, and its upper end
// of -1e30 ends its own search at the first neighbour.
const vec3 kEmptyLower = v3(1e30f, 1e30f, 1e30f);
const vec3 kEmptyUpper = v3(-1e30f, -1e30f, -1e30f);

// ---- shape bounds ----

void tight_aabb_from_support(const GenericShapeData& shape, const quat& rotation,
                             const vec3& position, vec3& lower, vec3& upper) {
  // Each d[i] is world axis i expressed in the shape's frame. The dot product of d[i] with a local
  // point is then that point's rotated world coordinate i, so the points themselves need no
  // rotation. Setting one component relies on a new vec3 being zero.
  vec3 d[3];
  for (unsigned i = 0; i < 3; ++i) {
    vec3 e;
    e[i] = 1.0f;
    d[i] = rotate_inv(rotation, e);
  }
  vec3 lo, hi;
  // A convex mesh is bounded in one pass over its vertices, each projected on the three directions
  // at once. Scale is applied before projecting because the directions belong to the scaled shape.
  // With no vertices the start values survive and the box stays inverted.
  if (shape.shape_type == kConvexMesh) {
    lo = v3(1e10f, 1e10f, 1e10f);
    hi = v3(-1e10f, -1e10f, -1e10f);
    const rz::Mesh& mesh = *mesh_of(unpack_mesh_handle(shape.auxiliary));
    const auto& points = static_cast<const kernel_array<vec3>&>(mesh.points);
    for (int32_t k = 0; k < mesh_vertex_count(mesh); ++k) {
      const vec3 p = rz::cw_mul(shape.scale, points[k]);
      for (unsigned i = 0; i < 3; ++i) {
        const float c = rz::dot(d[i], p);
        if (c < lo[i]) lo[i] = c;
        if (c > hi[i]) hi[i] = c;
      }
    }
  } else {
    // The farthest point along d[i] gives the upper bound and the farthest along -d[i] the lower.
    // Both are measured along +d[i], so the lower bound comes out with its own sign: a shape
    // reaching 2 both ways gives hi 2 and lo -2.
    for (unsigned i = 0; i < 3; ++i) hi[i] = rz::dot(d[i], support_map(shape, d[i]));
    for (unsigned i = 0; i < 3; ++i) lo[i] = rz::dot(d[i], support_map(shape, -d[i]));
  }
  // The rotation is already contained in the directions, so only the translation remains to be
  // added.
  lower = position + lo;
  upper = position + hi;
}

// Runs once per shape and writes its world box, its packed size data and its world transform,
// which the later stages read instead of composing body and shape again. The run for shape 0 also
// resets the state shared by the whole step.
void compute_shape_aabbs(Tid t, const xforma& body_q, const xforma& shape_transform,
                         const i32a& shape_body, const i32a& shape_type, const vec3a& shape_scale,
                         const f32a&, const u64a&, const f32a& shape_margin, const f32a& shape_gap,
                         const vec3a& local_lower, const vec3a& local_upper,
                         const i32a& shape_flags, const u8a& shape_filter_enabled,
                         const i32a& cleared_values, const i32a& generation_counter,
                         const i32a& cleared_total, int32_t cleared_count, const vec3a& aabb_lower,
                         const vec3a& aabb_upper, const vec4a& shape_data,
                         const xforma& shape_world_transform) {
  const int32_t s = t.i();
  // Only index 0 does the shared reset, so it happens once per launch, and not at all when there
  // are no shapes.
  if (s == 0) {
    for (int32_t k = 0; k < cleared_count; ++k) at(cleared_values, k) = 0;
    int32_t& generation = at(generation_counter, 0);
    // The generation restarts at 0 after 2147483647, since adding one to that value would overflow
    // a signed 32-bit integer.
    generation = generation == 2147483647 ? 0 : generation + 1;
    at(cleared_total, 0) = 0;
  }
  // With the filter enabled for a shape, a shape that has neither flag bit 2 nor 4 set gets the
  // empty box. Its size data and world transform keep their previous values. An empty filter array
  // turns the test off, and the length check must stay first so that the array isn't indexed then.
  if (shape_filter_enabled.shape[0] > 0 && at(shape_filter_enabled, s) == 1 &&
      (at(shape_flags, s) & 6) == 0) {
    at(aabb_lower, s) = kEmptyLower;
    at(aabb_upper, s) = kEmptyUpper;
    return;
  }
  const int32_t body = at(shape_body, s);
  transform x = at(shape_transform, s);
  // Body -1 means the shape is fixed in the world, and its own transform is already the world
  // transform.
  if (body != -1) x = rz::transform_multiply(at(body_q, body), x);
  const vec3 p = x.p;
  const quat q = x.q;
  // Each side of the box grows by the shape's margin plus gap, so two boxes touch as soon as the
  // shapes are within the sum of both along each axis.
  const float w = at(shape_margin, s) + at(shape_gap, s);
  const vec3 sc = at(shape_scale, s);
  const int32_t type = at(shape_type, s);
  // These are the shape's axes in world space, that is, the columns of its rotation matrix; the
  // extents below are built from their components.
  const vec3 ux = rotate(q, v3(1, 0, 0)), uy = rotate(q, v3(0, 1, 0)), uz = rotate(q, v3(0, 0, 1));
  vec3 lower, upper;
  // A plane with zero width in both x and y is unbounded. The comparison is exact, so a tiny
  // non-zero width makes a finite plane.
  const bool infinite_plane = type == kPlane && sc[0] == 0.0f && sc[1] == 0.0f;
  auto from_extent = [&](const vec3& c, const vec3& e) {
    lower = c - e - v3(w, w, w);
    upper = c + e + v3(w, w, w);
  };
  // The half size along a world axis is the sum of what each rotated box axis contributes to it.
  // With half sizes 1, 2, 3 turned 90 degrees about z, ux is (0,1,0) and uy is (-1,0,0), which
  // gives 2, 1, 3.
  auto box_extent = [&](const vec3& h) {
    vec3 e;
    for (unsigned i = 0; i < 3; ++i) {
      e[i] = std::fabs(ux[i]) * h[0] + std::fabs(uy[i]) * h[1] + std::fabs(uz[i]) * h[2];
    }
    return e;
  };
  if (infinite_plane) {
    const vec3 n = uz;
    // The plane starts as a box reaching 1e6 from its origin along each axis, and is then trimmed
    // only on the side its normal points to. The other side stays deep, because whatever lies
    // behind the plane counts as penetrating it.
    for (unsigned i = 0; i < 3; ++i) {
      lower[i] = p[i] - 1e6f - w;
      upper[i] = p[i] + 1e6f + w;
      const unsigned j = (i + 1) % 3, k = (i + 2) % 3;
      // Axes with a small normal component are left untrimmed. They would divide by a value near
      // zero, and the surface is too steep along them for the bound to help.
      if (std::fabs(n[i]) > 0.5f) {
        // Over a square of 1e6 in the other two axes, the surface rises along axis i by at most
        // this amount. For normal (0,0,1), origin height 2 and w 0.1 the rise is 0, so the upper z
        // bound becomes 2.1. For a normal tilted by 45 degrees between two axes the rise is 1e6
        // and nothing is trimmed.
        const float e = (std::fabs(n[j]) + std::fabs(n[k])) * 1e6f / std::fabs(n[i]);
        if (n[i] > 0) {
          const float candidate = p[i] + e + w;
          if (candidate < upper[i]) upper[i] = candidate;
        } else {
          const float candidate = p[i] - e - w;
          if (candidate > lower[i]) lower[i] = candidate;
        }
      }
    }
  } else {
    switch (type) {
      case kSphere:
        from_extent(p, v3(sc[0], sc[0], sc[0]));
        break;
      // The first size is the radius and the second the half length of the core segment along
      // local z. The segment's extent is projected on each world axis and the radius is added:
      // radius 0.5 and half length 2 lying along x give 2.5, 0.5, 0.5.
      case kCapsule: {
        vec3 e;
        for (unsigned i = 0; i < 3; ++i) e[i] = sc[0] + std::fabs(uz[i]) * sc[1];
        from_extent(p, e);
        break;
      }
      // The extent is the projected half height plus that of a disc of radius r, which along world
      // axis i is r times the length of (ux[i], uy[i]). With r 1, half height 2 and an axis of
      // (0.6,0,0.8), x gets 1.2 + 0.8 = 2.0.
      case kCylinder: {
        const float r = barrel_radius(sc[0], sc[1], sc[2]);
        vec3 e;
        for (unsigned i = 0; i < 3; ++i) {
          e[i] = std::fabs(uz[i]) * sc[1] + r * std::sqrt(ux[i] * ux[i] + uy[i] * uy[i]);
        }
        from_extent(p, e);
        break;
      }
      case kBox:
        from_extent(p, box_extent(sc));
        break;
      case kHeightfield:
      case kMesh:
      // The stored local box is moved by rotating its centre and projecting its half sizes, so no
      // vertex is visited. The shape scale isn't applied here, so the local bounds must already
      // contain it. The result encloses the turned local box and can be larger than the tight
      // bound of the geometry.
      case kConvexMesh: {
        const vec3 lo = at(local_lower, s), hi = at(local_upper, s);
        from_extent(p + rotate(q, (lo + hi) * 0.5f), box_extent((hi - lo) * 0.5f));
        break;
      }
      // A finite plane stores full widths, so they are halved. Its own thickness is zero and the
      // box gets its depth from w.
      case kPlane:
        from_extent(p, box_extent(v3(sc[0] * 0.5f, sc[1] * 0.5f, 0)));
        break;
      // Other types are bounded through their support function. That routine leaves margin and gap
      // out, so they are added here. The record carries only type and scale, so a type that also
      // needs its auxiliary handle can't be bounded this way.
      default: {
        GenericShapeData shape;
        shape.shape_type = type;
        shape.scale = sc;
        tight_aabb_from_support(shape, q, p, lower, upper);
        lower -= v3(w, w, w);
        upper += v3(w, w, w);
      }
    }
  }
  at(aabb_lower, s) = lower;
  at(aabb_upper, s) = upper;
  const float margin = at(shape_margin, s);
  // Size data has three size values followed by the margin in the fourth, and the narrow phase
  // reads margins from there.
  vec4 data(sc[0], sc[1], sc[2], margin);
  // An infinite plane keeps zeros in its first two values, which is how the narrow phase
  // recognises it. A finite plane stores half widths, unlike the full widths in the shape scale.
  if (infinite_plane) {
    data = vec4(0, 0, sc[2], margin);
  } else if (type == kPlane) {
    data = vec4(sc[0] * 0.5f, sc[1] * 0.5f, 0, margin);
  }
  at(shape_data, s) = data;
  at(shape_world_transform, s) = transform(p, q);
}

// ---- shape velocities ----

void compute_shape_velocities(Tid t, const xforma& body_q, const spva& body_qd,
                              const vec3a& body_com, const i32a& shape_body,
                              const xforma& shape_transform, const vec3a& local_lower,
                              const vec3a& local_upper, const f32a& bounding_radius,
                              const f32a& shape_gap, float dt, float max_motion_distance,
                              const vec3a& linear_velocity, const vec3a& angular_velocity,
                              const f32a& effective_gap, const vec3a& displacement,
                              const vec3a& aabb_lower, const vec3a& aabb_upper) {
  // Grows the boxes in place, so it must run after the boxes have been computed and only once for
  // each computation of them; a second run would widen them again.
  const int32_t s = t.i();
  const int32_t b = at(shape_body, s);
  // A shape without a body doesn't move: its velocities and displacement are zero, its gap is
  // passed through and its box stays as it was.
  if (b == -1) {
    at(linear_velocity, s) = vec3();
    at(angular_velocity, s) = vec3();
    at(displacement, s) = vec3();
    at(effective_gap, s) = at(shape_gap, s);
    return;
  }
  const transform x = at(body_q, b);
  const rz::spatial_vectorf qd = at(body_qd, b);
  // The first three components are the linear velocity of the centre of mass and the last three
  // the angular velocity.
  const vec3 vb = v3(qd[0], qd[1], qd[2]), w = v3(qd[3], qd[4], qd[5]);
  // World-space arm from the centre of mass to the shape's origin. The velocity there is the
  // body's plus w x r: with no linear part, w (0,0,2) and r (1,0,0) give (0,2,0).
  const vec3 r =
      rz::transform_point(x, at(shape_transform, s).p) - rz::transform_point(x, at(body_com, b));
  const vec3 v = vb + rz::cross(w, r);
  at(linear_velocity, s) = v;
  at(angular_velocity, s) = w;
  const vec3 lo = at(local_lower, s), hi = at(local_upper, s);
  vec3 m;
  // Takes the farthest corner of the local box from the shape's origin. Bounds of (-1,-2,0) and
  // (3,1,0) give m (3,2,0) and a radius of about 3.61. The stored bounding radius replaces it when
  // larger, so the rotation bound errs on the large side.
  for (unsigned k = 0; k < 3; ++k) m[k] = std::max(std::fabs(lo[k]), std::fabs(hi[k]));
  float radius = rz::length(m);
  const float bound = at(bounding_radius, s);
  if (bound > radius) radius = bound;
  const float rot = rz::length(w) * radius;
  // Upper bound on how far a point of the shape travels in the step, capped so that a fast body
  // can't raise the gap without limit. With dt 0.01, speed 3, angular speed 2 and radius 0.5 the
  // rotation adds 1, and the motion is 0.04.
  float motion = dt * (rz::length(v) + rot);
  if (max_motion_distance < motion) motion = max_motion_distance;
  at(effective_gap, s) = motion + at(shape_gap, s);
  // The signed travel of the shape's origin, without the cap; the sweep reads it to stretch a
  // shape's interval in the direction of motion.
  at(displacement, s) = v * dt;
  // Boxes grow only by the rotational share, 0.01 in the numbers above. The translation reaches
  // the broad phase through the displacement, and adding it here as well would count it twice.
  float sweep = dt * rot;
  if (max_motion_distance < sweep) sweep = max_motion_distance;
  at(aabb_lower, s) -= v3(sweep, sweep, sweep);
  at(aabb_upper, s) += v3(sweep, sweep, sweep);
}

// World velocity that a mesh's own vertex velocities give its surface at the point closest to
// `point`. The motion of the body isn't included. The result is zero for other shape types,
// without flag bit 2, without a mesh, when no face is found and when the mesh has no velocities.
vec3 mesh_surface_velocity(int32_t shape, const vec3& point, const i32a& shape_type,
                           const vec3a& shape_scale, const xforma& world_transform,
                           const u64a& source_ptr, const i32a& shape_flags) {
  if (at(shape_type, shape) != kMesh || (at(shape_flags, shape) & 2) == 0) return vec3();
  const uint64_t handle = at(source_ptr, shape);
  if (handle == 0) return vec3();
  const transform x = at(world_transform, shape);
  const vec3 scale = at(shape_scale, shape);
  // Undoes the shape's placement in reverse order: translation, rotation, then scale. The scale
  // components must be non-zero, as the point is divided by them.
  const vec3 local = rz::cw_div(rotate_inv(x.q, point - x.p), scale);
  const rz::Mesh& mesh = *mesh_of(handle);
  // The search distance is so large that it works as no limit; a negative face still means that
  // nothing was found.
  const rz::MeshClosestPoint hit = rz::mesh_query_point(mesh, local, 1e11f);
  if (hit.face < 0) return vec3();
  vec3 vel;
  if (mesh.velocities.data != nullptr) {
    const auto& v = static_cast<const kernel_array<vec3>&>(mesh.velocities);
    const int32_t i0 = mesh.indices.data[3 * hit.face], i1 = mesh.indices.data[3 * hit.face + 1],
                  i2 = mesh.indices.data[3 * hit.face + 2];
    // Blends the velocities at the three corners with the hit's barycentric weights. Weights of
    // 0.2 and 0.3 for the first two corners leave 0.5 for the third.
    vel = v[i0] * hit.u + v[i1] * hit.v + v[i2] * (1.0f - hit.u - hit.v);
  }
  // A velocity is a direction, so it is scaled and rotated like the mesh but not translated.
  return rotate(x.q, rz::cw_mul(scale, vel));
}

// Writes, for each contact, the surface velocity of the second shape relative to the first. Only
// the meshes' own vertex motion enters; rigid body velocities have to be added elsewhere.
void eval_rigid_contact_surface_velocities(Tid t, const i32a& contact_count, const i32a& shape0,
                                           const i32a& shape1, const vec3a& point0,
                                           const vec3a& point1, const xforma& body_q,
                                           const i32a& shape_body, const i32a& shape_type,
                                           const vec3a& shape_scale, const xforma& world_transform,
                                           const u64a& source_ptr, const i32a& shape_flags,
                                           const vec3a& surface_velocity) {
  const int32_t c = t.i();
  // The launch may cover more indices than there are contacts, and entries from the count on are
  // left untouched.
  if (c >= at(contact_count, 0)) return;
  vec3 v[2];
  const int32_t shapes[2] = {at(shape0, c), at(shape1, c)};
  const vec3 locals[2] = {at(point0, c), at(point1, c)};
  for (int k = 0; k < 2; ++k) {
    const int32_t b = at(shape_body, shapes[k]);
    // Contact points are stored in the frame of the shape's body, or in world space when there is
    // no body, while the mesh query expects a world point.
    const vec3 p = b < 0 ? locals[k] : rz::transform_point(at(body_q, b), locals[k]);
    v[k] = mesh_surface_velocity(shapes[k], p, shape_type, shape_scale, world_transform, source_ptr,
                                 shape_flags);
  }
  at(surface_velocity, c) = v[1] - v[0];
}

// ---- broad phase ----

void find_world_and_local_id(int32_t t, const i32a& pair_cumsum, int32_t& segment, int32_t& local) {
  // Binary search for the first segment whose running total exceeds t. With totals 3, 3, 10, index
  // 2 is item 2 of segment 0, while index 3 is item 0 of segment 2: the empty segment 1 is passed
  // over because its total isn't above 3.
  int32_t lo = 0, hi = pair_cumsum.shape[0] - 1;
  // An index at or beyond the last total would keep this start value, so the launch must not be
  // larger than that total.
  segment = 0;
  while (lo <= hi) {
    const int32_t mid = (lo + hi) >> 1;
    if (t < at(pair_cumsum, mid)) {
      segment = mid;
      hi = mid - 1;
    } else {
      lo = mid + 1;
    }
  }
  // Subtracting the total of the preceding segments turns the launch index into a position within
  // this one.
  local = segment >= 1 ? t - at(pair_cumsum, segment - 1) : t;
}

// Each launch index stands for one unordered pair of shapes within one segment of the shape list.
// The index is decoded into a row and column, so no table of pairs is stored, and a pair comes up
// once per segment.
void nxn_broadphase(Tid t, const vec3a& lower, const vec3a& upper, const f32a& overlap_margin,
                    const vec3a& displacement, const i32a& collision_group, const i32a& shape_world,
                    const i32a& shape_body, const i32a& body_flags, bool static_only,
                    const i32a& pair_cumsum, const i32a& shape_cumsum, const i32a& shape_list,
                    int32_t regular_world_count, const vec2ia& excluded, int32_t excluded_count,
                    const vec2ia& candidate_pair, const i32a& candidate_pair_count,
                    int32_t max_pairs) {
  int32_t s, k;
  find_world_and_local_id(t.i(), pair_cumsum, s, k);
  // The running shape totals delimit the segment's part of the shape list: it begins where the
  // previous segment ends.
  const int32_t start = s >= 1 ? at(shape_cumsum, s - 1) : 0;
  const int32_t n = at(shape_cumsum, s) - start;
  int32_t row = -1, col = -1;
  // The pairs of n shapes are numbered row by row: row 0 has n - 1 pairs, the next one fewer, and
  // so on. The search finds the smallest number of leading rows, `lo`, that together hold more
  // than k pairs.
  if (k < ((n * (n - 1)) >> 1)) {
    int32_t lo = 0, hi = n - 1;
    while (lo < hi) {
      const int32_t mid = (lo + hi) >> 1;
      if (((2 * n - mid - 1) * mid) >> 1 > k) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    // The last of those rows contains the pair, and the column counts on from the diagonal. For n
    // = 4 and k = 4, one row holds 3 pairs and two hold 5, so lo is 2, the row 1 and the column 2
    // + 4 - 3 = 3.
    row = lo - 1;
    col = lo + k - (((2 * n - lo) * (lo - 1)) >> 1);
  }
  const int32_t a0 = at(shape_list, start + row), b0 = at(shape_list, start + col);
  // The smaller shape index goes first, so a pair has one form whatever the order of the list.
  const int32_t a = std::min(a0, b0), b = std::max(a0, b0);
  const int32_t wa = at(shape_world, a), wb = at(shape_world, b);
  // Two shapes of world -1 can be listed in many regular worlds. Their pair is left to the
  // segments from regular_world_count on, as it would otherwise be reported again for each world
  // that lists both.
  if (wa == -1 && wb == -1 && s < regular_world_count) return;
  test_and_write_pair(a, b, lower, upper, overlap_margin, displacement, collision_group,
                      shape_world, shape_body, body_flags, static_only, excluded, excluded_count,
                      candidate_pair, candidate_pair_count, max_pairs);
}

// The pairs are chosen by the caller, so only the body and overlap tests are applied; collision
// groups, worlds and exclusions aren't consulted. The order of the two shapes within a pair is
// kept.
void nxn_broadphase_precomputed_pairs(Tid t, const vec3a& lower, const vec3a& upper,
                                      const f32a& overlap_margin, const vec3a& displacement,
                                      const vec2ia& pairs, const i32a& shape_body,
                                      const i32a& body_flags, bool static_only,
                                      const vec2ia& candidate_pair,
                                      const i32a& candidate_pair_count, int32_t max_pairs) {
  const vec2i pair = at(pairs, t.i());
  if (!body_and_overlap_pass(pair[0], pair[1], lower, upper, overlap_margin, displacement,
                             shape_body, body_flags, static_only)) {
    return;
  }
  write_pair(pair, candidate_pair, candidate_pair_count, max_pairs);
}

// Sort and sweep over the listed shapes along x: the pairs whose boxes (with their margins and
// the motion of the step) share an x interval get the tests of the all-pairs kernel. One thread;
// `order` is scratch of the list's length.
void sap_broadphase(Tid, const vec3a& lower, const vec3a& upper, const f32a& overlap_margin,
                    const vec3a& displacement, const i32a& collision_group, const i32a& shape_world,
                    const i32a& shape_body, const i32a& body_flags, bool static_only,
                    const i32a& shape_list, const vec2ia& excluded, int32_t excluded_count,
                    const f32a& sweep_lower, const f32a& sweep_upper, const i32a& order,
                    const vec2ia& candidate_pair, const i32a& candidate_pair_count,
                    int32_t max_pairs) {
  const int32_t n = shape_list.shape[0];
  for (int32_t i = 0; i < n; ++i) {
    const int32_t s = at(shape_list, i);
    // Margins and displacements are optional, and an empty array counts as zero for each shape.
    const float m = overlap_margin.shape[0] >= 1 ? at(overlap_margin, s) : 0.0f;
    const float d = displacement.shape[0] >= 1 ? at(displacement, s)[0] : 0.0f;
    // The interval covers the start and the end of the step: a negative displacement moves only
    // the lower end, a positive one only the upper. A box from 1 to 2 with margin 0.1 and
    // displacement -0.5 sweeps 0.4 to 2.1.
    at(sweep_lower, i) = at(lower, s)[0] - m + std::min(d, 0.0f);
    at(sweep_upper, i) = at(upper, s)[0] + m + std::max(d, 0.0f);
    at(order, i) = i;
  }
  int32_t* first = &at(order, 0);
  // Sorts positions in the list rather than shapes, leaving the sweep arrays in place. Equal lower
  // ends are ordered by shape index, so the result doesn't depend on how the sort treats ties.
  std::sort(first, first + n, [&](int32_t a, int32_t b) {
    const float la = at(sweep_lower, a), lb = at(sweep_lower, b);
    return la < lb || (la == lb && at(shape_list, a) < at(shape_list, b));
  });
  for (int32_t i = 0; i < n; ++i) {
    const int32_t oi = at(order, i);
    // Boxes that move against each other over the step reach by both displacements.
    const float reach = at(sweep_upper, oi);
    for (int32_t j = i + 1; j < n; ++j) {
      const int32_t oj = at(order, j);
      // Lower ends only increase from here on, so the first one past the reach ends the search for
      // this shape. Intervals that just touch are still tested.
      if (at(sweep_lower, oj) > reach) break;
      const int32_t s0 = at(shape_list, oi), s1 = at(shape_list, oj);
      // Sharing an x interval isn't enough; the full test decides. The smaller index goes first,
      // as in the all-pairs kernel.
      test_and_write_pair(std::min(s0, s1), std::max(s0, s1), lower, upper, overlap_margin,
                          displacement, collision_group, shape_world, shape_body, body_flags,
                          static_only, excluded, excluded_count, candidate_pair,
                          candidate_pair_count, max_pairs);
    }
  }
}

// ---- primitive narrow phase ----

void check_unit_scale_sdf(int32_t s, const vec3& scale, const i32a& unit_scale,
                          const i32a& warning_flag) {
  // Prints at most one warning until the flag is cleared from outside, and only for a shape marked
  // as using an SDF at unit scale. An empty marker array or an empty flag array silences the
  // check.
  if (unit_scale.shape[0] == 0 || at(unit_scale, s) == 0) return;
  if (scale[0] == 1.0f && scale[1] == 1.0f && scale[2] == 1.0f) return;
  if (warning_flag.shape[0] < 1) return;
  int32_t& flag = at(warning_flag, 0);
  const int32_t old = flag;
  // The flag is raised before the message and never lowered, so a larger value already stored
  // survives.
  flag = std::max(old, 1);
  if (old == 0) {
    std::printf(
        "Warning: shape_scale of shape %d changed, but its texture SDF is queried at unit scale. "
        "Construct CollisionPipeline with dynamic_shape_scale=True, which is slower.\n",
        s);
  }
}

// Spheres and capsules are treated as a core point or segment with a radius around it; for other
// types the contact lies on the surface itself and the radius is zero.
float effective_radius(int32_t type, const vec4& d) {
  return type == kSphere || type == kCapsule ? d[0] : 0.0f;
}

// Routes each candidate pair to one destination. Simple shapes get their contacts here in closed
// form, and the rest are appended to the SDF, mesh, mesh-plane or generic convex list. The order
// of the tests matters, because later branches rely on earlier ones having taken heightfields and
// meshes away.
void narrow_phase_primitive(
    Tid t, const vec2ia& candidate_pair, const i32a& candidate_pair_count, const i32a& shape_type,
    const vec4a& shape_data, const xforma& world_transform, const vec3a&, const vec3a&, double,
    const u64a& source_ptr, const f32a& shape_gap, const i32a&, const i32a& shape_sdf_index,
    const vec2ia& sdf_descriptor, const i32a& sdf_unit_scale, WRITER_PARAMS, int32_t thread_count,
    const vec2ia& generic_convex_pair, const i32a& generic_convex_pair_count,
    const vec2ia& mesh_pair, const i32a& mesh_pair_count, const vec2ia& mesh_plane_pair,
    const i32a& mesh_plane_vertex_end, const i32a& mesh_plane_pair_count,
    const i32a& mesh_plane_vertex_total, const vec2ia& sdf_pair, const i32a& sdf_pair_count,
    const vec2ia&, const i32a&, const i32a& unit_scale_warning_flag) {
  const ContactWriterData writer = WRITER_RECORD;
  // The broad phase may have counted more pairs than it could store, so the count is clamped
  // before the list is read.
  const int32_t n = std::min(at(candidate_pair_count, 0), candidate_pair.shape[0]);
  if (n == 0 || thread_count == 0) return;
  for (int32_t i = t.i(); i < n; i += thread_count) {
    const vec2i cand = at(candidate_pair, i);
    const int32_t a = cand[0], b = cand[1];
    if (a < 0 || b < 0 || a == b) continue;
    const int32_t ta = at(shape_type, a), tb = at(shape_type, b);
    // The shape with the lower type value goes first, so each combination needs a branch for one
    // order only. Equal types keep the order of the candidate pair.
    const bool swap = tb < ta;
    const int32_t s0 = swap ? b : a, s1 = swap ? a : b;
    const int32_t t0 = swap ? tb : ta, t1 = swap ? ta : tb;
    const int32_t lo = t0, hi = t1;
    const vec4 d0 = at(shape_data, s0), d1 = at(shape_data, s1);
    auto sdf_checks = [&]() {
      check_unit_scale_sdf(s0, v3(d0[0], d0[1], d0[2]), sdf_unit_scale, unit_scale_warning_flag);
      check_unit_scale_sdf(s1, v3(d1[0], d1[1], d1[2]), sdf_unit_scale, unit_scale_warning_flag);
    };
    // A heightfield against a mesh goes to the SDF list and against other shapes to the mesh list.
    // Two heightfields produce nothing.
    if (lo == kHeightfield || hi == kHeightfield) {
      const bool both_hm =
          (t0 == kHeightfield || t0 == kMesh) && (t1 == kHeightfield || t1 == kMesh);
      if (both_hm && !(t0 == kHeightfield && t1 == kHeightfield)) {
        const int32_t field = t0 == kHeightfield ? s0 : s1, mesh = t0 == kHeightfield ? s1 : s0;
        const int32_t slot = claim(sdf_pair_count);
        if (slot >= 0 && slot < sdf_pair.shape[0]) {
          // Bit 30 marks the first entry as a heightfield, and the mesh-mesh stage skips entries
          // that carry it. Shape indices must therefore stay below 2^30.
          at(sdf_pair, slot) = vec2i(field | 0x40000000, mesh);
          sdf_checks();
        }
      } else if (!(t0 == kHeightfield && t1 == kHeightfield)) {
        const int32_t field = t0 == kHeightfield ? s0 : s1, other = t0 == kHeightfield ? s1 : s0;
        // The heightfield is stored first whatever its type value. The split into the heightfield
        // list looks only at the first shape, and the mesh stage also takes it from there.
        append_pair(vec2i(field, other), mesh_pair, mesh_pair_count);
      }
      continue;
    }
    // The descriptor is read only once the index is known to be non-negative, and its second value
    // must be positive as well.
    auto sdf_capable = [&](int32_t s) {
      return at(shape_sdf_index, s) >= 0 && at(sdf_descriptor, s)[1] > 0;
    };
    // Two meshes go to the SDF list whether or not they have an SDF. Other pairs go there only
    // when both have one and the list exists, except two boxes, which continue to the branches
    // below.
    if ((t0 == kMesh && t1 == kMesh) || (sdf_capable(s0) && sdf_capable(s1) &&
                                         sdf_pair.shape[0] > 0 && !(t0 == kBox && t1 == kBox))) {
      const int32_t slot = claim(sdf_pair_count);
      if (slot >= 0 && slot < sdf_pair.shape[0]) {
        at(sdf_pair, slot) = vec2i(s0, s1);
        sdf_checks();
      }
      continue;
    }
    // An infinite plane against a mesh has its own list, with the mesh first. A mesh without data
    // is dropped before any counter moves.
    if (lo == kPlane && hi == kMesh && d0[0] == 0.0f && d0[1] == 0.0f) {
      const uint64_t h = at(source_ptr, s1);
      if (h == 0) continue;
      const int32_t v = mesh_vertex_count(*mesh_of(h));
      const int32_t k = claim(mesh_plane_pair_count);
      if (k >= 0 && k < mesh_plane_pair.shape[0]) {
        at(mesh_plane_pair, k) = vec2i(s1, s0);
        // The stored end is a running vertex total: meshes of 8 and 12 vertices give ends 8 and
        // 20. A pair that found the list full adds nothing, so the ends and the total describe
        // stored pairs only.
        const int32_t old = claim(mesh_plane_vertex_total, v);
        at(mesh_plane_vertex_end, k) = old + v;
      }
      continue;
    }
    // What remains with a mesh in it, including a finite plane, goes to the mesh list in type
    // order, so there the mesh may be either the first or the second shape.
    if (lo == kMesh || hi == kMesh) {
      append_pair(vec2i(s0, s1), mesh_pair, mesh_pair_count);
      continue;
    }
    // These combinations have no closed form here: both types above the capsule, a cone, or a
    // capsule against something above it other than a cylinder. The test uses the numeric order of
    // the type constants, so renumbering them would change where pairs go.
    if (lo > kCapsule || hi == kCone || (lo == kCapsule && hi > kCapsule && hi != kCylinder)) {
      append_pair(vec2i(s0, s1), generic_convex_pair, generic_convex_pair_count);
      continue;
    }
    // Analytic stage.
    const transform x0 = at(world_transform, s0), x1 = at(world_transform, s1);
    const vec3 p0 = x0.p, p1 = x1.p;
    const vec3 normal_plane = z_axis(x0.q);
    const vec3 a0 = z_axis(x0.q), a1 = z_axis(x1.q);
    const float gap0 = at(shape_gap, s0), gap1 = at(shape_gap, s1);
    Contact4 slots;
    // Stays true when a closed form has the last word, even if it finds no contact. False sends a
    // pair with no contact on to the generic convex list.
    bool handled = true;
    auto single = [&](const Contact1& c) {
      slots.distance[0] = c.distance;
      slots.point[0] = c.point;
      slots.normal = c.normal;
    };
    // A cylinder with a positive third size value uses the plane routine only when that value
    // times the cosine between axis and normal reaches the half height. With values 4 and 1, the
    // cosine must be at least 0.25. Otherwise no branch below matches and the pair goes to the
    // generic list.
    const bool cylinder_ok =
        t0 == kPlane && t1 == kCylinder &&
        (d1[2] <= 0.0f || d1[2] * std::fabs(rz::dot(normal_plane, a1)) >= d1[1]);
    if (t0 == kPlane && t1 == kSphere) {
      Contact1 c;
      c.distance = rz::dot(normal_plane, p1 - p0) - d1[0];
      // The contact point lies midway between the two surfaces. A sphere of radius 1 centred 1.2
      // above the plane has distance 0.2, and its point is 1.2 - 1.1 = 0.1 above the plane.
      c.point = p1 - normal_plane * (d1[0] + c.distance * 0.5f);
      c.normal = normal_plane;
      single(c);
    } else if (t0 == kPlane && t1 == kEllipsoid) {
      single(collide_plane_ellipsoid(normal_plane, p0, p1, rz::quat_to_matrix(x1.q),
                                     v3(d1[0], d1[1], d1[2])));
    } else if (t0 == kPlane && t1 == kBox) {
      // This routine also receives the sum of margins and gaps, the same limit that the filter
      // below applies to each slot.
      slots = collide_plane_box(normal_plane, p0, p1, rz::quat_to_matrix(x1.q),
                                v3(d1[0], d1[1], d1[2]), d0[3] + d1[3] + gap0 + gap1);
    } else if (t0 == kSphere && t1 == kSphere) {
      single(collide_sphere_sphere(p0, d0[0], p1, d1[0]));
    } else if (t0 == kPlane && t1 == kCapsule) {
      slots = collide_plane_capsule(normal_plane, p0, p1, a1, d1[0], d1[1]);
    } else if (cylinder_ok) {
      slots = collide_plane_cylinder(normal_plane, p0, p1, a1, d1[0], d1[1]);
    } else if (t0 == kSphere && t1 == kCapsule) {
      single(collide_sphere_capsule(p0, d0[0], p1, a1, d1[0], d1[1]));
    } else if (t0 == kCapsule && t1 == kCapsule) {
      slots = collide_capsule_capsule(p0, a0, d0[0], d0[1], p1, a1, d1[0], d1[1]);
    } else if (t0 == kSphere && t1 == kCylinder && d1[2] == 0.0f) {
      single(collide_sphere_cylinder(p0, d0[0], p1, a1, d1[0], d1[1]));
    } else if (t0 == kCapsule && t1 == kCylinder && d1[2] == 0.0f) {
      // A valid result is used as it is. Without one, clearing `handled` passes the pair to the
      // generic stage instead of reporting no contact.
      const BarrelContact c =
          collide_capsule_cylinder_barrel(p0, a0, d0[0], d0[1], p1, a1, d1[0], d1[1]);
      if (c.valid) single(c.contact);
      handled = false;
    } else if (t0 == kSphere && t1 == kBox) {
      single(collide_sphere_box(p0, d0[0], p1, rz::quat_to_matrix(x1.q), v3(d1[0], d1[1], d1[2])));
    } else {
      handled = false;
    }
    bool any = false;
    // Closed forms fill up to four slots, and a slot counts as used when its distance is below
    // kEmptySlot.
    for (int k = 0; k < 4; ++k) any = any || slots.distance[k] < kEmptySlot;
    if (!any) {
      if (!handled) append_pair(vec2i(s0, s1), generic_convex_pair, generic_convex_pair_count);
      continue;
    }
    const vec3 nh = safe_normalize(slots.normal);
    const float ra = effective_radius(t0, d0), rb = effective_radius(t1, d1);
    const float ma = d0[3], mb = d1[3], gap = gap0 + gap1;
    bool kept[4] = {false, false, false, false};
    int32_t m = 0;
    for (int k = 0; k < 4; ++k) {
      const float dk = slots.distance[k];
      if (!(dk < kEmptySlot)) continue;
      // Rebuilds the two core points from the midpoint by stepping out half the distance plus each
      // radius. For a unit normal the radii cancel, so a contact is kept when its distance is at
      // most both margins plus the gap: margins of 0.01 and a gap of 0.02 accept up to 0.04.
      const vec3 pb = slots.point[k] + nh * (rb + dk * 0.5f);
      const vec3 pa = slots.point[k] - nh * (ra + dk * 0.5f);
      kept[k] = rz::dot(nh, pb - pa) - (ma + mb + ra + rb) <= gap;
      m += kept[k] ? 1 : 0;
    }
    if (m == 0) continue;
    // All slots of the pair are claimed together, so its contacts are consecutive. If they don't
    // all fit, none is written but the count stays raised: with room for 10, a count of 8 and 3
    // contacts, it becomes 11.
    const int32_t old = claim(writer.contact_count, m);
    if (old + m > writer.contact_max) continue;
    int32_t index = old;
    for (int k = 0; k < 4; ++k) {
      if (!kept[k]) continue;
      ContactData c;
      c.point = slots.point[k];
      c.normal = slots.normal;
      c.distance = slots.distance[k];
      c.radius_a = ra;
      c.radius_b = rb;
      c.margin_a = ma;
      c.margin_b = mb;
      c.shape_index_a = s0;
      c.shape_index_b = s1;
      c.pair_gap = gap;
      // The key is the slot number, not the position among the kept contacts, so a contact keeps
      // its key when another slot of the same pair drops out.
      c.sub_key = k;
      write_contact(c, writer, index++);
    }
  }
}

// ---- GJK/MPR narrow phase ----

// The contact-writing stages below each work through one list, item by item: the serial
// kernels as their contracts divide the list among `thread_count` shares, and the threaded
// kernels (registered race-free) in contiguous chunks, one per thread, each writing into its own
// slice of a scratch writer: gathered in thread order (gather_thread_contacts), the slices give
// the contacts of a one-share serial run, in the same order.

// Thread t's slice of a scratch writer: `capacity` slots from t * capacity, and counter t.
ContactWriterData slice_of(ContactWriterData w, int32_t t, int32_t capacity) {
  // Moves an array's start to the thread's part and shortens it. The record was passed by value,
  // so the caller's views don't change, while the data stays shared. The scratch arrays must hold
  // threads times capacity elements.
  auto slice = [&](auto& a, int32_t length) {
    // Optional outputs may be empty and have to remain so, since their length is what tells
    // whether they are present.
    if (a.shape[0] == 0) return;
    using P = decltype(a.data);
    // Offsets are in bytes and use the array's stride: thread 2 with capacity 100 and a stride of
    // 12 starts at byte 2400. Widening to 64 bits first keeps the product from overflowing.
    a.data = reinterpret_cast<P>(reinterpret_cast<char*>(a.data) +
                                 int64_t(t) * length * int64_t(a.strides[0]));
    a.shape[0] = length;
  };
  // Each thread has a single counter of its own, so claiming a slot never touches another thread's
  // memory.
  slice(w.contact_count, 1);
  slice(w.out_shape0, capacity);
  slice(w.out_shape1, capacity);
  slice(w.out_point0, capacity);
  slice(w.out_point1, capacity);
  slice(w.out_offset0, capacity);
  slice(w.out_offset1, capacity);
  slice(w.out_normal, capacity);
  slice(w.out_margin0, capacity);
  slice(w.out_margin1, capacity);
  slice(w.out_zeroed, capacity);
  slice(w.out_extra0, capacity);
  slice(w.out_extra1, capacity);
  slice(w.out_extra2, capacity);
  slice(w.out_sort_key, capacity);
  // The limit becomes that of the slice, so a full slice stops at its own end and doesn't run into
  // the next one.
  w.contact_max = capacity;
  return w;
}

// Runs item(i) over thread t's contiguous chunk of n items shared by `threads`.
template <class Item>
void chunk_of(const Tid& t, int32_t n, int32_t threads, const Item& item) {
  if (n <= 0 || threads < 1) return;
  // Rounded up so that the shares cover all items: 10 items on 4 threads give chunks of 3, 3, 3
  // and 1.
  const int32_t per = (n + threads - 1) / threads;
  // With blocks of 2 or more, the share number is that of the block, index 9 in blocks of 4 being
  // share 2; otherwise it is the index itself.
  const int32_t thread = t.block_dim >= 2 ? int32_t(t.index / t.block_dim) : int32_t(t.index);
  for (int32_t k = 0; k < per; ++k) {
    const int32_t i = per * thread + k;
    // Rounding up can leave the last shares short or even empty.
    if (i >= n) break;
    item(i);
  }
}

// Deals the items out in turn: with 3 shares, share 1 takes items 1, 4, 7 and so on. Zero shares
// must return early, as the loop would otherwise never advance.
template <class Item>
void stride_of(const Tid& t, int32_t n, int32_t threads, const Item& item) {
  if (threads == 0) return;
  for (int32_t i = t.i(); i < n; i += threads) item(i);
}

// ---- GJK/MPR narrow phase ----

template <bool Lean>
void gjk_mpr_pair(int32_t i, const vec2ia& pairs, const i32a& shape_type, const vec4a& shape_data,
                  const xforma& world_transform, const u64a& source_ptr,
                  const SupportMapDataProvider& provider, const f32a& shape_gap,
                  const vec3a& aabb_lower, const vec3a& aabb_upper, const vec3a& local_lower,
                  const vec3a& local_upper, const ContactWriterData& writer) {
  const vec2i pair = at(pairs, i);
  const int32_t a = pair[0], b = pair[1];
  if (a < 0 || b < 0 || a == b) return;
  const int32_t ta = at(shape_type, a), tb = at(shape_type, b);
  ExtractedShape ea = extract_shape_data(a, world_transform, shape_type, shape_data, source_ptr);
  ExtractedShape eb = extract_shape_data(b, world_transform, shape_type, shape_data, source_ptr);
  // For a convex mesh the centre is taken as the middle of its local box, replacing whatever the
  // extraction put there.
  if (ta == kConvexMesh) ea.data.center_offset = (at(local_lower, a) + at(local_upper, a)) * 0.5f;
  if (tb == kConvexMesh) eb.data.center_offset = (at(local_lower, b) + at(local_upper, b)) * 0.5f;
  // These bounds are filled in only when neither shape is a plane, finite or infinite.
  if (ta != kPlane && tb != kPlane) {
    ea.data.penetration_bounds_half =
        penetration_bounds_half(a, ta, shape_data, local_lower, local_upper);
    eb.data.penetration_bounds_half =
        penetration_bounds_half(b, tb, shape_data, local_lower, local_upper);
  }
  const bool inf_a = ta == kPlane && ea.scale[0] == 0.0f && ea.scale[1] == 0.0f;
  const bool inf_b = tb == kPlane && eb.scale[0] == 0.0f && eb.scale[1] == 0.0f;
  // Two unbounded planes have no finite contact region, so the pair ends here.
  if (inf_a && inf_b) return;
  float extent_a = 0.0f, extent_b = 0.0f;
  if (inf_a || inf_b) {
    // Half the diagonal of a shape's box bounds its distance from the box centre. A box of 2 by 2
    // by 1 has a diagonal of 3 and gives 1.5. The values are needed only beside an infinite plane
    // and stay zero otherwise.
    extent_a = rz::length(at(aabb_upper, a) - at(aabb_lower, a)) * 0.5f;
    extent_b = rz::length(at(aabb_upper, b) - at(aabb_lower, b)) * 0.5f;
    const ExtractedShape& plane = inf_a ? ea : eb;
    const int32_t other = inf_a ? b : a;
    const vec3 m = z_axis(plane.rotation);
    const vec3 c = (at(aabb_upper, other) + at(aabb_lower, other)) * 0.5f;
    // Cheap rejection: a shape whose box centre lies farther in front of the plane than its own
    // bounding radius can't reach it. The box already contains that shape's margin and gap. A
    // shape behind the plane is never rejected.
    if (rz::dot(m, c - plane.position) > (inf_a ? extent_b : extent_a)) return;
  }
  FindContactsInput in;
  in.pos_a = ea.position;
  in.pos_b = eb.position;
  in.rot_a = ea.rotation;
  in.rot_b = eb.rotation;
  in.shape_a = ea.data;
  in.shape_b = eb.data;
  in.infinite_plane_a = inf_a;
  in.infinite_plane_b = inf_b;
  in.extent_a = extent_a;
  in.extent_b = extent_b;
  in.pair_gap = at(shape_gap, a) + at(shape_gap, b);
  in.shape_index_a = a;
  in.shape_index_b = b;
  in.margin_a = ea.margin;
  in.margin_b = eb.margin;
  // Lean is fixed at compile time, so each registered kernel carries one variant of the contact
  // search and doesn't choose for each pair.
  find_contacts<Lean>(in, provider, writer);
}

// The unnamed parameters aren't read but hold their places, so that the registered names and the
// arguments stay aligned.
#define GJK_PARAMS                                                                              \
  const vec2ia &pairs, const i32a &pair_count, const i32a &shape_type, const vec4a &shape_data, \
      const xforma &world_transform, const u64a &source_ptr, const vec4a &provider_vec4,        \
      const i32a &, const i32a &, const i32a &provider_scalar, const f32a &shape_gap,           \
      const i32a &, const vec3a &aabb_lower, const vec3a &aabb_upper, const vec3a &local_lower, \
      const vec3a &local_upper
// Expands to a lambda that captures the surrounding kernel's parameters by reference. It works
// only inside a function that is a template on Lean and uses GJK_PARAMS, and the lambda must not
// outlive the call.
#define GJK_ITEM(writer)                                                                  \
  [&](int32_t i) {                                                                        \
    gjk_mpr_pair<Lean>(i, pairs, shape_type, shape_data, world_transform, source_ptr,     \
                       SupportMapDataProvider{provider_vec4, provider_scalar}, shape_gap, \
                       aabb_lower, aabb_upper, local_lower, local_upper, writer);         \
  }

// Writes straight into the shared contact arrays, with each share taking a contiguous run of
// pairs. Run in share order, this keeps the contacts in the order of the pair list.
template <bool Lean>
void narrow_phase_gjk_mpr(Tid t, GJK_PARAMS, WRITER_PARAMS, int32_t thread_count) {
  const ContactWriterData writer = WRITER_RECORD;
  chunk_of(t, std::min(pairs.shape[0], at(pair_count, 0)), thread_count, GJK_ITEM(writer));
}

// Same work as the serial kernel, but the launch index also selects the slice of the scratch
// writer. As no two threads write to the same slice, they need no common counter, and the contacts
// become visible only once they are gathered.
template <bool Lean>
void narrow_phase_gjk_mpr_threads(Tid t, GJK_PARAMS, WRITER_PARAMS, int32_t thread_count,
                                  int32_t slice_capacity) {
  const ContactWriterData writer = slice_of(WRITER_RECORD, int32_t(t.index), slice_capacity);
  chunk_of(t, std::min(pairs.shape[0], at(pair_count, 0)), thread_count, GJK_ITEM(writer));
}

// ---- heightfields and triangle meshes ----

void find_heightfield_triangle_overlaps(
    Tid t, const i32a& shape_type, const xforma& world_transform, const f32a& shape_gap,
    const vec4a& shape_data, const vec3a& local_lower, const vec3a& local_upper,
    const i32a& heightfield_index, const kernel_array<HeightfieldData>& heightfield_data,
    const f32a& samples, const vec2ia& pairs, const i32a& pair_count, int32_t thread_count,
    const vec3ia& triangle_pairs, const i32a& triangle_pair_count) {
  // Expands each heightfield pair into the triangles of the grid that the other shape may touch,
  // appended to one triangle list for the contact stage. The pairs must come from the split list,
  // where the first shape has a valid grid index.
  if (thread_count == 0) return;
  const int32_t n = std::min(at(pair_count, 0), pairs.shape[0]);
  for (int32_t i = t.i(); i < n; i += thread_count) {
    const vec2i pair = at(pairs, i);
    const HeightfieldData grid = at(heightfield_data, at(heightfield_index, pair[0]));
    // The last argument is false only when the other shape is a plane.
    heightfield_vs_convex_midphase(pair[0], pair[1], grid, samples, world_transform, local_lower,
                                   local_upper, shape_data, shape_gap, triangle_pairs,
                                   triangle_pair_count, at(shape_type, pair[1]) != kPlane);
  }
}

// Shared by the serial and the threaded kernel, so both have the same leading parameters and can
// use the same list of names.
#define HEIGHTFIELD_PARAMS                                                            \
  const vec3ia &triangle_pairs, const i32a &triangle_pair_count,                      \
      const kernel_array<HeightfieldData>&heightfield_data, const f32a &samples,      \
      const i32a &heightfield_index, const i32a &shape_type, const vec4a &shape_data, \
      const xforma &world_transform, const u64a &source_ptr, const f32a &shape_gap,   \
      const vec3a &aabb_lower, const vec3a &aabb_upper
// An entry holds the heightfield, the other shape and a triangle number. The triangle isn't stored
// but rebuilt from the grid and the field's world transform, so both must be unchanged since the
// list was made. The field's margin is the fourth value of its size data.
#define HEIGHTFIELD_ITEM(writer)                                                                \
  [&](int32_t i) {                                                                              \
    const rz::vec3i entry = at(triangle_pairs, i);                                              \
    const int32_t h = entry[0], o = entry[1];                                                   \
    const HeightfieldData grid = at(heightfield_data, at(heightfield_index, h));                \
    const SurfaceTriangle tri =                                                                 \
        heightfield_surface_triangle(grid, samples, at(world_transform, h), entry[2]);          \
    vec3 centre;                                                                                \
    float radius;                                                                               \
    bounding_sphere(o, shape_type, shape_data, world_transform, aabb_lower, aabb_upper, centre, \
                    radius);                                                                    \
    triangle_convex_contacts(tri, h, at(shape_data, h)[3], o, centre, radius, world_transform,  \
                             shape_type, shape_data, source_ptr, shape_gap, writer);            \
  }

// Shares take entries in turn rather than in chunks, so only a run with one share leaves the
// contacts in the order of the triangle list.
void heightfield_triangle_contacts(Tid t, HEIGHTFIELD_PARAMS, WRITER_PARAMS, int32_t thread_count) {
  const ContactWriterData writer = WRITER_RECORD;
  stride_of(t, std::min(at(triangle_pair_count, 0), triangle_pairs.shape[0]), thread_count,
            HEIGHTFIELD_ITEM(writer));
}

// Uses chunks where the serial kernel strides: joined in thread order, contiguous chunks restore
// the order of the list, which interleaved shares would not.
void heightfield_triangle_contacts_threads(Tid t, HEIGHTFIELD_PARAMS, WRITER_PARAMS,
                                           int32_t thread_count, int32_t slice_capacity) {
  const ContactWriterData writer = slice_of(WRITER_RECORD, int32_t(t.index), slice_capacity);
  chunk_of(t, std::min(at(triangle_pair_count, 0), triangle_pairs.shape[0]), thread_count,
           HEIGHTFIELD_ITEM(writer));
}

// Moves the pairs of the mesh list whose first shape is a heightfield with a grid into the
// heightfield list, keeping the order of both (one thread).
void split_heightfield_pairs(Tid, const vec2ia& mesh_pairs, const i32a& mesh_pair_count,
                             const i32a& shape_type, const i32a& heightfield_index,
                             const vec2ia& heightfield_pairs, const i32a& heightfield_pair_count) {
  // Compacts the mesh list in place. The write position never passes the read position, so no
  // entry is overwritten before it has been read. A list of field, mesh, field, mesh ends with two
  // entries in each list.
  const int32_t n = std::min(at(mesh_pair_count, 0), mesh_pairs.shape[0]);
  int32_t kept = 0, fields = 0;
  for (int32_t i = 0; i < n; ++i) {
    const vec2i pair = at(mesh_pairs, i);
    // A heightfield without a grid index stays in the mesh list, where the mesh stage handles it
    // through its source mesh.
    if (at(shape_type, pair[0]) == kHeightfield && at(heightfield_index, pair[0]) >= 0) {
      // Fields beyond the capacity are counted but not stored, like the other lists, so the reader
      // has to clamp.
      if (fields < heightfield_pairs.shape[0]) at(heightfield_pairs, fields) = pair;
      ++fields;
    } else {
      at(mesh_pairs, kept++) = pair;
    }
  }
  // The counts are replaced, not added to, so this must run after the primitive stage has filled
  // the list and before the mesh stage reads its count.
  at(mesh_pair_count, 0) = kept;
  at(heightfield_pair_count, 0) = fields;
}

// The triangle neighbours of a mesh shape's mesh, or none when the shape has no table.
const int32_t* neighbors_of(int32_t shape, const i32a& neighbor_start, const i32a& neighbors) {
  // The length test also covers an empty table, and a negative start marks a shape without
  // neighbours. The pointer leads into the shared array and is valid only as long as that array
  // is.
  if (neighbor_start.shape[0] <= shape) return nullptr;
  const int32_t start = at(neighbor_start, shape);
  return start < 0 ? nullptr : &at(neighbors, start);
}

// The mesh-mesh kernels use the same parameters, with the SDF list bound to mesh_pairs, so both
// families share one way of building their names.
#define MESH_PARAMS                                                                   \
  const vec2ia &mesh_pairs, const i32a &mesh_pair_count, const i32a &shape_type,      \
      const vec4a &shape_data, const xforma &world_transform, const u64a &source_ptr, \
      const f32a &shape_gap, const vec3a &aabb_lower, const vec3a &aabb_upper,        \
      const i32a &neighbor_start, const i32a &neighbors
// Ordered by type: the mesh is second unless the other shape ranks above it.
#define MESH_ITEM(writer)                                                                       \
  [&](int32_t i) {                                                                              \
    const vec2i pair = at(mesh_pairs, i);                                                       \
    const bool first_is_mesh =                                                                  \
        at(shape_type, pair[0]) == kMesh || at(shape_type, pair[0]) == kHeightfield;            \
    const int32_t m = first_is_mesh ? pair[0] : pair[1], o = first_is_mesh ? pair[1] : pair[0]; \
    const uint64_t handle = at(source_ptr, m);                                                  \
    if (handle == 0 || at(shape_type, o) == kMesh) return;                                      \
    mesh_convex_contacts(m, o, *mesh_of(handle), neighbors_of(m, neighbor_start, neighbors),    \
                         world_transform, shape_type, shape_data, source_ptr, shape_gap,        \
                         aabb_lower, aabb_upper, writer);                                       \
  }

// Handles meshes and the heightfields left in the list against convex shapes. Pairs whose mesh has
// no data, or whose other shape is a mesh, produce nothing.
void mesh_triangle_contacts(Tid t, MESH_PARAMS, WRITER_PARAMS, int32_t thread_count) {
  const ContactWriterData writer = WRITER_RECORD;
  stride_of(t, std::min(at(mesh_pair_count, 0), mesh_pairs.shape[0]), thread_count,
            MESH_ITEM(writer));
}

// Each thread writes the contacts of its chunk into its own slice, and capacity is per thread: one
// crowded chunk can overflow although other slices are nearly empty.
void mesh_triangle_contacts_threads(Tid t, MESH_PARAMS, WRITER_PARAMS, int32_t thread_count,
                                    int32_t slice_capacity) {
  const ContactWriterData writer = slice_of(WRITER_RECORD, int32_t(t.index), slice_capacity);
  chunk_of(t, std::min(at(mesh_pair_count, 0), mesh_pairs.shape[0]), thread_count,
           MESH_ITEM(writer));
}

// Mesh-mesh pairs of the SDF list (entries flagged as heightfields are left to their stage).
#define MESH_MESH_ITEM(writer)                                                                    \
  [&](int32_t i) {                                                                                \
    const vec2i pair = at(mesh_pairs, i);                                                         \
    const int32_t a = pair[0], b = pair[1];                                                       \
    if (a < 0 || b < 0 || (a & 0x40000000) != 0) return;                                          \
    if (at(shape_type, a) != kMesh || at(shape_type, b) != kMesh) return;                         \
    const uint64_t ha = at(source_ptr, a), hb = at(source_ptr, b);                                \
    if (ha == 0 || hb == 0) return;                                                               \
    mesh_mesh_contacts(a, *mesh_of(ha), neighbors_of(a, neighbor_start, neighbors), b,            \
                       *mesh_of(hb), neighbors_of(b, neighbor_start, neighbors), world_transform, \
                       shape_data, shape_gap, aabb_lower, aabb_upper, writer);                    \
  }

// Reads the SDF list, where mesh pairs are mixed with heightfield entries and pairs of other
// types. It takes only those with two meshes that both have data and leaves the list as it is.
void mesh_mesh_contacts_kernel(Tid t, MESH_PARAMS, WRITER_PARAMS, int32_t thread_count) {
  const ContactWriterData writer = WRITER_RECORD;
  stride_of(t, std::min(at(mesh_pair_count, 0), mesh_pairs.shape[0]), thread_count,
            MESH_MESH_ITEM(writer));
}

// The per-thread form of the kernel above. Entries skipped within a chunk don't disturb the order,
// as a chunk's contacts are packed from the start of its slice.
void mesh_mesh_contacts_threads(Tid t, MESH_PARAMS, WRITER_PARAMS, int32_t thread_count,
                                int32_t slice_capacity) {
  const ContactWriterData writer = slice_of(WRITER_RECORD, int32_t(t.index), slice_capacity);
  chunk_of(t, std::min(at(mesh_pair_count, 0), mesh_pairs.shape[0]), thread_count,
           MESH_MESH_ITEM(writer));
}

// Appends the slices of a threaded stage, thread by thread, to the contacts (each claimed slot
// counted, as the writer counts them). A slice that overflowed sets `overflow`[0] and nothing is
// appended: the stage is then run serially.
void gather_thread_contacts(Tid, const i32a& s_shape0, const i32a& s_shape1, const vec3a& s_point0,
                            const vec3a& s_point1, const vec3a& s_offset0, const vec3a& s_offset1,
                            const vec3a& s_normal, const f32a& s_margin0, const f32a& s_margin1,
                            const i32a& s_zeroed, const u64a& s_sort_key, const i32a& thread_counts,
                            int32_t thread_count, int32_t slice_capacity, const i32a& overflow,
                            WRITER_PARAMS) {
  const ContactWriterData w = WRITER_RECORD;
  at(overflow, 0) = 0;
  // All counts are checked before anything is copied. An overflow therefore leaves the contacts
  // and their count as they were, and the serial run can start from the same state without
  // duplicates.
  for (int32_t t = 0; t < thread_count; ++t) {
    if (at(thread_counts, t) > slice_capacity) {
      at(overflow, 0) = 1;
      return;
    }
  }
  for (int32_t t = 0; t < thread_count; ++t) {
    const int32_t n = at(thread_counts, t);
    for (int32_t k = 0; k < n; ++k) {
      // Source index within the joined slices: with a capacity of 100, contact 5 of thread 2 is at
      // 205.
      const int32_t from = t * slice_capacity + k;
      const int32_t slot = claim(w.contact_count);
      // Goes on instead of stopping, so that the count still reaches the number of contacts found
      // and the overflow can be reported in full.
      if (slot >= w.contact_max) continue;
      at(w.out_shape0, slot) = at(s_shape0, from);
      at(w.out_shape1, slot) = at(s_shape1, from);
      at(w.out_point0, slot) = at(s_point0, from);
      at(w.out_point1, slot) = at(s_point1, from);
      at(w.out_offset0, slot) = at(s_offset0, from);
      at(w.out_offset1, slot) = at(s_offset1, from);
      at(w.out_normal, slot) = at(s_normal, from);
      at(w.out_margin0, slot) = at(s_margin0, from);
      at(w.out_margin1, slot) = at(s_margin1, from);
      at(w.out_zeroed, slot) = at(s_zeroed, from);
      // The sort key is optional, and an empty output array means that no keys are kept.
      if (w.out_sort_key.shape[0] >= 1) at(w.out_sort_key, slot) = at(s_sort_key, from);
    }
  }
}

// Every vertex of the mesh within the pair's margins and gaps of the infinite plane is a
// contact, the plane first.
void mesh_plane_contacts(Tid t, const vec2ia& mesh_plane_pairs, const i32a& pair_count,
                         const i32a& shape_type, const vec4a& shape_data,
                         const xforma& world_transform, const u64a& source_ptr,
                         const f32a& shape_gap, WRITER_PARAMS, int32_t thread_count) {
  const ContactWriterData writer = WRITER_RECORD;
  // The pairs store the mesh first and the plane second, while the contacts name the plane as
  // shape a. Margins and shape indices below are exchanged accordingly, and the normal points from
  // the plane towards the mesh.
  if (thread_count == 0) return;
  const int32_t n = std::min(at(pair_count, 0), mesh_plane_pairs.shape[0]);
  for (int32_t i = t.i(); i < n; i += thread_count) {
    const vec2i pair = at(mesh_plane_pairs, i);
    const int32_t m = pair[0], p = pair[1];
    const uint64_t handle = at(source_ptr, m);
    if (handle == 0 || at(shape_type, p) != kPlane) continue;
    const rz::Mesh& mesh = *mesh_of(handle);
    const transform xm = at(world_transform, m), xp = at(world_transform, p);
    const vec4 dm = at(shape_data, m), dp = at(shape_data, p);
    const vec3 scale = v3(dm[0], dm[1], dm[2]);
    const vec3 normal = z_axis(xp.q);
    // Largest distance at which a vertex still counts: both margins and both gaps.
    const float reach = dm[3] + dp[3] + at(shape_gap, m) + at(shape_gap, p);
    int32_t sub_key = 0;
    for (int32_t v = 0; v < mesh_vertex_count(mesh); ++v) {
      const vec3 w = rz::transform_point(xm, rz::cw_mul(scale, rz::mesh_point(mesh, v)));
      const float d = rz::dot(normal, w - xp.p);
      // Written as a negation so that a distance that isn't a number is skipped as well.
      if (!(d <= reach)) continue;
      ContactData c;
      // Midway between the vertex and its projection on the plane. For a vertex 0.04 below the
      // surface, d is -0.04 and the point lies 0.02 above the vertex.
      c.point = w - normal * (d * 0.5f);
      c.normal = normal;
      c.distance = d;
      c.margin_a = dp[3];
      c.margin_b = dm[3];
      c.shape_index_a = p;
      c.shape_index_b = m;
      c.pair_gap = at(shape_gap, m) + at(shape_gap, p);
      // Numbers the kept vertices of the pair from 0. The key of a vertex therefore changes when
      // an earlier one enters or leaves the reach.
      c.sub_key = sub_key++;
      // No slot has been claimed here, so -1 is passed in place of an index.
      write_contact(c, writer, -1);
    }
  }
}

// ---- bookkeeping ----

vec3 convex_mesh_interior_point(uint64_t handle, const vec3& scale) {
  // Finds the volume centroid by splitting the mesh into tetrahedra, one per triangle, that meet
  // at a common inner point.
  const rz::Mesh& mesh = *mesh_of(handle);
  const auto& points = static_cast<const kernel_array<vec3>&>(mesh.points);
  const int32_t n = mesh_vertex_count(mesh);
  vec3 c;
  for (int32_t i = 0; i < n; ++i) c += points[i];
  // The vertex average serves as that common point; for a convex mesh it lies inside. The maximum
  // avoids a division by zero for a mesh without vertices, which then yields the origin.
  c = c / float(std::max(n, 1));
  vec3 acc;
  float total = 0.0f;
  const int32_t triangles = mesh.indices.shape[0] / 3;
  for (int32_t k = 0; k < triangles; ++k) {
    const vec3 a = points[mesh.indices.data[3 * k]] - c,
               b = points[mesh.indices.data[3 * k + 1]] - c,
               d = points[mesh.indices.data[3 * k + 2]] - c;
    // Six times the tetrahedron's volume. The absolute value makes triangle winding irrelevant,
    // which is valid only because the common point lies within a convex mesh.
    const float w = std::fabs(rz::dot(a, rz::cross(b, d)));
    acc += (a + b + d) * w;
    total += w;
  }
  // A tetrahedron's centroid, seen from its apex, is a quarter of the sum of its other corners,
  // hence the 4. Weights 6 and 2 with corner sums 4 and 0 along x give 24 / 32 = 0.75. A flat mesh
  // has no volume and falls back to the vertex average.
  const vec3 centroid = total > 0.0f ? c + acc / (4.0f * total) : c;
  // Scaling can wait until the end because it moves the centroid like any other point and changes
  // all volumes by the same factor.
  return rz::cw_mul(scale, centroid);
}

// Only convex meshes need the computation, as their local origin may lie outside the geometry.
// Other types get the origin of their own frame.
void compute_shape_interior_points(Tid t, const i32a& shape_type, const vec4a& shape_data,
                                   const u64a& source_ptr, const vec3a& interior_point) {
  const int32_t s = t.i();
  if (at(shape_type, s) == kConvexMesh) {
    const vec4 d = at(shape_data, s);
    at(interior_point, s) = convex_mesh_interior_point(at(source_ptr, s), v3(d[0], d[1], d[2]));
  } else {
    at(interior_point, s) = vec3();
  }
}

// Fills in a vertex count per mesh-plane pair and adds it to the total. The total isn't reset
// here, so it must be zero beforehand. A mesh without data counts as 0, so its entry is still
// defined.
void compute_mesh_plane_vert_counts(Tid t, const vec2ia& mesh_plane_pair,
                                    const i32a& mesh_plane_pair_count, const u64a& source_ptr,
                                    const i32a& vertex_counts, const i32a& vertex_total,
                                    int32_t thread_count) {
  if (thread_count == 0) return;
  const int32_t n = std::min(at(mesh_plane_pair_count, 0), mesh_plane_pair.shape[0]);
  for (int32_t i = t.i(); i < n; i += thread_count) {
    const uint64_t handle = at(source_ptr, at(mesh_plane_pair, i)[0]);
    const int32_t v = handle == 0 ? 0 : mesh_vertex_count(*mesh_of(handle));
    at(vertex_counts, i) = v;
    claim(vertex_total, v);
  }
}

// The format must take exactly two integers, first the count and then the capacity. A list that is
// exactly full gives no warning.
void warn_overflow(const char* format, int32_t count, int32_t capacity) {
  if (count > capacity) std::printf(format, count, capacity);
}

// Meant for the end of a step, when the counters hold their final values: a count above the
// capacity tells how much space would have been needed. It only prints and changes no array.
void verify_narrow_phase_buffers(
    Tid, const i32a& broad_count, int32_t broad_capacity, const i32a& split_count,
    int32_t split_capacity, const i32a& gjk_count, int32_t gjk_capacity,
    const i32a& split_gjk_count, int32_t split_gjk_capacity, const i32a& split_manifold_count,
    int32_t split_manifold_capacity, const i32a& mesh_convex_count, int32_t mesh_convex_capacity,
    const i32a& triangle_count, int32_t triangle_capacity, const i32a& mesh_plane_count,
    int32_t mesh_plane_capacity, const i32a& mesh_mesh_count, int32_t mesh_mesh_capacity,
    const i32a& sdf_count, int32_t sdf_capacity, const i32a& contact_count_array,
    int32_t contact_capacity, const i32a& hashtable_fill, int32_t hashtable_size,
    const i32a& insert_failures, const i32a& dropped_count, int32_t fill_warning_percent) {
  warn_overflow("Warning: Broad phase pair buffer overflowed %d > %d.\n", at(broad_count, 0),
                broad_capacity);
  // A negative capacity means that the split stage isn't in use, and its counter is then not read.
  // The same holds for the two split checks below.
  if (split_capacity >= 0) {
    warn_overflow("Warning: Split query-result buffer overflowed %d > %d.\n", at(split_count, 0),
                  split_capacity);
  }
  warn_overflow("Warning: GJK candidate pair buffer overflowed %d > %d.\n", at(gjk_count, 0),
                gjk_capacity);
  if (split_gjk_capacity >= 0) {
    // The work items may be counted in two halves, in which case both are compared with the
    // capacity together.
    int32_t count = at(split_gjk_count, 0);
    if (split_gjk_count.shape[0] >= 2) count += at(split_gjk_count, 1);
    warn_overflow("Warning: Split GJK work-item buffer overflowed %d > %d.\n", count,
                  split_gjk_capacity);
  }
  if (split_manifold_capacity >= 0) {
    warn_overflow("Warning: Split manifold work-item buffer overflowed %d > %d.\n",
                  at(split_manifold_count, 0), split_manifold_capacity);
  }
  // These lists may have no counter array at all. The table holds references to the arguments and
  // is used only within this call, and has_data is asked before a count is read.
  const struct {
    const i32a& count;
    int32_t capacity;
    const char* format;
  } optional_checks[] = {
      {mesh_convex_count, mesh_convex_capacity,
       "Warning: Mesh-convex shape pair buffer overflowed %d > %d.\n"},
      {triangle_count, triangle_capacity, "Warning: Triangle pair buffer overflowed %d > %d.\n"},
      {mesh_plane_count, mesh_plane_capacity,
       "Warning: Mesh-plane shape pair buffer overflowed %d > %d.\n"},
      {mesh_mesh_count, mesh_mesh_capacity,
       "Warning: Mesh-mesh shape pair buffer overflowed %d > %d.\n"},
      {sdf_count, sdf_capacity, "Warning: SDF-SDF shape pair buffer overflowed %d > %d.\n"},
  };
  for (const auto& check : optional_checks) {
    if (has_data(check.count)) warn_overflow(check.format, at(check.count, 0), check.capacity);
  }
  warn_overflow("Warning: Contact buffer overflowed %d > %d.\n", at(contact_count_array, 0),
                contact_capacity);
  // Without a hashtable the function ends here, so the insert failures and the dropped candidates
  // are not looked at either.
  if (hashtable_size <= 0) return;
  // The fill count sits just behind the table's own entries, so the array must have at least
  // hashtable_size + 1 elements.
  const int32_t fill = at(hashtable_fill, hashtable_size);
  // Compares percentages without dividing, in 64 bits so that the products can't overflow. With
  // size 1000 and a limit of 80, a fill of 800 already triggers the message.
  if (int64_t(fill) * 100 >= int64_t(fill_warning_percent) * hashtable_size) {
    std::printf(
        "Warning: Contact reduction hashtable fill ratio exceeded %d%% (%d / %d). Increase "
        "contact_reduction_hashtable_size_factor or max_triangle_pairs.\n",
        fill_warning_percent, fill, hashtable_size);
  }
  if (at(insert_failures, 0) > 0) {
    std::printf(
        "Warning: Contact reduction hashtable insert failures %d. Increase "
        "contact_reduction_hashtable_size_factor or max_triangle_pairs.\n",
        at(insert_failures, 0));
  }
  if (at(dropped_count, 0) > 0) {
    std::printf(
        "Warning: Contact reduction buffer overflowed; %d contact candidates were dropped. "
        "Increase max_triangle_pairs.\n",
        at(dropped_count, 0));
  }
}

// Reduces two counters to a 0 or 1 flag. The flag is overwritten on each call, so an overflow from
// an earlier step doesn't linger.
void record_reduction_overflow(Tid, const i32a& counter0, const i32a& counter1, const i32a& flag) {
  at(flag, 0) = (at(counter0, 0) > 0 || at(counter1, 0) > 0) ? 1 : 0;
}

// The strings must follow the parameter order of the kernel they are registered with, unnamed
// parameters included.
template <class... N>
std::vector<std::string> names(N... n) {
  return {std::string(n)...};
}

// Takes the stage's own entries by value and adds those of the writer behind them, for kernels
// that write contacts as well as other arrays.
std::vector<std::pair<std::string, ArgAccess>> with_writer(
    std::vector<std::pair<std::string, ArgAccess>> access) {
  for (auto& entry : writer_access()) access.push_back(entry);
  return access;
}

// Registers the kernels and returns their handles in one record. The record is filled by position,
// so the order of the registrations must follow the members of CollisionKernels.
CollisionKernels register_collision_kernels() {
  const std::string m = kCollisionModule;
  const auto& w = writer_names();
  // Used by the serial kernels of both variants and, with one more name, by the threaded one.
  // Parameters that the kernels leave unnamed still need a name here.
  const std::vector<std::string> gjk_names = join(
      {"generic_convex_pair", "generic_convex_pair_count", "shape_type", "shape_data",
       "shape_world_transform", "shape_source_ptr", "provider_vec4_array", "spare_scalar_array0",
       "spare_scalar_array1", "provider_scalar_array", "shape_gap", "spare_scalar_array2",
       "shape_aabb_lower", "shape_aabb_upper", "shape_local_aabb_lower", "shape_local_aabb_upper"},
      w, std::vector<std::string>{"thread_count"});
  const std::vector<std::string> heightfield_names =
      join({"triangle_pairs", "triangle_pair_count", "heightfield_data", "heightfield_samples",
            "shape_heightfield_index", "shape_type", "shape_data", "shape_world_transform",
            "shape_source_ptr", "shape_gap", "shape_aabb_lower", "shape_aabb_upper"},
           w, std::vector<std::string>{"thread_count"});
  // The list name also yields that of its counter: sdf_pair brings sdf_pair_count. This lets the
  // mesh and the mesh-mesh kernels differ only in the list they are bound to.
  auto mesh_names = [&](const char* list) {
    return join({list, std::string(list) + "_count", "shape_type", "shape_data",
                 "shape_world_transform", "shape_source_ptr", "shape_gap", "shape_aabb_lower",
                 "shape_aabb_upper", "shape_triangle_neighbor_start", "triangle_neighbors"},
                w, std::vector<std::string>{"thread_count"});
  };
  // The slice capacity is the last parameter of each threaded stage, so its name goes at the end.
  auto with_slices = [](std::vector<std::string> names) {
    names.push_back("slice_capacity");
    return names;
  };
  // Kernels marked race_free write only to their own index or their own slice. Those that claim
  // from a counter shared by the whole launch are registered without the mark, because claiming
  // isn't atomic. A kernel moved from one group to the other must change its way of writing too.
  return CollisionKernels{
      register_kernel<compute_shape_aabbs>(
          m, "compute_shape_aabbs",
          names("body_q", "shape_transform", "shape_body", "shape_type", "shape_scale",
                "unread_floats", "shape_source_ptr", "shape_margin", "shape_gap",
                "shape_local_aabb_lower", "shape_local_aabb_upper", "shape_flags",
                "shape_filter_enabled", "cleared_values", "generation_counter", "cleared_total",
                "cleared_count", "shape_aabb_lower", "shape_aabb_upper", "shape_data",
                "shape_world_transform"),
          {.access = {{"cleared_values", ArgAccess::WRITE},
                      {"generation_counter", ArgAccess::READ_WRITE},
                      {"cleared_total", ArgAccess::WRITE},
                      {"shape_aabb_lower", ArgAccess::WRITE},
                      {"shape_aabb_upper", ArgAccess::WRITE},
                      {"shape_data", ArgAccess::WRITE},
                      {"shape_world_transform", ArgAccess::WRITE}}}),
      register_kernel<nxn_broadphase>(
          m, "_nxn_broadphase_kernel",
          names("shape_aabb_lower", "shape_aabb_upper", "shape_overlap_margin",
                "shape_displacement", "shape_collision_group", "shape_world", "shape_body",
                "body_flags", "immovable_static_only", "world_pair_cumsum", "world_shape_cumsum",
                "world_shape_list", "regular_world_count", "excluded_shape_pairs",
                "excluded_pair_count", "candidate_pair", "candidate_pair_count",
                "max_candidate_pairs"),
          {.access = {{"candidate_pair", ArgAccess::WRITE},
                      {"candidate_pair_count", ArgAccess::READ_WRITE}}}),
      register_kernel<nxn_broadphase_precomputed_pairs>(
          m, "_nxn_broadphase_precomputed_pairs",
          names("shape_aabb_lower", "shape_aabb_upper", "shape_overlap_margin",
                "shape_displacement", "precomputed_pairs", "shape_body", "body_flags",
                "immovable_static_only", "candidate_pair", "candidate_pair_count",
                "max_candidate_pairs"),
          {.access = {{"candidate_pair", ArgAccess::WRITE},
                      {"candidate_pair_count", ArgAccess::READ_WRITE}}}),
      register_kernel<sap_broadphase>(
          m, "sap_broadphase",
          names("shape_aabb_lower", "shape_aabb_upper", "shape_overlap_margin",
                "shape_displacement", "shape_collision_group", "shape_world", "shape_body",
                "body_flags", "immovable_static_only", "shape_list", "excluded_shape_pairs",
                "excluded_pair_count", "sweep_lower", "sweep_upper", "order", "candidate_pair",
                "candidate_pair_count", "max_candidate_pairs"),
          {.access = {{"sweep_lower", ArgAccess::WRITE},
                      {"sweep_upper", ArgAccess::WRITE},
                      {"order", ArgAccess::WRITE},
                      {"candidate_pair", ArgAccess::WRITE},
                      {"candidate_pair_count", ArgAccess::READ_WRITE}}}),
      register_kernel<narrow_phase_primitive>(
          m, "create_narrow_phase_primitive_kernel__locals__narrow_phase_primitive_kernel",
          join({"candidate_pair", "candidate_pair_count", "shape_type", "shape_data",
                "shape_world_transform", "spare_vec3_array0", "spare_vec3_array1", "spare_scalar",
                "shape_source_ptr", "shape_gap", "spare_int_array", "shape_sdf_index",
                "shape_sdf_descriptor", "shape_sdf_unit_scale"},
               w,
               std::vector<std::string>{
                   "thread_count", "generic_convex_pair", "generic_convex_pair_count", "mesh_pair",
                   "mesh_pair_count", "mesh_plane_pair", "mesh_plane_vertex_end",
                   "mesh_plane_pair_count", "mesh_plane_vertex_total", "sdf_pair", "sdf_pair_count",
                   "spare_pair_array", "spare_count_array", "unit_scale_warning_flag"}),
          {.access = with_writer({{"generic_convex_pair", ArgAccess::WRITE},
                                  {"generic_convex_pair_count", ArgAccess::READ_WRITE},
                                  {"mesh_pair", ArgAccess::WRITE},
                                  {"mesh_pair_count", ArgAccess::READ_WRITE},
                                  {"mesh_plane_pair", ArgAccess::WRITE},
                                  {"mesh_plane_vertex_end", ArgAccess::WRITE},
                                  {"mesh_plane_pair_count", ArgAccess::READ_WRITE},
                                  {"mesh_plane_vertex_total", ArgAccess::READ_WRITE},
                                  {"sdf_pair", ArgAccess::WRITE},
                                  {"sdf_pair_count", ArgAccess::READ_WRITE},
                                  {"unit_scale_warning_flag", ArgAccess::READ_WRITE}})}),
      register_kernel<narrow_phase_gjk_mpr<false>>(
          m, "create_narrow_phase_kernel_gjk_mpr__locals__narrow_phase_kernel_gjk_mpr", gjk_names,
          {.access = writer_access()}),
      register_kernel<narrow_phase_gjk_mpr<true>>(
          m, "create_narrow_phase_kernel_gjk_mpr_lean__locals__narrow_phase_kernel_gjk_mpr",
          gjk_names, {.access = writer_access()}),
      register_kernel<narrow_phase_gjk_mpr_threads<false>>(
          m, "narrow_phase_gjk_mpr_threads", with_slices(gjk_names),
          {.access = writer_access(), .race_free = true, .pool_weight = 4096}),
      register_kernel<find_heightfield_triangle_overlaps>(
          m, "narrow_phase_find_heightfield_triangle_overlaps_kernel",
          names("shape_type", "shape_world_transform", "shape_gap", "shape_data",
                "shape_local_aabb_lower", "shape_local_aabb_upper", "shape_heightfield_index",
                "heightfield_data", "heightfield_samples", "heightfield_pairs",
                "heightfield_pair_count", "thread_count", "triangle_pairs", "triangle_pair_count"),
          {.access = {{"triangle_pairs", ArgAccess::WRITE},
                      {"triangle_pair_count", ArgAccess::READ_WRITE}}}),
      register_kernel<split_heightfield_pairs>(
          m, "split_heightfield_pairs",
          names("mesh_pair", "mesh_pair_count", "shape_type", "shape_heightfield_index",
                "heightfield_pairs", "heightfield_pair_count"),
          {.access = {{"mesh_pair", ArgAccess::READ_WRITE},
                      {"mesh_pair_count", ArgAccess::READ_WRITE},
                      {"heightfield_pairs", ArgAccess::WRITE},
                      {"heightfield_pair_count", ArgAccess::WRITE}}}),
      register_kernel<heightfield_triangle_contacts>(
          m, "heightfield_triangle_contacts", heightfield_names, {.access = writer_access()}),
      register_kernel<heightfield_triangle_contacts_threads>(
          m, "heightfield_triangle_contacts_threads", with_slices(heightfield_names),
          {.access = writer_access(), .race_free = true, .pool_weight = 4096}),
      register_kernel<mesh_triangle_contacts>(m, "mesh_triangle_contacts", mesh_names("mesh_pair"),
                                              {.access = writer_access()}),
      register_kernel<mesh_triangle_contacts_threads>(
          m, "mesh_triangle_contacts_threads", with_slices(mesh_names("mesh_pair")),
          {.access = writer_access(), .race_free = true, .pool_weight = 4096}),
      register_kernel<mesh_mesh_contacts_kernel>(m, "mesh_mesh_contacts", mesh_names("sdf_pair"),
                                                 {.access = writer_access()}),
      register_kernel<mesh_mesh_contacts_threads>(
          m, "mesh_mesh_contacts_threads", with_slices(mesh_names("sdf_pair")),
          {.access = writer_access(), .race_free = true, .pool_weight = 4096}),
      register_kernel<gather_thread_contacts>(
          m, "gather_thread_contacts",
          join(
              {"slice_shape0", "slice_shape1", "slice_point0", "slice_point1", "slice_offset0",
               "slice_offset1", "slice_normal", "slice_margin0", "slice_margin1", "slice_zeroed",
               "slice_sort_key", "slice_counts", "slice_count", "slice_capacity", "slice_overflow"},
              w),
          {.access = with_writer({{"slice_overflow", ArgAccess::WRITE}})}),
      register_kernel<mesh_plane_contacts>(
          m, "mesh_plane_contacts",
          join({"mesh_plane_pair", "mesh_plane_pair_count", "shape_type", "shape_data",
                "shape_world_transform", "shape_source_ptr", "shape_gap"},
               w, std::vector<std::string>{"thread_count"}),
          {.access = writer_access()}),
      register_kernel<compute_shape_velocities>(
          m, "compute_shape_velocities",
          names("body_q", "body_qd", "body_com", "shape_body", "shape_transform",
                "shape_local_aabb_lower", "shape_local_aabb_upper", "shape_bounding_radius",
                "shape_gap", "dt", "max_motion_distance", "shape_linear_velocity",
                "shape_angular_velocity", "shape_effective_gap", "shape_displacement",
                "shape_aabb_lower", "shape_aabb_upper"),
          {.access = {{"shape_linear_velocity", ArgAccess::WRITE},
                      {"shape_angular_velocity", ArgAccess::WRITE},
                      {"shape_effective_gap", ArgAccess::WRITE},
                      {"shape_displacement", ArgAccess::WRITE},
                      {"shape_aabb_lower", ArgAccess::READ_WRITE},
                      {"shape_aabb_upper", ArgAccess::READ_WRITE}},
           .race_free = true}),
      register_kernel<eval_rigid_contact_surface_velocities>(
          m, "eval_rigid_contact_surface_velocities",
          names("rigid_contact_count", "rigid_contact_shape0", "rigid_contact_shape1",
                "rigid_contact_point0", "rigid_contact_point1", "body_q", "shape_body",
                "shape_type", "shape_scale", "shape_world_transform", "shape_source_ptr",
                "shape_flags", "rigid_contact_surface_velocity"),
          {.access = {{"rigid_contact_surface_velocity", ArgAccess::WRITE}}, .race_free = true}),
      register_kernel<compute_shape_interior_points>(
          m, "compute_shape_interior_points_kernel",
          names("shape_type", "shape_data", "shape_source_ptr", "shape_interior_point"),
          {.access = {{"shape_interior_point", ArgAccess::WRITE}}, .race_free = true}),
      register_kernel<compute_mesh_plane_vert_counts>(
          m, "compute_mesh_plane_vert_counts",
          names("mesh_plane_pair", "mesh_plane_pair_count", "shape_source_ptr",
                "mesh_plane_vertex_counts", "mesh_plane_vertex_total", "thread_count"),
          {.access = {{"mesh_plane_vertex_counts", ArgAccess::WRITE},
                      {"mesh_plane_vertex_total", ArgAccess::READ_WRITE}}}),
      register_kernel<verify_narrow_phase_buffers>(
          m, "verify_narrow_phase_buffers",
          names("broad_phase_pair_count", "broad_phase_pair_capacity", "split_query_result_count",
                "split_query_result_capacity", "gjk_candidate_pair_count",
                "gjk_candidate_pair_capacity", "split_gjk_work_item_count",
                "split_gjk_work_item_capacity", "split_manifold_work_item_count",
                "split_manifold_work_item_capacity", "mesh_convex_pair_count",
                "mesh_convex_pair_capacity", "triangle_pair_count", "triangle_pair_capacity",
                "mesh_plane_pair_count", "mesh_plane_pair_capacity", "mesh_mesh_pair_count",
                "mesh_mesh_pair_capacity", "sdf_sdf_pair_count", "sdf_sdf_pair_capacity",
                "contact_count", "contact_capacity", "reduction_hashtable_fill",
                "reduction_hashtable_size", "reduction_insert_failures", "reduction_dropped_count",
                "reduction_fill_warning_percent")),
      register_kernel<record_reduction_overflow>(
          m, "_record_reduction_overflow",
          names("overflow_counter0", "overflow_counter1", "overflow_flag"),
          {.access = {{"overflow_flag", ArgAccess::WRITE}}}),
  };
}

}  // namespace

// The first call registers the kernels, and later calls return the same record. The language
// guarantees that this initialisation runs once even if several threads arrive together, and the
// reference stays valid until the program ends.
const CollisionKernels& collision_kernels() {
  // The name lists are built once, not on every call.
  static const CollisionKernels kernels = register_collision_kernels();
  return kernels;
}

}  // namespace rirura::native_kernels
