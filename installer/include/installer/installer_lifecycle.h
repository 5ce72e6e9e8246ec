#pragma once
// The close guard: while a run is active, closing the installer window and quitting the
// installer are refused, and the model's refusal action tells the user why.

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <map>

namespace yarvel::installer {

class InstallerLifecycle {
 public:
  static InstallerLifecycle& shared();

  bool running = false;
  std::function<void()> blockedClose;

  // Places the guard on a window once; forgotten when the window closes.
  void attach(QWidget* window);
  void detached(QWidget* window);
  bool attached(QWidget* window) const { return windowGuards_.count(window) > 0; }
  // Whether a close or quit may go on now; when not, the refusal action has run.
  bool canClose();

 private:
  std::map<QWidget*, QPointer<QObject>> windowGuards_;
};

}  // namespace yarvel::installer
