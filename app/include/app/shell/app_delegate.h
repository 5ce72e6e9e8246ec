#pragma once
// The launch work, in its fixed order, and the window's delayed maintenance task.

#include <QObject>
#include <QTimer>

namespace yarvel::app::shell {

// Runs the launch work on the main thread; no step can stop the launch.
void didFinishLaunching();

// Resumes the checkpoint upload queue, then cleans finished update sessions 3 s and again
// 23 s after it starts; destroying it (the window going away) cancels what is left.
class WindowMaintenance : public QObject {
  Q_OBJECT
 public:
  explicit WindowMaintenance(QObject* parent = nullptr);
  static constexpr int kFirstCleanupMs = 3000;
  static constexpr int kSecondCleanupMs = 20000;
  int cleanupsRun() const { return cleanupsRun_; }

 private:
  void cleanup();
  QTimer timer_;
  int cleanupsRun_ = 0;
};

}  // namespace yarvel::app::shell
