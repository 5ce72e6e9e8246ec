// The log category of the remote policy clients; lines start with "[remote] ".
#pragma once

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcRemotePolicy)
