// The collision pipeline on small scenes: contacts of resting shapes, the broad phases against
// a brute-force pair search with the model's filters, overflow counting, degenerate shapes,
// heightfields against planes, triangle meshes, and the contact capacity estimate.
#include "rirura/collision/collision_pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "rirura/collision/contact_estimate.h"
#include "rirura/geometry/mesh.h"
#include "rirura/sim/enums.h"
#include "rirura/test/collision_scene.h"
#include "ruzu/errors.h"
#include "ruzu/graph.h"
#include "ruzu/worker_pool.h"

namespace {

using rirura::BroadPhaseMode;
using rirura::CollisionPipeline;
using rirura::CollisionPipelineOptions;
using rirura::Contacts;
using rirura::GeoType;
using rirura::Model;
using rirura::State;
using rirura::test::at;
using rirura::test::make_scene;
using rirura::test::ShapeSpec;
using rz::quatf;
using rz::transformf;
using rz::vec3f;

// One written contact brought into world space, so that it can be compared with geometry worked
// out by hand. The normal points from shape 0 towards shape 1, which makes the distance negative
// when the shapes penetrate.
struct Written {
  int shape0, shape1;
  vec3f normal;
  float distance;  // between the two margin surfaces along the normal
  vec3f point0;    // world point on shape 0's surface
};

std::vector<Written> read_contacts(const Model& model, const State& state, const Contacts& c) {
  // The counter goes on past the capacity when contacts overflow, so it is clamped to the number
  // of slots before the arrays are read.
  const int count = std::min(c.rigid_contact_count.numpy()[0], c.rigid_contact_max);
  const auto s0 = c.rigid_contact_shape0.numpy(), s1 = c.rigid_contact_shape1.numpy();
  const auto p0 = c.rigid_contact_point0.numpy(), p1 = c.rigid_contact_point1.numpy();
  const auto o0 = c.rigid_contact_offset0.numpy(), o1 = c.rigid_contact_offset1.numpy();
  const auto n = c.rigid_contact_normal.numpy();
  const auto shape_body = model.shape_body.numpy();
  const auto body_q = state.body_q.numpy();
  // Contact points are stored in the frame of the shape's body; a shape without a body (index
  // below 0) has its points in world space already.
  auto world = [&](int shape, const vec3f& local) {
    const int b = shape_body[size_t(shape)];
    return b < 0 ? local : rz::transform_point(body_q[size_t(b)], local);
  };
  // Offsets are directions, so they take only the body's rotation. Applying the translation as
  // well would shift a and b by the position of their bodies a second time.
  auto world_dir = [&](int shape, const vec3f& local) {
    const int b = shape_body[size_t(shape)];
    return b < 0 ? local : rz::quat_rotate(body_q[size_t(b)].q, local);
  };
  std::vector<Written> out;
  for (int i = 0; i < count; ++i) {
    const size_t k = size_t(i);
    // Point plus offset gives the place on each margin surface. For the sphere sunk 0.01 into the
    // box, a lies at z = 0.99 and b at z = 1; with the normal (0, 0, -1) the dot product is -0.01.
    const vec3f a = world(s0[k], p0[k]) + world_dir(s0[k], o0[k]);
    const vec3f b = world(s1[k], p1[k]) + world_dir(s1[k], o1[k]);
    out.push_back({s0[k], s1[k], n[k], rz::dot(n[k], b - a), a});
  }
  return out;
}

void expect_near(const vec3f& a, const vec3f& b, float tol = 1e-3f) {
  for (unsigned i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], tol) << "component " << i;
}

std::vector<Written> collide_scene(const Model& model, const CollisionPipelineOptions& options) {
  State state = model.state();
  CollisionPipeline pipeline(model, options);
  Contacts contacts = pipeline.contacts();
  pipeline.collide(state, contacts);
  return read_contacts(model, state, contacts);
}

// A plane, a box resting on it, a sphere sunk a little into the box's top and a capsule lying
// on the plane.
Model resting_scene() {
  // The box's centre is at its half height 0.5, so it just touches the plane. The sphere's lowest
  // point is 1.49 - 0.5 = 0.99, which is 0.01 below the box's top, and the capsule of radius 0.25
  // at height 0.249 sinks in by 0.001. The quarter turn about y lays the capsule's segment along x
  // from 2 to 4, clear of the box.
  return make_scene({at(0, 0, 0.5f), at(0, 0, 1.49f), at(3, 0, 0.249f)},
                    {{GeoType::PLANE, vec3f(0, 0, 0), at(0, 0, 0)},
                     {GeoType::BOX, vec3f(0.5f, 0.5f, 0.5f), at(0, 0, 0), 0},
                     {GeoType::SPHERE, vec3f(0.5f, 0, 0), at(0, 0, 0), 1},
                     {GeoType::CAPSULE, vec3f(0.25f, 1, 0),
                      at(0, 0, 0, rz::quat_from_axis_angle(vec3f(0, 1, 0), 1.5707963f)), 2}});
}

