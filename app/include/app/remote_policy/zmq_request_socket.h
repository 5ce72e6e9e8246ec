// A minimal ZeroMQ client: one TCP connection, the REQ role, NULL security, ZMTP 3.0 framing.
// Operations block the calling thread; cancelConnection() may be called from any thread and
// makes a pending operation fail soon after.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "app/remote_policy/msgpack.h"

namespace yarvel::app::remote_policy {

class ZmqRequestSocket {
 public:
  // Frames this large or larger are refused (64 MiB).
  static constexpr std::uint64_t kMaxFrame = std::uint64_t{1} << 26;

  ZmqRequestSocket(std::string host, int port);
  ~ZmqRequestSocket();
  ZmqRequestSocket(const ZmqRequestSocket&) = delete;
  ZmqRequestSocket& operator=(const ZmqRequestSocket&) = delete;

  // Connects and runs the handshake; `timeout` bounds each of the two phases. Throws ZmqFailure.
  void connect(double timeout);
  // One request and its reply, within `timeout`. Throws ZmqFailure.
  Bytes request(const Bytes& body, double timeout);
  const std::map<std::string, std::string>& peerProperties() const { return peerProperties_; }

  bool hasConnection() const;
  // Cancels the connection (thread-safe); every later operation fails with `closed`.
  void cancelConnection();

  static Bytes greeting();
  static Bytes frame(const Bytes& body, bool more, bool command);
  static Bytes command(const std::string& name, const Bytes& data);
  static Bytes properties(const std::map<std::string, std::string>& entries);
  static std::optional<std::string> commandName(const Bytes& body);
  static std::map<std::string, std::string> parseProperties(const std::uint8_t* data,
                                                            std::size_t size);

 private:
  struct Frame {
    bool command = false;
    bool more = false;
    Bytes body;
  };
  void openConnection();
  void handshake();
  Bytes read(std::size_t n);
  Frame readFrameWithMore();
  void send(const Bytes& bytes);
  // Waits until the socket is ready for `events`; throws when cancelled.
  void waitFor(short events);

  std::string host_;
  int port_;
  std::mutex lock_;
  int fd_ = -1;          // guarded by lock_ for cancel; used by the operating thread
  int wake_ = -1;        // eventfd that wakes a waiting poll on cancel
  std::atomic<bool> cancelled_ = false;
  bool connected_ = false;
  Bytes buffer_;
  std::map<std::string, std::string> peerProperties_;
};

}  // namespace yarvel::app::remote_policy
