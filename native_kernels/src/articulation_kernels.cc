#include "native_kernels/articulation/articulation_kernels.h"

#include <algorithm>
#include <array>

#include "articulation_adjoint_entries.h"
#include "native_kernels/articulation/articulation_adjoints.h"
#include "native_kernels/articulation/articulation_math.h"

namespace rirura::native_kernels {
namespace {

using rz::Tid;

bool selected(const boola& mask, int32_t a) { return !has_data(mask) || at(mask, a); }

// ---- forward kinematics ----

void compute_com_transforms(Tid t, const vec3a& body_com, const xforma& body_com_transform) {
  at(body_com_transform, t.i()) = transform(at(body_com, t.i()), quat::identity());
}
void compute_com_transforms_adj(Tid t, const vec3a& body_com, const xforma& body_com_transform,
                                const vec3a& adj_com, const xforma& adj_com_transform) {
  const transform g = take_store_adjoint(body_com_transform, adj_com_transform, t.i());
  add_read_adjoint(body_com, adj_com, t.i(), g.p);
}

[[gnu::flatten]] void eval_rigid_fk(Tid t, const i32a& articulation_start,
                                    const i32a& articulation_end, const i32a& joint_type,
                                    const i32a& joint_parent, const i32a& joint_child,
                                    const i32a& joint_q_start, const i32a& joint_qd_start,
                                    const f32a& joint_q, const xforma& joint_X_p,
                                    const xforma& joint_X_c, const xforma& body_com_transform,
                                    const vec3a& joint_axis, const i32a& joint_dof_dim,
                                    const xforma& body_q, const xforma& body_q_com) {
  rigid_fk_articulation(at(articulation_start, t.i()), at(articulation_end, t.i()), joint_type,
                        joint_parent, joint_child, joint_q_start, joint_qd_start, joint_q,
                        joint_X_p, joint_X_c, body_com_transform, joint_axis, joint_dof_dim, body_q,
                        body_q_com);
}

// Joints from last to first: each joint's step is replayed, then its adjoint taken: the stored
// poses' adjoints flow into the parent pose, the joint frames, the coordinates and axes, and the
// centre-of-mass frames.
void eval_rigid_fk_adj(Tid t, const i32a& articulation_start, const i32a& articulation_end,
                       const i32a& joint_type, const i32a& joint_parent, const i32a& joint_child,
                       const i32a& joint_q_start, const i32a& joint_qd_start, const f32a& joint_q,
                       const xforma& joint_X_p, const xforma& joint_X_c,
                       const xforma& body_com_transform, const vec3a& joint_axis,
                       const i32a& joint_dof_dim, const xforma& body_q, const xforma& body_q_com,
                       const i32a&, const i32a&, const i32a&, const i32a&, const i32a&, const i32a&,
                       const i32a&, const f32a& adj_joint_q, const xforma& adj_X_p,
                       const xforma& adj_X_c, const xforma& adj_com_transform,
                       const vec3a& adj_axis, const i32a&, const xforma& adj_body_q,
                       const xforma& adj_body_q_com) {
  const int32_t start = at(articulation_start, t.i()), end = at(articulation_end, t.i());
  for (int32_t j = end - 1; j >= start; --j) {
    compute_link_transform(j, joint_type, joint_parent, joint_child, joint_q_start, joint_qd_start,
                           joint_q, joint_X_p, joint_X_c, body_com_transform, joint_axis,
                           joint_dof_dim, body_q, body_q_com);
    const int32_t parent = at(joint_parent, j), child = at(joint_child, j);
    const int32_t type = at(joint_type, j), axis_start = at(joint_qd_start, j);
    const int32_t q_start = at(joint_q_start, j);
    const int32_t lin = at(joint_dof_dim, j, 0), ang = at(joint_dof_dim, j, 1);
    const transform x_p = at(joint_X_p, j), x_c = at(joint_X_c, j);
    const transform x_pw = parent >= 0 ? compose(at(body_q, parent), x_p) : x_p;
    const transform x_j = jcalc_transform(type, joint_axis, axis_start, lin, ang, joint_q, q_start);
    const transform x_pj = compose(x_pw, x_j), x_ci = inverse(x_c);
    const transform x_wc = compose(x_pj, x_ci);
    // body_q_com[c] = body_q[c] * com_transform[c]
    const transform g_com = take_store_adjoint(body_q_com, adj_body_q_com, child);
    transform g_wc = take_store_adjoint(body_q, adj_body_q, child);
    transform g_com_tf = zero_value<transform>();
    adj_compose(x_wc, at(body_com_transform, child), g_com, g_wc, g_com_tf);
    add_read_adjoint(body_com_transform, adj_com_transform, child, g_com_tf);
    // body_q[c] = (X_pw * X_j) * inverse(X_c)
    transform g_pj = zero_value<transform>(), g_ci = zero_value<transform>();
    adj_compose(x_pj, x_ci, g_wc, g_pj, g_ci);
    transform g_c = zero_value<transform>();
    adj_inverse(x_c, g_ci, g_c);
    add_read_adjoint(joint_X_c, adj_X_c, j, g_c);
    transform g_pw = zero_value<transform>(), g_j = zero_value<transform>();
    adj_compose(x_pw, x_j, g_pj, g_pw, g_j);
    adj_jcalc_transform(type, joint_axis, axis_start, lin, ang, joint_q, q_start, g_j, adj_axis,
                        adj_joint_q);
    if (parent >= 0) {
      transform g_parent = zero_value<transform>(), g_x_p = zero_value<transform>();
      adj_compose(at(body_q, parent), x_p, g_pw, g_parent, g_x_p);
      add_read_adjoint(body_q, adj_body_q, parent, g_parent);
      add_read_adjoint(joint_X_p, adj_X_p, j, g_x_p);
    } else {
      add_read_adjoint(joint_X_p, adj_X_p, j, g_pw);
    }
  }
}

template <bool PublicJointQd>
[[gnu::flatten]] void eval_articulation_fk(
    Tid t, const i32a& articulation_start, const i32a& articulation_end, int32_t articulation_count,
    const boola& articulation_mask, const i32a& articulation_indices, const f32a& joint_q,
    const f32a& joint_qd, const i32a& joint_q_start, const i32a& joint_qd_start,
    const i32a& joint_type, const i32a& joint_parent, const i32a& joint_child,
    const xforma& joint_X_p, const xforma& joint_X_c, const vec3a& joint_axis,
    const i32a& joint_dof_dim, const vec3a& body_com, const xforma& body_q, const spva& body_qd) {
  const int32_t a = has_data(articulation_indices) ? at(articulation_indices, t.i()) : t.i();
  if (a < 0 || a >= articulation_count) return;
  if (!selected(articulation_mask, a)) return;
  eval_single_articulation_fk_with_velocity_conversion<PublicJointQd>(
      at(articulation_start, a), at(articulation_end, a), joint_q, joint_qd, joint_q_start,
      joint_qd_start, joint_type, joint_parent, joint_child, joint_X_p, joint_X_c, joint_axis,
      joint_dof_dim, body_com, body_q, body_qd);
}
constexpr auto eval_articulation_fk_with_velocity_conversion = eval_articulation_fk<false>;
// From public FREE and DISTANCE velocities: eval_fk's three launches in one.
constexpr auto eval_articulation_fk_from_public_joint_qd = eval_articulation_fk<true>;

// ---- joint integration ----

[[gnu::flatten]] void integrate_generalized_joints(
    Tid t, const i32a& joint_type, const i32a& joint_parent, const i32a& joint_child,
    const i32a& joint_q_start, const i32a& joint_qd_start, const i32a& joint_dof_dim,
    const xforma& joint_X_c, const vec3a& body_com, const f32a& joint_q, const f32a& joint_qd,
    const f32a& joint_qdd, float dt, const f32a& joint_q_new, const f32a& joint_qd_new) {
  integrate_joint(t.i(), joint_type, joint_parent, joint_child, joint_q_start, joint_qd_start,
                  joint_dof_dim, joint_X_c, body_com, joint_q, joint_qd, joint_qdd, dt, joint_q_new,
                  joint_qd_new);
}

// Replays the joint's step, then accumulates the adjoints of its inputs from those of the stored
// entries (consumed as stores), X_c and the child's centre of mass included.
void integrate_generalized_joints_adj(
    Tid t, const i32a& joint_type, const i32a& joint_parent, const i32a& joint_child,
    const i32a& joint_q_start, const i32a& joint_qd_start, const i32a& joint_dof_dim,
    const xforma& joint_X_c, const vec3a& body_com, const f32a& joint_q, const f32a& joint_qd,
    const f32a& joint_qdd, float dt, const f32a& joint_q_new, const f32a& joint_qd_new, const i32a&,
    const i32a&, const i32a&, const i32a&, const i32a&, const i32a&, const xforma& adj_X_c,
    const vec3a& adj_com, const f32a& adj_q, const f32a& adj_qd, const f32a& adj_qdd, float,
    const f32a& adj_q_new, const f32a& adj_qd_new) {
  integrate_generalized_joints(t, joint_type, joint_parent, joint_child, joint_q_start,
                               joint_qd_start, joint_dof_dim, joint_X_c, body_com, joint_q,
                               joint_qd, joint_qdd, dt, joint_q_new, joint_qd_new);
  const IntegratedJoint g =
      integrated_joint(t.i(), joint_type, joint_parent, joint_child, joint_q_start, joint_qd_start,
                       joint_dof_dim, joint_X_c, body_com);
  const int32_t child = g.child;
  transform g_x_c = zero_value<transform>();
  vec3 g_com;
  float g_dt = 0.0f;
  adj_jcalc_integrate(g.parent, g.x_c, g.com, g.type, joint_q, joint_qd, joint_qdd, g.c, g.d, g.lin,
                      g.ang, dt, adj_q.data ? adj_q : joint_q.grad_view(),
                      adj_qd.data ? adj_qd : joint_qd.grad_view(),
                      adj_qdd.data ? adj_qdd : joint_qdd.grad_view(), g_x_c, g_com, g_dt,
                      [&](bool position, int32_t i) {
                        return position ? take_store_adjoint(joint_q_new, adj_q_new, i)
                                        : take_store_adjoint(joint_qd_new, adj_qd_new, i);
                      });
  add_read_adjoint(body_com, adj_com, child, g_com);
  add_read_adjoint(joint_X_c, adj_X_c, t.i(), g_x_c);
}

// ---- inverse dynamics ----

[[gnu::flatten]] void eval_rigid_id(
    Tid t, const boola& articulation_mask, const i32a& articulation_start,
    const i32a& articulation_end, const i32a& joint_type, const i32a& joint_parent,
    const i32a& joint_child, const i32a& joint_q_start, const i32a& joint_qd_start,
    const f32a& joint_q, const f32a& joint_qd, const f32a& joint_qdd, const vec3a& joint_axis,
    const i32a& joint_dof_dim, const spma& body_spatial_inertia, const xforma& body_q,
    const xforma& body_q_com, const xforma& joint_X_p, const i32a& body_world, const vec3a& gravity,
    const spva& body_velocity_com, const spva& joint_motion_subspace,
    const vec3a& body_reference_point, const spma& body_spatial_inertia_world,
    const spva& body_velocity, const spva& body_bias_force, const spva& body_acceleration) {
  const int32_t a = t.i();
  if (!selected(articulation_mask, a)) return;
  rigid_id_articulation(at(articulation_start, a), at(articulation_end, a), joint_type,
                        joint_parent, joint_child, joint_q_start, joint_qd_start, joint_q, joint_qd,
                        joint_qdd, joint_axis, joint_dof_dim, body_spatial_inertia, body_q,
                        body_q_com, joint_X_p, body_world, gravity, body_velocity_com,
                        joint_motion_subspace, body_reference_point, body_spatial_inertia_world,
                        body_velocity, body_bias_force, body_acceleration);
}

void compute_body_parent_f(Tid t, const xforma& body_q, const vec3a& body_reference_point,
                           const spva& force_term_a, const spva& force_term_b,
                           const spva& force_term_c, const spva& body_parent_f) {
  const int32_t b = t.i();
  const spatial_vector s = at(force_term_a, b) + at(force_term_b, b) + at(force_term_c, b);
  const vec3 f = top(s);
  const vec3 d = at(body_q, b).p - at(body_reference_point, b);
  at(body_parent_f, b) = spatial(f, bottom(s) - rz::cross(d, f));
}

// The inward pass: generalized forces tau from the bodies' inverse-dynamics forces, the external
// wrenches (torque about the centre of mass; overwritten with their negation about the
// articulation origin) and the joints' drives, limits, springs and damping.
[[gnu::flatten]] void eval_rigid_tau(
    Tid t, const boola& articulation_mask, const i32a& articulation_start,
    const i32a& articulation_end, const i32a& joint_type, const i32a& joint_parent,
    const i32a& joint_child, const i32a& joint_q_start, const i32a& joint_qd_start,
    const i32a& joint_target_q_start, const i32a& joint_dof_dim, const f32a& joint_target_q,
    const f32a& joint_target_qd, const f32a& joint_q, const f32a& joint_qd, const f32a& joint_f,
    const f32a& joint_target_ke, const f32a& joint_target_kd, const f32a& joint_limit_lower,
    const f32a& joint_limit_upper, const f32a& joint_limit_ke, const f32a& joint_limit_kd,
    const f32a& joint_damping, const f32a& joint_stiffness, const f32a& joint_rest_q,
    const spva& joint_S_s, const xforma& body_q_com, const vec3a& body_articulation_origin,
    const spva& body_f_s, const spva& body_f_ext, const spva& body_ft_s, const f32a& tau) {
  const int32_t a = t.i();
  if (!selected(articulation_mask, a)) return;
  rigid_tau_articulation(at(articulation_start, a), at(articulation_end, a), joint_type,
                         joint_parent, joint_child, joint_q_start, joint_qd_start,
                         joint_target_q_start, joint_dof_dim, joint_target_q, joint_target_qd,
                         joint_q, joint_qd, joint_f, joint_target_ke, joint_target_kd,
                         joint_limit_lower, joint_limit_upper, joint_limit_ke, joint_limit_kd,
                         joint_damping, joint_stiffness, joint_rest_q, joint_S_s, body_q_com,
                         body_articulation_origin, body_f_s, body_f_ext, body_ft_s, tau);
}

// ---- spatial inertia, Jacobian, mass matrix ----

void compute_spatial_inertia(Tid t, const mat33a& body_inertia, const f32a& body_mass,
                             const spma& body_spatial_inertia) {
  const int32_t b = t.i();
  const float m = at(body_mass, b);
  const mat33 inertia = at(body_inertia, b);
  spatial_matrix s;
  for (unsigned i = 0; i < 3; ++i) {
    s(i, i) = m;
    for (unsigned j = 0; j < 3; ++j) s(i + 3, j + 3) = inertia(i, j);
  }
  at(body_spatial_inertia, b) = s;
}
void compute_spatial_inertia_adj(Tid t, const mat33a& body_inertia, const f32a& body_mass,
                                 const spma& body_spatial_inertia, const mat33a& adj_inertia,
                                 const f32a& adj_mass, const spma& adj_spatial_inertia) {
  const int32_t b = t.i();
  const spatial_matrix g = take_store_adjoint(body_spatial_inertia, adj_spatial_inertia, b);
  mat33 gi;
  for (unsigned i = 0; i < 3; ++i)
    for (unsigned j = 0; j < 3; ++j) gi(i, j) = g(i + 3, j + 3);
  add_read_adjoint(body_mass, adj_mass, b, g(0, 0) + g(1, 1) + g(2, 2));
  add_read_adjoint(body_inertia, adj_inertia, b, gi);
}

// Visits every entry of articulation a's Jacobian that the forward writes: f(J index, dof).
template <class Visit>
void for_each_jacobian_entry(int32_t a, const i32a& articulation_start,
                             const i32a& articulation_end, const i32a& articulation_J_start,
                             const i32a& joint_ancestor, const i32a& joint_qd_start,
                             const Visit& visit) {
  const int32_t start = at(articulation_start, a), end = at(articulation_end, a);
  const int32_t offset = at(articulation_J_start, a);
  const int32_t dof0 = at(joint_qd_start, start);
  const int32_t d = at(joint_qd_start, end) - dof0;
  for (int32_t i = 0; i < end - start; ++i) {
    for (int32_t k = start + i; k != -1; k = at(joint_ancestor, k)) {
      const int32_t s = at(joint_qd_start, k), e = at(joint_qd_start, k + 1);
      for (int32_t m = 0; m < e - s; ++m) {
        for (int32_t r = 0; r < 6; ++r) visit(offset + (6 * i + r) * d + s - dof0 + m, s + m, r);
      }
    }
  }
}

void eval_rigid_jacobian(Tid t, const i32a& articulation_start, const i32a& articulation_end,
                         const i32a& articulation_J_start, const i32a& joint_ancestor,
                         const i32a& joint_qd_start, const spva& joint_motion_subspace,
                         const f32a& J) {
  for_each_jacobian_entry(t.i(), articulation_start, articulation_end, articulation_J_start,
                          joint_ancestor, joint_qd_start,
                          [&](int32_t index, int32_t dof, int32_t r) {
                            at(J, index) = at(joint_motion_subspace, dof)[static_cast<unsigned>(r)];
                          });
}
void eval_rigid_jacobian_adj(Tid t, const i32a& articulation_start, const i32a& articulation_end,
                             const i32a& articulation_J_start, const i32a& joint_ancestor,
                             const i32a& joint_qd_start, const spva& joint_motion_subspace,
                             const f32a& J, const i32a&, const i32a&, const i32a&, const i32a&,
                             const i32a&, const spva& adj_motion_subspace, const f32a& adj_J) {
  for_each_jacobian_entry(t.i(), articulation_start, articulation_end, articulation_J_start,
                          joint_ancestor, joint_qd_start,
                          [&](int32_t index, int32_t dof, int32_t r) {
                            spatial_vector g;
                            g[static_cast<unsigned>(r)] = take_store_adjoint(J, adj_J, index);
                            add_read_adjoint(joint_motion_subspace, adj_motion_subspace, dof, g);
                          });
}

void eval_rigid_mass(Tid t, const i32a& articulation_start, const i32a& articulation_end,
                     const i32a& articulation_M_start, const spma& body_spatial_inertia_world,
                     const f32a& M) {
  const int32_t start = at(articulation_start, t.i()), end = at(articulation_end, t.i());
  spatial_mass(body_spatial_inertia_world, start, end - start, at(articulation_M_start, t.i()), M);
}
void eval_rigid_mass_adj(Tid t, const i32a& articulation_start, const i32a& articulation_end,
                         const i32a& articulation_M_start, const spma& body_spatial_inertia_world,
                         const f32a& M, const i32a&, const i32a&, const i32a&,
                         const spma& adj_inertia_world, const f32a& adj_M) {
  const int32_t start = at(articulation_start, t.i()), end = at(articulation_end, t.i());
  const int32_t m_start = at(articulation_M_start, t.i());
  const int32_t num = end - start, n = 6 * num;
  for (int32_t e = num - 1; e >= 0; --e) {
    spatial_matrix g;
    for (int32_t r = 0; r < 6; ++r) {
      for (int32_t c = 0; c < 6; ++c) {
        g(static_cast<unsigned>(r), static_cast<unsigned>(c)) =
            take_store_adjoint(M, adj_M, m_start + (6 * e + r) * n + 6 * e + c);
      }
    }
    add_read_adjoint(body_spatial_inertia_world, adj_inertia_world, start + e, g);
  }
}

// ---- dense batched kernels ----

void eval_dense_solve_batched(Tid t, const i32a& articulation_H_start,
                              const i32a& articulation_H_rows, const i32a& articulation_dof_start,
                              const f32a&, const f32a& L, const f32a& b, const f32a& x,
                              const f32a&) {
  dense_subs(at(articulation_H_rows, t.i()), at(articulation_H_start, t.i()),
             at(articulation_dof_start, t.i()), L, b, x);
}
void eval_dense_solve_batched_adj(Tid t, const i32a& articulation_H_start,
                                  const i32a& articulation_H_rows,
                                  const i32a& articulation_dof_start, const f32a&, const f32a& L,
                                  const f32a& b, const f32a& x, const f32a& tmp, const i32a&,
                                  const i32a&, const i32a&, const f32a& adj_H, const f32a& adj_L,
                                  const f32a& adj_b, const f32a& adj_x, const f32a&) {
  const int32_t n = at(articulation_H_rows, t.i()), o = at(articulation_H_start, t.i());
  const int32_t s = at(articulation_dof_start, t.i());
  dense_subs(n, o, s, L, b, x);
  adj_dense_solve(n, o, s, L, x, tmp, adj_H, adj_L, adj_b, adj_x);
}

void eval_dense_gemm_batched(Tid t, const i32a& m, const i32a& n, const i32a& p, bool transpose_a,
                             bool transpose_b, const i32a& a_start, const i32a& b_start,
                             const i32a& c_start, const f32a& a, const f32a& b, const f32a& c) {
  const int32_t e = t.i();
  dense_gemm(at(m, e), at(n, e), at(p, e), transpose_a, transpose_b, at(a_start, e), at(b_start, e),
             at(c_start, e), a, b, c);
}
void eval_dense_gemm_batched_adj(Tid t, const i32a& m, const i32a& n, const i32a& p,
                                 bool transpose_a, bool transpose_b, const i32a& a_start,
                                 const i32a& b_start, const i32a& c_start, const f32a& a,
                                 const f32a& b, const f32a& c, const i32a&, const i32a&,
                                 const i32a&, bool, bool, const i32a&, const i32a&, const i32a&,
                                 const f32a& adj_a, const f32a& adj_b, const f32a& adj_c) {
  const int32_t e = t.i();
  const int32_t rows = at(m, e), cols = at(n, e), inner = at(p, e);
  const int32_t as = at(a_start, e), bs = at(b_start, e), cs = at(c_start, e);
  dense_gemm(rows, cols, inner, transpose_a, transpose_b, as, bs, cs, a, b, c);
  for (int32_t i = rows - 1; i >= 0; --i) {
    for (int32_t j = cols - 1; j >= 0; --j) {
      const float g = take_store_adjoint(c, adj_c, cs + i * cols + j);
      for (int32_t k = inner - 1; k >= 0; --k) {
        const int32_t ai = transpose_a ? as + k * rows + i : as + i * inner + k;
        const int32_t bi = transpose_b ? bs + j * inner + k : bs + k * cols + j;
        add_read_adjoint(b, adj_b, bi, at(a, ai) * g);
        add_read_adjoint(a, adj_a, ai, at(b, bi) * g);
      }
    }
  }
}

void eval_dense_cholesky_batched(Tid t, const i32a& a_start, const i32a& n,
                                 const i32a& regularization_start, const f32a& a,
                                 const f32a& regularization, const f32a& l) {
  const int32_t e = t.i();
  dense_cholesky(at(n, e), a, regularization, at(a_start, e), at(regularization_start, e), l);
}
// No gradient flows through the factorisation: the adjoint only replays it.
void eval_dense_cholesky_batched_adj(Tid t, const i32a& a_start, const i32a& n,
                                     const i32a& regularization_start, const f32a& a,
                                     const f32a& regularization, const f32a& l, const i32a&,
                                     const i32a&, const i32a&, const f32a&, const f32a&,
                                     const f32a&) {
  eval_dense_cholesky_batched(t, a_start, n, regularization_start, a, regularization, l);
}

// ---- kinematic bodies ----

void zero_kinematic_body_forces(Tid t, const i32a& body_flags, const spva& body_force) {
  if ((at(body_flags, t.i()) & kKinematicBodyFlag) != 0) at(body_force, t.i()) = spatial_vector();
}
void zero_kinematic_body_forces_adj(Tid t, const i32a& body_flags, const spva& body_force,
                                    const i32a&, const spva& adj_body_force) {
  if ((at(body_flags, t.i()) & kKinematicBodyFlag) != 0) {
    take_store_adjoint(body_force, adj_body_force, t.i());
  }
}

void zero_kinematic_joint_qdd(Tid t, const i32a& joint_child, const i32a& body_flags,
                              const i32a& joint_qd_start, const f32a& joint_qdd) {
  const int32_t j = t.i();
  if ((at(body_flags, at(joint_child, j)) & kKinematicBodyFlag) == 0) return;
  for (int32_t k = at(joint_qd_start, j); k < at(joint_qd_start, j + 1); ++k)
    at(joint_qdd, k) = 0.0f;
}
void zero_kinematic_joint_qdd_adj(Tid t, const i32a& joint_child, const i32a& body_flags,
                                  const i32a& joint_qd_start, const f32a& joint_qdd, const i32a&,
                                  const i32a&, const i32a&, const f32a& adj_qdd) {
  const int32_t j = t.i();
  if ((at(body_flags, at(joint_child, j)) & kKinematicBodyFlag) == 0) return;
  for (int32_t k = at(joint_qd_start, j + 1) - 1; k >= at(joint_qd_start, j); --k) {
    take_store_adjoint(joint_qdd, adj_qdd, k);
  }
}

// ---- FREE and DISTANCE conversions ----

template <int Sign>
void convert_free_distance_joint_qd(Tid t, const i32a& joint_type, const i32a& joint_parent,
                                    const i32a& joint_child, const i32a& joint_qd_start,
                                    const xforma& joint_X_p, const xforma& body_q,
                                    const vec3a& body_com, const f32a& joint_qd_in,
                                    const f32a& joint_qd_out) {
  convert_joint_qd<Sign>(t.i(), joint_type, joint_parent, joint_child, joint_qd_start, joint_X_p,
                         body_q, body_com, joint_qd_in, joint_qd_out);
}

// The adjoint of both velocity conversions: the outputs' adjoints (consumed as stores) flow into
// the input velocities, the poses of the child and the parent, the joint frame and the child's
// centre of mass.
template <int Sign>
void convert_free_distance_joint_qd_adj(Tid t, const i32a& joint_type, const i32a& joint_parent,
                                        const i32a& joint_child, const i32a& joint_qd_start,
                                        const xforma& joint_X_p, const xforma& body_q,
                                        const vec3a& body_com, const f32a& joint_qd_in,
                                        const f32a& joint_qd_out, const i32a&, const i32a&,
                                        const i32a&, const i32a&, const xforma& adj_X_p,
                                        const xforma& adj_body_q, const vec3a& adj_body_com,
                                        const f32a& adj_qd_in, const f32a& adj_qd_out) {
  const int32_t j = t.i();
  const int32_t start = at(joint_qd_start, j), end = at(joint_qd_start, j + 1);
  if (!is_free_or_distance(at(joint_type, j))) {
    for (int32_t i = end - 1; i >= start; --i) {
      add_read_adjoint(joint_qd_in, adj_qd_in, i, take_store_adjoint(joint_qd_out, adj_qd_out, i));
    }
    return;
  }
  const int32_t parent = at(joint_parent, j), child = at(joint_child, j);
  const transform x_p = at(joint_X_p, j), x_child = at(body_q, child);
  const transform x_wpj = parent >= 0 ? compose(at(body_q, parent), x_p) : x_p;
  const vec3 com_local = at(body_com, child);
  const vec3 com = x_child.p + rz::quat_rotate(x_child.q, com_local);
  const vec3 r = rz::quat_rotate_inv(x_wpj.q, com - x_wpj.p);
  const vec3 w(at(joint_qd_in, start + 3), at(joint_qd_in, start + 4), at(joint_qd_in, start + 5));
  vec3 g_lin, g_w;
  for (int32_t k = 2; k >= 0; --k) {
    g_w[static_cast<unsigned>(k)] = take_store_adjoint(joint_qd_out, adj_qd_out, start + 3 + k);
  }
  for (int32_t k = 2; k >= 0; --k) {
    g_lin[static_cast<unsigned>(k)] = take_store_adjoint(joint_qd_out, adj_qd_out, start + k);
  }
  const float sign = static_cast<float>(Sign);
  g_w = g_w + rz::cross(r, g_lin) * sign;
  const vec3 g_r = rz::cross(g_lin, w) * sign;
  for (int32_t k = 0; k < 3; ++k) {
    add_read_adjoint(joint_qd_in, adj_qd_in, start + k, g_lin[static_cast<unsigned>(k)]);
    add_read_adjoint(joint_qd_in, adj_qd_in, start + 3 + k, g_w[static_cast<unsigned>(k)]);
  }
  // r = rotate(conj(q), com - p)
  quat g_conj;
  vec3 g_d;
  adj_quat_rotate(rz::quat_inverse(x_wpj.q), com - x_wpj.p, g_r, g_conj, g_d);
  transform g_wpj = zero_value<transform>();
  g_wpj.p = -g_d;
  g_wpj.q = rz::quat_inverse(g_conj);
  // com = child.p + rotate(child.q, body_com)
  transform g_child = zero_value<transform>();
  vec3 g_com_local;
  g_child.p = g_d;
  adj_quat_rotate(x_child.q, com_local, g_d, g_child.q, g_com_local);
  add_read_adjoint(body_q, adj_body_q, child, g_child);
  add_read_adjoint(body_com, adj_body_com, child, g_com_local);
  if (parent >= 0) {
    transform g_parent = zero_value<transform>(), g_x_p = zero_value<transform>();
    adj_compose(at(body_q, parent), x_p, g_wpj, g_parent, g_x_p);
    add_read_adjoint(body_q, adj_body_q, parent, g_parent);
    add_read_adjoint(joint_X_p, adj_X_p, j, g_x_p);
  } else {
    add_read_adjoint(joint_X_p, adj_X_p, j, g_wpj);
  }
}

void compute_body_parent_f_adj(Tid t, const xforma& body_q, const vec3a& body_reference_point,
                               const spva& force_term_a, const spva& force_term_b,
                               const spva& force_term_c, const spva& body_parent_f,
                               const xforma& adj_body_q, const vec3a& adj_reference,
                               const spva& adj_a, const spva& adj_b, const spva& adj_c,
                               const spva& adj_parent_f) {
  const int32_t b = t.i();
  const spatial_vector s = at(force_term_a, b) + at(force_term_b, b) + at(force_term_c, b);
  const vec3 f = top(s);
  const vec3 d = at(body_q, b).p - at(body_reference_point, b);
  const spatial_vector g = take_store_adjoint(body_parent_f, adj_parent_f, b);
  const vec3 g_t = bottom(g);
  // torque' = t - d x f
  const vec3 g_f = top(g) + rz::cross(d, g_t);
  const vec3 g_d = rz::cross(g_t, f);
  const spatial_vector g_s = spatial(g_f, g_t);
  add_read_adjoint(force_term_a, adj_a, b, g_s);
  add_read_adjoint(force_term_b, adj_b, b, g_s);
  add_read_adjoint(force_term_c, adj_c, b, g_s);
  transform g_q = zero_value<transform>();
  g_q.p = g_d;
  add_read_adjoint(body_q, adj_body_q, b, g_q);
  add_read_adjoint(body_reference_point, adj_reference, b, -g_d);
}

void convert_free_distance_joint_f_public_to_internal(Tid t, const i32a& joint_type,
                                                      const i32a& joint_qd_start,
                                                      const f32a& joint_f_in,
                                                      const f32a& joint_f_out) {
  convert_joint_f_public_to_internal(t.i(), joint_type, joint_qd_start, joint_f_in, joint_f_out);
}
void convert_free_distance_joint_f_public_to_internal_adj(Tid t, const i32a& joint_type,
                                                          const i32a& joint_qd_start,
                                                          const f32a& joint_f_in,
                                                          const f32a& joint_f_out, const i32a&,
                                                          const i32a&, const f32a& adj_f_in,
                                                          const f32a& adj_f_out) {
  const int32_t j = t.i();
  const int32_t start = at(joint_qd_start, j), end = at(joint_qd_start, j + 1);
  const bool zero = is_free_or_distance(at(joint_type, j));
  for (int32_t i = end - 1; i >= start; --i) {
    const float g = take_store_adjoint(joint_f_out, adj_f_out, i);
    if (!zero) add_read_adjoint(joint_f_in, adj_f_in, i, g);
  }
}

void convert_free_distance_joint_f_internal_to_public(
    Tid t, const i32a& joint_type, const i32a& joint_parent, const i32a& joint_child,
    const i32a& joint_qd_start, const i32a& joint_articulation, const boola& articulation_mask,
    const xforma& joint_X_p, const xforma& body_q, const xforma& body_q_com, const f32a& joint_f) {
  const int32_t j = t.i();
  if (has_data(articulation_mask) && !at(articulation_mask, at(joint_articulation, j))) return;
  const int32_t type = at(joint_type, j);
  const int32_t start = at(joint_qd_start, j), end = at(joint_qd_start, j + 1);
  if (is_free_or_distance(type)) {
    vec3 r;
    quat rotation;
    free_joint_lever(j, at(joint_parent, j), at(body_q_com, at(joint_child, j)).p, body_q,
                     joint_X_p, r, rotation);
    const int32_t s = start;
    const vec3 f(at(joint_f, s), at(joint_f, s + 1), at(joint_f, s + 2));
    const vec3 torque(at(joint_f, s + 3), at(joint_f, s + 4), at(joint_f, s + 5));
    const vec3 moved = torque - rz::cross(r, f);
    const vec3 f_world = rz::quat_rotate(rotation, f), t_world = rz::quat_rotate(rotation, moved);
    for (int32_t k = 0; k < 3; ++k) {
      at(joint_f, s + k) = f_world[static_cast<unsigned>(k)];
      at(joint_f, s + 3 + k) = t_world[static_cast<unsigned>(k)];
    }
  }
  for (int32_t i = start; i < end; ++i) at(joint_f, i) = 0.0f - at(joint_f, i);
}

// The adjoint of the in-place conversion: joint_f holds the forward's input (the tape replays
// its arguments as they were read); the output adjoint in adj_joint_f is replaced by the input's,
// and the lever's frame and the child's centre of mass receive theirs.
void convert_free_distance_joint_f_internal_to_public_adj(
    Tid t, const i32a& joint_type, const i32a& joint_parent, const i32a& joint_child,
    const i32a& joint_qd_start, const i32a& joint_articulation, const boola& articulation_mask,
    const xforma& joint_X_p, const xforma& body_q, const xforma& body_q_com, const f32a& joint_f,
    const i32a&, const i32a&, const i32a&, const i32a&, const i32a&, const boola&,
    const xforma& adj_X_p, const xforma& adj_body_q, const xforma& adj_q_com, const f32a& adj_f) {
  const int32_t j = t.i();
  if (has_data(articulation_mask) && !at(articulation_mask, at(joint_articulation, j))) return;
  const int32_t start = at(joint_qd_start, j), end = at(joint_qd_start, j + 1);
  // The outputs are the negated conversions.
  std::array<float, 6> g_c{};
  for (int32_t i = end - 1; i >= start; --i) {
    const float g = -take_store_adjoint(joint_f, adj_f, i);
    // In place: the output's adjoint is replaced by the input's.
    if (has_data(adj_f)) {
      at(adj_f, i) = 0.0f;
    } else if (joint_f.grad != nullptr) {
      at(joint_f.grad_view(), i) = 0.0f;
    }
    if (i - start < 6) g_c[size_t(i - start)] = g;
    if (!is_free_or_distance(at(joint_type, j))) add_read_adjoint(joint_f, adj_f, i, g);
  }
  if (!is_free_or_distance(at(joint_type, j))) return;
  const int32_t parent = at(joint_parent, j), child = at(joint_child, j);
  const transform x_wpj = joint_parent_frame(j, parent, body_q, joint_X_p);
  const vec3 com = at(body_q_com, child).p;
  vec3 r;
  quat rotation;
  free_joint_lever(j, parent, com, body_q, joint_X_p, r, rotation);
  const int32_t s = start;
  const vec3 f(at(joint_f, s), at(joint_f, s + 1), at(joint_f, s + 2));
  const vec3 torque(at(joint_f, s + 3), at(joint_f, s + 4), at(joint_f, s + 5));
  const vec3 moved = torque - rz::cross(r, f);
  quat g_q(0, 0, 0, 0);
  vec3 g_f, g_moved;
  adj_quat_rotate(rotation, f, vec3(g_c[0], g_c[1], g_c[2]), g_q, g_f);
  adj_quat_rotate(rotation, moved, vec3(g_c[3], g_c[4], g_c[5]), g_q, g_moved);
  // moved = torque - r x f
  const vec3 g_r = rz::cross(f, -g_moved);
  g_f = g_f + rz::cross(-g_moved, r);
  for (int32_t k = 0; k < 3; ++k) {
    add_read_adjoint(joint_f, adj_f, s + k, g_f[static_cast<unsigned>(k)]);
    add_read_adjoint(joint_f, adj_f, s + 3 + k, g_moved[static_cast<unsigned>(k)]);
  }
  // r = rotate(conj(q), com - p)
  quat g_conj(0, 0, 0, 0);
  vec3 g_d;
  adj_quat_rotate(rz::quat_inverse(x_wpj.q), com - x_wpj.p, g_r, g_conj, g_d);
  transform g_wpj = zero_value<transform>();
  g_wpj.p = -g_d;
  g_wpj.q = rz::quat_inverse(g_conj) + g_q;
  transform g_com = zero_value<transform>();
  g_com.p = g_d;
  add_read_adjoint(body_q_com, adj_q_com, child, g_com);
  if (parent >= 0) {
    transform g_parent = zero_value<transform>(), g_x_p = zero_value<transform>();
    adj_compose(at(body_q, parent), at(joint_X_p, j), g_wpj, g_parent, g_x_p);
    add_read_adjoint(body_q, adj_body_q, parent, g_parent);
    add_read_adjoint(joint_X_p, adj_X_p, j, g_x_p);
  } else {
    add_read_adjoint(joint_X_p, adj_X_p, j, g_wpj);
  }
}

// The public forces of FREE and DISTANCE joints act as body forces on their children.
void accumulate_free_distance_joint_f_to_body_force(Tid t, const i32a& joint_type,
                                                    const i32a& joint_child,
                                                    const i32a& joint_qd_start, const f32a& joint_f,
                                                    const spva& body_f) {
  accumulate_joint_f_to_body_force(t.i(), joint_type, joint_child, joint_qd_start, joint_f, body_f);
}
void accumulate_free_distance_joint_f_to_body_force_adj(
    Tid t, const i32a& joint_type, const i32a& joint_child, const i32a& joint_qd_start,
    const f32a& joint_f, const spva& body_f, const i32a&, const i32a&, const i32a&,
    const f32a& adj_joint_f, const spva& adj_body_f) {
  const int32_t j = t.i();
  if (!is_free_or_distance(at(joint_type, j))) return;
  const int32_t s = at(joint_qd_start, j), c = at(joint_child, j);
  const spatial_vector g = atomic_add_adjoint(body_f, adj_body_f, c);
  for (int32_t k = 0; k < 6; ++k)
    add_read_adjoint(joint_f, adj_joint_f, s + k, g[static_cast<unsigned>(k)]);
}

// ---- body wrench reference, kinematic state, partial forward kinematics ----

// Centre-of-mass wrenches become negated wrenches about the world origin, in place.
void convert_body_force_com_to_origin(Tid t, const xforma& body_q, const xforma& body_X_com,
                                      const spva& body_f) {
  const int32_t i = t.i();
  const spatial_vector f = at(body_f, i);
  float norm = 0.0f;
  for (unsigned k = 0; k < 6; ++k) norm += f[k] * f[k];
  if (norm == 0.0f) return;
  const transform x = at(body_q, i);
  const vec3 r = x.p + rz::quat_rotate(x.q, at(body_X_com, i).p);
  at(body_f, i) = spatial(-top(f), -(bottom(f) + rz::cross(r, top(f))));
}

// In place like its forward: body_f holds the forward's input, and the output's adjoint is
// replaced by the input's.
void convert_body_force_com_to_origin_adj(Tid t, const xforma& body_q, const xforma& body_X_com,
                                          const spva& body_f, const xforma& adj_body_q,
                                          const xforma& adj_X_com, const spva& adj_f) {
  const int32_t i = t.i();
  const spatial_vector f = at(body_f, i);
  float norm = 0.0f;
  for (unsigned k = 0; k < 6; ++k) norm += f[k] * f[k];
  if (norm == 0.0f) return;
  const spatial_vector g = take_store_adjoint(body_f, adj_f, i);
  const transform x = at(body_q, i);
  const vec3 com = at(body_X_com, i).p;
  const vec3 r = x.p + rz::quat_rotate(x.q, com);
  const vec3 g_torque = -bottom(g);
  const vec3 g_r = rz::cross(top(f), g_torque);
  const vec3 g_force = -top(g) + rz::cross(g_torque, r);
  if (has_data(adj_f)) {
    at(adj_f, i) = spatial_vector();
  } else if (body_f.grad != nullptr) {
    at(body_f.grad_view(), i) = spatial_vector();
  }
  add_read_adjoint(body_f, adj_f, i, spatial(g_force, g_torque));
  transform g_x = zero_value<transform>(), g_com = zero_value<transform>();
  g_x.p = g_r;
  adj_quat_rotate(x.q, com, g_r, g_x.q, g_com.p);
  add_read_adjoint(body_q, adj_body_q, i, g_x);
  add_read_adjoint(body_X_com, adj_X_com, i, g_com);
}

void copy_kinematic_joint_state(Tid t, const i32a& joint_child, const i32a& body_flags,
                                const i32a& joint_q_start, const i32a& joint_qd_start,
                                const f32a& joint_q_in, const f32a& joint_qd_in,
                                const f32a& joint_q_out, const f32a& joint_qd_out) {
  const int32_t j = t.i();
  if ((at(body_flags, at(joint_child, j)) & kKinematicBodyFlag) == 0) return;
  for (int32_t k = at(joint_q_start, j); k < at(joint_q_start, j + 1); ++k) {
    at(joint_q_out, k) = at(joint_q_in, k);
  }
  for (int32_t k = at(joint_qd_start, j); k < at(joint_qd_start, j + 1); ++k) {
    at(joint_qd_out, k) = at(joint_qd_in, k);
  }
}
void copy_kinematic_joint_state_adj(Tid t, const i32a& joint_child, const i32a& body_flags,
                                    const i32a& joint_q_start, const i32a& joint_qd_start,
                                    const f32a& joint_q_in, const f32a& joint_qd_in,
                                    const f32a& joint_q_out, const f32a& joint_qd_out, const i32a&,
                                    const i32a&, const i32a&, const i32a&, const f32a& adj_q_in,
                                    const f32a& adj_qd_in, const f32a& adj_q_out,
                                    const f32a& adj_qd_out) {
  const int32_t j = t.i();
  if ((at(body_flags, at(joint_child, j)) & kKinematicBodyFlag) == 0) return;
  for (int32_t k = at(joint_qd_start, j + 1) - 1; k >= at(joint_qd_start, j); --k) {
    add_read_adjoint(joint_qd_in, adj_qd_in, k, take_store_adjoint(joint_qd_out, adj_qd_out, k));
  }
  for (int32_t k = at(joint_q_start, j + 1) - 1; k >= at(joint_q_start, j); --k) {
    add_read_adjoint(joint_q_in, adj_q_in, k, take_store_adjoint(joint_q_out, adj_q_out, k));
  }
}

// The forward-kinematics walk from a task's start joint to the end of its articulation.
void eval_articulation_fk_with_velocity_conversion_from_joint(
    Tid t, const i32a&, const i32a& articulation_end, const i32a& start_articulation,
    const i32a& start_joint, const f32a& joint_q, const f32a& joint_qd, const i32a& joint_q_start,
    const i32a& joint_qd_start, const i32a& joint_type, const i32a& joint_parent,
    const i32a& joint_child, const xforma& joint_X_p, const xforma& joint_X_c,
    const vec3a& joint_axis, const i32a& joint_dof_dim, const vec3a& body_com, const xforma& body_q,
    const spva& body_qd) {
  const int32_t art = at(start_articulation, t.i());
  const int32_t first = at(start_joint, t.i());
  eval_single_articulation_fk_with_velocity_conversion(
      first, at(articulation_end, art), joint_q, joint_qd, joint_q_start, joint_qd_start,
      joint_type, joint_parent, joint_child, joint_X_p, joint_X_c, joint_axis, joint_dof_dim,
      body_com, body_q, body_qd);
}

// ---- FREE and DISTANCE bodies from their poses ----

void correct_free_distance_body_pose_from_world_twist(Tid t, const i32a& free_distance_joints,
                                                      const i32a& joint_child,
                                                      const vec3a& body_com,
                                                      const xforma& body_q_in, const spva& body_qd,
                                                      const xforma& body_q_out, float dt) {
  const int32_t b = at(joint_child, at(free_distance_joints, t.i()));
  at(body_q_out, b) =
      integrate_body_pose_from_com_twist(at(body_q_in, b), at(body_com, b), at(body_qd, b), dt);
}

// The seven coordinates of a FREE/DISTANCE joint from its bodies' world poses.
void reconstruct_free_distance_joint_q_from_body_pose(
    Tid t, const i32a& free_distance_joints, const i32a& joint_parent, const i32a& joint_child,
    const i32a& joint_q_start, const xforma& joint_X_p, const xforma& joint_X_c,
    const xforma& body_q, const f32a& joint_q) {
  const int32_t j = at(free_distance_joints, t.i());
  const int32_t parent = at(joint_parent, j), child = at(joint_child, j);
  const transform x_wpj = joint_parent_frame(j, parent, body_q, joint_X_p);
  const transform x_wcj = compose(at(body_q, child), at(joint_X_c, j));
  const int32_t s = at(joint_q_start, j);
  const vec3 d = rz::quat_rotate_inv(x_wpj.q, x_wcj.p - x_wpj.p);
  const quat r = rz::mul(rz::quat_inverse(x_wpj.q), x_wcj.q);
  for (int32_t k = 0; k < 3; ++k) at(joint_q, s + k) = d[static_cast<unsigned>(k)];
  for (int32_t k = 0; k < 4; ++k) at(joint_q, s + 3 + k) = r[static_cast<unsigned>(k)];
}

// ---- mimic joints ----

void reduce_mimic_forces(Tid t, const i32a& articulation_start, const i32a& articulation_end,
                         const i32a& joint_qd_start, const i32a& joint_mimic_joint,
                         const vec2a& joint_mimic_coeffs, const f32a& tau,
                         const f32a& reduced_tau) {
  const int32_t a = t.i();
  for (int32_t j = at(articulation_start, a); j < at(articulation_end, a); ++j) {
    const MimicMap m = mimic_map(j, joint_qd_start, joint_mimic_joint, joint_mimic_coeffs);
    for (int32_t k = 0; k < m.count; ++k)
      at(reduced_tau, m.target + k) += m.gain * at(tau, m.own + k);
  }
}
void reduce_mimic_forces_adj(Tid t, const i32a& articulation_start, const i32a& articulation_end,
                             const i32a& joint_qd_start, const i32a& joint_mimic_joint,
                             const vec2a& joint_mimic_coeffs, const f32a& tau,
                             const f32a& reduced_tau, const i32a&, const i32a&, const i32a&,
                             const i32a&, const vec2a& adj_coeffs, const f32a& adj_tau,
                             const f32a& adj_reduced_tau) {
  const int32_t a = t.i();
  for (int32_t j = at(articulation_end, a) - 1; j >= at(articulation_start, a); --j) {
    const MimicMap m = mimic_map(j, joint_qd_start, joint_mimic_joint, joint_mimic_coeffs);
    float gain_adjoint = 0.0f;
    for (int32_t k = m.count - 1; k >= 0; --k) {
      const float g = atomic_add_adjoint(reduced_tau, adj_reduced_tau, m.target + k);
      add_read_adjoint(tau, adj_tau, m.own + k, m.gain * g);
      gain_adjoint += at(tau, m.own + k) * g;
    }
    if (m.follower)
      add_read_adjoint(joint_mimic_coeffs, adj_coeffs, j, rz::vec2f(0.0f, gain_adjoint));
  }
}

void reduce_mimic_inertia(Tid t, const i32a& articulation_start, const i32a& articulation_end,
                          const i32a& mass_matrix_start, const i32a& articulation_dof_count,
                          const i32a& articulation_dof_start, const i32a& joint_qd_start,
                          const i32a& joint_mimic_joint, const vec2a& joint_mimic_coeffs,
                          const f32a& joint_armature, const f32a& mass_matrix,
                          const f32a& reduced_mass_matrix) {
  const int32_t a = t.i();
  const int32_t m0 = at(mass_matrix_start, a), n = at(articulation_dof_count, a);
  const int32_t d0 = at(articulation_dof_start, a);
  const int32_t start = at(articulation_start, a), end = at(articulation_end, a);
  for (int32_t i = start; i < end; ++i) {
    const MimicMap row = mimic_map(i, joint_qd_start, joint_mimic_joint, joint_mimic_coeffs);
    for (int32_t p = 0; p < row.count; ++p) {
      const int32_t u = row.own + p;
      for (int32_t j = start; j < end; ++j) {
        const MimicMap col = mimic_map(j, joint_qd_start, joint_mimic_joint, joint_mimic_coeffs);
        const float w = row.gain * col.gain;
        for (int32_t q = 0; q < col.count; ++q) {
          float v = at(mass_matrix, m0 + (u - d0) * n + (col.own + q - d0));
          if (col.own + q == u) v += at(joint_armature, u);
          at(reduced_mass_matrix, m0 + (row.target + p - d0) * n + (col.target + q - d0)) += w * v;
        }
      }
    }
  }
  for (int32_t i = start; i < end; ++i) {
    const MimicMap m = mimic_map(i, joint_qd_start, joint_mimic_joint, joint_mimic_coeffs);
    if (!m.follower) continue;
    for (int32_t p = 0; p < m.count; ++p) {
      const int32_t d = m.own + p - d0;
      at(reduced_mass_matrix, m0 + d * n + d) += 1.0f;
    }
  }
}

void expand_mimic_accelerations(Tid t, const i32a& joint_qd_start, const i32a& joint_mimic_joint,
                                const vec2a& joint_mimic_coeffs, const f32a& joint_qdd) {
  const int32_t j = t.i();
  const int32_t leader = at(joint_mimic_joint, j);
  if (leader < 0) return;
  const float c = at(joint_mimic_coeffs, j)[1];
  const int32_t s = at(joint_qd_start, j), count = at(joint_qd_start, j + 1) - s;
  const int32_t from = at(joint_qd_start, leader);
  for (int32_t k = 0; k < count; ++k) at(joint_qdd, s + k) = c * at(joint_qdd, from + k);
}
void expand_mimic_accelerations_adj(Tid t, const i32a& joint_qd_start,
                                    const i32a& joint_mimic_joint, const vec2a& joint_mimic_coeffs,
                                    const f32a& joint_qdd, const i32a&, const i32a&,
                                    const vec2a& adj_coeffs, const f32a& adj_qdd) {
  const int32_t j = t.i();
  const int32_t leader = at(joint_mimic_joint, j);
  if (leader < 0) return;
  const float c = at(joint_mimic_coeffs, j)[1];
  const int32_t s = at(joint_qd_start, j), count = at(joint_qd_start, j + 1) - s;
  const int32_t from = at(joint_qd_start, leader);
  float gain_adjoint = 0.0f;
  for (int32_t k = count - 1; k >= 0; --k) {
    const float g = take_store_adjoint(joint_qdd, adj_qdd, s + k);
    add_read_adjoint(joint_qdd, adj_qdd, from + k, c * g);
    gain_adjoint += at(joint_qdd, from + k) * g;
  }
  add_read_adjoint(joint_mimic_coeffs, adj_coeffs, j, rz::vec2f(0.0f, gain_adjoint));
}

template <class... Names>
std::vector<std::string> names(Names... n) {
  return {n...};
}

}  // namespace

// Threads that walk a whole articulation or matrix: weighed so that batches of a few hundred
// articulations split across the worker pool.
constexpr uint32_t kMatrixThreadWeight = 256;

const ArticulationKernels& articulation_kernels() {
  using rz::ArgAccess;
  using rz::register_kernel;
  const char* m = kArticulationModule;
  static const std::vector<std::string> kArticulationFkArgs =
      names("articulation_start", "articulation_end", "articulation_count", "articulation_mask",
            "articulation_indices", "joint_q", "joint_qd", "joint_q_start", "joint_qd_start",
            "joint_type", "joint_parent", "joint_child", "joint_X_p", "joint_X_c", "joint_axis",
            "joint_dof_dim", "body_com", "body_q", "body_qd");
  static const rz::KernelOptions kArticulationFkOptions = {
      .array_ndims = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 1, 1, 1},
      .access = {{"body_q", ArgAccess::READ_WRITE}, {"body_qd", ArgAccess::READ_WRITE}},
      .race_free = true,
      .pool_weight = kMatrixThreadWeight};
  static const ArticulationKernels kernels{
      register_kernel<compute_com_transforms, compute_com_transforms_adj>(
          m, "compute_com_transforms", names("body_com", "body_com_transform"),
          {.access = {{"body_com_transform", ArgAccess::WRITE}}, .race_free = true}),
      register_kernel<eval_rigid_fk, eval_rigid_fk_adj>(
          m, "eval_rigid_fk",
          names("articulation_start", "articulation_end", "joint_type", "joint_parent",
                "joint_child", "joint_q_start", "joint_qd_start", "joint_q", "joint_X_p",
                "joint_X_c", "body_com_transform", "joint_axis", "joint_dof_dim", "body_q",
                "body_q_com"),
          {.array_ndims = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 1, 1},
           .access = {{"body_q", ArgAccess::READ_WRITE}, {"body_q_com", ArgAccess::WRITE}},
           .race_free = true,
           .pool_weight = kMatrixThreadWeight}),
      register_kernel<eval_articulation_fk_with_velocity_conversion,
                      eval_articulation_fk_with_velocity_conversion_adj>(
          m, "eval_articulation_fk_with_velocity_conversion", kArticulationFkArgs,
          kArticulationFkOptions),
      register_kernel<eval_articulation_fk_from_public_joint_qd>(
          m, "eval_articulation_fk_from_public_joint_qd", kArticulationFkArgs,
          kArticulationFkOptions),
      register_kernel<integrate_generalized_joints, integrate_generalized_joints_adj>(
          m, "integrate_generalized_joints",
          names("joint_type", "joint_parent", "joint_child", "joint_q_start", "joint_qd_start",
                "joint_dof_dim", "joint_X_c", "body_com", "joint_q", "joint_qd", "joint_qdd", "dt",
                "joint_q_new", "joint_qd_new"),
          {.array_ndims = {1, 1, 1, 1, 1, 2, 1, 1, 1, 1, 1, 1, 1},
           .access = {{"joint_q_new", ArgAccess::WRITE}, {"joint_qd_new", ArgAccess::WRITE}},
           .race_free = true}),
      register_kernel<eval_rigid_id, eval_rigid_id_adj>(
          m, "eval_rigid_id",
          names("articulation_mask", "articulation_start", "articulation_end", "joint_type",
                "joint_parent", "joint_child", "joint_q_start", "joint_qd_start", "joint_q",
                "joint_qd", "joint_qdd", "joint_axis", "joint_dof_dim", "body_spatial_inertia",
                "body_q", "body_q_com", "joint_X_p", "body_world", "gravity", "body_velocity_com",
                "joint_motion_subspace", "body_reference_point", "body_spatial_inertia_world",
                "body_velocity", "body_bias_force", "body_acceleration"),
          {.array_ndims = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2,
                           1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
           .access = {{"body_velocity_com", ArgAccess::WRITE},
                      {"joint_motion_subspace", ArgAccess::READ_WRITE},
                      {"body_reference_point", ArgAccess::WRITE},
                      {"body_spatial_inertia_world", ArgAccess::WRITE},
                      {"body_velocity", ArgAccess::READ_WRITE},
                      {"body_bias_force", ArgAccess::WRITE},
                      {"body_acceleration", ArgAccess::READ_WRITE}},
           .race_free = true,
           .pool_weight = kMatrixThreadWeight}),
      register_kernel<compute_body_parent_f, compute_body_parent_f_adj>(
          m, "compute_body_parent_f",
          names("body_q", "body_reference_point", "force_term_a", "force_term_b", "force_term_c",
                "body_parent_f"),
          {.access = {{"body_parent_f", ArgAccess::WRITE}}, .race_free = true}),
      register_kernel<compute_spatial_inertia, compute_spatial_inertia_adj>(
          m, "compute_spatial_inertia", names("body_inertia", "body_mass", "body_spatial_inertia"),
          {.access = {{"body_spatial_inertia", ArgAccess::WRITE}}, .race_free = true}),
      register_kernel<eval_rigid_jacobian, eval_rigid_jacobian_adj>(
          m, "eval_rigid_jacobian",
          names("articulation_start", "articulation_end", "articulation_J_start", "joint_ancestor",
                "joint_qd_start", "joint_motion_subspace", "J"),
          {.access = {{"J", ArgAccess::WRITE}},
           .race_free = true,
           .pool_weight = kMatrixThreadWeight}),
      register_kernel<eval_rigid_mass, eval_rigid_mass_adj>(
          m, "eval_rigid_mass",
          names("articulation_start", "articulation_end", "articulation_M_start",
                "body_spatial_inertia_world", "M"),
          {.access = {{"M", ArgAccess::WRITE}},
           .race_free = true,
           .pool_weight = kMatrixThreadWeight}),
      register_kernel<eval_dense_solve_batched, eval_dense_solve_batched_adj>(
          m, "eval_dense_solve_batched",
          names("articulation_H_start", "articulation_H_rows", "articulation_dof_start", "H", "L",
                "b", "x", "tmp"),
          {.access = {{"x", ArgAccess::WRITE}, {"tmp", ArgAccess::WRITE}},
           .race_free = true,
           .pool_weight = kMatrixThreadWeight}),
      register_kernel<zero_kinematic_body_forces, zero_kinematic_body_forces_adj>(
          m, "zero_kinematic_body_forces", names("body_flags", "body_force"),
          {.access = {{"body_force", ArgAccess::WRITE}}, .race_free = true}),
      register_kernel<zero_kinematic_joint_qdd, zero_kinematic_joint_qdd_adj>(
          m, "zero_kinematic_joint_qdd",
          names("joint_child", "body_flags", "joint_qd_start", "joint_qdd"),
          {.access = {{"joint_qdd", ArgAccess::WRITE}}, .race_free = true}),
      register_kernel<convert_free_distance_joint_qd<1>, convert_free_distance_joint_qd_adj<1>>(
          m, "convert_free_distance_joint_qd_internal_to_public",
          names("joint_type", "joint_parent", "joint_child", "joint_qd_start", "joint_X_p",
                "body_q", "body_com", "joint_qd_in", "joint_qd_out"),
          {.access = {{"joint_qd_out", ArgAccess::WRITE}}, .race_free = true}),
      register_kernel<convert_free_distance_joint_qd<-1>, convert_free_distance_joint_qd_adj<-1>>(
          m, "convert_free_distance_joint_qd_public_to_internal",
          names("joint_type", "joint_parent", "joint_child", "joint_qd_start", "joint_X_p",
                "body_q", "body_com", "joint_qd_in", "joint_qd_out"),
          {.access = {{"joint_qd_out", ArgAccess::WRITE}}, .race_free = true}),
      register_kernel<convert_free_distance_joint_f_public_to_internal,
                      convert_free_distance_joint_f_public_to_internal_adj>(
          m, "convert_free_distance_joint_f_public_to_internal",
          names("joint_type", "joint_qd_start", "joint_f_in", "joint_f_out"),
          {.access = {{"joint_f_out", ArgAccess::WRITE}}, .race_free = true}),
      register_kernel<convert_free_distance_joint_f_internal_to_public,
                      convert_free_distance_joint_f_internal_to_public_adj>(
          m, "convert_free_distance_joint_f_internal_to_public",
          names("joint_type", "joint_parent", "joint_child", "joint_qd_start", "joint_articulation",
                "articulation_mask", "joint_X_p", "body_q", "body_q_com", "joint_f"),
          {.access = {{"joint_f", ArgAccess::READ_WRITE}}, .race_free = true}),
      register_kernel<eval_rigid_tau, eval_rigid_tau_adj>(
          m, "eval_rigid_tau",
          names("articulation_mask", "articulation_start", "articulation_end", "joint_type",
                "joint_parent", "joint_child", "joint_q_start", "joint_qd_start",
                "joint_target_q_start", "joint_dof_dim", "joint_target_q", "joint_target_qd",
                "joint_q", "joint_qd", "joint_f", "joint_target_ke", "joint_target_kd",
                "joint_limit_lower", "joint_limit_upper", "joint_limit_ke", "joint_limit_kd",
                "joint_damping", "joint_stiffness", "joint_rest_q", "joint_S_s", "body_q_com",
                "body_articulation_origin", "body_f_s", "body_f_ext", "body_ft_s", "tau"),
          {.array_ndims = {1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 1, 1, 1, 1, 1, 1,
                           1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
           .access = {{"body_f_ext", ArgAccess::READ_WRITE},
                      {"body_ft_s", ArgAccess::READ_WRITE},
                      {"tau", ArgAccess::WRITE}},
           .race_free = true,
           .pool_weight = kMatrixThreadWeight}),
      register_kernel<eval_dense_gemm_batched, eval_dense_gemm_batched_adj>(
          m, "eval_dense_gemm_batched",
          names("m", "n", "p", "transpose_a", "transpose_b", "a_start", "b_start", "c_start", "a",
                "b", "c"),
          {.access = {{"c", ArgAccess::WRITE}},
           .race_free = true,
           .pool_weight = kMatrixThreadWeight}),
      register_kernel<eval_dense_cholesky_batched, eval_dense_cholesky_batched_adj>(
          m, "eval_dense_cholesky_batched",
          names("a_start", "n", "regularization_start", "a", "regularization", "l"),
          {.access = {{"l", ArgAccess::WRITE}},
           .race_free = true,
           .pool_weight = kMatrixThreadWeight}),
      // Two such joints may share a child: threads run in order.
      register_kernel<accumulate_free_distance_joint_f_to_body_force,
                      accumulate_free_distance_joint_f_to_body_force_adj>(
          m, "accumulate_free_distance_joint_f_to_body_force",
          names("joint_type", "joint_child", "joint_qd_start", "joint_f", "body_f"),
          {.access = {{"body_f", ArgAccess::READ_WRITE}}}),
      register_kernel<convert_body_force_com_to_origin, convert_body_force_com_to_origin_adj>(
          m, "convert_body_force_com_to_origin", names("body_q", "body_X_com", "body_f"),
          {.access = {{"body_f", ArgAccess::READ_WRITE}}, .race_free = true}),
      register_kernel<copy_kinematic_joint_state, copy_kinematic_joint_state_adj>(
          m, "copy_kinematic_joint_state",
          names("joint_child", "body_flags", "joint_q_start", "joint_qd_start", "joint_q_in",
                "joint_qd_in", "joint_q_out", "joint_qd_out"),
          {.access = {{"joint_q_out", ArgAccess::WRITE}, {"joint_qd_out", ArgAccess::WRITE}},
           .race_free = true}),
      // Tasks may walk the same bodies: they run in order.
      register_kernel<eval_articulation_fk_with_velocity_conversion_from_joint,
                      eval_articulation_fk_with_velocity_conversion_from_joint_adj>(
          m, "eval_articulation_fk_with_velocity_conversion_from_joint",
          names("articulation_start", "articulation_end", "start_articulation", "start_joint",
                "joint_q", "joint_qd", "joint_q_start", "joint_qd_start", "joint_type",
                "joint_parent", "joint_child", "joint_X_p", "joint_X_c", "joint_axis",
                "joint_dof_dim", "body_com", "body_q", "body_qd"),
          {.array_ndims = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 1, 1, 1},
           .access = {{"body_q", ArgAccess::READ_WRITE}, {"body_qd", ArgAccess::READ_WRITE}}}),
      register_kernel<correct_free_distance_body_pose_from_world_twist,
                      correct_free_distance_body_pose_from_world_twist_adj>(
          m, "correct_free_distance_body_pose_from_world_twist",
          names("free_distance_joints", "joint_child", "body_com", "body_q_in", "body_qd",
                "body_q_out", "dt"),
          {.access = {{"body_q_out", ArgAccess::WRITE}}}),
      register_kernel<reconstruct_free_distance_joint_q_from_body_pose,
                      reconstruct_free_distance_joint_q_from_body_pose_adj>(
          m, "reconstruct_free_distance_joint_q_from_body_pose",
          names("free_distance_joints", "joint_parent", "joint_child", "joint_q_start", "joint_X_p",
                "joint_X_c", "body_q", "joint_q"),
          {.access = {{"joint_q", ArgAccess::WRITE}}}),
      // Followers add into their leaders' entries: threads per articulation own disjoint blocks.
      register_kernel<reduce_mimic_forces, reduce_mimic_forces_adj>(
          m, "reduce_mimic_forces",
          names("articulation_start", "articulation_end", "joint_qd_start", "joint_mimic_joint",
                "joint_mimic_coeffs", "tau", "reduced_tau"),
          {.access = {{"reduced_tau", ArgAccess::READ_WRITE}}, .race_free = true}),
      register_kernel<reduce_mimic_inertia, reduce_mimic_inertia_adj>(
          m, "reduce_mimic_inertia",
          names("articulation_start", "articulation_end", "mass_matrix_start",
                "articulation_dof_count", "articulation_dof_start", "joint_qd_start",
                "joint_mimic_joint", "joint_mimic_coeffs", "joint_armature", "mass_matrix",
                "reduced_mass_matrix"),
          {.access = {{"reduced_mass_matrix", ArgAccess::READ_WRITE}}, .race_free = true}),
      register_kernel<expand_mimic_accelerations, expand_mimic_accelerations_adj>(
          m, "expand_mimic_accelerations",
          names("joint_qd_start", "joint_mimic_joint", "joint_mimic_coeffs", "joint_qdd"),
          {.access = {{"joint_qdd", ArgAccess::READ_WRITE}}}),
  };
  return kernels;
}

}  // namespace rirura::native_kernels
