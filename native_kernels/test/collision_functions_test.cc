// The collision functions against hand-worked answers: analytic colliders, support maps, the
// contact writer, GJK distances and MPR depths against brute-force support searches, and the
// contact manifolds of the convex path.
#include <gtest/gtest.h>

#include <cmath>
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

constexpr float kTol = 1e-4f;

void expect_vec(const vec3& got, const vec3& want, float tol = kTol) {
  for (unsigned i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], tol) << "component " << i;
}

const mat33 kIdentity = rz::quat_to_matrix(quat::identity());

// ---- analytic colliders: one table of single-contact cases ----

struct SingleCase {
  const char* name;
  Contact1 (*run)();
  float distance;
  vec3 point, normal;
};

TEST(AnalyticColliders, SingleContactPairsMatchHandWorkedAnswers) {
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
         return collide_plane_ellipsoid(v3(0, 0, 1), v3(0, 0, 0), v3(0, 0, 2), kIdentity,
                                        v3(1, 2, 3));
       },
       -1.0f, v3(0, 0, -0.5f), v3(0, 0, 1)},
  };
  for (const SingleCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Contact1 got = c.run();
    EXPECT_NEAR(got.distance, c.distance, kTol);
    expect_vec(got.point, c.point);
    expect_vec(got.normal, c.normal);
  }
}

TEST(AnalyticColliders, BoxRestingOnPlaneGivesItsFourLowestCorners) {
  const Contact4 c = collide_plane_box(v3(0, 0, 1), v3(0, 0, 0), v3(0, 0, 0.5f), kIdentity,
                                       v3(0.5f, 0.5f, 0.5f), 0);
  for (int k = 0; k < 4; ++k) {
    EXPECT_NEAR(c.distance[k], 0.0f, kTol);
    EXPECT_NEAR(std::fabs(c.point[k][0]), 0.5f, kTol);
    EXPECT_NEAR(std::fabs(c.point[k][1]), 0.5f, kTol);
    EXPECT_NEAR(c.point[k][2], 0.0f, kTol);
  }
  // Sunk wholly below the plane: the four deepest corners.
  const Contact4 deep =
      collide_plane_box(v3(0, 0, 1), v3(0, 0, 0), v3(0, 0, -2), kIdentity, v3(0.5f, 0.5f, 0.5f), 0);
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(deep.distance[k], -2.5f, kTol);
}

TEST(AnalyticColliders, CapsulesAndCylindersOnPlanesAndEachOther) {
  const Contact4 lying =
      collide_plane_capsule(v3(0, 0, 1), v3(0, 0, 0), v3(0, 0, 0.4f), v3(1, 0, 0), 0.5f, 1);
  EXPECT_NEAR(lying.distance[0], -0.1f, kTol);
  EXPECT_NEAR(lying.distance[1], -0.1f, kTol);
  expect_vec(lying.point[0], v3(1, 0, -0.05f));
  expect_vec(lying.point[1], v3(-1, 0, -0.05f));

  // Parallel capsules: two contacts from the ends of the first, both with its normal.
  const Contact4 parallel = collide_capsule_capsule(v3(0, 0, 0), v3(1, 0, 0), 0.5f, 1,
                                                    v3(0, 0, 1.5f), v3(1, 0, 0), 0.5f, 1);
  EXPECT_NEAR(parallel.distance[0], 0.5f, kTol);
  EXPECT_NEAR(parallel.distance[1], 0.5f, kTol);
  expect_vec(parallel.normal, v3(0, 0, 1));
  // Crossed capsules: one contact between the closest points of the segments.
  const Contact4 crossed = collide_capsule_capsule(v3(0, 0, 0), v3(1, 0, 0), 0.25f, 1, v3(0, 0, 1),
                                                   v3(0, 1, 0), 0.25f, 1);
  EXPECT_NEAR(crossed.distance[0], 0.5f, kTol);
  EXPECT_EQ(crossed.distance[1], kEmptySlot);
  expect_vec(crossed.point[0], v3(0, 0, 0.5f));

  // An upright cylinder standing on the plane: three rim points 120 degrees apart.
  const Contact4 upright =
      collide_plane_cylinder(v3(0, 0, 1), v3(0, 0, 0), v3(0, 0, 1), v3(0, 0, 1), 0.5f, 1);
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
  GenericShapeData s;
  s.scale = v3(1, 2, 3);
  const vec3 zero;
  s.shape_type = kSphere;
  expect_vec(support_map(s, zero), v3(1, 0, 0));
  s.shape_type = kCapsule;
  expect_vec(support_map(s, zero), v3(1, 0, 2));
  s.shape_type = kBox;
  expect_vec(support_map(s, zero), v3(1, 2, 3));
  expect_vec(support_map(s, v3(1, -1e-12f, 0)), v3(1, 2, 3));
  s.scale = v3(1, 1, 1);
  expect_vec(shape_support(s, v3(1, 1e-7f, 0)), v3(1, 0, 0));
  s.shape_type = kCone;
  expect_vec(support_map(s, v3(1, 0, 0.6f)), v3(0, 0, 1));
  s.shape_type = kCapsule;
  expect_vec(support_map_lean(s, v3(1, 0, 0)), zero);
  s.shape_type = kTrianglePrism;
  s.scale = v3(1, 0, 0);
  s.auxiliary = v3(0, 1, 0);
  expect_vec(support_map(s, v3(1, 0.1f, -1)), v3(1, 0, -1));
}

