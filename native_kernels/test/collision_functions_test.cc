// The collision functions against hand-worked answers: analytic colliders, support maps, the
// contact writer, GJK distances and MPR depths against brute-force support searches, and the
// contact manifolds of the convex path.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "native_kernels/collision/colliders.h"
#include "native_kernels/collision/contact_writer.h"
#include "native_kernels/collision/convex.h"
#include "native_kernels/collision/shapes.h"

namespace {

using namespace rirura::native_kernels;             // NOLINT(build/namespaces)
using namespace rirura::native_kernels::collision;  // NOLINT(build/namespaces)
using rz::kernel_array;

// Absolute tolerance for hand-worked float answers. Tests of the iterative solvers pass looser
// values of their own where they need them.
constexpr float kTol = 1e-4f;

// Compares by component with an absolute tolerance, so a unit vector pointing the opposite way
// fails. EXPECT rather than ASSERT lets all three components be reported.
void expect_vec(const vec3& got, const vec3& want, float tol = kTol) {
  for (unsigned i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], tol) << "component " << i;
}

const mat33 kIdentity = rz::quat_to_matrix(quat::identity());

// ---- analytic colliders: one table of single-contact cases ----

struct SingleCase {
  // One row of the table. Because run is a plain function pointer, its lambda may capture nothing:
  // the inputs are written inside it, and kIdentity is usable there only because it lives at
  // namespace scope.
  const char* name;
  Contact1 (*run)();
  float distance;
  vec3 point, normal;
};

TEST(AnalyticColliders, SingleContactPairsMatchHandWorkedAnswers) {
  // The rows share one convention: the normal points from the first shape to the second, the
  // distance is negative on overlap, and the point lies halfway between the two surfaces. For the
  // separated spheres the surfaces are at x = 1 and x = 2, giving distance 1 and point 1.5.
  // Coincident spheres have no line of centres and fall back to +x: the surfaces are then at 1.5
  // and 0.75, giving -0.75 and x = 1.125.
  const SingleCase cases[] = {
      {"sphere-sphere apart", [] { return collide_sphere_sphere(v3(0, 0, 0), 1, v3(3, 0, 0), 1); },
       1.0f, v3(1.5f, 0, 0), v3(1, 0, 0)},
      {"sphere-sphere overlapping",
       [] { return collide_sphere_sphere(v3(0, 0, 0), 1, v3(0, 1.5f, 0), 1); }, -0.5f,
       v3(0, 0.75f, 0), v3(0, 1, 0)},
      {"coincident spheres",
       [] { return collide_sphere_sphere(v3(1, 1, 1), 0.5f, v3(1, 1, 1), 0.25f); }, -0.75f,
       v3(1.125f, 1, 1), v3(1, 0, 0)},
      {"sphere above box face",
       [] { return collide_sphere_box(v3(0, 0, 2), 0.5f, v3(0, 0, 0), kIdentity, v3(1, 1, 1)); },
       0.5f, v3(0, 0, 1.25f), v3(0, 0, -1)},
      {"sphere off box edge",
       [] { return collide_sphere_box(v3(2, 0, 2), 0.5f, v3(0, 0, 0), kIdentity, v3(1, 1, 1)); },
       std::sqrt(2.0f) - 0.5f,
       v3(1, 0, 1) + v3(1, 0, 1) * ((std::sqrt(2.0f) - 0.5f) * 0.5f / std::sqrt(2.0f)),
       v3(-1, 0, -1) / std::sqrt(2.0f)},
      {"sphere centre inside box near +x",
       [] { return collide_sphere_box(v3(0.9f, 0, 0), 0.2f, v3(0, 0, 0), kIdentity, v3(1, 1, 1)); },
       -0.3f, v3(0.85f, 0, 0), v3(-1, 0, 0)},
      {"sphere beside capsule",
       [] {
         // The sphere's z of 0.5 lies within the capsule's half length of 1, so the nearest axis
         // point is (0, 0, 0.5). The surfaces are at x = 0.5 and x = 1.5, which puts the contact
         // at x = 1.
         return collide_sphere_capsule(v3(2, 0, 0.5f), 0.5f, v3(0, 0, 0), v3(0, 0, 1), 0.5f, 1);
       },
       1.0f, v3(1, 0, 0.5f), v3(-1, 0, 0)},
      {"sphere above capsule end",
       [] { return collide_sphere_capsule(v3(0, 0, 3), 0.5f, v3(0, 0, 0), v3(0, 0, 1), 0.5f, 1); },
       1.0f, v3(0, 0, 2), v3(0, 0, -1)},
      {"sphere beside cylinder",
       [] { return collide_sphere_cylinder(v3(2, 0, 0), 0.5f, v3(0, 0, 0), v3(0, 0, 1), 1, 1); },
       0.5f, v3(1.25f, 0, 0), v3(-1, 0, 0)},
      {"sphere above cylinder cap",
       [] { return collide_sphere_cylinder(v3(0.2f, 0, 2), 0.5f, v3(0, 0, 0), v3(0, 0, 1), 1, 1); },
       0.5f, v3(0.2f, 0, 1.25f), v3(0, 0, -1)},
      {"plane under ellipsoid",
       [] {
         // The third half axis reaches down to z = 2 - 3 = -1, and the contact point is halfway
         // from there to the plane.
         return collide_plane_ellipsoid(v3(0, 0, 1), v3(0, 0, 0), v3(0, 0, 2), kIdentity,
                                        v3(1, 2, 3));
       },
       -1.0f, v3(0, 0, -0.5f), v3(0, 0, 1)},
  };
  for (const SingleCase& c : cases) {
    // All rows fail on the same lines below, so the trace is what tells which row went wrong.
    SCOPED_TRACE(c.name);
    const Contact1 got = c.run();
    EXPECT_NEAR(got.distance, c.distance, kTol);
    expect_vec(got.point, c.point);
    expect_vec(got.normal, c.normal);
  }
}

