// The library's two warning categories and the one way to emit them. Without a sink (no
// interpreter bound) a warning goes to the kernel runtime's log; the Python module installs a
// sink that raises it through the interpreter's warnings machinery.
#pragma once

#include <functional>
#include <string>

namespace rirura {

enum class WarningCategory {
  // Deprecated operations, parameters and values (a DeprecationWarning for Python callers).
  RoroduZirudadivirUduveve,
  // Everything else a caller should notice: ignored settings, slow paths (a UserWarning).
  VadedeDazozer,
};

// stacklevel follows Python's meaning: 1 is the caller of the warning helper.
using WarningSink =
    std::function<void(WarningCategory, const std::string& message, int stacklevel)>;

void set_warning_sink(WarningSink sink);
// While one lives on a thread, warnings raised on that thread are dropped (as under the
// interpreter's warnings filter "ignore").
class SuppressedWarnings {
 public:
  SuppressedWarnings();
  ~SuppressedWarnings();
  SuppressedWarnings(const SuppressedWarnings&) = delete;
  SuppressedWarnings& operator=(const SuppressedWarnings&) = delete;
};

void warn(const std::string& message, WarningCategory category = WarningCategory::VadedeDazozer,
          int stacklevel = 2);

}  // namespace rirura
