#pragma once
// A monotonic clock in seconds; scene objects take one so that tests can drive time by hand.

#include <functional>

namespace yarvel::app::scene {

using FrameClock = std::function<double()>;

// Seconds since an arbitrary start, from the system's monotonic clock.
FrameClock monotonicClock();

}  // namespace yarvel::app::scene