TEST(AnalyticColliders, BoxRestingOnPlaneGivesItsFourLowestCorners) {
  // The centre is at z = 0.5 and the half height is 0.5, so the bottom face lies exactly in the
  // plane and its corners are at distance 0.
  const Contact4 c = collide_plane_box(v3(0, 0, 1), v3(0, 0, 0), v3(0, 0, 0.5f), kIdentity,
                                       v3(0.5f, 0.5f, 0.5f), 0);
  for (int k = 0; k < 4; ++k) {
    EXPECT_NEAR(c.distance[k], 0.0f, kTol);
    // The magnitudes are compared because the order of the corners is left open.
    EXPECT_NEAR(std::fabs(c.point[k][0]), 0.5f, kTol);
    EXPECT_NEAR(std::fabs(c.point[k][1]), 0.5f, kTol);
    EXPECT_NEAR(c.point[k][2], 0.0f, kTol);
  }
  // Sunk wholly below the plane: the four deepest corners.
  const Contact4 deep =
      collide_plane_box(v3(0, 0, 1), v3(0, 0, 0), v3(0, 0, -2), kIdentity, v3(0.5f, 0.5f, 0.5f), 0);
  // The bottom corners are at -2 - 0.5 = -2.5 and the top ones at -1.5. All eight are below the
  // plane, so this checks that the choice goes by depth and not merely by being under the plane.
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(deep.distance[k], -2.5f, kTol);
}

TEST(AnalyticColliders, CapsulesAndCylindersOnPlanesAndEachOther) {
  // The axis lies along x at height 0.4 with radius 0.5, so both ends sink 0.1. The points sit
  // halfway between the plane and the lowest surface, at z = -0.05, with the end on the positive
  // axis side first.
  const Contact4 lying =
      collide_plane_capsule(v3(0, 0, 1), v3(0, 0, 0), v3(0, 0, 0.4f), v3(1, 0, 0), 0.5f, 1);
  EXPECT_NEAR(lying.distance[0], -0.1f, kTol);
  EXPECT_NEAR(lying.distance[1], -0.1f, kTol);
  expect_vec(lying.point[0], v3(1, 0, -0.05f));
  expect_vec(lying.point[1], v3(-1, 0, -0.05f));

  // Parallel capsules: two contacts from the ends of the first, both with its normal.
  const Contact4 parallel = collide_capsule_capsule(v3(0, 0, 0), v3(1, 0, 0), 0.5f, 1,
                                                    v3(0, 0, 1.5f), v3(1, 0, 0), 0.5f, 1);
  // The axes are 1.5 apart and the radii take 0.5 each, leaving 0.5 along the whole length.
  EXPECT_NEAR(parallel.distance[0], 0.5f, kTol);
  EXPECT_NEAR(parallel.distance[1], 0.5f, kTol);
  expect_vec(parallel.normal, v3(0, 0, 1));
  // Crossed capsules: one contact between the closest points of the segments.
  const Contact4 crossed = collide_capsule_capsule(v3(0, 0, 0), v3(1, 0, 0), 0.25f, 1, v3(0, 0, 1),
                                                   v3(0, 1, 0), 0.25f, 1);
  EXPECT_NEAR(crossed.distance[0], 0.5f, kTol);
  // An unused slot holds a marker value rather than a measured distance, so it is compared
  // exactly.
  EXPECT_EQ(crossed.distance[1], kEmptySlot);
  expect_vec(crossed.point[0], v3(0, 0, 0.5f));

  // An upright cylinder standing on the plane: three rim points 120 degrees apart.
  const Contact4 upright =
      collide_plane_cylinder(v3(0, 0, 1), v3(0, 0, 0), v3(0, 0, 1), v3(0, 0, 1), 0.5f, 1);
  // The slots are counted by their marker, so the test doesn't depend on which of the four stays
  // empty.
  int used = 0;
  for (int k = 0; k < 4; ++k) {
    if (upright.distance[k] == kEmptySlot) continue;
    ++used;
    EXPECT_NEAR(upright.distance[k], 0.0f, kTol);
    EXPECT_NEAR(rz::length(v3(upright.point[k][0], upright.point[k][1], 0)), 0.5f, kTol);
  }
  EXPECT_EQ(used, 3);
}

TEST(AnalyticColliders, CapsuleBesideCylinderBarrelAndItsRefusals) {
  const BarrelContact side = collide_capsule_cylinder_barrel(v3(2, 0, 0), v3(0, 1, 0), 0.25f, 1,
                                                             v3(0, 0, 0), v3(0, 0, 1), 1, 1);
  // The contact may only be read once valid is known to be true, hence ASSERT. The distance below
  // is 2 - 1 - 0.25 = 0.75.
  ASSERT_TRUE(side.valid);
  EXPECT_NEAR(side.contact.distance, 0.75f, kTol);
  expect_vec(side.contact.normal, v3(-1, 0, 0));
  // Parallel to the cylinder's axis: refused.
  EXPECT_FALSE(collide_capsule_cylinder_barrel(v3(2, 0, 0), v3(0, 0, 1), 0.25f, 1, v3(0, 0, 0),
                                               v3(0, 0, 1), 1, 1)
                   .valid);
}

// ---- support maps ----

TEST(SupportMaps, ZeroDirectionsAndTiesFollowTheirRules) {
  // One record is reused with its type changed, so the meaning of scale changes with it: a radius
  // for the sphere, radius and half length for the capsule, half extents for the box. A zero
  // direction must still give a definite point: +x on the sphere, the +z end on the capsule, the
  // all-positive corner on the box.
  GenericShapeData s;
  s.scale = v3(1, 2, 3);
  const vec3 zero;
  s.shape_type = kSphere;
  expect_vec(support_map(s, zero), v3(1, 0, 0));
  s.shape_type = kCapsule;
  expect_vec(support_map(s, zero), v3(1, 0, 2));
  s.shape_type = kBox;
  expect_vec(support_map(s, zero), v3(1, 2, 3));
  // A component that is negative only by rounding still selects the positive side. Without this,
  // noise in a direction square to a face would make the chosen corner jump.
  expect_vec(support_map(s, v3(1, -1e-12f, 0)), v3(1, 2, 3));
  s.scale = v3(1, 1, 1);
  // Still a box here, but shape_support answers differently from support_map: a negligible
  // component contributes 0, giving the centre of the face and not one of its corners.
  expect_vec(shape_support(s, v3(1, 1e-7f, 0)), v3(1, 0, 0));
  s.shape_type = kCone;
  // The apex scores 0.6 along this direction, while the base rim point (1, 0, -1) scores 1 - 0.6 =
  // 0.4, so the apex wins although the direction leans mostly sideways.
  expect_vec(support_map(s, v3(1, 0, 0.6f)), v3(0, 0, 1));
  s.shape_type = kCapsule;
  // The lean support leaves out the radius, and a direction square to the axis gives the middle of
  // the segment, where support_map would go to the +z end.
  expect_vec(support_map_lean(s, v3(1, 0, 0)), zero);
  s.shape_type = kTrianglePrism;
  // For a prism, scale and auxiliary hold the two edge vectors from a first vertex at the origin.
  // Of (0,0,0), (1,0,0) and (0,1,0) the second scores highest, and the negative z of the direction
  // then moves it one unit down.
  s.scale = v3(1, 0, 0);
  s.auxiliary = v3(0, 1, 0);
  expect_vec(support_map(s, v3(1, 0.1f, -1)), v3(1, 0, -1));
}