TEST(SupportMaps, ConvexMeshHandlesSurviveThePackingExactly) {
  for (const uint64_t handle : {uint64_t(0), uint64_t(0x00007f12'3456'7890ull), ~uint64_t(0)}) {
    EXPECT_EQ(unpack_mesh_handle(pack_mesh_handle(handle)), handle);
  }
}

TEST(ShapeRecords, PenetrationBoundsOfBarrelsAndPlainCylinders) {
  std::vector<vec4> data = {vec4(1, 1, 2, 0), vec4(1, 1, 0, 0), vec4(1, 1, 0.5f, 0)};
  kernel_array<vec4> shape_data{};
  shape_data.data = data.data();
  shape_data.shape[0] = 3;
  shape_data.strides[0] = sizeof(vec4);
  shape_data.ndim = 1;
  kernel_array<vec3> empty{};
  empty.ndim = 1;
  const float bulge = 1.0f + 1.0f / (2.0f + std::sqrt(3.0f));
  expect_vec(penetration_bounds_half(0, kCylinder, shape_data, empty, empty), v3(bulge, bulge, 1));
  expect_vec(penetration_bounds_half(1, kCylinder, shape_data, empty, empty), v3(1, 1, 1));
  expect_vec(penetration_bounds_half(2, kCylinder, shape_data, empty, empty), v3(1, 1, 1));
  expect_vec(penetration_bounds_half(0, kConvexMesh, shape_data, empty, empty), vec3());
}

// ---- the contact writer ----

struct WriterFixture {
  static constexpr int kSlots = 4;
  std::vector<transform> body_q = {transform(v3(0, 0, 1), quat::identity())};
  std::vector<int32_t> shape_body = {0, -1, -1, -1, -1, -1};
  std::vector<float> gap = {0.1f, 0.1f, 0, 0, 0, 0};
  std::vector<int32_t> count = {0};
  std::vector<int32_t> shape0 = std::vector<int32_t>(kSlots), shape1 = shape0, zeroed = shape0;
  std::vector<vec3> point0 = std::vector<vec3>(kSlots), point1 = point0, offset0 = point0,
                    offset1 = point0, normal = point0;
  std::vector<float> margin0 = std::vector<float>(kSlots), margin1 = margin0;
  std::vector<uint64_t> sort_key = std::vector<uint64_t>(kSlots);

