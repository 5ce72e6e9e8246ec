/*
 * Computes clamped proportional-derivative joint forces with matching reverse-mode gradients, and
 * adjusts sphere contact points and rolling motion. The forward and adjoint kernels of a drive
 * share one helper, so the gradient is routed through the same intermediate values that produced
 * the force. The contact kernels have no adjoint and edit their arrays in place, skipping contacts
 * past the active count. The last function registers the kernels and declares which arguments they
 * write.
 */
#include "native_kernels/articulation/drive_kernels.h"

#include <cmath>

#include "native_kernels/articulation/articulation_math.h"

namespace rirura::native_kernels {
namespace {

using rz::Tid;

// ---- PD drive behind a free base ----

// The base's 7 coordinates and 6 velocity entries come first and are not driven.
constexpr int32_t kBaseCoords = 7;
constexpr int32_t kBaseDofs = 6;

// Keeps both stages of the clamp because the adjoint needs to know whether the lower bound
// replaced the raw value before the upper bound was tested.
struct BaseDrive {
  float f;  // the PD value
  float g;  // after the lower clamp
};

// Computes the raw force and applies the lower half of the clamp; the caller applies the upper
// half. Gains and limits are indexed by the driven joint alone, without the base offset.
BaseDrive base_drive(int32_t j, const f32a& joint_q, const f32a& joint_qd, const f32a& target_q,
                     const f32a& kp, const f32a& kd, const f32a& effort_limit) {
  // Positions and velocities need different offsets because the base has one more coordinate than
  // velocity entries: drive 0 reads joint_q[7] and target_q[7] but joint_qd[6].
  const float f = at(kp, j) * (at(target_q, j + kBaseCoords) - at(joint_q, j + kBaseCoords)) -
                  at(kd, j) * at(joint_qd, j + kBaseDofs);
  const float lower = 0.0f - at(effort_limit, j);
  // A NaN force becomes the lower bound, while a NaN bound fails the comparison and leaves an
  // ordinary force unclamped.
  return {f, (lower >= f || std::isnan(f)) ? lower : f};
}

// Finishes the clamp from above and stores the force in the velocity layout. With kp 10, a
// position error of 1, no damping and a limit of 5, f is 10, the lower clamp keeps 10, and 5 is
// stored.
void pd_drive(Tid t, const f32a& joint_q, const f32a& joint_qd, const f32a& target_q,
              const f32a& kp, const f32a& kd, const f32a& effort_limit, const f32a& drive_force) {
  const int32_t j = t.i();
  const BaseDrive d = base_drive(j, joint_q, joint_qd, target_q, kp, kd, effort_limit);
  const float limit = at(effort_limit, j);
  at(drive_force, j + kBaseDofs) = (limit >= d.g || std::isnan(limit)) ? d.g : limit;
}

// Recomputes the forward values and walks the two clamps backwards, upper first, then lower. The
// inputs must still hold what the forward run read, or the gradient follows the wrong branch.
void pd_drive_adj(Tid t, const f32a& joint_q, const f32a& joint_qd, const f32a& target_q,
                  const f32a& kp, const f32a& kd, const f32a& effort_limit, const f32a& drive_force,
                  const f32a& adj_q, const f32a& adj_qd, const f32a& adj_target, const f32a& adj_kp,
                  const f32a& adj_kd, const f32a& adj_limit, const f32a& adj_force) {
  const int32_t j = t.i();
  const BaseDrive d = base_drive(j, joint_q, joint_qd, target_q, kp, kd, effort_limit);
  const float limit = at(effort_limit, j);
  const float lower = 0.0f - limit;
  const float adj = take_store_adjoint(drive_force, adj_force, j + kBaseDofs);
  // The comparison is strict, so a force exactly at the upper limit sends its gradient to the
  // limit and not to the gains.
  const bool to_g = d.g < limit || (std::isnan(limit) && !std::isnan(d.g));
  const float adj_g = to_g ? adj : 0.0f;
  const float adj_upper = to_g ? 0.0f : adj;
  // Here a tie goes the other way: a force equal to the lower bound still passes its gradient to
  // the gains and state.
  const bool to_lower = std::isnan(d.f) || (!std::isnan(lower) && lower > d.f);
  const float a = to_lower ? 0.0f : adj_g;
  const float adj_lower = to_lower ? adj_g : 0.0f;
  // The lower bound is minus the limit, hence the subtraction. With limit 5, f = -8 and an
  // incoming gradient of 1, adj_lower is 1 and the limit receives -1, while a is 0 for the
  // remaining inputs.
  add_read_adjoint(effort_limit, adj_limit, j, adj_upper - adj_lower);
  add_read_adjoint(joint_qd, adj_qd, j + kBaseDofs, -at(kd, j) * a);
  add_read_adjoint(kd, adj_kd, j, -at(joint_qd, j + kBaseDofs) * a);
  add_read_adjoint(joint_q, adj_q, j + kBaseCoords, -at(kp, j) * a);
  add_read_adjoint(target_q, adj_target, j + kBaseCoords, at(kp, j) * a);
  add_read_adjoint(kp, adj_kp, j,
                   (at(target_q, j + kBaseCoords) - at(joint_q, j + kBaseCoords)) * a);
}

// ---- indexed PD drives, plain and guarded ----

struct IndexedDrive {
  int32_t c, d;
  float q, v, t;
  float pd;       // the PD value
  float clamped;  // clamped to [-lim, lim]
};

// Looks up the state through the index arrays, while gains and force limit are read directly at i.
// Target shares the coordinate index with joint_q, so it must use the same layout.
IndexedDrive indexed_drive(int32_t i, const f32a& joint_q, const f32a& joint_qd, const f32a& target,
                           const i32a& q_index, const i32a& qd_index, const f32a& kp,
                           const f32a& kd, const f32a& lim) {
  IndexedDrive e{};
  e.c = at(q_index, i);
  e.d = at(qd_index, i);
  e.q = at(joint_q, e.c);
  e.v = at(joint_qd, e.d);
  e.t = at(target, e.c);
  e.pd = (at(kp, i) * (e.t - e.q)) - (at(kd, i) * e.v);
  e.clamped = min_nan(max_nan(-at(lim, i), e.pd), at(lim, i));
  return e;
}

// The guard stops a force that pushes a joint further past one of its limits.
bool guarded_to_zero(const IndexedDrive& e, int32_t i, const f32a& lower, const f32a& upper,
                     const i32a& guard) {
  // A zero flag turns the guard off for this entry. Otherwise the sign of the clamped force
  // decides: at q = -1.2 with a lower limit of -1, a force of -3 is dropped but +3 passes, because
  // it pushes the joint back into range.
  if (at(guard, i) == 0) return false;
  if (e.q <= at(lower, e.d) && e.clamped < 0.0f) return true;
  return e.clamped > 0.0f && e.q >= at(upper, e.d);
}

// Spreads the output gradient g over the inputs by undoing min, then max, then the PD formula. The
// caller passes g already zeroed when the guard suppressed the force.
void indexed_drive_adj(int32_t i, const IndexedDrive& e, float g, const f32a& joint_q,
                       const f32a& joint_qd, const f32a& target, const f32a& kp, const f32a& kd,
                       const f32a& lim, const f32a& adj_q, const f32a& adj_qd,
                       const f32a& adj_target, const f32a& adj_kp, const f32a& adj_kd,
                       const f32a& adj_lim) {
  const float limit = at(lim, i);
  const float n = -limit;
  const float m = max_nan(n, e.pd);
  float gm = 0.0f, gl = 0.0f;
  // Picks the side of the outer min. With lim 5, a pd of 5 counts as clamped and its gradient goes
  // to lim; a NaN lim with a valid m passes the gradient on to m.
  if (std::isnan(m) || (!std::isnan(limit) && !(m < limit))) {
    gl += g;
  } else {
    gm += g;
  }
  float gn = 0.0f, gf = 0.0f;
  // Picks the side of the inner max. A NaN operand loses to the other one, and a tie goes to the
  // PD value, so a pd of exactly -lim still reaches the gains.
  if (std::isnan(n)) {
    gf += gm;
  } else if (std::isnan(e.pd)) {
    gn += gm;
  } else if (n > e.pd) {
    gn += gm;
  } else {
    gf += gm;
  }
  add_read_adjoint(lim, adj_lim, i, gl);
  // Negated because n is -lim. At most one of gl and gn receives g, so the two additions to the
  // same slot do not count it twice.
  add_read_adjoint(lim, adj_lim, i, -gn);
  add_read_adjoint(joint_qd, adj_qd, e.d, at(kd, i) * (-gf));
  add_read_adjoint(kd, adj_kd, i, e.v * (-gf));
  add_read_adjoint(joint_q, adj_q, e.c, -(at(kp, i) * gf));
  add_read_adjoint(target, adj_target, e.c, at(kp, i) * gf);
  add_read_adjoint(kp, adj_kp, i, (e.t - e.q) * gf);
}

// Writes through qd_index, so entries that share an index overwrite each other's force instead of
// summing.
void pd(Tid t, const f32a& joint_q, const f32a& joint_qd, const f32a& target, const i32a& q_index,
        const i32a& qd_index, const f32a& kp, const f32a& kd, const f32a& lim,
        const f32a& joint_f) {
  const int32_t i = t.i();
  const IndexedDrive e =
      indexed_drive(i, joint_q, joint_qd, target, q_index, qd_index, kp, kd, lim);
  at(joint_f, e.d) = e.clamped;
}

// The unnamed parameters are the adjoint slots of the integer index arrays, which carry no
// gradient but keep the argument list aligned with the forward kernel.
void pd_adj(Tid t, const f32a& joint_q, const f32a& joint_qd, const f32a& target,
            const i32a& q_index, const i32a& qd_index, const f32a& kp, const f32a& kd,
            const f32a& lim, const f32a& joint_f, const f32a& adj_q, const f32a& adj_qd,
            const f32a& adj_target, const i32a&, const i32a&, const f32a& adj_kp,
            const f32a& adj_kd, const f32a& adj_lim, const f32a& adj_f) {
  const int32_t i = t.i();
  const IndexedDrive e =
      indexed_drive(i, joint_q, joint_qd, target, q_index, qd_index, kp, kd, lim);
  const float g = take_store_adjoint(joint_f, adj_f, e.d);
  indexed_drive_adj(i, e, g, joint_q, joint_qd, target, kp, kd, lim, adj_q, adj_qd, adj_target,
                    adj_kp, adj_kd, adj_lim);
}

// The guard is applied after clamping, and a suppressed entry still stores 0, replacing whatever
// its slot held before.
void guarded_pd(Tid t, const f32a& joint_q, const f32a& joint_qd, const f32a& target,
                const i32a& q_index, const i32a& qd_index, const f32a& kp, const f32a& kd,
                const f32a& lim, const f32a& lower, const f32a& upper, const i32a& guard,
                const f32a& joint_f) {
  const int32_t i = t.i();
  const IndexedDrive e =
      indexed_drive(i, joint_q, joint_qd, target, q_index, qd_index, kp, kd, lim);
  at(joint_f, e.d) = guarded_to_zero(e, i, lower, upper, guard) ? 0.0f : e.clamped;
}

// The position limits only choose between the force and zero, so their adjoint slots are left
// unnamed and receive nothing.
void guarded_pd_adj(Tid t, const f32a& joint_q, const f32a& joint_qd, const f32a& target,
                    const i32a& q_index, const i32a& qd_index, const f32a& kp, const f32a& kd,
                    const f32a& lim, const f32a& lower, const f32a& upper, const i32a& guard,
                    const f32a& joint_f, const f32a& adj_q, const f32a& adj_qd,
                    const f32a& adj_target, const i32a&, const i32a&, const f32a& adj_kp,
                    const f32a& adj_kd, const f32a& adj_lim, const f32a&, const f32a&, const i32a&,
                    const f32a& adj_f) {
  const int32_t i = t.i();
  const IndexedDrive e =
      indexed_drive(i, joint_q, joint_qd, target, q_index, qd_index, kp, kd, lim);
  float g = take_store_adjoint(joint_f, adj_f, e.d);
  // A force the guard forced to zero passes no gradient.
  if (guarded_to_zero(e, i, lower, upper, guard)) g = 0.0f;
  indexed_drive_adj(i, e, g, joint_q, joint_qd, target, kp, kd, lim, adj_q, adj_qd, adj_target,
                    adj_kp, adj_kd, adj_lim);
}

// ---- contact witness and rolling resistance ----

// A margin of at least half the radius means the sphere's surface point is unreliable: use the
// centre as the witness instead.
void move_witness(int32_t shape, float margin, const vec4a& sphere_centre, vec3& point) {
  // A negative index means there is no shape on this side, and it must be caught before it is used
  // to index sphere_centre.
  if (shape < 0) return;
  const vec4 c = at(sphere_centre, shape);
  // The fourth component is the radius, and a value that is not positive leaves the point alone.
  // With radius 0.1, a margin of 0.05 already moves the point. The centre is copied unchanged, so
  // it must be in the same frame as the point.
  if (c[3] > 0.0f && margin >= 0.5f * c[3]) point = vec3(c[0], c[1], c[2]);
}

void sphere_witness_at_centre(Tid t, const i32a& count, const i32a& shape0, const i32a& shape1,
                              const f32a& margin0, const f32a& margin1, const vec4a& sphere_centre,
                              const vec3a& point0, const vec3a& point1) {
  const int32_t k = t.i();
  // The launch may cover more slots than there are active contacts; those at or past the count are
  // left untouched.
  if (k >= at(count, 0)) return;
  move_witness(at(shape0, k), at(margin0, k), sphere_centre, at(point0, k));
  move_witness(at(shape1, k), at(margin1, k), sphere_centre, at(point1, k));
}

// Result of testing one contact against one rolling entry. The gap has meaning only when selected
// is true, and side_a records that the entry's shape is the first of the pair.
struct Support {
  bool selected = false;
  bool side_a = false;
  float gap = 0.0f;
};

// Decides whether contact k involves the given entry and measures its separation in world space.
// The entry's own point is placed with x, supplied by the caller, and the other point with its own
// body's transform.
Support support_of(int32_t k, int32_t entry, const transform& x, const i32a& shape0,
                   const i32a& shape1, const vec3a& point0, const vec3a& point1,
                   const vec3a& normal, const f32a& margin0, const f32a& margin1,
                   const i32a& shape_body, const i32a& shape_entry, const xforma& body_q) {
  Support s;
  const int32_t a = at(shape0, k), b = at(shape1, k);
  if (a < 0 || b < 0) return s;
  auto place = [&](int32_t shape, const vec3& p) {
    const int32_t body = at(shape_body, shape);
    // A negative body index marks a shape attached to no body, whose points are already in world
    // coordinates.
    return body >= 0 ? rz::transform_point(at(body_q, body), p) : p;
  };
  vec3 p0, p1;
  // The first shape is tested first, so if both shapes map to the same entry the contact is
  // treated as side a.
  if (at(shape_entry, a) == entry) {
    s.side_a = true;
    p0 = rz::transform_point(x, at(point0, k));
    p1 = place(b, at(point1, k));
  } else if (at(shape_entry, b) == entry) {
    p1 = rz::transform_point(x, at(point1, k));
    p0 = place(a, at(point0, k));
  } else {
    return s;
  }
  s.selected = true;
  // Positive means separated, with the normal running from shape 0 to shape 1. With an upward
  // normal, points 0.03 apart along it and margins of 0.01 each, the gap is 0.01.
  s.gap = (rz::dot(at(normal, k), p1 - p0) - at(margin0, k)) - at(margin1, k);
  return s;
}

// Speeds at or below this are left alone, which also keeps the divisions by r and by the absolute
// spin away from zero.
constexpr float kRollingEpsilon = 1e-6f;

// Removes up to `speed` of angular speed along the unit axis `axis` (world frame).
float resistance_step(float torque, float weight, float dt, const mat33& inv_inertia,
                      const quat& rotation, const vec3& axis, float speed) {
  const vec3 axis_body = rz::quat_rotate_inv(rotation, axis);
  // The inverse inertia is in the body frame, so the axis is rotated there first. Kappa is the
  // angular acceleration about the axis per unit torque.
  const float kappa = rz::dot(axis_body, inv_inertia * axis_body);
  float delta = dt * ((torque * weight) * kappa);
  // The cap lets resistance stop the motion but not reverse it. With torque 0.2, weight 0.5, kappa
  // 10 and dt 0.01 the step is 0.01, so a speed of 0.004 is cut by just 0.004. A NaN step removes
  // the full speed.
  if (std::isnan(delta) || delta >= speed) delta = speed;
  return delta;
}

// Slows one body's angular velocity using its supporting contacts. A first pass counts them so
// each gets an equal share; a second applies resistance contact by contact, each seeing the omega
// left by the one before, so contact order can affect the result.
void rolling_resistance(Tid t, const i32a& count, const i32a& shape0, const i32a& shape1,
                        const vec3a& point0, const vec3a& point1, const vec3a& normal,
                        const f32a& margin0, const f32a& margin1, const i32a& shape_body,
                        const i32a& shape_entry, const i32a& roll_body, const i32a& roll_dof,
                        const vec3a& roll_param, const mat33a& body_inv_inertia,
                        const xforma& body_q, vec3 up, float gap_tol, float dt,
                        const f32a& joint_qd, const spva& body_qd) {
  const int32_t e = t.i();
  const int32_t b = at(roll_body, e);
  const int32_t d = at(roll_dof, e);
  const float rho = at(roll_param, e)[0];
  const float sigma = at(roll_param, e)[1];
  const transform x = at(body_q, b);
  vec3 omega(at(joint_qd, d + 3), at(joint_qd, d + 4), at(joint_qd, d + 5));
  const int32_t m = at(count, 0);
  auto support = [&](int32_t k) {
    return support_of(k, e, x, shape0, shape1, point0, point1, normal, margin0, margin1, shape_body,
                      shape_entry, body_q);
  };
  int32_t supports = 0;
  for (int32_t k = 0; k < m; ++k) {
    const Support s = support(k);
    if (s.selected && s.gap <= gap_tol) ++supports;
  }
  if (supports == 0) return;
  const float share = 1.0f / float(supports);
  const mat33& inv_inertia = at(body_inv_inertia, b);
  bool changed = false;
  for (int32_t k = 0; k < m; ++k) {
    const Support s = support(k);
    // A NaN gap was not counted but is still processed.
    if (!s.selected || s.gap > gap_tol) continue;
    // Flips the normal when the entry is shape 0, so that n points from the other shape towards
    // this body.
    const vec3 n = s.side_a ? -at(normal, k) : at(normal, k);
    // With four supports and n along up, each weighs 0.25. Contacts facing sideways or down weigh
    // nothing, yet they were counted and so still reduce the share of the others.
    const float weight = share * max_nan(rz::dot(n, up), 0.0f);
    if (!(weight > 0.0f)) continue;
    const float spin = rz::dot(omega, n);
    // Splits omega into spin about the normal and rolling across it, so that rho resists rolling
    // and sigma resists spin.
    const vec3 rolling = omega - spin * n;
    const float r = rz::length(rolling);
    if (r > kRollingEpsilon && rho > 0.0f) {
      const vec3 axis = rolling / r;
      omega = omega - resistance_step(rho, weight, dt, inv_inertia, x.q, axis, r) * axis;
      changed = true;
    }
    if (std::fabs(spin) > kRollingEpsilon && sigma > 0.0f) {
      const float sign = spin / std::fabs(spin);
      // The unsigned normal is enough here because kappa is quadratic in the axis; the direction
      // is restored by sign when omega is updated.
      const float delta = resistance_step(sigma, weight, dt, inv_inertia, x.q, n, std::fabs(spin));
      omega = omega - (n * sign) * delta;
      changed = true;
    }
  }
  if (!changed) return;
  // The angular velocity is stored twice, in the joint and body arrays, and both copies must be
  // updated together to stay consistent.
  spatial_vector& v = at(body_qd, b);
  for (unsigned i = 0; i < 3; ++i) {
    at(joint_qd, d + 3 + int32_t(i)) = omega[i];
    v[3 + i] = omega[i];
  }
}

template <class... Names>
std::vector<std::string> names(Names... n) {
  return {n...};
}

}  // namespace

// Builds the registrations on the first call and returns the same object afterwards;
// initialisation of the local static is thread-safe in C++.
const DriveKernels& drive_kernels() {
  using rz::ArgAccess;
  using rz::register_kernel;
  // Each name list follows its kernel's parameters after Tid in order, so changing a signature
  // means changing the list too. Kernels whose output slot comes from an index array are not
  // marked race_free, since two threads could reach the same slot.
  static const DriveKernels kernels{
      register_kernel<pd_drive, pd_drive_adj>(
          kFloatingBaseDriveModule, "pd_kernel",
          names("joint_q", "joint_qd", "target_q", "kp", "kd", "effort_limit", "drive_force"),
          {.access = {{"drive_force", ArgAccess::WRITE}}, .race_free = true}),
      register_kernel<pd, pd_adj>(kPdModule, "pd_kernel",
                                  names("joint_q", "joint_qd", "target", "q_index", "qd_index",
                                        "kp", "kd", "lim", "joint_f"),
                                  {.access = {{"joint_f", ArgAccess::WRITE}}}),
      register_kernel<guarded_pd, guarded_pd_adj>(
          kGuardedPdModule, "guarded_pd_kernel",
          names("joint_q", "joint_qd", "target", "q_index", "qd_index", "kp", "kd", "lim", "lower",
                "upper", "guard", "joint_f"),
          {.access = {{"joint_f", ArgAccess::WRITE}}}),
      register_kernel<sphere_witness_at_centre>(
          kSteelModule, "sphere_witness_at_centre",
          names("count", "shape0", "shape1", "margin0", "margin1", "sphere_centre", "point0",
                "point1"),
          {.access = {{"point0", ArgAccess::READ_WRITE}, {"point1", ArgAccess::READ_WRITE}},
           .race_free = true}),
      register_kernel<rolling_resistance>(
          kSteelModule, "rolling_resistance",
          names("count", "shape0", "shape1", "point0", "point1", "normal", "margin0", "margin1",
                "shape_body", "shape_entry", "roll_body", "roll_dof", "roll_param",
                "body_inv_inertia", "body_q", "up", "gap_tol", "dt", "joint_qd", "body_qd"),
          {.access = {{"joint_qd", ArgAccess::READ_WRITE}, {"body_qd", ArgAccess::READ_WRITE}}}),
  };
  return kernels;
}

}  // namespace rirura::native_kernels
