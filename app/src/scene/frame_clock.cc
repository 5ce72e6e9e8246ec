#include "app/scene/frame_clock.h"

#include <chrono>

namespace yarvel::app::scene {

FrameClock monotonicClock() {
  return [] {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
  };
}

}  // namespace yarvel::app::scene
