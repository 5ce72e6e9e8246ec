#pragma once
// Stand-ins for the services the launch work and the window's maintenance task call, until
// their subsystems exist. Each does nothing but log at debug level; each keeps the name and the
// arguments the real service will have.

#include <QString>
#include <QUrl>

namespace yarvel::app::catalog {
class HFCatalog;
}

namespace yarvel::app::shell {

void startDiagnostics();
void ensureWorkspaceLayout(const QString& root);
void migrateDocuments(const QString& documents, const QString& applicationSupport,
                      const QString& caches);
void excludeRegenerableFromBackup();
void migrateCheckpointTaskFolder();
void mergeDuplicateCheckpoints();
// Removes upload staging folders older than maxAgeSeconds; runs off the main thread.
void cleanStaleStaging(const QString& root, double maxAgeSeconds);
void resumeCheckpointUploadQueue();
void cleanupFinishedUpdateSessions();
// Resolves an Isaac Lab invitation and loads its session into the playback; false when it
// cannot be resolved.
bool resolveIsaacLabInvitation(int port, const QString& token);
// The account session's sign-in return; true when it takes the URL.
bool handleAccountURL(const QUrl& url);
// Imports what the workspace folder holds into the catalogue's library; started in the
// background, it imports only while the engine runs.
void rescanWorkspace(catalog::HFCatalog& catalog);

}  // namespace yarvel::app::shell
