// The versions of the packages the MuJoCo solver runs on, compared with what the physics
// library declares it needs ("Requires-Dist:" lines of its metadata). Only ">=" and "~=" clauses
// are enforced; a mismatch is a warning, never a refusal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rirura::mujoco {

// The physics library's package metadata (its "Requires-Dist:" lines name MuJoCo and the GPU
// port).
const std::string& declared_metadata();

// The "Requires-Dist:" lines of a metadata text, prefix removed and stripped, in order.
std::vector<std::string> requirement_lines(const std::string& metadata_text);
// The specifier (blanks removed) of the first line naming `package` directly followed by an
// operator, up to an environment marker; none when no line does.
std::optional<std::string> required_specifier(const std::string& package,
                                              const std::vector<std::string>& requirements);
// The leading dotted run of numbers ("3.3.1rc2" gives 3, 3, 1; no leading digit: empty).
std::vector<int64_t> release(const std::string& version);
// Lexicographic after padding the shorter with zeros.
bool version_lt(std::vector<int64_t> left, std::vector<int64_t> right);
// Every ">=" and "~=" clause of `specifier` holds; a version without leading digits satisfies
// everything.
bool version_satisfies(const std::string& installed_version, const std::string& specifier);

// The one mismatch warning for `installed` (distribution name and installed version, none when
// unknown) against the requirements of `metadata_text`, or none when every known version fits.
std::optional<std::string> version_mismatch_message(
    const std::string& metadata_text,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& installed);

}  // namespace rirura::mujoco
