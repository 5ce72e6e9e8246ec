#include "rirura/solvers/mujoco/solver_mujoco.h"

#include <mujoco/mujoco.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <thread>

#include "rirura/sim/articulation.h"
#include "rirura/sim/enums.h"
#include "rirura/sim/warnings.h"
#include "ruzu/errors.h"

namespace rirura {
namespace {

constexpr int kErrorBuffer = 1000;
constexpr const char* kModelFile = "model.xml";

// MuJoCo warnings raised on stepping threads wait here until the caller's thread words them
// (the warning sink may be the interpreter's).
std::mutex deferred_mutex;
std::vector<std::string> deferred_warnings;
thread_local bool t_defer_warnings = false;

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

std::string lower_stripped(const std::string& value) {
  std::string key;
  for (char c : value) key += char(std::tolower(static_cast<unsigned char>(c)));
  const auto first = key.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return key.substr(first, key.find_last_not_of(" \t\r\n") - first + 1);
}

int parse_named_int(const std::string& value, const std::map<std::string, int>& mapping,
                    const char* what) {
  const std::string key = lower_stripped(value);
  if (auto it = mapping.find(key); it != mapping.end()) return it->second;
  const std::string dotted = key.substr(key.rfind('.') == std::string::npos ? 0 : key.rfind('.') + 1);
  if (auto it = mapping.find(dotted); it != mapping.end()) return it->second;
  const std::string last =
      dotted.substr(dotted.rfind('_') == std::string::npos ? 0 : dotted.rfind('_') + 1);
  if (auto it = mapping.find(last); it != mapping.end()) return it->second;
  try {
    size_t used = 0;
    const int result = std::stoi(key, &used, 10);
    if (used == key.size()) return result;
  } catch (const std::exception&) {
  }
  throw rz::InvalidValue(std::string("invalid ") + what + " '" + value + "'");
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
  // mjVFS holds its file names inline (a few MB), so it lives on the heap.
  auto vfs = std::make_unique<mjVFS>();
  mj_defaultVFS(vfs.get());
  if (mj_makeEmptyFileVFS(vfs.get(), kModelFile, int(xml.size())) != 0) {
    throw rz::RuntimeFailure("MuJoCo's virtual file system could not hold the converted model");
  }
  std::memcpy(vfs->filedata[mj_findFileVFS(vfs.get(), kModelFile)], xml.data(), xml.size());
  char error[kErrorBuffer] = "";
  mjModel* model = mj_loadXML(kModelFile, vfs.get(), error, kErrorBuffer);
  mj_deleteVFS(vfs.get());
  if (model == nullptr) {
    throw rz::InvalidValue(std::string("MuJoCo could not compile the converted model: ") + error);
  }
  return model;
}

template <class T>
std::vector<T> host(const rz::array<T>& a) {
  return a.has_device() ? a.numpy() : std::vector<T>{};
}

// An array's values on the host without a copy where it lives in CPU memory densely.
template <class T>
class HostView {
 public:
  explicit HostView(const rz::array<T>& a) {
    if (!a.has_device()) return;
    if (a.device().is_cpu() && a.is_contiguous()) {
      view_ = std::span<const T>(a.data(), size_t(a.size()));
    } else {
      copy_ = a.numpy();
      view_ = copy_;
    }
  }
  const T& operator[](size_t i) const { return view_[i]; }
  size_t size() const { return view_.size(); }
  const T* data_begin() const { return view_.data(); }
  const T* data_end() const { return view_.data() + view_.size(); }
  bool empty() const { return view_.empty(); }
  bool equals(const std::vector<T>& other) const {
    return other.size() == view_.size() &&
           std::equal(view_.begin(), view_.end(), other.begin());
  }

