// One HTTP request at a time through QNetworkAccessManager, blocking the calling thread while
// its event loop runs: no cookies, no redirections followed, a time limit per request.
#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QUrl>
#include <memory>
#include <optional>
#include <string>

#include "app/remote_policy/websocket.h"

class QNetworkAccessManager;

namespace yarvel::app::remote_policy {

struct HttpReply {
  int status = 0;  // 0 when the reply is not an HTTP response
  QByteArray body;
  // The body as JSON; absent when it does not parse.
  std::optional<QJsonValue> json() const;
};

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();

  // Throws TransportError when no HTTP answer arrives (refused, unresolvable, time limit, TLS).
  HttpReply get(const QUrl& url, double timeout, const Headers& headers = {});
  HttpReply post(const QUrl& url, const QByteArray& jsonBody, double timeout,
                 const Headers& headers = {});

 private:
  HttpReply run(const QByteArray& verb, const QUrl& url, const QByteArray* body, double timeout,
                const Headers& headers);
  std::unique_ptr<QNetworkAccessManager> manager_;
};

// `base` with a relative path appended below its own path.
QUrl appendPath(const QUrl& base, const std::string& path);
// Headers with "Authorization" for `key` in the scheme, when the key gives one.
Headers authorizationHeaders(const std::string& key, const std::string& scheme);

}  // namespace yarvel::app::remote_policy
