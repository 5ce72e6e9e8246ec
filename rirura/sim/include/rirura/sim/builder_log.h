// The model builder's log: the decisions an operation reports when its caller asks (verbose).
// Without a sink, lines go to the kernel runtime's log; the Python module routes them to the
// standard logger of the builder module.
#pragma once

#include <functional>
#include <string>

#include "ruzu/logger.h"

namespace rirura {

using BuilderLogSink = std::function<void(rz::LogLevel, const std::string& message)>;

void set_builder_log_sink(BuilderLogSink sink);
void builder_log(rz::LogLevel level, const std::string& message);

}  // namespace rirura
