// The adjoints of the FREE/DISTANCE pose kernels: the body pose step from the public twist
// (correct_free_distance_body_pose_from_world_twist) and the joint coordinates rebuilt from the
// body poses (reconstruct_free_distance_joint_q_from_body_pose).
#include "articulation_adjoint_entries.h"
#include "native_kernels/articulation/articulation_adjoints.h"

namespace rirura::native_kernels {
namespace {

// The adjoint of integrate_body_pose_from_com_twist along the branch its normalisation took: a
// substituted identity passes no rotation gradient back.
void adj_integrate_body_pose_from_com_twist(const transform& x, const vec3& com,
                                            const spatial_vector& twist, float dt, transform& adj_x,
                                            vec3& adj_com, spatial_vector& adj_twist, float& adj_dt,
                                            const transform& adj_result) {
  const transform out = integrate_body_pose_from_com_twist(x, com, twist, dt);
  // p' = (c + v dt) - rotate(q', com)
  const vec3 g_c = adj_result.p;
  quat g_q = adj_result.q;
  adj_quat_rotate(out.q, com, -adj_result.p, g_q, adj_com);
  vec3 g_v = top(adj_twist) + adj_result.p * dt, g_w = bottom(adj_twist);
  adj_dt += rz::dot(top(twist), adj_result.p);
  // q' = normalise(q + (dt/2) (w, 0) q), c = p + rotate(q, com)
  adj_integrate_rotation(x.q, bottom(twist), dt, g_q, adj_x.q, g_w, adj_dt);
  adj_x.p += g_c;
  adj_quat_rotate(x.q, com, g_c, adj_x.q, adj_com);
  adj_twist = spatial(g_v, g_w);
}

}  // namespace

// The adjoint of dt is formed per thread and, as for every scalar, not written back.
void correct_free_distance_body_pose_from_world_twist_adj(
    Tid t, const i32a& free_distance_joints, const i32a& joint_child, const vec3a& body_com,
    const xforma& body_q_in, const spva& body_qd, const xforma& body_q_out, float dt, const i32a&,
    const i32a&, const vec3a& adj_com, const xforma& adj_q_in, const spva& adj_qd,
    const xforma& adj_q_out, float) {
  const int32_t b = at(joint_child, at(free_distance_joints, t.i()));
  const transform x = at(body_q_in, b);
  const vec3 com = at(body_com, b);
  const spatial_vector twist = at(body_qd, b);
  const transform g = take_store_adjoint(body_q_out, adj_q_out, b);
  transform g_x = zero_value<transform>();
  vec3 g_com;
  spatial_vector g_twist;
  float g_dt = 0.0f;
  adj_integrate_body_pose_from_com_twist(x, com, twist, dt, g_x, g_com, g_twist, g_dt, g);
  add_read_adjoint(body_q_in, adj_q_in, b, g_x);
  add_read_adjoint(body_com, adj_com, b, g_com);
  add_read_adjoint(body_qd, adj_qd, b, g_twist);
}

// The seven stored coordinates' adjoints (taken from the last down) flow through
// d = rotate_inv(q_wpj, p_wcj - p_wpj) and r = conj(q_wpj) q_wcj into X_c, the child's pose, the
// parent's pose and X_p, in that order.
void reconstruct_free_distance_joint_q_from_body_pose_adj(
    Tid t, const i32a& free_distance_joints, const i32a& joint_parent, const i32a& joint_child,
    const i32a& joint_q_start, const xforma& joint_X_p, const xforma& joint_X_c,
    const xforma& body_q, const f32a& joint_q, const i32a&, const i32a&, const i32a&, const i32a&,
    const xforma& adj_X_p, const xforma& adj_X_c, const xforma& adj_body_q,
    const f32a& adj_joint_q) {
  const int32_t j = at(free_distance_joints, t.i());
  const int32_t parent = at(joint_parent, j), child = at(joint_child, j);
  const transform x_p = at(joint_X_p, j);
  const transform parent_q = parent >= 0 ? at(body_q, parent) : transform::identity();
  const transform x_wpj = parent >= 0 ? compose(parent_q, x_p) : x_p;
  const transform child_q = at(body_q, child), x_c = at(joint_X_c, j);
  const transform x_wcj = compose(child_q, x_c);
  const int32_t s = at(joint_q_start, j);
  quat g_r;
  vec3 g_d;
  for (int32_t k = 3; k >= 0; --k)
    g_r[static_cast<unsigned>(k)] = take_store_adjoint(joint_q, adj_joint_q, s + 3 + k);
  for (int32_t k = 2; k >= 0; --k)
    g_d[static_cast<unsigned>(k)] = take_store_adjoint(joint_q, adj_joint_q, s + k);
  transform g_wpj = zero_value<transform>(), g_wcj = zero_value<transform>();
  quat g_conj(0, 0, 0, 0);
  adj_quat_mul(rz::quat_inverse(x_wpj.q), x_wcj.q, g_r, g_conj, g_wcj.q);
  g_wpj.q = rz::quat_inverse(g_conj);
  vec3 g_e;
  adj_quat_rotate_inv(x_wpj.q, x_wcj.p - x_wpj.p, g_d, g_wpj.q, g_e);
  g_wcj.p += g_e;
  g_wpj.p -= g_e;
  transform g_child = zero_value<transform>(), g_x_c = zero_value<transform>();
  adj_compose(child_q, x_c, g_wcj, g_child, g_x_c);
  add_read_adjoint(joint_X_c, adj_X_c, j, g_x_c);
  add_read_adjoint(body_q, adj_body_q, child, g_child);
  if (parent >= 0) {
    transform g_parent = zero_value<transform>(), g_x_p = zero_value<transform>();
    adj_compose(parent_q, x_p, g_wpj, g_parent, g_x_p);
    add_read_adjoint(body_q, adj_body_q, parent, g_parent);
    add_read_adjoint(joint_X_p, adj_X_p, j, g_x_p);
  } else {
    add_read_adjoint(joint_X_p, adj_X_p, j, g_wpj);
  }
}

}  // namespace rirura::native_kernels
