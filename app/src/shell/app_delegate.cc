#include "shell/app_delegate.h"

#include <QDir>
#include <QStandardPaths>
#include <QtConcurrent/QtConcurrentRun>

#include "engine_host/engine_host.h"
#include "shell/launch_services.h"

namespace yarvel::shell {

bool underTestRunner() { return qEnvironmentVariableIsSet("XCTestConfigurationFilePath"); }

void didFinishLaunching() {
  namespace S = LaunchServices;
  S::startDiagnostics();
  const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  const QString support = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  const QString caches = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
  S::ensureWorkspaceLayout(QDir(documents).filePath("workspace_files"));
  S::migrateDocuments(documents, support, caches);
  S::excludeRegenerableFromBackup();
  if (!underTestRunner()) {
    S::migrateCheckpointTaskFolder();
    S::mergeDuplicateCheckpoints();
  }
  const QString staging = QDir(support).filePath("Library/.upload-staging");
  (void)QtConcurrent::run([staging] { S::cleanStaleStaging(staging, 3600); });
  if (underTestRunner()) engine_host::EngineHost::start();
}

WindowMaintenance::WindowMaintenance(QObject* parent) : QObject(parent) {
  LaunchServices::resumeCheckpointUploadQueue();
  timer_.setSingleShot(true);
  connect(&timer_, &QTimer::timeout, this, &WindowMaintenance::cleanup);
  timer_.start(kFirstCleanupMs);
}

void WindowMaintenance::cleanup() {
  LaunchServices::cleanupFinishedUpdateSessions();
  if (++cleanupsRun_ == 1) timer_.start(kSecondCleanupMs);
}

}  // namespace yarvel::shell
