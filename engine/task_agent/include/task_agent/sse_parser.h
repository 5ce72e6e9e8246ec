#pragma once
// Server-sent events, fed in pieces as they arrive.

#include <functional>
#include <string>
#include <string_view>

namespace yarvel::engine::task_agent {

struct SseEvent {
  std::string event;  // the "event:" field, empty when the server sent none
  std::string data;   // the "data:" lines joined with "\n"
};

class SseParser {
 public:
  explicit SseParser(std::function<void(const SseEvent&)> on_event)
      : on_event_(std::move(on_event)) {}
  void feed(std::string_view piece);
  // Dispatches an event the stream ended without its blank line.
  void finish();

 private:
  void line(std::string_view text);
  void dispatch();

  std::function<void(const SseEvent&)> on_event_;
  std::string buffer_;
  SseEvent current_;
  bool has_data_ = false;
};

}  // namespace yarvel::engine::task_agent
