// Model updates: changed properties of the physics model written into the compiled MuJoCo model.
#include <mujoco/mujoco.h>

#include <algorithm>
#include <cmath>

#include "rirura/sim/enums.h"
#include "rirura/solvers/mujoco/mjcf_conversion.h"
#include "rirura/solvers/mujoco/solver_mujoco.h"
#include "ruzu/errors.h"
#include "mjcf_writer.h"
#include "solver_mujoco_internal.h"

namespace rirura {

using mujoco_detail::host;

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
      const size_t b = size_t(c.mjc_body_to_rirura[mb] + offsets_[w].body);
      if (b < factor.size() && factor[b] != 0.0f) {
        table[w * nbody + mb] = factor[b];
        any = true;
      }
    }
  }
  if (any) gravcomp_ = std::move(table);
}

void SolverMuJoCo::notify_model_changed(uint32_t flags) {
  auto has = [flags](ModelFlags f) { return (flags & uint32_t(f)) != 0; };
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
  if (update_force) {
    update_dof_forces();
    update_joint_limits();
    update_joint_target_actuators();
  }
  if (has(ModelFlags::ACTUATOR_PROPERTIES)) {
    update_custom_actuators();
    need_const = true;
  }
  if (has(ModelFlags::TENDON_PROPERTIES)) {
    update_tendons();
    need_const = true;
  }
  if (has(ModelFlags::SHAPE_PROPERTIES)) update_geom_properties();
  if (has(ModelFlags::MODEL_PROPERTIES)) update_model_properties();
  if (need_const) set_const();
}

void SolverMuJoCo::update_inertial_properties() {
  const Model& m = *model_;
  const MjcfConversion& c = *conversion_;
  const std::vector<float> mass = host(m.body_mass);
  joints_.com = host(m.body_com);
  const std::vector<rz::vec3f>& com = joints_.com;
  const std::vector<rz::mat33f> inertia = host(m.body_inertia);
  for (size_t mb = 1; mb < c.mjc_body_to_rirura.size(); ++mb) {
    if (c.mjc_body_to_rirura[mb] < 0) continue;
    const size_t b = size_t(c.mjc_body_to_rirura[mb]);
    mj_model_->body_mass[mb] = mass[b];
    for (int k = 0; k < 3; ++k) mj_model_->body_ipos[3 * mb + k] = com[b][unsigned(k)];
    // MuJoCo keeps principal moments and the principal frame, as its compiler does.
    mjtNum full[9], eigvec[9];
    for (unsigned r = 0; r < 3; ++r) {
      for (unsigned k = 0; k < 3; ++k) full[3 * r + k] = inertia[b](r, k);
    }
    mju_eig3(mj_model_->body_inertia + 3 * mb, eigvec, mj_model_->body_iquat + 4 * mb, full);
  }
  refresh_gravcomp();
}

void SolverMuJoCo::update_dof_armature() {
  const MjcfConversion& c = *conversion_;
  const std::vector<float> armature = host(model_->joint_armature);
  for (size_t v = 0; v < c.mjc_dof_to_rirura_dof.size(); ++v) {
    const size_t d = size_t(c.mjc_dof_to_rirura_dof[v]);
    if (d < armature.size()) mj_model_->dof_armature[v] = armature[d];
  }
}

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
    if (type != mjJNT_HINGE && type != mjJNT_SLIDE) continue;
    const size_t d = size_t(c.mjc_jnt_to_rirura_dof[j]);
    if (d < stiffness.size()) mj_model_->jnt_stiffness[j] = c.springs_off ? 0.0 : stiffness[d];
  }
}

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
    mj_model_->jnt_limited[j] = range.has_value();
    mj_model_->jnt_range[2 * j] = range ? range->lower : 0.0;
    mj_model_->jnt_range[2 * j + 1] = range ? range->upper : 0.0;
  }
}

