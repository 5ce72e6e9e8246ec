/*
 * Supplies the launch, workspace and account services as placeholders that write a debug log line
 * and do no work. Callers can therefore run their full sequence unchanged. Two functions also
 * return a result that steers the caller.
 */
#include "app/stand_in/launch_services.h"

#include "app/logging.h"

namespace yarvel::app::shell {
namespace {

void standIn(const char* service) { qCDebug(lcShell) << "[launch] not in this build:" << service; }

}  // namespace

void startDiagnostics() { standIn("diagnostics"); }
void ensureWorkspaceLayout(const QString&) { standIn("workspace layout"); }
void migrateDocuments(const QString&, const QString&, const QString&) {
  standIn("documents migration");
}
void excludeRegenerableFromBackup() { standIn("backup exclusion"); }
void migrateCheckpointTaskFolder() { standIn("checkpoint task folder migration"); }
void mergeDuplicateCheckpoints() { standIn("duplicate checkpoint merge"); }
void cleanStaleStaging(const QString&, double) { standIn("upload staging clean-up"); }
void resumeCheckpointUploadQueue() { standIn("checkpoint upload queue"); }
void cleanupFinishedUpdateSessions() { standIn("update session clean-up"); }
void rescanWorkspace(catalog::HFCatalog&) { standIn("workspace import"); }

// The false result makes StudioWindow show its message that the environment could not be loaded.
bool resolveIsaacLabInvitation(int, const QString&) {
  standIn("Isaac Lab playback");
  return false;
}

// Returning true claims the URL, and route then looks no further. The path must match exactly, so
// "/complete/" is not claimed.
bool handleAccountURL(const QUrl& url) {
  const bool signInReturn = url.scheme().toLower() == "yarvel" &&
                            url.host().toLower() == "account" && url.path() == "/complete";
  if (signInReturn) standIn("account sign-in return");
  return signInReturn;
}

}  // namespace yarvel::app::shell
