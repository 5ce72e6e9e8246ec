/*
 * Sends a warning to the installed sink or, if there is none, to the ruzu log. The sink is shared
 * by all threads, while suppression is counted per thread.
 */
#include "rirura/sim/warnings.h"

#include "ruzu/logger.h"

namespace rirura {

namespace {
WarningSink& sink() {
  static WarningSink instance;
  return instance;
}
// A counter rather than a flag, so nested scopes stay suppressed until the outermost one ends.
thread_local int suppressed = 0;
}  // namespace

SuppressedWarnings::SuppressedWarnings() { ++suppressed; }
SuppressedWarnings::~SuppressedWarnings() { --suppressed; }

void set_warning_sink(WarningSink new_sink) { sink() = std::move(new_sink); }

void warn(const std::string& message, WarningCategory category, int stacklevel) {
  if (suppressed > 0) return;
  if (sink()) {
    sink()(category, message, stacklevel);
    return;
  }
  rz::log_warning(message, category == WarningCategory::RoroduZirudadivirUduveve
                               ? rz::WarningCategory::DeprecationWarning
                               : rz::WarningCategory::UserWarning);
}

}  // namespace rirura
