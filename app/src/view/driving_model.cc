/*
 * Turns held driving keys into a three-axis command for the scene. Presses and releases update the
 * held set, and sendCommand recomputes the whole command from it, so no rounding or missed step
 * builds up. Changing the scene empties the set, so keys held before do not drive the new one.
 */
#include "app/view/driving_model.h"

#include <algorithm>
#include <array>

namespace yarvel::app::view {
namespace {

// Each driving key adds one unit along one command axis.
struct KeyAxis {
  // Axis 0 is forward, 1 sideways and 2 turning; the sign gives the direction.
  int key;
  int axis;
  float sign;
};

constexpr KeyAxis kKeys[] = {
    {Qt::Key_W, 0, 1},  {Qt::Key_Up, 0, 1},     {Qt::Key_S, 0, -1}, {Qt::Key_Down, 0, -1},
    {Qt::Key_A, 1, 1},  {Qt::Key_D, 1, -1},     {Qt::Key_Q, 2, 1},  {Qt::Key_Left, 2, 1},
    {Qt::Key_E, 2, -1}, {Qt::Key_Right, 2, -1},
};

bool isDrivingKey(int key) {
  for (const KeyAxis& k : kKeys) {
    if (k.key == key) return true;
  }
  return false;
}

}  // namespace

DrivingModel::DrivingModel(QObject* parent) : QObject(parent) {}

void DrivingModel::setScene(scene::RobotScene* scene) {
  if (scene == scene_) return;
  // Without this the old scene would keep triggering sceneChanged.
  if (scene_) disconnect(scene_, nullptr, this, nullptr);
  held_.clear();
  scene_ = scene;
  // The world and its policy come with the scene's load, which ends with its entities.
  if (scene_) {
    connect(scene_, &scene::RobotScene::entitiesChanged, this, &DrivingModel::sceneChanged);
  }
  emit sceneChanged();
  emit commandChanged();
}

QVector3D DrivingModel::command() const {
  if (!scene_) return {};
  const auto& c = scene_->drivingCommand();
  return {c[0], c[1], c[2]};
}

QString DrivingModel::hint() const {
  return QStringLiteral("W/S drive · A/D sideways · Q/E turn · R reset");
}

bool DrivingModel::keyPressed(int key, bool autoRepeat) {
  if (key == Qt::Key_R) {
    if (!autoRepeat) reset();
    return true;
  }
  if (!isDrivingKey(key)) return false;
  // Auto-repeat is reported as handled but sends nothing, as the command has not changed.
  if (!autoRepeat && !held_.contains(key)) {
    held_.insert(key);
    sendCommand();
  }
  return true;
}

bool DrivingModel::keyReleased(int key, bool autoRepeat) {
  if (key == Qt::Key_R) return true;
  if (!isDrivingKey(key)) return false;
  // remove is true only for a key that was held, so a release after releaseAll sends nothing.
  if (!autoRepeat && held_.remove(key)) sendCommand();
  return true;
}

// Sends one zero command, and none when no key is held.
void DrivingModel::releaseAll() {
  if (held_.isEmpty()) return;
  held_.clear();
  sendCommand();
}

// Held keys stay in the set, so a reset does not count as releasing them.
void DrivingModel::reset() {
  if (scene_) scene_->reset();
}

void DrivingModel::sendCommand() {
  if (!scene_) return;
  std::array<float, 3> axes{0, 0, 0};
  for (const KeyAxis& k : kKeys) {
    if (held_.contains(k.key)) axes[static_cast<std::size_t>(k.axis)] += k.sign;
  }
  // Opposite keys cancel; two keys on one axis drive no faster than one.
  const float scale[3] = {kForwardSpeed, kSidewaysSpeed, kTurnRate};
  // W with Up sums to 2 and is clamped to 1, giving kForwardSpeed; W with S sums to 0.
  for (std::size_t i = 0; i < 3; ++i) axes[i] = std::clamp(axes[i], -1.0f, 1.0f) * scale[i];
  scene_->setJoystickCommand(axes);
  // Emitted after the scene has been given the command, because command() reads it back from
  // there.
  emit commandChanged();
}

}  // namespace yarvel::app::view
