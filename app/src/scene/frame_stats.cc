#include "app/scene/frame_stats.h"

#include <cmath>

namespace yarvel::app::scene {

void FrameStats::record(const std::array<float, 3>& position) {
  if (last) {
    steps.push_back(
        std::hypot(position[0] - (*last)[0], position[1] - (*last)[1], position[2] - (*last)[2]));
  }
  last = position;
}

}  // namespace yarvel::app::scene