// Both broad phases must lead to the same seven contacts: four at the box's corners, one under the
// sphere and two at the ends of the capsule's segment. A pair outside these three fails the test,
// for instance the sphere with the plane.
TEST(CollisionPipeline, RestingShapesGetTheirContactsFromOneCall) {
  for (const BroadPhaseMode mode : {BroadPhaseMode::NXN, BroadPhaseMode::SAP}) {
    SCOPED_TRACE(int(mode));
    const Model model = resting_scene();
    State state = model.state();
    CollisionPipelineOptions options;
    options.broad_phase = mode;
    CollisionPipeline pipeline(model, options);
    Contacts contacts = pipeline.contacts();
    pipeline.collide(state, contacts);
    const std::vector<Written> got = read_contacts(model, state, contacts);
    int plane_box = 0, box_sphere = 0, plane_capsule = 0;
    for (const Written& c : got) {
      const std::pair<int, int> pair(c.shape0, c.shape1);
      if (pair == std::pair(0, 1)) {
        ++plane_box;
        expect_near(c.normal, vec3f(0, 0, 1));
        EXPECT_NEAR(c.distance, 0.0f, 1e-4f);
      } else if (pair == std::pair(2, 1)) {  // ordered by type: the sphere first
        ++box_sphere;
        expect_near(c.normal, vec3f(0, 0, -1));
        EXPECT_NEAR(c.distance, -0.01f, 1e-3f);
        expect_near(c.point0, vec3f(0, 0, 0.99f));
      } else if (pair == std::pair(0, 3)) {
        ++plane_capsule;
        EXPECT_NEAR(c.distance, -0.001f, 1e-4f);
        EXPECT_NEAR(std::fabs(c.point0[0] - 3.0f), 1.0f, 1e-3f);
      } else {
        ADD_FAILURE() << "unexpected pair " << c.shape0 << ", " << c.shape1;
      }
    }
    EXPECT_EQ(plane_box, 4);
    EXPECT_EQ(box_sphere, 1);
    EXPECT_EQ(plane_capsule, 2);
    EXPECT_FALSE(pipeline.overflowed());
  }
}

TEST(CollisionPipeline, EveryShapeRestingOnAPlaneAndOnABoxGetsTheSurfaceContact) {
  // Each shape sunk 0.01 into the top of a plane (z = 0) and of a box (top face at z = 0):
  // every contact has the face normal, the depth 0.01 and its point on the face under the shape.
  const std::shared_ptr<rirura::Mesh> hull = rirura::Mesh::create_box(0.2f, 0.3f, 0.25f, false);
  const uint64_t hull_id = hull->finalize();
  const quatf lying = rz::quat_from_axis_angle(vec3f(0, 1, 0), 1.5707963f);
  struct Case {
    const char* name;
    ShapeSpec shape;
    float rest;  // height of the shape's origin when it just touches z = 0
    quatf rotation = quatf::identity();
    int at_least = 1;
  };
  ShapeSpec convex{GeoType::CONVEX_MESH, vec3f(1, 1, 1), at(0, 0, 0), 0};
  convex.source = hull_id;
  // rest follows from each shape's vertical size: the half height for box, cylinder, cone and
  // convex mesh, the radius for the sphere and the lying capsule, the z semi-axis for the
  // ellipsoid. at_least is the support each touch needs: four points for a rectangular face, three
  // for a round base, two for the capsule's line and one for a single point.
  const Case cases[] = {
      {"sphere", {GeoType::SPHERE, vec3f(0.3f, 0, 0), at(0, 0, 0), 0}, 0.3f},
      {"box",
       {GeoType::BOX, vec3f(0.3f, 0.2f, 0.25f), at(0, 0, 0), 0},
       0.25f,
       quatf::identity(),
       4},
      {"capsule lying", {GeoType::CAPSULE, vec3f(0.1f, 0.3f, 0), at(0, 0, 0), 0}, 0.1f, lying, 2},
      {"cylinder upright",
       {GeoType::CYLINDER, vec3f(0.2f, 0.3f, 0), at(0, 0, 0), 0},
       0.3f,
       quatf::identity(),
       3},
      {"cone on its base",
       {GeoType::CONE, vec3f(0.2f, 0.3f, 0), at(0, 0, 0), 0},
       0.3f,
       quatf::identity(),
       3},
      {"ellipsoid", {GeoType::ELLIPSOID, vec3f(0.3f, 0.2f, 0.15f), at(0, 0, 0), 0}, 0.15f},
      {"convex mesh", convex, 0.25f, quatf::identity(), 4},
  };
  const ShapeSpec grounds[] = {{GeoType::PLANE, vec3f(0, 0, 0), at(0, 0, 0)},
                               {GeoType::BOX, vec3f(2, 2, 0.5f), at(0, 0, -0.5f)}};
  for (const ShapeSpec& ground : grounds) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) +
                   (ground.type == GeoType::PLANE ? " on a plane" : " on a box"));
      const vec3f where(0.1f, -0.2f, c.rest - 0.01f);
      const Model model = make_scene({transformf(where, c.rotation)}, {ground, c.shape});
      const std::vector<Written> got = collide_scene(model, {});
      ASSERT_GE(int(got.size()), c.at_least);
      for (const Written& w : got) {
        // Turns the normal so that it points up from the ground in either order. The ground is
        // shape 0 in the model, but a pair is sorted by type, and so a sphere comes before a
        // ground box.
        const float sign = w.shape0 == 0 ? 1.0f : -1.0f;  // ordered by type
        expect_near(w.normal * sign, vec3f(0, 0, 1), 2e-3f);
        EXPECT_NEAR(w.distance, -0.01f, 5e-4f);
        // With the ground second, point0 lies on the upper shape at z = -0.01 and the normal
        // points down; moving along it by -0.01 goes up to z = 0 on the ground.
        const vec3f on_ground = w.shape0 == 0 ? w.point0 : w.point0 + w.normal * w.distance;
        EXPECT_NEAR(on_ground[2], 0.0f, 2e-3f);
        EXPECT_LE(std::fabs(on_ground[0] - where[0]), 0.31f);
        EXPECT_LE(std::fabs(on_ground[1] - where[1]), 0.31f);
      }
    }
  }
}