// The handle is a 64-bit value carried in the three floats of a vec3. The comparison is exact
// because the hull test stores a pointer this way, and one lost bit would make it a different
// address.
TEST(SupportMaps, ConvexMeshHandlesSurviveThePackingExactly) {
  for (const uint64_t handle : {uint64_t(0), uint64_t(0x00007f12'3456'7890ull), ~uint64_t(0)}) {
    EXPECT_EQ(unpack_mesh_handle(pack_mesh_handle(handle)), handle);
  }
}

TEST(ShapeRecords, PenetrationBoundsOfBarrelsAndPlainCylinders) {
  // Each row holds radius, half height and side-arc radius; the last is 0 for a straight side.
  std::vector<vec4> data = {vec4(1, 1, 2, 0), vec4(1, 1, 0, 0), vec4(1, 1, 0.5f, 0)};
  kernel_array<vec4> shape_data{};
  shape_data.data = data.data();
  shape_data.shape[0] = 3;
  shape_data.strides[0] = sizeof(vec4);
  shape_data.ndim = 1;
  kernel_array<vec3> empty{};
  empty.ndim = 1;
  // An arc of radius 2 over a half height of 1 bulges by 2 - sqrt(3), about 0.268. Written as 1 /
  // (2 + sqrt(3)) it is the same number without subtracting two close values. Row 2's arc radius
  // of 0.5 is shorter than the half height, cannot span the side, and counts as straight.
  const float bulge = 1.0f + 1.0f / (2.0f + std::sqrt(3.0f));
  expect_vec(penetration_bounds_half(0, kCylinder, shape_data, empty, empty), v3(bulge, bulge, 1));
  expect_vec(penetration_bounds_half(1, kCylinder, shape_data, empty, empty), v3(1, 1, 1));
  expect_vec(penetration_bounds_half(2, kCylinder, shape_data, empty, empty), v3(1, 1, 1));
  // A convex mesh with no bounds in the two empty arrays gets zero half extents.
  expect_vec(penetration_bounds_half(0, kConvexMesh, shape_data, empty, empty), vec3());
}

// ---- the contact writer ----

struct WriterFixture {
  // Owns the buffers that a ContactWriterData only points to. The fixture must outlive the writer,
  // and a vector that is resized or reassigned needs a fresh call to writer(), since its storage
  // may have moved.
  static constexpr int kSlots = 4;
  std::vector<transform> body_q = {transform(v3(0, 0, 1), quat::identity())};
  // Shape 0 rides on body 0, which sits at z = 1. The index -1 means no body, so those shapes have
  // their points in world space.
  std::vector<int32_t> shape_body = {0, -1, -1, -1, -1, -1};
  std::vector<float> gap = {0.1f, 0.1f, 0, 0, 0, 0};
  std::vector<int32_t> count = {0};
  // The later vectors copy the first in each line, which relies on members being initialised in
  // the order they are declared.
  std::vector<int32_t> shape0 = std::vector<int32_t>(kSlots), shape1 = shape0, zeroed = shape0;
  std::vector<vec3> point0 = std::vector<vec3>(kSlots), point1 = point0, offset0 = point0,
                    offset1 = point0, normal = point0;
  std::vector<float> margin0 = std::vector<float>(kSlots), margin1 = margin0;
  std::vector<uint64_t> sort_key = std::vector<uint64_t>(kSlots);

  template <class T>
  static kernel_array<T> view(std::vector<T>& v) {
    // Value initialisation clears the unused dimensions. Strides are in bytes, so a tightly packed
    // vector has a stride of sizeof(T).
    kernel_array<T> a{};
    a.data = v.data();
    a.shape[0] = int32_t(v.size());
    a.strides[0] = sizeof(T);
    a.ndim = 1;
    return a;
  }
  ContactWriterData writer(int32_t max = kSlots) {
    ContactWriterData w;
    w.contact_max = max;
    // These two widths set the layout of the sort key: the first shape index on top, then the
    // second in 10 bits, then the sub key in 2 bits.
    w.shape_index_bits = 10;
    w.sub_key_bits = 2;
    w.body_q = view(body_q);
    w.shape_body = view(shape_body);
    w.shape_gap = view(gap);
    w.contact_count = view(count);
    w.out_shape0 = view(shape0);
    w.out_shape1 = view(shape1);
    w.out_point0 = view(point0);
    w.out_point1 = view(point1);
    w.out_offset0 = view(offset0);
    w.out_offset1 = view(offset1);
    w.out_normal = view(normal);
    w.out_margin0 = view(margin0);
    w.out_margin1 = view(margin1);
    w.out_zeroed = view(zeroed);
    w.out_sort_key = view(sort_key);
    w.out_extra0.ndim = w.out_extra1.ndim = w.out_extra2.ndim = 1;
    return w;
  }
};

TEST(ContactWriter, GapTestSlotsBodyFramesAndOverflowCounting) {
  WriterFixture f;
  ContactData c;
  // The contact lies midway between two surfaces 0.15 apart. Shape a has a rounding radius of 0.5,
  // b has none, and only a is attached to a moving body, so the two stored points use different
  // frames.
  c.point = v3(0, 0, 0.5f);
  c.normal = v3(0, 0, -2);  // any length
  c.distance = 0.15f;
  c.radius_a = 0.5f;
  c.shape_index_a = 0;
  c.shape_index_b = 1;
  write_contact(c, f.writer(), -1);  // 0.15 <= 0.1 + 0.1: kept
  ASSERT_EQ(f.count[0], 1);
  // The length-2 normal is stored with unit length; the point arithmetic below depends on that
  // too.
  expect_vec(f.normal[0], v3(0, 0, -1));
  // Core point of a: point - n (r + d/2) = (0, 0, 1.075), in body 0's frame (at z = 1).
  expect_vec(f.point0[0], v3(0, 0, 0.075f));
  // On b's side the radius is 0, so the point moves only half the distance along the normal: 0.5 -
  // 0.075 = 0.425. It stays in world space, as shape 1 has no body.
  expect_vec(f.point1[0], v3(0, 0, 0.425f));
  // The offset is the radius along the normal, leading from the core point to the surface.
  expect_vec(f.offset0[0], v3(0, 0, -0.5f));
  EXPECT_FLOAT_EQ(f.margin0[0], 0.5f);

  c.distance = 0.25f;  // beyond the summed gaps: dropped, count untouched
  write_contact(c, f.writer(), -1);
  EXPECT_EQ(f.count[0], 1);

  c.distance = 0;
  c.shape_index_a = 5;
  c.shape_index_b = 3;
  c.sub_key = 1;
  write_contact(c, f.writer(), 2);  // named slot: no gap test, no count
  EXPECT_EQ(f.count[0], 1);
  // With 2 sub key bits and 10 index bits the key is 5 * 4096 + 3 * 4 + 1 = 20493.
  EXPECT_EQ(f.sort_key[2], uint64_t(20493));

  // The counter keeps rising when the buffer is full, here to 5 with 4 slots, so the overflow can
  // be seen from the count afterwards.
  f.count[0] = WriterFixture::kSlots;
  write_contact(c, f.writer(), -1);
  EXPECT_EQ(f.count[0], WriterFixture::kSlots + 1);
}

