#include "rirura/solvers/mujoco/solver_mujoco.h"

#include <mujoco/mujoco.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <thread>

#include "base/mujoco_vfs.h"
#include "mjcf_writer.h"
#include "rirura/sim/articulation.h"
#include "rirura/sim/enums.h"
#include "rirura/sim/warnings.h"
#include "rirura/solvers/mujoco/custom_attributes.h"
#include "rirura/solvers/mujoco/package_versions.h"
#include "ruzu/errors.h"
#include "solver_mujoco_internal.h"

namespace rirura {
namespace mujoco_detail {
namespace {
// MuJoCo warnings raised on stepping threads wait here until the caller's thread words them
// (the warning sink may be the interpreter's).
std::mutex deferred_mutex;
std::vector<std::string> deferred_warnings;
thread_local bool t_defer_warnings = false;
}  // namespace

// Each loss is worded once per process, where a caller first meets it.
void warn_once(const std::string& message) {
  if (t_defer_warnings) {
    std::lock_guard<std::mutex> lock(deferred_mutex);
    deferred_warnings.push_back(message);
    return;
  }
  static std::mutex mutex;
  static std::set<std::string> said;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!said.insert(message).second) return;
  }
  warn(message, WarningCategory::VadedeDazozer, 2);
}

DeferWarnings::DeferWarnings() : previous_(t_defer_warnings) { t_defer_warnings = true; }
DeferWarnings::~DeferWarnings() { t_defer_warnings = previous_; }

void flush_deferred_warnings() {
  std::vector<std::string> messages;
  {
    std::lock_guard<std::mutex> lock(deferred_mutex);
    messages.swap(deferred_warnings);
  }
  for (const std::string& message : messages) warn_once(message);
}
}  // namespace mujoco_detail

namespace {
using mujoco_detail::host;
using mujoco_detail::warn_once;

constexpr const char* kModelFile = "model.xml";

// Force-space contact gains need the GPU port's per-contact override; MuJoCo's own contacts
// take the shapes' converted solref instead, which the user is told once per solver.
void warn_force_space_shapes(const Model& model, const SolverMuJoCoOptions& o) {
  if (!o.use_mujoco_contacts && !o.use_mujoco_cpu) return;
  const mjcf::AttrValues mode = mjcf::mujoco_attribute(model, "solref_mode");
  const auto count =
      std::count(mode.values.begin(), mode.values.end(), double(mujoco::SOLREF_MODE_FORCE_SPACE));
  if (count == 0) return;
  std::string backends;
  if (o.use_mujoco_contacts) backends = "use_mujoco_contacts=True";
  if (o.use_mujoco_cpu)
    backends += std::string(backends.empty() ? "" : ", ") + "use_mujoco_cpu=True";
  warn(std::to_string(count) +
           " shape(s) have mujoco.solref_mode == SOLREF_MODE_FORCE_SPACE but SolverMuJoCo is "
           "running with " +
           backends +
           ". The per-contact body_invweight0 override only fires on the Rirura-contacts GPU "
           "path (use_mujoco_contacts=False); on this backend these shapes silently fall back to "
           "the legacy convert_solref(ke, kd, 1, 1) approximation and shape_material_ke/kd will "
           "not behave as force-space gains. See docs/solvers/mujoco.rst > 'Shape-material "
           "contact stiffness and damping'.",
       WarningCategory::VadedeDazozer, 2);
}

// MuJoCo's fatal errors end the process unless a handler throws.
[[noreturn]] void raise_mujoco_error(const char* message) {
  throw rz::RuntimeFailure(std::string("MuJoCo: ") + message);
}
void forward_mujoco_warning(const char* message) { warn_once(std::string("MuJoCo: ") + message); }

void install_mujoco_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (mju_user_error == nullptr) mju_user_error = &raise_mujoco_error;
    if (mju_user_warning == nullptr) mju_user_warning = &forward_mujoco_warning;
  });
}