TEST(CollisionPipeline, ContactsBeyondTheCapacityAreCountedNotWritten) {
  const Model model = resting_scene();
  State state = model.state();
  CollisionPipelineOptions options;
  options.rigid_contact_max = 3;
  CollisionPipeline pipeline(model, options);
  Contacts contacts = pipeline.contacts();
  pipeline.collide(state, contacts);
  EXPECT_EQ(pipeline.contact_count(), 7);
  EXPECT_TRUE(pipeline.overflowed());
  EXPECT_EQ(contacts.rigid_contact_count.numpy()[0], 7);
  // Pairs are written whole or not at all: the plane-box manifold of four did not fit.
  EXPECT_LE(int(read_contacts(model, state, contacts).size()), 3);
}

// A pipeline keeps its launches between calls: each call must still collide the state and fill
// the buffer it is given, as a fresh pipeline does.
TEST(CollisionPipeline, CallsOnOtherStatesAndBuffersGiveWhatAFreshPipelineGives) {
  const Model model = resting_scene();
  State resting = model.state(), lifted = model.state();
  std::vector<transformf> poses = lifted.body_q.numpy();
  poses[1].p[2] += 2.0f;  // the sphere off the box
  lifted.body_q = rz::from_values<transformf>(poses);
  CollisionPipeline pipeline(model);
  // The small buffer is built directly with room for 3 contacts, less than either state makes, so
  // one of the calls overflows on a pipeline that was sized for more.
  Contacts large = pipeline.contacts(), small(3, 0, false, &model.device());
  auto fresh = [&](const State& state, int capacity) {
    CollisionPipelineOptions options;
    options.rigid_contact_max = capacity;
    CollisionPipeline once(model, options);
    Contacts contacts = once.contacts();
    once.collide(state, contacts);
    return std::pair(contacts.rigid_contact_count.numpy()[0],
                     read_contacts(model, state, contacts));
  };
  // The order matters: first only the state changes, then the buffer as well, and the last call
  // goes back to an earlier pairing. Launches that still held the arguments of a previous call
  // would show up as a difference.
  const struct {
    const State* state;
    Contacts* contacts;
  } calls[] = {{&resting, &large}, {&lifted, &large}, {&resting, &small}, {&lifted, &large}};
  for (const auto& call : calls) {
    pipeline.collide(*call.state, *call.contacts);
    const auto [count, want] = fresh(*call.state, call.contacts->rigid_contact_max);
    ASSERT_EQ(call.contacts->rigid_contact_count.numpy()[0], count);
    const std::vector<Written> got = read_contacts(model, *call.state, *call.contacts);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].shape0, want[i].shape0);
      EXPECT_EQ(got[i].shape1, want[i].shape1);
      EXPECT_EQ(got[i].distance, want[i].distance);
      expect_near(got[i].point0, want[i].point0, 0.0f);
    }
  }
  // Pins the two states down: lifting the sphere removes exactly its one contact with the box.
  // Were both states alike, a pipeline stuck on its first state could pass the loop above.
  EXPECT_EQ(fresh(resting, 100).first, 7);
  EXPECT_EQ(fresh(lifted, 100).first, 6);
}

TEST(CollisionPipeline, DegenerateShapesAndBrokenPosesGiveNoContact) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Each body holds one broken case over the plane: a box and a sphere of size zero, a sound
  // sphere at a NaN position, and a mesh with no source set. The sound sphere has radius 0.5 at
  // height 0.4, so with a finite position it would sink in by 0.1 and give a contact.
  const Model model = make_scene({at(0, 0, 0.4f), at(0, 0, 0.4f), at(nan, 0, 0.4f), at(0, 0, 0.4f)},
                                 {{GeoType::PLANE, vec3f(0, 0, 0), at(0, 0, 0)},
                                  {GeoType::BOX, vec3f(0, 0, 0), at(0, 0, 0), 0},
                                  {GeoType::SPHERE, vec3f(0, 0, 0), at(0, 0, 0), 1},
                                  {GeoType::SPHERE, vec3f(0.5f, 0, 0), at(0, 0, 0), 2},
                                  {GeoType::MESH, vec3f(1, 1, 1), at(0, 0, 0), 3}});
  State state = model.state();
  CollisionPipeline pipeline(model);
  Contacts contacts = pipeline.contacts();
  pipeline.collide(state, contacts);
  EXPECT_EQ(pipeline.contact_count(), 0);
}

TEST(CollisionPipeline, RefusesCapacitiesAndStatesThatDoNotFit) {
  const Model model = resting_scene();
  CollisionPipelineOptions options;
  options.rigid_contact_max = -1;
  EXPECT_THROW(CollisionPipeline(model, options), rz::InvalidValue);
  CollisionPipeline pipeline(model);
  Contacts contacts = pipeline.contacts();
  State state = model.state();
  // The scene has three bodies, so an array of one pose does not fit. This is refused by
  // collide(), whereas the negative capacity above is refused when the pipeline is built.
  state.body_q = rz::zeros<transformf>({1});
  EXPECT_THROW(pipeline.collide(state, contacts), rz::InvalidValue);
}

// ---- the broad phases against a brute-force search ----

