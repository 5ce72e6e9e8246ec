// The adjoint of the inward pass of inverse dynamics (eval_rigid_tau).
#include "articulation_adjoint_entries.h"
#include "native_kernels/articulation/articulation_adjoints.h"

namespace rirura::native_kernels {
namespace {

// The float arrays jcalc_tau reads, or their adjoints.
struct TauArrays {
  const f32a &target_ke, &target_kd, &limit_ke, &limit_kd, &damping, &stiffness, &rest_q;
  const spva& joint_S_s;
  const f32a &q, &qd, &f, &target_q, &target_qd, &limit_lower, &limit_upper;
};

// The adjoint of jcalc_tau along the branch each degree of freedom took: the adjoint of every
// stored tau entry is taken by the store rule and spread over what that entry read.
void adj_jcalc_tau(int32_t type, const TauArrays& x, const TauArrays& adj, int32_t q_start,
                   int32_t qd_start, int32_t target_q_start, int32_t lin, int32_t ang,
                   const spatial_vector& f_s, spatial_vector& adj_f_s, const f32a& tau,
                   const f32a& adj_tau) {
  auto read = [](const f32a& a, const f32a& adj_a, int32_t i, float v) {
    add_read_adjoint(a, adj_a, i, v);
  };
  // -S_d . f_s + joint_f[d]
  auto projection = [&](int32_t d, float g) {
    adj_f_s += at(x.joint_S_s, d) * -g;
    add_read_adjoint(x.joint_S_s, adj.joint_S_s, d, f_s * -g);
    read(x.f, adj.f, d, g);
  };
  // -damping[d] qd[d]
  auto damping = [&](int32_t d, float g) {
    read(x.damping, adj.damping, d, -at(x.qd, d) * g);
    read(x.qd, adj.qd, d, -at(x.damping, d) * g);
  };
  switch (type) {
    case kBall:
      for (int32_t k = 2; k >= 0; --k) {
        const int32_t d = qd_start + k;
        const float g = take_store_adjoint(tau, adj_tau, d);
        projection(d, g);
        damping(d, g);
      }
      return;
    case kFree:
    case kDistance:
      for (int32_t k = 5; k >= 0; --k) {
        const int32_t d = qd_start + k;
        projection(d, take_store_adjoint(tau, adj_tau, d));
      }
      return;
    case kPrismatic:
    case kRevolute:
    case kD6:
      for (int32_t i = lin + ang - 1; i >= 0; --i) {
        const int32_t d = qd_start + i, c = q_start + i;
        const float g = take_store_adjoint(tau, adj_tau, d);
        const float q = at(x.q, c), qd = at(x.qd, d);
        const float lo = at(x.limit_lower, d), up = at(x.limit_upper, d);
        float g_q = 0.0f, g_qd = 0.0f;
        projection(d, g);
        // stiffness[d] (rest_q[c] - q)
        read(x.stiffness, adj.stiffness, d, (at(x.rest_q, c) - q) * g);
        read(x.rest_q, adj.rest_q, c, at(x.stiffness, d) * g);
        g_q -= at(x.stiffness, d) * g;
        if (lo <= q && q <= up) {
          const int32_t target = target_q_start + i;
          const float ke = at(x.target_ke, d), kd = at(x.target_kd, d);
          read(x.target_ke, adj.target_ke, d, (at(x.target_q, target) - q) * g);
          read(x.target_q, adj.target_q, target, ke * g);
          read(x.target_kd, adj.target_kd, d, (at(x.target_qd, d) - qd) * g);
          read(x.target_qd, adj.target_qd, d, kd * g);
          g_q -= ke * g;
          g_qd -= kd * g;
        } else {
          // limit_ke (bound - q) - limit_kd qd, the bound being the one q passed
          const bool above = lo <= q;
          const float bound = above ? up : lo;
          const float ke = at(x.limit_ke, d);
          read(x.limit_ke, adj.limit_ke, d, (bound - q) * g);
          read(above ? x.limit_upper : x.limit_lower, above ? adj.limit_upper : adj.limit_lower, d,
               ke * g);
          read(x.limit_kd, adj.limit_kd, d, -qd * g);
          g_q -= ke * g;
          g_qd -= at(x.limit_kd, d) * g;
        }
        damping(d, g);
        read(x.qd, adj.qd, d, g_qd);
        read(x.q, adj.q, c, g_q);
      }
      return;
    default:
      return;
  }
}

}  // namespace

// The forward stored each processed child's external wrench as -w, its moment taken about the
// articulation origin, and accumulated the subtree forces in body_ft_s. The adjoint runs on those
// arrays as the forward left them: w is read back from the stored -w, so the replayed f_s and
// the tau entries it stores again equal the forward's. The reverse sweep runs the joints from
// first to last.
void eval_rigid_tau_adj(
    Tid t, const boola& articulation_mask, const i32a& articulation_start,
    const i32a& articulation_end, const i32a& joint_type, const i32a& joint_parent,
    const i32a& joint_child, const i32a& joint_q_start, const i32a& joint_qd_start,
    const i32a& joint_target_q_start, const i32a& joint_dof_dim, const f32a& joint_target_q,
    const f32a& joint_target_qd, const f32a& joint_q, const f32a& joint_qd, const f32a& joint_f,
    const f32a& joint_target_ke, const f32a& joint_target_kd, const f32a& joint_limit_lower,
    const f32a& joint_limit_upper, const f32a& joint_limit_ke, const f32a& joint_limit_kd,
    const f32a& joint_damping, const f32a& joint_stiffness, const f32a& joint_rest_q,
    const spva& joint_S_s, const xforma& body_q_com, const vec3a& body_articulation_origin,
    const spva& body_f_s, const spva& body_f_ext, const spva& body_ft_s, const f32a& tau,
    const boola&, const i32a&, const i32a&, const i32a&, const i32a&, const i32a&, const i32a&,
    const i32a&, const i32a&, const i32a&, const f32a& adj_target_q, const f32a& adj_target_qd,
    const f32a& adj_q, const f32a& adj_qd, const f32a& adj_f, const f32a& adj_target_ke,
    const f32a& adj_target_kd, const f32a& adj_limit_lower, const f32a& adj_limit_upper,
    const f32a& adj_limit_ke, const f32a& adj_limit_kd, const f32a& adj_damping,
    const f32a& adj_stiffness, const f32a& adj_rest_q, const spva& adj_S_s, const xforma& adj_q_com,
    const vec3a& adj_origin, const spva& adj_f_s, const spva& adj_f_ext, const spva& adj_ft_s,
    const f32a& adj_tau) {
  const int32_t a = t.i();
  if (has_data(articulation_mask) && !at(articulation_mask, a)) return;
  const TauArrays x{joint_target_ke, joint_target_kd,   joint_limit_ke,   joint_limit_kd,
                    joint_damping,   joint_stiffness,   joint_rest_q,     joint_S_s,
                    joint_q,         joint_qd,          joint_f,          joint_target_q,
                    joint_target_qd, joint_limit_lower, joint_limit_upper};
  const TauArrays adj{adj_target_ke, adj_target_kd,   adj_limit_ke,   adj_limit_kd,
                      adj_damping,   adj_stiffness,   adj_rest_q,     adj_S_s,
                      adj_q,         adj_qd,          adj_f,          adj_target_q,
                      adj_target_qd, adj_limit_lower, adj_limit_upper};
  for (int32_t j = at(articulation_start, a); j < at(articulation_end, a); ++j) {
    const int32_t type = at(joint_type, j), p = at(joint_parent, j), c = at(joint_child, j);
    const int32_t q_start = at(joint_q_start, j), qd_start = at(joint_qd_start, j);
    const int32_t target_start = at(joint_target_q_start, j);
    const int32_t lin = at(joint_dof_dim, j, 0), ang = at(joint_dof_dim, j, 1);
    const vec3 r = at(body_q_com, c).p - at(body_articulation_origin, c);
    const spatial_vector w = -at(body_f_ext, c);
    const spatial_vector f_s = at(body_f_s, c) + at(body_ft_s, c) - w;
    jcalc_tau(type, joint_target_ke, joint_target_kd, joint_limit_ke, joint_limit_kd, joint_damping,
              joint_stiffness, joint_rest_q, joint_S_s, joint_q, joint_qd, joint_f, joint_target_q,
              joint_target_qd, joint_limit_lower, joint_limit_upper, q_start, qd_start,
              target_start, lin, ang, f_s, tau);
    // body_ft_s[p] += f_s
    spatial_vector g_f_s;
    if (p >= 0) g_f_s = atomic_add_adjoint(body_ft_s, adj_ft_s, p);
    adj_jcalc_tau(type, x, adj, q_start, qd_start, target_start, lin, ang, f_s, g_f_s, tau,
                  adj_tau);
    // f_s = body_f_s[c] + body_ft_s[c] - w, after body_f_ext[c] = -w
    add_read_adjoint(body_f_s, adj_f_s, c, g_f_s);
    add_read_adjoint(body_ft_s, adj_ft_s, c, g_f_s);
    const spatial_vector g_w = -g_f_s - take_store_adjoint(body_f_ext, adj_f_ext, c);
    // w = (F, T + r x F)
    const vec3 force = top(w);
    vec3 g_r, g_force = top(g_w);
    adj_cross(r, force, bottom(g_w), g_r, g_force);
    add_read_adjoint(body_f_ext, adj_f_ext, c, spatial(g_force, bottom(g_w)));
    add_read_adjoint(body_q_com, adj_q_com, c, position_adjoint(g_r));
    add_read_adjoint(body_articulation_origin, adj_origin, c, -g_r);
  }
}

}  // namespace rirura::native_kernels
