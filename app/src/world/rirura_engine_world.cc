#include "app/world/rirura_engine_world.h"

#include <QJsonArray>
#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>

#include "app/common/uuid_text.h"
#include "app/world/mujoco_world.h"
#include "app/world/record_coding.h"

namespace yarvel::app::world {
namespace {

constexpr const char* kNullArray = "Rirura engine: null nonempty array";
constexpr const char* kNonFiniteStart =
    "Rirura produced non-finite initial state; the previous scene was preserved.";
constexpr const char* kNonFiniteStep =
    "Physics became non-finite. Simulation paused; restore the previous scene or reset it.";

float* address(const std::optional<int64_t>& value) {
  return value ? reinterpret_cast<float*>(static_cast<uintptr_t>(*value)) : nullptr;
}

// The address of an array of `count` floats: null when empty, else it must be given.
float* requiredArray(const std::optional<int64_t>& value, int64_t count) {
  if (count == 0) return nullptr;
  if (count < 0 || !value || *value == 0) throw MuJoCoWorld::LoadError(kNullArray);
  return address(value);
}

bool finite(const float* values, int64_t count) {
  if (values == nullptr) return true;
  for (int64_t i = 0; i < count; ++i) {
    if ((std::bit_cast<uint32_t>(values[i]) & 0x7f800000u) == 0x7f800000u) return false;
  }
  return true;
}

bool isRobot(const std::vector<info::RobotInfo>& robots, int robot) {
  return robot >= 0 && static_cast<size_t>(robot) < robots.size();
}

// Commands that read the scene or only move what the impact watch does not follow.
bool keepsImpacts(const QJsonValue& op) {
  if (!op.isString()) return true;
  const QString name = op.toString();
  if (name.startsWith("furniture_overlap_")) return true;
  static const std::set<QString> reads = {
      "state",          "spawn_check", "telemetry", "manip_state", "object_at",   "grab_object",
      "release_object", "carry_state", "support_z", "pick_begin",  "pick_update", "pick_end"};
  return reads.count(name) > 0;
}

SceneFile::Policy policyRecord(const info::PolicyInfo& p) {
  SceneFile::Policy policy;
  policy.num_dofs = p.num_dofs;
  policy.action_scale = p.action_scale;
  policy.default_joint_pos = p.default_joint_pos;
  policy.q_index = p.q_index;
  policy.qd_index = p.qd_index;
  policy.obs = p.obs;
  policy.base_q = p.base_q;
  policy.base_qd = p.base_qd;
  policy.fixed_base = p.fixed_base;
  return policy;
}

bool usableFrame(const info::RobotReferenceFrame& frame) {
  if (frame.body < 0 || frame.position.size() != 3 || frame.orientation.size() != 4) return false;
  float squares = 0;
  for (float v : frame.position) {
    if (!std::isfinite(v)) return false;
  }
  for (float v : frame.orientation) {
    if (!std::isfinite(v)) return false;
    squares += v * v;
  }
  return std::isfinite(squares) && squares > 1e-10f;
}

}  // namespace

// ================================ runtime ================================

RiruraEngineWorld::RiruraEngineWorld(std::shared_ptr<EngineCalls> calls, const EngineSpec& spec)
    : calls_(std::move(calls)) {
  const QByteArray specification = EngineSpec::engineJSON(spec);
  const std::string reply = calls_->callJson("load_spec", specification.toStdString());
  storedInfo_ = EngineInfo::decode(QByteArray::fromStdString(reply));
  if (storedInfo_.telemetry) telemetry_ = Telemetry::fromJson(*storedInfo_.telemetry);
  visuals_ = EngineVisual::list(storedInfo_.visuals);

  const info::Arrays& arrays = storedInfo_.arrays;
  bodyQPtr_ = requiredArray(arrays.body_q, storedInfo_.body_count * 7);
  jointQPtr_ = requiredArray(arrays.joint_q, storedInfo_.joint_coord_count);
  jointQdPtr_ = requiredArray(arrays.joint_qd, storedInfo_.joint_dof_count);
  targetPtr_ = requiredArray(arrays.joint_target_q, storedInfo_.joint_coord_count);
  bodyQdPtr_ = address(arrays.body_qd);
  initialTargets_ = copy(targetPtr_, storedInfo_.joint_coord_count);
  deformableFrames_ = std::make_unique<DeformableFrames>(
      storedInfo_.deformables.value_or(std::vector<info::Deformable>{}));

  if (!liveStateIsFinite()) {
    try {
      calls_->callJson("release", std::to_string(storedInfo_.engine_id));
    } catch (const std::exception&) {
      // The scene stays as it was whether or not the engine could let this one go.
    }
    throw MuJoCoWorld::LoadError(kNonFiniteStart);
  }
}

std::vector<info::RobotInfo> RiruraEngineWorld::robots() const {
  return withInfo([](const EngineInfo& i) { return i.robotList(); });
}

int64_t RiruraEngineWorld::engineID() const {
  return withInfo([](const EngineInfo& i) { return i.engine_id; });
}

EngineInfo RiruraEngineWorld::info() const {
  return withInfo([](const EngineInfo& info) { return info; });
}

std::optional<size_t> RiruraEngineWorld::deformableSlot(int64_t engineIndex) const {
  return withInfo([engineIndex](const EngineInfo& info) -> std::optional<size_t> {
    if (!info.deformables) return std::nullopt;
    const auto& entries = *info.deformables;
    for (size_t a = 0; a < entries.size(); ++a) {
      if (entries[a].index == engineIndex) return a;
    }
    return std::nullopt;
  });
}

void RiruraEngineWorld::replaceInfo(EngineInfo info) {
  std::optional<Telemetry> telemetry;
  if (info.telemetry) telemetry = Telemetry::fromJson(*info.telemetry);
  std::vector<EngineVisual> visuals = EngineVisual::list(info.visuals);
  std::lock_guard lock(infoLock_);
  storedInfo_ = std::move(info);
  telemetry_ = std::move(telemetry);
  visuals_ = std::move(visuals);
}

void RiruraEngineWorld::refreshLayoutAssets() {
  const QJsonValue reply = control(QJsonObject{{"op", "layout_snapshot"}});
  replaceInfo(EngineInfo::fromJson(reply.toObject(), QStringLiteral("layout snapshot")));
  takeSnapshot();
}

std::vector<float> RiruraEngineWorld::copy(const float* from, int64_t count) const {
  if (from == nullptr || count <= 0) return {};
  return std::vector<float>(from, from + count);
}

bool RiruraEngineWorld::liveStateIsFinite() const {
  const int64_t bodies = withInfo([](const EngineInfo& i) { return i.body_count; });
  if (!finite(bodyQPtr_, bodies * 7)) return false;
  if (!finite(jointQPtr_, jointCoordCount())) {
    return false;
  }
  if (!finite(jointQdPtr_, withInfo([](const EngineInfo& i) { return i.joint_dof_count; }))) {
    return false;
  }
  return finite(bodyQdPtr_, bodies * 6);
}

bool RiruraEngineWorld::step(int64_t periods) {
  const auto start = std::chrono::steady_clock::now();
  if (!liveStateIsFinite()) throw MuJoCoWorld::LoadError(kNonFiniteStep);
  calls_->step(periods, engineID());
  if (!liveStateIsFinite()) throw MuJoCoWorld::LoadError(kNonFiniteStep);
  periodsStepped_ += periods;
  const double micros =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  lastStepMicros = micros / static_cast<double>(std::max<int64_t>(periods, 1));
  return true;
}

void RiruraEngineWorld::reset() {
  calls_->reset(engineID());
  clearImpacts();
}

QJsonValue RiruraEngineWorld::control(QJsonObject command) {
  command["engine_id"] = static_cast<qint64>(engineID());
  const QByteArray text = EngineSpec::controlJSON(command);
  const std::string reply = calls_->callJson("control", text.toStdString());
  const QJsonValue parsed = coding::parseDocument(QByteArray::fromStdString(reply));
  if (!keepsImpacts(command.value("op"))) clearImpacts();
  return parsed;
}

std::optional<std::set<int64_t>> RiruraEngineWorld::policyContactBodies() {
  try {
    const QJsonValue reply = control(QJsonObject{{"op", "policy_contacts"}});
    if (!reply.isObject() || !reply.toObject().value("bodies").isArray()) return std::nullopt;
    std::set<int64_t> bodies;
    for (const QJsonValue body : reply.toObject().value("bodies").toArray()) {
      const double d = body.toDouble();
      if (!body.isDouble() || std::floor(d) != d) return std::nullopt;
      bodies.insert(static_cast<int64_t>(d));
    }
    return bodies;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Pose RiruraEngineWorld::bodyPose(int64_t body) const {
  const int64_t bodies = withInfo([](const EngineInfo& i) { return i.body_count; });
  if (body < 0 || body >= bodies || bodyQPtr_ == nullptr) return {};
  const float* row = bodyQPtr_ + 7 * body;
  return {{row[0], row[1], row[2]}, {row[3], row[4], row[5], row[6]}};
}

std::optional<Pose> RiruraEngineWorld::scanBodyPose(int64_t body) const {
  const int64_t bodies = withInfo([](const EngineInfo& i) { return i.body_count; });
  if (body < 0 || body >= bodies) return std::nullopt;
  return bodyPose(body);
}

Pose RiruraEngineWorld::basePosition() const {
  const bool floating = withInfo([](const EngineInfo& i) {
    const std::vector<info::RobotInfo> robots = i.robotList();
    return !robots.empty() && robots.front().floating && i.joint_coord_count > 6;
  });
  if (!floating || jointQPtr_ == nullptr) return {};
  return {{jointQPtr_[0], jointQPtr_[1], jointQPtr_[2]}, {0, 0, 0, 1}};
}

std::optional<SceneFile::Policy> RiruraEngineWorld::policyConfig(int robot) const {
  const std::optional<info::PolicyInfo> policy =
      withInfo([robot](const EngineInfo& i) -> std::optional<info::PolicyInfo> {
        const std::vector<info::RobotInfo> robots = i.robotList();
        if (isRobot(robots, robot)) return robots[robot].policy;
        return robot == 0 ? i.policy : std::nullopt;
      });
  if (!policy) return std::nullopt;
  return policyRecord(*policy);
}

void RiruraEngineWorld::setTargets(const std::vector<int64_t>& indices,
                                   const std::vector<float>& values) {
  if (targetPtr_ == nullptr) return;
  const int64_t coords = jointCoordCount();
  for (size_t k = 0; k < indices.size() && k < values.size(); ++k) {
    if (indices[k] >= 0 && indices[k] < coords) targetPtr_[indices[k]] = values[k];
  }
}

SimulationObservationState RiruraEngineWorld::captureObservationState() {
  ++observationSerial_;
  const auto [bodies, coords, dofs, periodDt] = withInfo([](const EngineInfo& i) {
    return std::tuple(i.body_count, i.joint_coord_count, i.joint_dof_count, i.period_dt);
  });
  SimulationObservationState state;
  state.id = common::uuidText(observationIdentity_) + ":" + QString::number(observationSerial_);
  state.period = periodsStepped_;
  state.time = periodDt * static_cast<double>(periodsStepped_);
  state.bodyQ = copy(bodyQPtr_, bodies * 7);
  state.jointQ = copy(jointQPtr_, coords);
  state.jointQd = copy(jointQdPtr_, dofs);
  state.deformablePositions = deformableFrames_->capturePositions();
  return state;
}

bool RiruraEngineWorld::gpuPhysics() {
  if (!gpuPhysics_) {
    gpuPhysics_ = withInfo([](const EngineInfo& i) {
      return i.physics_backend && i.physics_backend->name == "dirud-udezi" &&
             i.physics_backend->stats_addr.has_value();
    });
  }
  return *gpuPhysics_;
}

std::optional<std::map<QString, double>> RiruraEngineWorld::gpuPhysicsStats() const {
  const std::optional<info::Backend> backend =
      withInfo([](const EngineInfo& i) { return i.physics_backend; });
  if (!backend || backend->name != "dirud-udezi" || !backend->stats_addr ||
      *backend->stats_addr == 0 || !backend->stats_fields) {
    return std::nullopt;
  }
  const auto* values =
      reinterpret_cast<const double*>(static_cast<uintptr_t>(*backend->stats_addr));
  std::map<QString, double> stats;
  for (size_t k = 0; k < backend->stats_fields->size(); ++k) {
    stats[(*backend->stats_fields)[k]] = values[k];
  }
  return stats;
}

// ===================== snapshots and render history =====================

std::vector<float> RiruraEngineWorld::copyBodyQ() const {
  return copy(bodyQPtr_, withInfo([](const EngineInfo& i) { return i.body_count; }) * 7);
}

void RiruraEngineWorld::recordPeriod() {
  if (!liveStateIsFinite()) return;
  const std::vector<float> bodies = copyBodyQ();
  {
    std::lock_guard lock(snapLock_);
    history_.record(bodies, periodsStepped_);
  }
  deformableFrames_->record(periodsStepped_);
}

void RiruraEngineWorld::takeSnapshot() {
  if (!liveStateIsFinite()) return;
  const std::vector<float> bodies = copyBodyQ();
  const auto [floating, coords, dofs] = withInfo([](const EngineInfo& i) {
    const std::vector<info::RobotInfo> robots = i.robotList();
    return std::tuple(!robots.empty() && robots.front().floating && i.joint_coord_count > 6,
                      i.joint_coord_count, i.joint_dof_count);
  });
  std::array<float, 7> base{0, 0, 0, 0, 0, 0, 1};
  if (floating) std::copy_n(jointQPtr_, 7, base.begin());
  const std::optional<Impact> impact = readImpact();
  std::vector<float> jointQ = copy(jointQPtr_, coords);
  std::vector<float> jointQd = copy(jointQdPtr_, dofs);
  {
    std::lock_guard lock(snapLock_);
    history_.record(bodies, periodsStepped_);
    snapBase_ = base;
    snapJointQ_ = std::move(jointQ);
    snapJointQd_ = std::move(jointQd);
    if (impact && impact->dv > snapImpact_.dv) snapImpact_ = *impact;
  }
  deformableFrames_->record(periodsStepped_);
}

int64_t RiruraEngineWorld::lastRecordedPeriod() const {
  std::lock_guard lock(snapLock_);
  return history_.periods().empty() ? 0 : history_.periods().back();
}

void RiruraEngineWorld::prepareRender(std::optional<double> at) {
  std::lock_guard lock(snapLock_);
  renderQ_ = history_.state(at).value_or(std::vector<float>{});
  latestQ_ = history_.states().empty() ? std::vector<float>{} : history_.states().back();
  deformableFrames_->setDisplay(at);  // the frames' lock is taken inside the snapshot lock
}

Pose RiruraEngineWorld::pose(const std::vector<float>& q, int64_t body) {
  const float* row = q.data() + 7 * body;
  return {{row[0], row[1], row[2]}, {row[3], row[4], row[5], row[6]}};
}

Pose RiruraEngineWorld::renderRobotPose(int robot) const {
  const int64_t body = withInfo([robot](const EngineInfo& i) -> int64_t {
    const std::vector<info::RobotInfo> robots = i.robotList();
    if (!isRobot(robots, robot) || robots[robot].bodies.empty()) return 0;
    return robots[robot].bodies[0];
  });
  if (body < 0) return {};
  std::lock_guard lock(snapLock_);
  if (static_cast<int64_t>(renderQ_.size()) < 7 * body + 7) return bodyPose(body);
  return pose(renderQ_, body);
}

Pose RiruraEngineWorld::renderBodyPose(int64_t body) const {
  if (body < 0) return {};
  {
    std::lock_guard lock(snapLock_);
    if (static_cast<int64_t>(renderQ_.size()) >= 7 * body + 7) return pose(renderQ_, body);
  }
  return bodyPose(body);
}

std::vector<float> RiruraEngineWorld::renderQ() const {
  std::lock_guard lock(snapLock_);
  return renderQ_;
}

std::vector<float> RiruraEngineWorld::latestQ() const {
  std::lock_guard lock(snapLock_);
  return latestQ_;
}

std::array<float, 7> RiruraEngineWorld::snapBase() const {
  std::lock_guard lock(snapLock_);
  return snapBase_;
}

std::vector<float> RiruraEngineWorld::snapJointQ() const {
  std::lock_guard lock(snapLock_);
  return snapJointQ_;
}

std::vector<float> RiruraEngineWorld::snapJointQd() const {
  std::lock_guard lock(snapLock_);
  return snapJointQd_;
}

std::optional<RiruraEngineWorld::Impact> RiruraEngineWorld::takeImpact() {
  std::lock_guard lock(snapLock_);
  const Impact impact = snapImpact_;
  snapImpact_ = Impact{};
  if (impact.body < 0) return std::nullopt;
  return impact;
}

void RiruraEngineWorld::clearImpacts() {
  std::lock_guard lock(impactLock_);
  impactPrev_.clear();
}

std::optional<RiruraEngineWorld::Impact> RiruraEngineWorld::readImpact() {
  if (bodyQdPtr_ == nullptr) return std::nullopt;
  if (!impactBodies_) {
    impactBodies_ = withInfo([](const EngineInfo& i) {
      std::vector<int64_t> watched;
      auto watch = [&](const std::vector<int64_t>& bodies) {
        if (!bodies.empty() && bodies[0] >= 0 && bodies[0] < i.body_count) {
          watched.push_back(bodies[0]);
        }
      };
      for (const info::RobotInfo& robot : i.robotList()) {
        watch(robot.bodies);
      }
      for (const info::Object& object : i.objects) watch(object.bodies);
      return watched;
    });
  }
  if (impactBodies_->empty()) return std::nullopt;
  std::lock_guard lock(impactLock_);
  std::optional<Impact> best;
  for (int64_t body : *impactBodies_) {
    const float* row = bodyQdPtr_ + 6 * body;
    const std::array<float, 3> v{row[0], row[1], row[2]};
    const auto previous = impactPrev_.find(body);
    if (previous != impactPrev_.end()) {
      const float dx = v[0] - previous->second[0], dy = v[1] - previous->second[1],
                  dz = v[2] - previous->second[2];
      const float squared = dx * dx + dy * dy + dz * dz;
      const float dv = std::sqrt(squared);
      if (std::isfinite(dv) && (best ? dv > best->dv : squared > 0)) best = Impact{dv, body};
    }
    impactPrev_[body] = v;
  }
  return best;
}

// =============================== telemetry ===============================

std::optional<Telemetry> RiruraEngineWorld::telemetry() const {
  std::lock_guard lock(infoLock_);
  return telemetry_;
}

std::vector<Contact> RiruraEngineWorld::contacts(int64_t count) const {
  const std::optional<Telemetry> t = telemetry();
  if (!t || t->contacts_addr == 0) return {};
  const int64_t n = std::min(contactCount(), count);
  const auto* rows = reinterpret_cast<const float*>(static_cast<uintptr_t>(t->contacts_addr));
  std::vector<Contact> out;
  for (int64_t i = 0; i < n; ++i) {
    const float* row = rows + i * t->contact_width;
    if (!(row[6] >= 0)) continue;  // negative or NaN force: not a contact
    out.push_back(
        {{row[0], row[1], row[2]}, {row[3], row[4], row[5]}, row[6], static_cast<int64_t>(row[7])});
  }
  return out;
}

int64_t RiruraEngineWorld::bodyCount() const {
  return withInfo([](const EngineInfo& i) { return i.body_count; });
}

int64_t RiruraEngineWorld::contactCount() const {
  const std::optional<Telemetry> t = telemetry();
  if (!t || t->contact_count_addr == 0) return 0;
  const int32_t stored =
      *reinterpret_cast<const int32_t*>(static_cast<uintptr_t>(t->contact_count_addr));
  return std::clamp(static_cast<int64_t>(stored), int64_t{0}, std::max(t->contact_max, int64_t{0}));
}

namespace {

std::vector<float> summaryRow(int64_t address, int64_t width, int64_t rows, int64_t index) {
  if (address == 0 || width <= 0 || index < 0 || index >= rows) return {};
  const auto* row = reinterpret_cast<const float*>(static_cast<uintptr_t>(address)) + index * width;
  return std::vector<float>(row, row + width);
}

}  // namespace

std::vector<float> RiruraEngineWorld::robotSummaryRow(int64_t index) const {
  const std::optional<Telemetry> t = telemetry();
  if (!t) return {};
  return summaryRow(t->robot_summary_addr, t->robot_summary_width,
                    static_cast<int64_t>(t->robots.size()), index);
}

std::vector<float> RiruraEngineWorld::objectSummaryRow(int64_t index) const {
  const std::optional<Telemetry> t = telemetry();
  if (!t) return {};
  return summaryRow(t->object_summary_addr, t->object_summary_width, t->objects, index);
}

std::optional<float> RiruraEngineWorld::jointCoordinate(int64_t index) const {
  const int64_t count = jointCoordCount();
  if (jointQPtr_ == nullptr || index < 0 || index >= count) return std::nullopt;
  return jointQPtr_[index];
}

std::vector<float> RiruraEngineWorld::jointQ() const { return copy(jointQPtr_, jointCoordCount()); }

std::vector<float> RiruraEngineWorld::jointQd() const {
  return copy(jointQdPtr_, withInfo([](const EngineInfo& i) { return i.joint_dof_count; }));
}

std::vector<info::ScanCollider> RiruraEngineWorld::scanColliders() const {
  return withInfo([](const EngineInfo& i) {
    return i.height_scan_colliders.value_or(std::vector<info::ScanCollider>{});
  });
}

std::vector<float> RiruraEngineWorld::jointTorque() const {
  const std::optional<Telemetry> t = telemetry();
  if (!t || t->joint_torque_addr == 0) return {};
  const int64_t dofs = withInfo([](const EngineInfo& i) { return i.joint_dof_count; });
  return copy(reinterpret_cast<const float*>(static_cast<uintptr_t>(t->joint_torque_addr)),
              std::min(dofs, t->joint_torque_count));
}

std::optional<Telemetry::Links> RiruraEngineWorld::links(int robot) const {
  const std::optional<Telemetry> t = telemetry();
  if (!t || robot < 0 || static_cast<size_t>(robot) >= t->robots.size()) return std::nullopt;
  return t->robots[robot].links;
}

std::vector<std::optional<std::pair<float, float>>> RiruraEngineWorld::jointLimits(
    int robot) const {
  const std::optional<Telemetry> t = telemetry();
  if (!t || robot < 0 || static_cast<size_t>(robot) >= t->robots.size() ||
      !t->robots[robot].joint_limits) {
    return {};
  }
  std::vector<std::optional<std::pair<float, float>>> limits;
  for (const std::vector<float>& entry : *t->robots[robot].joint_limits) {
    const bool usable = entry.size() == 2 && std::abs(entry[0]) < 1000 &&
                        std::abs(entry[1]) < 1000 && entry[0] < entry[1];
    limits.push_back(usable ? std::optional(std::pair(entry[0], entry[1])) : std::nullopt);
  }
  return limits;
}

std::vector<int64_t> RiruraEngineWorld::gripperJoints(int robot) const {
  const std::optional<Telemetry> t = telemetry();
  if (!t || robot < 0 || static_cast<size_t>(robot) >= t->robots.size()) return {};
  return t->robots[robot].gripper_joints;
}

double RiruraEngineWorld::robotMass(int robot) const {
  const std::optional<Telemetry> t = telemetry();
  if (!t || robot < 0 || static_cast<size_t>(robot) >= t->robots.size()) {
    return withInfo([](const EngineInfo& i) { return i.mass; });
  }
  return t->robots[robot].mass;
}

// ================================ robots ================================

void RiruraEngineWorld::driveWheels(int robot, const std::array<float, 3>& command) {
  // Runs before every period: only the wheels are copied (a reply without a robot list has none).
  const auto [wheels, targetQd, coords, dofs] = withInfo([robot](const EngineInfo& i) {
    std::vector<info::RobotInfo::Wheel> list;
    if (i.robots && isRobot(*i.robots, robot) && (*i.robots)[robot].wheels) {
      list = *(*i.robots)[robot].wheels;
    }
    return std::tuple(list, i.arrays.joint_target_qd, i.joint_coord_count, i.joint_dof_count);
  });
  if (wheels.empty() || targetPtr_ == nullptr || !targetQd || *targetQd == 0) return;
  float* velocityTargets = address(targetQd);
  const auto [vx, vy, wz] = command;
  for (const info::RobotInfo::Wheel& wheel : wheels) {
    // A wheel whose indices lie outside the model's arrays is not driven.
    if (wheel.drive_qd < 0 || wheel.drive_qd >= dofs ||
        (wheel.steer_q && (*wheel.steer_q < 0 || *wheel.steer_q >= coords))) {
      continue;
    }
    const float ux = vx - wz * wheel.y;
    const float uy = vy + wz * wheel.x;
    float drive = ux;
    if (wheel.steer_q) {
      float s = std::sqrt(ux * ux + uy * uy);
      if (s > 0.001f) {
        float a = std::atan2(uy, ux);
        // The steering stays within a quarter turn either way; the wheel rolls backwards instead.
        if (a > 1.5707963f) {
          a -= 3.1415926f;
          s = -s;
        } else if (a < -1.5707963f) {
          a += 3.1415926f;
          s = -s;
        }
        targetPtr_[*wheel.steer_q] = a;
      }
      drive = s;
    }
    const float radius = wheel.radius > 0.01f ? wheel.radius : 0.01f;
    velocityTargets[wheel.drive_qd] = drive / radius;
  }
}

void RiruraEngineWorld::pushBase(int robot, const std::array<float, 3>& velocity) {
  const std::optional<int64_t> dof =
      withInfo([robot](const EngineInfo& i) -> std::optional<int64_t> {
        const std::vector<info::RobotInfo> robots = i.robotList();
        if (!isRobot(robots, robot) || !robots[robot].floating || robots[robot].dofs.empty()) {
          return std::nullopt;
        }
        return robots[robot].dofs[0];
      });
  if (!dof || jointQdPtr_ == nullptr) return;
  for (int k = 0; k < 3; ++k) jointQdPtr_[*dof + k] += velocity[k];
  clearImpacts();
}

std::optional<EngineSpec::RobotState> RiruraEngineWorld::robotState(
    int robot, std::optional<std::vector<float>> previousAction) const {
  const auto found = withInfo([robot](const EngineInfo& i) {
    const std::vector<info::RobotInfo> robots = i.robotList();
    return isRobot(robots, robot)
               ? std::optional(std::tuple(robots[robot], i.joint_coord_count, i.joint_dof_count))
               : std::nullopt;
  });
  if (!found) return std::nullopt;
  const auto& [entry, coords, dofs] = *found;
  const std::vector<float> q = copy(jointQPtr_, coords);
  const std::vector<float> qd = copy(jointQdPtr_, dofs);
  EngineSpec::RobotState state;
  state.joint_q.assign(q.begin() + entry.coords[0], q.begin() + entry.coords[1]);
  state.joint_qd.assign(qd.begin() + entry.dofs[0], qd.begin() + entry.dofs[1]);
  state.prev_action = std::move(previousAction);
  return state;
}

std::optional<info::RobotReferenceFrame> RiruraEngineWorld::referenceFrame(const QString& name,
                                                                           int robot) const {
  const std::vector<info::RobotInfo> robots = this->robots();
  if (!isRobot(robots, robot)) return std::nullopt;
  auto collect = [&name](const info::RobotInfo& entry,
                         std::vector<info::RobotReferenceFrame>& into) {
    for (const auto& frame :
         entry.reference_frames.value_or(std::vector<info::RobotReferenceFrame>{})) {
      if (frame.name == name && usableFrame(frame)) into.push_back(frame);
    }
  };
  std::vector<info::RobotReferenceFrame> own;
  collect(robots[robot], own);
  if (own.size() == 1) return own[0];
  if (own.size() > 1) return std::nullopt;
  std::vector<info::RobotReferenceFrame> mounted;
  for (const info::RobotInfo& entry : robots) {
    if (entry.attached && entry.attached->to == robot) collect(entry, mounted);
  }
  if (mounted.size() == 1) return mounted[0];
  return std::nullopt;
}

std::optional<int> RiruraEngineWorld::robotOwning(int64_t body) const {
  const std::vector<info::RobotInfo> robots = this->robots();
  for (size_t r = 0; r < robots.size(); ++r) {
    const std::vector<int64_t>& range = robots[r].bodies;
    if (range.size() >= 2 && range[0] <= body && body < range[1]) return static_cast<int>(r);
  }
  return std::nullopt;
}

std::map<int, policy::NativeMotionRun::Pose> RiruraEngineWorld::physicsRobotPoses(
    const std::vector<int>& indices) const {
  const std::vector<info::RobotInfo> robots = this->robots();
  std::map<int, policy::NativeMotionRun::Pose> poses;
  for (int robot : indices) {
    if (!isRobot(robots, robot) || robots[robot].bodies.empty()) continue;
    const Pose p = bodyPose(robots[robot].bodies[0]);
    const auto [x, y, z, w] = p.rotation;
    poses[robot] = {p.position, std::atan2(2 * (w * z + x * y), 1 - 2 * (y * y + z * z))};
  }
  return poses;
}

}  // namespace yarvel::app::world
