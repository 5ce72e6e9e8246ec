#include "shell/url_route.h"

#include "shell/app_notifier.h"
#include "shell/launch_services.h"

namespace yarvel::shell {

UrlRouteResult route(const QUrl& url) {
  if (LaunchServices::handleAccountURL(url)) return UrlRouteResult::account;
  const QString path = url.path();
  if (url.scheme().toLower() == "yarvel" && url.host().toLower() == "playground" &&
      (path.isEmpty() || path == "/")) {
    emit AppNotifier::shared().mcpReconnectRequested();
    return UrlRouteResult::mcpReconnect;
  }
  return UrlRouteResult::ignored;
}

}  // namespace yarvel::shell
