/*
 * Refuses to close a window while an installation runs. A filter attached to the window asks the
 * shared lifecycle about each close event: a refused event is swallowed, an allowed one also drops
 * the window's map entry.
 */
#include "installer/installer_lifecycle.h"

#include <QCloseEvent>
#include <QEvent>

namespace yarvel::installer {
namespace {

// Stands between the window and its close events, as a delegate proxy would.
class WindowGuard : public QObject {
 public:
  explicit WindowGuard(QWidget* window) : QObject(window), window_(window) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == window_ && event->type() == QEvent::Close) {
      if (!InstallerLifecycle::shared().canClose()) {
        event->ignore();
        return true;
      }
      InstallerLifecycle::shared().detached(window_);
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  QWidget* window_;
};

}  // namespace

InstallerLifecycle& InstallerLifecycle::shared() {
  static InstallerLifecycle instance;
  return instance;
}

void InstallerLifecycle::attach(QWidget* window) {
  // A second call for the same window does nothing, so repeated show events do not stack filters.
  if (!window || windowGuards_.count(window)) return;
  auto* guard = new WindowGuard(window);
  window->installEventFilter(guard);
  windowGuards_[window] = guard;
}

void InstallerLifecycle::detached(QWidget* window) {
  auto it = windowGuards_.find(window);
  if (it == windowGuards_.end()) return;
  // Deletion is deferred because this call arrives from inside the guard's own eventFilter().
  if (it->second) it->second->deleteLater();
  windowGuards_.erase(it);
}

bool InstallerLifecycle::canClose() {
  if (!running) return true;
  if (blockedClose) blockedClose();
  return false;
}

}  // namespace yarvel::installer
