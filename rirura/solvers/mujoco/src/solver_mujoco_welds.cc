// Kinematic roots with mass, held to the world by a weld equality while they are kinematic.
#include <mujoco/mujoco.h>

#include <algorithm>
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

// Gathers the mocap, welded and motionless root bodies of the worlds, tests the body flags against
// them, then rebuilds weld_active_ and writes it into the models. The flag refusals come before
// weld_active_ is touched, so a refused change leaves the previous activity in place.
void SolverMuJoCo::_update_kinematic_weld_active() {
  const MjcfConversion& c = *conversion_;
  const std::vector<int32_t>& flags = notify_body_flags_;
  // A body id that is negative or past the end of the flags counts as dynamic.
  auto kinematic = [&](int32_t b) {
    return b >= 0 && size_t(b) < flags.size() &&
           (flags[size_t(b)] & int32_t(BodyFlags::KINEMATIC)) != 0;
  };
  auto label = [&](int32_t b) {
    return "'" + mjcf::at_or(model_->body_label, size_t(b), std::to_string(b)) + "'";
  };
  std::set<int32_t> mocap, welded, fixed_roots, roots;
  // The conversion stores joint indices of the template world; adding a world's joint offset gives
  // the model's joint. Template joint 2 in a world whose joints start at 5 is joint 7.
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
  // The mocap set comes from the template, so a body that is dynamic in just one world is refused
  // as well.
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
    // Non-roots are sorted out first, so the error after this one concerns only roots that have no
    // weld to switch on.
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
  // With both flags set, the constraint flag is the one named, since it turns off equalities too.
  const char* disabled_by = (disableflags_ & mjDSBL_CONSTRAINT) ? "constraint"
                            : (disableflags_ & mjDSBL_EQUALITY) ? "equality"
                                                                : nullptr;
  bool any_active = false;
  for (size_t w = 0; w < offsets_.size(); ++w) {
    for (int32_t j : c.kinematic_weld_jnt) {
      const int32_t b = joints_.child[size_t(j + offsets_[w].joint)];
      if (!kinematic(b)) continue;
      any_active = true;
      // The disable flags matter only once a welded root is kinematic; with dynamic roots they are
      // accepted.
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
  // One row per world, one column per weld: with 3 welds, weld 1 of world 2 is entry 7.
  // apply_world_differences indexes it by kinematic_weld_eq, so that list must match
  // kinematic_weld_jnt in length and order.
  weld_active_.assign(offsets_.size() * c.kinematic_weld_jnt.size(), 0);
  for (size_t w = 0; w < offsets_.size(); ++w) {
    for (size_t k = 0; k < c.kinematic_weld_jnt.size(); ++k) {
      weld_active_[w * c.kinematic_weld_jnt.size() + k] =
          kinematic(joints_.child[size_t(c.kinematic_weld_jnt[k] + offsets_[w].joint)]);
    }
  }
  // MuJoCo 2.2.2 keeps a weld's activity and reference in the model: once a weld holds a root,
  // every further world steps a copy of its own (worlds step in parallel).
  if (any_active) make_world_models();
  // Runs even with no active weld, so that a root made dynamic again is released in the models.
  apply_world_differences();
}

// Does nothing once copies exist. World 0 keeps mj_model_ itself, so world w owns entry w - 1.
void SolverMuJoCo::make_world_models() {
  if (offsets_.size() <= 1 || !world_models_.empty()) return;
  for (size_t w = 1; w < offsets_.size(); ++w) {
    mjModel* own = mj_copyModel(nullptr, mj_model_);
    if (own == nullptr) throw rz::RuntimeFailure("MuJoCo could not copy the converted model");
    world_models_.push_back(own);
  }
}

void SolverMuJoCo::apply_world_differences() {
  const std::vector<int32_t>& eqs = conversion_->kinematic_weld_eq;
  for (size_t w = 0; w < offsets_.size(); ++w) {
    // Without copies the worlds share mj_model_, and only world 0's values are written.
    if (w > 0 && world_models_.empty()) break;
    mjModel* m = w == 0 ? mj_model_ : world_models_[w - 1];
    for (size_t k = 0; k < eqs.size(); ++k) m->eq_active[eqs[k]] = weld_active_[w * eqs.size() + k];
    if (w >= world_geoms_.size()) continue;
    for (const WorldGeom& own : world_geoms_[w]) {
      std::copy(own.size.begin(), own.size.end(), m->geom_size + 3 * own.geom);
      std::copy(own.friction.begin(), own.friction.end(), m->geom_friction + 3 * own.geom);
      std::copy(own.solref.begin(), own.solref.end(), m->geom_solref + mjNREF * own.geom);
      // MuJoCo culls geom pairs by this bounding radius, so it has to change together with the
      // size.
      m->geom_rbound[own.geom] = own.rbound;
    }
  }
}

// Copying overwrites a world's whole model, its weld activity and geom values included, so the
// differences must be applied again afterwards.
void SolverMuJoCo::sync_world_models() {
  if (world_models_.empty()) return;
  for (mjModel* own : world_models_) mj_copyModel(own, mj_model_);
  apply_world_differences();
}

mjModel* SolverMuJoCo::model_of(size_t world) const {
  return world == 0 || world_models_.empty() ? mj_model_ : world_models_[world - 1];
}

// Moves the reference of each active weld to the pose the root has now, so the weld holds it there
// with no error at that moment.
void SolverMuJoCo::_update_kinematic_weld_references(size_t world) {
  const MjcfConversion& c = *conversion_;
  mjModel* m = model_of(world);
  bool any = false;
  for (int32_t e : c.kinematic_weld_eq) any = any || m->eq_active[e];
  if (!any) return;
  mjData* d = datas_[world];
  // Computes xpos, xmat and xquat from the current qpos; the references below would otherwise use
  // older poses.
  mj_kinematics(m, d);
  for (int32_t e : c.kinematic_weld_eq) {
    if (!m->eq_active[e]) continue;
    const int body = m->eq_obj1id[e], jnt = m->body_jntadr[body];
    mjtNum anchor[3] = {0.0, 0.0, 0.0};
    // A hinge or ball keeps its joint position in place while the body turns. A free joint, or no
    // joint, uses the body's origin.
    if (jnt >= 0 && m->jnt_type[jnt] != mjJNT_FREE) mju_copy3(anchor, m->jnt_pos + 3 * jnt);
    mjtNum* data = m->eq_data + mjNEQDATA * e;
    // data[0..2] is the anchor in the world, data[3..5] the same point in the body's frame. An
    // unrotated body at (1, 0, 0) with anchor (0, 0, 0.5) gives (1, 0, 0.5) and (0, 0, 0.5).
    mju_mulMatVec(data, d->xmat + 9 * body, anchor, 3, 3);
    for (int k = 0; k < 3; ++k) data[k] += d->xpos[3 * body + k], data[3 + k] = anchor[k];
    const mjtNum* q = d->xquat + 4 * body;
    // The conjugate undoes the body's rotation, so orientation times reference is the identity and
    // the angular error is zero.
    data[6] = q[0], data[7] = -q[1], data[8] = -q[2], data[9] = -q[3];
  }
}

}  // namespace rirura
