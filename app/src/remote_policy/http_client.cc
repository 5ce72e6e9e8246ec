/*
 * Sends blocking GET and POST requests through Qt's network stack and turns the outcome into a
 * reply, a TransportError or a Cancelled exception. Both verbs go through run, which waits in a
 * local event loop until the request has finished or been cancelled. An HttpCancelScope puts its
 * token in a thread-local pointer and run picks it up there, so the scope must be opened on the
 * calling thread. An HTTP status such as 404 or 500 still counts as a reply; TransportError is for
 * requests that got no status.
 */
#include "app/remote_policy/http_client.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include "app/common/async.h"
#include "app/common/errors.h"
#include "app/remote_policy/errors.h"
#include "app/remote_policy/policy_server.h"

namespace yarvel::app::remote_policy {

std::optional<QJsonValue> HttpReply::json() const {
  // A bare top-level scalar parses too, as Python's json.loads would.
  QJsonParseError error{};
  // The brackets are needed because QJsonDocument holds only an object or an array at its top
  // level. A body of 5 becomes [5]; an empty body gives no element and "1,2" gives two, so the
  // size check refuses both.
  const QJsonDocument document = QJsonDocument::fromJson("[" + body + "]", &error);
  if (error.error != QJsonParseError::NoError || !document.isArray() ||
      document.array().size() != 1) {
    return std::nullopt;
  }
  return document.array().at(0);
}

namespace {
thread_local const common::CancelToken* scopeToken = nullptr;
constexpr int kCancelPollMs = 20;
}  // namespace

// Scopes nest: each one remembers the token that was current and puts it back when it ends, so
// they must end in reverse order on the thread that made them.
HttpCancelScope::HttpCancelScope(const common::CancelToken& token)
    : previous_(scopeToken), token_(token) {
  scopeToken = &token_;
}

HttpCancelScope::~HttpCancelScope() { scopeToken = previous_; }

const common::CancelToken* HttpCancelScope::current() { return scopeToken; }

HttpClient::HttpClient() = default;

HttpClient::~HttpClient() = default;

HttpReply HttpClient::get(const QUrl& url, double timeout, const Headers& headers) {
  return run("GET", url, nullptr, timeout, headers);
}

HttpReply HttpClient::post(const QUrl& url, const QByteArray& jsonBody, double timeout,
                           const Headers& headers) {
  return run("POST", url, &jsonBody, timeout, headers);
}

HttpReply HttpClient::run(const QByteArray& verb, const QUrl& url, const QByteArray* body,
                          double timeout, const Headers& headers) {
  // Made on first use, so it belongs to the thread that runs the requests.
  if (!manager_) {
    manager_ = std::make_unique<QNetworkAccessManager>();
    // A 302 comes back to the caller as it is, so the request's headers don't travel on to another
    // host.
    manager_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  }
  QNetworkRequest request(url);
  // Qt counts time without progress here, so a slow body that keeps arriving may take longer in
  // total.
  request.setTransferTimeout(static_cast<int>(common::limitMilliseconds(timeout).count()));
  request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
  request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
  for (const auto& [name, value] : headers) {
    request.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
  }
  // Set after the caller's headers, so it replaces a Content-Type given there.
  if (body) request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
  QNetworkReply* reply = body ? manager_->sendCustomRequest(request, verb, *body)
                              : manager_->sendCustomRequest(request, verb);
  QEventLoop loop;
  QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  // The reply lives on this thread, so the cancel is noticed here, by a short poll.
  const common::CancelToken* token = HttpCancelScope::current();
  QTimer cancelPoll;
  if (token) {
    QObject::connect(&cancelPoll, &QTimer::timeout, reply, [token, reply] {
      if (token->cancelled()) reply->abort();
    });
    cancelPoll.start(kCancelPollMs);
  }
  // A quit() sent before exec() has no effect, so waiting on a reply that has already finished
  // would hang.
  if (!reply->isFinished() && !(token && token->cancelled())) loop.exec();
  cancelPoll.stop();
  // Covers the return and every throw below. Deletion is left to the event loop, as Qt asks for
  // replies.
  std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> owned(
      reply, [](QNetworkReply* r) { r->deleteLater(); });
  // Checked before the error code, because an abort by the poll would otherwise be reported as a
  // timeout.
  if (token && token->cancelled()) {
    if (!reply->isFinished()) reply->abort();
    throw common::Cancelled();
  }
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // The status decides before reply->error() does, since Qt also reports 4xx and 5xx answers as
  // errors.
  if (status.isValid()) return HttpReply{status.toInt(), reply->readAll()};
  const QString text = reply->errorString();
  using Code = TransportError::Code;
  Code code = Code::Other;
  switch (reply->error()) {
    case QNetworkReply::ConnectionRefusedError: code = Code::CannotConnectToHost; break;
    case QNetworkReply::HostNotFoundError: code = Code::CannotFindHost; break;
    case QNetworkReply::TimeoutError:
    // A user's cancel has already thrown above, so a canceled operation here comes from the
    // transfer timeout.
    case QNetworkReply::OperationCanceledError: code = Code::TimedOut; break;
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError: code = Code::ConnectionLost; break;
    case QNetworkReply::SslHandshakeFailedError: code = Code::SecureConnectionFailed; break;
    case QNetworkReply::ProtocolFailure:
    case QNetworkReply::UnknownServerError: code = Code::BadServerResponse; break;
    case QNetworkReply::AuthenticationRequiredError: code = Code::UserAuthenticationRequired; break;
    default: break;
  }
  throw TransportError(code, text.toStdString());
}

// Base path "/api" with "act" gives "/api/act". The path is joined as it stands, so it should come
// without a leading slash; the query of base is kept.
QUrl appendPath(const QUrl& base, const std::string& path) {
  QUrl url = base;
  QString basePath = url.path();
  if (!basePath.endsWith('/')) basePath += '/';
  url.setPath(basePath + QString::fromStdString(path));
  return url;
}

// The map stays empty when there is no authorization value, and the request then goes out without
// that header.
Headers authorizationHeaders(const std::string& key, const std::string& scheme) {
  Headers headers;
  if (auto value = PolicyServers::authorization(key, scheme)) headers["Authorization"] = *value;
  return headers;
}

}  // namespace yarvel::app::remote_policy
