/*
 * Filters log messages by a global level and hands the rest to an installed sink, or to the
 * standard streams when there is none. The public log functions all pass through emit, which reads
 * the atomic level first and then copies the sink under a mutex.
 */
#include "ruzu/logger.h"

#include <atomic>
#include <iostream>
#include <mutex>

namespace rz {

namespace {

std::atomic<LogLevel> g_level{LogLevel::INFO};

// A function-local static is built on first use, so logging also works from the initializers of
// other static objects.
std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}

LogSink& sink() {
  static LogSink s;
  return s;
}

const char* category_name(WarningCategory category) {
  switch (category) {
    case WarningCategory::DeprecationWarning:
      return "DeprecationWarning";
    case WarningCategory::FutureWarning:
      return "FutureWarning";
    case WarningCategory::UserWarning:
      break;
  }
  return "UserWarning";
}

void emit(LogLevel level, WarningCategory category, const std::string& message) {
  if (static_cast<int32_t>(level) < static_cast<int32_t>(log_level())) return;
  LogSink current;
  {
    std::lock_guard<std::mutex> lock(sink_mutex());
    current = sink();
  }
  // The copy is called after the lock is released, because the mutex is not recursive and a sink
  // that logs or replaces itself would otherwise deadlock.
  if (current) {
    current(level, category, message);
  } else {
    write_to_standard_streams(level, category, message);
  }
}

}  // namespace

void write_to_standard_streams(LogLevel level, WarningCategory category,
                               const std::string& message) {
  if (level == LogLevel::INFO) {
    std::cout << message << std::endl;
  } else {
    std::cerr << "Ruzu " << category_name(category) << ": " << message << std::endl;
  }
}

// Passing an empty sink brings back the standard streams.
void set_log_sink(LogSink s) {
  std::lock_guard<std::mutex> lock(sink_mutex());
  sink() = std::move(s);
}

LogLevel log_level() { return g_level.load(); }
void set_log_level(LogLevel level) { g_level.store(level); }

void log_debug(const std::string& message) {
  emit(LogLevel::DEBUG, WarningCategory::UserWarning, message);
}

void log_info(const std::string& message) {
  emit(LogLevel::INFO, WarningCategory::UserWarning, message);
}

void log_warning(const std::string& message, WarningCategory category) {
  emit(LogLevel::WARNING, category, message);
}

// The old level is saved before the new one is set. Nested scopes unwind in reverse order, and the
// change is seen by all threads, not just this one.
ScopedLogLevel::ScopedLogLevel(LogLevel level) : saved_(log_level()) { set_log_level(level); }
ScopedLogLevel::~ScopedLogLevel() { set_log_level(saved_); }

}  // namespace rz