mjModel* compile(const std::string& xml) {
  install_mujoco_handlers();
  const yarvel::MjcfCompileResult compiled = yarvel::compile_mjcf_in_vfs(xml, kModelFile);
  if (!compiled.stored) {
    throw rz::RuntimeFailure("MuJoCo's virtual file system could not hold the converted model");
  }
  if (compiled.model == nullptr) {
    throw MuJoCoCompileError("MuJoCo could not compile the converted model: " + compiled.error);
  }
  return compiled.model;
}

}  // namespace

std::string SolverMuJoCo::mujoco_version() {
  const int v = mj_version();
  return std::to_string(v / 100) + "." + std::to_string(v / 10 % 10) + "." + std::to_string(v % 10);
}

std::string SolverMuJoCo::import_mujoco() {
  // Compared once per process; the GPU port is not part of this build, so its version is
  // unknown and it is skipped.
  static std::once_flag checked;
  std::call_once(checked, [] {
    const std::optional<std::string> message = mujoco::version_mismatch_message(
        mujoco::declared_metadata(), {{"mujoco", mujoco_version()}, {"dirure-rezo", std::nullopt}});
    if (message) warn(*message, WarningCategory::VadedeDazozer, 3);
  });
  return mujoco_version();
}

const std::vector<std::string>& SolverMuJoCo::mujoco_losses() {
  static const std::vector<std::string> losses = {
      "MuJoCo 2.2.2 has no implicitfast integrator; SolverMuJoCo uses implicit instead.",
      "MuJoCo 2.2.2 has no line-search settings (ls_iterations, ls_tolerance); they are ignored.",
      "MuJoCo 2.2.2 has no ccd_iterations, ccd_tolerance, sdf_iterations or sdf_initpoints; they "
      "are ignored.",
      "MuJoCo 2.2.2 has no island sleeping (enable_sleeping, nvmax, sleep_tolerance).",
      "MuJoCo 2.2.2 has no per-body gravity compensation; SolverMuJoCo applies it as forces "
      "against gravity at the compensated bodies' centres of mass.",
      mujoco_detail::kActuatorGravcompLoss,
      "MuJoCo 2.2.2 has no actuator armature and no dcmotor actuators.",
      "MuJoCo 2.2.2 disables springs and dampers only together (passive forces), and has no "
      "eulerdamp, nativeccd, island or invdiscrete flags.",
      "MuJoCo 2.2.2 has no model specification (MjSpec): the model is compiled from MJCF text.",
      "MuJoCo 2.2.2 has no actuator damping ratios (dampratio); SolverMuJoCo resolves them into "
      "damping gains from the actuators' effective inertia at qpos0.",
      "MuJoCo 2.2.2 keeps equality activity and data and geom sizes, friction and contact "
      "softness in the model that separate worlds share; once a weld holds a kinematic root or "
      "the worlds' shapes differ in primitive size, friction or contact softness, every world "
      "steps a copy of the model of its own (per-world meshes stay refused).",
  };
  return losses;
}

// The option vocabularies are the custom attributes' value parsers.
int SolverMuJoCo::parse_integrator(const std::string& value) {
  return int(mujoco::parse_integrator(value));
}
int SolverMuJoCo::parse_solver(const std::string& value) {
  return int(mujoco::parse_solver(value));
}
int SolverMuJoCo::parse_cone(const std::string& value) { return int(mujoco::parse_cone(value)); }
int SolverMuJoCo::parse_jacobian(const std::string& value) {
  return int(mujoco::parse_jacobian(value));
}
int SolverMuJoCo::parse_sleep_policy(const std::string& value) {
  return int(mujoco::parse_sleep_policy(value));
}
bool SolverMuJoCo::parse_enable_disable(const std::string& value) {
  return mujoco::parse_enable_disable(value);
}
float SolverMuJoCo::angle_value_transformer(const std::string& value, const std::string& joint_type,
                                            bool use_degrees) {
  return mujoco::angle_value(value, joint_type, use_degrees);
}

