// Adjoints of the semi-implicit contact kernels against central differences of their forwards,
// over cases that take every branch of the force laws: contact and no contact, damping on and
// off, friction sticking and sliding, both wrench reference points and every region of the
// closest point on a triangle.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "kernel_test_support.h"
#include "native_kernels/articulation/articulation_math.h"
#include "native_kernels/semi_implicit/contact_kernels.h"
#include "ruzu/array.h"
#include "ruzu/launch.h"
#include "ruzu/native/hash_grid.h"

namespace rirura::native_kernels {
namespace {

// All but one of the tests list their float inputs as flat vectors and pass them to expect_adjoint
// with a kernel, a thread count and a builder. The builder turns the vectors into typed arrays
// through b.in, in list order, adds constant arguments through b.keep, takes its outputs from
// b.out and returns everything in the kernel's own argument order. Tables of positions and
// velocities steer the forces into their different branches. The remaining test launches a kernel
// forward and then in adjoint mode itself, since coincident particles leave only finiteness to
// check.
const ContactKernels& K() { return contact_kernels(); }

// ---- triangle-particle: every region of the closest point ----

TEST(TriangleParticleAdjoint, EveryClosestPointRegionMatchesFiniteDifferences) {
  // A tilted triangle 0-1-2 and particle 3 (radius 0.3) near the named region.
  struct Case {
    const char* name;
    vec3 p;
  };
  // Contact needs a distance below the radius of 0.3. For "vertex 1" the offset from (1.1, 0.1, 0)
  // is (0.1, -0.1, 0.1), a distance of about 0.17; "out of reach" is about 0.8 above the face, so
  // no force acts there and the gradients must vanish.
  const Case cases[] = {
      {"face", vec3(0.3f, 0.3f, 0.25f)},        {"edge 0-1", vec3(0.5f, -0.12f, 0.05f)},
      {"edge 0-2", vec3(-0.12f, 0.45f, 0.15f)}, {"edge 1-2", vec3(0.65f, 0.6f, 0.1f)},
      {"vertex 0", vec3(-0.1f, -0.1f, 0.1f)},   {"vertex 1", vec3(1.2f, 0.0f, 0.1f)},
      {"vertex 2", vec3(-0.05f, 1.1f, 0.25f)},  {"out of reach", vec3(0.3f, 0.3f, 0.9f)},
  };
  for (const Case& c : cases) {
    // The first vector holds four points, the three vertices and then the particle; the second
    // holds their radii. An entry's length must fit the type that its b.in call reads.
    const Floats in = {{0.1f, 0, 0.05f, 1.1f, 0.1f, 0, 0, 0.9f, 0.2f, c.p[0], c.p[1], c.p[2]},
                       {0.3f, 0.3f, 0.3f, 0.3f}};
    // Four threads run, one per particle, but 0 to 2 are the triangle's own vertices and are
    // skipped, so thread 3 makes the only contact.
    expect_adjoint(
        K().eval_triangle_contact, 4, in, {std::vector<float>(12, 0.5f)},
        [](Built& b) -> std::vector<rz::Arg> {
          const rz::array_base& q = b.in<vec3>();
          const rz::array_base& radius = b.in<float>();
          // The kernel takes triangles as rows of three vertex indices, hence the reshape to one
          // row.
          const rz::array_base& tris = b.keep(arr<int32_t>({0, 1, 2}).reshape({1, 3}));
          // One empty array fills two argument slots for which this case has no data.
          const rz::array_base& spare = b.keep(rz::array<vec3>());
          return {4, q, spare, tris, spare, radius, 150.0f, b.out<vec3>()};
        },
        c.name);
  }
}

// ---- triangle-body ----

TEST(TriangleBodyAdjoint, SphereOnMovingClothMatchesFiniteDifferences) {
  // A turning body whose contact point, pushed out by 0.05, lies about 0.15 above a tilted
  // triangle; the cloth moves at `v` (all three vertices alike, plus a small spread).
  struct Case {
    const char* name;
    vec3 v;
    // Added to 0.1 to give the z of the body's origin. At 0.6 the pushed-out contact point is over
    // 0.4 from the cloth, and 0.4 squared is 0.16, past the 0.05 at which the force begins.
    float height;
  };
  // In the clamped cases a slip near 2.5 at kf 20 asks for about 50, while mu 0.4 times an elastic
  // force of at most 100 * 0.05 = 5 allows 2. Swapping the signs of the x and y velocities reaches
  // the clamp's other end.
  const Case cases[] = {
      {"approaching, friction clamped", vec3(2.5f, -2.0f, 0.6f), 0.2f},
      {"approaching, friction clamped the other way", vec3(-2.5f, 2.0f, 0.6f), 0.2f},
      {"separating, viscous friction", vec3(0.01f, 0.02f, -0.3f), 0.2f},
      {"out of reach", vec3(0.3f, 0.1f, 0.2f), 0.6f},
  };
  for (const Case& c : cases) {
    const vec3 v = c.v;
    // The vertex velocities differ slightly because any weighted mean of three equal vectors is
    // the same, which would hide an error in the derivative of the weights. A material is four
    // floats (ke, kd, kf, mu); the contact uses the second row, so the first must get no gradient.
    const Floats in = {
        {0, 0, 0, 1, 0, 0.1f, 0, 1, 0.2f},  // particle_q
        {v[0], v[1], v[2], v[0] + 0.05f, v[1], v[2], v[0], v[1] - 0.04f, v[2] + 0.03f},
        {0.3f, 0.3f, 0.1f + c.height},          // body_x
        {0.1f, -0.05f, 0.2f, 0.97f},            // body_r
        {0.05f, -0.1f, 0.02f},                  // body_v
        {0.3f, -0.2f, 0.5f},                    // body_w
        {0.02f, 0.01f, -0.1f},                  // contact_point
        {0.05f},                                // contact_dist
        {200, 30, 5, 0.2f, 100, 20, 20, 0.4f},  // materials 0 (unused) and 1
    };
    expect_adjoint(
        K().eval_triangles_body_contact, 1, in, {std::vector<float>(9, 0.0f)},
        [](Built& b) -> std::vector<rz::Arg> {
          // These declarators are evaluated from left to right, so they must stay in the order of
          // the entries of `in`; moving one would bind data to the wrong argument.
          const rz::array_base &q = b.in<vec3>(), &qd = b.in<vec3>(), &x = b.in<vec3>(),
                               &r = b.in<quat>(), &bv = b.in<vec3>(), &bw = b.in<vec3>(),
                               &point = b.in<vec3>(), &dist = b.in<float>(), &mats = b.in<float>();
          return {1,
                  q,
                  qd,
                  b.keep(arr<int32_t>({0, 1, 2})),
                  x,
                  r,
                  bv,
                  bw,
                  b.keep(arr<int32_t>({0})),
                  point,
                  dist,
                  b.keep(arr<int32_t>({1})),
                  mats,
                  b.out<vec3>()};
        },
        c.name);
  }
}

// ---- particle-particle ----

TEST(ParticleContactAdjoint, OverlappingAndCohesiveNeighboursMatchFiniteDifferences) {
  // Particle 0 overlaps 1 (sliding fast: Coulomb bound) and 2 (slipping slowly: viscous, and
  // approaching: damped); 3 lies in 0's cohesion band; 4 is inactive.
  const Floats in = {
      {0, 0, 0, 0.55f, 0.1f, 0, -0.1f, 0.5f, 0.1f, 0.1f, -0.1f, 0.65f, 0.2f, 0.1f, 0},
      {0.1f, 0.2f, -0.1f, 0.2f, 2.0f, 0.3f, 0.01f, -0.05f, 0.02f, 0, 0.1f, 0.2f, 0, 0, 0},
      {0.3f, 0.3f, 0.3f, 0.3f, 0.3f},
  };
  // Particle 0 is in each pair that acts: the distances between 1, 2 and 3 are all above 0.7, the
  // sum of two radii and the cohesion band.
  expect_adjoint(
      K().eval_particle_contact, 5, in, {std::vector<float>(15, 0.0f)},
      [](Built& b) -> std::vector<rz::Arg> {
        const rz::array_base &q = b.in<vec3>(), &qd = b.in<vec3>(), &radius = b.in<float>();
        // Each run of the builder makes its own grid, so the neighbour search matches the
        // positions in that run's q.
        const uint64_t grid = rz_hash_grid_create_host(rz::kHashGridFloat, 8, 8, 8);
        // The grid is a bare handle that frees nothing by itself, and the kernel still needs it
        // after the builder returns; destroying it here would leave the arguments with a dead
        // handle.
        b.at_exit([grid] { rz_hash_grid_destroy_host(grid, rz::kHashGridFloat); });
        rz_hash_grid_reserve_host(grid, rz::kHashGridFloat, 5, 0);
        // The update takes a pointer to the array descriptor, so the descriptor needs a named
        // local.
        const auto points = q.ctype();
        rz_hash_grid_update_host(grid, rz::kHashGridFloat, 1.0, &points, nullptr);
        // The scalars are ke, kd, kf, mu, cohesion and the largest radius. Pair 0-1 is 0.041 deep,
        // so friction is bounded at 0.4 * 400 * 0.041, about 6.6, where a slip of 1.8 at kf 30
        // would ask for 54. Particle 3 is 0.665 away, a gap of 0.065 that lies inside the band of
        // 0.1.
        return {grid,
                q,
                qd,
                radius,
                b.keep(arr<int32_t>({1, 1, 1, 1, 0})),
                400.0f,
                8.0f,
                30.0f,
                0.4f,
                0.1f,
                0.3f,
                b.out<vec3>()};
      },
      "five particles");
}

// At zero distance the contact has no normal direction and the force jumps as soon as the
// particles part, so central differences would say nothing; the test asks for the right forces and
// finite gradients instead.
TEST(ParticleContactAdjoint, ParticlesAtTheSamePositionGiveFiniteGradients) {
  // Particles 0 and 1 share a position (and slide past each other); 2 overlaps both.
  const rz::array<vec3> q = arr<vec3>({vec3(), vec3(), vec3(0.8f, 0, 0)}),
                        qd = arr<vec3>({vec3(0, 1, 0), vec3(), vec3()}), f = rz::zeros<vec3>({3});
  const rz::array<float> radius = arr<float>({0.5f, 0.5f, 0.5f});
  // The input adjoints start at zero to collect the result. The force adjoints are the seed,
  // nonzero in every component so that no part of a force drops out of the gradients.
  const rz::array<vec3> adj_q = rz::zeros<vec3>({3}), adj_qd = rz::zeros<vec3>({3}),
                        adj_f = arr<vec3>({vec3(1, 2, 3), vec3(-1, 1, 2), vec3(2, -1, 1)});
  const rz::array<float> adj_radius = rz::zeros<float>({3});
  const rz::array<int32_t> flags = arr<int32_t>({1, 1, 1});
  const uint64_t grid = rz_hash_grid_create_host(rz::kHashGridFloat, 8, 8, 8);
  rz_hash_grid_reserve_host(grid, rz::kHashGridFloat, 3, 0);
  const auto points = q.ctype();
  rz_hash_grid_update_host(grid, rz::kHashGridFloat, 1.0, &points, nullptr);
  const std::vector<rz::Arg> args = {grid, q,     qd,   radius, flags, 400.0f,
                                     8.0f, 30.0f, 0.4f, 0.0f,   0.5f,  f};
  rz::launch(K().eval_particle_contact, 3, args);
  // adj_inputs has one entry for each forward argument, in the same order. Arguments whose
  // gradient is not wanted still need their slot: zeros for the grid and the scalars, and the
  // flags array itself.
  rz::launch(K().eval_particle_contact, 3, args,
             {.adjoint = true,
              .adj_inputs = {uint64_t(0), adj_q, adj_qd, adj_radius, flags, 0.0f, 0.0f, 0.0f, 0.0f,
                             0.0f, 0.0f, adj_f}});
  // Both launches use the grid through its handle in args, so it can go only now.
  rz_hash_grid_destroy_host(grid, rz::kHashGridFloat);
  // The forces are read after both launches, so the check also fails if the adjoint launch adds
  // the forward forces to f a second time: -160 instead of -80. Only x is compared, because
  // particle 0 moves along y and gets friction from 2 there.
  const std::vector<vec3> forces = f.numpy();
  // 0 and 1 take only 2's push (0.2 deep at ke 400), nothing from each other.
  EXPECT_NEAR(forces[0][0], -80.0f, 1e-3f);
  EXPECT_NEAR(forces[1][0], -80.0f, 1e-3f);
  // A division by the zero distance would give a NaN or an infinity, and either one carries
  // through later sums into these arrays.
  for (const std::vector<float>& g : {flat(adj_q), flat(adj_qd), flat(adj_radius), flat(f)}) {
    for (const float v : g) EXPECT_TRUE(std::isfinite(v)) << v;
  }
}

// ---- particle-shape ----

TEST(ParticleShapeAdjoint, ContactOnAWorldShapeAndOnABodyMatchesFiniteDifferences) {
  struct Case {
    const char* name;
    bool on_body, world_frame;
    vec3 particle_v;
    float depth;  // of the particle's surface below the contact plane
  };
  // A negative depth leaves a gap: at -0.047 the particle's surface is 0.047 above the plane,
  // inside the adhesion band of 0.1, so it is pulled in.
  const Case cases[] = {
      {"world shape, slow slip: viscous", false, false, vec3(0.02f, -0.01f, -0.2f), 0.05f},
      {"body, fast slip: Coulomb bound, about the centre of mass", true, false,
       vec3(1.5f, 0.4f, -0.3f), 0.05f},
      {"body, about the world origin, separating", true, true, vec3(0.3f, -1.2f, 0.4f), 0.05f},
      {"world shape, inside the adhesion band", false, false, vec3(0.02f, 0.01f, -0.2f), -0.047f},
  };
  for (const Case& c : cases) {
    const vec3 v = c.particle_v;
    // With a body, the contact point passes through body_q, which lifts it by about 0.04 while the
    // particle stays put, so the contact is deeper than `depth` says.
    const Floats in = {
        {0.1f, 0.05f, 0.25f - c.depth},  // particle_q (radius 0.2 over z = 0.05)
        {v[0], v[1], v[2]},              // particle_qd
        {0.05f, -0.02f, 0.03f, 0.05f, -0.1f, 0.02f, 0.99f},  // body_q
        {0.2f, -0.1f, 0.05f, 0.3f, 0.2f, -0.4f},             // body_qd
        {0.2f},                                              // particle_radius
        {0.1f, 0.2f, -0.3f},                                 // body_com
        {300},
        {20},
        {40},
        {0.5f},                  // shape ke, kd, kf, mu
        {0.02f, 0.04f, 0.05f},   // soft_contact_body_pos
        {0.01f, -0.02f, 0.03f},  // soft_contact_body_vel
        {0.05f, -0.03f, 0.99f},  // soft_contact_normal
    };
    const bool on_body = c.on_body, world_frame = c.world_frame;
    // The two output vectors have 3 and 6 floats, for the force on the particle and the wrench on
    // the body.
    expect_adjoint(
        K().eval_particle_body_contact, 1, in, {{0, 0, 0}, std::vector<float>(6, 0.0f)},
        [&](Built& b) -> std::vector<rz::Arg> {
          const rz::array_base &q = b.in<vec3>(), &qd = b.in<vec3>(), &body_q = b.in<transform>(),
                               &body_qd = b.in<spatial_vector>(), &radius = b.in<float>(),
                               &com = b.in<vec3>(), &ke = b.in<float>(), &kd = b.in<float>(),
                               &kf = b.in<float>(), &mu = b.in<float>(), &pos = b.in<vec3>(),
                               &vel = b.in<vec3>(), &normal = b.in<vec3>();
          // The b.out calls follow the order of the output sizes, vec3 before spatial_vector.
          const rz::array_base& particle_f = b.out<vec3>();
          const rz::array_base& body_f = b.out<spatial_vector>();
          // The flags, indices and counts are integers and go through b.keep, as they have no
          // gradient. A body index of -1 fixes the shape in the world, and body_f then takes no
          // reaction.
          return {q,
                  qd,
                  body_q,
                  body_qd,
                  radius,
                  b.keep(arr<int32_t>({1})),
                  com,
                  b.keep(arr<int32_t>({on_body ? 0 : -1})),
                  ke,
                  kd,
                  kf,
                  mu,
                  b.keep(arr<float>({0})),
                  200.0f,
                  10.0f,
                  20.0f,
                  0.3f,
                  0.1f,
                  b.keep(arr<int32_t>({1})),
                  b.keep(arr<int32_t>({0})),
                  b.keep(arr<int32_t>({0})),
                  pos,
                  vel,
                  normal,
                  1,
                  world_frame,
                  particle_f,
                  body_f};
        },
        c.name);
  }
}

// ---- body contact ----

TEST(BodyContactAdjoint, ContactsBetweenBodiesAndTheGroundMatchFiniteDifferences) {
  struct Case {
    const char* name;
    int32_t s0, s1;  // shape 0 is the ground, shapes 1 and 2 ride bodies 0 and 1
    std::vector<float> twist1;
    // The cases set these by position: a single trailing `true` is world_frame, and the later two
    // need the ones before them spelled out.
    bool world_frame = false, surface_velocity = false, overrides = false;
  };
  const std::vector<float> slow = {0.01f, -0.01f, -0.05f, 0.02f, 0.01f, -0.02f};
  // The linear part comes first. At 3 along x, with kf from 200 to 400, viscous friction would be
  // about 600 or more, far above the Coulomb bound at this shallow depth.
  const std::vector<float> fast = {3.0f, -0.1f, -0.3f, 0.2f, 0.4f, -0.3f};
  const Case cases[] = {
      {"body on the ground, sticking", 0, 2, slow},
      {"body on the ground, sliding", 0, 2, fast},
      {"ground second, world frame, sliding", 2, 0, fast, true},
      {"two bodies with a surface velocity, sliding", 1, 2, fast, false, true},
      {"two bodies, world frame, per-contact values, sliding", 1, 2, fast, true, false, true},
  };
  for (const Case& c : cases) {
    // body_qd holds six floats per body. Body 0 keeps this slow twist in all cases, and the case's
    // own twist is appended for body 1, which carries shape 2.
    std::vector<float> twists = {0.01f, 0.02f, -0.03f, 0.01f, -0.02f, 0.01f};
    twists.insert(twists.end(), c.twist1.begin(), c.twist1.end());
    // Not const, because the cases below overwrite entries 8 to 10 (the two points and the normal)
    // and append optional ones. The material vectors have one value for each of the three shapes.
    Floats in = {
        {0.1f, 0.0f, 0.2f, 0.05f, 0.1f, 0.0f, 0.99f,      // body_q: 0
         0.15f, 0.1f, 0.66f, -0.1f, 0.05f, 0.1f, 0.98f},  // 1
        twists,                                           // body_qd
        {0.02f, -0.01f, 0.05f, -0.03f, 0.02f, 0.1f},      // body_com
        {2000, 1500, 2500},                               // ke
        {50, 40, 60},                                     // kd
        {300, 200, 400},                                  // kf
        {0, 0, 0},                                        // ka
        {0.5f, 0.6f, 0.4f},                               // mu
        {0.02f, 0.03f, 0.28f},                            // point0
        {-0.01f, 0.02f, -0.2f},                           // point1
        {0.05f, -0.04f, 0.99f},                           // normal
        {0.01f},                                          // margin0
        {0.02f},                                          // margin1
    };
    // The ground has body index -1, so its point is taken in world coordinates, while the other
    // shape's point stays in its body's frame. The body's point comes out near z = 0.46, about
    // 0.04 below this one.
    if (c.s0 == 0) in[8] = {0.12f, 0.1f, 0.5f};  // a world point on the ground
    // Swapping the shapes means swapping the points and negating the normal too. With the old
    // normal the overlap would read as a gap, and the case would test no contact.
    if (c.s0 == 2) {  // the body first: the normal points from it down to the ground
      in[8] = {-0.01f, 0.02f, -0.2f};
      in[9] = {0.12f, 0.1f, 0.5f};
      in[10] = {-0.05f, 0.04f, -0.99f};
    }
    // Optional entries go after the thirteen fixed ones, surface velocity first, which is the
    // order in which the builder reads them.
    if (c.surface_velocity) in.push_back({0.3f, -0.2f, 0.1f});
    // Stiffness, damping and friction for this one contact. The friction value scales the
    // materials' mu and does not replace it.
    if (c.overrides) in.insert(in.end(), {{3000}, {80}, {1.5f}});
    const Case k = c;
    expect_adjoint(
        K().eval_body_contact, 1, in, {std::vector<float>(12, 0.0f)},
        [&](Built& b) -> std::vector<rz::Arg> {
          const rz::array_base &body_q = b.in<transform>(), &body_qd = b.in<spatial_vector>(),
                               &com = b.in<vec3>(), &ke = b.in<float>(), &kd = b.in<float>(),
                               &kf = b.in<float>(), &ka = b.in<float>(), &mu = b.in<float>(),
                               &p0 = b.in<vec3>(), &p1 = b.in<vec3>(), &normal = b.in<vec3>(),
                               &m0 = b.in<float>(), &m1 = b.in<float>();
          // b.in may be called only if the entry was appended above; otherwise an empty array
          // tells the kernel that there is no surface velocity.
          const rz::array_base& sv = k.surface_velocity ? b.in<vec3>() : b.keep(rz::array<vec3>());
          const rz::array_base& none = b.keep(rz::array<float>());
          // Empty arrays leave the shapes' own materials in force.
          const rz::array_base& stiffness = k.overrides ? b.in<float>() : none;
          const rz::array_base& damping = k.overrides ? b.in<float>() : none;
          const rz::array_base& friction = k.overrides ? b.in<float>() : none;
          // The shapes map to bodies -1, 0 and 1, so s0 and s1 alone decide whether the ground or
          // a second body takes part. With world_frame the wrenches are about the world origin and
          // not the centre of mass.
          return {body_q,
                  body_qd,
                  com,
                  ke,
                  kd,
                  kf,
                  ka,
                  mu,
                  b.keep(arr<int32_t>({-1, 0, 1})),
                  b.keep(arr<int32_t>({1})),
                  p0,
                  p1,
                  sv,
                  normal,
                  b.keep(arr<int32_t>({k.s0})),
                  b.keep(arr<int32_t>({k.s1})),
                  m0,
                  m1,
                  stiffness,
                  damping,
                  friction,
                  k.world_frame,
                  b.out<spatial_vector>()};
        },
        c.name);
  }
}

}  // namespace
}  // namespace rirura::native_kernels
