/*
 * Turns Qt's event-driven WebSocket into calls that block until they have a result or throw a
 * TransportError. The socket's signal handlers record what happened (opened, message queued, ended
 * with a cause) and wake the waiting call, which runs a local event loop meanwhile. Sending and
 * receiving first wait for the opening, which starts in the constructor, and belong on the
 * socket's thread; close() may also come from another one. The binary and text sockets wrap one
 * such connection each.
 */
#include "app/remote_policy/websocket.h"

#include <QDateTime>
#include <QEventLoop>
#include <QNetworkRequest>
#include <QThread>
#include <QTimer>
#include <QWebSocket>

#include "app/remote_policy/errors.h"

namespace yarvel::app::remote_policy {
namespace {

// The text is tried before the error value. A text with "handshake" and 401 gives
// UserAuthenticationRequired and one with "status code 404" gives BadServerResponse, whatever
// error value comes with it.
TransportError::Code codeOf(QAbstractSocket::SocketError error, const QString& text) {
  // A refused WebSocket upgrade (an HTTP server answering with its own status) is a bad
  // response, not a refused connection.
  if (text.contains("status code", Qt::CaseInsensitive) ||
      text.contains("handshake", Qt::CaseInsensitive)) {
    if (text.contains("401") || text.contains("403")) {
      return TransportError::Code::UserAuthenticationRequired;
    }
    return TransportError::Code::BadServerResponse;
  }
  switch (error) {
    case QAbstractSocket::ConnectionRefusedError: return TransportError::Code::CannotConnectToHost;
    case QAbstractSocket::HostNotFoundError: return TransportError::Code::CannotFindHost;
    case QAbstractSocket::SocketTimeoutError: return TransportError::Code::TimedOut;
    case QAbstractSocket::RemoteHostClosedError:
    case QAbstractSocket::NetworkError: return TransportError::Code::ConnectionLost;
    case QAbstractSocket::SslHandshakeFailedError:
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError: return TransportError::Code::SecureConnectionFailed;
    default: return TransportError::Code::Other;
  }
}

}  // namespace

WebSocketConnection::WebSocketConnection(const QUrl& url, const Headers& headers,
                                         qint64 maxMessageSize)
    : url_(url), maxMessageSize_(maxMessageSize), socket_(new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this)) {
  // Both limits are set because a message may arrive in several frames: the frame limit bounds a
  // single piece and the message limit bounds their sum.
  socket_->setMaxAllowedIncomingMessageSize(static_cast<quint64>(maxMessageSize));
  socket_->setMaxAllowedIncomingFrameSize(static_cast<quint64>(maxMessageSize));
  connect(socket_, &QWebSocket::connected, this, [this] {
    open_ = true;
    wake();
  });
  connect(socket_, &QWebSocket::binaryMessageReceived, this, [this](const QByteArray& data) {
    received_.push_back({true, data});
    wake();
  });
  connect(socket_, &QWebSocket::textMessageReceived, this, [this](const QString& text) {
    received_.push_back({false, text.toUtf8()});
    wake();
  });
  connect(socket_, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this, [this](QAbstractSocket::SocketError error) {
    // The first cause is kept. A disconnection that follows an error finds ended_ set and does not
    // replace the more exact failure.
    if (!ended_) {
      ended_ = true;
      failure_ = socket_->errorString().toStdString();
      failureCode_ = static_cast<int>(codeOf(error, socket_->errorString()));
    }
    wake();
  });
  connect(socket_, &QWebSocket::disconnected, this, [this] {
    // Before the opening completes, the socket's own error (refused, not found) follows and
    // says more than the disconnection does.
    if (!open_ && !ended_) {
      // The zero timer lets the error handler run first. Only if no error has arrived by then is
      // this general failure recorded.
      QTimer::singleShot(0, this, [this] {
        if (!ended_) {
          ended_ = true;
          failure_ = "the connection closed before the WebSocket opened";
          failureCode_ = static_cast<int>(TransportError::Code::ConnectionLost);
        }
        wake();
      });
      return;
    }
    if (!ended_) {
      ended_ = true;
      const int code = socket_->closeCode();
      if (code == QWebSocketProtocol::CloseCodeTooMuchData) {
        failure_ = "the server sent a message larger than " + std::to_string(maxMessageSize_) +
                   " bytes";
        failureCode_ = static_cast<int>(TransportError::Code::TooLarge);
      } else {
        // With a reason the text reads, for example, "the server closed the connection (code 1011:
        // overload)"; without one it ends after the code.
        failure_ = "the server closed the connection (code " + std::to_string(code) +
                   (socket_->closeReason().isEmpty()
                        ? std::string()
                        : ": " + socket_->closeReason().toStdString()) +
                   ")";
        failureCode_ = static_cast<int>(TransportError::Code::ConnectionLost);
      }
    }
    wake();
  });
  QNetworkRequest request(url);
  request.setTransferTimeout(static_cast<int>(kOpenTimeout * 1000));
  for (const auto& [name, value] : headers) {
    request.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
  }
  // The deadline counts from construction, not from the first waitOpen(), so time spent elsewhere
  // in between uses up part of it.
  openDeadlineMs_ = QDateTime::currentMSecsSinceEpoch() + static_cast<qint64>(kOpenTimeout * 1000);
  socket_->open(request);
}

