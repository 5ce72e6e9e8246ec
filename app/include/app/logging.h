#pragma once
// The studio's logging categories, one per area. Messages begin with their bracketed tag
// ("[engine] …"); debug messages show only when a logging rule turns them on.

#include <QLoggingCategory>

namespace yarvel::app {

Q_DECLARE_LOGGING_CATEGORY(lcCatalog)     // "yarvel.catalog"
Q_DECLARE_LOGGING_CATEGORY(lcEngineHost)  // "yarvel.engine_host"
Q_DECLARE_LOGGING_CATEGORY(lcPython)      // "yarvel.python": the interpreter host
Q_DECLARE_LOGGING_CATEGORY(lcScene)       // "yarvel.scene"
Q_DECLARE_LOGGING_CATEGORY(lcShell)       // "yarvel.shell"
Q_DECLARE_LOGGING_CATEGORY(lcView)        // "yarvel.view"
Q_DECLARE_LOGGING_CATEGORY(lcWorld)       // "yarvel.world"
// Defined by the remote policy library, which the studio core links.
Q_DECLARE_LOGGING_CATEGORY(lcRemotePolicy)  // "yarvel.remote"

}  // namespace yarvel::app
