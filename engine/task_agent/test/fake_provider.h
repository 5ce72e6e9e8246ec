#pragma once
// A scripted HTTP/1.1 provider on 127.0.0.1 for the tests: each request takes the next
// scripted reply; requests are recorded for inspection.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace yarvel::engine::task_agent::testing {

struct FakeRequest {
  std::string method, path;
  std::vector<std::pair<std::string, std::string>> headers;  // names lowercased
  std::string body;
  std::string header(const std::string& name) const;
};

struct FakeReply {
  int status = 200;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> chunks;  // written one after another
  bool hold_open = false;           // after the chunks, keep the connection until the server stops
  bool no_answer = false;           // read the request and never answer

  static FakeReply json(int status, std::string body);
  // A server-sent event stream: each entry becomes "event: <name>\ndata: <data>\n\n"
  // (or only the data line when the name is empty).
  static FakeReply events(const std::vector<std::pair<std::string, std::string>>& events);
};

class FakeProvider {
 public:
  FakeProvider();
  ~FakeProvider();
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(const std::string& path = "") const;
  void push(FakeReply reply);
  std::vector<FakeRequest> requests() const;
  void stop();

 private:
  void accept_loop();
  void serve(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool stopping_ = false;
  std::deque<FakeReply> replies_;
  std::vector<FakeRequest> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace yarvel::engine::task_agent::testing
