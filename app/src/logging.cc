/*
 * Defines the app's logging categories, one per area, with info as the lowest level enabled by
 * default, so debug messages need a logging rule to appear.
 */
#include "app/logging.h"

namespace yarvel::app {

Q_LOGGING_CATEGORY(lcCatalog, "yarvel.catalog", QtInfoMsg)
Q_LOGGING_CATEGORY(lcEngineHost, "yarvel.engine_host", QtInfoMsg)
Q_LOGGING_CATEGORY(lcPython, "yarvel.python", QtInfoMsg)
Q_LOGGING_CATEGORY(lcScene, "yarvel.scene", QtInfoMsg)
Q_LOGGING_CATEGORY(lcShell, "yarvel.shell", QtInfoMsg)
Q_LOGGING_CATEGORY(lcView, "yarvel.view", QtInfoMsg)
Q_LOGGING_CATEGORY(lcWorld, "yarvel.world", QtInfoMsg)

}  // namespace yarvel::app
