#pragma once
// The scene's per-frame tick from a window: fires once per displayed frame with the seconds
// since the previous frame, and asks the window for the next frame.

#include <QMetaObject>
#include <QPointer>
#include <QQuickWindow>
#include <optional>

#include "app/scene/display_link.h"
#include "app/scene/frame_clock.h"

namespace yarvel::app::view {

class WindowDisplayLink : public scene::DisplayLink {
 public:
  WindowDisplayLink(QQuickWindow* window, Tick tick,
                    scene::FrameClock now = scene::monotonicClock());
  ~WindowDisplayLink() override;

 private:
  void frame();

  QPointer<QQuickWindow> window_;
  Tick tick_;
  scene::FrameClock now_;
  std::optional<double> last_;
  QMetaObject::Connection connection_;
};

}  // namespace yarvel::app::view
