// Kinematic roots with mass, held to the world by a weld equality while they are kinematic.
#include <mujoco/mujoco.h>

#include <set>
#include <string>

#include "mjcf_writer.h"
#include "rirura/sim/enums.h"
#include "rirura/solvers/mujoco/mjcf_conversion.h"
#include "rirura/solvers/mujoco/solver_mujoco.h"
#include "ruzu/errors.h"
#include "solver_mujoco_internal.h"

namespace rirura {

using mujoco_detail::host;

void SolverMuJoCo::_update_kinematic_weld_active() {
  const MjcfConversion& c = *conversion_;
  const std::vector<int32_t>& flags = notify_body_flags_;
  auto kinematic = [&](int32_t b) {
    return b >= 0 && size_t(b) < flags.size() &&
           (flags[size_t(b)] & int32_t(BodyFlags::KINEMATIC)) != 0;
  };
  auto label = [&](int32_t b) {
    return "'" + mjcf::at_or(model_->body_label, size_t(b), std::to_string(b)) + "'";
  };
  std::set<int32_t> mocap, welded, fixed_roots, roots;
  for (size_t w = 0; w < offsets_.size(); ++w) {
    for (int32_t j : c.kinematic_mocap_root_joints)
      mocap.insert(joints_.child[size_t(j + offsets_[w].joint)]);
    for (int32_t j : c.kinematic_weld_jnt)
      welded.insert(joints_.child[size_t(j + offsets_[w].joint)]);
  }
  const std::vector<int32_t> parent = host(model_->joint_parent);
  for (size_t j = 0; j < parent.size() && j < joints_.child.size(); ++j) {
    if (parent[j] >= 0) continue;
    roots.insert(joints_.child[j]);
    // A root that moves nothing stands still whatever its flags say.
    if (joints_.qd_start[j + 1] == joints_.qd_start[j]) fixed_roots.insert(joints_.child[j]);
  }
  for (int32_t b : mocap) {
    if (!kinematic(b)) {
      throw rz::InvalidValue("Body " + label(b) +
                             " cannot be dynamic: it is kinematic without mass or inertia in some "
                             "world, so SolverMuJoCo drives it as a MuJoCo mocap body in every "
                             "world.");
    }
  }
  for (int32_t b = 0; b < int32_t(flags.size()); ++b) {
    if (!kinematic(b) || welded.count(b) || mocap.count(b) || fixed_roots.count(b)) continue;
    if (!roots.count(b)) {
      throw rz::InvalidValue("Body " + label(b) +
                             " cannot be kinematic: only root bodies, whose joint parent is the "
                             "world, can be kinematic.");
    }
    throw rz::InvalidValue(
        "Body " + label(b) +
        " cannot be switched to kinematic: with kinematic_switchable_roots=False, "
        "only roots kinematic when SolverMuJoCo is created can. Mark the body "
        "kinematic before creating the solver, or pass "
        "kinematic_switchable_roots=True.");
  }
  const char* disabled_by = (disableflags_ & mjDSBL_CONSTRAINT) ? "constraint"
                            : (disableflags_ & mjDSBL_EQUALITY) ? "equality"
                                                                : nullptr;
  bool any_active = false;
  for (size_t w = 0; w < offsets_.size(); ++w) {
    for (int32_t j : c.kinematic_weld_jnt) {
      const int32_t b = joints_.child[size_t(j + offsets_[w].joint)];
      if (!kinematic(b)) continue;
      any_active = true;
      if (disabled_by != nullptr) {
        const std::string flag(disabled_by);
        throw rz::InvalidValue("Body " + label(b) +
                               " cannot be kinematic: SolverMuJoCo holds kinematic roots with a "
                               "weld constraint, which MuJoCo's '" +
                               flag + "' disable flag turns off. Enable the '" + flag +
                               "' flag or make the body dynamic.");
      }
    }
  }
  if (any_active && offsets_.size() > 1) {
    throw rz::NotSupported(
        "SolverMuJoCo on MuJoCo 2.2.2 holds a kinematic root with mass only in a model of one "
        "world: its worlds share one MuJoCo model, which keeps each weld's activity and "
        "reference once.");
  }
  for (size_t k = 0; k < c.kinematic_weld_eq.size(); ++k) {
    mj_model_->eq_active[c.kinematic_weld_eq[k]] =
        kinematic(joints_.child[size_t(c.kinematic_weld_jnt[k])]);
  }
}

void SolverMuJoCo::_update_kinematic_weld_references(size_t world) {
  const MjcfConversion& c = *conversion_;
  const mjModel* m = mj_model_;
  bool any = false;
  for (int32_t e : c.kinematic_weld_eq) any = any || m->eq_active[e];
  if (!any) return;
  mjData* d = datas_[world];
  mj_kinematics(m, d);
  for (int32_t e : c.kinematic_weld_eq) {
    if (!m->eq_active[e]) continue;
    const int body = m->eq_obj1id[e], jnt = m->body_jntadr[body];
    mjtNum anchor[3] = {0.0, 0.0, 0.0};
    if (jnt >= 0 && m->jnt_type[jnt] != mjJNT_FREE) mju_copy3(anchor, m->jnt_pos + 3 * jnt);
    mjtNum* data = mj_model_->eq_data + mjNEQDATA * e;
    mju_mulMatVec(data, d->xmat + 9 * body, anchor, 3, 3);
    for (int k = 0; k < 3; ++k) data[k] += d->xpos[3 * body + k], data[3 + k] = anchor[k];
    const mjtNum* q = d->xquat + 4 * body;
    data[6] = q[0], data[7] = -q[1], data[8] = -q[2], data[9] = -q[3];
  }
}

}  // namespace rirura