std::set<std::pair<int, int>> sorted_pairs(const std::vector<std::pair<int32_t, int32_t>>& pairs) {
  // Puts the smaller index first, to match the expected set, whichever order a broad phase lists
  // the pair in. A pair listed as both (3, 5) and (5, 3) therefore fails as a duplicate instead of
  // vanishing in the set.
  std::set<std::pair<int, int>> out;
  for (const auto& [a, b] : pairs) {
    EXPECT_TRUE(out.insert({std::min(a, b), std::max(a, b)}).second) << "pair listed twice";
  }
  return out;
}

// Scatters spheres with random groups, worlds and bodies, finds the allowed overlaps by testing
// all 80 x 79 / 2 = 3160 pairs, and requires each broad phase to return that same set. The fixed
// seed repeats the scene from run to run.
TEST(BroadPhase, AllPairsAndSortAndSweepFindExactlyTheAllowedOverlaps) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> pos(-3.0f, 3.0f), radius(0.2f, 0.8f);
  const int n = 80;
  std::vector<transformf> bodies;
  std::vector<ShapeSpec> shapes;
  std::vector<float> radii;
  const int groups[] = {1, 1, 2, -1, -2, 0};
  for (int s = 0; s < n; ++s) {
    const float r = radius(rng);
    const transformf pose = at(pos(rng), pos(rng), pos(rng));
    ShapeSpec spec{GeoType::SPHERE, vec3f(r, 0, 0), pose};
    spec.group = groups[rng() % 6];
    spec.world = int(rng() % 3) - 1;
    if (rng() % 3 != 0) {  // on a body, sometimes one body shared by two shapes
      // About one in four of the shapes with a body joins the latest body instead of opening a new
      // one. Writing the shape's pose relative to the body keeps its place in the world: body *
      // inverse(body) * pose = pose. For a body just made the relative pose is the identity.
      if (bodies.empty() || rng() % 4 != 0) bodies.push_back(pose);
      spec.body = int(bodies.size()) - 1;
      spec.pose = transformf(vec3f(0, 0, 0), quatf::identity());
      shapes.push_back(spec);
      // Place the shape at the body's pose (a shared body keeps the first shape's pose).
      shapes.back().pose = rz::transform_multiply(rz::transform_inverse(bodies.back()), pose);
    } else {
      shapes.push_back(spec);
    }
    radii.push_back(r);
  }
  Model model = make_scene(bodies, shapes, 2);
  model.add_shape_collision_filter_pair(3, 17);
  model.add_shape_collision_filter_pair(40, 41);
  State state = model.state();
  std::set<std::pair<int, int>> expected;
  for (int a = 0; a < n; ++a) {
    for (int b = a + 1; b < n; ++b) {
      if (!model.shapes_may_collide(a, b)) continue;
      if (shapes[size_t(a)].body < 0 && shapes[size_t(b)].body < 0) continue;  // both static
      auto centre = [&](int s) {
        const ShapeSpec& spec = shapes[size_t(s)];
        return spec.body < 0 ? spec.pose.p
                             : rz::transform_point(bodies[size_t(spec.body)], spec.pose.p);
      };
      const vec3f d = centre(a) - centre(b);
      const float reach = radii[size_t(a)] + radii[size_t(b)];
      // Candidates are overlaps of bounding boxes, not of the spheres themselves, so each axis is
      // compared alone. Two spheres of radius 0.5 offset by 0.9 on every axis are 1.56 apart and
      // do not touch, yet their pair is expected.
      if (std::fabs(d[0]) <= reach && std::fabs(d[1]) <= reach && std::fabs(d[2]) <= reach) {
        expected.insert({a, b});
      }
    }
  }
  // Guards against a scene so sparse that two empty sets would compare equal.
  ASSERT_GT(expected.size(), 10u);
  for (const BroadPhaseMode mode : {BroadPhaseMode::NXN, BroadPhaseMode::SAP}) {
    SCOPED_TRACE(int(mode));
    CollisionPipelineOptions options;
    options.broad_phase = mode;
    CollisionPipeline pipeline(model, options);
    Contacts contacts = pipeline.contacts();
    pipeline.collide(state, contacts);
    EXPECT_EQ(sorted_pairs(pipeline.candidate_pairs()), expected);
  }
}

TEST(BroadPhase, AutoModeSwitchesToSortAndSweepForLargeScenes) {
  std::vector<ShapeSpec> shapes;
  for (int s = 0; s < 6; ++s)
    shapes.push_back({GeoType::SPHERE, vec3f(0.5f, 0, 0), at(float(s), 0, 0)});
  const Model model = make_scene({}, shapes);
  CollisionPipelineOptions options;
  // The threshold is inclusive: 6 shapes with a threshold of 6 already use sort and sweep, and
  // with 7 they do not. broad_phase keeps its default here, which leaves the choice to the shape
  // count.
  options.sap_shape_threshold = 6;
  EXPECT_TRUE(CollisionPipeline(model, options).uses_sort_and_sweep());
  options.sap_shape_threshold = 7;
  EXPECT_FALSE(CollisionPipeline(model, options).uses_sort_and_sweep());
}

// ---- heightfields and meshes ----

