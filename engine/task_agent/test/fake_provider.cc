/*
 * Answers HTTP requests on loopback from a queue of prepared replies and keeps a copy of each
 * request. One thread accepts connections and starts a worker for each, which reads requests in a
 * loop, records them and sends the next reply. The queue, the recorded requests, the open sockets
 * and the stopping flag are shared under one mutex. A test pushes its replies before the client
 * asks, because a request that finds the queue empty gets a 500. Stopping wakes every blocked
 * thread, joins them all and only then closes the sockets.
 */
#include "fake_provider.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace yarvel::engine::task_agent::testing {
namespace {

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 429:
      return "Too Many Requests";
    default:
      return status >= 500 ? "Server Error" : "Status";
  }
}

// send may take only part of the data, so it loops until all is sent. MSG_NOSIGNAL turns a client
// that has gone away into a false result; without it SIGPIPE could end the test process.
bool send_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

// Stored names are already in lower case, so only the argument is converted. The first match wins,
// and a missing header gives the same empty string as an empty one.
std::string FakeRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (key == lower(name)) return value;
  return {};
}

FakeReply FakeReply::json(int status, std::string body) {
  FakeReply reply;
  reply.status = status;
  reply.chunks = {std::move(body)};
  return reply;
}

FakeReply FakeReply::events(const std::vector<std::pair<std::string, std::string>>& events) {
  FakeReply reply;
  reply.content_type = "text/event-stream";
  for (const auto& [name, data] : events)
    reply.chunks.push_back((name.empty() ? "" : "event: " + name + "\n") + "data: " + data +
                           "\n\n");
  return reply;
}

FakeProvider::FakeProvider() {
  // Close-on-exec keeps the socket out of child processes that a test starts.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the system picks a free one and getsockname reads it back. Listening
  // starts before the constructor returns, so a client may connect at once.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error("the fake provider could not listen");
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeProvider::~FakeProvider() { stop(); }

std::string FakeProvider::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void FakeProvider::push(FakeReply reply) {
  std::lock_guard lock(mutex_);
  replies_.push_back(std::move(reply));
}

std::vector<FakeRequest> FakeProvider::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// A second call returns early, so a test may stop the server itself before the destructor does.
// The lock is released before the joins, because the threads need it to finish.
void FakeProvider::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    // Makes workers blocked in recv return. The sockets are closed only after the joins, so that
    // no descriptor number is reused while a worker still holds it.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  released_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  // Read without the lock: the acceptor is the only thread that adds workers and sockets, and it
  // has ended.
  for (auto& worker : workers_) worker.join();
  for (int fd : open_fds_) ::close(fd);
  ::close(listen_fd_);
}

void FakeProvider::accept_loop() {
  for (;;) {
    // Waits at most 50 ms at a time, so stopping_ is noticed even when no client connects.
    pollfd p{listen_fd_, POLLIN, 0};
    ::poll(&p, 1, 50);
    // The flag check and the accept share one lock, so no connection can be added after stop() has
    // gone through open_fds_.
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    if (!(p.revents & POLLIN)) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeProvider::serve(int fd) {
  // Outlives a single request: bytes read past one body are the start of the next request on the
  // same connection.
  std::string data;
  char buffer[65536];
  for (;;) {
    // One request: headers, then a body of content-length bytes.
    std::size_t end;
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    FakeRequest request;
    const std::string head = data.substr(0, end);
    std::size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    request.method = first.substr(0, first.find(' '));
    // The path lies between the first and the last space. In "POST /v1/responses HTTP/1.1" these
    // are at 4 and 18, which leaves 13 characters.
    request.path = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
    std::size_t content_length = 0;
    while (line_end != std::string::npos && line_end < head.size()) {
      // For the last header next is npos; substr then takes the rest of the head, and the loop
      // ends.
      const std::size_t next = head.find("\r\n", line_end + 2);
      const std::string line = head.substr(line_end + 2, next - line_end - 2);
      const auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        request.headers.emplace_back(lower(line.substr(0, colon)), value);
        if (lower(line.substr(0, colon)) == "content-length") content_length = std::stoul(value);
      }
      line_end = next;
    }
    data.erase(0, end + 4);
    while (data.size() < content_length) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    request.body = data.substr(0, content_length);
    data.erase(0, content_length);

    FakeReply reply;
    {
      // Recording and taking a reply happen under one lock, so the nth recorded request gets the
      // nth reply even with several connections. A client that has its answer will also find its
      // request recorded.
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      if (replies_.empty()) {
        reply = FakeReply::json(500, R"({"error":{"message":"no reply scripted"}})");
      } else {
        reply = std::move(replies_.front());
        replies_.pop_front();
      }
    }
    if (reply.no_answer) {
      // The predicate covers a stop that came before the wait as well as a spurious wakeup.
      std::unique_lock lock(mutex_);
      released_.wait(lock, [&] { return stopping_; });
      return;
    }
    // A stream has no length and ends when the connection does. Any other reply states its total
    // size, since the connection stays open for another request.
    const bool streamed = reply.content_type.rfind("text/event-stream", 0) == 0;
    std::string body_size;
    if (!streamed) {
      std::size_t size = 0;
      for (const auto& chunk : reply.chunks) size += chunk.size();
      body_size = "Content-Length: " + std::to_string(size) + "\r\n";
    }
    std::string response = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
                           "\r\nContent-Type: " + reply.content_type + "\r\n" + body_size;
    for (const auto& [name, value] : reply.headers) response += name + ": " + value + "\r\n";
    response += streamed ? "Connection: close\r\n\r\n" : "\r\n";
    if (!send_all(fd, response)) return;
    for (const auto& chunk : reply.chunks)
      if (!send_all(fd, chunk)) return;
    if (reply.hold_open) {
      std::unique_lock lock(mutex_);
      released_.wait(lock, [&] { return stopping_; });
      return;
    }
    if (streamed) {
      ::shutdown(fd, SHUT_WR);
      return;
    }
  }
}

}  // namespace yarvel::engine::task_agent::testing
