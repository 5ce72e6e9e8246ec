// The semi-implicit contact kernels on small cases worked out by hand: forces of the right sign
// and size where there is contact, nothing where there is none.
#include "native_kernels/semi_implicit/contact_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "native_kernels/articulation/articulation_math.h"
#include "ruzu/array.h"
#include "ruzu/launch.h"
#include "ruzu/native/hash_grid.h"

namespace rirura::native_kernels {
namespace {

const ContactKernels& K() { return contact_kernels(); }

template <class T>
rz::array<T> arr(std::vector<T> v) {
  return rz::from_values<T>(std::span<const T>(v));
}

void expect_near(const vec3& got, const vec3& want, float tol, const std::string& what) {
  for (unsigned i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], tol) << what << " [" << i << "]";
}
void expect_near(const spatial_vector& got, const spatial_vector& want, float tol,
                 const std::string& what) {
  for (unsigned i = 0; i < 6; ++i) EXPECT_NEAR(got[i], want[i], tol) << what << " [" << i << "]";
}

// ---- particle-particle ----

struct Particles {
  std::vector<vec3> q, qd;
  std::vector<float> radius;
  std::vector<int32_t> flags;
};

struct ParticleMaterial {
  float ke = 1000.0f, kd = 0.0f, kf = 10.0f, mu = 0.5f, cohesion = 0.0f;
};

// The forces of one launch over a grid built on the particles (max radius 0.5).
std::vector<vec3> particle_forces(const Particles& p, const ParticleMaterial& m,
                                  bool build_grid = true) {
  const rz::array<vec3> q = arr(p.q), f = rz::zeros<vec3>({int64_t(p.q.size())});
  const uint64_t grid = rz_hash_grid_create_host(rz::kHashGridFloat, 8, 8, 8);
  if (build_grid) {
    rz_hash_grid_reserve_host(grid, rz::kHashGridFloat, int32_t(p.q.size()), 0);
    const auto points = q.ctype();
    rz_hash_grid_update_host(grid, rz::kHashGridFloat, 1.0, &points, nullptr);
  }
  rz::launch(K().eval_particle_contact, int64_t(p.q.size()),
             {grid, q, arr(p.qd), arr(p.radius), arr(p.flags), m.ke, m.kd, m.kf, m.mu, m.cohesion,
              0.5f, f});
  rz_hash_grid_destroy_host(grid, rz::kHashGridFloat);
  return f.numpy();
}

TEST(ParticleContact, PairForcesByHand) {
  // Particle 0 at the origin, particle 1 on +x; both of radius 0.5, ke 1000, kf 10, mu 0.5.
  struct Case {
    const char* name;
    float x1;
    vec3 v0;
    ParticleMaterial m;
    vec3 f0;
  };
  const ParticleMaterial base;
  ParticleMaterial damped = base, cohesive = base;
  damped.kd = 20.0f;
  cohesive.cohesion = 0.1f;
  const Case cases[] = {
      {"overlap 0.1 pushes away", 0.9f, vec3(), base, vec3(-100, 0, 0)},
      {"gap beyond cohesion", 1.1f, vec3(), base, vec3()},
      {"touching at rest", 1.0f, vec3(), base, vec3()},
      {"gap inside the cohesion band attracts", 1.05f, vec3(), cohesive, vec3(50, 0, 0)},
      {"approach adds damping", 0.9f, vec3(1, 0, 0), damped, vec3(-120, 0, 0)},
      {"separation adds no damping", 0.9f, vec3(-1, 0, 0), damped, vec3(-100, 0, 0)},
      {"slow slip: viscous friction", 0.9f, vec3(0, 0.01f, 0), base, vec3(-100, -0.1f, 0)},
      {"fast slip: Coulomb bound", 0.9f, vec3(0, 10, 0), base, vec3(-100, -50, 0)},
      {"same position: no normal, so no force at all", 0.0f, vec3(0, 1, 0), base, vec3()},
  };
  for (const Case& c : cases) {
    const Particles p{{vec3(), vec3(c.x1, 0, 0)}, {c.v0, vec3()}, {0.5f, 0.5f}, {1, 1}};
    const std::vector<vec3> f = particle_forces(p, c.m);
    expect_near(f[0], c.f0, 1e-3f, c.name);
    expect_near(f[1], -c.f0, 1e-3f, c.name);  // each pair acts equally on both sides
  }
}

TEST(ParticleContact, InactiveParticlesAndUnbuiltGridsTakeNoPart) {
  // Particle 2 overlaps particle 0 but is inactive; particle 3 sits alone.
  const Particles p{{vec3(), vec3(0.9f, 0, 0), vec3(0, 0.5f, 0), vec3(5, 5, 5)},
                    {vec3(), vec3(), vec3(), vec3()},
                    {0.5f, 0.5f, 0.5f, 0.5f},
                    {1, 1, 2, 1}};
  const std::vector<vec3> f = particle_forces(p, ParticleMaterial());
  expect_near(f[0], vec3(-100, 0, 0), 1e-3f, "particle 0 ignores the inactive neighbour");
  EXPECT_EQ(f[2], vec3());
  EXPECT_EQ(f[3], vec3());  // never paired with itself
  for (const vec3& v : particle_forces(p, ParticleMaterial(), /*build_grid=*/false)) {
    EXPECT_EQ(v, vec3());
  }
}

// ---- particle-shape ----

struct SoftContact {
  const char* name;
  vec3 particle_q = vec3(0, 0, 0.08f);  // radius 0.1: 0.02 into the plane z = 0
  vec3 particle_qd{};
  int32_t flags = 1;
  float kd = 0.0f, adhesion = 0.0f;
  vec3 particle_f{};  // expected
};

struct SoftResult {
  vec3 particle_f;
  spatial_vector body_f;
};

// One soft contact of a particle with the plane z = 0 of shape 0; on body 0 at `body` (centre of
// mass 0.5 below its origin) or, when none, fixed in the world. ke 100, kf 10, mu 0.5 on both
// sides, kd likewise from the case.
SoftResult soft_contact(const SoftContact& c, std::optional<transform> body = std::nullopt,
                        bool world_frame = false) {
  const rz::array<vec3> f = arr<vec3>({vec3()});
  const rz::array<spatial_vector> body_f = arr<spatial_vector>({spatial_vector()});
  const rz::array<float> ke = arr<float>({100}), kd = arr<float>({c.kd}), kf = arr<float>({10}),
                         mu = arr<float>({0.5f});
  rz::launch(K().eval_particle_body_contact, 1,
             {arr<vec3>({c.particle_q}),
              arr<vec3>({c.particle_qd}),
              arr<transform>({body.value_or(transform::identity())}),
              arr<spatial_vector>({spatial_vector()}),
              arr<float>({0.1f}),
              arr<int32_t>({c.flags}),
              arr<vec3>({vec3(0, 0, -0.5f)}),
              arr<int32_t>({body ? 0 : -1}),
              ke,
              kd,
              kf,
              mu,
              arr<float>({0}),
              100.0f,
              c.kd,
              10.0f,
              0.5f,
              c.adhesion,
              arr<int32_t>({1}),
              arr<int32_t>({0}),
              arr<int32_t>({0}),
              arr<vec3>({vec3()}),
              arr<vec3>({vec3()}),
              arr<vec3>({vec3(0, 0, 1)}),
              1,
              world_frame,
              f,
              body_f});
  return {f.numpy()[0], body_f.numpy()[0]};
}

TEST(ParticleShapeContact, ParticleOnAPlaneByHand) {
  const SoftContact cases[] = {
      {.name = "resting: pushed out by ke * depth", .particle_f = vec3(0, 0, 2)},
      {.name = "above the plane", .particle_q = vec3(0, 0, 0.11f)},
      {.name = "inside the adhesion band: pulled in",
       .particle_q = vec3(0, 0, 0.11f),
       .adhesion = 0.02f,
       .particle_f = vec3(0, 0, -1)},
      {.name = "approaching: damped",
       .particle_qd = vec3(0, 0, -1),
       .kd = 10,
       .particle_f = vec3(0, 0, 12)},
      {.name = "separating: not damped",
       .particle_qd = vec3(0, 0, 1),
       .kd = 10,
       .particle_f = vec3(0, 0, 2)},
      {.name = "fast slide: Coulomb bound mu * ke * depth",
       .particle_qd = vec3(1, 0, 0),
       .particle_f = vec3(-1, 0, 2)},
      {.name = "slow slide: viscous kf * speed",
       .particle_qd = vec3(0.01f, 0, 0),
       .particle_f = vec3(-0.1f, 0, 2)},
      {.name = "inactive particle (flags 2)", .flags = 2},
  };
  for (const SoftContact& c : cases) {
    const SoftResult got = soft_contact(c);
    expect_near(got.particle_f, c.particle_f, 1e-4f, c.name);
    EXPECT_EQ(got.body_f, spatial_vector()) << c.name;  // a world shape takes no reaction
  }
}

TEST(ParticleShapeContact, TheShapesBodyTakesTheReaction) {
  // The plane on body 0 at the origin, centre of mass at (0, 0, -0.5); the particle slides on +x.
  const SoftContact c{.name = "sliding on a body", .particle_qd = vec3(1, 0, 0)};
  const vec3 f(1, 0, -2);  // the force on the body: minus the particle's (-1, 0, 2)
  const SoftResult com = soft_contact(c, transform::identity(), false);
  expect_near(com.particle_f, -f, 1e-4f, "particle");
  // About the centre of mass: r = (0, 0, 0.5) from it to the contact point.
  expect_near(com.body_f, spatial(f, rz::cross(vec3(0, 0, 0.5f), f)), 1e-4f, "com");
  // About the world origin, subtracted: the contact point is the origin, so no torque.
  const SoftResult world = soft_contact(c, transform::identity(), true);
  expect_near(world.particle_f, -f, 1e-4f, "particle");
  expect_near(world.body_f, spatial(-f, vec3()), 1e-4f, "world");
}

// ---- triangle-body ----

// A sphere of radius 0.15 (its contact point 0.1 below the centre, pushed out by 0.05) over the
// triangle (0,0,0), (1,0,0), (0,1,0), its centre above the centroid at `height`.
std::vector<vec3> triangle_under_sphere(float height, const vec3& cloth_v, float kd = 0.0f) {
  const vec3 centroid(1.0f / 3, 1.0f / 3, 0);
  const rz::array<vec3> f = rz::zeros<vec3>({3});
  rz::launch(
      K().eval_triangles_body_contact, 1,
      {1, arr<vec3>({vec3(0, 0, 0), vec3(1, 0, 0), vec3(0, 1, 0)}),
       arr<vec3>({cloth_v, cloth_v, cloth_v}), arr<int32_t>({0, 1, 2}),
       arr<vec3>({centroid + vec3(0, 0, height)}), arr<quat>({quat::identity()}),
       arr<vec3>({vec3()}), arr<vec3>({vec3()}), arr<int32_t>({0}), arr<vec3>({vec3(0, 0, -0.1f)}),
       arr<float>({0.05f}), arr<int32_t>({0}), arr<float>({100, kd, 10, 0.5f}), f});
  return f.numpy();
}

TEST(TriangleBodyContact, SphereOverATriangleByHand) {
  // At height 0.3 the pushed-out point is 0.15 above the face: squared distance 0.0225, so
  // fn = 100 * (0.0225 - 0.05) = -2.75 along the normal (0, 0, 1) toward the sphere; the cloth is
  // pushed away from it and each vertex takes a third.
  struct Case {
    const char* name;
    float height;
    vec3 cloth_v;
    float kd;
    vec3 force;  // on the whole triangle
  };
  const Case cases[] = {
      {"resting contact", 0.3f, vec3(), 0, vec3(0, 0, -2.75f)},
      {"out of reach (squared distance 0.1225)", 0.5f, vec3(), 0, vec3()},
      {"cloth moving toward the sphere: damped", 0.3f, vec3(0, 0, 1), 10, vec3(0, 0, -12.75f)},
      {"cloth moving away: not damped", 0.3f, vec3(0, 0, -1), 10, vec3(0, 0, -2.75f)},
      // With the normal on z the friction axes are 0 and (0, 1, 0): slip on y is opposed,
      // clamped at mu * |fn| = 1.375; slip on x meets no friction.
      {"fast slip on y: clamped friction", 0.3f, vec3(0, 1, 0), 0, vec3(0, -1.375f, -2.75f)},
      {"slow slip on y: kf * speed", 0.3f, vec3(0, 0.01f, 0), 0, vec3(0, -0.1f, -2.75f)},
      {"slip on x: no friction axis", 0.3f, vec3(1, 0, 0), 0, vec3(0, 0, -2.75f)},
  };
  for (const Case& c : cases) {
    const std::vector<vec3> f = triangle_under_sphere(c.height, c.cloth_v, c.kd);
    for (int v = 0; v < 3; ++v) {
      expect_near(f[size_t(v)], c.force / 3.0f, 1e-4f,
                  std::string(c.name) + ", vertex " + std::to_string(v));
    }
  }
}

// ---- triangle-particle ----

// Triangle 0-1-2 in z = 0 against particle 3 (radius 0.1) at `p`; stiffness 100.
std::vector<vec3> particle_near_triangle(const vec3& p) {
  const rz::array<vec3> q = arr<vec3>({vec3(0, 0, 0), vec3(1, 0, 0), vec3(0, 1, 0), p});
  const rz::array<int32_t> tris(arr<int32_t>({0, 1, 2}).reshape({1, 3}));
  const rz::array<vec3> f = rz::zeros<vec3>({4}), spare;
  // Threads for particles 0-2 are the triangle's own vertices and are skipped.
  rz::launch(K().eval_triangle_contact, 4,
             {4, q, spare, tris, spare, arr<float>({0.1f, 0.1f, 0.1f, 0.1f}), 100.0f, f});
  return f.numpy();
}

TEST(TriangleParticleContact, ParticleNearATriangleByHand) {
  struct Case {
    const char* name;
    vec3 p;
    vec3 particle_f;
    vec3 weights;  // of the closest point over the vertices
  };
  const Case cases[] = {
      {"above the face", vec3(1.0f / 3, 1.0f / 3, 0.05f), vec3(0, 0, 5),
       vec3(1.0f / 3, 1.0f / 3, 1.0f / 3)},
      {"beside edge 0-1", vec3(0.5f, -0.05f, 0), vec3(0, -5, 0), vec3(0.5f, 0.5f, 0)},
      {"beyond vertex 2", vec3(0, 1.05f, 0), vec3(0, 5, 0), vec3(0, 0, 1)},
      {"at exactly its radius", vec3(1.0f / 3, 1.0f / 3, 0.1f), vec3(), vec3()},
      {"on the face", vec3(1.0f / 3, 1.0f / 3, 0), vec3(), vec3()},
  };
  for (const Case& c : cases) {
    const std::vector<vec3> f = particle_near_triangle(c.p);
    expect_near(f[3], c.particle_f, 1e-4f, c.name);
    for (int v = 0; v < 3; ++v) {
      // The vertices take the opposite force by the weights: the four sum to zero.
      expect_near(f[size_t(v)], -c.particle_f * c.weights[unsigned(v)], 1e-4f,
                  std::string(c.name) + ", vertex " + std::to_string(v));
    }
  }
}

// ---- body contact ----

struct RigidContact {
  const char* name;
  float height = 0.49f;  // of body 0, whose contact point is 0.5 below it: 1 cm deep
  spatial_vector qd{};
  float kd = 0.0f, kf = 100.0f, ka = 0.0f;
  int32_t count = 1, s0 = 0;
  std::optional<std::vector<float>> overrides{};  // stiffness, damping, friction
  bool world_frame = false;
  spatial_vector body_f{};  // expected
};

// The ground (shape 0, no body) against shape 1 on body 0 (centre of mass at its origin); normal
// (0, 0, 1) from the ground toward the body. ke 1e4, mu 0.5 on both shapes.
spatial_vector rigid_contact(const RigidContact& c) {
  const rz::array<spatial_vector> body_f = arr<spatial_vector>({spatial_vector()});
  const std::vector<float> o = c.overrides.value_or(std::vector<float>{});
  const auto per_contact = [&](size_t i) {
    return c.overrides ? arr<float>({o[i]}) : rz::array<float>();
  };
  const rz::array<float> margin = arr<float>({0});
  rz::launch(K().eval_body_contact, 1,
             {arr<transform>({transform(vec3(0, 0, c.height), quat::identity())}),
              arr<spatial_vector>({c.qd}),
              arr<vec3>({vec3()}),
              arr<float>({1e4f, 1e4f}),
              arr<float>({c.kd, c.kd}),
              arr<float>({c.kf, c.kf}),
              arr<float>({c.ka, c.ka}),
              arr<float>({0.5f, 0.5f}),
              arr<int32_t>({-1, 0}),
              arr<int32_t>({c.count}),
              arr<vec3>({vec3()}),
              arr<vec3>({vec3(0, 0, -0.5f)}),
              rz::array<vec3>(),
              arr<vec3>({vec3(0, 0, 1)}),
              arr<int32_t>({c.s0}),
              arr<int32_t>({1}),
              margin,
              margin,
              per_contact(0),
              per_contact(1),
              per_contact(2),
              c.world_frame,
              body_f});
  return body_f.numpy()[0];
}

// The wrench (f, r × f) about the body's centre of mass, r = (0, 0, -0.5).
spatial_vector about_com(const vec3& f) { return spatial(f, rz::cross(vec3(0, 0, -0.5f), f)); }

TEST(BodyContact, BoxCornerOnTheGroundByHand) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const RigidContact cases[] = {
      {.name = "resting: pushed up by ke * depth", .body_f = about_com(vec3(0, 0, 100))},
      {.name = "separated", .height = 0.51f},
      {.name = "touching: d equal to ka", .height = 0.5f},
      {.name = "approaching: damped",
       .qd = {0, 0, -0.1f, 0, 0, 0},
       .kd = 100,
       .body_f = about_com(vec3(0, 0, 110))},
      {.name = "fast slide: mu * |lambda| against the motion",
       .qd = {1, 0, 0, 0, 0, 0},
       .body_f = about_com(vec3(-50, 0, 100))},
      {.name = "slow slide: kf * speed",
       .qd = {0.1f, 0, 0, 0, 0, 0},
       .body_f = about_com(vec3(-10, 0, 100))},
      // Sliding at 3 m/s: mu 1 bounds friction at 200 (with mu 0.5 it would be 100).
      {.name = "per-contact stiffness and a friction scale of 2",
       .qd = {3, 0, 0, 0, 0, 0},
       .overrides = std::vector<float>{2e4f, 0, 2},
       .body_f = about_com(vec3(-200, 0, 200))},
      {.name = "per-contact values of 0 keep the materials",
       .overrides = std::vector<float>{0, 0, 0},
       .body_f = about_com(vec3(0, 0, 100))},
      {.name = "slot beyond the contact count", .count = 0},
      {.name = "a shape against itself", .s0 = 1},
      // A non-finite twist must not poison the normal force: min(NaN, 0) is 0.
      {.name = "NaN velocity without friction",
       .qd = {0, 0, nan, 0, 0, 0},
       .kd = 100,
       .kf = 0,
       .body_f = about_com(vec3(0, 0, 100))},
      // About the world origin body b's wrench is subtracted: -(f, p1w × f), p1w = (0, 0, -0.01).
      {.name = "world frame", .world_frame = true, .body_f = spatial(vec3(0, 0, -100), vec3())},
  };
  for (const RigidContact& c : cases) expect_near(rigid_contact(c), c.body_f, 1e-2f, c.name);
}

