// Waiting in window tests, which run outside an event loop: events are processed while waiting.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <functional>

namespace yarvel::app::test {

// Processes events until `condition` holds or `milliseconds` pass; whether it holds.
inline bool waitFor(const std::function<bool()>& condition, int milliseconds) {
  QElapsedTimer timer;
  timer.start();
  while (!condition() && timer.elapsed() < milliseconds) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // Outside an event loop, objects given to deleteLater go only when asked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  return condition();
}

inline void runFor(int milliseconds) {
  waitFor([] { return false; }, milliseconds);
}

}  // namespace yarvel::app::test
