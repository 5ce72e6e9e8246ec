// The frame rate the scene's display link asks for, and the frame statistics of the engine world.
// Linux posts no thermal-state changes, so the GPU period's busy flag and each adopted build are
// what call for the frame rate.
#include <QCoreApplication>

#include "app/logging.h"
#include "app/scene/robot_scene.h"

namespace yarvel::app::scene {

void RobotScene::updateFrameRate() {
  if (!displayLink_) return;
  const FrameRateRange wanted;
  if (displayLink_->preferredFrameRateRange() == wanted) return;
  displayLink_->setPreferredFrameRateRange(wanted);
  // Linux reports no thermal state; the line gives it as nominal.
  constexpr int kThermalState = 0;
  qCInfo(lcScene).noquote() << QString::asprintf(
      "[engine] frame rate %.0f fps (thermal state %d, GPU physics %d, GPU period busy %d)",
      wanted.preferred > 0 ? wanted.preferred : 60.0, kThermalState, engine_ && engineGPU_ ? 1 : 0,
      gpuBusy_ ? 1 : 0);
}

bool RobotScene::logsFrameStats() {
  static const bool logs =
      QCoreApplication::arguments().contains(QStringLiteral("-YarvelFrameStats"));
  return logs;
}

void RobotScene::recordFrameStats() {
  if (!frameStats_ || !engine_) return;
  const auto robots = engine_->robots();
  if (selectedRobot_ < 0 || selectedRobot_ >= static_cast<int>(robots.size())) return;
  // A robot without a body range has no body to track: the frame is left out.
  const std::vector<int64_t>& bodies = robots[static_cast<size_t>(selectedRobot_)].bodies;
  if (bodies.size() < 2) return;
  const world::Pose pose = engine_->renderBodyPose(bodies[1] - 1);
  frameStats_->record({pose.position[0], pose.position[1], pose.position[2]});
}

}  // namespace yarvel::app::scene