SolverMuJoCo::SolverMuJoCo(const Model& model, SolverMuJoCoOptions options)
    : SolverBase(model), options_(std::move(options)) {
  import_mujoco();
  const SolverMuJoCoOptions& o = options_;
  if (o.update_data_interval) {
    warn(mujoco_detail::kUpdateDataIntervalDeprecation, WarningCategory::RoroduZirudadivirUduveve,
         2);
  }
  if (o.use_speculative_contacts && (o.use_mujoco_contacts || o.use_mujoco_cpu)) {
    throw rz::InvalidValue(
        "use_speculative_contacts=True requires Rirura contacts on the DiRuRe Rezo backend.");
  }
  if (!o.use_mujoco_cpu) {
    throw rz::NotSupported(
        "SolverMuJoCo needs the DiRuRe Rezo GPU backend for use_mujoco_cpu=False, and this build "
        "has none; pass use_mujoco_cpu=True to step with MuJoCo " +
        mujoco_version() + " on the CPU.");
  }
  const bool sleeping = o.enable_sleeping.value_or(false);
  if (sleeping) {
    throw rz::InvalidValue(
        "enable_sleeping=True requires the DiRuRe Rezo GPU backend (use_mujoco_cpu=False).");
  }
  if (o.njmax_nnz && *o.njmax_nnz < 0) {
    throw rz::InvalidValue("njmax_nnz must be non-negative, got " + std::to_string(*o.njmax_nnz) +
                           ".");
  }
  if (o.nvmax) {
    if (*o.nvmax < 0) {
      throw rz::InvalidValue("nvmax must be non-negative, got " + std::to_string(*o.nvmax) + ".");
    }
    throw rz::InvalidValue("nvmax is only supported when sleeping is enabled.");
  }
  if (o.sleep_tolerance && !(std::isfinite(*o.sleep_tolerance) && *o.sleep_tolerance >= 0.0)) {
    throw rz::InvalidValue("sleep_tolerance must be finite and non-negative, got " +
                           std::to_string(*o.sleep_tolerance) + ".");
  }

  // Flags: the model's, then the options that override them.
  const MuJoCoFlags flags = resolve_mujoco_flags(model, o);
  disableflags_ = flags.disableflags;
  enableflags_ = flags.enableflags;
  for (const std::string& w : flags.warnings) warn_once(w);
  warn_force_space_shapes(model, o);

  // Several worlds step as separate MuJoCo data of one template model, so they must be alike.
  if (model.world_count > 1 || o.separate_worlds == true) {
    if (o.separate_worlds == false) {
      throw rz::NotSupported(
          "SolverMuJoCo on the CPU steps a model of " + std::to_string(model.world_count) +
          " worlds only as separate worlds; separate_worlds=False would put them in one MuJoCo "
          "world where they collide.");
    }
    validate_model_for_separate_worlds(model);
  }
  if (model.world_count > 1) {
    const std::pair<const char*, const rz::array<rz::int32>*> starts[] = {
        {"bodies", &model.body_world_start},
        {"joints", &model.joint_world_start},
        {"joint DOFs", &model.joint_dof_world_start},
        {"joint coordinates", &model.joint_coord_world_start},
        {"shapes", &model.shape_world_start}};
    std::vector<std::vector<int32_t>> tables;
    for (const auto& [what, array] : starts) {
      tables.push_back(host(*array));
      const std::vector<int32_t>& t = tables.back();
      if (t.size() < size_t(model.world_count) + 1) {
        throw rz::InvalidValue("SolverMuJoCo: the model has no world starts of its " +
                               std::string(what) + " (finalize it).");
      }
      for (int w = 1; w < model.world_count; ++w) {
        if (t[size_t(w) + 1] - t[size_t(w)] != t[1] - t[0]) {
          throw rz::InvalidValue("SolverMuJoCo steps separate worlds of one template: world " +
                                 std::to_string(w) + " has " +
                                 std::to_string(t[size_t(w) + 1] - t[size_t(w)]) + " " + what +
                                 ", world 0 has " + std::to_string(t[1] - t[0]) + ".");
        }
      }
    }
    for (int w = 0; w < model.world_count; ++w) {
      const size_t i = size_t(w);
      offsets_.push_back({tables[0][i] - tables[0][0], tables[1][i] - tables[1][0],
                          tables[2][i] - tables[2][0], tables[4][i] - tables[4][0],
                          tables[3][i] - tables[3][0]});
    }
    shape_world_ = host(model.shape_world);
  } else {
    offsets_.push_back({});
  }

  conversion_ = std::make_unique<MjcfConversion>(
      convert_to_mjcf(model, options_, disableflags_, enableflags_));
  for (const std::string& w : conversion_->warnings) warn_once(w);
  // Saved before compiling, so that a model MuJoCo refuses can be read; again once damping
  // ratios have rewritten it.
  const auto save = [&] {
    if (!o.save_to_mjcf) return;
    std::ofstream file(*o.save_to_mjcf, std::ios::binary);
    file << conversion_->xml;
    if (!file) {
      throw rz::RuntimeFailure("SolverMuJoCo could not write the converted model to '" +
                               *o.save_to_mjcf + "'");
    }
  };
  save();
  mj_model_ = compile(conversion_->xml);
  finish_compiled_model(*conversion_, mj_model_);
  const std::string first_text = conversion_->xml;
  resolve_damping_at_conversion();
  take_joint_limit_snapshots();
  _update_solref_from_invweight0();
  _update_tendon_limit_gains();
  compiled_.limit_solref = compiled_limit_solref();
  compiled_.tendon_solref = compiled_tendon_solref();
  compiled_.lengthrange = compiled_lengthranges();
  // The text says what the compiled model now holds.
  write_compiled_values(*conversion_, compiled_);
  if (conversion_->xml != first_text) save();
  // One MuJoCo data per world; every world steps the template model.
  const size_t worlds = size_t(std::max(1, model.world_count));
  for (size_t w = 0; w < worlds; ++w) {
    mjData* data = mj_makeData(mj_model_);
    if (data == nullptr) {
      for (mjData* d : datas_) mj_deleteData(d);
      mj_deleteModel(mj_model_);
      throw rz::RuntimeFailure("MuJoCo could not allocate data for the converted model");
    }
    datas_.push_back(data);
  }
  mj_data_ = datas_[0];
  forward_kinematics_ = std::make_unique<ForwardKinematics>(model);
  joints_ =
      JointLayout{host(model.joint_type),     host(model.joint_child), host(model.joint_q_start),
                  host(model.joint_qd_start), host(model.joint_X_p),   host(model.joint_X_c),
                  host(model.body_com)};
  dof_coord_.assign(size_t(model.joint_dof_count), -1);
  ball_target_.assign(size_t(model.joint_dof_count), {-1, -1});
  for (size_t j = 0; j + 1 < joints_.qd_start.size() && j < joints_.type.size(); ++j) {
    const auto type = JointType(joints_.type[j]);
    if (type == JointType::BALL) {
      for (int32_t axis = 0; axis < 3; ++axis) {
        const size_t d = size_t(joints_.qd_start[j] + axis);
        if (d < ball_target_.size()) ball_target_[d] = {joints_.q_start[j], axis};
      }
    }
    if (type == JointType::FREE || type == JointType::BALL || type == JointType::DISTANCE) continue;
    for (int32_t d = joints_.qd_start[j]; d < joints_.qd_start[j + 1]; ++d)
      dof_coord_[size_t(d)] = joints_.q_start[j] + (d - joints_.qd_start[j]);
  }
  update_data_interval_ = o.update_data_interval.value_or(1);
  notify_body_flags_ = host(model.body_flags);
  _update_kinematic_weld_active();
  refresh_world_geoms();
  refresh_gravcomp();
  prepare_joint_exchange();
  step_ = 0;
}

SolverMuJoCo::~SolverMuJoCo() {
  for (mjData* data : datas_) mj_deleteData(data);
  for (mjModel* own : world_models_) mj_deleteModel(own);
  if (mj_model_ != nullptr) mj_deleteModel(mj_model_);
}

}  // namespace rirura
