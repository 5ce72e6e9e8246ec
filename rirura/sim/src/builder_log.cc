/*
 * Sends builder messages to one process-wide replaceable sink or, when none is set, to the runtime
 * log, as warnings from WARNING upwards and as information below.
 */
#include "rirura/sim/builder_log.h"

namespace rirura {

namespace {
BuilderLogSink& sink() {
  static BuilderLogSink instance;
  return instance;
}
}  // namespace

void set_builder_log_sink(BuilderLogSink new_sink) { sink() = std::move(new_sink); }

void builder_log(rz::LogLevel level, const std::string& message) {
  if (sink()) {
    sink()(level, message);
    return;
  }
  if (level >= rz::LogLevel::WARNING) {
    rz::log_warning(message);
  } else {
    rz::log_info(message);
  }
}

}  // namespace rirura
