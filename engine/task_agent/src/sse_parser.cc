/*
 * Splits a server-sent event stream that arrives in arbitrary pieces into events. feed cuts the
 * bytes into lines, line gathers fields in current_, and a blank line makes dispatch hand them to
 * on_event_. finish must follow the last piece to flush the rest.
 */
#include "task_agent/sse_parser.h"

namespace yarvel::engine::task_agent {

void SseParser::feed(std::string_view piece) {
  buffer_.append(piece);
  std::size_t start = 0;
  for (std::size_t nl; (nl = buffer_.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string_view text(buffer_.data() + start, nl - start);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    line(text);
  }
  // Keeps an unfinished line for the next piece: after "data: a\nda" only "da" stays.
  buffer_.erase(0, start);
}

void SseParser::finish() {
  if (!buffer_.empty()) {
    line(buffer_);
    buffer_.clear();
  }
  dispatch();
}

void SseParser::line(std::string_view text) {
  if (text.empty()) return dispatch();
  if (text.front() == ':') return;  // a comment, e.g. a keep-alive
  const auto colon = text.find(':');
  std::string_view field = text.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? "" : text.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (field == "event") {
    current_.event = value;
  } else if (field == "data") {
    if (has_data_) current_.data += '\n';
    current_.data.append(value);
    has_data_ = true;
  }
}

void SseParser::dispatch() {
  // An event without a data line is dropped.
  if (has_data_) on_event_(current_);
  current_ = {};
  has_data_ = false;
}

}  // namespace yarvel::engine::task_agent
