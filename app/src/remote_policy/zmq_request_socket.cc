/*
 * A blocking client for ZeroMQ's request-reply pattern, speaking ZMTP 3 directly over TCP.
 * connect() opens the connection and runs the handshake without security; request() then sends one
 * body and gathers the frames of one reply. The socket is non-blocking, and waits go through
 * waitFor(), which also watches an eventfd so that cancelConnection() can end them from another
 * thread. Bytes received beyond what a step needs stay in buffer_ for the next read. Cancelling is
 * final: a cancelled object cannot connect again.
 */
#include "app/remote_policy/zmq_request_socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/remote_policy/errors.h"
#include "app/remote_policy/policy_server.h"
#include "app/remote_policy/time_limit.h"

namespace yarvel::app::remote_policy {
namespace {

constexpr std::size_t kReceiveChunk = 1'048'576;

// Writes the lowest size bytes of the value, highest first: 258 in four bytes becomes 00 00 01 02.
void putBig(Bytes& out, std::uint64_t value, int size) {
  for (int i = size - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::string lossy(const std::uint8_t* data, std::size_t size) {
  return lossyUtf8(reinterpret_cast<const char*>(data), size);
}

}  // namespace

ZmqRequestSocket::ZmqRequestSocket(std::string host, int port)
    : host_(std::move(host)), port_(port), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ZmqRequestSocket::~ZmqRequestSocket() {
  // Called before the guard is taken, because it locks lock_ itself. The descriptors are closed
  // only after that.
  cancelConnection();
  std::lock_guard guard(lock_);
  if (fd_ >= 0) ::close(fd_);
  if (wake_ >= 0) ::close(wake_);
}

bool ZmqRequestSocket::hasConnection() const { return fd_ >= 0 && !cancelled_; }

void ZmqRequestSocket::cancelConnection() {
  std::lock_guard guard(lock_);
  // The exchange lets only the first call act. The lock keeps openConnection() from closing or
  // replacing fd_ between the check and the shutdown.
  if (cancelled_.exchange(true)) return;
  // Shut down rather than closed: the descriptor stays reserved, so a thread still using it cannot
  // end up on an unrelated file that was given the same number.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  const std::uint64_t one = 1;
  // The count written here is not read back, so the eventfd stays readable and later waits end at
  // once too.
  [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
}

// The remaining bytes stay zero. handshake() looks at the same positions in the server's greeting:
// 0 and 9 for the signature, 10 for the major version and 12 onwards for the security mechanism.
Bytes ZmqRequestSocket::greeting() {
  Bytes g(64, 0);
  g[0] = 0xFF;
  g[8] = 0x01;
  g[9] = 0x7F;
  g[10] = 3;
  std::memcpy(g.data() + 12, "NULL", 4);
  return g;
}

// Up to 255 bytes the size takes one byte; beyond that flag 0x02 announces eight. A body of 300
// bytes with no other flags starts with 02, then 00 00 00 00 00 00 01 2C.
Bytes ZmqRequestSocket::frame(const Bytes& body, bool more, bool command) {
  Bytes out;
  std::uint8_t flags = (more ? 0x01 : 0) | (command ? 0x04 : 0);
  if (body.size() <= 255) {
    out.push_back(flags);
    out.push_back(static_cast<std::uint8_t>(body.size()));
  } else {
    out.push_back(flags | 0x02);
    putBig(out, body.size(), 8);
  }
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The name's length takes one byte, so names are limited to 255 bytes. READY with the property
// Socket-Type=REQ has a body of 6 + 19 = 25 bytes and starts as 04 19 05.
Bytes ZmqRequestSocket::command(const std::string& name, const Bytes& data) {
  Bytes body;
  body.push_back(static_cast<std::uint8_t>(name.size()));
  body.insert(body.end(), name.begin(), name.end());
  body.insert(body.end(), data.begin(), data.end());
  return frame(body, false, true);
}

// An entry is a one-byte name length, the name, a four-byte value length and the value:
// Socket-Type=REQ takes 1 + 11 + 4 + 3 = 19 bytes.
Bytes ZmqRequestSocket::properties(const std::map<std::string, std::string>& entries) {
  Bytes out;
  for (const auto& [name, value] : entries) {  // std::map: ascending order of name
    out.push_back(static_cast<std::uint8_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
    putBig(out, value.size(), 4);
    out.insert(out.end(), value.begin(), value.end());
  }
  return out;
}

std::optional<std::string> ZmqRequestSocket::commandName(const Bytes& body) {
  if (body.empty()) return std::nullopt;
  const std::size_t n = body[0];
  // A name that would run past the body gives nullopt. A result therefore proves that the body
  // holds at least 1 + n bytes, which handshake() relies on when it skips the name.
  if (n >= body.size()) return std::nullopt;
  return lossy(body.data() + 1, n);
}

std::map<std::string, std::string> ZmqRequestSocket::parseProperties(const std::uint8_t* data,
                                                                     std::size_t size) {
  std::map<std::string, std::string> out;
  std::size_t at = 0;
  while (at < size) {
    const std::size_t n = data[at];
    // The name and the four length bytes must fit before they are read. A cut-off entry ends the
    // parsing, and the entries before it are kept.
    if (at + 1 + n + 4 > size) break;
    const std::size_t lengthAt = at + 1 + n;
    const std::uint64_t v = (std::uint64_t{data[lengthAt]} << 24) |
                            (std::uint64_t{data[lengthAt + 1]} << 16) |
                            (std::uint64_t{data[lengthAt + 2]} << 8) | data[lengthAt + 3];
    // The value length comes from the peer, so it is held against the bytes left before anything
    // is copied.
    if (v > size - (lengthAt + 4)) break;
    out[lossy(data + at + 1, n)] = lossy(data + lengthAt + 4, v);
    at = lengthAt + 4 + v;
  }
  return out;
}

// Waits without a time limit of its own; what ends it is the socket, an error or a cancellation.
void ZmqRequestSocket::waitFor(short events) {
  for (;;) {
    if (cancelled_ || fd_ < 0) throw ZmqFailure(ZmqFailure::Case::Closed);
    pollfd fds[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw ZmqFailure(ZmqFailure::Case::Unreachable, std::strerror(errno));
    }
    // Looked at before the socket, since the shutdown in cancelConnection() makes the socket ready
    // too and that must count as closed.
    if (fds[1].revents != 0 || cancelled_) throw ZmqFailure(ZmqFailure::Case::Closed);
    // Errors and hang-ups also set revents, so a return means only that the next socket call will
    // not block. The caller learns from that call whether it worked.
    if (fds[0].revents != 0) return;
  }
}

void ZmqRequestSocket::openConnection() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port_);
  const int status = ::getaddrinfo(host_.c_str(), service.c_str(), &hints, &found);
  if (status != 0) throw ZmqFailure(ZmqFailure::Case::Unreachable, gai_strerror(status));
  std::string lastError = "no address";
  // The addresses are tried in the resolver's order until one connects. If the first refuses and
  // the second accepts, the call succeeds; if all fail, the last error is reported.
  for (addrinfo* entry = found; entry; entry = entry->ai_next) {
    if (cancelled_) break;
    const int fd = ::socket(entry->ai_family, entry->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                            entry->ai_protocol);
    if (fd < 0) continue;
    {
      // Storing the new descriptor under the lock lets cancelConnection() reach an attempt in
      // progress. The one from a failed earlier address is closed here.
      std::lock_guard guard(lock_);
      if (fd_ >= 0) ::close(fd_);
      fd_ = fd;
    }
    if (::connect(fd, entry->ai_addr, entry->ai_addrlen) == 0 || errno == EINPROGRESS) {
      try {
        waitFor(POLLOUT);
      } catch (...) {
        ::freeaddrinfo(found);
        throw;
      }
      // Being writable only says that the attempt is over. SO_ERROR tells how it went, with 0 for
      // success.
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error == 0) {
        // Turns off Nagle's algorithm, so a small request is not held back waiting for earlier
        // data to be acknowledged.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::freeaddrinfo(found);
        return;
      }
      lastError = std::strerror(error);
    } else {
      lastError = std::strerror(errno);
    }
  }
  ::freeaddrinfo(found);
  // After a cancellation the socket errors are only its consequence, so Closed is reported
  // instead.
  if (cancelled_) throw ZmqFailure(ZmqFailure::Case::Closed);
  throw ZmqFailure(ZmqFailure::Case::Unreachable, lastError);
}

void ZmqRequestSocket::send(const Bytes& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    if (cancelled_ || fd_ < 0) throw ZmqFailure(ZmqFailure::Case::Closed);
    // The kernel may take only part of the data: if 65536 of 100000 bytes go out, the next round
    // sends the other 34464. MSG_NOSIGNAL turns a broken connection into an error instead of a
    // SIGPIPE.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += n;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      waitFor(POLLOUT);
    } else {
      if (cancelled_) throw ZmqFailure(ZmqFailure::Case::Closed);
      throw ZmqFailure(ZmqFailure::Case::Unreachable, std::strerror(errno));
    }
  }
}

// Returns exactly n bytes. One recv may bring more than asked for: if 10 bytes arrive for read(1),
// the other 9 wait in buffer_ for the next call.
Bytes ZmqRequestSocket::read(std::size_t n) {
  while (buffer_.size() < n) {
    waitFor(POLLIN);
    std::uint8_t chunk[65536];
    const std::size_t want = std::min(sizeof chunk, kReceiveChunk);
    const ssize_t got = ::recv(fd_, chunk, want, 0);
    if (got > 0) {
      buffer_.insert(buffer_.end(), chunk, chunk + got);
    } else if (got == 0) {
      // Zero bytes means that the peer finished sending or that cancelConnection() shut the socket
      // down; both count as closed.
      throw ZmqFailure(ZmqFailure::Case::Closed);
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      if (cancelled_) throw ZmqFailure(ZmqFailure::Case::Closed);
      throw ZmqFailure(ZmqFailure::Case::Unreachable, std::strerror(errno));
    }
  }
  Bytes out(buffer_.begin(), buffer_.begin() + n);
  buffer_.erase(buffer_.begin(), buffer_.begin() + n);
  return out;
}

ZmqRequestSocket::Frame ZmqRequestSocket::readFrameWithMore() {
  const std::uint8_t flags = read(1)[0];
  std::uint64_t size;
  if (flags & 0x02) {
    const Bytes field = read(8);
    size = 0;
    for (std::uint8_t b : field) size = (size << 8) | b;
    // Refused before the body is read, so an announced size cannot make buffer_ grow without
    // bound. The short form needs no check, as one byte ends at 255.
    if (size >= kMaxFrame) {
      throw ZmqFailure(ZmqFailure::Case::Handshake,
                       "frame of " + std::to_string(size) + " bytes");
    }
  } else {
    size = read(1)[0];
  }
  Frame frame;
  frame.command = flags & 0x04;
  frame.more = flags & 0x01;
  if (size > 0) frame.body = read(size);
  return frame;
}

void ZmqRequestSocket::handshake() {
  send(greeting());
  const Bytes theirs = read(64);
  if (theirs[0] != 0xFF || theirs[9] != 0x7F) throw ZmqFailure(ZmqFailure::Case::NotZMQ);
  if (theirs[10] < 3) {
    throw ZmqFailure(ZmqFailure::Case::Handshake,
                     "server speaks ZMTP " + std::to_string(theirs[10]) + ".x, need 3.x");
  }
  // The mechanism name fills up to 20 bytes from position 12 and is padded with zeros, so it ends
  // at the first zero or at the field's end.
  std::size_t mechanismLength = 0;
  while (mechanismLength < 20 && theirs[12 + mechanismLength] != 0) ++mechanismLength;
  const std::string mechanism = lossy(theirs.data() + 12, mechanismLength);
  if (mechanism != "NULL") {
    throw ZmqFailure(ZmqFailure::Case::Handshake, "server requires " + mechanism + " security");
  }
  send(command("READY", properties({{"Socket-Type", "REQ"}})));
  const Frame ready = readFrameWithMore();
  const auto name = ready.command ? commandName(ready.body) : std::nullopt;
  if (!name) throw ZmqFailure(ZmqFailure::Case::Handshake, "no READY from the server");
  if (*name == "ERROR") {
    // Skips the length byte and name of ERROR (6 bytes) and the length byte of the reason. With no
    // reason the body has 6 bytes and the text is empty.
    const std::size_t skip = std::min<std::size_t>(7, ready.body.size());
    throw ZmqFailure(ZmqFailure::Case::Handshake,
                     lossy(ready.body.data() + skip, ready.body.size() - skip));
  }
  if (*name != "READY") throw ZmqFailure(ZmqFailure::Case::Handshake, "unexpected " + *name);
  // The name READY was found, so the body has at least 6 bytes and neither the pointer nor the
  // size can go out of range.
  peerProperties_ = parseProperties(ready.body.data() + 6, ready.body.size() - 6);
  // A server that does not state its socket type is accepted. A stated type must be one that can
  // answer a REQ socket.
  if (auto type = peerProperties_.find("Socket-Type"); type != peerProperties_.end()) {
    if (type->second != "REP" && type->second != "ROUTER") {
      throw ZmqFailure(ZmqFailure::Case::Handshake,
                       "server socket is " + type->second + ", not REP");
    }
  }
}

void ZmqRequestSocket::connect(double timeout) {
  if (port_ < 0 || port_ > 65535) throw ZmqFailure(ZmqFailure::Case::Unreachable, "bad port");
  // Each of the two stages gets the full timeout, so with 5 seconds both together may take close
  // to 10.
  auto cancel = [this] { cancelConnection(); };
  withTimeout(timeout, cancel, [this] { openConnection(); });
  withTimeout(timeout, cancel, [this] { handshake(); });
  // Set only after the handshake, so request() refuses a connection that has TCP but no agreed
  // protocol.
  connected_ = true;
}

Bytes ZmqRequestSocket::request(const Bytes& body, double timeout) {
  if (!hasConnection() || !connected_) throw ZmqFailure(ZmqFailure::Case::Closed);
  // A timeout cancels the connection for good, so a late reply cannot be taken for the answer to a
  // later request.
  return withTimeout(
      timeout, [this] { cancelConnection(); },
      [&] {
        // An empty frame with the more flag set comes first: it is the delimiter that a REQ socket
        // puts before its body.
        Bytes message = {0x01, 0x00};
        const Bytes bodyFrame = frame(body, false, false);
        message.insert(message.end(), bodyFrame.begin(), bodyFrame.end());
        send(message);
        std::vector<Bytes> parts;
        std::uint64_t total = 0;
        for (;;) {
          Frame part = readFrameWithMore();
          if (part.command) continue;  // heartbeats and the like are skipped, never answered
          const bool more = part.more;
          // Many frames together are held to the one frame's limit, so memory stays bounded.
          total += part.body.size();
          if (total >= kMaxFrame) {
            throw ZmqFailure(ZmqFailure::Case::Handshake,
                             "reply of " + std::to_string(total) + " bytes or more");
          }
          parts.push_back(std::move(part.body));
          if (!more) break;
        }
        // Removes the matching delimiter from the reply, then joins the rest: the frames "", "ab"
        // and "cd" give "abcd". A reply without a delimiter is joined as it is.
        if (!parts.empty() && parts.front().empty()) parts.erase(parts.begin());
        Bytes reply;
        for (const Bytes& p : parts) reply.insert(reply.end(), p.begin(), p.end());
        return reply;
      });
}

}  // namespace yarvel::app::remote_policy