  template <class T>
  static kernel_array<T> view(std::vector<T>& v) {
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
  c.point = v3(0, 0, 0.5f);
  c.normal = v3(0, 0, -2);  // any length
  c.distance = 0.15f;
  c.radius_a = 0.5f;
  c.shape_index_a = 0;
  c.shape_index_b = 1;
  write_contact(c, f.writer(), -1);  // 0.15 <= 0.1 + 0.1: kept
  ASSERT_EQ(f.count[0], 1);
  expect_vec(f.normal[0], v3(0, 0, -1));
  // Core point of a: point - n (r + d/2) = (0, 0, 1.075), in body 0's frame (at z = 1).
  expect_vec(f.point0[0], v3(0, 0, 0.075f));
  expect_vec(f.point1[0], v3(0, 0, 0.425f));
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
  EXPECT_EQ(f.sort_key[2], uint64_t(20493));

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
  const ContactData out = post_process_axial_on_discrete_contact(
      c, sphere, vec3(), quat::identity(), box, vec3(), quat::identity());
  EXPECT_NEAR(out.distance, 0.1001f, 1e-6f);
  EXPECT_NEAR(out.point[2], 0.24995f, 1e-6f);
}

// ---- GJK and MPR against brute-force support searches ----

ConvexPair random_pair(std::mt19937& rng, bool overlapping) {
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
  ConvexPair p;
  p.a = shape();
  p.b = shape();
  p.orientation_b = rz::normalize(quat(unit(rng), unit(rng), unit(rng), unit(rng)));
  const vec3 dir = safe_normalize(v3(unit(rng), unit(rng), unit(rng)));
  p.position_b = dir * (overlapping ? 0.3f * size(rng) : 2.5f + size(rng));
  return p;
}

// The least support value of A - B over sampled unit directions: the penetration depth when
// the origin lies inside, minus the distance when it lies outside.
float least_support(const ConvexPair& p) {
  float best = 1e30f;
  vec3 best_dir = v3(0, 0, 1);
  const int kSteps = 60;
  for (int i = 0; i < kSteps; ++i) {
    const float z = -1.0f + 2.0f * (float(i) + 0.5f) / float(kSteps);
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
  for (float step = 0.05f; step > 1e-5f; step *= 0.7f) {
    for (int k = 0; k < 40; ++k) {
      const vec3 d = safe_normalize(best_dir + v3(unit(rng), unit(rng), unit(rng)) * step);
      const float h = rz::dot(d, p.support(d).b_to_a);
      if (h < best) best = h, best_dir = d;
    }
  }
  return best;
}

TEST(ConvexSolvers, GjkDistanceMatchesBruteForceOnRandomConvexPairs) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 20; ++trial) {
    const ConvexPair p = random_pair(rng, false);
    const GjkResult g = solve_gjk(p, p.position_b);
    ASSERT_FALSE(g.overlap);
    // The distance between the witness points is the reported distance...
    EXPECT_NEAR(rz::length(g.point_b - g.point_a), g.distance, 1e-3f);
    // ...and no separating direction does better.
    const float brute = -least_support(p);
    EXPECT_NEAR(g.distance, brute, 1e-3f * std::max(1.0f, brute)) << "trial " << trial;
  }
}

TEST(ConvexSolvers, MprDepthMatchesBruteForceOnRandomOverlappingPairs) {
  std::mt19937 rng(11);
  for (int trial = 0; trial < 20; ++trial) {
    const ConvexPair p = random_pair(rng, true);
    const MprResult m = solve_mpr(p);
    ASSERT_TRUE(m.overlap) << "trial " << trial;
    const float brute = least_support(p);
    // The depth is the support of A - B along the normal found, and that normal is the least
    // translation that separates the shapes.
    EXPECT_NEAR(m.depth, rz::dot(m.normal, p.support(m.normal).b_to_a), 1e-4f);
    EXPECT_NEAR(m.depth, brute, 5e-3f * std::max(1.0f, brute)) << "trial " << trial;
  }
}

TEST(ConvexSolvers, ClosedFormDistancesAndDepths) {
  ConvexPair p;
  p.a.shape_type = kBox;
  p.a.scale = v3(1, 1, 1);
  p.b.shape_type = kBox;
  p.b.scale = v3(0.5f, 0.5f, 0.5f);
  p.orientation_b = quat::identity();
  p.position_b = v3(0, 0, 2);
  EXPECT_NEAR(solve_gjk(p, p.position_b).distance, 0.5f, 1e-4f);
  p.position_b = v3(0, 0, 1.3f);
  const MprResult m = solve_mpr(p);
  ASSERT_TRUE(m.overlap);
  EXPECT_NEAR(m.depth, 0.2f, 1e-4f);
  expect_vec(m.normal, v3(0, 0, 1));
  p.b.shape_type = kSphere;
  p.position_b = v3(2, 2, 0);
  EXPECT_NEAR(solve_gjk(p, p.position_b).distance, std::sqrt(2.0f) - 0.5f, 1e-4f);
}