TEST(ContactWriter, SpheresFoundAsCoresGetTheirRadiusBack) {
  GenericShapeData sphere, box;
  sphere.shape_type = kSphere;
  box.shape_type = kBox;
  ContactData c;
  c.normal = v3(0, 0, 1);
  c.distance = 0.6f;
  c.radius_a = 0.5f;
  // The search sees the sphere as a tiny core, so its distance of 0.6 still contains the radius.
  // All but 0.0001 of the radius is taken off: 0.6 - 0.4999 = 0.1001. The point moves by half of
  // that, 0.24995, to stay midway between the surfaces.
  const ContactData out = post_process_axial_on_discrete_contact(
      c, sphere, vec3(), quat::identity(), box, vec3(), quat::identity());
  EXPECT_NEAR(out.distance, 0.1001f, 1e-6f);
  EXPECT_NEAR(out.point[2], 0.24995f, 1e-6f);
}

// ---- the convex solvers against brute-force support searches ----

struct Pair {
  // Shape a sits at the origin unrotated, and q and p place b in a's frame. Directions and normals
  // can therefore be passed to support() without any transform.
  GenericShapeData a, b;
  quat q = quat::identity();
  vec3 p;
  // Returns the extreme point of A - B along d. The value dot(d, b_to_a) is the overlap along d,
  // negative when d separates the shapes.
  Vert support(const vec3& d) const {
    return minkowski_support<false>(a, b, d, q, p, 0.0f, SupportMapDataProvider{});
  }
};

// Draws come from the caller's generator, so adding, removing or reordering one changes all the
// pairs after it, and with them what a fixed seed tests.
Pair random_pair(std::mt19937& rng, bool overlapping) {
  std::uniform_real_distribution<float> size(0.2f, 1.0f), unit(-1.0f, 1.0f);
  const int32_t types[] = {kBox, kEllipsoid, kCylinder, kCone, kSphere};
  auto shape = [&]() {
    GenericShapeData s;
    s.shape_type = types[rng() % 5];
    s.scale = v3(size(rng), size(rng), size(rng));
    // A cylinder's third size is its side-arc radius: straight, or a barrel.
    if (s.shape_type == kCylinder) s.scale[2] = rng() % 2 ? 0.0f : 2.0f * s.scale[1];
    return s;
  };
  Pair p;
  p.a = shape();
  p.b = shape();
  p.q = rz::normalize(quat(unit(rng), unit(rng), unit(rng), unit(rng)));
  const vec3 dir = safe_normalize(v3(unit(rng), unit(rng), unit(rng)));
  // Overlapping pairs have centres 0.06 to 0.3 apart against sizes of at least 0.2. Separated
  // pairs have them 2.7 to 3.5 apart.
  p.p = dir * (overlapping ? 0.3f * size(rng) : 2.5f + size(rng));
  return p;
}

// The least support value of A - B over sampled unit directions: the penetration depth when
// the origin lies inside, minus the distance when it lies outside.
float least_support(const Pair& p) {
  // A coarse sweep followed by a local search. For two unit spheres 3 apart the smallest value is
  // 2 - 3 = -1, along the line of centres. As only tried directions count, the result can miss the
  // true minimum from above but not undercut it, apart from rounding; the tolerances of the
  // callers allow for that.
  float best = 1e30f;
  vec3 best_dir = v3(0, 0, 1);
  const int kSteps = 60;
  for (int i = 0; i < kSteps; ++i) {
    // Equal steps in z cut the sphere into bands of equal area, so the 60 by 120 samples don't
    // crowd at the poles as equal steps in latitude would.
    const float z = -1.0f + 2.0f * (float(i) + 0.5f) / float(kSteps);
    // The clamp keeps rounding from handing the square root a negative number.
    const float r = std::sqrt(std::max(0.0f, 1.0f - z * z));
    for (int j = 0; j < 2 * kSteps; ++j) {
      const float phi = 3.14159265f * float(j) / float(kSteps);
      const vec3 d = v3(r * std::cos(phi), r * std::sin(phi), z);
      const float h = rz::dot(d, p.support(d).b_to_a);
      if (h < best) best = h, best_dir = d;
    }
  }
  // Then walk downhill from the best sample with shrinking steps.
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  // The first step of 0.05 is about the spacing of the sweep, 3 degrees in phi, so the walk can
  // reach between samples. Shrinking by 0.7 down to 1e-5 takes 24 rounds of 40 tries.
  for (float step = 0.05f; step > 1e-5f; step *= 0.7f) {
    for (int k = 0; k < 40; ++k) {
      const vec3 d = safe_normalize(best_dir + v3(unit(rng), unit(rng), unit(rng)) * step);
      const float h = rz::dot(d, p.support(d).b_to_a);
      if (h < best) best = h, best_dir = d;
    }
  }
  return best;
}

TEST(ConvexSolvers, ClosestDistanceMatchesBruteForceOnRandomConvexPairs) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 20; ++trial) {
    const Pair p = random_pair(rng, false);
    const ClosestDistance g = solve_closest_distance_core<false>(p.a, p.b, p.q, p.p, 1e-6f, {});
    ASSERT_TRUE(g.separated) << "trial " << trial;
    // The distance, the witness points and the normal must describe the same answer, before the
    // distance is compared with an independent one.
    EXPECT_NEAR(rz::length(g.witness_b - g.witness_a), g.distance, 1e-3f);
    expect_vec(g.normal, safe_normalize(g.witness_b - g.witness_a), 1e-3f);
    // For separated shapes the least support value is minus the distance, so the sign is turned.
    const float brute = -least_support(p);
    EXPECT_NEAR(g.distance, brute, 1e-3f * std::max(1.0f, brute)) << "trial " << trial;
  }
}

