#include "app/scene/desktop_physics_clock.h"

#include <algorithm>
#include <cmath>

namespace yarvel::app::scene {

DesktopPhysicsClock::DesktopPhysicsClock(double maximumCredit, FrameClock now, QObject* parent)
    : QObject(parent), maximumCredit_(maximumCredit), now_(std::move(now)) {
  timer_.setInterval(10);
  timer_.setTimerType(Qt::PreciseTimer);
  connect(&timer_, &QTimer::timeout, this, &DesktopPhysicsClock::fire);
}

void DesktopPhysicsClock::start(Tick tick) {
  if (timer_.isActive()) return;
  tick_ = std::move(tick);
  previous_ = now_();
  timer_.start();
}

void DesktopPhysicsClock::stop() {
  timer_.stop();
  previous_.reset();
}

void DesktopPhysicsClock::resetTimeBase() { previous_ = now_(); }

void DesktopPhysicsClock::fire() {
  const double now = now_();
  double seconds = previous_ ? now - *previous_ : 0.0;
  if (!std::isfinite(seconds)) seconds = 0.0;
  previous_ = now;
  if (tick_) tick_(std::clamp(seconds, 0.0, maximumCredit_));
}

}  // namespace yarvel::app::scene
