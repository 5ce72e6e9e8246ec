#pragma once
// The per-frame tick of the scene: fires once per displayed frame of a window with the seconds
// since the previous frame, and asks the window for the next frame.

#include <QMetaObject>
#include <QPointer>
#include <QQuickWindow>
#include <functional>
#include <memory>
#include <optional>

#include "app/scene/frame_clock.h"

namespace yarvel::app::scene {

class DisplayLink {
 public:
  using Tick = std::function<void(double duration)>;
  virtual ~DisplayLink() = default;
};

using DisplayLinkFactory = std::function<std::unique_ptr<DisplayLink>(DisplayLink::Tick)>;

class WindowDisplayLink : public DisplayLink {
 public:
  WindowDisplayLink(QQuickWindow* window, Tick tick, FrameClock now = monotonicClock());
  ~WindowDisplayLink() override;

 private:
  void frame();

  QPointer<QQuickWindow> window_;
  Tick tick_;
  FrameClock now_;
  std::optional<double> last_;
  QMetaObject::Connection connection_;
};

}  // namespace yarvel::app::scene
