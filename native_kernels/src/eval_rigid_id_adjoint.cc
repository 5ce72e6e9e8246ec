// The adjoint of the outward pass of inverse dynamics (eval_rigid_id).
#include <cstdio>

#include "articulation_adjoint_entries.h"
#include "native_kernels/articulation/articulation_adjoints.h"

namespace rirura::native_kernels {
namespace {

// The column (p x R a, R a) of a rotation about a through frame f, and its adjoint.
void adj_angular_column(const transform& f, const vec3& axis, const spatial_vector& g,
                        transform& adj_f, vec3& adj_axis) {
  const vec3 w = rz::quat_rotate(f.q, axis);
  // w is the lower half of the column and also a factor of its upper half p x w, so g_w starts
  // from bottom(g) and adj_cross adds the second share. With p = (1,0,0), w = (0,0,1) the column
  // is (0,-1,0, 0,0,1). The rotation's adjoint must come last, since it needs the full g_w.
  vec3 g_w = bottom(g);
  adj_cross(f.p, w, top(g), adj_f.p, g_w);
  adj_quat_rotate(f.q, axis, g_w, adj_f.q, adj_axis);
}

// The column (R a, 0) of a translation along a, and its adjoint.
void adj_linear_column(const transform& f, const vec3& axis, const spatial_vector& g,
                       transform& adj_f, vec3& adj_axis) {
  // The lower half of this column is constantly zero, so bottom(g) has nowhere to go, and f.p gets
  // no share because a translation's column does not depend on where the frame sits.
  adj_quat_rotate(f.q, axis, top(g), adj_f.q, adj_axis);
}

// The adjoint of jcalc_motion: the forward values are recomputed (nothing is stored), each
// column's adjoint is taken from joint_S_s by the store rule and joined by its share of adj_v_j,
// and the adjoints flow into the axes, coordinates, rates and the frame x.
void adj_jcalc_motion(int32_t type, const vec3a& joint_axis, const f32a& joint_q, int32_t lin,
                      int32_t ang, const transform& x, const f32a& joint_qd, int32_t q_start,
                      int32_t qd_start, const spva& joint_S_s, const spatial_vector& adj_v_j,
                      const spatial_vector& adj_c_j, const vec3a& adj_axis, const f32a& adj_q,
                      const f32a& adj_qd, const spva& adj_S_s, transform& adj_x) {
  // A column s stored at d and scaled by joint_qd[d] into v_j: its adjoint, and the rate's.
  auto column_adjoint = [&](int32_t d, const spatial_vector& s) {
    // v_j contains s * qd, so the rate's share is the dot product of s with adj_v_j. The column
    // itself is used twice, once stored and once scaled into v_j, hence the sum returned below.
    add_read_adjoint(joint_qd, adj_qd, d, rz::dot(s, adj_v_j));
    return take_store_adjoint(joint_S_s, adj_S_s, d) + adj_v_j * at(joint_qd, d);
  };
  switch (type) {
    // One degree of freedom, with its axis, rate and column all at qd_start. adj_c_j is not used
    // here or in the ball, free and distance cases: the D6 case alone sends it on.
    case kPrismatic:
    case kRevolute: {
      const vec3 a = at(joint_axis, qd_start);
      const vec3 w = rz::quat_rotate(x.q, a);
      const spatial_vector s =
          type == kPrismatic ? spatial(w, vec3()) : spatial(rz::cross(x.p, w), w);
      const spatial_vector g = column_adjoint(qd_start, s);
      vec3 g_a;
      if (type == kPrismatic) {
        adj_linear_column(x, a, g, adj_x, g_a);
      } else {
        adj_angular_column(x, a, g, adj_x, g_a);
      }
      add_read_adjoint(joint_axis, adj_axis, qd_start, g_a);
      return;
    }
    case kBall:
      for (int32_t k = 2; k >= 0; --k) {
        vec3 e, unused;
        // The three ball columns turn about the frame's own unit axes, so k = 1 gives e = (0,1,0)
        // in slot qd_start + 1. They do not come from joint_axis, and the axis adjoint is dropped
        // into unused.
        e[static_cast<unsigned>(k)] = 1.0f;
        const vec3 w = rz::quat_rotate(x.q, e);
        const spatial_vector g = column_adjoint(qd_start + k, spatial(rz::cross(x.p, w), w));
        adj_angular_column(x, e, g, adj_x, unused);
      }
      return;
    case kFixed:
      return;
    case kFree:
    case kDistance: {
      // Here the columns carry back just the adjoints of their stored entries. The share of v_j is
      // left out, because v_j is handled below as one twist of all six rates; using column_adjoint
      // here as well would count it twice.
      for (int32_t k = 5; k >= 0; --k) {
        spatial_vector e, unused;
        e[static_cast<unsigned>(k)] = 1.0f;
        adj_transform_twist(x, e, take_store_adjoint(joint_S_s, adj_S_s, qd_start + k), adj_x,
                            unused);
      }
      spatial_vector local, adj_local;
      for (int32_t k = 0; k < 6; ++k) local[static_cast<unsigned>(k)] = at(joint_qd, qd_start + k);
      // v_j is the twist local moved by x, so a single call gives the frame's share and, in
      // adj_local, one adjoint for each of the six rates.
      adj_transform_twist(x, local, adj_v_j, adj_x, adj_local);
      for (int32_t k = 5; k >= 0; --k) {
        add_read_adjoint(joint_qd, adj_qd, qd_start + k, adj_local[static_cast<unsigned>(k)]);
      }
      return;
    }
    case kD6: {
      const int32_t lin_count = std::min(lin, 3);
      vec3 d, u;
      // d is the displacement along the linear axes and u its rate, both in the coordinates of the
      // joint frame. Both stay zero when there are no linear axes.
      for (int32_t k = 0; k < lin_count; ++k) {
        const vec3 a = at(joint_axis, qd_start + k);
        d += a * at(joint_q, q_start + k);
        u += a * at(joint_qd, qd_start + k);
      }
      // The angular axes pass through the point that the linear displacement has reached, with the
      // orientation unchanged. Their columns therefore use xa, while the linear columns further
      // down use x.
      const transform xa(x.p + rz::quat_rotate(x.q, d), x.q);
      // The angular entries follow the linear ones in both numberings. With qd_start = 6, q_start
      // = 7, lin = 2 and ang = 1, the linear rates are 6 and 7, j0 is 8 and c0 is 9.
      const int32_t j0 = qd_start + lin, c0 = q_start + lin;
      vec3 b[3], axes[3];
      int32_t count = 0;
      // For ang outside 1 to 3 count stays 0, so omega and bias_ang are zero, the angular loops do
      // nothing, and no angular axis, rate or coordinate receives an adjoint.
      if (ang >= 1 && ang <= 3) {
        count = ang;
        for (int32_t m = 0; m < count; ++m) b[m] = at(joint_axis, j0 + m);
      }
      if (count == 1) {
        axes[0] = b[0];
      } else if (count == 2) {
        // With two or three angular axes the directions depend on the leading angles: one angle is
        // passed for two axes and two for three. The last angle is never an input, which is why it
        // gets no adjoint below.
        transform_2d_rotational_axes(b[0], b[1], at(joint_q, c0), axes[0], axes[1]);
      } else if (count == 3) {
        transform_3d_rotational_axes(b[0], b[1], b[2], at(joint_q, c0), at(joint_q, c0 + 1),
                                     axes[0], axes[1], axes[2]);
      }
      float rates[3] = {0.0f, 0.0f, 0.0f};
      vec3 omega, bias_ang;
      for (int32_t m = 0; m < count; ++m) {
        rates[m] = at(joint_qd, j0 + m);
        omega += axes[m] * rates[m];
      }
      // bias_ang sums over the pairs m < n, which for three axes are (0,1), (0,2) and (1,2). It is
      // the velocity product that comes from axes turning while the joint moves.
      for (int32_t m = 0; m < count; ++m) {
        for (int32_t n = m + 1; n < count; ++n) {
          bias_ang += rz::cross(axes[m], axes[n]) * (rates[m] * rates[n]);
        }
      }
      // c_j = transform_twist(xa, (u x omega, bias_ang))
      transform adj_xa = zero_value<transform>();
      spatial_vector adj_local;
      // adj_xa starts to fill here and is added to by the angular columns further down, so it may
      // be passed on to x only after both.
      adj_transform_twist(xa, spatial(rz::cross(u, omega), bias_ang), adj_c_j, adj_xa, adj_local);
      vec3 adj_u, adj_omega, adj_axes[3];
      float adj_rates[3] = {0.0f, 0.0f, 0.0f};
      adj_cross(u, omega, top(adj_local), adj_u, adj_omega);
      // The pairs run in reverse: (1,2), (0,2), (0,1). A pair's term is c * rates[m] * rates[n],
      // so each rate's share is scaled by the other rate: with rates 2 and 3 and g = 0.5,
      // adj_rates[m] grows by 1.5 and adj_rates[n] by 1.
      for (int32_t m = count - 1; m >= 0; --m) {
        for (int32_t n = count - 1; n > m; --n) {
          const vec3 c = rz::cross(axes[m], axes[n]);
          adj_cross(axes[m], axes[n], bottom(adj_local) * (rates[m] * rates[n]), adj_axes[m],
                    adj_axes[n]);
          const float g = rz::dot(c, bottom(adj_local));
          adj_rates[m] += g * rates[n];
          adj_rates[n] += g * rates[m];
        }
      }
      for (int32_t m = count - 1; m >= 0; --m) {
        // An axis and its rate each have three uses: the bias pairs above, the sum omega, and the
        // column with its part of v_j. The shares are gathered in local variables, so
        // column_adjoint, which writes the rate's adjoint straight to adj_qd, is not used here.
        adj_axes[m] += adj_omega * rates[m];
        adj_rates[m] += rz::dot(adj_omega, axes[m]);
        const vec3 w = rz::quat_rotate(xa.q, axes[m]);
        const spatial_vector s = spatial(rz::cross(xa.p, w), w);
        adj_rates[m] += rz::dot(s, adj_v_j);
        const spatial_vector g =
            take_store_adjoint(joint_S_s, adj_S_s, j0 + m) + adj_v_j * rates[m];
        adj_angular_column(xa, axes[m], g, adj_xa, adj_axes[m]);
        add_read_adjoint(joint_qd, adj_qd, j0 + m, adj_rates[m]);
      }
      // A single axis was copied from joint_axis, so its adjoint goes straight there. For two or
      // three, the adjoints first pass back through the function that built the axes, which needs
      // adj_axes complete from the loop above.
      if (count == 1) {
        add_read_adjoint(joint_axis, adj_axis, j0, adj_axes[0]);
      } else if (count >= 2) {
        vec3 adj_b[3];
        float adj_s[2] = {0.0f, 0.0f};
        if (count == 2) {
          adj_transform_2d_rotational_axes(b[0], b[1], at(joint_q, c0), adj_axes[0], adj_axes[1],
                                           adj_b[0], adj_b[1], adj_s[0]);
        } else {
          adj_transform_3d_rotational_axes(b[0], b[1], b[2], at(joint_q, c0), at(joint_q, c0 + 1),
                                           adj_axes[0], adj_axes[1], adj_axes[2], adj_b[0],
                                           adj_b[1], adj_b[2], adj_s[0], adj_s[1]);
        }
        for (int32_t m = count - 1; m >= 0; --m) {
          add_read_adjoint(joint_axis, adj_axis, j0 + m, adj_b[m]);
        }
        // Two axes give one angle adjoint, three give two, hence the start at count - 2.
        for (int32_t m = count - 2; m >= 0; --m) add_read_adjoint(joint_q, adj_q, c0 + m, adj_s[m]);
      }
      // xa = (x.p + R d, x.q)
      vec3 adj_d;
      // x.p and x.q enter xa unchanged, so their adjoints are added as they are. R d also depends
      // on x.q and d, and that share comes from adj_xa.p through the rotation.
      adj_x.p += adj_xa.p;
      adj_x.q = adj_x.q + adj_xa.q;
      adj_quat_rotate(x.q, d, adj_xa.p, adj_x.q, adj_d);
      for (int32_t k = lin_count - 1; k >= 0; --k) {
        const int32_t dof = qd_start + k;
        const vec3 a = at(joint_axis, dof);
        const float qd = at(joint_qd, dof), q = at(joint_q, q_start + k);
        // The axis appears in u scaled by qd, in d scaled by q, and in its own column. With qd = 2
        // and q = 0.5 the first two give 2 adj_u + 0.5 adj_d; adj_linear_column adds the third
        // before g_a is written out.
        vec3 g_a = adj_u * qd + adj_d * q;
        add_read_adjoint(joint_qd, adj_qd, dof, rz::dot(adj_u, a));
        add_read_adjoint(joint_q, adj_q, q_start + k, rz::dot(adj_d, a));
        const vec3 w = rz::quat_rotate(x.q, a);
        adj_linear_column(x, a, column_adjoint(dof, spatial(w, vec3())), adj_x, g_a);
        add_read_adjoint(joint_axis, adj_axis, dof, g_a);
      }
      return;
    }
    // An unknown type prints a message and leaves the adjoint arrays and adj_x as they are.
    default:
      std::printf("jcalc_motion not implemented for joint type %d\n", type);
      return;
  }
}

// The arrays compute_link_velocity reads and writes (or their adjoints), in its order from
// joint_q on.
struct LinkArrays {
  // The members are references, so the struct owns nothing and must not outlive the arrays it is
  // built from. It is filled by position, and several neighbours share a type: swapping joint_q
  // and joint_qd in an initializer would still compile.
  const f32a &joint_q, &joint_qd, &joint_qdd;
  const vec3a& joint_axis;
  const spma& body_I_m;
  const xforma &body_q, &body_q_com, &joint_X_p;
  const vec3a& gravity;
  const spva &body_qd, &joint_S_s;
  const vec3a& body_articulation_origin;
  const spma& body_I_s;
  const spva &body_v_s, &body_f_s, &body_a_s;
};

// The adjoint of compute_link_velocity for joint i: its forward values are recomputed (the
// replayed jcalc_motion stores the joint's columns again), the adjoints of the child's stored
// entries are taken by the store rule, and everything flows back into the joint's inputs, the
// parent's velocity and acceleration, the child's inertia, pose and gravity, and adj_origin.
void adj_compute_link_velocity(int32_t i, const vec3& origin, const i32a& joint_type,
                               const i32a& joint_parent, const i32a& joint_child,
                               const i32a& joint_q_start, const i32a& joint_qd_start,
                               const i32a& joint_dof_dim, const i32a& body_world,
                               const LinkArrays& x, const LinkArrays& adj, vec3& adj_origin) {
  const int32_t type = at(joint_type, i), c = at(joint_child, i), parent = at(joint_parent, i);
  const int32_t q_start = at(joint_q_start, i), qd_start = at(joint_qd_start, i);
  const transform x_p = at(x.joint_X_p, i);
  // A negative parent means the joint hangs from the world: the parent pose is the identity, v_p
  // and a_p stay zero, and no parent adjoints are written further down.
  const transform parent_q = parent >= 0 ? at(x.body_q, parent) : transform::identity();
  transform frame = parent >= 0 ? compose(parent_q, x_p) : x_p;
  const int32_t lin = at(joint_dof_dim, i, 0), ang = at(joint_dof_dim, i, 1);
  // Positions are taken relative to origin, so the frame depends on it with a minus sign, which
  // returns as adj_origin -= g_frame.p near the end.
  frame.p = frame.p - origin;
  spatial_vector v_j, c_j;
  jcalc_motion(type, x.joint_axis, x.joint_q, lin, ang, frame, x.joint_qd, q_start, qd_start,
               x.joint_S_s, v_j, c_j);
  spatial_vector v_p, a_p;
  if (parent >= 0) {
    v_p = at(x.body_v_s, parent);
    a_p = at(x.body_a_s, parent);
  }
  const spatial_vector v = v_p + v_j;
  spatial_vector a = a_p + cross_motion(v, v_j) + c_j;
  const bool accelerations = has_data(x.joint_qdd);
  // An empty joint_qdd means no joint accelerations: dof_end equals qd_start and both loops over
  // the accelerations are empty. Otherwise joint_qd_start must have an entry after joint i, as
  // that marks the end of its range.
  const int32_t dof_end = accelerations ? at(joint_qd_start, i + 1) : qd_start;
  for (int32_t d = qd_start; d < dof_end; ++d) a = a + at(x.joint_S_s, d) * at(x.joint_qdd, d);
  const transform q_com = at(x.body_q_com, c);
  const vec3 r = q_com.p - origin;
  const transform moved(r, q_com.q);
  const spatial_matrix inertia_m = at(x.body_I_m, c);
  const spatial_matrix inertia = transform_spatial_inertia(moved, inertia_m);
  // The mass is read from entry (0,0) of the inertia, so its adjoint g_m is added to that same
  // entry before g_inertia_m is written out.
  const float m = inertia_m(0, 0);
  const int32_t world = at(body_world, c);
  const vec3 gravity = at(x.gravity, world);
  const vec3 mg = gravity * m;
  const spatial_vector momentum = inertia * v;

  // Stores in reverse: body_I_s, body_f_s, body_a_s, body_v_s, body_qd, the origin.
  spatial_matrix g_inertia = take_store_adjoint(x.body_I_s, adj.body_I_s, c);
  const spatial_vector g_f = take_store_adjoint(x.body_f_s, adj.body_f_s, c);
  spatial_vector g_a = take_store_adjoint(x.body_a_s, adj.body_a_s, c);
  spatial_vector g_v = take_store_adjoint(x.body_v_s, adj.body_v_s, c);
  const spatial_vector g_qd = take_store_adjoint(x.body_qd, adj.body_qd, c);
  // body_qd[c] = (v_l + v_w x r, v_w)
  vec3 g_vl = top(g_qd), g_vw = bottom(g_qd), g_r;
  // The stored linear velocity is that of the centre of mass: for v_w = (0,0,2) and r = (1,0,0)
  // the shift v_w x r is (0,2,0). So v_w has a share from the shift on top of its direct one, and
  // r gets its first share.
  adj_cross(bottom(v), r, top(g_qd), g_vw, g_r);
  g_v += spatial(g_vl, g_vw);
  // f = I a + v x_f (I v) - (mg, r x mg)
  spatial_vector g_momentum;
  adj_mul(inertia, a, g_f, g_inertia, g_a);
  // adj_cross_force must run before the second adj_mul, because it produces the g_momentum that
  // the multiplication sends on to the inertia and v.
  adj_cross_force(v, momentum, g_f, g_v, g_momentum);
  adj_mul(inertia, v, g_momentum, g_inertia, g_v);
  // The weight is subtracted from f, hence the minus signs. mg enters both as a force and through
  // its moment r x mg, and both shares must be in g_mg before it is split between mass and
  // gravity.
  vec3 g_mg = -top(g_f);
  adj_cross(r, mg, -bottom(g_f), g_r, g_mg);
  float g_m = rz::dot(g_mg, gravity);
  add_read_adjoint(x.gravity, adj.gravity, world, g_mg * m);
  // I_s = transform_spatial_inertia((r, q_com.q), I_m)
  transform g_moved = zero_value<transform>();
  spatial_matrix g_inertia_m;
  adj_transform_spatial_inertia(moved, inertia_m, g_inertia, g_moved, g_inertia_m);
  g_inertia_m(0, 0) += g_m;
  add_read_adjoint(x.body_I_m, adj.body_I_m, c, g_inertia_m);
  // r has three uses: the velocity shift, the moment of the weight and the inertia's position.
  // Since r = q_com.p - origin, the total goes to q_com.p with a plus sign and to the origin with
  // a minus.
  g_r += g_moved.p;
  transform g_q_com = zero_value<transform>();
  g_q_com.p = g_r;
  g_q_com.q = g_moved.q;
  add_read_adjoint(x.body_q_com, adj.body_q_com, c, g_q_com);
  adj_origin -= g_r;
  adj_origin += take_store_adjoint(x.body_articulation_origin, adj.body_articulation_origin, c);
  // a += S_d qdd_d
  for (int32_t d = dof_end - 1; d >= qd_start; --d) {
    add_read_adjoint(x.joint_S_s, adj.joint_S_s, d, g_a * at(x.joint_qdd, d));
    add_read_adjoint(x.joint_qdd, adj.joint_qdd, d, rz::dot(at(x.joint_S_s, d), g_a));
  }
  // a = a_p + v x_m v_j + c_j, v = v_p + v_j
  spatial_vector g_v_j;
  // g_v becomes final here, with this last use of v. Only then may it be passed on to v_j and to
  // the parent, as v is their sum.
  adj_cross_motion(v, v_j, g_a, g_v, g_v_j);
  g_v_j += g_v;
  if (parent >= 0) {
    add_read_adjoint(x.body_v_s, adj.body_v_s, parent, g_v);
    add_read_adjoint(x.body_a_s, adj.body_a_s, parent, g_a);
  }
  transform g_frame = zero_value<transform>();
  // c_j is added to a with weight one, so g_a serves as its adjoint unchanged.
  adj_jcalc_motion(type, x.joint_axis, x.joint_q, lin, ang, frame, x.joint_qd, q_start, qd_start,
                   x.joint_S_s, g_v_j, g_a, adj.joint_axis, adj.joint_q, adj.joint_qd,
                   adj.joint_S_s, g_frame);
  adj_origin -= g_frame.p;
  if (parent >= 0) {
    transform g_parent = zero_value<transform>(), g_x_p = zero_value<transform>();
    adj_compose(parent_q, x_p, g_frame, g_parent, g_x_p);
    add_read_adjoint(x.body_q, adj.body_q, parent, g_parent);
    add_read_adjoint(x.joint_X_p, adj.joint_X_p, i, g_x_p);
  } else {
    add_read_adjoint(x.joint_X_p, adj.joint_X_p, i, g_frame);
  }
}

}  // namespace

// Joints from last to first: each joint's outward step is replayed (the child's entries are
// stored again from the parent's stored velocity and acceleration) and then its adjoint taken;
// the reference point's adjoint, gathered over the joints, goes to the root child's centre of
// mass when the root joint is FREE or DISTANCE.
void eval_rigid_id_adj(Tid t, const boola& articulation_mask, const i32a& articulation_start,
                       const i32a& articulation_end, const i32a& joint_type,
                       const i32a& joint_parent, const i32a& joint_child, const i32a& joint_q_start,
                       const i32a& joint_qd_start, const f32a& joint_q, const f32a& joint_qd,
                       const f32a& joint_qdd, const vec3a& joint_axis, const i32a& joint_dof_dim,
                       const spma& body_spatial_inertia, const xforma& body_q,
                       const xforma& body_q_com, const xforma& joint_X_p, const i32a& body_world,
                       const vec3a& gravity, const spva& body_velocity_com,
                       const spva& joint_motion_subspace, const vec3a& body_reference_point,
                       const spma& body_spatial_inertia_world, const spva& body_velocity,
                       const spva& body_bias_force, const spva& body_acceleration, const boola&,
                       const i32a&, const i32a&, const i32a&, const i32a&, const i32a&, const i32a&,
                       const i32a&, const f32a& adj_q, const f32a& adj_qd, const f32a& adj_qdd,
                       const vec3a& adj_axis, const i32a&, const spma& adj_inertia,
                       const xforma& adj_body_q, const xforma& adj_q_com, const xforma& adj_X_p,
                       const i32a&, const vec3a& adj_gravity, const spva& adj_velocity_com,
                       const spva& adj_motion_subspace, const vec3a& adj_reference_point,
                       const spma& adj_inertia_world, const spva& adj_velocity,
                       const spva& adj_bias_force, const spva& adj_acceleration) {
  const int32_t a = t.i();
  if (has_data(articulation_mask) && !at(articulation_mask, a)) return;
  const int32_t start = at(articulation_start, a), end = at(articulation_end, a);
  // The test start < end comes first so that an empty articulation does not read a joint that is
  // not its own.
  const bool free_root = start < end && is_free_or_distance(at(joint_type, start));
  const vec3 origin = free_root ? at(body_q_com, at(joint_child, start)).p : vec3();
  const LinkArrays x{joint_q,
                     joint_qd,
                     joint_qdd,
                     joint_axis,
                     body_spatial_inertia,
                     body_q,
                     body_q_com,
                     joint_X_p,
                     gravity,
                     body_velocity_com,
                     joint_motion_subspace,
                     body_reference_point,
                     body_spatial_inertia_world,
                     body_velocity,
                     body_bias_force,
                     body_acceleration};
  const LinkArrays adj{adj_q,
                       adj_qd,
                       adj_qdd,
                       adj_axis,
                       adj_inertia,
                       adj_body_q,
                       adj_q_com,
                       adj_X_p,
                       adj_gravity,
                       adj_velocity_com,
                       adj_motion_subspace,
                       adj_reference_point,
                       adj_inertia_world,
                       adj_velocity,
                       adj_bias_force,
                       adj_acceleration};
  vec3 adj_origin;
  for (int32_t j = end - 1; j >= start; --j) {
    // The parent's entries must still hold the forward values at this point, and they do, since
    // this walk replays a parent only after its children.
    compute_link_velocity(j, origin, joint_type, joint_parent, joint_child, joint_q_start,
                          joint_qd_start, joint_q, joint_qd, joint_qdd, joint_axis, joint_dof_dim,
                          body_spatial_inertia, body_q, body_q_com, joint_X_p, body_world, gravity,
                          body_velocity_com, joint_motion_subspace, body_reference_point,
                          body_spatial_inertia_world, body_velocity, body_bias_force,
                          body_acceleration);
    adj_compute_link_velocity(j, origin, joint_type, joint_parent, joint_child, joint_q_start,
                              joint_qd_start, joint_dof_dim, body_world, x, adj, adj_origin);
  }
  // For other roots the origin is the constant zero and adj_origin is dropped. For a free root,
  // the root child's r is its own centre minus itself, so the share it added to body_q_com inside
  // the loop is cancelled by its part of adj_origin here.
  if (free_root) {
    add_read_adjoint(body_q_com, adj_q_com, at(joint_child, start), position_adjoint(adj_origin));
  }
}

}  // namespace rirura::native_kernels
