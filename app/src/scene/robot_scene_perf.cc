// The performance checkpoint of a measured run: with "YarvelPerfLog" set, a monitor times the
// view's frames and the scene adds what it runs (engine, solver, counts, build time, the robot's
// heading and policy) to the report.
#include <QPointer>
#include <cmath>

#include "app/common/single_pi.h"
#include "app/scene/robot_scene.h"
#include "app/shell/user_defaults.h"

namespace yarvel::app::scene {
namespace {

// With the setting on, attachPerf creates the monitor, selects the checkpoint and sends one steady
// command. The hook it installs reads the scene when it is called, so a report describes that
// moment and not the attach. capturePerfHeading stores one early yaw, and addPerfHeading puts it
// beside the current yaw, so the pair shows how far the robot has turned. Quaternions are unpacked
// as x, y, z, w, and yaw stays in radians until the report converts it.
float yawOf(const world::Pose& pose) {
  const auto& [x, y, z, w] = pose.rotation;
  return std::atan2(2 * (w * z + x * y), 1 - 2 * (y * y + z * z));
}

QJsonArray numbers(const auto& values, size_t count) {
  QJsonArray list;
  for (size_t i = 0; i < count; ++i) list.append(static_cast<double>(values[i]));
  return list;
}

}  // namespace

void RobotScene::attachPerf() {
  const shell::UserDefaults& settings = defaults();
  if (!settings.flag(QStringLiteral("YarvelPerfLog"))) return;
  play::PerfMonitor::Sources sources;
  sources.wallClock = config_.clock;
  sources.folder = QDir(supportFolder()).filePath(QStringLiteral("perf"));
  perf_ = std::make_unique<play::PerfMonitor>(QString(setup_.title).replace(' ', '_'), 3, 20,
                                              std::move(sources));
  perf_->attach();
  // The hook holds a QPointer and not `this`, so a call after the scene is destroyed yields an
  // empty object instead of reading a dead one.
  const QPointer<RobotScene> self(this);
  perf_->extra = [self] {
    if (!self) return QJsonObject{};
    QJsonObject entries = self->perfSceneEntries();
    self->addPerfHeading(entries);
    return entries;
  };
  activatePerfCheckpoint(settings.text(QStringLiteral("YarvelPerfCheckpoint")));
  // Pieces that are no number are dropped, and just a list of exactly three counts: "0.5,0,0.2" is
  // used as given, while "1,x,0" leaves two numbers and falls back to 1, 0, 0.
  std::vector<float> command;
  for (const QString& piece :
       settings.text(QStringLiteral("YarvelPerfCommand")).value_or("1,0,0").split(',')) {
    bool number = false;
    const float value = piece.toFloat(&number);
    if (number) command.push_back(value);
  }
  if (!hasPolicy_) return;
  const std::array<float, 3> velocity = command.size() == 3
                                            ? std::array{command[0], command[1], command[2]}
                                            : std::array{1.0F, 0.0F, 0.0F};
  setCommand(velocity, selectedRobot_, true);
}

void RobotScene::activatePerfCheckpoint(const std::optional<QString>& id) {
  if (!id || selectedRobot_ < 0 || selectedRobot_ >= static_cast<int>(robots_.size())) return;
  // The library holds only pre-trained checkpoints: no uploads and no account's downloads.
  for (const policy::Checkpoint& checkpoint : checkpoints_.pretrained()) {
    // An id that matches no listed checkpoint leaves the robot's policy untouched.
    if (checkpoint.id != *id) continue;
    setCheckpoint(checkpoint, std::optional(robots_[static_cast<size_t>(selectedRobot_)].robot));
    return;
  }
}

// The first world present answers, in the order engine, rirura, MuJoCo; without one the entries
// stay empty.
QJsonObject RobotScene::perfSceneEntries() const {
  if (engine_) {
    const world::EngineInfo reply = engine_->info();
    return {{"base_final", numbers(engine_->basePosition().position, 3)},
            {"engine", "rirura-on-device"},
            {"solver", reply.solver},
            {"objects", static_cast<qint64>(engineObjects_.size())},
            {"bodies", static_cast<qint64>(reply.body_count)},
            {"build_s", reply.timing.build_s},
            {"capture_s", reply.timing.capture_s}};
  }
  if (rirura_) {
    const std::vector<float>& q = rirura_->jointQ();
    // Fewer than three coordinates hold no base position, so base_final is left out.
    if (q.size() < 3) return {{"engine", "rirura"}};
    return {{"base_final", numbers(q, 3)}, {"engine", "rirura"}};
  }
  if (world_) return {{"base_final", numbers(world_->data()->qpos, 3)}, {"engine", "mujoco"}};
  return {};
}

void RobotScene::addPerfHeading(QJsonObject& entries) const {
  if (!engine_ || selectedRobot_ < 0 ||
      selectedRobot_ >= static_cast<int>(engine_->robots().size())) {
    return;
  }
  const float yaw = yawOf(engine_->renderRobotPose(selectedRobot_));
  entries.insert("yaw_deg", static_cast<double>(yaw * 180 / kSinglePi));
  // Until a starting yaw is captured the current one stands in, so both entries are equal and show
  // no turn.
  entries.insert("yaw0_deg", static_cast<double>(perfYaw0_.value_or(yaw) * 180 / kSinglePi));
  std::optional<policy::Checkpoint> active;
  // The engine's robot list and robots_ are bounded separately, because the index was checked just
  // against the engine's.
  if (selectedRobot_ < static_cast<int>(robots_.size())) {
    active = checkpoints_.policy(robots_[static_cast<size_t>(selectedRobot_)]);
  }
  entries.insert("policy", active ? active->id : QStringLiteral("-"));
}

// Takes the yaw once, after simTime_ has passed 3; the filled perfYaw0_ turns later calls away.
void RobotScene::capturePerfHeading() {
  if (!perf_ || perfYaw0_ || simTime_ <= 3 || selectedRobot_ < 0 ||
      selectedRobot_ >= static_cast<int>(engine_->robots().size())) {
    return;
  }
  perfYaw0_ = yawOf(engine_->renderRobotPose(selectedRobot_));
}

}  // namespace yarvel::app::scene