TEST(TriangleSurfaces, FlatHeightfieldGivesThePlaneContacts) {
  // A 5 x 5 grid of equal samples at z = 0.2 over 4 x 4 units, and the same sphere over an
  // infinite plane at that height.
  const vec3f centre(0.3f, -0.4f, 0.2f + 0.45f);
  auto contacts_of = [&](bool heightfield) {
    ShapeSpec ground = heightfield ? ShapeSpec{GeoType::HFIELD, vec3f(1, 1, 1), at(0, 0, 0)}
                                   : ShapeSpec{GeoType::PLANE, vec3f(0, 0, 0), at(0, 0, 0.2f)};
    const Model model = make_scene({transformf(centre, quatf::identity())},
                                   {ground, {GeoType::SPHERE, vec3f(0.5f, 0, 0), at(0, 0, 0), 0}});
    CollisionPipelineOptions options;
    if (heightfield) {
      // The last two numbers are the heights that samples 0 and 1 map to, so a sample of 0.2 lies
      // at z = 0.2. The index list has one entry per shape: heightfield 0 for the ground, -1 for
      // the sphere.
      options.heightfields = {{0, 5, 5, 2.0f, 2.0f, 0.0f, 1.0f}};
      options.heightfield_samples.assign(25, 0.2f);
      options.shape_heightfield_index = {0, -1};
    }
    State state = model.state();
    CollisionPipeline pipeline(model, options);
    Contacts contacts = pipeline.contacts();
    pipeline.collide(state, contacts);
    return read_contacts(model, state, contacts);
  };
  const std::vector<Written> plane = contacts_of(false), field = contacts_of(true);
  // Exactly one contact each, also for the heightfield: neighbouring triangles must not add copies
  // of the same touch. The asserts also protect the [0] accesses below.
  ASSERT_EQ(plane.size(), 1u);
  ASSERT_EQ(field.size(), 1u);
  EXPECT_NEAR(field[0].distance, plane[0].distance, 1e-4f);
  EXPECT_NEAR(plane[0].distance, -0.05f, 1e-4f);
  expect_near(field[0].normal, plane[0].normal, 1e-4f);
  expect_near(field[0].point0, plane[0].point0, 1e-3f);
}

TEST(TriangleSurfaces, SlopedHeightfieldGivesTheTiltedPlaneContacts) {
  // Samples rising along x: the surface z = 0.05 (x + 2); spheres anywhere over it touch it like
  // the tilted plane through the same points.
  const int n = 9;
  std::vector<float> samples;
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < n; ++c) samples.push_back(float(c) / float(n - 1));
  }
  // rise is the height gained over the 4 units of width: 0.05 * 4 = 0.2. Column c lies at x = -2 +
  // c / 2, so the sample c / 8 times 0.2 equals 0.05 (x + 2), the surface the contacts are
  // compared with.
  const float slope = 0.05f, rise = slope * 4.0f;
  const vec3f normal = rz::normalize(vec3f(-slope, 0, 1));
  std::mt19937 rng(2);
  // Within 1.5 of the middle, the sphere of radius 0.3 stays inside the field's half width of 2,
  // so the border never takes part.
  std::uniform_real_distribution<float> where(-1.5f, 1.5f);
  for (int trial = 0; trial < 20; ++trial) {
    const float x = where(rng), y = where(rng);
    const vec3f surface(x, y, slope * (x + 2.0f));
    // The centre is set off along the normal, not along z, so the depth is 0.004 measured square
    // to the slope and the touching point is surface itself.
    const vec3f centre = surface + normal * (0.3f - 0.004f);
    const Model model = make_scene({transformf(centre, quatf::identity())},
                                   {{GeoType::HFIELD, vec3f(1, 1, 1), at(0, 0, 0)},
                                    {GeoType::SPHERE, vec3f(0.3f, 0, 0), at(0, 0, 0), 0}});
    CollisionPipelineOptions options;
    options.heightfields = {{0, n, n, 2.0f, 2.0f, 0.0f, rise}};
    options.heightfield_samples = samples;
    options.shape_heightfield_index = {0, -1};
    State state = model.state();
    CollisionPipeline pipeline(model, options);
    Contacts contacts = pipeline.contacts();
    pipeline.collide(state, contacts);
    const std::vector<Written> got = read_contacts(model, state, contacts);
    ASSERT_GE(got.size(), 1u) << "sphere over (" << x << ", " << y << ")";
    for (const Written& c : got) {
      expect_near(c.normal, normal, 1e-4f);
      EXPECT_NEAR(c.distance, -0.004f, 2e-4f);
      expect_near(c.point0, surface, 2e-3f);
    }
  }
}

TEST(TriangleSurfaces, SphereRestsOnATriangleMeshThroughItsBvh) {
  const std::shared_ptr<rirura::Mesh> box = rirura::Mesh::create_box(1, 1, 0.5f, false);
  const uint64_t id = box->finalize();
  ShapeSpec mesh{GeoType::MESH, vec3f(1, 1, 1), at(0, 0, 0)};
  mesh.source = id;
  const Model model = make_scene({at(0.2f, 0.1f, 0.5f + 0.5f - 0.02f)},
                                 {mesh, {GeoType::SPHERE, vec3f(0.5f, 0, 0), at(0, 0, 0), 0}});
  State state = model.state();
  CollisionPipeline pipeline(model);
  Contacts contacts = pipeline.contacts();
  pipeline.collide(state, contacts);
  const std::vector<Written> got = read_contacts(model, state, contacts);
  ASSERT_GE(got.size(), 1u);
  for (const Written& c : got) {
    EXPECT_EQ(c.shape0, 0);
    expect_near(c.normal, vec3f(0, 0, 1));
    EXPECT_NEAR(c.distance, -0.02f, 1e-3f);
    expect_near(c.point0, vec3f(0.2f, 0.1f, 0.5f));
  }
}

