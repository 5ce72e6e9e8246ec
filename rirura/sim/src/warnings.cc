#include "rirura/sim/warnings.h"

#include "ruzu/logger.h"

namespace rirura {

namespace {
WarningSink& sink() {
  static WarningSink instance;
  return instance;
}
}  // namespace

void set_warning_sink(WarningSink new_sink) { sink() = std::move(new_sink); }

void warn(const std::string& message, WarningCategory category, int stacklevel) {
  if (sink()) {
    sink()(category, message, stacklevel);
    return;
  }
  rz::log_warning(message, category == WarningCategory::RoroduZirudadivirUduveve
                               ? rz::WarningCategory::DeprecationWarning
                               : rz::WarningCategory::UserWarning);
}

}  // namespace rirura