 private:
  std::span<const T> view_;
  std::vector<T> copy_;
};

// MuJoCo (w, x, y, z) and the library's (x, y, z, w) quaternions.
rz::quatf from_mj(const mjtNum* q) {
  return rz::quatf(float(q[1]), float(q[2]), float(q[3]), float(q[0]));
}
void to_mj(const rz::quatf& q, mjtNum* out) {
  out[0] = q.w, out[1] = q.x, out[2] = q.y, out[3] = q.z;
}

bool is_identity(const rz::transformf& t) {
  return t.p[0] == 0.0f && t.p[1] == 0.0f && t.p[2] == 0.0f && t.q.x == 0.0f && t.q.y == 0.0f &&
         t.q.z == 0.0f && t.q.w == 1.0f;
}

}  // namespace

std::string SolverMuJoCo::mujoco_version() {
  const int v = mj_version();
  return std::to_string(v / 100) + "." + std::to_string(v / 10 % 10) + "." + std::to_string(v % 10);
}

const std::vector<std::string>& SolverMuJoCo::mujoco_losses() {
  static const std::vector<std::string> losses = {
      "MuJoCo 2.2.2 has no implicitfast integrator; SolverMuJoCo uses implicit instead.",
      "MuJoCo 2.2.2 has no line-search settings (ls_iterations, ls_tolerance); they are ignored.",
      "MuJoCo 2.2.2 has no ccd_iterations, ccd_tolerance, sdf_iterations or sdf_initpoints; they "
      "are ignored.",
      "MuJoCo 2.2.2 has no island sleeping (enable_sleeping, nvmax, sleep_tolerance).",
      "MuJoCo 2.2.2 has no per-body gravity compensation.",
      "MuJoCo 2.2.2 has no actuator armature and no dcmotor actuators.",
      "MuJoCo 2.2.2 disables springs and dampers only together (passive forces), and has no "
      "eulerdamp, nativeccd, island or invdiscrete flags.",
      "MuJoCo 2.2.2 has no model specification (MjSpec): the model is compiled from MJCF text.",
  };
  return losses;
}

int SolverMuJoCo::parse_integrator(const std::string& value) {
  return parse_named_int(
      value, {{"euler", 0}, {"rk4", 1}, {"implicit", 2}, {"implicitfast", 3}, {"discrete", 4}},
      "integrator");
}
int SolverMuJoCo::parse_solver(const std::string& value) {
  return parse_named_int(value, {{"cg", 1}, {"rirura", 2}}, "solver");
}
int SolverMuJoCo::parse_cone(const std::string& value) {
  return parse_named_int(value, {{"pyramidal", 0}, {"elliptic", 1}}, "cone");
}
int SolverMuJoCo::parse_jacobian(const std::string& value) {
  return parse_named_int(value, {{"dense", 0}, {"sparse", 1}, {"auto", 2}}, "jacobian");
}
bool SolverMuJoCo::parse_enable_disable(const std::string& value) {
  const std::string key = lower_stripped(value);
  if (key == "enable" || key == "true" || key == "1") return true;
  if (key == "disable" || key == "false" || key == "0") return false;
  throw rz::InvalidValue("Expected enable or disable, got '" + value + "'.");
}

SolverMuJoCo::SolverMuJoCo(const Model& model, SolverMuJoCoOptions options)
    : SolverBase(model), options_(std::move(options)) {
  const SolverMuJoCoOptions& o = options_;
  if (o.update_data_interval) {
    warn("SolverMuJoCo update_data_interval is deprecated in Rirura 1.8 and will be removed; "
         "MuJoCo data will then be synchronized from the input state on every step. Remove its "
         "use to adopt that behavior now.",
         WarningCategory::RoroduZirudadivirUduveve, 2);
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

  // Flags: MuJoCo's defaults, then the options that override them. Multi-point convex collision
  // is an enable bit in 2.2.2.
  const bool disable_contacts = o.disable_contacts.value_or(false);
  const bool disable_sensors = o.disable_sensors.value_or(false);
  if (disable_contacts) disableflags_ |= mjDSBL_CONTACT;
  if (disable_sensors) disableflags_ |= mjDSBL_SENSOR;
  if (o.enable_multiccd.value_or(false)) enableflags_ |= mjENBL_MULTICCD;

  // Several worlds step as separate MuJoCo data of one template model, so they must be alike.
  if (model.world_count > 1) {
    if (o.separate_worlds == false) {
      throw rz::NotSupported(
          "SolverMuJoCo on the CPU steps a model of " + std::to_string(model.world_count) +
          " worlds only as separate worlds; separate_worlds=False would put them in one MuJoCo "
          "world where they collide.");
    }
    const std::pair<const char*, const rz::array<rz::int32>*> starts[] = {
        {"bodies", &model.body_world_start},   {"joints", &model.joint_world_start},
        {"joint DOFs", &model.joint_dof_world_start}, {"joint coordinates", &model.joint_coord_world_start},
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
                          tables[2][i] - tables[2][0], tables[4][i] - tables[4][0]});
    }
    shape_world_ = host(model.shape_world);
  } else {
    offsets_.push_back({});
  }

