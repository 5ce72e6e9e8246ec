// Model updates: changed properties of the physics model written into the compiled MuJoCo model.
#include <mujoco/mujoco.h>

#include "rirura/sim/enums.h"
#include "rirura/solvers/mujoco/solver_mujoco.h"
#include "ruzu/errors.h"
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
  const Model& m = *model_;
  const MjcfConversion& c = *conversion_;
  auto has = [flags](ModelFlags f) { return (flags & uint32_t(f)) != 0; };
  bool constants_changed = false;
  if (has(ModelFlags::BODY_INERTIAL_PROPERTIES)) {
    const std::vector<float> mass = host(m.body_mass);
    joints_.com = host(m.body_com);
    const std::vector<rz::vec3f>& com = joints_.com;
    const std::vector<rz::mat33f> inertia = host(m.body_inertia);
    for (size_t mb = 1; mb < c.mjc_body_to_rirura.size(); ++mb) {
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
    constants_changed = true;
  }
  if (has(ModelFlags::JOINT_DOF_PROPERTIES) || has(ModelFlags::JOINT_DOF_INERTIAL_PROPERTIES) ||
      has(ModelFlags::JOINT_PROPERTIES)) {
    const std::vector<float> armature = host(m.joint_armature), damping = host(m.joint_damping);
    const std::vector<float> stiffness = host(m.joint_stiffness), friction = host(m.joint_friction);
    const std::vector<float> lower = host(m.joint_limit_lower), upper = host(m.joint_limit_upper);
    for (size_t v = 0; v < c.mjc_dof_to_rirura_dof.size(); ++v) {
      const size_t d = size_t(c.mjc_dof_to_rirura_dof[v]);
      if (d < armature.size()) mj_model_->dof_armature[v] = armature[d];
      if (d < damping.size()) mj_model_->dof_damping[v] = damping[d];
      if (d < friction.size()) mj_model_->dof_frictionloss[v] = friction[d];
    }
    for (size_t j = 0; j < c.mjc_jnt_to_rirura_jnt.size(); ++j) {
      const int type = mj_model_->jnt_type[j];
      if (type != mjJNT_HINGE && type != mjJNT_SLIDE) continue;
      const size_t d = size_t(c.mjc_jnt_to_rirura_dof[j]);
      if (d < stiffness.size()) mj_model_->jnt_stiffness[j] = stiffness[d];
      if (d < lower.size() && d < upper.size()) {
        // Bounds at or beyond +-1e6 mean unlimited, as in the conversion.
        const bool limited = lower[d] > -1e6f || upper[d] < 1e6f;
        mj_model_->jnt_limited[j] = limited;
        mj_model_->jnt_range[2 * j] = limited ? lower[d] : 0.0;
        mj_model_->jnt_range[2 * j + 1] = limited ? upper[d] : 0.0;
      }
    }
    constants_changed = true;
  }
  if (has(ModelFlags::JOINT_DOF_PROPERTIES) || has(ModelFlags::ACTUATOR_PROPERTIES)) {
    const std::vector<float> ke = host(m.joint_target_ke), kd = host(m.joint_target_kd);
    for (size_t a = 0; a < c.mjc_actuator_to_rirura_idx.size(); ++a) {
      const size_t d = size_t(c.mjc_actuator_to_rirura_idx[a]);
      mjtNum* gain = mj_model_->actuator_gainprm + mjNGAIN * a;
      mjtNum* bias = mj_model_->actuator_biasprm + mjNBIAS * a;
      const double p = d < ke.size() ? ke[d] : 0.0, v = d < kd.size() ? kd[d] : 0.0;
      // Position actuators keep their damping unless a velocity actuator of the DOF has it.
      const bool velocity_split =
          (a + 1 < c.mjc_actuator_to_rirura_idx.size() && c.mjc_actuator_ctrl_source[a + 1] == 1 &&
           size_t(c.mjc_actuator_to_rirura_idx[a + 1]) == d);
      if (c.mjc_actuator_ctrl_source[a] == 0) {
        gain[0] = p, bias[1] = -p, bias[2] = velocity_split ? 0.0 : -v;
      } else {
        gain[0] = v, bias[2] = -v;
      }
    }
  }
  if (has(ModelFlags::SHAPE_PROPERTIES)) {
    const std::vector<float> mu = host(m.shape_material_mu);
    const std::vector<float> torsional = host(m.shape_material_mu_torsional);
    const std::vector<float> rolling = host(m.shape_material_mu_rolling);
    for (size_t g = 0; g < c.mjc_geom_to_rirura_shape.size(); ++g) {
      const size_t s = size_t(c.mjc_geom_to_rirura_shape[g]);
      if (s < mu.size()) mj_model_->geom_friction[3 * g] = mu[s];
      if (s < torsional.size()) mj_model_->geom_friction[3 * g + 1] = torsional[s];
      if (s < rolling.size()) mj_model_->geom_friction[3 * g + 2] = rolling[s];
    }
  }
  if (has(ModelFlags::MODEL_PROPERTIES)) {
    const std::vector<rz::vec3f> gravity = host(m.gravity);
    if (!gravity.empty()) {
      for (int k = 0; k < 3; ++k) mj_model_->opt.gravity[k] = gravity[0][unsigned(k)];
    }
  }
  // Derived constants (inverse weights, armature-dependent terms) follow the new values.
  // mj_setConst overwrites the data it is given with qpos0, so it gets a scratch copy.
  if (constants_changed) {
    mjData* scratch = mj_makeData(mj_model_);
    if (scratch == nullptr) throw rz::RuntimeFailure("MuJoCo could not allocate scratch data");
    mj_setConst(mj_model_, scratch);
    mj_deleteData(scratch);
  }
}


}  // namespace rirura