TEST(ConvexSolvers, PortalDepthIsTheSupportAlongItsNormalAndNoLessThanTheLeast) {
  std::mt19937 rng(11);
  int converged = 0;
  for (int trial = 0; trial < 20; ++trial) {
    const Pair p = random_pair(rng, true);
    const PortalResult m = solve_mpr_portal<false>(p.a, p.b, p.q, p.p, 0.0f, {}, vec3(), 1e30f);
    ASSERT_TRUE(m.collided) << "trial " << trial;
    // A search that stopped early promises no exact depth, so it is left out; the count after the
    // loop keeps the test from passing with nearly all pairs skipped.
    if (!m.converged) continue;
    ++converged;
    EXPECT_NEAR(m.depth, rz::dot(m.normal, p.support(m.normal).b_to_a), 1e-4f);
    // The portal search settles on a face along its own search direction, which need not be the
    // shallowest one. Its depth is therefore bounded from below only.
    EXPECT_GE(m.depth, least_support(p) - 1e-3f) << "trial " << trial;
  }
  EXPECT_GT(converged, 5);
}

TEST(ConvexSolvers, ClosedFormAnswers) {
  Pair p;
  p.a.shape_type = p.b.shape_type = kSphere;
  p.a.scale = p.b.scale = v3(1, 0, 0);
  // Coincident unit spheres: the interior point is re-seeded along +x; the depth is 2.
  PortalResult m = solve_mpr_portal<false>(p.a, p.b, p.q, p.p, 0.0f, {}, vec3(), 1e30f);
  EXPECT_TRUE(m.collided);
  EXPECT_TRUE(m.converged);
  expect_vec(m.normal, v3(-1, 0, 0));
  EXPECT_NEAR(m.depth, 2.0f, kTol);
  // Surfaces 0.1 apart, inflated by 0.2: overlapping by 0.1 along the line of centres.
  p.p = v3(0, 2.1f, 0);
  // The inflation is a total for the pair: 0.2 - 0.1 = 0.1. Were it added to each shape, the depth
  // would be 0.3.
  m = solve_mpr_portal<false>(p.a, p.b, p.q, p.p, 0.2f, {}, vec3(), 1e30f);
  EXPECT_TRUE(m.collided);
  EXPECT_NEAR(m.depth, 0.1f, kTol);
  expect_vec(m.normal, v3(0, 1, 0));
  m = solve_mpr_portal<false>(p.a, p.b, p.q, p.p, 0.0f, {}, vec3(), 1e30f);
  EXPECT_FALSE(m.collided);
  // A definite miss also counts as converged, so converged alone says nothing about overlap.
  EXPECT_TRUE(m.converged);
  // With tolerance 0 every answer but an enclosed origin is "separated".
  ClosestDistance g = solve_closest_distance_core<false>(p.a, p.b, p.q, p.p, 0.0f, {});
  EXPECT_TRUE(g.separated);
  EXPECT_NEAR(g.distance, 0.1f, kTol);
  // Equal cubes at one place: the x axis comes first and ties keep it.
  Pair boxes;
  boxes.a.shape_type = boxes.b.shape_type = kBox;
  boxes.a.scale = boxes.b.scale = v3(0.5f, 0.5f, 0.5f);
  BoxPenetration box = solve_box_penetration<false>(boxes.a, boxes.b, boxes.q, boxes.p, {}, vec3());
  EXPECT_TRUE(box.found);
  // Each axis overlaps by 0.5 + 0.5 = 1, so only the order of testing decides between them.
  EXPECT_NEAR(box.depth, 1.0f, kTol);
  expect_vec(box.normal, v3(1, 0, 0));
  boxes.p = v3(0.1f, 0, 0.9f);
  box = solve_box_penetration<false>(boxes.a, boxes.b, boxes.q, boxes.p, {}, vec3());
  // The overlaps are now 0.9 along x, 1 along y and 0.1 along z. The least one wins, with its
  // normal pointing towards b.
  EXPECT_NEAR(box.depth, 0.1f, kTol);
  expect_vec(box.normal, v3(0, 0, 1));
  // A degenerate triangle (a segment) against a box: the segment's own depth.
  const AxisDepth seg =
      box_triangle_depth(v3(1, 1, 1), v3(-2, 0, 0.9f), v3(-2, 0, 0.9f), v3(2, 0, 0.9f), false);
  // The segment runs at z = 0.9 inside a box of half extent 1, so 0.1 remains to the top. Its ends
  // at x = -2 and x = 2 lie outside, so testing vertices alone would not find the overlap.
  EXPECT_NEAR(seg.depth, 0.1f, kTol);
  expect_vec(seg.normal, v3(0, 0, 1));
}

