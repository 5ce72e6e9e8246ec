// Stepping: control application, state exchange with MuJoCo data, reset.
#include <mujoco/mujoco.h>

#include <array>
#include <cmath>
#include <optional>
#include <span>

#include "native_kernels/articulation/articulation_math.h"
#include "rirura/sim/articulation.h"
#include "rirura/sim/enums.h"
#include "rirura/sim/warnings.h"
#include "rirura/solvers/mujoco/mjcf_conversion.h"
#include "rirura/solvers/mujoco/solver_mujoco.h"
#include "ruzu/errors.h"
#include "ruzu/worker_pool.h"
#include "solver_mujoco_internal.h"

// MuJoCo 2.2.2 exports its implicit integrator without declaring it in its public header.
extern "C" void mj_implicit(const mjModel* m, mjData* d);

namespace rirura {

using mujoco_detail::from_mj;
using mujoco_detail::HostView;
using mujoco_detail::HostWrite;
using mujoco_detail::is_identity;
using mujoco_detail::to_mj;

namespace {

// The custom arrays a step looks for, keyed once: a key made per step would allocate.
const std::string kDirectControls = "mujoco:ctrl";
const std::string kLegacyActuatorForces = "mujoco:qfrc_actuator";

// A ball joint's rotation in the library's joint frame from MuJoCo's quaternion of the child
// body; `r` is the child frame's rotation.
rz::quatf ball_rotation(const rz::quatf& r, const mjtNum* qpos) {
  return rz::mul(rz::mul(rz::quat_inverse(r), from_mj(qpos)), r);
}

// A ball joint's angular vector (velocity, torque) from MuJoCo's child-body axes into the
// library's, which are the parent's joint frame.
rz::vec3f ball_vector_from_mj(const rz::quatf& r, const rz::quatf& qb, const mjtNum* v) {
  return rz::quat_rotate(qb,
                         rz::quat_rotate_inv(r, rz::vec3f(float(v[0]), float(v[1]), float(v[2]))));
}

}  // namespace

void SolverMuJoCo::write_state(const State& state, size_t world) {
  _update_mjc_data(datas_[world], state, world);
}

void SolverMuJoCo::_update_mjc_data(mjData* data, const State& state, size_t world) const {
  const MjcfConversion& c = *conversion_;
  const WorldOffsets& off = offsets_[world];
  const HostView<float> q(state.joint_q), qd(state.joint_qd);
  const auto& [type, child, q_start, qd_start, X_p, X_c, com] = joints_;
  for (size_t mj = 0; mj < c.mjc_jnt_to_rirura_jnt.size(); ++mj) {
    const int32_t j = c.mjc_jnt_to_rirura_jnt[mj] + off.joint;
    const int32_t dof = c.mjc_jnt_to_rirura_dof[mj] + off.dof;
    const int adr = mj_model_->jnt_qposadr[mj], vadr = mj_model_->jnt_dofadr[mj];
    const auto jt = JointType(type[size_t(j)]);
    const int32_t coord = q_start[size_t(j)] + (dof - qd_start[size_t(j)]);
    if (jt == JointType::FREE || jt == JointType::DISTANCE) {
      // MuJoCo: body-origin pose, origin velocity in world axes, angular velocity in body axes.
      rz::transformf pose(rz::vec3f(q[size_t(coord)], q[size_t(coord) + 1], q[size_t(coord) + 2]),
                          rz::quatf(q[size_t(coord) + 3], q[size_t(coord) + 4],
                                    q[size_t(coord) + 5], q[size_t(coord) + 6]));
      if (!is_identity(X_p[size_t(j)]) || !is_identity(X_c[size_t(j)])) {
        pose = rz::transform_multiply(rz::transform_multiply(X_p[size_t(j)], pose),
                                      rz::transform_inverse(X_c[size_t(j)]));
      }
      for (int k = 0; k < 3; ++k) data->qpos[adr + k] = pose.p[unsigned(k)];
      to_mj(pose.q, data->qpos + adr + 3);
      const size_t d = size_t(dof);
      const rz::vec3f v(qd[d], qd[d + 1], qd[d + 2]), w(qd[d + 3], qd[d + 4], qd[d + 5]);
      const rz::vec3f r = rz::quat_rotate(pose.q, com[size_t(child[size_t(j)])]);
      const rz::vec3f v_origin = v - rz::cross(w, r);
      const rz::vec3f w_body = rz::quat_rotate_inv(pose.q, w);
      for (int k = 0; k < 3; ++k) {
        data->qvel[vadr + k] = v_origin[unsigned(k)];
        data->qvel[vadr + 3 + k] = w_body[unsigned(k)];
      }
    } else if (jt == JointType::BALL) {
      const rz::quatf& r = X_c[size_t(j)].q;
      const rz::quatf qb(q[size_t(coord)], q[size_t(coord) + 1], q[size_t(coord) + 2],
                         q[size_t(coord) + 3]);
      to_mj(rz::mul(rz::mul(r, qb), rz::quat_inverse(r)), data->qpos + adr);
      // The library's ball velocity is in the parent's joint frame, MuJoCo's in the child body.
      const rz::vec3f w = rz::quat_rotate(
          r, rz::quat_rotate_inv(
                 qb, rz::vec3f(qd[size_t(dof)], qd[size_t(dof) + 1], qd[size_t(dof) + 2])));
      for (int k = 0; k < 3; ++k) data->qvel[vadr + k] = w[unsigned(k)];
    } else {
      data->qpos[adr] = q[size_t(coord)];
      data->qvel[vadr] = qd[size_t(dof)];
    }
  }
}

void SolverMuJoCo::read_world(size_t world, std::span<float> q, std::span<float> qd) const {
  const MjcfConversion& c = *conversion_;
  const auto& [type, child, q_start, qd_start, X_p, X_c, com] = joints_;
  const mjData* data = datas_[world];
  for (size_t mj = 0; mj < c.mjc_jnt_to_rirura_jnt.size(); ++mj) {
    const int32_t j = c.mjc_jnt_to_rirura_jnt[mj] + offsets_[world].joint;
    const int32_t dof = c.mjc_jnt_to_rirura_dof[mj] + offsets_[world].dof;
    const int adr = mj_model_->jnt_qposadr[mj], vadr = mj_model_->jnt_dofadr[mj];
    const auto jt = JointType(type[size_t(j)]);
    const size_t coord = size_t(q_start[size_t(j)] + (dof - qd_start[size_t(j)]));
    const size_t d = size_t(dof);
    if (jt == JointType::FREE || jt == JointType::DISTANCE) {
      rz::transformf pose(
          rz::vec3f(float(data->qpos[adr]), float(data->qpos[adr + 1]), float(data->qpos[adr + 2])),
          from_mj(data->qpos + adr + 3));
      const rz::vec3f v_origin(float(data->qvel[vadr]), float(data->qvel[vadr + 1]),
                               float(data->qvel[vadr + 2]));
      const rz::vec3f w = rz::quat_rotate(
          pose.q, rz::vec3f(float(data->qvel[vadr + 3]), float(data->qvel[vadr + 4]),
                            float(data->qvel[vadr + 5])));
      const rz::vec3f v =
          v_origin + rz::cross(w, rz::quat_rotate(pose.q, com[size_t(child[size_t(j)])]));
      if (!is_identity(X_p[size_t(j)]) || !is_identity(X_c[size_t(j)])) {
        pose = rz::transform_multiply(
            rz::transform_multiply(rz::transform_inverse(X_p[size_t(j)]), pose), X_c[size_t(j)]);
      }
      for (unsigned k = 0; k < 3; ++k) {
        q[coord + k] = pose.p[k];
        qd[d + k] = v[k];
        qd[d + 3 + k] = w[k];
      }
      q[coord + 3] = pose.q.x, q[coord + 4] = pose.q.y, q[coord + 5] = pose.q.z;
      q[coord + 6] = pose.q.w;
    } else if (jt == JointType::BALL) {
      const rz::quatf& r = X_c[size_t(j)].q;
      const rz::quatf qb = ball_rotation(r, data->qpos + adr);
      q[coord] = qb.x, q[coord + 1] = qb.y, q[coord + 2] = qb.z, q[coord + 3] = qb.w;
      const rz::vec3f w = ball_vector_from_mj(r, qb, data->qvel + vadr);
      for (unsigned k = 0; k < 3; ++k) qd[d + k] = w[k];
    } else {
      q[coord] = float(data->qpos[adr]);
      qd[d] = float(data->qvel[vadr]);
    }
  }
}

void SolverMuJoCo::read_world_qfrc(size_t world, const mjtNum* mj_qfrc,
                                   std::span<float> out) const {
  const MjcfConversion& c = *conversion_;
  const auto& [type, child, q_start, qd_start, X_p, X_c, com] = joints_;
  const mjData* data = datas_[world];
  for (size_t mj = 0; mj < c.mjc_jnt_to_rirura_jnt.size(); ++mj) {
    const int32_t j = c.mjc_jnt_to_rirura_jnt[mj] + offsets_[world].joint;
    const size_t d = size_t(c.mjc_jnt_to_rirura_dof[mj] + offsets_[world].dof);
    const int adr = mj_model_->jnt_qposadr[mj], vadr = mj_model_->jnt_dofadr[mj];
    const auto jt = JointType(type[size_t(j)]);
    if (jt == JointType::FREE || jt == JointType::DISTANCE) {
      // MuJoCo: a world force and a torque about the body origin in body axes; the library: the
      // world wrench at the centre of mass, as its free-joint forces are given.
      const rz::quatf rot = from_mj(data->qpos + adr + 3);
      const rz::vec3f f(float(mj_qfrc[vadr]), float(mj_qfrc[vadr + 1]), float(mj_qfrc[vadr + 2]));
      const rz::vec3f t = rz::quat_rotate(
          rot,
          rz::vec3f(float(mj_qfrc[vadr + 3]), float(mj_qfrc[vadr + 4]), float(mj_qfrc[vadr + 5])));
      const rz::vec3f torque =
          t - rz::cross(rz::quat_rotate(rot, com[size_t(child[size_t(j)])]), f);
      for (unsigned k = 0; k < 3; ++k) {
        out[d + k] = f[k];
        out[d + 3 + k] = torque[k];
      }
    } else if (jt == JointType::BALL) {
      const rz::quatf& r = X_c[size_t(j)].q;
      const rz::vec3f t =
          ball_vector_from_mj(r, ball_rotation(r, data->qpos + adr), mj_qfrc + vadr);
      for (unsigned k = 0; k < 3; ++k) out[d + k] = t[k];
    } else {
      out[d] = float(mj_qfrc[vadr]);
    }
  }
}

// The step's inputs on the host, read once on the caller's thread for every world.
struct SolverMuJoCo::Inputs {
  Inputs(const Model& m, const State& state, const Control* control)
      : target_q(control != nullptr && control->joint_target_q.has_device()
                     ? control->joint_target_q
                     : m.joint_target_q),
        target_qd(control != nullptr && control->joint_target_qd.has_device()
                      ? control->joint_target_qd
                      : m.joint_target_qd),
        joint_f(control != nullptr ? HostView<float>(control->joint_f) : HostView<float>()),
        direct(direct_controls(control)),
        joint_q(state.joint_q),
        joint_axis(m.joint_axis),
        joint_dof_dim(m.joint_dof_dim),
        body_f(state.body_f) {}
  static HostView<float> direct_controls(const Control* control) {
    if (control == nullptr || control->custom.empty()) return HostView<float>();
    const auto it = control->custom.find(kDirectControls);
    return it == control->custom.end() ? HostView<float>()
                                       : HostView<float>(rz::array<float>(it->second));
  }
  HostView<float> target_q, target_qd, joint_f, direct, joint_q;
  HostView<rz::vec3f> joint_axis;
  HostView<int32_t> joint_dof_dim;
  HostView<rz::spatial_vectorf> body_f;
};

namespace {
// The rotation vector (axis times angle, the short way round) of the quaternion x, y, z, w at
// `q`; the identity for a zero quaternion.
rz::vec3f rotation_vector(const float* q) {
  rz::vec3f v(q[0], q[1], q[2]);
  float w = q[3];
  const float norm = std::sqrt(rz::dot(v, v) + w * w);
  if (norm == 0.0f) return rz::vec3f();
  if (w < 0.0f) v = -v, w = -w;
  const float s = rz::length(v);
  if (s < 1e-12f * norm) return v * (2.0f / norm);
  return v * (2.0f * std::atan2(s, w) / s);
}
}  // namespace

void SolverMuJoCo::apply_control(const Inputs& in, size_t world) {
  const MjcfConversion& c = *conversion_;
  mjData* data = datas_[world];
  const WorldOffsets& off = offsets_[world];
  // Actuators name DOFs: velocity targets are indexed by DOF, position targets by the DOF's
  // coordinate (a free base ahead of a joint has one coordinate more than DOFs); direct controls
  // by actuator row, each world's rows in one block.
  const size_t worlds = datas_.size();
  for (size_t a = 0; a < c.mjc_actuator_to_rirura_idx.size(); ++a) {
    const int32_t source = c.mjc_actuator_ctrl_source[a];
    if (source == kCtrlDirect) {
      const size_t row =
          size_t(c.mjc_actuator_to_rirura_idx[a]) + world * (in.direct.size() / worlds);
      data->ctrl[a] = row < in.direct.size() ? in.direct[row] : 0.0;
      continue;
    }
    const size_t d = size_t(c.mjc_actuator_to_rirura_idx[a] + off.dof);
    if (source == kCtrlFromTargetQ) {
      const int32_t q = d < dof_coord_.size() ? dof_coord_[d] : -1;
      const auto [ball, axis] = d < ball_target_.size() ? ball_target_[d] : std::pair(-1, -1);
      if (ball >= 0) {
        // A ball joint's target is an orientation; each axis actuator drives its component
        // of the rotation vector (MuJoCo's ball actuator length).
        data->ctrl[a] = size_t(ball) + 4 <= in.target_q.size()
                            ? rotation_vector(&in.target_q[size_t(ball)])[unsigned(axis)]
                            : 0.0;
        continue;
      }
      data->ctrl[a] = q >= 0 && size_t(q) < in.target_q.size() ? in.target_q[size_t(q)] : 0.0;
    } else {
      data->ctrl[a] = d < in.target_qd.size() ? in.target_qd[d] : 0.0;
    }
  }
  // Kinematic roots without mass are MuJoCo mocap bodies: they stand where the input
  // coordinates put them.
  if (!in.joint_q.empty()) {
    const auto axes = mujoco_detail::kernel_view(in.joint_axis);
    const auto coords = mujoco_detail::kernel_view(in.joint_q);
    for (size_t i = 0; i < mocap_joint_.size(); ++i) {
      if (mocap_joint_[i] < 0) continue;
      const size_t j = size_t(mocap_joint_[i] + off.joint);
      const rz::transformf x_j = native_kernels::jcalc_transform(
          joints_.type[j], axes, joints_.qd_start[j], in.joint_dof_dim[2 * j],
          in.joint_dof_dim[2 * j + 1], coords, joints_.q_start[j]);
      const rz::transformf pose = rz::transform_multiply(
          rz::transform_multiply(joints_.X_p[j], x_j), rz::transform_inverse(joints_.X_c[j]));
      for (int k = 0; k < 3; ++k) data->mocap_pos[3 * i + k] = pose.p[unsigned(k)];
      to_mj(pose.q, data->mocap_quat + 4 * i);
    }
  }
  mju_zero(data->qfrc_applied, mj_model_->nv);
  mju_zero(data->xfrc_applied, 6 * mj_model_->nbody);
  if (!in.body_f.empty()) {
    // Both are a world force at the centre of mass, then a torque.
    for (size_t mb = 1; mb < c.mjc_body_to_rirura.size(); ++mb) {
      const rz::spatial_vectorf& w = in.body_f[size_t(c.mjc_body_to_rirura[mb] + off.body)];
      for (unsigned k = 0; k < 6; ++k) data->xfrc_applied[6 * mb + k] = w[k];
    }
  }
  if (!in.joint_f.empty()) {
    const auto& [type, child, q_start, qd_start, X_p, X_c, com] = joints_;
    for (size_t mj = 0; mj < c.mjc_jnt_to_rirura_jnt.size(); ++mj) {
      const size_t j = size_t(c.mjc_jnt_to_rirura_jnt[mj] + off.joint);
      const size_t d = size_t(c.mjc_jnt_to_rirura_dof[mj] + off.dof);
      const int vadr = mj_model_->jnt_dofadr[mj];
      const auto jt = JointType(type[j]);
      if (jt == JointType::FREE || jt == JointType::DISTANCE) {
        // A free joint's force is a world wrench at the child's centre of mass, as body_f;
        // MuJoCo's free-joint DOFs are not in that frame.
        mjtNum* x = data->xfrc_applied + 6 * mj_model_->jnt_bodyid[mj];
        for (unsigned k = 0; k < 6; ++k) x[k] += in.joint_f[d + k];
      } else if (jt == JointType::BALL) {
        // Torques turn like the velocities: from the joint frame into the child body's.
        const rz::quatf& r = X_c[j].q;
        const int adr = mj_model_->jnt_qposadr[mj];
        const rz::quatf qb = ball_rotation(r, data->qpos + adr);
        const rz::vec3f t = rz::quat_rotate(
            r, rz::quat_rotate_inv(qb,
                                   rz::vec3f(in.joint_f[d], in.joint_f[d + 1], in.joint_f[d + 2])));
        for (int k = 0; k < 3; ++k) data->qfrc_applied[vadr + k] = t[unsigned(k)];
      } else {
        data->qfrc_applied[vadr] = in.joint_f[d];
      }
    }
  }
  // Gravity compensation (MuJoCo 2.2.2 has none): a force against gravity at each compensated
  // body's centre of mass, where xfrc_applied acts.
  if (!gravcomp_.empty()) {
    const size_t nbody = size_t(mj_model_->nbody);
    for (size_t mb = 1; mb < nbody; ++mb) {
      const double factor = gravcomp_[world * nbody + mb];
      if (factor == 0.0) continue;
      const double weight = factor * mj_model_->body_mass[mb];
      for (int k = 0; k < 3; ++k)
        data->xfrc_applied[6 * mb + k] -= weight * mj_model_->opt.gravity[k];
    }
  }
}

void SolverMuJoCo::prepare_joint_exchange() {
  const MjcfConversion& c = *conversion_;
  const Model& m = *model_;
  const std::vector<int32_t> joint_world = mujoco_detail::host(m.joint_world);
  std::vector<bool> converted(joints_.type.size(), false);
  for (int32_t j : c.mjc_jnt_to_rirura_jnt) converted[size_t(j)] = true;
  copied_coords_.clear();
  copied_dofs_.clear();
  // World 0's joints (and global ones); the other worlds repeat them at their offsets.
  for (size_t j = 0; j < converted.size(); ++j) {
    if (converted[j] || (!joint_world.empty() && joint_world[j] > 0)) continue;
    const int32_t q0 = joints_.q_start[j], q1 = joints_.q_start[j + 1];
    const int32_t d0 = joints_.qd_start[j], d1 = joints_.qd_start[j + 1];
    if (q1 > q0) copied_coords_.push_back({q0, size_t(q1 - q0)});
    if (d1 > d0) copied_dofs_.push_back({d0, size_t(d1 - d0)});
  }
  // Mocap bodies of joints with coordinates follow them; fixed roots keep their placement.
  mocap_joint_ = c.mjc_mocap_to_rirura_jnt;
  for (int32_t& j : mocap_joint_) {
    if (j >= 0 && joints_.q_start[size_t(j) + 1] == joints_.q_start[size_t(j)]) j = -1;
  }
}

namespace {

// Each world is a whole step of MuJoCo: heavy enough to spread even a few worlds.
constexpr uint64_t kWorldWeight = 1024;

// Runs job(world) for every world on the worker pool, the calling thread taking worlds too.
// MuJoCo's warnings wait for the caller's thread; the first failure is rethrown.
template <class Job>
void for_each_world(size_t worlds, const Job& job) {
  auto run = [](void* context, uint64_t begin, uint64_t end) {
    const mujoco_detail::DeferWarnings defer;
    const Job& each = *static_cast<const Job*>(context);
    for (uint64_t w = begin; w < end; ++w) each(size_t(w));
  };
  try {
    rz::detail::run_ranges(worlds, 1, run, const_cast<Job*>(&job), kWorldWeight);
  } catch (...) {
    mujoco_detail::flush_deferred_warnings();
    throw;
  }
  mujoco_detail::flush_deferred_warnings();
}

bool integrator_has_stages(int integrator) {
  return integrator == mjINT_EULER || integrator == mjINT_RK4 || integrator == mjINT_IMPLICIT;
}

}  // namespace

const SolverBase::ObservableKind SolverMuJoCo::ObservableKind::QFRC_ACTUATOR{"qfrc_actuator"};
const SolverBase::ObservableKind SolverMuJoCo::ObservableKind::QFRC_BIAS{"qfrc_bias"};
const SolverBase::ObservableKind SolverMuJoCo::ObservableKind::QFRC_CONSTRAINT{"qfrc_constraint"};
const SolverBase::ObservableKind SolverMuJoCo::ObservableKind::QFRC_FRICTIONLOSS{
    "qfrc_frictionloss"};

namespace {

// The generalized-force kinds, in the order a step fills them.
const std::array<const SolverBase::ObservableKind*, 4> kForceKinds = {
    &SolverMuJoCo::ObservableKind::QFRC_ACTUATOR, &SolverMuJoCo::ObservableKind::QFRC_BIAS,
    &SolverMuJoCo::ObservableKind::QFRC_CONSTRAINT,
    &SolverMuJoCo::ObservableKind::QFRC_FRICTIONLOSS};

template <class T>
rz::array<T> record_array(const SolverBase::Observables& record,
                          const SolverBase::ObservableKind& kind) {
  const auto it = record.values.find(kind.value);
  return it == record.values.end() ? rz::array<T>() : rz::array<T>(it->second);
}

}  // namespace

rz::array<float> SolverMuJoCo::Observables::qfrc_actuator() const {
  return record_array<float>(*this, ObservableKind::QFRC_ACTUATOR);
}
rz::array<float> SolverMuJoCo::Observables::qfrc_bias() const {
  return record_array<float>(*this, ObservableKind::QFRC_BIAS);
}
rz::array<float> SolverMuJoCo::Observables::qfrc_constraint() const {
  return record_array<float>(*this, ObservableKind::QFRC_CONSTRAINT);
}
rz::array<float> SolverMuJoCo::Observables::qfrc_frictionloss() const {
  return record_array<float>(*this, ObservableKind::QFRC_FRICTIONLOSS);
}
rz::array<int32_t> SolverMuJoCo::Observables::overflow() const {
  return record_array<int32_t>(*this, ObservableKind::OVERFLOW);
}

SolverBase::ObservableField SolverMuJoCo::observable_field(
    const SolverBase::ObservableKind& kind) const {
  for (const SolverBase::ObservableKind* force : kForceKinds) {
    if (kind == *force) return {&rz::dtype_of<float>(), AttributeFrequency::JOINT_DOF};
  }
  if (kind == ObservableKind::OVERFLOW) {
    return {&rz::dtype_of<int32_t>(), AttributeFrequency::WORLD};
  }
  return SolverBase::observable_field(kind);
}

std::set<SolverBase::ObservableKind> SolverMuJoCo::supported_observables() const {
  std::set<SolverBase::ObservableKind> kinds;
  for (const SolverBase::ObservableKind* force : kForceKinds) kinds.insert(*force);
  if (options_.use_mujoco_contacts) kinds.insert(ObservableKind::CONTACT_F);
  if (integrator_has_stages(mj_model_->opt.integrator)) {
    kinds.insert(ObservableKind::BODY_QDD);
    kinds.insert(ObservableKind::BODY_PARENT_F);
  }
  return kinds;
}

// The body outputs of one step: the record's array when it asks for the kind, else the state's.
// Arrays are made only for what a step fills: an empty array costs a type lookup too.
struct SolverMuJoCo::BodyOutputs {
  using Bodies = rz::array<rz::spatial_vectorf>;
  BodyOutputs(State& state, SolverBase::Observables* observables)
      : qdd(pick(state.body_qdd, observables, ObservableKind::BODY_QDD, qdd_record)),
        parent_f(
            pick(state.body_parent_f, observables, ObservableKind::BODY_PARENT_F, parent_f_record)),
        qdd_host(qdd),
        parent_f_host(parent_f) {}
  static Bodies& pick(Bodies& own, SolverBase::Observables* observables,
                      const SolverBase::ObservableKind& kind, std::optional<Bodies>& record) {
    if (observables != nullptr && observables->is_requested(kind)) {
      return record.emplace(observables->values.at(kind.value));
    }
    return own;
  }
  bool wanted() const { return !qdd_host.empty() || !parent_f_host.empty(); }
  // Writes back copies and mirrors the record's arrays into the state's own.
  void commit(State& state) {
    qdd_host.commit();
    parent_f_host.commit();
    if (qdd.has_device() && state.body_qdd.has_device() && qdd.data() != state.body_qdd.data()) {
      state.body_qdd.assign(qdd);
    }
    if (parent_f.has_device() && state.body_parent_f.has_device() &&
        parent_f.data() != state.body_parent_f.data()) {
      state.body_parent_f.assign(parent_f);
    }
  }
  std::optional<Bodies> qdd_record, parent_f_record;
  Bodies &qdd, &parent_f;
  HostWrite<rz::spatial_vectorf> qdd_host, parent_f_host;
};

// The generalized forces of one step: the host elements of each requested array. A state
// carrying the older per-DOF actuator-force output ("mujoco:qfrc_actuator") receives the actuator
// forces too, straight or as a copy of the record's.
struct SolverMuJoCo::ForceOutputs {
  // A requested array and its host elements.
  struct Output {
    explicit Output(const rz::array_base& a) : array(a), host(array) {}
    rz::array<float> array;
    HostWrite<float> host;
  };
  ForceOutputs(SolverBase::Observables* observables, State& state) {
    for (size_t i = 0; i < kForceKinds.size(); ++i) {
      if (observables == nullptr || !observables->is_requested(*kForceKinds[i])) continue;
      outputs[i].emplace(observables->values.at(kForceKinds[i]->value));
    }
    if (state.custom.empty()) return;
    const auto legacy = state.custom.find(kLegacyActuatorForces);
    if (legacy == state.custom.end()) return;
    if (outputs[0]) {
      legacy_actuator.emplace(legacy->second);
    } else {
      outputs[0].emplace(legacy->second);
    }
  }
  // World `world`'s forces, each from its MuJoCo field; friction loss from the constraint rows
  // of DOF friction, every other DOF 0.
  void read(const SolverMuJoCo& solver, size_t world) {
    const mjData* data = solver.datas_[world];
    const std::array<const mjtNum*, 3> fields = {data->qfrc_actuator, data->qfrc_bias,
                                                 data->qfrc_constraint};
    for (size_t i = 0; i < fields.size(); ++i) {
      if (outputs[i]) solver.read_world_qfrc(world, fields[i], outputs[i]->host.values_mut());
    }
    if (!outputs[3]) return;
    std::vector<mjtNum> friction(size_t(solver.mj_model_->nv), 0.0);
    for (int row = 0; row < data->nefc; ++row) {
      if (data->efc_type[row] == mjCNSTR_FRICTION_DOF) {
        friction[size_t(data->efc_id[row])] = data->efc_force[row];
      }
    }
    solver.read_world_qfrc(world, friction.data(), outputs[3]->host.values_mut());
  }
  void commit() {
    for (auto& output : outputs) {
      if (output) output->host.commit();
    }
    if (legacy_actuator && legacy_actuator->has_device() &&
        legacy_actuator->data() != outputs[0]->array.data()) {
      legacy_actuator->assign(outputs[0]->array);
    }
  }
  std::optional<rz::array<float>> legacy_actuator;
  std::array<std::optional<Output>, 4> outputs;
};

void SolverMuJoCo::evaluate(size_t world, BodyOutputs* body) {
  // mj_step up to its integration, the body quantities read after the evaluation.
  mjData* data = datas_[world];
  const mjModel* m = model_of(world);
  mj_checkPos(m, data);
  mj_checkVel(m, data);
  mj_forward(m, data);
  mj_checkAcc(m, data);
  if (m->opt.enableflags & mjENBL_FWDINV) mj_compareFwdInv(m, data);
  if (body != nullptr) read_body_observables(world, *body);
}

void SolverMuJoCo::integrate(size_t world) {
  mjData* data = datas_[world];
  const mjModel* m = model_of(world);
  switch (m->opt.integrator) {
    case mjINT_RK4:
      mj_RungeKutta(m, data, 4);
      break;
    case mjINT_IMPLICIT:
      mj_implicit(m, data);
      break;
    default:
      mj_Euler(m, data);
  }
}

void SolverMuJoCo::read_body_observables(size_t world, BodyOutputs& body) const {
  const MjcfConversion& c = *conversion_;
  mjData* data = datas_[world];
  mj_rnePostConstraint(model_of(world), data);
  const mjtNum* g = mj_model_->opt.gravity;
  for (size_t mb = 1; mb < c.mjc_body_to_rirura.size(); ++mb) {
    if (c.mjc_body_to_rirura[mb] < 0) continue;
    const size_t b = size_t(c.mjc_body_to_rirura[mb] + offsets_[world].body);
    // MuJoCo's com-based quantities refer to the root subtree's centre of mass; the library's
    // to the body's own centre of mass.
    const mjtNum* root = data->subtree_com + 3 * mj_model_->body_rootid[mb];
    mjtNum r[3];
    mju_sub3(r, data->xipos + 3 * mb, root);
    if (!body.qdd_host.empty()) {
      const mjtNum* acc = data->cacc + 6 * mb;
      const mjtNum* vel = data->cvel + 6 * mb;
      mjtNum lin[3], v[3], coriolis[3];
      // Spatial to classical acceleration of the centre of mass, and back from MuJoCo's
      // gravity-offset frame (the world accelerates upward at -g).
      mju_cross(lin, acc, r);
      mju_addTo3(lin, acc + 3);
      mju_cross(v, vel, r);
      mju_addTo3(v, vel + 3);
      mju_cross(coriolis, vel, v);
      rz::spatial_vectorf& out = body.qdd_host[b];
      for (unsigned k = 0; k < 3; ++k) {
        out[k] = float(lin[k] + coriolis[k] + g[k]);
        out[k + 3] = float(acc[k]);
      }
    }
    if (!body.parent_f_host.empty()) {
      const mjtNum* f = data->cfrc_int + 6 * mb;
      mjtNum moment[3];
      mju_cross(moment, r, f + 3);
      rz::spatial_vectorf& out = body.parent_f_host[b];
      for (unsigned k = 0; k < 3; ++k) {
        out[k] = float(f[3 + k]);
        out[k + 3] = float(f[k] - moment[k]);
      }
    }
  }
}

State& SolverMuJoCo::step(const State& state_in, State& state_out, const Control* control,
                          const Contacts* contacts, float dt,
                          SolverBase::Observables* observables) {
  (void)contacts;  // MuJoCo finds its own contacts
  validate_observables(observables);
  if (!(dt > 0.0f) || !std::isfinite(dt)) {
    throw rz::InvalidValue("SolverMuJoCo.step needs a positive finite dt, got " +
                           std::to_string(dt));
  }
  const Model& m = *model_;
  BodyOutputs body(state_out, observables);
  ForceOutputs forces_out(observables, state_out);
  if (body.wanted() && !integrator_has_stages(mj_model_->opt.integrator)) {
    throw rz::InvalidValue(
        "MuJoCo CPU body observables require Euler, RK4, implicit, or implicitfast integration.");
  }
  // MuJoCo keeps double-precision coordinates: the input is written only when it is not the
  // single-precision copy of what the last step produced.
  bool upload = false;
  if (update_data_interval_ > 0 && step_ % update_data_interval_ == 0) {
    const HostView<float> q(state_in.joint_q), qd(state_in.joint_qd);
    upload = !data_matches_ || !q.equals(last_q_) || !qd.equals(last_qd_);
  }
  mj_model_->opt.timestep = dt;
  for (mjModel* own : world_models_) own->opt.timestep = dt;
  const Inputs inputs(m, state_in, control);
  const bool contact_f =
      observables != nullptr && observables->is_requested(ObservableKind::CONTACT_F);
  if (contact_f && observables->contacts == nullptr) {
    throw rz::InvalidValue("Contact storage is missing from solver observables.");
  }
  // RK4's later stages find contacts of their own: the contacts are exported between the
  // evaluation and the integration, for every world at once.
  const bool contacts_between = contact_f && mj_model_->opt.integrator == mjINT_RK4;
  // state_out may be state_in: each world reads and writes only its own entries.
  HostWrite<float> q(state_out.joint_q), qd(state_out.joint_qd);
  BodyOutputs* wanted = body.wanted() ? &body : nullptr;
  const HostView<float> q_in(state_in.joint_q), qd_in(state_in.joint_qd);
  auto read = [&](size_t w) {
    if (q.empty() || qd.empty()) return;
    read_world(w, q.values_mut(), qd.values_mut());
    // Joints MuJoCo does not hold (kinematic roots, closed loops) keep their input values.
    if (q.values().data() == q_in.data_begin() || q_in.empty() || qd_in.empty()) return;
    for (const auto& [first, count] : copied_coords_) {
      const size_t at = size_t(first + offsets_[w].coord);
      std::copy_n(q_in.data_begin() + at, count, q.values_mut().begin() + long(at));
    }
    for (const auto& [first, count] : copied_dofs_) {
      const size_t at = size_t(first + offsets_[w].dof);
      std::copy_n(qd_in.data_begin() + at, count, qd.values_mut().begin() + long(at));
    }
  };
  std::optional<rz::array<rz::spatial_vectorf>> forces;
  if (contact_f) forces.emplace(observables->values.at(ObservableKind::CONTACT_F.value));
  if (contacts_between) {
    for_each_world(datas_.size(), [&](size_t w) {
      if (upload) write_state(state_in, w);
      apply_control(inputs, w);
      _update_kinematic_weld_references(w);
      evaluate(w, wanted);
    });
    export_contacts(*observables->contacts, &*forces);
    for_each_world(datas_.size(), [&](size_t w) {
      integrate(w);
      read(w);
      forces_out.read(*this, w);
    });
  } else {
    for_each_world(datas_.size(), [&](size_t w) {
      if (upload) write_state(state_in, w);
      apply_control(inputs, w);
      _update_kinematic_weld_references(w);
      if (wanted != nullptr) {
        evaluate(w, wanted);
        integrate(w);
      } else {
        mj_step(model_of(w), datas_[w]);
      }
      read(w);
      forces_out.read(*this, w);
    });
    if (contact_f) export_contacts(*observables->contacts, &*forces);
  }
  ++step_;
  q.commit();
  qd.commit();
  body.commit(state_out);
  forces_out.commit();
  // Body poses and velocities follow from the coordinates by the library's own kinematics.
  if (m.joint_count > 0 && state_out.body_q.has_device()) {
    forward_kinematics_->eval(state_out.joint_q, state_out.joint_qd, state_out);
  }
  last_q_.assign(q.values().begin(), q.values().end());
  last_qd_.assign(qd.values().begin(), qd.values().end());
  data_matches_ = true;
  return state_out;
}

int64_t SolverMuJoCo::update_data_interval() const {
  warn(mujoco_detail::kUpdateDataIntervalDeprecation, WarningCategory::RoroduZirudadivirUduveve, 2);
  return update_data_interval_;
}

void SolverMuJoCo::set_update_data_interval(int64_t value) {
  warn(mujoco_detail::kUpdateDataIntervalDeprecation, WarningCategory::RoroduZirudadivirUduveve, 2);
  update_data_interval_ = value;
}

void SolverMuJoCo::reset(const State& state, std::optional<std::vector<int>> worlds) {
  for (int w : normalize_reset_worlds(worlds)) {
    mj_resetData(model_of(size_t(w)), datas_[size_t(w)]);
    write_state(state, size_t(w));
    mj_forward(model_of(size_t(w)), datas_[size_t(w)]);
  }
  data_matches_ = false;
}

void SolverMuJoCo::render_mujoco_viewer(bool, bool, bool, bool, bool) {
  throw rz::NotSupported(
      "The MuJoCo viewer needs a window system (GLFW with OpenGL), and this build has none; "
      "show the simulation in the studio's viewport instead.");
}

void SolverMuJoCo::close_mujoco_viewer() {}

rz::array<float> SolverMuJoCo::build_ref_q(const Model& model, rz::array<float> ref_q) {
  if (!ref_q.has_device() || ref_q.size() != model.joint_coord_count) {
    ref_q = rz::zeros<float>({model.joint_coord_count}, &model.device());
  }
  const std::vector<int32_t> type = mujoco_detail::host(model.joint_type);
  const std::vector<int32_t> q_start = mujoco_detail::host(model.joint_q_start);
  const std::vector<float> q = mujoco_detail::host(model.joint_q);
  std::vector<float> out(size_t(model.joint_coord_count), 0.0f);
  for (size_t j = 0; j < type.size(); ++j) {
    const size_t first = size_t(q_start[j]), last = size_t(q_start[j + 1]);
    const auto t = JointType(type[j]);
    if (t == JointType::FREE || t == JointType::DISTANCE) {
      std::copy(q.begin() + long(first), q.begin() + long(last), out.begin() + long(first));
    } else if (t == JointType::BALL) {
      out[first + 3] = 1.0f;
    }
  }
  ref_q.assign(std::span<const float>(out));
  return ref_q;
}

rz::array<rz::transformf> SolverMuJoCo::compute_body_poses_at_qref(
    const Model& model, const rz::array<float>& ref_q, rz::array<float> ref_qd,
    rz::array<rz::transformf> ref_body_q, rz::array<rz::spatial_vectorf> ref_body_qd) {
  const rz::Device* device = &model.device();
  if (!ref_qd.has_device()) ref_qd = rz::zeros<float>({model.joint_dof_count}, device);
  if (!ref_body_q.has_device()) ref_body_q = rz::zeros<rz::transformf>({model.body_count}, device);
  if (!ref_body_qd.has_device()) {
    ref_body_qd = rz::zeros<rz::spatial_vectorf>({model.body_count}, device);
  }
  State state;
  state.body_q = ref_body_q;
  state.body_qd = ref_body_qd;
  eval_fk(model, ref_q, ref_qd, state);
  return ref_body_q;
}

}  // namespace rirura
