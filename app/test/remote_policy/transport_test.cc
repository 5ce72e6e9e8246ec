// The ZeroMQ request socket against libzmq (python3-zmq) and a raw ZMTP fault server, and the
// WebSocket transports against python3-websockets.
#include <gtest/gtest.h>

#include <QJsonDocument>

#include <QElapsedTimer>
#include <QTcpServer>
#include <thread>

#include "app/common/errors.h"
#include "app/remote_policy/errors.h"
#include "app/remote_policy/http_client.h"
#include "app/remote_policy/msgpack.h"
#include "app/remote_policy/websocket.h"
#include "app/remote_policy/zmq_request_socket.h"
#include "peer_support.h"

namespace yarvel::app::remote_policy {
namespace {

using test::PeerServer;

std::string hex(const Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) out += {digits[b >> 4], digits[b & 15]};
  return out;
}

TEST(ZmqRequestSocket, WireFormsAreExact) {
  EXPECT_EQ(hex(ZmqRequestSocket::greeting()),
            "ff00000000000000017f03004e554c4c" + std::string(32, '0') + "00" +
                std::string(62, '0'));
  EXPECT_EQ(hex(ZmqRequestSocket::frame({}, true, false)), "0100");
  const Bytes b255(255, 7);
  EXPECT_EQ(ZmqRequestSocket::frame(b255, false, false).size(), 257u);
  const Bytes long256 = ZmqRequestSocket::frame(Bytes(256, 1), false, false);
  EXPECT_EQ(long256.size(), 265u);
  EXPECT_EQ(hex(Bytes(long256.begin(), long256.begin() + 9)), "020000000000000100");
  EXPECT_EQ(ZmqRequestSocket::frame({1}, false, true)[0], 0x04);
  const Bytes ready = ZmqRequestSocket::command("READY", ZmqRequestSocket::properties({{"Socket-Type", "REQ"}}));
  EXPECT_EQ(ready.size(), 27u);
  EXPECT_EQ(hex(ready), "041905" + hex(toBytes("READY")) + "0b" + hex(toBytes("Socket-Type")) +
                            "00000003" + hex(toBytes("REQ")));
  EXPECT_FALSE(ZmqRequestSocket::commandName({5, 'R', 'E', 'A', 'D'}));
  const Bytes cut = {3, 'a', 'b', 'c', 0, 0, 0, 9, 'x'};
  EXPECT_TRUE(ZmqRequestSocket::parseProperties(cut.data(), cut.size()).empty());
  EXPECT_TRUE(ZmqRequestSocket::parseProperties(nullptr, 0).empty());
}

class LibzmqPeer : public ::testing::TestWithParam<const char*> {};

TEST_P(LibzmqPeer, RequestsAndRepliesThroughLibzmq) {
  PeerServer server("gr00t_zmq_server.py", {GetParam(), "normal"});
  ZmqRequestSocket socket("127.0.0.1", server.port());
  socket.connect(5);
  EXPECT_EQ(socket.peerProperties().at("Socket-Type"), std::string(GetParam()) == "rep" ? "REP" : "ROUTER");
  for (int i = 0; i < 3; ++i) {
    const Bytes reply = socket.request(MsgPack::dict({{"endpoint", MsgPack::string("ping")}}).encoded(), 5);
    const MsgPack value = decodePeerMsgPack(reply);
    ASSERT_NE(value.find("status"), nullptr);
    EXPECT_EQ(value.find("status")->text(), "ok");
  }
}

INSTANTIATE_TEST_SUITE_P(RepAndRouter, LibzmqPeer, ::testing::Values("rep", "router"));

TEST(ZmqRequestSocket, ServerFaultsBecomeWordedFailuresWithinTheLimit) {
  using Case = ZmqFailure::Case;
  struct Row {
    const char* mode;
    Case failure;
    const char* description;
    bool duringConnect;
  };
  const std::vector<Row> table = {
      {"zmtp2", Case::Handshake, "ZeroMQ handshake failed: server speaks ZMTP 2.x, need 3.x", true},
      {"plain", Case::Handshake, "ZeroMQ handshake failed: server requires PLAIN security", true},
      {"http", Case::NotZMQ, "the port answered, but not with ZeroMQ", true},
      {"dealer", Case::Handshake, "ZeroMQ handshake failed: server socket is DEALER, not REP", true},
      {"error", Case::Handshake, "ZeroMQ handshake failed: no access ok", true},
      {"silent", Case::Timeout, "the server didn't answer in time", true},
      {"short", Case::Timeout, "the server didn't answer in time", true},
      {"huge", Case::Handshake, "ZeroMQ handshake failed: frame of 67108864 bytes", false},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.mode);
    PeerServer server("zmtp_fault_server.py", {row.mode});
    ZmqRequestSocket socket("127.0.0.1", server.port());
    const auto start = std::chrono::steady_clock::now();
    try {
      socket.connect(1.0);
      ASSERT_FALSE(row.duringConnect) << "connected";
      socket.request(toBytes("abc"), 1.0);
      ADD_FAILURE() << "no failure";
    } catch (const ZmqFailure& failure) {
      EXPECT_EQ(failure.failureCase(), row.failure);
      EXPECT_EQ(std::string(failure.what()), row.description);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  }
}

TEST(ZmqRequestSocket, SkipsCommandsBeforeTheReplyAndAcceptsAReadyWithoutSocketType) {
  for (const char* mode : {"ping", "no-socket-type"}) {
    SCOPED_TRACE(mode);
    PeerServer server("zmtp_fault_server.py", {mode});
    ZmqRequestSocket socket("127.0.0.1", server.port());
    socket.connect(2);
    EXPECT_EQ(socket.request(toBytes("abc"), 2), toBytes("abc"));
  }
}

TEST(ZmqRequestSocket, RefusedPortAndClearedConnection) {
  ZmqRequestSocket refused("127.0.0.1", 1);
  try {
    refused.connect(2);
    ADD_FAILURE();
  } catch (const ZmqFailure& failure) {
    EXPECT_EQ(failure.failureCase(), ZmqFailure::Case::Unreachable);
  }
  ZmqRequestSocket bad("127.0.0.1", 70000);
  EXPECT_THROW(bad.connect(1), ZmqFailure);
  ZmqRequestSocket never("127.0.0.1", 1);
  try {
    never.request(toBytes("x"), 1);
    ADD_FAILURE();
  } catch (const ZmqFailure& failure) {
    EXPECT_EQ(failure.failureCase(), ZmqFailure::Case::Closed);
  }
}

TEST(WebSockets, HeadersMessagesAndSizeLimits) {
  PeerServer server("ws_echo_server.py");
  const QUrl url(server.url("ws"));
  WebSocketBinarySocket binary(url, {{"Authorization", "Api-Key abc"}});
  binary.send(QByteArray("\x01\x02\x03", 3));
  const WebSocketMessage echoed = binary.receive();
  EXPECT_TRUE(echoed.binary);
  EXPECT_EQ(echoed.data, QByteArray("\x01\x02\x03", 3));
  binary.close();
  binary.close();  // a second close does nothing more
  EXPECT_THROW(binary.receive(), TransportError);

  WebSocketTextSocket text(url, {});
  text.send("headers");
  const QJsonObject seen = QJsonDocument::fromJson(QByteArray::fromStdString(text.receive())).object();
  EXPECT_FALSE(seen.contains("authorization"));
  text.send("bytes");  // the server answers a binary a, 0xFF, b
  EXPECT_EQ(text.receive(), "a\uFFFDb");
  text.send("big");  // a 5 MiB message passes the text socket's 4 MiB limit
  try {
    text.receive();
    ADD_FAILURE();
  } catch (const TransportError& error) {
    EXPECT_EQ(error.code(), TransportError::Code::TooLarge);
  }
  WebSocketBinarySocket withKey(url, {{"Authorization", "Api-Key abc"}});
  withKey.send(QByteArray("headers"));
  EXPECT_EQ(QJsonDocument::fromJson(withKey.receive().data).object().value("authorization").toString(),
            "Api-Key abc");
  withKey.send(QByteArray("big"));
  EXPECT_EQ(withKey.receive().data.size(), 5 * 1024 * 1024);  // within the binary 64 MiB limit
}

TEST(WebSockets, ClosingASocketThatNeverOpenedDoesNotFail) {
  WebSocketBinarySocket socket(QUrl("ws://127.0.0.1:1/"), {});
  socket.close();
  WebSocketBinarySocket refused(QUrl("ws://127.0.0.1:1/"), {});
  try {
    refused.receive();
    ADD_FAILURE();
  } catch (const TransportError& error) {
    EXPECT_EQ(error.code(), TransportError::Code::CannotConnectToHost);
  }
}

}  // namespace
}  // namespace yarvel::app::remote_policy

namespace yarvel::app::remote_policy {
namespace {

TEST(HttpClient, ACancelEndsARequestInFlightAtOnce) {
  // A peer that accepts the connection and never answers.
  QTcpServer silent;
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
  const QUrl url(QStringLiteral("http://127.0.0.1:%1/act").arg(silent.serverPort()));
  common::CancelToken token;
  std::thread canceller([token] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    token.cancel();
  });
  QElapsedTimer timer;
  timer.start();
  {
    const HttpCancelScope scope(token);
    HttpClient http;
    EXPECT_THROW(http.post(url, "{}", 30), common::Cancelled);
  }
  canceller.join();
  EXPECT_LT(timer.elapsed(), 3000) << "not the request's own 30 s limit";
  // Outside the scope a request runs to its limit as before.
  HttpClient plain;
  EXPECT_THROW(plain.get(url, 0.3), TransportError);
}

}  // namespace
}  // namespace yarvel::app::remote_policy