TEST(ConvexSolvers, HullEdgeRecordsAreUsedOnlyWhenValidAndPointOutward) {
  // A unit cube hull with one edge record (the edge v4-v5 between its top and front faces).
  std::vector<vec3> corners;
  // The bits of the index give the signs of x, y and z. Vertices 4 and 5 thus differ only in x and
  // bound the edge at y = -0.5, z = 0.5.
  for (int i = 0; i < 8; ++i) {
    corners.push_back(v3(i & 1 ? 0.5f : -0.5f, i & 2 ? 0.5f : -0.5f, i & 4 ? 0.5f : -0.5f));
  }
  rz::Mesh mesh{};
  mesh.points.data = corners.data();
  mesh.points.shape[0] = 8;
  mesh.points.strides[0] = sizeof(vec3);
  mesh.points.ndim = 1;
  // A block starts with its number of records, here 1. A record holds the two ends of the edge and
  // one more vertex from each adjoining face: 6 on the top, 0 on the front.
  std::vector<int32_t> records = {1, 4, 5, 6, 0};
  // The integers travel as raw bits in float components. A numeric conversion would store
  // different bits, so memcpy is required.
  auto descriptor = [](int32_t start, int32_t flags) {
    vec4 e;
    std::memcpy(&e[2], &start, sizeof(int32_t));
    std::memcpy(&e[3], &flags, sizeof(int32_t));
    return e;
  };
  std::vector<vec4> entries = {descriptor(0, 0x10001)};
  SupportMapDataProvider provider{WriterFixture::view(entries), WriterFixture::view(records)};
  GenericShapeData hull, box;
  hull.shape_type = kConvexMesh;
  hull.scale = v3(1, 1, 1);
  // The hull keeps only the address of the mesh, which in turn points into corners. Neither may
  // move or go away while the hull is in use.
  hull.auxiliary = pack_mesh_handle(uint64_t(reinterpret_cast<uintptr_t>(&mesh)));
  box.shape_type = kBox;
  box.scale = v3(0.5f, 0.5f, 0.5f);
  int32_t start = -1, count = -1;
  EXPECT_TRUE(hull_records(hull, provider, start, count));
  EXPECT_EQ(count, 1);
  // The flags 1 and 0 are both refused, as is a start of 5, one past the last of the five entries.
  for (const vec4& bad : {descriptor(0, 1), descriptor(0, 0), descriptor(5, 0x10001)}) {
    entries[0] = bad;
    EXPECT_FALSE(hull_records(hull, provider, start, count));
  }
  // Two records would need 1 + 2 * 4 = 9 entries, and there are 5.
  records[0] = 2;  // a block past the end of the records
  entries[0] = descriptor(0, 0x10001);
  EXPECT_FALSE(hull_records(hull, provider, start, count));
  records[0] = 1;
  for (const vec3& scale : {v3(1, 1, 1), v3(-1, 1, 1)}) {  // mirrored: normals still outward
    hull.scale = scale;
    // Mirroring x reverses the winding of the hull, so a normal taken from a cross product would
    // flip. The cube itself looks the same, so both scales must give 0.5 + 0.5 - 0.9 = 0.1 along
    // +z.
    const AxisDepth d = box_hull_depth(hull, box, quat::identity(), v3(0.1f, 0, 0.9f), provider,
                                       0, 1);
    EXPECT_NEAR(d.depth, 0.1f, kTol);
    expect_vec(d.normal, v3(0, 0, 1));
  }
}

// ---- outline operations ----

TEST(Outlines, PolygonOperationsOnSmallCases) {
  // The array has spare room because appending and clipping write their results in place.
  Vec2 poly[10] = {{0, 0}, {1, 0}, {1, 1}};
  int count = 3;
  EXPECT_TRUE(add_avoid_duplicates_vec2(poly, count, {1, 0}));  // neither first nor last
  EXPECT_EQ(count, 4);
  // A new point is compared with the first and the last point only. This one nearly equals the
  // first, and the next one equals the point just appended.
  EXPECT_FALSE(add_avoid_duplicates_vec2(poly, count, {0, 1e-6f}));
  EXPECT_FALSE(add_avoid_duplicates_vec2(poly, count, {1, 0}));
  EXPECT_EQ(count, 4);

  const Vec2 square[4] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  EXPECT_TRUE(point_in_contact_polygon({0.5f, 0.5f}, square, 4));
  // A point on the outline counts as inside.
  EXPECT_TRUE(point_in_contact_polygon({1, 0.5f}, square, 4));
  EXPECT_FALSE(point_in_contact_polygon({1.5f, 0.5f}, square, 4));
  // Two points enclose no area, so nothing is inside, not even a point lying on the segment
  // between them.
  EXPECT_FALSE(point_in_contact_polygon({0.5f, 0}, square, 2));

  const Vec2 wide[4] = {{0, 0}, {2, 0}, {2, 1}, {0, 1}};
  EXPECT_FLOAT_EQ(polygon_width(wide, 4), 1.0f);
  const Vec2 tri[3] = {{0, 0}, {4, 0}, {0, 1}};
  // The expected value is not the smallest distance between two enclosing parallel lines, which
  // would be about 0.97 here. It equals the area of 2 divided by the extent of 4.
  EXPECT_FLOAT_EQ(polygon_width(tri, 3), 0.5f);
  const Vec2 line[3] = {{0, 0}, {1, 0}, {2, 0}};
  EXPECT_FLOAT_EQ(polygon_width(line, 3), 0.0f);

  float t0, t1;
  EXPECT_FALSE(clip_segment_by_polygon({2, 0}, {3, 1}, square, 4, t0, t1));
  ASSERT_TRUE(clip_segment_by_polygon({-1, 0.5f}, {3, 0.5f}, square, 4, t0, t1));
  // The results are fractions along the segment and not lengths. It runs 4 units from x = -1, so
  // it enters at 1/4 and leaves at 2/4.
  EXPECT_NEAR(t0, 0.25f, 1e-6f);
  EXPECT_NEAR(t1, 0.5f, 1e-6f);
  ASSERT_TRUE(overlap_collinear_segments({0, 0}, {1, 0}, {0.5f, 0}, {2, 0}, t0, t1));
  EXPECT_FLOAT_EQ(t0, 0.5f);
  EXPECT_FLOAT_EQ(t1, 1.0f);
  // The second segment starts on the first but leaves it at a right angle, so there is no shared
  // stretch to report.
  EXPECT_FALSE(overlap_collinear_segments({0, 0}, {1, 0}, {0.5f, 0}, {0.5f, 1}, t0, t1));

  Vec2 subject[10] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  // Clipping a square by itself puts each edge on a clip line, where rounding could drop or double
  // corners. The search below accepts the four in any order.
  const int kept = clip_polygon_by_polygon(subject, 4, square, 4);
  ASSERT_EQ(kept, 4);
  for (const Vec2& corner : square) {
    bool present = false;
    for (int i = 0; i < kept; ++i) {
      present = present || length_sq2(subject[i] - corner) < 1e-10f;
    }
    EXPECT_TRUE(present) << corner.x << ", " << corner.y;
  }
  Vec2 shifted[10] = {{0.5f, 0.5f}, {1.5f, 0.5f}, {1.5f, 1.5f}, {0.5f, 1.5f}};
  const int overlap = clip_polygon_by_polygon(shifted, 4, square, 4);
  EXPECT_EQ(overlap, 4);
  // The overlap is the square from 0.5 to 1 on both axes, of side 0.5.
  EXPECT_NEAR(polygon_width(shifted, overlap), 0.5f, 1e-6f);

  Vec2 hexagon[6];
  for (int i = 0; i < 6; ++i) {
    hexagon[i] = {std::cos(1.0471976f * float(i)), std::sin(1.0471976f * float(i))};
  }
  int four[4];
  reduce_polygon_to_four(hexagon, 6, four);
  EXPECT_EQ((four[0] + 3) % 6, four[2]);  // two opposite corners
  // The second and fourth picks lie on opposite sides of the diagonal through the first and third,
  // so the four go round the outline without crossing.
  EXPECT_GT(cross2(hexagon[four[2]] - hexagon[four[0]], hexagon[four[1]] - hexagon[four[0]]), 0);
  EXPECT_LT(cross2(hexagon[four[2]] - hexagon[four[0]], hexagon[four[3]] - hexagon[four[0]]), 0);

  Vec2 close[10] = {{0, 0}, {1e-4f, 0}, {1, 0}, {1, 1}, {1e-4f, 1e-4f}};
  // The threshold is compared with squared distances: points 1e-4 apart give 1e-8, which is under
  // 1e-6. The last point is also checked against the first, so two of the five go.
  EXPECT_EQ(remove_close_points(close, 5, 1e-6f), 3);
}

