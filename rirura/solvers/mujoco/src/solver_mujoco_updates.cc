// Model updates: changed properties of the physics model written into the compiled MuJoCo model.
#include <mujoco/mujoco.h>

#include <algorithm>
#include <cmath>

#include "mjcf_writer.h"
#include "rirura/sim/enums.h"
#include "rirura/solvers/mujoco/mjcf_conversion.h"
#include "rirura/solvers/mujoco/solver_mujoco.h"
#include "ruzu/errors.h"
#include "solver_mujoco_internal.h"

namespace rirura {

using mujoco_detail::host;

// Fills gravcomp_ with one factor per world and MuJoCo body, stored at w * nbody + mb. Clearing
// first means that a missing attribute or all-zero factors leave the table empty, so an empty
// table stands for no compensation at all. Body 0, MuJoCo's world body, is skipped and keeps 0.
void SolverMuJoCo::refresh_gravcomp() {
  gravcomp_.clear();
  const Model& m = *model_;
  if (!m.has_attribute("mujoco:gravcomp")) return;
  const std::vector<float> factor = host(rz::array<float>(m.attribute("mujoco:gravcomp")));
  const MjcfConversion& c = *conversion_;
  const size_t nbody = c.mjc_body_to_rirura.size();
  std::vector<double> table(datas_.size() * nbody, 0.0);
  bool any = false;
  for (size_t w = 0; w < datas_.size(); ++w) {
    for (size_t mb = 1; mb < nbody; ++mb) {
      if (c.mjc_body_to_rirura[mb] < 0) continue;
      // The conversion maps MuJoCo bodies to world 0's bodies, and the world's offset shifts that
      // index. With mapped body 3 and an offset of 10 for world 1, factor[13] goes to table[nbody
      // + mb].
      const size_t b = size_t(c.mjc_body_to_rirura[mb] + offsets_[w].body);
      if (b < factor.size() && factor[b] != 0.0f) {
        table[w * nbody + mb] = factor[b];
        any = true;
      }
    }
  }
  if (!any) return;
  gravcomp_ = std::move(table);
  // Reached only when some body has a nonzero factor, so the warning stays silent for models that
  // set jnt_actgravcomp without any compensation to route.
  const mjcf::AttrValues through_actuators = mjcf::mujoco_attribute(m, "jnt_actgravcomp");
  if (std::any_of(through_actuators.values.begin(), through_actuators.values.end(),
                  [](double v) { return v != 0.0; })) {
    mujoco_detail::warn_once(mujoco_detail::kActuatorGravcompLoss);
  }
}

// Writes the flagged property groups into mj_model_ first, then refreshes what is derived from
// them, and calls sync_world_models last, after every write made here. The order matters:
// set_const reads the new inertias, armatures and gains, and the limit softness and connect
// anchors are computed after it.
void SolverMuJoCo::notify_model_changed(uint32_t flags) {
  auto has = [flags](ModelFlags f) { return (flags & uint32_t(f)) != 0; };
  // JOINT_DOF_PROPERTIES is the broad flag that turns on all three joint groups; the narrower
  // flags turn on one each.
  const bool update_force =
      has(ModelFlags::JOINT_DOF_PROPERTIES) || has(ModelFlags::JOINT_DOF_FORCE_PROPERTIES);
  const bool update_inertia =
      has(ModelFlags::JOINT_DOF_PROPERTIES) || has(ModelFlags::JOINT_DOF_INERTIAL_PROPERTIES);
  const bool update_configuration =
      has(ModelFlags::JOINT_DOF_PROPERTIES) || has(ModelFlags::JOINT_REFERENCE_POSE_PROPERTIES);
  // Derived constants (inverse weights, armature-dependent terms) are refreshed once at the end,
  // however many groups changed what they derive from.
  bool need_const = false;
  if (has(ModelFlags::BODY_INERTIAL_PROPERTIES)) {
    update_inertial_properties();
    need_const = true;
  }
  if (update_inertia) {
    update_dof_armature();
    need_const = true;
  }
  if (update_configuration) {
    update_joint_limits();
    need_const = true;
  }
  // Limits are written here too, so a change flagged only as JOINT_DOF_FORCE_PROPERTIES still
  // reaches jnt_limited and jnt_range. This group does not ask for set_const; on its own it only
  // triggers the limit softness refresh below.
  if (update_force) {
    update_dof_forces();
    _publish_joint_limit_properties();
    update_joint_limits();
    update_joint_target_actuators();
    raw_solreflimit_validated_ = false;
  }
  if (has(ModelFlags::ACTUATOR_PROPERTIES)) {
    update_custom_actuators();
    need_const = true;
  }
  if (has(ModelFlags::TENDON_PROPERTIES)) {
    update_tendons();
    need_const = true;
  }
  if (has(ModelFlags::BODY_PROPERTIES)) {
    notify_body_flags_ = host(model_->body_flags);
    _update_kinematic_weld_active();
  }
  if (has(ModelFlags::SHAPE_PROPERTIES)) {
    // World 0's geoms must be written first, because refresh_world_geoms finds the other worlds'
    // differences by comparing against the values in mj_model_.
    update_geom_properties();
    refresh_world_geoms();
  }
  if (has(ModelFlags::MODEL_PROPERTIES)) update_model_properties();
  const bool constraints = has(ModelFlags::CONSTRAINT_PROPERTIES);
  if (constraints) update_equalities();
  if (need_const) set_const();
  // Limit softness follows the gains and the inverse weights set_const refreshes.
  if (need_const || update_force) _update_solref_from_invweight0();
  if (need_const) _update_tendon_limit_gains();
  const MjcfConversion& c = *conversion_;
  const bool any_connect = c.has_connect_constraints || c.has_jnt_connect_constraints;
  // The relative body poses behind the second anchors come from joint placement at qpos0, so only
  // joint changes force their recomputation. A change of constraint properties alone passes false
  // and reuses the cached poses with the new anchors.
  const bool recompute_relative_poses =
      any_connect && (has(ModelFlags::JOINT_PROPERTIES) || has(ModelFlags::JOINT_DOF_PROPERTIES) ||
                      has(ModelFlags::JOINT_REFERENCE_POSE_PROPERTIES));
  // Equality data just rewritten holds one anchor of each connect only.
  if (recompute_relative_poses || (c.has_connect_constraints && constraints) || need_const) {
    update_connect_anchors(recompute_relative_poses);
  }
  sync_world_models();
}

// Reads world 0's bodies, since the mapped indices are used without a world offset. They are not
// bounds-checked, so the model must still have the bodies it had at conversion. The centers of
// mass are also kept in joints_.com.
void SolverMuJoCo::update_inertial_properties() {
  const Model& m = *model_;
  const MjcfConversion& c = *conversion_;
  const std::vector<float> mass = host(m.body_mass);
  joints_.com = host(m.body_com);
  const std::vector<rz::vec3f>& com = joints_.com;
  const std::vector<rz::mat33f> inertia = host(m.body_inertia);
  for (size_t mb = 1; mb < c.mjc_body_to_rirura.size(); ++mb) {
    // A negative entry marks a MuJoCo body with no counterpart in the model; it keeps its compiled
    // mass and inertia.
    if (c.mjc_body_to_rirura[mb] < 0) continue;
    const size_t b = size_t(c.mjc_body_to_rirura[mb]);
    mj_model_->body_mass[mb] = mass[b];
    for (int k = 0; k < 3; ++k) mj_model_->body_ipos[3 * mb + k] = com[b][unsigned(k)];
    // MuJoCo keeps principal moments and the principal frame, as its compiler does.
    mjtNum full[9], eigvec[9];
    // MuJoCo matrices are flat and row-major, so element (r, k) goes to full[3 * r + k].
    for (unsigned r = 0; r < 3; ++r) {
      for (unsigned k = 0; k < 3; ++k) full[3 * r + k] = inertia[b](r, k);
    }
    // The eigenvalues become the principal moments and the quaternion their frame, written in one
    // call because the moments have no meaning without the matching body_iquat. eigvec is needed
    // only as an output of the call.
    mju_eig3(mj_model_->body_inertia + 3 * mb, eigvec, mj_model_->body_iquat + 4 * mb, full);
  }
  refresh_gravcomp();
}

void SolverMuJoCo::update_dof_armature() {
  const MjcfConversion& c = *conversion_;
  const std::vector<float> armature = host(model_->joint_armature);
  for (size_t v = 0; v < c.mjc_dof_to_rirura_dof.size(); ++v) {
    // A negative map entry turns into a huge size_t and fails the bounds test below, so such a DOF
    // keeps its compiled armature.
    const size_t d = size_t(c.mjc_dof_to_rirura_dof[v]);
    if (d < armature.size()) mj_model_->dof_armature[v] = armature[d];
  }
}

// Damping and friction loss are stored per DOF in MuJoCo but stiffness per joint, hence two loops
// over two different maps. Values missing from the source arrays leave the compiled ones in place.
void SolverMuJoCo::update_dof_forces() {
  const Model& m = *model_;
  const MjcfConversion& c = *conversion_;
  const std::vector<float> damping = host(m.joint_damping), friction = host(m.joint_friction);
  const std::vector<double> stiffness = mujoco_joint_stiffness(m);
  for (size_t v = 0; v < c.mjc_dof_to_rirura_dof.size(); ++v) {
    const size_t d = size_t(c.mjc_dof_to_rirura_dof[v]);
    // Dampers or springs switched off alone stay off through zero coefficients (MuJoCo 2.2.2
    // switches passive forces off only together).
    if (d < damping.size()) mj_model_->dof_damping[v] = c.dampers_off ? 0.0 : damping[d];
    if (d < friction.size()) mj_model_->dof_frictionloss[v] = friction[d];
  }
  for (size_t j = 0; j < c.mjc_jnt_to_rirura_jnt.size(); ++j) {
    const int type = mj_model_->jnt_type[j];
    // Ball and free joints span several DOFs and have no single DOF stiffness to read, so their
    // compiled value stays.
    if (type != mjJNT_HINGE && type != mjJNT_SLIDE) continue;
    const size_t d = size_t(c.mjc_jnt_to_rirura_dof[j]);
    if (d < stiffness.size()) mj_model_->jnt_stiffness[j] = c.springs_off ? 0.0 : stiffness[d];
  }
}

// Rewrites the limit flag and range of hinge and slide joints from the limits of the one DOF each
// has. Other joint types, and joints whose DOF lies outside the limit arrays, are left alone.
void SolverMuJoCo::update_joint_limits() {
  const MjcfConversion& c = *conversion_;
  const std::vector<float> lower = host(model_->joint_limit_lower);
  const std::vector<float> upper = host(model_->joint_limit_upper);
  for (size_t j = 0; j < c.mjc_jnt_to_rirura_jnt.size(); ++j) {
    const int type = mj_model_->jnt_type[j];
    if (type != mjJNT_HINGE && type != mjJNT_SLIDE) continue;
    const size_t d = size_t(c.mjc_jnt_to_rirura_dof[j]);
    if (d >= lower.size() || d >= upper.size()) continue;
    // The conversion's rule; an unlimited joint has MuJoCo's default range.
    const std::optional<mjcf::LimitRange> range =
        mjcf::limit_range(lower[d], upper[d], c.mjc_jnt_to_rirura_jnt[j], int32_t(d));
    // The flag and range are always written together, so a joint that loses its limits goes back
    // to flag 0 and range 0, 0 instead of keeping old bounds.
    mj_model_->jnt_limited[j] = range.has_value();
    mj_model_->jnt_range[2 * j] = range ? range->lower : 0.0;
    mj_model_->jnt_range[2 * j + 1] = range ? range->upper : 0.0;
  }
}

// Rewrites gains and force limits of the actuators that track joint targets. Actuators with a
// direct control source are skipped, as update_custom_actuators writes those from their own
// attributes.
void SolverMuJoCo::update_joint_target_actuators() {
  const Model& m = *model_;
  const MjcfConversion& c = *conversion_;
  const std::vector<float> ke = host(m.joint_target_ke), kd = host(m.joint_target_kd);
  const std::vector<float> effort = host(m.joint_effort_limit);
  for (size_t a = 0; a < c.mjc_actuator_to_rirura_idx.size(); ++a) {
    if (c.mjc_actuator_ctrl_source[a] == kCtrlDirect) continue;
    const size_t d = size_t(c.mjc_actuator_to_rirura_idx[a]);
    // The parameter arrays are flat, with mjNGAIN and mjNBIAS entries per actuator. For an affine
    // bias the force is gain[0] * ctrl + bias[0] + bias[1] * length + bias[2] * velocity; bias[0]
    // is not touched here.
    mjtNum* gain = mj_model_->actuator_gainprm + mjNGAIN * a;
    mjtNum* bias = mj_model_->actuator_biasprm + mjNBIAS * a;
    const double p = d < ke.size() ? ke[d] : 0.0, v = d < kd.size() ? kd[d] : 0.0;
    // Position actuators keep their damping unless a velocity actuator of the DOF has it.
    const bool velocity_split = (a + 1 < c.mjc_actuator_to_rirura_idx.size() &&
                                 c.mjc_actuator_ctrl_source[a + 1] == kCtrlFromTargetQd &&
                                 size_t(c.mjc_actuator_to_rirura_idx[a + 1]) == d);
    if (c.mjc_actuator_ctrl_source[a] == kCtrlFromTargetQ) {
      // Gives ke * (target - q) - kd * qd. With ke 100 and kd 5, the gain is 100 and the bias
      // terms are -100 and -5. If a velocity actuator follows, this bias[2] is 0 and that actuator
      // supplies the 5, so damping is not applied twice.
      gain[0] = p, bias[1] = -p, bias[2] = velocity_split ? 0.0 : -v;
    } else {
      // Gives kd * (target velocity - velocity), with no position term.
      gain[0] = v, bias[2] = -v;
    }
    // A positive finite effort limit bounds the actuator's force, as in the conversion.
    const float limit = d < effort.size() ? effort[d] : 0.0f;
    // Zero, negative, infinite and NaN limits all count as unlimited. A limit of 50 gives the
    // range -50 to 50; infinity gives flag 0 and range 0, 0, which keeps infinities out of the
    // model.
    const bool limited = limit > 0.0f && std::isfinite(limit);
    mj_model_->actuator_forcelimited[a] = limited;
    mj_model_->actuator_forcerange[2 * a] = limited ? -limit : 0.0;
    mj_model_->actuator_forcerange[2 * a + 1] = limited ? limit : 0.0;
  }
}

// Copies the attributes of directly controlled actuators into their slots. MuJoCo's actuator order
// differs from the attribute rows, so each slot finds its row through
// mjc_actuator_to_rirura_actuator.
void SolverMuJoCo::update_custom_actuators() {
  const MjcfConversion& c = *conversion_;
  using mjcf::AttrValues;
  auto attr = [&](const char* name) { return mjcf::mujoco_attribute(*model_, name); };
  const AttrValues gainprm = attr("actuator_gainprm"), biasprm = attr("actuator_biasprm"),
                   dynprm = attr("actuator_dynprm"), gear = attr("actuator_gear"),
                   cranklength = attr("actuator_cranklength"),
                   has_ctrlrange = attr("actuator_has_ctrlrange"),
                   ctrlrange = attr("actuator_ctrlrange"),
                   has_forcerange = attr("actuator_has_forcerange"),
                   forcerange = attr("actuator_forcerange"),
                   has_actrange = attr("actuator_has_actrange"),
                   actrange = attr("actuator_actrange");
  // The rows of the file's own actuators, written as the conversion wrote them.
  auto copy = [](const AttrValues& from, size_t row, mjtNum* to, int n) {
    // An absent attribute leaves the compiled values. A row narrower than MuJoCo's array fills
    // only its first entries: a width of 3 writes to[0] to to[2] and leaves the rest.
    if (!from.present) return;
    for (int k = 0; k < std::min(n, from.width); ++k) to[k] = from.at(row, k);
  };
  auto range = [](const AttrValues& has, const AttrValues& values, size_t row, mjtNum* to) {
    // Bounds are copied only where the row's own has flag is set, so an actuator without a range
    // of its own keeps the compiled one.
    if (!has.present || has.at(row) == 0.0) return;
    to[0] = values.at(row, 0), to[1] = values.at(row, 1);
  };
  for (size_t a = 0; a < c.mjc_actuator_ctrl_source.size(); ++a) {
    if (c.mjc_actuator_ctrl_source[a] != kCtrlDirect) continue;
    const size_t row = size_t(c.mjc_actuator_to_rirura_actuator[a]);
    copy(gainprm, row, mj_model_->actuator_gainprm + mjNGAIN * a, mjNGAIN);
    copy(biasprm, row, mj_model_->actuator_biasprm + mjNBIAS * a, mjNBIAS);
    copy(dynprm, row, mj_model_->actuator_dynprm + mjNDYN * a, mjNDYN);
    copy(gear, row, mj_model_->actuator_gear + 6 * a, 6);
    // MuJoCo accepts only positive crank lengths, so zero or less is taken as not given and the
    // compiled length stays.
    if (cranklength.present && cranklength.at(row) > 0.0) {
      mj_model_->actuator_cranklength[a] = cranklength.at(row);
    }
    range(has_ctrlrange, ctrlrange, row, mj_model_->actuator_ctrlrange + 2 * a);
    range(has_forcerange, forcerange, row, mj_model_->actuator_forcerange + 2 * a);
    range(has_actrange, actrange, row, mj_model_->actuator_actrange + 2 * a);
  }
  // Ratios just copied in are resolved with the constants that follow.
  capture_dampratio();
}

// Rewrites each tendon from its attribute row, property by property; an attribute the model lacks
// leaves the compiled value. The caller follows with set_const and the tendon limit gains.
void SolverMuJoCo::update_tendons() {
  const MjcfConversion& c = *conversion_;
  using mjcf::AttrValues;
  auto attr = [&](const char* name) { return mjcf::mujoco_attribute(*model_, name); };
  const AttrValues stiffness = attr("tendon_stiffness"), damping = attr("tendon_damping"),
                   frictionloss = attr("tendon_frictionloss"), margin = attr("tendon_margin"),
                   limited = attr("tendon_limited"), range = attr("tendon_range"),
                   solref_limit = attr("tendon_solref_limit"),
                   solimp_limit = attr("tendon_solimp_limit"),
                   solref_friction = attr("tendon_solref_friction"),
                   solimp_friction = attr("tendon_solimp_friction");
  auto copy = [](const AttrValues& from, size_t row, mjtNum* to, int n) {
    // Stricter than the copy for actuators: a solver parameter row is written whole or not at all,
    // since a partly replaced solref or solimp would mix two settings.
    if (!from.present || from.width != n) return;
    for (int k = 0; k < n; ++k) to[k] = from.at(row, k);
  };
  for (size_t t = 0; t < c.mjc_tendon_to_rirura_tendon.size(); ++t) {
    const size_t row = size_t(c.mjc_tendon_to_rirura_tendon[t]);
    // Springs or dampers switched off alone stay off, as in the conversion.
    if (stiffness.present) mj_model_->tendon_stiffness[t] = c.springs_off ? 0.0 : stiffness.at(row);
    if (damping.present) mj_model_->tendon_damping[t] = c.dampers_off ? 0.0 : damping.at(row);
    if (frictionloss.present) mj_model_->tendon_frictionloss[t] = frictionloss.at(row);
    if (margin.present) mj_model_->tendon_margin[t] = margin.at(row);
    if (range.present) {
      mj_model_->tendon_range[2 * t] = range.at(row, 0);
      mj_model_->tendon_range[2 * t + 1] = range.at(row, 1);
    }
    if (limited.present) {
      // 2: limited when the range is one.
      const int64_t l = limited.integer(row, 0, 2);
      if (l == 0 || l == 1) mj_model_->tendon_limited[t] = mjtByte(l);
      if (l == 2) mj_model_->tendon_limited[t] = range.at(row, 0) < range.at(row, 1);
    }
    copy(solref_limit, row, mj_model_->tendon_solref_lim + mjNREF * t, mjNREF);
    copy(solimp_limit, row, mj_model_->tendon_solimp_lim + mjNIMP * t, mjNIMP);
    copy(solref_friction, row, mj_model_->tendon_solref_fri + mjNREF * t, mjNREF);
    copy(solimp_friction, row, mj_model_->tendon_solimp_fri + mjNIMP * t, mjNIMP);
  }
}

namespace {
// MuJoCo's bounding-sphere radius of a primitive geom about its frame (planes: 0, unbounded).
double bounding_radius(int type, const mjtNum* size) {
  // Capsules and cylinders hold radius, then half length. A capsule of 0.1 and 0.5 gives 0.6, a
  // cylinder of 0.3 and 0.4 gives 0.5, and a box of half sizes 1, 2, 2 gives 3. Callers ask only
  // for geoms that primitive_size returned a size for.
  switch (type) {
    case mjGEOM_SPHERE:
      return size[0];
    case mjGEOM_CAPSULE:
      return size[0] + size[1];
    case mjGEOM_CYLINDER:
      return std::sqrt(size[0] * size[0] + size[1] * size[1]);
    case mjGEOM_ELLIPSOID:
      return std::max({size[0], size[1], size[2]});
    case mjGEOM_BOX:
      return std::sqrt(size[0] * size[0] + size[1] * size[1] + size[2] * size[2]);
    default:
      return 0.0;
  }
}
// Compares component by component within a tiny tolerance. A quaternion and its negative are the
// same rotation but count as different here, which only loses the shortcut of a shared frame, not
// the right pose.
bool same_frame(const mjtNum* pos, const mjtNum* quat, const mjtNum* pos2, const mjtNum* quat2) {
  for (int k = 0; k < 3; ++k)
    if (std::abs(pos[k] - pos2[k]) >= mjMINVAL) return false;
  for (int k = 0; k < 4; ++k)
    if (std::abs(quat[k] - quat2[k]) >= mjMINVAL) return false;
  return true;
}
}  // namespace

// Writes world 0's shape properties into the geoms of the shared model; differences in other
// worlds are left to refresh_world_geoms. Sizes, poses and the values derived from them change
// only for primitives, while friction, margin and softness are updated for meshes and heightfields
// too.
void SolverMuJoCo::update_geom_properties() {
  const Model& m = *model_;
  const MjcfConversion& c = *conversion_;
  const std::vector<float> mu = host(m.shape_material_mu);
  const std::vector<float> torsional = host(m.shape_material_mu_torsional);
  const std::vector<float> rolling = host(m.shape_material_mu_rolling);
  const std::vector<float> margin = host(m.shape_margin);
  const mjcf::ShapeSolref solref(m);
  const mjcf::AttrValues solimp = mjcf::mujoco_attribute(m, "geom_solimp");
  const mjcf::AttrValues solmix = mjcf::mujoco_attribute(m, "geom_solmix");
  const std::vector<int32_t> type = host(m.shape_type);
  const std::vector<rz::vec3f> scale = host(m.shape_scale);
  const std::vector<rz::transformf> pose = host(m.shape_transform);
  for (size_t g = 0; g < c.mjc_geom_to_rirura_shape.size(); ++g) {
    const size_t s = size_t(c.mjc_geom_to_rirura_shape[g]);
    // Primitives take their new size and pose in the body as the conversion writes them; a
    // mesh's frame was moved to its centroid by MuJoCo's compiler and a heightfield's to its
    // base, so theirs stay.
    const std::vector<double> size = s < type.size() && s < scale.size()
                                         ? mjcf::primitive_size(GeoType(type[s]), scale[s])
                                         : std::vector<double>{};
    if (!size.empty() && s < pose.size()) {
      // geom_size has room for three numbers per geom, so primitive_size must not return more or
      // the next geom's size would be overwritten.
      std::copy(size.begin(), size.end(), mj_model_->geom_size + 3 * g);
      for (int k = 0; k < 3; ++k) mj_model_->geom_pos[3 * g + k] = pose[s].p[unsigned(k)];
      mujoco_detail::to_mj(pose[s].q, mj_model_->geom_quat + 4 * g);
      // The bounding radius must follow the size, because collision detection discards distant
      // pairs by it; a radius left too small after a shape grows would lose contacts.
      mj_model_->geom_rbound[g] =
          bounding_radius(mj_model_->geom_type[g], mj_model_->geom_size + 3 * g);
      // Kinematics copies the body's frame for a geom marked as sitting on it.
      const int body = mj_model_->geom_bodyid[g];
      static const mjtNum origin[3] = {0, 0, 0}, unit[4] = {1, 0, 0, 0};
      const mjtNum* pos = mj_model_->geom_pos + 3 * g;
      const mjtNum* quat = mj_model_->geom_quat + 4 * g;
      const bool on_inertial_frame =
          same_frame(pos, quat, mj_model_->body_ipos + 3 * body, mj_model_->body_iquat + 4 * body);
      // 1 stands for the body frame and 2 for the inertial frame; 1 wins when both match. An
      // outdated 1 would make kinematics ignore the new geom_pos. The comparison uses body_ipos
      // and body_iquat, which notify_model_changed updates before the geoms.
      mj_model_->geom_sameframe[g] = same_frame(pos, quat, origin, unit) ? 1
                                     : on_inertial_frame                 ? 2
                                                                         : 0;
    }
    if (s < mu.size()) mj_model_->geom_friction[3 * g] = mu[s];
    if (s < torsional.size()) mj_model_->geom_friction[3 * g + 1] = torsional[s];
    if (s < rolling.size()) mj_model_->geom_friction[3 * g + 2] = rolling[s];
    // As the conversion writes them: contacts start at the margin.
    if (s < margin.size()) mj_model_->geom_margin[g] = std::max(0.0f, margin[s]);
    const std::array<double, 2> softness = solref(s);
    std::copy(softness.begin(), softness.end(), mj_model_->geom_solref + mjNREF * g);
    // Written only at full width, so a geom never gets a partly replaced solimp.
    if (solimp.present && solimp.width == mjNIMP) {
      for (int k = 0; k < mjNIMP; ++k) mj_model_->geom_solimp[mjNIMP * g + k] = solimp.at(s, k);
    }
    if (solmix.present) mj_model_->geom_solmix[g] = solmix.at(s, 0, 1.0);
  }
}

// Lists, for each world after the first, the geoms whose size, friction or solref differs from
// world 0's. Other geom properties are not compared. World 0's list stays empty because it is the
// reference, and with a single world nothing is built.
void SolverMuJoCo::refresh_world_geoms() {
  world_geoms_.clear();
  if (offsets_.size() <= 1) return;
  const MjcfConversion& c = *conversion_;
  const std::vector<int32_t> type = host(model_->shape_type);
  const std::vector<rz::vec3f> scale = host(model_->shape_scale);
  const std::vector<float> mu = host(model_->shape_material_mu);
  const std::vector<float> torsional = host(model_->shape_material_mu_torsional);
  const std::vector<float> rolling = host(model_->shape_material_mu_rolling);
  const mjcf::ShapeSolref solref(*model_);
  bool any = false;
  world_geoms_.resize(offsets_.size());
  for (size_t w = 1; w < offsets_.size(); ++w) {
    for (size_t g = 0; g < c.mjc_geom_to_rirura_shape.size(); ++g) {
      const int32_t first = c.mjc_geom_to_rirura_shape[g];
      // Global shapes stand in every world as they are.
      if (first < 0 || size_t(first) >= shape_world_.size() || shape_world_[size_t(first)] < 0)
        continue;
      // World 0's shape index plus this world's offset: shape 4 with an offset of 6 reads shape
      // 10.
      const size_t s = size_t(first + offsets_[w].shape);
      const mjtNum* size0 = mj_model_->geom_size + 3 * g;
      const mjtNum* friction0 = mj_model_->geom_friction + 3 * g;
      const mjtNum* solref0 = mj_model_->geom_solref + mjNREF * g;
      // Starts from world 0's size, friction and radius, so a property with no value for this
      // shape compares equal and is not taken for a difference.
      WorldGeom own{int(g),
                    {size0[0], size0[1], size0[2]},
                    {friction0[0], friction0[1], friction0[2]},
                    solref(s),
                    mj_model_->geom_rbound[g]};
      // Meshes, cones and heightfields keep world 0's compiled extents.
      const std::vector<double> size = s < type.size() && s < scale.size()
                                           ? mjcf::primitive_size(GeoType(type[s]), scale[s])
                                           : std::vector<double>{};
      if (!size.empty()) {
        std::copy(size.begin(), size.end(), own.size.begin());
        own.rbound = bounding_radius(mj_model_->geom_type[g], own.size.data());
      }
      if (s < mu.size()) own.friction[0] = mu[s];
      if (s < torsional.size()) own.friction[1] = torsional[s];
      if (s < rolling.size()) own.friction[2] = rolling[s];
      // Exact comparison works because world 0's values were written from the same kind of source
      // through the same conversions. The radius needs no test, as it changes only with the size.
      if (std::equal(own.size.begin(), own.size.end(), size0) &&
          std::equal(own.friction.begin(), own.friction.end(), friction0) &&
          std::equal(own.solref.begin(), own.solref.end(), solref0))
        continue;
      world_geoms_[w].push_back(own);
      any = true;
    }
  }
  // Without this, world_geoms_ would hold one empty list per world; clearing it makes an empty
  // container mean that all worlds share world 0's geoms.
  if (!any) {
    world_geoms_.clear();
    return;
  }
  make_world_models();
  apply_world_differences();
}

void SolverMuJoCo::update_model_properties() {
  // One MuJoCo model serves every world: world 0's gravity.
  const std::vector<rz::vec3f> gravity = host(model_->gravity);
  // Without gravity data the model keeps its compiled gravity.
  if (gravity.empty()) return;
  for (int k = 0; k < 3; ++k) mj_model_->opt.gravity[k] = gravity[0][unsigned(k)];
}

// A MuJoCo equality can come from an equality constraint, a mimic constraint or a joint mimic
// relation. Each source has its own map indexed by MuJoCo equality, where a negative entry means
// it came from elsewhere, so the three passes write only their own rows.
void SolverMuJoCo::update_equalities() {
  const Model& m = *model_;
  const MjcfConversion& c = *conversion_;
  const size_t neq = size_t(mj_model_->neq);
  if (neq == 0) return;
  using mjcf::AttrValues;
  auto attr = [&](const char* name) { return mjcf::mujoco_attribute(m, name); };
  if (mjcf::mujoco_row_count(m, "equality_constraint") > 0) {
    const AttrValues type = attr("equality_constraint_type"),
                     anchor = attr("equality_constraint_anchor"),
                     relpose = attr("equality_constraint_relpose"),
                     torquescale = attr("equality_constraint_torquescale"),
                     polycoef = attr("equality_constraint_polycoef"),
                     enabled = attr("equality_constraint_enabled"),
                     solref = attr("equality_constraint_solref"),
                     solimp = attr("equality_constraint_solimp");
    for (size_t e = 0; e < neq && e < c.mjc_eq_to_rirura_eq.size(); ++e) {
      if (c.mjc_eq_to_rirura_eq[e] < 0) continue;
      const size_t i = size_t(c.mjc_eq_to_rirura_eq[e]);
      mjtNum* data = mj_model_->eq_data + mjNEQDATA * e;
      const auto t = mujoco::EqualityType(type.integer(i));
      if (t == mujoco::EqualityType::CONNECT || t == mujoco::EqualityType::WELD) {
        // Entries 0 to 2 hold the given anchor. For a connect, the matching point on the second
        // body in entries 3 to 5 is left to update_connect_anchors, which must run afterwards.
        for (int k = 0; k < 3; ++k) data[k] = anchor.at(i, k);
      }
      if (t == mujoco::EqualityType::WELD) {
        // The library's relpose is translation then x y z w; a zero rotation keeps the pose the
        // compiler took from qpos0.
        mjtNum q[4] = {relpose.at(i, 6, 1.0), relpose.at(i, 3), relpose.at(i, 4), relpose.at(i, 5)};
        if (q[0] != 0.0 || q[1] != 0.0 || q[2] != 0.0 || q[3] != 0.0) {
          mju_normalize4(q);  // as the compiler stores it
          for (int k = 0; k < 3; ++k) data[3 + k] = relpose.at(i, k);
          for (int k = 0; k < 4; ++k) data[6 + k] = q[k];
        }
        if (torquescale.present) data[10] = torquescale.at(i, 0, 1.0);
      } else if (t == mujoco::EqualityType::JOINT || t == mujoco::EqualityType::TENDON) {
        for (int k = 0; k < 5; ++k) data[k] = polycoef.at(i, k);
      }
      // A constraint with no enabled value counts as active.
      mj_model_->eq_active[e] = enabled.at(i, 0, 1.0) != 0.0;
      if (solref.present) {
        for (int k = 0; k < mjNREF; ++k) mj_model_->eq_solref[mjNREF * e + k] = solref.at(i, k);
      }
      if (solimp.present) {
        for (int k = 0; k < mjNIMP; ++k) mj_model_->eq_solimp[mjNIMP * e + k] = solimp.at(i, k);
      }
    }
  }
  // Mimic constraints and joint-level mimic relations: follower = coef0 + coef1 * leader.
  auto write_coefficients = [&](size_t e, double coef0, double coef1) {
    // Clearing the three higher terms keeps the polynomial linear. With coef0 0.1 and coef1 2, a
    // leader at 0.3 puts the follower at 0.7; MuJoCo measures both from their reference positions.
    mjtNum* data = mj_model_->eq_data + mjNEQDATA * e;
    data[0] = coef0, data[1] = coef1, data[2] = data[3] = data[4] = 0.0;
  };
  if (m.constraint_mimic_count > 0) {
    const std::vector<float> c0 = host(m.constraint_mimic_coef0),
                             c1 = host(m.constraint_mimic_coef1);
    // The flags are viewed as bytes before being read back. Without data the vector stays empty,
    // and the fallback of 1 below keeps the mimic constraints active.
    const std::vector<uint8_t> on =
        m.constraint_mimic_enabled.has_device()
            ? rz::array<uint8_t>(static_cast<const rz::array_base&>(m.constraint_mimic_enabled)
                                     .view(rz::dtype_of<uint8_t>()))
                  .numpy()
            : std::vector<uint8_t>{};
    for (size_t e = 0; e < neq && e < c.mjc_eq_to_rirura_mimic.size(); ++e) {
      if (c.mjc_eq_to_rirura_mimic[e] < 0) continue;
      const size_t i = size_t(c.mjc_eq_to_rirura_mimic[e]);
      write_coefficients(e, mjcf::at_or(c0, i, 0.0f), mjcf::at_or(c1, i, 1.0f));
      mj_model_->eq_active[e] = mjcf::at_or(on, i, uint8_t(1)) != 0;
    }
  }
  const std::vector<rz::vec2f> coeffs = host(m.joint_mimic_coeffs);
  for (size_t e = 0; e < neq && e < c.mjc_eq_to_rirura_joint_mimic.size(); ++e) {
    if (c.mjc_eq_to_rirura_joint_mimic[e] < 0) continue;
    // The fallback of 0 and 1 makes the follower copy its leader. This pass leaves eq_active as it
    // is, since it reads no enabled flag.
    const rz::vec2f k =
        mjcf::at_or(coeffs, size_t(c.mjc_eq_to_rirura_joint_mimic[e]), rz::vec2f(0.0f, 1.0f));
    write_coefficients(e, k[0], k[1]);
  }
}

// Writes both anchors of every connect that came from an equality constraint or a loop joint. The
// second anchor is the first one carried into body2's frame by the relative pose at qpos0, cached
// in connect_rel_ as seven numbers per equality: position, then quaternion with w first.
void SolverMuJoCo::update_connect_anchors(bool recompute_relative_poses) {
  const MjcfConversion& c = *conversion_;
  if (!c.has_connect_constraints && !c.has_jnt_connect_constraints) return;
  const size_t neq = size_t(mj_model_->neq);
  auto is_connect = [&](size_t e) {
    return mj_model_->eq_type[e] == mjEQ_CONNECT &&
           ((e < c.mjc_eq_to_rirura_eq.size() && c.mjc_eq_to_rirura_eq[e] >= 0) ||
            (e < c.mjc_eq_to_rirura_jnt.size() && c.mjc_eq_to_rirura_jnt[e] >= 0));
  };
  // The size test forces a first computation when the cache is still empty, even if the caller did
  // not ask: 4 equalities need 28 entries.
  if (recompute_relative_poses || connect_rel_.size() != 7 * neq) {
    // The bodies' poses at qpos0, as the compiler places the second anchor.
    mjData* scratch = mj_makeData(mj_model_);
    // Throwing here, before connect_rel_ is assigned, leaves the cached poses as they were.
    if (scratch == nullptr) throw rz::RuntimeFailure("MuJoCo could not allocate scratch data");
    mju_copy(scratch->qpos, mj_model_->qpos0, mj_model_->nq);
    // Kinematics alone fills xpos and xquat, which is all that is needed, and using scratch data
    // leaves the state of the simulated worlds untouched.
    mj_kinematics(mj_model_, scratch);
    connect_rel_.assign(7 * neq, 0.0);
    for (size_t e = 0; e < neq; ++e) {
      if (!is_connect(e)) continue;
      const int b1 = mj_model_->eq_obj1id[e], b2 = mj_model_->eq_obj2id[e];
      mjtNum inv2[3], inv2q[4], rel[3], relq[4];
      // The inverse of body2's pose times body1's pose gives body1 seen from body2. Unrotated
      // bodies at 1, 0, 0 and 0, 0, 0.5 give a relative position of 1, 0, -0.5.
      mju_negPose(inv2, inv2q, scratch->xpos + 3 * b2, scratch->xquat + 4 * b2);
      mju_mulPose(rel, relq, inv2, inv2q, scratch->xpos + 3 * b1, scratch->xquat + 4 * b1);
      mju_copy3(connect_rel_.data() + 7 * e, rel);
      mju_copy4(connect_rel_.data() + 7 * e + 3, relq);
    }
    mj_deleteData(scratch);
  }
  const mjcf::AttrValues anchor = mjcf::mujoco_attribute(*model_, "equality_constraint_anchor");
  const std::vector<rz::transformf> X_p = host(model_->joint_X_p);
  const std::vector<rz::vec3f> axis = host(model_->joint_axis);
  const std::vector<int32_t> qd_start = host(model_->joint_qd_start);
  for (size_t e = 0; e < neq; ++e) {
    if (!is_connect(e)) continue;
    mjtNum* data = mj_model_->eq_data + mjNEQDATA * e;
    if (c.mjc_eq_to_rirura_eq[e] >= 0) {
      for (int k = 0; k < 3; ++k) data[k] = anchor.at(size_t(c.mjc_eq_to_rirura_eq[e]), k);
    } else {
      const size_t j = size_t(c.mjc_eq_to_rirura_jnt[e]);
      if (j >= X_p.size() || j >= qd_start.size()) continue;
      // Loop joints have no anchor attribute, so the point is derived from the joint's parent-side
      // transform and the axis of its first DOF. The hinge side recorded at conversion has to be
      // passed along.
      const rz::vec3f a = mjcf::loop_connect_anchor(
          X_p[j], mjcf::at_or(axis, size_t(qd_start[j]), rz::vec3f()), c.jnt_connect_hinge_side[e]);
      for (unsigned k = 0; k < 3; ++k) data[k] = a[k];
    }
    // The same point in body2's frame.
    const mjtNum* rel = connect_rel_.data() + 7 * e;
    mjtNum rotated[3];
    // Rotate first, then add the offset. With the relative position 1, 0, -0.5, no rotation and an
    // anchor of 0, 0, 0.2, the second anchor is 1, 0, -0.3.
    mju_rotVecQuat(rotated, data, rel + 3);
    for (int k = 0; k < 3; ++k) data[3 + k] = rel[k] + rotated[k];
  }
}

// Recomputes the constants MuJoCo derives from the model, such as inverse weights, so it must run
// after all writes that affect them. Damping ratios come last because turning them into damping
// depends on those fresh constants. A failed allocation throws before any constant changes.
void SolverMuJoCo::set_const() {
  // mj_setConst overwrites the data it is given with qpos0, so it gets a scratch copy.
  mjData* scratch = mj_makeData(mj_model_);
  if (scratch == nullptr) throw rz::RuntimeFailure("MuJoCo could not allocate scratch data");
  mj_setConst(mj_model_, scratch);
  mj_deleteData(scratch);
  _resolve_dampratio_cpu(dampratio_actuators_);
}

}  // namespace rirura
