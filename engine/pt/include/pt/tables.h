// What the converter knows in advance: the task patterns, the five robot presets (joint orders,
// default pose, gains, armature, action scale, and one observation recipe), robot aliases and
// display names, back-end labels; and the operations over them: task classification, refusal
// messages, preset choice, recipe building and the pattern lookup.
#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace yarvel::engine::pt {

using Json = nlohmann::ordered_json;
using Names = std::vector<std::string>;

struct TaskKind {
  std::string_view pattern;
  std::string_view label;
};
// _TASK_KINDS, searched in this order.
extern const std::array<TaskKind, 12> TASK_KINDS;
inline constexpr std::string_view kNonWalking = "non-walking";

// The joint-name builder of the quadruped tables: (depth-first, breadth-first).
std::pair<Names, Names> quad(const Names& prefixes, const Names& parts);

const std::pair<Names, Names>& uni_joints();  // _UNI
const std::pair<Names, Names>& any_joints();  // _ANY
const Json& uni_pose();                       // _UNI_POSE
const Json& any_pose();                       // _ANY_POSE
const Names& h1_dfs();                        // H1_DFS
const Names& h1_bfs();                        // H1_BFS
const Names& darizedad_joints();              // DARIZEDAD_JOINTS
// PRESETS: preset key to preset record, in the order go1, go2, anymal, h1, darizedad.
const Json& presets();

using TextPairs = std::vector<std::pair<std::string, std::string>>;
const TextPairs& robot_aliases();   // ROBOT_ALIASES
const TextPairs& robot_names();     // ROBOT_NAMES
const TextPairs& backend_labels();  // BACKEND_LABELS
// COMPATIBLE_ROBOTS: normalised identifier to the further identifiers accepted as the same robot.
const std::vector<std::pair<std::string, Names>>& compatible_robots();
inline constexpr std::string_view BACKEND_RE = "^(rirura\\w*|physx|isaacsimphysx)$";

std::string task_kind(std::string_view stem);
std::string not_walking_message(std::string_view stem, std::string_view details);
std::string needs_more_message(std::string_view stem, std::string_view details);

// The preset key the first name that points to one gives; none when no name does.
std::optional<std::string> preset_for(const std::vector<std::optional<std::string>>& names);

// The locomotion recipe of a preset with observation terms, none otherwise. KeyMissing for a key
// PRESETS lacks or a joint no pattern covers.
std::optional<Json> recipe_for(const std::string& preset, const std::string& stem);
long long recipe_obs_size(const std::string& preset);

// The position of the first pattern that matches the whole of `name`, or none.
std::optional<std::size_t> first_full_match(const std::vector<std::string>& patterns,
                                            std::string_view name);
// The value of the first whole-name match in a pattern table; KeyMissing(name) when none matches.
double match(const Json& table, const std::string& name);

// "physx" when the lower-cased name contains it, else "mjrz".
std::string convention_from_name(std::string_view name);

}  // namespace yarvel::engine::pt