// ---- the contact search of one pair, with its manifold ----

struct Collected {
  // Must be declared before writer, and a Collected should not be copied: the copy's writer would
  // still point into the buffers of the source.
  WriterFixture f;
  ContactWriterData writer;
  Collected() {
    // Neither shape has a body, so stored points are in world space. With zero gaps the writer
    // keeps only touching or overlapping contacts.
    f.shape_body = {-1, -1};
    f.gap = {0, 0};
    // The views are taken after these resizes, since growing a vector moves its storage. The size
    // matches the maximum of 8 passed to the writer.
    f.shape0.resize(8), f.shape1.resize(8), f.zeroed.resize(8), f.point0.resize(8),
        f.point1.resize(8), f.offset0.resize(8), f.offset1.resize(8), f.normal.resize(8),
        f.margin0.resize(8), f.margin1.resize(8), f.sort_key.resize(8);
    writer = f.writer(8);
    writer.sub_key_bits = 8;
  }
  int count() const { return f.count[0]; }
  // The stored points belong to the cores, so the offset has to be added to reach the surface of a
  // rounded shape.
  vec3 surface_a(int i) const { return f.point0[size_t(i)] + f.offset0[size_t(i)]; }
  vec3 surface_b(int i) const { return f.point1[size_t(i)] + f.offset1[size_t(i)]; }
  float distance(int i) const { return rz::dot(f.normal[size_t(i)], surface_b(i) - surface_a(i)); }
  // The mask matches the 8 sub key bits set in the constructor.
  int sub_key(int i) const { return int(f.sort_key[size_t(i)] & 255u); }
};

FindContactsInput pair_of(int32_t ta, vec3 sa, vec3 pa, quat qa, int32_t tb, vec3 sb, vec3 pb,
                          quat qb) {
  FindContactsInput in;
  in.shape_a.shape_type = ta;
  in.shape_a.scale = sa;
  in.shape_b.shape_type = tb;
  in.shape_b.scale = sb;
  in.shape_b.shape_index = 1;
  in.pos_a = pa, in.rot_a = qa, in.pos_b = pb, in.rot_b = qb;
  in.shape_index_a = 0;
  in.shape_index_b = 1;
  return in;
}

const vec3 kUnit = v3(0.5f, 0.5f, 0.5f);

TEST(ConvexContacts, BoxRestingOnBoxGivesItsFourCornersAndNoWitness) {
  Collected out;
  // The top of the large box is at 0.5 and the bottom of the small one at 0.99 - 0.5 = 0.49, so
  // all four corners sink by 0.01.
  find_contacts(pair_of(kBox, v3(2, 2, 0.5f), vec3(), quat::identity(), kBox, kUnit,
                        v3(0, 0, 0.99f), quat::identity()),
                {}, out.writer);
  ASSERT_EQ(out.count(), 4);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(out.sub_key(i), i);
    EXPECT_NEAR(out.distance(i), -0.01f, 1e-4f);
    expect_vec(out.f.normal[size_t(i)], v3(0, 0, 1));
    EXPECT_NEAR(std::fabs(out.f.point1[size_t(i)][0]), 0.5f, 1e-4f);
    EXPECT_NEAR(std::fabs(out.f.point1[size_t(i)][1]), 0.5f, 1e-4f);
  }
}

