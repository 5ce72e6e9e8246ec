#pragma once
// Work handed from another thread back to the main thread.

#include <QCoreApplication>
#include <QMetaObject>
#include <functional>

namespace yarvel::app {

// Runs `work` on the main thread through the application object: the object that asked for it
// may be gone by then, which only the main thread can tell.
inline void onMainThread(std::function<void()> work) {
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
}

}  // namespace yarvel::app
