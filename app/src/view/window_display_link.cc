#include "app/view/window_display_link.h"

namespace yarvel::app::view {

WindowDisplayLink::WindowDisplayLink(QQuickWindow* window, Tick tick, scene::FrameClock now)
    : window_(window), tick_(std::move(tick)), now_(std::move(now)) {
  // afterAnimating runs on the GUI thread once per frame, before the scene graph syncs.
  connection_ =
      QObject::connect(window, &QQuickWindow::afterAnimating, window, [this] { frame(); });
  window->update();
}

WindowDisplayLink::~WindowDisplayLink() { QObject::disconnect(connection_); }

void WindowDisplayLink::frame() {
  const double now = now_();
  const double duration = last_ ? now - *last_ : 1.0 / 60.0;
  last_ = now;
  tick_(duration);
  if (window_) window_->update();
}

}  // namespace yarvel::app::view