void SolverMuJoCo::update_joint_target_actuators() {
  const Model& m = *model_;
  const MjcfConversion& c = *conversion_;
  const std::vector<float> ke = host(m.joint_target_ke), kd = host(m.joint_target_kd);
  const std::vector<float> effort = host(m.joint_effort_limit);
  for (size_t a = 0; a < c.mjc_actuator_to_rirura_idx.size(); ++a) {
    if (c.mjc_actuator_ctrl_source[a] == kCtrlDirect) continue;
    const size_t d = size_t(c.mjc_actuator_to_rirura_idx[a]);
    mjtNum* gain = mj_model_->actuator_gainprm + mjNGAIN * a;
    mjtNum* bias = mj_model_->actuator_biasprm + mjNBIAS * a;
    const double p = d < ke.size() ? ke[d] : 0.0, v = d < kd.size() ? kd[d] : 0.0;
    // Position actuators keep their damping unless a velocity actuator of the DOF has it.
    const bool velocity_split =
        (a + 1 < c.mjc_actuator_to_rirura_idx.size() && c.mjc_actuator_ctrl_source[a + 1] == kCtrlFromTargetQd &&
         size_t(c.mjc_actuator_to_rirura_idx[a + 1]) == d);
    if (c.mjc_actuator_ctrl_source[a] == kCtrlFromTargetQ) {
      gain[0] = p, bias[1] = -p, bias[2] = velocity_split ? 0.0 : -v;
    } else {
      gain[0] = v, bias[2] = -v;
    }
    // A positive finite effort limit bounds the actuator's force, as in the conversion.
    const float limit = d < effort.size() ? effort[d] : 0.0f;
    const bool limited = limit > 0.0f && std::isfinite(limit);
    mj_model_->actuator_forcelimited[a] = limited;
    mj_model_->actuator_forcerange[2 * a] = limited ? -limit : 0.0;
    mj_model_->actuator_forcerange[2 * a + 1] = limited ? limit : 0.0;
  }
}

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
                   has_actrange = attr("actuator_has_actrange"), actrange = attr("actuator_actrange");
  // The rows of the file's own actuators, written as the conversion wrote them.
  auto copy = [](const AttrValues& from, size_t row, mjtNum* to, int n) {
    if (!from.present) return;
    for (int k = 0; k < std::min(n, from.width); ++k) to[k] = from.at(row, k);
  };
  auto range = [](const AttrValues& has, const AttrValues& values, size_t row, mjtNum* to) {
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
    if (cranklength.present && cranklength.at(row) > 0.0) {
      mj_model_->actuator_cranklength[a] = cranklength.at(row);
    }
    range(has_ctrlrange, ctrlrange, row, mj_model_->actuator_ctrlrange + 2 * a);
    range(has_forcerange, forcerange, row, mj_model_->actuator_forcerange + 2 * a);
    range(has_actrange, actrange, row, mj_model_->actuator_actrange + 2 * a);
  }
}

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

void SolverMuJoCo::update_geom_properties() {
  const Model& m = *model_;
  const MjcfConversion& c = *conversion_;
  const std::vector<float> mu = host(m.shape_material_mu);
  const std::vector<float> torsional = host(m.shape_material_mu_torsional);
  const std::vector<float> rolling = host(m.shape_material_mu_rolling);
  const std::vector<float> margin = host(m.shape_margin);
  const mjcf::AttrValues solref = mjcf::mujoco_attribute(m, "solref");
  const mjcf::AttrValues solimp = mjcf::mujoco_attribute(m, "geom_solimp");
  const mjcf::AttrValues solmix = mjcf::mujoco_attribute(m, "geom_solmix");
  for (size_t g = 0; g < c.mjc_geom_to_rirura_shape.size(); ++g) {
    const size_t s = size_t(c.mjc_geom_to_rirura_shape[g]);
    if (s < mu.size()) mj_model_->geom_friction[3 * g] = mu[s];
    if (s < torsional.size()) mj_model_->geom_friction[3 * g + 1] = torsional[s];
    if (s < rolling.size()) mj_model_->geom_friction[3 * g + 2] = rolling[s];
    // As the conversion writes them: contacts start at the margin; a zero solref is MuJoCo's
    // default, which the compiled model already holds.
    if (s < margin.size()) mj_model_->geom_margin[g] = std::max(0.0f, margin[s]);
    if (solref.present && (solref.at(s, 0) != 0.0 || solref.at(s, 1) != 0.0)) {
      mj_model_->geom_solref[mjNREF * g] = solref.at(s, 0);
      mj_model_->geom_solref[mjNREF * g + 1] = solref.at(s, 1);
    }
    if (solimp.present && solimp.width == mjNIMP) {
      for (int k = 0; k < mjNIMP; ++k) mj_model_->geom_solimp[mjNIMP * g + k] = solimp.at(s, k);
    }
    if (solmix.present) mj_model_->geom_solmix[g] = solmix.at(s, 0, 1.0);
  }
}

void SolverMuJoCo::update_model_properties() {
  // One MuJoCo model serves every world: world 0's gravity.
  const std::vector<rz::vec3f> gravity = host(model_->gravity);
  if (gravity.empty()) return;
  for (int k = 0; k < 3; ++k) mj_model_->opt.gravity[k] = gravity[0][unsigned(k)];
}

void SolverMuJoCo::set_const() {
  // mj_setConst overwrites the data it is given with qpos0, so it gets a scratch copy.
  mjData* scratch = mj_makeData(mj_model_);
  if (scratch == nullptr) throw rz::RuntimeFailure("MuJoCo could not allocate scratch data");
  mj_setConst(mj_model_, scratch);
  mj_deleteData(scratch);
}

}  // namespace rirura
