// The frame rate the scene's display link asks for. Linux posts no thermal-state changes, so the
// GPU period's busy flag and each adopted build are what call for it.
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

}  // namespace yarvel::app::scene
