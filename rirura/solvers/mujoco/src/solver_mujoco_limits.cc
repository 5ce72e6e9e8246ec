// Joint-limit softness: the limit gains published into snapshots, and MuJoCo's limit solref
// derived from them through the DOFs' inverse weights, so that a limit keeps its force-space
// stiffness whatever the masses behind it.
#include <mujoco/mujoco.h>

#include <algorithm>
#include <string>

#include "mjcf_writer.h"
#include "rirura/sim/warnings.h"
#include "rirura/solvers/mujoco/custom_attributes.h"
#include "rirura/solvers/mujoco/mjcf_conversion.h"
#include "rirura/solvers/mujoco/solref.h"
#include "rirura/solvers/mujoco/solver_mujoco.h"
#include "solver_mujoco_internal.h"

namespace rirura {

using mujoco_detail::host;

namespace {

// Two paths turn limit settings into solver softness. For joints, a snapshot of gains, modes and
// authored pairs is taken first; publishing later compares the model with that snapshot, may
// switch modes, and renews it, and the solref update then reads only the snapshot. Edited joint
// gains therefore reach MuJoCo only when publishing runs before the solref update. Tendons keep no
// snapshot: their attributes are read from the model on each update. Both paths choose the final
// pair in one shared function, and the read-only accessors at the end report what the MuJoCo model
// currently holds, keyed by the library's indices.
constexpr const char* kModeKey = "mujoco:solreflimit_mode";

// No value means the model has no mode attribute, which limit_solref treats differently from a
// mode: only then does a non-zero authored pair win by itself.
std::optional<std::vector<int32_t>> limit_modes(const Model& m) {
  if (!m.has_attribute(kModeKey)) return std::nullopt;
  return host(rz::array<int32_t>(m.attribute(kModeKey)));
}

std::optional<std::vector<double>> authored_limit_solref(const Model& m) {
  const mjcf::AttrValues solref = mjcf::mujoco_attribute(m, "solreflimit");
  if (!solref.present) return std::nullopt;
  return solref.values;
}

// What decides one limit's softness: its mode (absent without a mode attribute), its authored
// pair (null without one), its gains, and its inverse weight and maximum impedance in MuJoCo.
struct LimitSettings {
  std::optional<int32_t> mode;
  // Points into the caller's attribute values, which must outlive this struct.
  const double* authored = nullptr;
  double ke = 0.0, kd = 0.0, invweight = 0.0, dmax = 0.0;
};

// Raw pairs as authored (without modes: any non-zero pair), the MJCF default, or the gains
// scaled by the inverse weight and (1 - dmax) so that the force-space stiffness stays.
std::array<double, 2> limit_solref(const LimitSettings& limit) {
  // Without modes this falls back to force space, so the MJCF default is then reached only through
  // missing gains.
  const int32_t mode = limit.mode.value_or(mujoco::SOLREF_MODE_FORCE_SPACE);
  if (limit.authored != nullptr) {
    const double r0 = limit.authored[0], r1 = limit.authored[1];
    // With a mode present, a pair counts only under the raw mode; under another mode even a
    // non-zero pair is ignored. Raw mode without a pair goes on to the gains.
    if (limit.mode ? mode == mujoco::SOLREF_MODE_RAW : (r0 != 0.0 || r1 != 0.0)) return {r0, r1};
  }
  // Written as negated comparisons so that NaN gains take the default too, as zero and negative
  // ones do.
  if (mode == mujoco::SOLREF_MODE_MJCF_DEFAULT || !(limit.ke > 0.0) || !(limit.kd > 0.0))
    return mujoco::DEFAULT_LIMIT_SOLREF;
  // With invweight 0.5 and dmax 0.95 the factor is 0.5 * 0.05 = 0.025, so ke 10000 becomes 250 and
  // kd 100 becomes 2.5. A zero inverse weight or a dmax of 1 would wipe out the gains, so they
  // then go unscaled.
  const double factor =
      limit.invweight > 0.0 && limit.dmax < 1.0 ? limit.invweight * (1.0 - limit.dmax) : 1.0;
  return mujoco::convert_solref(std::max(limit.ke * factor, mujoco::MJ_MINVAL),
                                std::max(limit.kd * factor, mujoco::MJ_MINVAL), 1.0, 1.0);
}

std::string index_list(const std::vector<int32_t>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
  return s + "]";
}

}  // namespace

// Sets the baseline that the next publication compares against, and decides whether authored pairs
// are followed at all.
void SolverMuJoCo::take_joint_limit_snapshots() {
  joint_limit_ke_snapshot_ = host(model_->joint_limit_ke);
  joint_limit_kd_snapshot_ = host(model_->joint_limit_kd);
  solreflimit_mode_snapshot_ = limit_modes(*model_);
  joint_limit_solref_snapshot_ = authored_limit_solref(*model_);
}

void SolverMuJoCo::_publish_joint_limit_properties() {
  const Model& m = *model_;
  if (m.joint_dof_count == 0) return;
  const std::vector<float> ke = host(m.joint_limit_ke), kd = host(m.joint_limit_kd);
  std::optional<std::vector<int32_t>> modes = limit_modes(m);
  // A DOF that took the MJCF default both now and at the last publication follows its edited
  // gains from now on.
  if (modes && solreflimit_mode_snapshot_ && modes->size() == solreflimit_mode_snapshot_->size() &&
      ke.size() == joint_limit_ke_snapshot_.size() &&
      kd.size() == joint_limit_kd_snapshot_.size()) {
    bool switched = false;
    for (size_t d = 0; d < modes->size(); ++d) {
      const bool edited =
          ke[d] != joint_limit_ke_snapshot_[d] || kd[d] != joint_limit_kd_snapshot_[d];
      // Both modes must be the default: a DOF set to the default in the same edit as its gains
      // keeps it. After a switch the snapshot holds force space, so the DOF does not switch again.
      if (edited && (*modes)[d] == mujoco::SOLREF_MODE_MJCF_DEFAULT &&
          (*solreflimit_mode_snapshot_)[d] == mujoco::SOLREF_MODE_MJCF_DEFAULT) {
        (*modes)[d] = mujoco::SOLREF_MODE_FORCE_SPACE;
        switched = true;
      }
    }
    if (switched) {
      rz::array<int32_t> stored(m.attribute(kModeKey));
      stored.assign(std::span<const int32_t>(*modes));
    }
  }
  // Renewed only after the comparison above; any earlier and no edit would be seen.
  joint_limit_ke_snapshot_ = ke;
  joint_limit_kd_snapshot_ = kd;
  solreflimit_mode_snapshot_ = std::move(modes);
  // Refreshes authored pairs only if the baseline had them; an attribute added since stays out
  // until the snapshots are taken anew.
  if (joint_limit_solref_snapshot_) joint_limit_solref_snapshot_ = authored_limit_solref(m);
}

// Needs the inverse weights in the MuJoCo model to be current, since they scale each gain.
void SolverMuJoCo::_update_solref_from_invweight0() {
  const MjcfConversion& c = *conversion_;
  const size_t njnt = c.mjc_jnt_to_rirura_dof.size();
  if (njnt == 0 || !model_->joint_limit_ke.has_device()) return;
  const std::optional<std::vector<double>>& authored = joint_limit_solref_snapshot_;
  const std::optional<std::vector<int32_t>>& modes = solreflimit_mode_snapshot_;
  if (authored && modes && !raw_solreflimit_validated_) {
    // Entry i of this list names the DOF of pair i: raw modes at DOFs 2 and 5 give {2, 5}, and a
    // bad second pair is reported as DOF 5.
    std::vector<int32_t> raw;
    std::vector<double> pairs;
    for (size_t d = 0; d < modes->size() && 2 * d + 1 < authored->size(); ++d) {
      if ((*modes)[d] != mujoco::SOLREF_MODE_RAW) continue;
      raw.push_back(int32_t(d));
      pairs.insert(pairs.end(), {(*authored)[2 * d], (*authored)[2 * d + 1]});
    }
    const std::vector<bool> invalid = mujoco::solref_invalid_mask(pairs);
    std::vector<int32_t> bad;
    for (size_t i = 0; i < invalid.size(); ++i) {
      if (invalid[i]) bad.push_back(raw[i]);
    }
    if (!bad.empty()) {
      warn("Authored mujoco.solreflimit has invalid components at DOF indices " + index_list(bad) +
               ": expected two same-sign non-zero values; MuJoCo will silently misbehave "
               "(divide-by-zero or disabled limit) until corrected.",
           WarningCategory::VadedeDazozer, 2);
    }
    // Set even when every pair was valid, so later updates skip the check while it stays set.
    raw_solreflimit_validated_ = true;
  }
  const std::vector<float>& ke = joint_limit_ke_snapshot_;
  const std::vector<float>& kd = joint_limit_kd_snapshot_;
  // Written into the model only once every row is known.
  std::vector<mjtNum> rows(mj_model_->jnt_solref, mj_model_->jnt_solref + mjNREF * njnt);
  for (size_t j = 0; j < njnt; ++j) {
    const int32_t dof = c.mjc_jnt_to_rirura_dof[j];
    // The row keeps its present solref, because the rows start as a copy of the model's.
    if (dof < 0) continue;
    const size_t d = size_t(dof);
    LimitSettings limit;
    if (modes) limit.mode = d < modes->size() ? (*modes)[d] : mujoco::SOLREF_MODE_FORCE_SPACE;
    if (authored && 2 * d + 1 < authored->size()) limit.authored = &(*authored)[2 * d];
    // A DOF beyond the gains gets 0, which leads to the default solref.
    limit.ke = d < ke.size() ? ke[d] : 0.0;
    limit.kd = d < kd.size() ? kd[d] : 0.0;
    // A joint with several DOFs is represented by its first one.
    limit.invweight = mj_model_->dof_invweight0[mj_model_->jnt_dofadr[j]];
    // Each solimp row has five values with dmax second, so joint 2 reads index 11.
    limit.dmax = mj_model_->jnt_solimp[mjNIMP * j + 1];
    const std::array<double, 2> solref = limit_solref(limit);
    std::copy(solref.begin(), solref.end(), rows.begin() + long(mjNREF * j));
  }
  std::copy(rows.begin(), rows.end(), mj_model_->jnt_solref);
}

// Also rewrites the tendon ranges, not just the softness.
void SolverMuJoCo::_update_tendon_limit_gains() {
  const MjcfConversion& c = *conversion_;
  if (c.mjc_tendon_to_rirura_tendon.empty() || mj_model_->ntendon == 0) return;
  auto attr = [&](const char* name) { return mjcf::mujoco_attribute(*model_, name); };
  const mjcf::AttrValues mode = attr("tendon_solref_limit_mode"), ke = attr("tendon_limit_ke"),
                         kd = attr("tendon_limit_kd"), authored = attr("tendon_solref_limit"),
                         range = attr("tendon_range");
  for (size_t t = 0; t < c.mjc_tendon_to_rirura_tendon.size(); ++t) {
    // Attributes are indexed by the library's row, MuJoCo's arrays by t: with a map of {2, 0},
    // MuJoCo tendon 0 takes its settings from row 2.
    const size_t row = size_t(c.mjc_tendon_to_rirura_tendon[t]);
    LimitSettings limit;
    if (mode.present) limit.mode = int32_t(mode.integer(row, 0, mujoco::SOLREF_MODE_RAW));
    // A pair of another width or a row past the end counts as not authored, so the gains decide.
    if (authored.present && authored.width == mjNREF && row < authored.rows())
      limit.authored = &authored.values[mjNREF * row];
    limit.ke = ke.at(row), limit.kd = kd.at(row);
    limit.invweight = mj_model_->tendon_invweight0[t];
    limit.dmax = mj_model_->tendon_solimp_lim[mjNIMP * t + 1];
    const std::array<double, 2> solref = limit_solref(limit);
    std::copy(solref.begin(), solref.end(), mj_model_->tendon_solref_lim + mjNREF * t);
    // Without a two-column range attribute the compiled range stays.
    if (range.present && range.width == 2) {
      mj_model_->tendon_range[2 * t] = range.at(row, 0);
      mj_model_->tendon_range[2 * t + 1] = range.at(row, 1);
    }
  }
}

// Keyed by DOF as the conversion maps it, without a world offset; joints with no DOF of the
// library are left out.
std::map<int32_t, std::array<double, 2>> SolverMuJoCo::compiled_limit_solref() const {
  const MjcfConversion& c = *conversion_;
  std::map<int32_t, std::array<double, 2>> out;
  for (size_t j = 0; j < c.mjc_jnt_to_rirura_dof.size(); ++j) {
    const int32_t dof = c.mjc_jnt_to_rirura_dof[j];
    if (dof >= 0)
      out[dof] = {mj_model_->jnt_solref[mjNREF * j], mj_model_->jnt_solref[mjNREF * j + 1]};
  }
  return out;
}

std::map<int32_t, std::array<double, 2>> SolverMuJoCo::compiled_tendon_solref() const {
  const MjcfConversion& c = *conversion_;
  std::map<int32_t, std::array<double, 2>> out;
  for (size_t t = 0; t < c.mjc_tendon_to_rirura_tendon.size(); ++t) {
    out[c.mjc_tendon_to_rirura_tendon[t]] = {mj_model_->tendon_solref_lim[mjNREF * t],
                                             mj_model_->tendon_solref_lim[mjNREF * t + 1]};
  }
  return out;
}

std::map<int32_t, std::array<double, 2>> SolverMuJoCo::compiled_lengthranges() const {
  const MjcfConversion& c = *conversion_;
  std::map<int32_t, std::array<double, 2>> out;
  for (size_t a = 0; a < c.mjc_actuator_to_rirura_actuator.size(); ++a) {
    const mjtNum* range = mj_model_->actuator_lengthrange + 2 * a;
    // A pair of zeros counts as no length range and gets no entry, as do actuators without a
    // counterpart in the library.
    if (c.mjc_actuator_to_rirura_actuator[a] >= 0 && (range[0] != 0.0 || range[1] != 0.0))
      out[c.mjc_actuator_to_rirura_actuator[a]] = {range[0], range[1]};
  }
  return out;
}

}  // namespace rirura
