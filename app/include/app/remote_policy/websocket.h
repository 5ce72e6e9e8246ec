// WebSocket transports of the policy clients: a binary socket (openpi) and a text socket (the
// product's session protocol). Operations block the calling thread, running its event loop
// while they wait; close() may be called from any thread.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

class QWebSocket;
class QEventLoop;

namespace yarvel::app::remote_policy {

using Headers = std::map<std::string, std::string>;

struct WebSocketMessage {
  bool binary = true;
  QByteArray data;
};

// One WebSocket connection opened in the background on construction.
class WebSocketConnection : public QObject {
  Q_OBJECT
 public:
  static constexpr double kOpenTimeout = 20.0;

  WebSocketConnection(const QUrl& url, const Headers& headers, qint64 maxMessageSize);
  ~WebSocketConnection() override;

  // Throws TransportError when the connection fails, closes or passes its opening limit.
  void sendBinary(const QByteArray& bytes);
  void sendText(const QString& text);
  WebSocketMessage receive();
  // The next message if one arrives within `milliseconds`; throws as receive does.
  std::optional<WebSocketMessage> receiveFor(int milliseconds);
  // Cancels the connection with close code 1000 and no reason. Any thread; idempotent.
  void close();

  // What the opening request carried (for tests of the handshake's headers).
  const QUrl& url() const { return url_; }

 private:
  void waitOpen();
  void wake();
  [[noreturn]] void fail();

  QUrl url_;
  qint64 maxMessageSize_;
  QWebSocket* socket_;
  QEventLoop* loop_ = nullptr;
  std::deque<WebSocketMessage> received_;
  bool open_ = false;
  bool ended_ = false;
  bool closedByUs_ = false;
  std::string failure_;
  int failureCode_ = 0;  // TransportError::Code
  qint64 openDeadlineMs_ = 0;
};

class BinarySocket {
 public:
  virtual ~BinarySocket() = default;
  virtual void send(const QByteArray& bytes) = 0;
  virtual WebSocketMessage receive() = 0;
  virtual void close() = 0;
};

class RemoteSocket {
 public:
  virtual ~RemoteSocket() = default;
  virtual void send(const std::string& text) = 0;
  virtual std::string receive() = 0;
  virtual void close() = 0;
};

// Binary messages, incoming ones up to 64 MiB.
class WebSocketBinarySocket : public BinarySocket {
 public:
  static constexpr qint64 kMaxMessage = 67'108'864;
  WebSocketBinarySocket(const QUrl& url, const Headers& headers);
  void send(const QByteArray& bytes) override { connection_->sendBinary(bytes); }
  WebSocketMessage receive() override { return connection_->receive(); }
  void close() override { connection_->close(); }

 private:
  std::unique_ptr<WebSocketConnection> connection_;
};

// Text messages, incoming ones up to 4 MiB; a binary message is read as UTF-8.
class WebSocketTextSocket : public RemoteSocket {
 public:
  static constexpr qint64 kMaxMessage = 4'194'304;
  WebSocketTextSocket(const QUrl& url, const Headers& headers);
  void send(const std::string& text) override;
  std::string receive() override;
  std::optional<std::string> receiveFor(int milliseconds);
  void close() override { connection_->close(); }

 private:
  std::unique_ptr<WebSocketConnection> connection_;
};

class RemoteSocketFactory {
 public:
  virtual ~RemoteSocketFactory() = default;
  virtual std::unique_ptr<RemoteSocket> makeSocket(const QUrl& url, const Headers& headers) = 0;
};

class WebSocketTextSocketFactory : public RemoteSocketFactory {
 public:
  std::unique_ptr<RemoteSocket> makeSocket(const QUrl& url, const Headers& headers) override {
    return std::make_unique<WebSocketTextSocket>(url, headers);
  }
};

}  // namespace yarvel::app::remote_policy
