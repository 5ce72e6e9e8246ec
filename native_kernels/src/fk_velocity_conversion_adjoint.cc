// The adjoint of forward kinematics with the velocity conversion, for whole articulations
// (eval_articulation_fk_with_velocity_conversion) and for articulation tails
// (eval_articulation_fk_with_velocity_conversion_from_joint).
#include "articulation_adjoint_entries.h"
#include "native_kernels/articulation/articulation_adjoints.h"

namespace rirura::native_kernels {
namespace {

// Joints from last to first; body_q and body_qd hold what the forward walk stored (the entries
// replay it first). Each child's stored pose and velocity adjoints are taken by the store rule and
// flow into the coordinates, rates, axes, joint frames, centres of mass and the parent's pose and
// velocity, whose adjoints are complete when the walk reaches the parent's own joint.
void adj_eval_single_articulation_fk_with_velocity_conversion(
    int32_t start, int32_t end, const f32a& joint_q, const f32a& joint_qd,
    const i32a& joint_q_start, const i32a& joint_qd_start, const i32a& joint_type,
    const i32a& joint_parent, const i32a& joint_child, const xforma& joint_X_p,
    const xforma& joint_X_c, const vec3a& joint_axis, const i32a& joint_dof_dim,
    const vec3a& body_com, const xforma& body_q, const spva& body_qd, const f32a& adj_q,
    const f32a& adj_qd, const xforma& adj_X_p, const xforma& adj_X_c, const vec3a& adj_axis,
    const vec3a& adj_com, const xforma& adj_body_q, const spva& adj_body_qd) {
  for (int32_t j = end - 1; j >= start; --j) {
    const int32_t type = at(joint_type, j), parent = at(joint_parent, j),
                  child = at(joint_child, j);
    const int32_t q_start = at(joint_q_start, j), qd_start = at(joint_qd_start, j);
    const int32_t lin = at(joint_dof_dim, j, 0), ang = at(joint_dof_dim, j, 1);
    // The forward values are rebuilt as a chain of poses: parent, joint frame x_pw, moved joint
    // x_jw, then child x_c. The adjoints below run along the same chain from the child's end.
    const transform x_j = jcalc_transform(type, joint_axis, qd_start, lin, ang, joint_q, q_start);
    vec3 v_lin, v_ang;
    joint_velocity(type, joint_axis, joint_q, joint_qd, q_start, qd_start, lin, ang, v_lin, v_ang);
    const transform x_p = at(joint_X_p, j), x_ci = inverse(at(joint_X_c, j));
    const transform parent_q = parent >= 0 ? at(body_q, parent) : transform::identity();
    const transform x_pw = parent >= 0 ? compose(parent_q, x_p) : x_p;
    const transform x_jw = compose(x_pw, x_j);
    const transform x_c = compose(x_jw, x_ci);
    const vec3 o = x_c.p;
    // For a root these stay zero. With a parent, parent_v is the velocity of its centre of mass
    // c_p, not of its frame origin, which is why c_p is needed as the base of the lever arm below.
    vec3 w, c_p, parent_v;
    if (parent >= 0) {
      const spatial_vector parent_qd = at(body_qd, parent);
      c_p = parent_q.p + rz::quat_rotate(parent_q.q, at(body_com, parent));
      w = bottom(parent_qd);
      parent_v = top(parent_qd);
    }
    const bool free = is_free_or_distance(type);
    const vec3 w_j = rz::quat_rotate(x_pw.q, v_ang);
    const vec3 w_c = w + w_j;
    const vec3 com_child = at(body_com, child);
    const vec3 r_c = rz::quat_rotate(x_c.q, com_child);

    // body_qd[child] = (v + v_j + w_c x r_c, w_c), body_q[child] = x_c
    const spatial_vector g_qd = take_store_adjoint(body_qd, adj_body_qd, child);
    transform g_xc = take_store_adjoint(body_q, adj_body_q, child);
    // v and v_j are added to give the child's linear velocity, so both start from the same
    // adjoint. w_c is stored directly and also multiplies r_c, so g_wc begins with the stored part
    // and adj_cross adds the other.
    const vec3 g_v = top(g_qd), g_vj = top(g_qd);
    vec3 g_wc = bottom(g_qd), g_rc, g_com_child;
    adj_cross(w_c, r_c, top(g_qd), g_wc, g_rc);
    adj_quat_rotate(x_c.q, com_child, g_rc, g_xc.q, g_com_child);
    add_read_adjoint(body_com, adj_com, child, g_com_child);
    // w_c = w + w_j, so both take a copy of g_wc. The copy must follow the adj_cross above, or the
    // share through r_c would be lost.
    vec3 g_w = g_wc, g_wj = g_wc, g_o, g_vlin, g_vang;
    transform g_xpw = zero_value<transform>(), g_xjw = zero_value<transform>();
    // Both cases are w_j crossed with an arm that ends at o, as p x w_j = -(w_j x p). They differ
    // in where the arm starts: at x_pw.p for free and distance joints, at the moved joint origin
    // x_jw.p for the others. For w_j = (0,0,2) and an arm of (1,0,0) the term is (0,2,0).
    if (free) {
      // v_j = R v_lin + p x w_j + w_j x o
      adj_cross(x_pw.p, w_j, g_vj, g_xpw.p, g_wj);
      adj_cross(w_j, o, g_vj, g_wj, g_o);
    } else {
      // v_j = R v_lin + w_j x (o - x_jw.p)
      vec3 g_d;
      adj_cross(w_j, o - x_jw.p, g_vj, g_wj, g_d);
      g_o += g_d;
      g_xjw.p -= g_d;
    }
    adj_quat_rotate(x_pw.q, v_lin, g_vj, g_xpw.q, g_vlin);
    // This needs g_wj complete, so it comes after the branch above, which adds the shares of the
    // cross products.
    adj_quat_rotate(x_pw.q, v_ang, g_wj, g_xpw.q, g_vang);
    transform g_parent_q = zero_value<transform>();
    if (parent >= 0) {
      // v = parent_v + w x (o - c_p), c_p = parent_q.p + rotate(parent_q.q, com[parent])
      vec3 g_e, g_com_parent;
      // The parent's rotation carries the child origin along the arm o - c_p. Its adjoint g_e goes
      // to o with a plus sign and to c_p with a minus, and from c_p on to the parent's position,
      // orientation and centre of mass.
      adj_cross(w, o - c_p, g_v, g_w, g_e);
      g_o += g_e;
      g_parent_q.p -= g_e;
      adj_quat_rotate(parent_q.q, at(body_com, parent), -g_e, g_parent_q.q, g_com_parent);
      add_read_adjoint(body_com, adj_com, parent, g_com_parent);
      add_read_adjoint(body_qd, adj_body_qd, parent, spatial(g_v, g_w));
    }
    // o is x_c.p, so what the velocity terms gathered in g_o belongs to the child's pose. It must
    // be joined before adj_compose below passes g_xc on.
    g_xc.p += g_o;
    // x_c = x_jw * inverse(X_c), x_jw = x_pw * x_j
    transform g_ci = zero_value<transform>(), g_xj = zero_value<transform>();
    transform g_X_c = zero_value<transform>();
    // g_xjw may already hold the -g_d of the velocity term, and g_xpw the shares of the rotated
    // joint velocity. The composition adjoints add to these, so pose and velocity paths go on
    // together.
    adj_compose(x_jw, x_ci, g_xc, g_xjw, g_ci);
    adj_inverse(at(joint_X_c, j), g_ci, g_X_c);
    add_read_adjoint(joint_X_c, adj_X_c, j, g_X_c);
    adj_compose(x_pw, x_j, g_xjw, g_xpw, g_xj);
    // The coordinates and axes feed both the joint's pose and its velocity. The two calls
    // therefore add to the same adj_axis and adj_q, while adj_qd is reached through the velocity
    // call alone.
    adj_jcalc_transform(type, joint_axis, qd_start, lin, ang, joint_q, q_start, g_xj, adj_axis,
                        adj_q);
    adj_joint_velocity(type, joint_axis, joint_q, joint_qd, q_start, qd_start, lin, ang, g_vlin,
                       g_vang, adj_axis, adj_q, adj_qd);
    if (parent >= 0) {
      transform g_x_p = zero_value<transform>();
      // g_parent_q already carries the velocity shares from the lever arm, so the parent's pose
      // adjoint is written once, after this call has added the share of the pose chain.
      adj_compose(parent_q, x_p, g_xpw, g_parent_q, g_x_p);
      add_read_adjoint(joint_X_p, adj_X_p, j, g_x_p);
      add_read_adjoint(body_q, adj_body_q, parent, g_parent_q);
    } else {
      // The root frame is x_p itself, so g_xpw is its adjoint with no composition to undo.
      add_read_adjoint(joint_X_p, adj_X_p, j, g_xpw);
    }
  }
}

// The forward walk again (it stores body_q and body_qd), then its adjoint.
void fk_with_velocity_conversion_adj(int32_t start, int32_t end, f32a joint_q, f32a joint_qd,
                                     i32a joint_q_start, i32a joint_qd_start, i32a joint_type,
                                     i32a joint_parent, i32a joint_child, xforma joint_X_p,
                                     xforma joint_X_c, vec3a joint_axis, i32a joint_dof_dim,
                                     vec3a body_com, xforma body_q, spva body_qd, f32a adj_q,
                                     f32a adj_qd, xforma adj_X_p, xforma adj_X_c, vec3a adj_axis,
                                     vec3a adj_com, xforma adj_body_q, spva adj_body_qd) {
  // The replay must come first: the adjoint walk reads the parents' poses and velocities from
  // body_q and body_qd, and they have to match the joint coordinates and rates passed in.
  eval_single_articulation_fk_with_velocity_conversion(
      start, end, joint_q, joint_qd, joint_q_start, joint_qd_start, joint_type, joint_parent,
      joint_child, joint_X_p, joint_X_c, joint_axis, joint_dof_dim, body_com, body_q, body_qd);
  adj_eval_single_articulation_fk_with_velocity_conversion(
      start, end, joint_q, joint_qd, joint_q_start, joint_qd_start, joint_type, joint_parent,
      joint_child, joint_X_p, joint_X_c, joint_axis, joint_dof_dim, body_com, body_q, body_qd,
      adj_q, adj_qd, adj_X_p, adj_X_c, adj_axis, adj_com, adj_body_q, adj_body_qd);
}

}  // namespace

// Runs one articulation per thread index. The unnamed parameters are the adjoint slots of the
// integer and mask inputs, which carry no derivative but keep their place in the argument order.
void eval_articulation_fk_with_velocity_conversion_adj(
    Tid t, const i32a& articulation_start, const i32a& articulation_end, int32_t articulation_count,
    const boola& articulation_mask, const i32a& articulation_indices, const f32a& joint_q,
    const f32a& joint_qd, const i32a& joint_q_start, const i32a& joint_qd_start,
    const i32a& joint_type, const i32a& joint_parent, const i32a& joint_child,
    const xforma& joint_X_p, const xforma& joint_X_c, const vec3a& joint_axis,
    const i32a& joint_dof_dim, const vec3a& body_com, const xforma& body_q, const spva& body_qd,
    const i32a&, const i32a&, int32_t, const boola&, const i32a&, const f32a& adj_q,
    const f32a& adj_qd, const i32a&, const i32a&, const i32a&, const i32a&, const i32a&,
    const xforma& adj_X_p, const xforma& adj_X_c, const vec3a& adj_axis, const i32a&,
    const vec3a& adj_com, const xforma& adj_body_q, const spva& adj_body_qd) {
  // With an index list, the thread index selects an entry of the list; without one it is the
  // articulation itself. The range test precedes the mask because the mask is indexed by a: with a
  // count of 4, entries of -1 or 4 are skipped before that read.
  const int32_t a = has_data(articulation_indices) ? at(articulation_indices, t.i()) : t.i();
  if (a < 0 || a >= articulation_count) return;
  if (has_data(articulation_mask) && !at(articulation_mask, a)) return;
  fk_with_velocity_conversion_adj(at(articulation_start, a), at(articulation_end, a), joint_q,
                                  joint_qd, joint_q_start, joint_qd_start, joint_type, joint_parent,
                                  joint_child, joint_X_p, joint_X_c, joint_axis, joint_dof_dim,
                                  body_com, body_q, body_qd, adj_q, adj_qd, adj_X_p, adj_X_c,
                                  adj_axis, adj_com, adj_body_q, adj_body_qd);
}

// Covers the joints from a given one to the end of its articulation. Bodies before that joint are
// not replayed, so their body_q and body_qd must already be valid. Their adjoints receive the
// tail's shares and keep them, as this walk does not reach the joints that own them.
void eval_articulation_fk_with_velocity_conversion_from_joint_adj(
    Tid t, const i32a&, const i32a& articulation_end, const i32a& start_articulation,
    const i32a& start_joint, const f32a& joint_q, const f32a& joint_qd, const i32a& joint_q_start,
    const i32a& joint_qd_start, const i32a& joint_type, const i32a& joint_parent,
    const i32a& joint_child, const xforma& joint_X_p, const xforma& joint_X_c,
    const vec3a& joint_axis, const i32a& joint_dof_dim, const vec3a& body_com, const xforma& body_q,
    const spva& body_qd, const i32a&, const i32a&, const i32a&, const i32a&, const f32a& adj_q,
    const f32a& adj_qd, const i32a&, const i32a&, const i32a&, const i32a&, const i32a&,
    const xforma& adj_X_p, const xforma& adj_X_c, const vec3a& adj_axis, const i32a&,
    const vec3a& adj_com, const xforma& adj_body_q, const spva& adj_body_qd) {
  // Both lists are indexed by the thread: one gives the articulation, the other its first joint.
  // If that articulation ends at 10 and the first joint is 7, the replay runs 7, 8, 9 and the
  // adjoint 9, 8, 7.
  const int32_t art = at(start_articulation, t.i());
  const int32_t first = at(start_joint, t.i());
  fk_with_velocity_conversion_adj(first, at(articulation_end, art), joint_q, joint_qd,
                                  joint_q_start, joint_qd_start, joint_type, joint_parent,
                                  joint_child, joint_X_p, joint_X_c, joint_axis, joint_dof_dim,
                                  body_com, body_q, body_qd, adj_q, adj_qd, adj_X_p, adj_X_c,
                                  adj_axis, adj_com, adj_body_q, adj_body_qd);
}

}  // namespace rirura::native_kernels
