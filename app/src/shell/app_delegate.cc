/*
 * Runs the launch steps in a fixed order and schedules two later clean-ups per window. Folder
 * layout and document migration are called first, and stale staging is cleared on a pool thread so
 * launch does not wait for it. Under the test runner the two checkpoint steps are skipped and the
 * engine host is started instead.
 */
#include "app/shell/app_delegate.h"

#include <QDir>
#include <QStandardPaths>
#include <QtConcurrent/QtConcurrentRun>

#include "app/engine_host/engine_host.h"
#include "app/stand_in/launch_services.h"
#include "app/test_runner.h"

namespace yarvel::app::shell {

void didFinishLaunching() {
  startDiagnostics();
  const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  const QString support = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  const QString caches = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
  ensureWorkspaceLayout(QDir(documents).filePath("workspace_files"));
  migrateDocuments(documents, support, caches);
  excludeRegenerableFromBackup();
  if (!underTestRunner()) {
    migrateCheckpointTaskFolder();
    mergeDuplicateCheckpoints();
  }
  const QString staging = QDir(support).filePath("Library/.upload-staging");
  (void)QtConcurrent::run([staging] { cleanStaleStaging(staging, 3600); });
  if (underTestRunner()) engine_host::EngineHost::start();
}

WindowMaintenance::WindowMaintenance(QObject* parent) : QObject(parent) {
  resumeCheckpointUploadQueue();
  timer_.setSingleShot(true);
  connect(&timer_, &QTimer::timeout, this, &WindowMaintenance::cleanup);
  timer_.start(kFirstCleanupMs);
}

void WindowMaintenance::cleanup() {
  cleanupFinishedUpdateSessions();
  // The timer is single-shot, so the first run must arm the second; the second arms nothing.
  if (++cleanupsRun_ == 1) timer_.start(kSecondCleanupMs);
}

}  // namespace yarvel::app::shell