TEST(ConvexContacts, ManifoldRoutesOfFlatAndRoundFeatures) {
  const quat turned = rz::quat_from_axis_angle(v3(0, 0, 1), 0.78539816f);
  const quat tilted = rz::quat_from_axis_angle(v3(1, 0, 0), 0.017453292f);
  const quat on_corner =
      rz::quat_from_axis_angle(safe_normalize(v3(1, -1, 0)), 0.95531662f);  // a diagonal up
  const quat lying = rz::quat_from_axis_angle(v3(0, 1, 0), 1.5707963f);
  // The capsules and the box on its corner are placed to sink 0.01 into the face at z = 0.5; the
  // corner is 0.866 from its centre. Under the 1 degree tilt even the higher edge is at about
  // 0.494, still below the face, so all four corners count.
  struct Case {
    const char* name;
    int32_t type_b;
    vec3 size_b;
    vec3 position_b;
    quat rotation_b;
    int contacts;      // written in all
    int witness_sub;   // sub key of the witness contact, -1: none
  } cases[] = {
      // The octagon of two equal squares turned 45 degrees: four of its corners.
      {"turned box", kBox, kUnit, v3(0, 0, 0.99f), turned, 4, -1},
      // Tilted by 1 degree: still the face route, then the witness after the corners.
      {"tilted box", kBox, kUnit, v3(0, 0, 0.985f), tilted, 5, 4},
      {"box on a corner", kBox, kUnit, v3(0, 0, 0.5f + 0.8660254f - 0.01f), on_corner, 1, 0},
      {"capsule lying flat", kCapsule, v3(0.2f, 0.6f, 0), v3(0, 0, 0.69f), lying, 2, -1},
      {"capsule standing", kCapsule, v3(0.2f, 0.6f, 0), v3(0, 0, 1.29f), quat::identity(), 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Collected out;
    find_contacts(pair_of(kBox, v3(0.5f, 0.5f, 0.5f), vec3(), quat::identity(), c.type_b,
                          c.size_b, c.position_b, c.rotation_b),
                  {}, out.writer);
    ASSERT_EQ(out.count(), c.contacts);
    bool witness = false;
    for (int i = 0; i < c.contacts; ++i) {
      // The loose tolerance lets the normal follow the tilted box: the sine of 1 degree is 0.0175,
      // just within 0.02.
      expect_vec(out.f.normal[size_t(i)], v3(0, 0, 1), 2e-2f);
      EXPECT_LT(out.distance(i), 0.0f);
      witness = witness || out.sub_key(i) == c.witness_sub;
    }
    // A masked sub key is never negative, so with -1 no contact can match and the flag has to stay
    // false.
    EXPECT_EQ(witness, c.witness_sub >= 0);
  }
}

TEST(ConvexContacts, CapsuleLyingFlatTouchesAtItsEnds) {
  Collected out;
  const quat lying = rz::quat_from_axis_angle(v3(0, 1, 0), 1.5707963f);
  find_contacts(pair_of(kBox, v3(2, 2, 0.5f), vec3(), quat::identity(), kCapsule,
                        v3(0.2f, 0.6f, 0), v3(0.1f, 0, 0.69f), lying),
                {}, out.writer);
  ASSERT_EQ(out.count(), 2);
  float xs[2];
  for (int i = 0; i < 2; ++i) {
    EXPECT_NEAR(out.distance(i), -0.01f, 1e-4f);
    xs[i] = out.surface_a(i)[0];
  }
  // The half length of 0.6 around x = 0.1 ends at -0.5 and 0.7, both well over the wide box.
  // Taking min and max leaves the order of the contacts open.
  EXPECT_NEAR(std::min(xs[0], xs[1]), -0.5f, 1e-3f);
  EXPECT_NEAR(std::max(xs[0], xs[1]), 0.7f, 1e-3f);
}

TEST(ConvexContacts, ParallelCylindersSideBySideTouchAlongALine) {
  // Two straight cylinders lying along x, the second beside the first along y and shifted along
  // their axes: two contacts at the ends of the overlap of the touching lines, no witness.
  const quat along_x = rz::quat_from_axis_angle(v3(0, 1, 0), 1.5707963f);
  Collected out;
  find_contacts(pair_of(kCylinder, v3(0.2f, 0.5f, 0), vec3(), along_x, kCylinder,
                        v3(0.3f, 0.4f, 0), v3(0.3f, 0.49f, 0), along_x),
                {}, out.writer);
  ASSERT_EQ(out.count(), 2);
  float xs[2];
  for (int i = 0; i < 2; ++i) {
    EXPECT_NEAR(out.distance(i), -0.01f, 1e-4f);
    expect_vec(out.f.normal[size_t(i)], v3(0, 1, 0), 1e-3f);
    EXPECT_LT(out.sub_key(i), 2);
    xs[i] = out.surface_a(i)[0];
  }
  // The first cylinder covers x from -0.5 to 0.5 and the second from -0.1 to 0.7, so they share
  // -0.1 to 0.5. The depth comes from the radii: 0.2 + 0.3 - 0.49 = 0.01.
  EXPECT_NEAR(std::min(xs[0], xs[1]), -0.1f, 1e-3f);
  EXPECT_NEAR(std::max(xs[0], xs[1]), 0.5f, 1e-3f);
}

TEST(ConvexContacts, RoundShapesCollideThroughTheirCores) {
  Collected out;
  // Sphere of radius 0.5 with its surface 0.1 above a box face: one contact at distance 0.1,
  // which the writer keeps only when the gaps reach it.
  find_contacts(pair_of(kBox, v3(1, 1, 1), vec3(), quat::identity(), kSphere, v3(0.5f, 0, 0),
                        v3(0, 0, 1.6f), quat::identity()),
                {}, out.writer);
  EXPECT_EQ(out.count(), 0);
  out.f.gap = {0.05f, 0.06f};
  // Assigning a vector may move its storage, so the views are taken again.
  out.writer = out.f.writer(8);
  FindContactsInput lifted = pair_of(kBox, v3(1, 1, 1), vec3(), quat::identity(), kSphere,
                                     v3(0.5f, 0, 0), v3(0, 0, 1.6f), quat::identity());
  // The gaps sum to 0.11, just more than the distance of 0.1. The input of the search is given the
  // same reach as the writer's own gap test.
  lifted.pair_gap = 0.11f;
  find_contacts(lifted, {}, out.writer);
  ASSERT_EQ(out.count(), 1);
  EXPECT_NEAR(out.distance(0), 0.1f, 1e-4f);
  // Sunk 0.1 into the face: one contact of depth 0.1 along +z.
  out.f.count[0] = 0;
  find_contacts(pair_of(kBox, v3(1, 1, 1), vec3(), quat::identity(), kSphere, v3(0.5f, 0, 0),
                        v3(0.2f, 0, 1.4f), quat::identity()),
                {}, out.writer);
  ASSERT_EQ(out.count(), 1);
  EXPECT_NEAR(out.distance(0), -0.1f, 1e-3f);
  expect_vec(out.f.normal[0], v3(0, 0, 1), 1e-3f);
  // The sphere is centred at x = 0.2 and its lowest point is at 1.4 - 0.5 = 0.9. The contact on
  // the box lies directly above that, on the face at z = 1.
  expect_vec(out.surface_a(0), v3(0.2f, 0, 1), 1e-3f);
  // A full buffer: nothing is searched or counted.
  out.f.count[0] = 8;
  find_contacts(pair_of(kBox, v3(1, 1, 1), vec3(), quat::identity(), kSphere, v3(0.5f, 0, 0),
                        v3(0.2f, 0, 1.4f), quat::identity()),
                {}, out.writer);
  // Unlike a direct write_contact on a full buffer, which still raises the counter, find_contacts
  // leaves it alone.
  EXPECT_EQ(out.count(), 8);
}

TEST(ConvexContacts, DeepAndRandomPairsComeOutAtTheLeastDepthOrCloser) {
  // Deep overlaps through the whole cascade: every contact's depth is a real overlap along its
  // normal (the support of A - B along it), never beyond the least one by more than a little.
  std::mt19937 rng(5);
  for (int trial = 0; trial < 30; ++trial) {
    const Pair p = random_pair(rng, true);
    Collected out;
    FindContactsInput in =
        pair_of(p.a.shape_type, p.a.scale, vec3(), quat::identity(), p.b.shape_type, p.b.scale,
                p.p, p.q);
    find_contacts(in, {}, out.writer);
    ASSERT_GE(out.count(), 1) << "trial " << trial;
    const vec3 n = out.f.normal[0];
    // Shape a is at the origin unrotated, so the world normal is also a direction in the frame
    // that support() expects.
    const float along = rz::dot(n, p.support(n).b_to_a);
    const float least = least_support(p);
    float deepest = 0.0f;
    for (int i = 0; i < out.count(); ++i) deepest = std::min(deepest, out.distance(i));
    // Only the deepest contact has to match the support along the normal; the other points of a
    // manifold may be shallower. The tolerance grows with depths above 1.
    EXPECT_NEAR(-deepest, along, 5e-3f * std::max(1.0f, along)) << "trial " << trial;
    EXPECT_GE(along, least - 1e-3f) << "trial " << trial;
  }
}

}  // namespace
