#pragma once
// The 10 ms desktop physics clock: calls its tick with the seconds since the previous tick,
// clamped to 0…maximumCredit. Main thread only.

#include <QObject>
#include <QTimer>
#include <functional>
#include <optional>

#include "app/scene/frame_clock.h"

namespace yarvel::app::scene {

class DesktopPhysicsClock : public QObject {
  Q_OBJECT
 public:
  using Tick = std::function<void(double seconds)>;

  explicit DesktopPhysicsClock(double maximumCredit, FrameClock now = monotonicClock(),
                               QObject* parent = nullptr);

  // Does nothing while running; otherwise starts from now.
  void start(Tick tick);
  void stop();
  bool running() const { return timer_.isActive(); }
  // The next tick credits only time from this moment.
  void resetTimeBase();
  // One tick, as the timer fires it.
  void fire();

 private:
  double maximumCredit_;
  FrameClock now_;
  QTimer timer_;
  Tick tick_;
  std::optional<double> previous_;
};

}  // namespace yarvel::app::scene
