// The settings of ruzu.config that module options fall back on, held in C++ so that hashing and
// loading read the values Python assigned. The config module pushes every assignment of one of
// these names here; C++ callers may set them directly.
#pragma once

#include <map>
#include <string>

#include "ruzu/option_value.h"

namespace rz::config {

using BuildSettings = std::map<std::string, OptionValue>;

// The deterministic mode value as the host names it (an enumeration member, 0 to 2).
OptionValue deterministic_mode(int64_t value);

// The defaults, the values a fresh ruzu.config holds.
BuildSettings default_build_settings();
// A copy of the current settings.
BuildSettings build_settings();
// Whether `name` is one of the settings module options fall back on.
bool is_build_setting(const std::string& name);
// Stores a setting; a name that is not one of them is ignored.
void set_build_setting(const std::string& name, OptionValue value);

}  // namespace rz::config
