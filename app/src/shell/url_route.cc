#include "app/shell/url_route.h"

#include "app/shell/app_notifier.h"
#include "app/stand_in/launch_services.h"

namespace yarvel::app::shell {

UrlRouteResult route(const QUrl& url) {
  if (handleAccountURL(url)) return UrlRouteResult::account;
  const QString path = url.path();
  if (url.scheme().toLower() == "yarvel" && url.host().toLower() == "playground" &&
      (path.isEmpty() || path == "/")) {
    emit AppNotifier::shared().mcpReconnectRequested();
    return UrlRouteResult::mcpReconnect;
  }
  return UrlRouteResult::ignored;
}

}  // namespace yarvel::app::shell