TEST(TriangleSurfaces, ShapesAcrossTheSeamsOfFlatSurfacesGetOnlyFaceContacts) {
  // A box and a capsule sunk 0.01 into flat surfaces, across the seams between triangles: a
  // heightfield of 1 x 1 cells and a box mesh whose top face is two triangles.
  const std::shared_ptr<rirura::Mesh> slab = rirura::Mesh::create_box(2, 2, 0.5f, false);
  ShapeSpec mesh{GeoType::MESH, vec3f(1, 1, 1), at(0, 0, -0.5f)};
  mesh.source = slab->finalize();
  const quatf turned = rz::quat_from_axis_angle(vec3f(0, 0, 1), 0.3f);
  const quatf lying = rz::quat_from_axis_angle(vec3f(0, 1, 0), 1.5707963f);
  for (const bool heightfield : {true, false}) {
    SCOPED_TRACE(heightfield ? "heightfield" : "mesh");
    ShapeSpec ground = heightfield ? ShapeSpec{GeoType::HFIELD, vec3f(1, 1, 1), at(0, 0, 0)} : mesh;
    // Box and capsule both have their lowest points at z = -0.01. The turn of 0.3 rad makes the
    // box's edges cross the grid lines at an angle, while the capsule lies right on the grid line
    // y = 1 and crosses x = -1. The two are far enough apart to make no contact with each other,
    // which the check on shape0 would report.
    const Model model =
        make_scene({at(0.02f, -0.03f, 0.49f, turned), at(-1.0f, 1.0f, 0.19f, lying)},
                   {ground,
                    {GeoType::BOX, vec3f(0.5f, 0.5f, 0.5f), at(0, 0, 0), 0},
                    {GeoType::CAPSULE, vec3f(0.2f, 0.6f, 0), at(0, 0, 0), 1}});
    CollisionPipelineOptions options;
    if (heightfield) {
      options.heightfields = {{0, 5, 5, 2.0f, 2.0f, 0.0f, 1.0f}};
      options.heightfield_samples.assign(25, 0.0f);
      options.shape_heightfield_index = {0, -1, -1};
    }
    const std::vector<Written> got = collide_scene(model, options);
    int box = 0, capsule = 0;
    for (const Written& c : got) {
      EXPECT_EQ(c.shape0, 0);
      expect_near(c.normal, vec3f(0, 0, 1), 1e-4f);
      EXPECT_NEAR(c.distance, -0.01f, 2e-4f);
      EXPECT_NEAR(c.point0[2], 0.0f, 1e-3f);
      (c.shape1 == 1 ? box : capsule) += 1;
    }
    EXPECT_GE(box, 4);
    EXPECT_GE(capsule, 2);
  }
}

TEST(TriangleSurfaces, SphereOnARidgeMeetsTheEdgeAndNotTheSlopesBelow) {
  // A tent: the samples fall away on both sides of the ridge along y at x = 0.
  const int n = 5;
  std::vector<float> samples;
  for (int r = 0; r < n; ++r) {
    // Samples across a row are 0, 0.5, 1, 0.5, 0; scaled by top they put the ridge at z = 0.5 with
    // a fall of 0.25 per unit on both sides.
    for (int c = 0; c < n; ++c) samples.push_back(1.0f - std::fabs(float(c) - 2.0f) / 2.0f);
  }
  const float top = 0.5f;
  const Model model = make_scene({at(0, 0.3f, top + 0.3f - 0.01f)},
                                 {{GeoType::HFIELD, vec3f(1, 1, 1), at(0, 0, 0)},
                                  {GeoType::SPHERE, vec3f(0.3f, 0, 0), at(0, 0, 0), 0}});
  CollisionPipelineOptions options;
  options.heightfields = {{0, n, n, 2.0f, 2.0f, 0.0f, top}};
  options.heightfield_samples = samples;
  options.shape_heightfield_index = {0, -1};
  const std::vector<Written> got = collide_scene(model, options);
  ASSERT_GE(got.size(), 1u);
  for (const Written& c : got) {
    // The centre is 0.29 above the ridge. The plane of either slope is only 0.281 away, but the
    // foot of that perpendicular lies about 0.07 past the ridge, outside its own slope. The
    // nearest point is the ridge itself, which gives the upright normal and the depth 0.3 - 0.29 =
    // 0.01.
    expect_near(c.normal, vec3f(0, 0, 1), 1e-4f);
    EXPECT_NEAR(c.distance, -0.01f, 1e-4f);
    expect_near(c.point0, vec3f(0, 0.3f, top), 1e-3f);
  }
}

TEST(TriangleSurfaces, MeshesMeetEachOtherThroughTheirBvhs) {
  const std::shared_ptr<rirura::Mesh> slab = rirura::Mesh::create_box(2, 2, 0.5f, false);
  const std::shared_ptr<rirura::Mesh> cube = rirura::Mesh::create_box(0.5f, 0.5f, 0.5f, false);
  ShapeSpec ground{GeoType::MESH, vec3f(1, 1, 1), at(0, 0, -0.5f)};
  ground.source = slab->finalize();
  ShapeSpec block{GeoType::MESH, vec3f(1, 1, 1), at(0, 0, 0), 0};
  block.source = cube->finalize();
  const Model model = make_scene({at(0.1f, 0.2f, 0.49f)}, {ground, block});
  const std::vector<Written> got = collide_scene(model, {});
  ASSERT_GE(got.size(), 3u);
  for (const Written& c : got) {
    ASSERT_EQ(c.shape0, 0);
    expect_near(c.normal, vec3f(0, 0, 1), 1e-3f);
    EXPECT_NEAR(c.distance, -0.01f, 1e-3f);
    EXPECT_LE(std::fabs(c.point0[0] - 0.1f), 0.5f + 1e-3f);
    EXPECT_LE(std::fabs(c.point0[1] - 0.2f), 0.5f + 1e-3f);
  }
}

