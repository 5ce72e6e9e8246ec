#pragma once
// The application's route for URLs of its "yarvel" scheme.

#include <QUrl>

namespace yarvel::app::shell {

enum class UrlRouteResult { account, mcpReconnect, ignored };

// Offers the URL to the account session first, then asks the MCP endpoint to reconnect for
// yarvel://playground; every other URL is ignored.
UrlRouteResult route(const QUrl& url);

}  // namespace yarvel::app::shell
