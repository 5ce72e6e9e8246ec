// Penalty forces between particles found through the hash grid.
#include "contact_functions.h"
#include "native_kernels/semi_implicit/contact_kernels.h"
#include "ruzu/native/hash_grid_query.h"

namespace rirura::native_kernels {
namespace {

using rz::Tid;

// The penalty force on the first particle of a pair: normal stiffness with damping on approach,
// viscous friction up to the Coulomb bound (which uses |fn|, so it also acts in the cohesion band).
vec3 particle_force(const vec3& n, const vec3& v, float c, float k_n, float k_d, float k_f,
                    float k_mu) {
  const float vn = rz::dot(n, v);
  const float fn = c * k_n + min_nan(vn, 0.0f) * k_d;
  const vec3 vt = v - n * vn;
  const float vs = rz::length(vt);
  const vec3 dir = rz::dot(vt, vt) > 0.0f ? vt / vs : vt;
  const float ft = min_nan(vs * k_f, k_mu * std::abs(fn));
  return -(n * fn) - dir * ft;
}

// Thread t is the grid's sorted position t; it adds into its own particle only.
void eval_particle_contact(Tid t, rz::uint64 particle_grid, vec3a particle_q, vec3a particle_qd,
                           f32a particle_radius, i32a particle_flags, float particle_ke,
                           float particle_kd, float particle_kf, float particle_mu,
                           float particle_cohesion, float particle_max_radius, vec3a particle_f) {
  const auto* grid = reinterpret_cast<const rz::HashGrid_t<float>*>(particle_grid);
  if (grid == nullptr || grid->sorted_ids == nullptr) return;
  const int32_t i = grid->sorted_ids[t.i()];
  if (i == -1) return;
  if ((at(particle_flags, i) & kParticleActive) == 0) return;
  const vec3 x = at(particle_q, i), v = at(particle_qd, i);
  const float ri = at(particle_radius, i);
  vec3 f;
  if (grid->sorted_cells != nullptr) {
    rz::hash_grid_query(*grid, x, (ri + particle_max_radius) + particle_cohesion, [&](int32_t j) {
      if ((at(particle_flags, j) & kParticleActive) == 0 || j == i) return;
      const vec3 dx = x - at(particle_q, j);
      const float d = rz::length(dx);
      const float err = d - ri - at(particle_radius, j);
      if (err <= particle_cohesion) {
        f = f + particle_force(dx / d, v - at(particle_qd, j), err, particle_ke, particle_kd,
                               particle_kf, particle_mu);
      }
    });
  }
  at(particle_f, i) = at(particle_f, i) + f;
}

}  // namespace

const rz::Kernel& register_eval_particle_contact() {
  return rz::register_kernel<eval_particle_contact>(
      kContactModule, "eval_particle_contact",
      {"particle_grid", "particle_q", "particle_qd", "particle_radius", "particle_flags",
       "particle_ke", "particle_kd", "particle_kf", "particle_mu", "particle_cohesion",
       "particle_max_radius", "particle_f"},
      {.access = {{"particle_f", rz::ArgAccess::READ_WRITE}}, .race_free = true});
}

}  // namespace rirura::native_kernels
