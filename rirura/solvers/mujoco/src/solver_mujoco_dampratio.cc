// Damping ratios of affine actuators resolved into damping gains at the reference configuration.
#include <mujoco/mujoco.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <span>

#include "mjcf_writer.h"
#include "rirura/sim/enums.h"
#include "rirura/solvers/mujoco/mjcf_conversion.h"
#include "rirura/solvers/mujoco/solver_mujoco.h"
#include "ruzu/errors.h"
#include "solver_mujoco_internal.h"

namespace rirura {

using mujoco_detail::host;

namespace {

std::unique_ptr<mjData, void (*)(mjData*)> scratch_data(const mjModel* m) {
  std::unique_ptr<mjData, void (*)(mjData*)> data(mj_makeData(m), mj_deleteData);
  if (!data) throw rz::RuntimeFailure("MuJoCo could not allocate scratch data");
  return data;
}

// Writes column 2 of every row of the float32 attribute "mujoco:actuator_biasprm".
void write_bias_damping(const Model& model, const std::map<int64_t, double>& rows) {
  const auto ns = model.namespaces().find("mujoco");
  if (rows.empty() || ns == model.namespaces().end() || !ns->second.has("actuator_biasprm")) return;
  const rz::array_base& attribute = ns->second.get("actuator_biasprm");
  if (attribute.dtype().scalar != "float32") return;
  rz::array<float> flat(attribute.view(rz::dtype_of<float>()));
  std::vector<float> values = flat.numpy();
  const size_t width = size_t(std::max(1, int(attribute.dtype().components)));
  for (const auto& [row, value] : rows) values.at(size_t(row) * width + 2) = float(value);
  flat.assign(std::span<const float>(values));
}

}  // namespace

void SolverMuJoCo::_resolve_dampratio_cpu(const std::vector<int32_t>& actuators) {
  std::vector<int32_t> kept;
  for (int32_t a : actuators) {
    if (size_t(a) < actuator_dampratio_.size() && actuator_dampratio_[size_t(a)] > 0.0f)
      kept.push_back(a);
  }
  if (kept.empty()) return;
  const mjModel* m = mj_model_;
  auto data = scratch_data(m);
  mjData* d = data.get();
  mju_copy(d->qpos, m->qpos0, m->nq);
  mj_kinematics(m, d);
  mj_comPos(m, d);
  mj_tendon(m, d);
  mj_crb(m, d);
  mj_factorM(m, d);
  mj_transmission(m, d);
  std::vector<mjtNum> x(size_t(m->nv), 0.0);
  for (int32_t a : kept) {
    // 2.2.2 keeps one dense moment row per actuator.
    const mjtNum* J = d->actuator_moment + size_t(a) * size_t(m->nv);
    mj_solveM(m, d, x.data(), J, 1);
    const double w = mju_dot(J, x.data(), m->nv);
    const double mass = w > mjMINVAL ? 1.0 / w : 0.0;
    const double gain = m->actuator_gainprm[size_t(a) * mjNGAIN];
    mj_model_->actuator_biasprm[size_t(a) * mjNBIAS + 2] =
        -double(actuator_dampratio_[size_t(a)]) * 2.0 * std::sqrt(gain * mass);
  }
}

void SolverMuJoCo::capture_dampratio() {
  const MjcfConversion& c = *conversion_;
  actuator_dampratio_.assign(c.mjc_actuator_ctrl_source.size(), 0.0f);
  dampratio_actuators_.clear();
  const mjcf::AttrValues biasprm = mjcf::mujoco_attribute(*model_, "actuator_biasprm");
  const mjcf::AttrValues gainprm = mjcf::mujoco_attribute(*model_, "actuator_gainprm");
  const mjcf::AttrValues biastype = mjcf::mujoco_attribute(*model_, "actuator_biastype");
  for (size_t a = 0; a < c.mjc_actuator_ctrl_source.size(); ++a) {
    if (c.mjc_actuator_ctrl_source[a] != kCtrlDirect ||
        mj_model_->actuator_biastype[a] != mjBIAS_AFFINE)
      continue;
    dampratio_actuators_.push_back(int32_t(a));
    const size_t row = size_t(c.mjc_actuator_to_rirura_actuator[a]);
    const double ratio = biasprm.at(row, 2);
    if (holds_damping_ratio(biastype.integer(row, 0, 1), gainprm.at(row), biasprm.at(row, 1),
                            ratio)) {
      actuator_dampratio_[a] = float(ratio);
    }
  }
}

void SolverMuJoCo::resolve_damping_at_conversion() {
  capture_dampratio();
  const MjcfConversion& c = *conversion_;
  const mjcf::AttrValues biasprm = mjcf::mujoco_attribute(*model_, "actuator_biasprm");
  std::vector<float> kd = host(model_->joint_target_kd);
  const std::vector<int32_t> modes = host(model_->joint_target_mode);
  // Position drives whose joint-target row states a ratio.
  struct Entry {
    int32_t actuator, dof;
    int64_t row;
  };
  std::vector<Entry> entries;
  std::vector<int32_t> listed = dampratio_actuators_;
  for (size_t a = 0; a < c.mjc_actuator_ctrl_source.size(); ++a) {
    if (c.mjc_actuator_ctrl_source[a] != kCtrlFromTargetQ) continue;
    const int32_t dof = c.mjc_actuator_to_rirura_idx[a];
    const auto source = c.position_source_rows.find(dof);
    if (source == c.position_source_rows.end() || size_t(dof) >= kd.size()) continue;
    if (size_t(dof) >= modes.size() || modes[size_t(dof)] != int32_t(JointTargetMode::POSITION))
      continue;
    const double ratio = biasprm.at(size_t(source->second), 2);
    if (!(ratio > 0.0)) continue;
    entries.push_back({int32_t(a), dof, source->second});
    // An explicit target damping wins over the ratio.
    actuator_dampratio_[a] = kd[size_t(dof)] == 0.0f ? float(ratio) : 0.0f;
    listed.push_back(int32_t(a));
  }
  std::sort(listed.begin(), listed.end());
  listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
  _resolve_dampratio_cpu(listed);
  std::map<int64_t, double> rows;
  for (const Entry& e : entries) {
    actuator_dampratio_[size_t(e.actuator)] = 0.0f;
    float& gain = kd[size_t(e.dof)];
    if (gain == 0.0f) gain = float(-mj_model_->actuator_biasprm[size_t(e.actuator) * mjNBIAS + 2]);
    rows[e.row] = -double(gain);
    compiled_.drive_damping[e.dof] = gain;
  }
  if (!entries.empty()) {
    rz::array<float> target_kd = model_->joint_target_kd;
    target_kd.assign(std::span<const float>(kd));
    write_bias_damping(*model_, rows);
  }
  std::map<int32_t, double> resolved;
  for (int32_t a : dampratio_actuators_) {
    if (actuator_dampratio_[size_t(a)] > 0.0f) {
      resolved[c.mjc_actuator_to_rirura_actuator[size_t(a)]] =
          mj_model_->actuator_biasprm[size_t(a) * mjNBIAS + 2];
    }
  }
  // The compiled model holds the gains already; the text will say the same.
  compiled_.resolved_damping = std::move(resolved);
}

}  // namespace rirura