  conversion_ = std::make_unique<MjcfConversion>(
      convert_to_mjcf(model, options_, disableflags_, enableflags_));
  for (const std::string& w : conversion_->warnings) warn_once(w);
  if (o.save_to_mjcf) {
    std::ofstream file(*o.save_to_mjcf, std::ios::binary);
    file << conversion_->xml;
    if (!file) {
      throw rz::RuntimeFailure("SolverMuJoCo could not write the converted model to '" +
                               *o.save_to_mjcf + "'");
    }
  }
  mj_model_ = compile(conversion_->xml);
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
  joints_ = JointLayout{host(model.joint_type),    host(model.joint_child), host(model.joint_q_start),
                       host(model.joint_qd_start), host(model.joint_X_p),   host(model.joint_X_c),
                       host(model.body_com)};
  update_data_interval_ = o.update_data_interval.value_or(1);
  step_ = 0;
}

SolverMuJoCo::~SolverMuJoCo() {
  for (mjData* data : datas_) mj_deleteData(data);
  if (mj_model_ != nullptr) mj_deleteModel(mj_model_);
}

void SolverMuJoCo::write_state(const State& state, size_t world) {
  const MjcfConversion& c = *conversion_;
  mjData* data = datas_[world];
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

void SolverMuJoCo::read_state(State& state) const {
  const Model& m = *model_;
  const MjcfConversion& c = *conversion_;
  std::vector<float> q = host(state.joint_q), qd = host(state.joint_qd);
  const auto& [type, child, q_start, qd_start, X_p, X_c, com] = joints_;
  for (size_t world = 0; world < datas_.size(); ++world) {
  const mjData* data = datas_[world];
  for (size_t mj = 0; mj < c.mjc_jnt_to_rirura_jnt.size(); ++mj) {
    const int32_t j = c.mjc_jnt_to_rirura_jnt[mj] + offsets_[world].joint;
    const int32_t dof = c.mjc_jnt_to_rirura_dof[mj] + offsets_[world].dof;
    const int adr = mj_model_->jnt_qposadr[mj], vadr = mj_model_->jnt_dofadr[mj];
    const auto jt = JointType(type[size_t(j)]);
    const size_t coord = size_t(q_start[size_t(j)] + (dof - qd_start[size_t(j)]));
    const size_t d = size_t(dof);
    if (jt == JointType::FREE || jt == JointType::DISTANCE) {
      rz::transformf pose(rz::vec3f(float(data->qpos[adr]), float(data->qpos[adr + 1]),
                                    float(data->qpos[adr + 2])),
                          from_mj(data->qpos + adr + 3));
      const rz::vec3f v_origin(float(data->qvel[vadr]), float(data->qvel[vadr + 1]),
                               float(data->qvel[vadr + 2]));
      const rz::vec3f w = rz::quat_rotate(
          pose.q, rz::vec3f(float(data->qvel[vadr + 3]), float(data->qvel[vadr + 4]),
                            float(data->qvel[vadr + 5])));
      const rz::vec3f v = v_origin + rz::cross(w, rz::quat_rotate(pose.q, com[size_t(child[size_t(j)])]));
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
      const rz::quatf qb = rz::mul(rz::mul(rz::quat_inverse(r), from_mj(data->qpos + adr)), r);
      q[coord] = qb.x, q[coord + 1] = qb.y, q[coord + 2] = qb.z, q[coord + 3] = qb.w;
      const rz::vec3f w = rz::quat_rotate(
          qb, rz::quat_rotate_inv(r, rz::vec3f(float(data->qvel[vadr]),
                                               float(data->qvel[vadr + 1]),
                                               float(data->qvel[vadr + 2]))));
      for (unsigned k = 0; k < 3; ++k) qd[d + k] = w[k];
    } else {
      q[coord] = float(data->qpos[adr]);
      qd[d] = float(data->qvel[vadr]);
    }
  }
  }
  if (!q.empty()) state.joint_q.assign(std::span<const float>(q));
  if (!qd.empty()) state.joint_qd.assign(std::span<const float>(qd));
  // Body poses and velocities follow from the coordinates by the library's own kinematics:
  // MuJoCo's kinematics here would leave data behind that changes its next step.
  if (m.joint_count > 0 && state.body_q.has_device()) eval_fk(m, state.joint_q, state.joint_qd, state);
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
        joint_f(control != nullptr ? control->joint_f : rz::array<float>()),
        body_f(state.body_f) {}
  HostView<float> target_q, target_qd, joint_f;
  HostView<rz::spatial_vectorf> body_f;
};

void SolverMuJoCo::apply_control(const Inputs& in, size_t world) {
  const MjcfConversion& c = *conversion_;
  mjData* data = datas_[world];
  const WorldOffsets& off = offsets_[world];
  // Targets are indexed by DOF; scalar joints have one coordinate per DOF.
  for (size_t a = 0; a < c.mjc_actuator_to_rirura_idx.size(); ++a) {
    const size_t d = size_t(c.mjc_actuator_to_rirura_idx[a] + off.dof);
    const HostView<float>& source = c.mjc_actuator_ctrl_source[a] == 0 ? in.target_q : in.target_qd;
    data->ctrl[a] = d < source.size() ? source[d] : 0.0;
  }
  mju_zero(data->qfrc_applied, mj_model_->nv);
  if (!in.joint_f.empty()) {
    for (size_t v = 0; v < c.mjc_dof_to_rirura_dof.size(); ++v) {
      data->qfrc_applied[v] = in.joint_f[size_t(c.mjc_dof_to_rirura_dof[v] + off.dof)];
    }
  }
  mju_zero(data->xfrc_applied, 6 * mj_model_->nbody);
  if (!in.body_f.empty()) {
    // Both are a world force at the centre of mass, then a torque.
    for (size_t mb = 1; mb < c.mjc_body_to_rirura.size(); ++mb) {
      const rz::spatial_vectorf& w = in.body_f[size_t(c.mjc_body_to_rirura[mb] + off.body)];
      for (unsigned k = 0; k < 6; ++k) data->xfrc_applied[6 * mb + k] = w[k];
    }
  }
}

State& SolverMuJoCo::step(const State& state_in, State& state_out, const Control* control,
                          const Contacts* contacts, float dt, Observables* observables) {
  (void)contacts;  // MuJoCo finds its own contacts
  (void)observables;
  if (!(dt > 0.0f) || !std::isfinite(dt)) {
    throw rz::InvalidValue("SolverMuJoCo.step needs a positive finite dt, got " +
                           std::to_string(dt));
  }
  // MuJoCo keeps double-precision coordinates: the input is written only when it is not the
  // single-precision copy of what the last step produced.
  if (step_ % update_data_interval_ == 0) {
    const HostView<float> q(state_in.joint_q), qd(state_in.joint_qd);
    if (!data_matches_ || !q.equals(last_q_) || !qd.equals(last_qd_)) {
      for (size_t w = 0; w < datas_.size(); ++w) write_state(state_in, w);
    }
  }
  mj_model_->opt.timestep = dt;
  step_worlds(state_in, control);
  ++step_;
  read_state(state_out);
  const HostView<float> q(state_out.joint_q), qd(state_out.joint_qd);
  last_q_.assign(q.data_begin(), q.data_end());
  last_qd_.assign(qd.data_begin(), qd.data_end());
  data_matches_ = true;
  return state_out;
}

void SolverMuJoCo::step_worlds(const State& state, const Control* control) {
  const Inputs inputs(*model_, state, control);
  const size_t worlds = datas_.size();
  const size_t threads =
      std::min<size_t>(worlds, std::max<unsigned>(1, std::thread::hardware_concurrency()));
  if (threads <= 1) {
    for (size_t w = 0; w < worlds; ++w) {
      apply_control(inputs, w);
      mj_step(mj_model_, datas_[w]);
    }
    return;
  }
  // Worlds share only the model, which stepping reads: each thread steps its own worlds, so the
  // results are those of stepping them one after another.
  std::vector<std::exception_ptr> errors(threads);
  auto run = [&](size_t t) {
    t_defer_warnings = true;
    try {
      for (size_t w = t; w < worlds; w += threads) {
        apply_control(inputs, w);
        mj_step(mj_model_, datas_[w]);
      }
    } catch (...) {
      errors[t] = std::current_exception();
    }
    t_defer_warnings = false;
  };
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(run, t);
  run(0);
  for (std::thread& thread : pool) thread.join();
  std::vector<std::string> messages;
  {
    std::lock_guard<std::mutex> lock(deferred_mutex);
    messages.swap(deferred_warnings);
  }
  for (const std::string& message : messages) warn_once(message);
  for (const std::exception_ptr& error : errors) {
    if (error) std::rethrow_exception(error);
  }
}

void SolverMuJoCo::reset(const State& state, std::optional<std::vector<int>> worlds) {
  for (int w : normalize_reset_worlds(worlds)) {
    mj_resetData(mj_model_, datas_[size_t(w)]);
    write_state(state, size_t(w));
    mj_forward(mj_model_, datas_[size_t(w)]);
  }
  data_matches_ = false;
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

void SolverMuJoCo::update_contacts(Contacts& contacts) const {
  const MjcfConversion& c = *conversion_;
  const size_t capacity = size_t(contacts.rigid_contact_max);
  std::vector<int32_t> shape0(capacity, -1), shape1 = shape0;
  std::vector<rz::vec3f> normal(capacity), point0(capacity), point1(capacity);
  int n = 0;
  for (size_t w = 0; w < datas_.size(); ++w) {
    const mjData* data = datas_[w];
    // Shapes of a world sit at the world's offset; global shapes are shared.
    auto shape_of = [&](int geom) {
      const int32_t s = c.mjc_geom_to_rirura_shape[size_t(geom)];
      return shape_world_.empty() || shape_world_[size_t(s)] < 0 ? s : s + offsets_[w].shape;
    };
    for (int i = 0; i < data->ncon && size_t(n) < capacity; ++i, ++n) {
      const mjContact& k = data->contact[i];
      shape0[size_t(n)] = shape_of(k.geom1);
      shape1[size_t(n)] = shape_of(k.geom2);
      // MuJoCo's frame x axis is the normal, from geom1 toward geom2.
      normal[size_t(n)] = rz::vec3f(float(k.frame[0]), float(k.frame[1]), float(k.frame[2]));
      for (int side = 0; side < 2; ++side) {
        const int body = mj_model_->geom_bodyid[side == 0 ? k.geom1 : k.geom2];
        // The contact point sits midway; each side's point is half the penetration away.
        const mjtNum sign = side == 0 ? -0.5 : 0.5;
        mjtNum world[3], rel[3], local[3];
        for (int a = 0; a < 3; ++a) world[a] = k.pos[a] + sign * k.dist * k.frame[a];
        mju_sub3(rel, world, data->xpos + 3 * body);
        mju_rotVecMatT(local, rel, data->xmat + 9 * body);
        (side == 0 ? point0 : point1)[size_t(n)] =
            rz::vec3f(float(local[0]), float(local[1]), float(local[2]));
      }
    }
  }
  const std::vector<int32_t> count{n};
  contacts.rigid_contact_count.assign(std::span<const int32_t>(count));
  contacts.rigid_contact_shape0.assign(std::span<const int32_t>(shape0));
  contacts.rigid_contact_shape1.assign(std::span<const int32_t>(shape1));
  contacts.rigid_contact_normal.assign(std::span<const rz::vec3f>(normal));
  contacts.rigid_contact_point0.assign(std::span<const rz::vec3f>(point0));
  contacts.rigid_contact_point1.assign(std::span<const rz::vec3f>(point1));
}

}  // namespace rirura
