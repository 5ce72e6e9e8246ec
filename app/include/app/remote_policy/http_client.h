// One HTTP request at a time through QNetworkAccessManager, blocking the calling thread while
// its event loop runs: no cookies, no redirections followed, a time limit per request.
#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QUrl>
#include <memory>
#include <optional>
#include <string>

#include "app/common/cancel_token.h"
#include "app/remote_policy/websocket.h"

class QNetworkAccessManager;

namespace yarvel::app::remote_policy {

struct HttpReply {
  int status = 0;  // 0 when the reply is not an HTTP response
  QByteArray body;
  // The body as JSON; absent when it does not parse.
  std::optional<QJsonValue> json() const;
};

// While it lives, every request made on this thread ends at once, throwing common::Cancelled,
// when `token` is cancelled (a disconnect), instead of running to its own time limit.
class HttpCancelScope {
 public:
  explicit HttpCancelScope(const common::CancelToken& token);
  ~HttpCancelScope();
  HttpCancelScope(const HttpCancelScope&) = delete;
  HttpCancelScope& operator=(const HttpCancelScope&) = delete;
  // The innermost scope's token on this thread, if any.
  static const common::CancelToken* current();

 private:
  const common::CancelToken* previous_;
  common::CancelToken token_;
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