TEST(NarrowPhaseThreads, ContactsAreTheSameAndInTheSameOrderOnAnyNumberOfThreads) {
  // Tumbling convex shapes over a triangle mesh: many pairs for the convex search and many
  // triangles, so that the threaded stages split their lists.
  const std::shared_ptr<rirura::Mesh> slab = rirura::Mesh::create_box(4, 4, 0.5f, false);
  ShapeSpec ground{GeoType::MESH, vec3f(1, 1, 1), at(0, 0, -0.5f)};
  ground.source = slab->finalize();
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> where(-2.0f, 2.0f), height(0.1f, 1.5f), unit(-1, 1);
  const GeoType kinds[] = {GeoType::BOX, GeoType::ELLIPSOID, GeoType::CYLINDER, GeoType::CONE,
                           GeoType::CAPSULE};
  std::vector<transformf> bodies;
  std::vector<ShapeSpec> shapes = {ground};
  for (int i = 0; i < 150; ++i) {
    bodies.push_back(at(where(rng), where(rng), height(rng),
                        rz::normalize(quatf(unit(rng), unit(rng), unit(rng), unit(rng)))));
    shapes.push_back({kinds[i % 5], vec3f(0.25f, 0.2f, 0.15f), at(0, 0, 0), i});
  }
  const Model model = make_scene(bodies, shapes);
  State state = model.state();
  // A new pipeline per run, so that nothing is carried from one thread count to the next. An
  // overflow could make the result depend on which contacts found room, hence the check.
  auto run = [&](int threads) {
    CollisionPipelineOptions options;
    options.narrow_phase_threads = threads;
    CollisionPipeline pipeline(model, options);
    Contacts contacts = pipeline.contacts();
    pipeline.collide(state, contacts);
    EXPECT_FALSE(pipeline.overflowed());
    return contacts;
  };
  // Read first so that its growth can be checked after the runs; without that the test would also
  // pass if the runs with 8 threads stayed serial.
  const uint64_t pooled = rz::pooled_launches();
  // Two runs with 8 threads, not one, since an order that depends on timing may match the serial
  // result once by chance.
  const Contacts serial = run(1), first = run(8), second = run(8);
  EXPECT_GT(rz::pooled_launches(), pooled);  // the threaded stages ran on the pool
  const int count = serial.rigid_contact_count.numpy()[0];
  ASSERT_GT(count, 100);
  for (const Contacts* other : {&first, &second}) {
    ASSERT_EQ(other->rigid_contact_count.numpy()[0], count);
    auto same = [&](const auto& a, const auto& b) {
      const auto x = a.numpy(), y = b.numpy();
      // Compared with ==, slot by slot, so both the values and the order must agree. A failed
      // assert only leaves this lambda, and the calls for the other arrays still run.
      for (int i = 0; i < count; ++i) ASSERT_TRUE(x[size_t(i)] == y[size_t(i)]) << "contact " << i;
    };
    same(serial.rigid_contact_shape0, other->rigid_contact_shape0);
    same(serial.rigid_contact_shape1, other->rigid_contact_shape1);
    same(serial.rigid_contact_point0, other->rigid_contact_point0);
    same(serial.rigid_contact_point1, other->rigid_contact_point1);
    same(serial.rigid_contact_offset0, other->rigid_contact_offset0);
    same(serial.rigid_contact_normal, other->rigid_contact_normal);
    same(serial.rigid_contact_sort_key, other->rigid_contact_sort_key);
  }
}

// A captured collide() replays every stage: the lists that host counts gate in a live call
// (convex pairs, mesh pairs) are only filled when the graph runs.
TEST(CollisionPipeline, ACapturedCallReplaysTheContactsOfALiveCall) {
  const std::shared_ptr<rirura::Mesh> slab = rirura::Mesh::create_box(2, 2, 0.5f, false);
  const std::shared_ptr<rirura::Mesh> cube = rirura::Mesh::create_box(0.25f, 0.25f, 0.25f, false);
  ShapeSpec ground{GeoType::MESH, vec3f(1, 1, 1), at(0, 0, -0.5f)};
  ground.source = slab->finalize();
  ShapeSpec block{GeoType::MESH, vec3f(1, 1, 1), at(0, 0, 0), 0};
  block.source = cube->finalize();
  const Model model =
      make_scene({at(0.1f, 0.2f, 0.24f), at(1.0f, -1.0f, 0.19f)},
                 {ground, block, {GeoType::ELLIPSOID, vec3f(0.3f, 0.25f, 0.2f), at(0, 0, 0), 1}});
  State state = model.state();
  // Two separate pipelines: the captured one has made no live call before, so no list is left
  // filled from an earlier call that could hide a stage missing from the graph.
  CollisionPipeline live(model), captured(model);
  Contacts expected = live.contacts(), replayed = captured.contacts();
  live.collide(state, expected);
  const int count = expected.rigid_contact_count.numpy()[0];
  ASSERT_GT(count, 4);
  rz::capture_begin(model.device());
  captured.collide(state, replayed);
  const std::shared_ptr<rz::Graph> graph = rz::capture_end(model.device());
  rz::capture_launch(*graph);
  ASSERT_EQ(replayed.rigid_contact_count.numpy()[0], count);
  const auto a = read_contacts(model, state, expected), b = read_contacts(model, state, replayed);
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].shape0, b[i].shape0) << "contact " << i;
    EXPECT_EQ(a[i].shape1, b[i].shape1) << "contact " << i;
    expect_near(a[i].point0, b[i].point0, 1e-6f);
  }
}