// ---- the contact search of one pair, with its manifold ----

struct Collected {
  WriterFixture f;
  ContactWriterData writer;
  Collected() {
    f.shape_body = {-1, -1};
    f.gap = {0, 0};
    f.shape0.resize(8), f.shape1.resize(8), f.zeroed.resize(8), f.point0.resize(8),
        f.point1.resize(8), f.offset0.resize(8), f.offset1.resize(8), f.normal.resize(8),
        f.margin0.resize(8), f.margin1.resize(8), f.sort_key.resize(8);
    writer = f.writer(8);
  }
  vec3 surface_a(int i) const { return f.point0[size_t(i)] + f.offset0[size_t(i)]; }
  vec3 surface_b(int i) const { return f.point1[size_t(i)] + f.offset1[size_t(i)]; }
  float distance(int i) const { return rz::dot(f.normal[size_t(i)], surface_b(i) - surface_a(i)); }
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

TEST(ConvexContacts, BoxRestingOnBoxGivesItsFourCorners) {
  Collected out;
  find_contacts(pair_of(kBox, v3(2, 2, 0.5f), vec3(), quat::identity(), kBox, v3(0.5f, 0.5f, 0.5f),
                        v3(0, 0, 0.99f), quat::identity()),
                {}, out.writer);
  ASSERT_EQ(out.f.count[0], 4);
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(out.distance(i), -0.01f, 1e-4f);
    expect_vec(out.f.normal[size_t(i)], v3(0, 0, 1));
    EXPECT_NEAR(std::fabs(out.f.point1[size_t(i)][0]), 0.5f, 1e-4f);
    EXPECT_NEAR(std::fabs(out.f.point1[size_t(i)][1]), 0.5f, 1e-4f);
  }
}

TEST(ConvexContacts, BoxOnBoxEdgeGivesTheEdgeEnds) {
  // The upper box turned 45 degrees about x rests on one edge along x.
  Collected out;
  const quat turned = rz::quat_from_axis_angle(v3(1, 0, 0), 0.78539816f);
  const float h = 0.5f * std::sqrt(2.0f);
  find_contacts(pair_of(kBox, v3(2, 2, 0.5f), vec3(), quat::identity(), kBox, v3(0.5f, 0.5f, 0.5f),
                        v3(0, 0, 0.5f + h - 0.01f), turned),
                {}, out.writer);
  ASSERT_EQ(out.f.count[0], 2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_NEAR(out.distance(i), -0.01f, 1e-3f);
    expect_vec(out.f.normal[size_t(i)], v3(0, 0, 1), 1e-3f);
  }
  EXPECT_NEAR(std::fabs(out.f.point0[0][0]), 0.5f, 1e-3f);
}

TEST(ConvexContacts, RoundShapesCollideThroughTheirCores) {
  Collected out;
  // Sphere of radius 0.5 against a box face, 0.1 apart... within no gap: nothing.
  find_contacts(pair_of(kBox, v3(1, 1, 1), vec3(), quat::identity(), kSphere, v3(0.5f, 0, 0),
                        v3(0, 0, 1.6f), quat::identity()),
                {}, out.writer);
  EXPECT_EQ(out.f.count[0], 0);
  // Sunk 0.1 into the face: one contact of depth 0.1 along +z.
  find_contacts(pair_of(kBox, v3(1, 1, 1), vec3(), quat::identity(), kSphere, v3(0.5f, 0, 0),
                        v3(0.2f, 0, 1.4f), quat::identity()),
                {}, out.writer);
  ASSERT_EQ(out.f.count[0], 1);
  EXPECT_NEAR(out.distance(0), -0.1f, 1e-3f);
  expect_vec(out.f.normal[0], v3(0, 0, 1), 1e-3f);
  expect_vec(out.surface_a(0), v3(0.2f, 0, 1), 1e-3f);
}

}  // namespace
