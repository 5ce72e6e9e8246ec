// The kernel runtime's log: info lines and warnings. Lines go to a sink: standard output (info)
// and standard error (warnings) until the Python module routes them into the interpreter's
// output and warnings machinery. Levels follow Python's logging numbers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace rz {

enum class LogLevel : int32_t { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40 };
enum class WarningCategory { UserWarning, DeprecationWarning, FutureWarning };

// Receives every line that passes the log level; warnings carry their category.
using LogSink = std::function<void(LogLevel, WarningCategory, const std::string&)>;

// An empty sink restores the standard streams.
void set_log_sink(LogSink sink);
// What happens without a sink: info lines on standard output, warnings on standard error.
void write_to_standard_streams(LogLevel level, WarningCategory category,
                               const std::string& message);
LogLevel log_level();
void set_log_level(LogLevel level);

void log_debug(const std::string& message);
void log_info(const std::string& message);
void log_warning(const std::string& message,
                 WarningCategory category = WarningCategory::UserWarning);

// Sets the log level for the guard's lifetime; the previous level is back when it ends, also
// when the guarded code throws.
class ScopedLogLevel {
 public:
  explicit ScopedLogLevel(LogLevel level);
  ~ScopedLogLevel();
  ScopedLogLevel(const ScopedLogLevel&) = delete;
  ScopedLogLevel& operator=(const ScopedLogLevel&) = delete;

 private:
  LogLevel saved_;
};

}  // namespace rz