// ---- the contact capacity estimate ----

Model counted_model(int primitives, int meshes, int planes) {
  // Callers depend on the order of the shapes: with 100 primitives and 10 meshes, indices 0 to 99
  // are spheres and 100 to 109 meshes, which the pair table below builds on. All sit at the
  // origin, as the estimate reads types, flags and worlds but no poses.
  std::vector<ShapeSpec> shapes;
  for (int i = 0; i < primitives; ++i)
    shapes.push_back({GeoType::SPHERE, vec3f(0.1f, 0, 0), at(0, 0, 0)});
  for (int i = 0; i < meshes; ++i) shapes.push_back({GeoType::MESH, vec3f(1, 1, 1), at(0, 0, 0)});
  for (int i = 0; i < planes; ++i) shapes.push_back({GeoType::PLANE, vec3f(0, 0, 0), at(0, 0, 0)});
  return make_scene({}, shapes);
}

TEST(ContactEstimate, HeuristicPairsAndMinimumAsWorkedOut) {
  auto check = [](const Model& m, int64_t capacity, const char* source, int64_t per_pair) {
    const rirura::RigidContactCountEstimate e = rirura::estimate_rigid_contact_details(m);
    EXPECT_EQ(e.capacity, capacity);
    EXPECT_EQ(e.source, source);
    EXPECT_EQ(e.pair_estimate_contacts_per_pair, per_pair);
  };
  check(Model(), 1000, "fallback", 0);
  check(counted_model(0, 0, 0), 1000, "minimum", 5);
  // 10 * 20 * 5 / 2 = 500 from neighbours and 10 * 5 = 50 from the plane: 550 is below the minimum
  // of 1000.
  check(counted_model(10, 0, 1), 1000, "minimum", 5);
  // Neighbours give 9000 and the plane 100 * 5 + 10 * 40 = 900. The average per shape is 900 / 110
  // = 8, rounded down.
  check(counted_model(100, 10, 1), 9900, "neighbor heuristic", 8);
  Model with_pairs = counted_model(100, 10, 1);
  with_pairs._shape_contact_pair_count = 200;
  std::vector<rz::vec2i> pairs;
  // 150 pairs of two spheres and 50 of a sphere with a mesh, to match the count of 200 set above.
  // They give 150 * 5 + 50 * 40 = 2750, less than the heuristic's 9900, and 2750 / 200 = 13 per
  // pair, rounded down.
  for (int i = 0; i < 150; ++i) pairs.emplace_back(i % 100, (i + 1) % 100);
  for (int i = 0; i < 50; ++i) pairs.emplace_back(i % 100, 100 + i % 10);
  with_pairs._shape_contact_pair_data =
      rz::from_values<rz::vec2i>(std::span<const rz::vec2i>(pairs));
  check(with_pairs, 2750, "precomputed pairs", 13);
  // A pair table that does not match the count: the plain per-pair budget.
  with_pairs._shape_contact_pair_data = rz::zeros<rz::vec2i>({3});
  // Three entries against a count of 200: the table is not used, and 200 pairs at the average of 8
  // give 1600.
  check(with_pairs, 1600, "precomputed pairs", 8);
}

TEST(ContactEstimate, PlanesMeetTheShapesOfTheirOwnWorld) {
  // 30 worlds of 10 primitives each and one shared primitive; planes local to each world, or
  // one plane shared by all worlds (its pair with the shared primitive counted once).
  auto estimate = [](bool shared_plane) {
    // The first sphere, and the plane when it is shared, keep the default world, which makes them
    // take part in all 30.
    std::vector<ShapeSpec> shapes = {{GeoType::SPHERE, vec3f(0.1f, 0, 0), at(0, 0, 0)}};
    if (shared_plane) shapes.push_back({GeoType::PLANE, vec3f(0, 0, 0), at(0, 0, 0)});
    for (int w = 0; w < 30; ++w) {
      for (int i = 0; i < (shared_plane ? 10 : 11); ++i) {
        ShapeSpec s = i < 10 ? ShapeSpec{GeoType::SPHERE, vec3f(0.1f, 0, 0), at(0, 0, 0)}
                             : ShapeSpec{GeoType::PLANE, vec3f(0, 0, 0), at(0, 0, 0)};
        s.world = w;
        shapes.push_back(s);
      }
    }
    return rirura::estimate_rigid_contact_details(make_scene({}, shapes, 30));
  };
  // 301 primitives: 15050 from the neighbour budget; 30 worlds x 1 plane x 11 shapes x 5.
  EXPECT_EQ(estimate(false).capacity, 15050 + 1650);
  // 30 x 11 plane pairs less 29 repeats of the shared pair, 5 contacts each.
  EXPECT_EQ(estimate(true).capacity, 15050 + 301 * 5);
  EXPECT_EQ(estimate(true).source, "neighbor heuristic");
}

}  // namespace
