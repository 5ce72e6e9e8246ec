// Robot and run names in the system's vocabulary, and the ranking of library robots for one
// identified checkpoint.
#pragma once

#include <optional>
#include <string>

#include "pt/tables.h"

namespace yarvel::engine::pt {

// The canonical robot identifier of a name or alias (lower case); none for an empty name.
std::optional<std::string> robot_id(const std::optional<std::string>& name);
// A run name split into {"task", "preset", "backend"}.
Json parse_name(const std::string& stem);
// "physx", "rirura" or none.
std::optional<std::string> family(const std::optional<std::string>& backend);

// Lower case with everything but a-z and 0-9 removed.
std::string norm_id(const std::string& text);
// Whether library robot `r` is the robot of normalised identifier `rid` and name `rname`.
bool same_robot(const std::string& rid, const std::string& rname, const Json& r);
// The candidate robots with score, verdict and reason, usable ones first and the best first.
Json match_robots(const Json& ident, const Json& robots);

}  // namespace yarvel::engine::pt
