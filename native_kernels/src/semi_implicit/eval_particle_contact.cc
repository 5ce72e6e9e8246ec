// Penalty forces between particles found through the hash grid.
#include "contact_functions.h"
#include "native_kernels/semi_implicit/contact_kernels.h"
#include "ruzu/native/hash_grid_query.h"

namespace rirura::native_kernels {
namespace {

using rz::Tid;

// The penalty force on the first particle of a pair, in the order it is computed: normal
// stiffness with damping on approach, viscous friction up to the Coulomb bound (which uses |fn|, so
// it also acts in the cohesion band).
struct ParticleForce {
  float vn = 0, damp = 0, fn = 0;
  vec3 vt;
  float vs = 0;
  bool moving = false;
  vec3 dir;
  float slip = 0, bound = 0, ft = 0;
  vec3 force;
};

ParticleForce particle_force(const vec3& n, const vec3& v, float c, float k_n, float k_d, float k_f,
                             float k_mu) {
  ParticleForce s;
  s.vn = rz::dot(n, v);
  s.damp = min_nan(s.vn, 0.0f);
  s.fn = c * k_n + s.damp * k_d;
  s.vt = v - n * s.vn;
  s.vs = rz::length(s.vt);
  s.moving = rz::dot(s.vt, s.vt) > 0.0f;
  s.dir = s.moving ? s.vt / s.vs : s.vt;
  s.slip = s.vs * k_f, s.bound = k_mu * std::abs(s.fn);
  s.ft = min_nan(s.slip, s.bound);
  s.force = -(n * s.fn) - s.dir * s.ft;
  return s;
}

// The adjoint of particle_force into n, v and c; the gains are not differentiated.
void adj_particle_force(const vec3& n, const vec3& v, float c, float k_n, float k_d, float k_f,
                        float k_mu, vec3& adj_n, vec3& adj_v, float& adj_c, const vec3& adj_ret) {
  const ParticleForce s = particle_force(n, v, c, k_n, k_d, k_f, k_mu);
  // ret = -(n fn) - dir ft
  adj_n -= adj_ret * s.fn;
  float g_fn = -rz::dot(adj_ret, n);
  const vec3 g_dir = -adj_ret * s.ft;
  float g_slip = 0, g_bound = 0;
  adj_min_nan(s.slip, s.bound, -rz::dot(adj_ret, s.dir), g_slip, g_bound);
  g_fn += (s.fn < 0.0f ? -1.0f : 1.0f) * k_mu * g_bound;
  vec3 g_vt;
  if (s.moving) {
    adj_normalize_or_zero(s.vt, g_dir, g_vt);
    adj_length_if_positive(s.vt, g_slip * k_f, g_vt);
  }
  // vt = v - n vn, fn = c k_n + min(vn, 0) k_d, vn = n . v
  adj_v += g_vt;
  adj_n -= g_vt * s.vn;
  float g_vn = -rz::dot(g_vt, n), g_zero = 0;
  adj_c += g_fn * k_n;
  adj_min_nan(s.vn, 0.0f, g_fn * k_d, g_vn, g_zero);
  adj_n += v * g_vn;
  adj_v += n * g_vn;
}

// The particle thread t stands for: the grid's sorted position t.
struct ParticleThread {
  const rz::HashGrid_t<float>* grid = nullptr;
  int32_t i = 0;
  vec3 x, v;
  float ri = 0;
};

// False when the thread stands for no active particle.
bool particle_thread(Tid t, rz::uint64 particle_grid, const vec3a& particle_q,
                     const vec3a& particle_qd, const f32a& particle_radius,
                     const i32a& particle_flags, ParticleThread& s) {
  s.grid = reinterpret_cast<const rz::HashGrid_t<float>*>(particle_grid);
  if (s.grid == nullptr || s.grid->sorted_ids == nullptr) return false;
  s.i = s.grid->sorted_ids[t.i()];
  if (s.i == -1) return false;
  if ((at(particle_flags, s.i) & kParticleActive) == 0) return false;
  s.x = at(particle_q, s.i), s.v = at(particle_qd, s.i);
  s.ri = at(particle_radius, s.i);
  return true;
}

// The thread's particle against a neighbour j it found in the grid.
struct ParticlePair {
  vec3 dx;
  float d = 0, err = 0;
  vec3 n, vrel;
};

// False when j is the particle itself, inactive, apart by more than the cohesion distance, or at
// the very same position (no direction to push along: the normal would be 0 / 0).
bool particle_pair(const ParticleThread& s, int32_t j, const vec3a& particle_q,
                   const vec3a& particle_qd, const f32a& particle_radius,
                   const i32a& particle_flags, float particle_cohesion, ParticlePair& p) {
  if ((at(particle_flags, j) & kParticleActive) == 0 || j == s.i) return false;
  p.dx = s.x - at(particle_q, j);
  p.d = rz::length(p.dx);
  p.err = p.d - s.ri - at(particle_radius, j);
  if (!(p.err <= particle_cohesion) || p.d == 0.0f) return false;
  p.n = p.dx / p.d;
  p.vrel = s.v - at(particle_qd, j);
  return true;
}

// Thread t is the grid's sorted position t; it adds into its own particle only.
void eval_particle_contact(Tid t, rz::uint64 particle_grid, const vec3a& particle_q,
                           const vec3a& particle_qd, const f32a& particle_radius,
                           const i32a& particle_flags, float particle_ke, float particle_kd,
                           float particle_kf, float particle_mu, float particle_cohesion,
                           float particle_max_radius, const vec3a& particle_f) {
  ParticleThread s;
  if (!particle_thread(t, particle_grid, particle_q, particle_qd, particle_radius, particle_flags,
                       s)) {
    return;
  }
  vec3 f;
  if (s.grid->sorted_cells != nullptr) {
    rz::hash_grid_query(
        *s.grid, s.x, (s.ri + particle_max_radius) + particle_cohesion, [&](int32_t j) {
          ParticlePair p;
          if (!particle_pair(s, j, particle_q, particle_qd, particle_radius, particle_flags,
                             particle_cohesion, p)) {
            return;
          }
          f = f +
              particle_force(p.n, p.vrel, p.err, particle_ke, particle_kd, particle_kf, particle_mu)
                  .force;
        });
  }
  at(particle_f, s.i) = at(particle_f, s.i) + f;
}

// Replays the thread's query and passes the added force's adjoint through every pair it summed
// into both particles' positions, velocities and radii. The neighbour set is not differentiated.
void eval_particle_contact_adj(Tid t, rz::uint64 particle_grid, const vec3a& particle_q,
                               const vec3a& particle_qd, const f32a& particle_radius,
                               const i32a& particle_flags, float particle_ke, float particle_kd,
                               float particle_kf, float particle_mu, float particle_cohesion,
                               float particle_max_radius, const vec3a& particle_f, rz::uint64,
                               const vec3a& adj_q, const vec3a& adj_qd, const f32a& adj_radius,
                               const i32a&, float, float, float, float, float, float,
                               const vec3a& adj_f) {
  ParticleThread s;
  if (!particle_thread(t, particle_grid, particle_q, particle_qd, particle_radius, particle_flags,
                       s)) {
    return;
  }
  const vec3 g = atomic_add_adjoint(particle_f, adj_f, s.i);
  if (s.grid->sorted_cells == nullptr) return;
  vec3 g_x, g_v;
  float g_ri = 0;
  rz::hash_grid_query(
      *s.grid, s.x, (s.ri + particle_max_radius) + particle_cohesion, [&](int32_t j) {
        ParticlePair p;
        if (!particle_pair(s, j, particle_q, particle_qd, particle_radius, particle_flags,
                           particle_cohesion, p)) {
          return;
        }
        vec3 g_n, g_vrel;
        float g_err = 0;
        adj_particle_force(p.n, p.vrel, p.err, particle_ke, particle_kd, particle_kf, particle_mu,
                           g_n, g_vrel, g_err, g);
        vec3 g_dx = g_n / p.d;
        adj_length_if_positive(p.dx, g_err - rz::dot(g_n, p.dx) / (p.d * p.d), g_dx);
        g_ri -= g_err;
        g_x += g_dx;
        g_v += g_vrel;
        add_read_adjoint(particle_radius, adj_radius, j, -g_err);
        add_read_adjoint(particle_q, adj_q, j, -g_dx);
        add_read_adjoint(particle_qd, adj_qd, j, -g_vrel);
      });
  add_read_adjoint(particle_q, adj_q, s.i, g_x);
  add_read_adjoint(particle_qd, adj_qd, s.i, g_v);
  add_read_adjoint(particle_radius, adj_radius, s.i, g_ri);
}

}  // namespace

const rz::Kernel& register_eval_particle_contact() {
  return rz::register_kernel<eval_particle_contact, eval_particle_contact_adj>(
      kContactModule, "eval_particle_contact",
      {"particle_grid", "particle_q", "particle_qd", "particle_radius", "particle_flags",
       "particle_ke", "particle_kd", "particle_kf", "particle_mu", "particle_cohesion",
       "particle_max_radius", "particle_f"},
      {.access = {{"particle_f", rz::ArgAccess::READ_WRITE}}, .race_free = true});
}

}  // namespace rirura::native_kernels