TEST(BodyContact, TwoBodiesPushEachOtherApartEqually) {
  // Body 0 below, body 1 above, overlapping by 2 cm at the world point (0, 0, 1).
  const rz::array<spatial_vector> body_f = rz::zeros<spatial_vector>({2});
  const rz::array<float> one = arr<float>({1e4f, 1e4f}), zero = arr<float>({0, 0});
  rz::launch(K().eval_body_contact, 1,
             {arr<transform>({transform(vec3(0, 0, 0.51f), quat::identity()),
                              transform(vec3(0, 0, 1.49f), quat::identity())}),
              rz::zeros<spatial_vector>({2}),
              rz::zeros<vec3>({2}),
              one,
              zero,
              zero,
              zero,
              zero,
              arr<int32_t>({0, 1}),
              arr<int32_t>({1}),
              arr<vec3>({vec3(0, 0, 0.5f)}),
              arr<vec3>({vec3(0, 0, -0.5f)}),
              rz::array<vec3>(),
              arr<vec3>({vec3(0, 0, 1)}),
              arr<int32_t>({0}),
              arr<int32_t>({1}),
              arr<float>({0}),
              arr<float>({0}),
              rz::array<float>(),
              rz::array<float>(),
              rz::array<float>(),
              false,
              body_f});
  const std::vector<spatial_vector> got = body_f.numpy();
  expect_near(got[1], spatial(vec3(0, 0, 200), vec3()), 1e-2f, "upper body pushed up");
  expect_near(got[0], spatial(vec3(0, 0, -200), vec3()), 1e-2f, "lower body pushed down");
}

}  // namespace
}  // namespace rirura::native_kernels