WebSocketConnection::~WebSocketConnection() {
  // Disconnected first, because abort() can emit disconnected and the handlers must not run on an
  // object being destroyed.
  socket_->disconnect(this);
  socket_->abort();
}

// loop_ is null while no call is waiting. Nothing is lost then, since the handlers have already
// set the flags or queued the message that the next call looks at.
void WebSocketConnection::wake() {
  if (loop_) loop_->quit();
}

void WebSocketConnection::fail() {
  // A close from this side goes before any stored failure, as close() records no code or text of
  // its own.
  if (closedByUs_) {
    throw TransportError(TransportError::Code::ConnectionLost, "the connection was closed");
  }
  throw TransportError(static_cast<TransportError::Code>(failureCode_), failure_);
}

void WebSocketConnection::close() {
  // Runs on the socket's thread; from another thread it is queued, and a waiting loop of the
  // socket's thread runs it at once.
  QMetaObject::invokeMethod(
      this,
      [this] {
        if (!ended_) {
          closedByUs_ = true;
          // Set before the socket is closed, so the disconnected handler does not record this as a
          // closing by the server.
          ended_ = true;
          socket_->close(QWebSocketProtocol::CloseCodeNormal);
          socket_->abort();
        }
        wake();
      },
      thread() == QThread::currentThread() ? Qt::DirectConnection : Qt::QueuedConnection);
}

void WebSocketConnection::waitOpen() {
  // A wake-up only means that something happened, so both flags and the remaining time are checked
  // again on each round.
  while (!open_ && !ended_) {
    const qint64 left = openDeadlineMs_ - QDateTime::currentMSecsSinceEpoch();
    if (left <= 0) {
      ended_ = true;
      // The 20 is written out in the text, so a change to kOpenTimeout needs the same change here.
      failure_ = "the WebSocket didn't open within 20 s";
      failureCode_ = static_cast<int>(TransportError::Code::TimedOut);
      socket_->abort();
      break;
    }
    QEventLoop loop;
    QTimer::singleShot(left, &loop, &QEventLoop::quit);
    loop_ = &loop;
    loop.exec();
    // The loop lives on this stack frame, so the pointer must be cleared before it goes out of
    // scope or wake() would use a dead object.
    loop_ = nullptr;
  }
  // open_ stays true after the connection ends, which is why ended_ is tested as well.
  if (!open_ || ended_) fail();
}

void WebSocketConnection::sendBinary(const QByteArray& bytes) {
  waitOpen();
  if (socket_->sendBinaryMessage(bytes) != bytes.size()) fail();
  socket_->flush();
}

void WebSocketConnection::sendText(const QString& text) {
  waitOpen();
  socket_->sendTextMessage(text);
  socket_->flush();
  // Flushing can meet a socket error whose handler sets ended_. Checking here reports it from this
  // call instead of the next one.
  if (ended_) fail();
}

// Waits without an overall limit: each quiet minute starts another wait, and only a message or an
// ended connection leaves the loop.
WebSocketMessage WebSocketConnection::receive() {
  for (;;) {
    if (auto message = receiveFor(60'000)) return std::move(*message);
  }
}

std::optional<WebSocketMessage> WebSocketConnection::receiveFor(int milliseconds) {
  waitOpen();
  // With 0 milliseconds no event loop runs, so the call only picks up a message that is already
  // queued.
  if (received_.empty() && !ended_ && milliseconds > 0) {
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop_ = &loop;
    loop.exec();
    loop_ = nullptr;
  }
  // Tested before ended_, so a message that arrived in the same wait as the end of the connection
  // is still returned. After a close from this side, queued messages are withheld.
  if (!received_.empty() && !closedByUs_) {
    WebSocketMessage message = std::move(received_.front());
    received_.pop_front();
    return message;
  }
  if (ended_) fail();
  return std::nullopt;
}

WebSocketBinarySocket::WebSocketBinarySocket(const QUrl& url, const Headers& headers)
    : connection_(std::make_unique<WebSocketConnection>(url, headers, kMaxMessage)) {}

WebSocketTextSocket::WebSocketTextSocket(const QUrl& url, const Headers& headers)
    : connection_(std::make_unique<WebSocketConnection>(url, headers, kMaxMessage)) {}

void WebSocketTextSocket::send(const std::string& text) {
  connection_->sendText(QString::fromStdString(text));
}

std::optional<std::string> WebSocketTextSocket::receiveFor(int milliseconds) {
  auto message = connection_->receiveFor(milliseconds);
  if (!message) return std::nullopt;
  return QString::fromUtf8(message->data).toStdString();
}

std::string WebSocketTextSocket::receive() {
  // Binary messages are read as UTF-8 with ill-formed sequences replaced.
  return QString::fromUtf8(connection_->receive().data).toStdString();
}

}  // namespace yarvel::app::remote_policy
