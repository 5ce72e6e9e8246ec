/*
 * Turns exceptions into text for the user and into Python exception names. A SceneLoadError made
 * from an exception names its kind with error_kind_name, lets explain build the details from the
 * message, the specification and an optional builder, and carries them twice: as JSON in what()
 * and as a Json value in details_. error_repr uses the same kind names to print an error the way
 * Python's repr does.
 */
#include "core/errors.h"

#include <algorithm>
#include <filesystem>

#include "common/json_helpers.h"
#include "common/python_numbers.h"
#include "core/command_errors.h"
#include "common/python_json.h"
#include "common/regex.h"
#include "common/text.h"
#include "rirura/sim/model_builder.h"
#include "rirura/solvers/mujoco/errors.h"
#include "robots/errors.h"
#include "ruzu/errors.h"
#include "scene/errors.h"
#include "scene/robot_entries.h"

namespace yarvel::engine::core {

using common::is_set;
using common::truthy;

namespace {

// Runs of white space as one space, trimmed.
std::string collapsed(const std::string& text) {
  return common::strip_blanks(common::regex_replace("\\s+", text, " "));
}

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// Finds the name to show for what failed to load: the last object, or the last robot entry when
// the specification sets no objects. The scene is used when that list is empty.
std::string asset_title(const Json& spec) {
  const Json entries = scene::_robot_entries(spec);
  const bool has_objects = is_set(spec, "objects");
  const Json& assets = has_objects ? spec["objects"] : entries;
  Json asset = Json::object();
  if (assets.is_array() && !assets.empty())
    asset = assets.back();
  else if (is_set(spec, "scene"))
    asset = spec["scene"];
  // With robots and objects both present either may be at fault, so no single one is named.
  if (!entries.empty() && has_objects) return "this scene";
  if (!asset.is_object()) return "this scene";
  if (is_set(asset, "title")) return common::text_of(asset["title"]);
  if (is_set(asset, "name")) return common::text_of(asset["name"]);
  // Only the file name is shown: "/a/b/arm.usd" becomes "arm.usd".
  if (is_set(asset, "usd")) return std::filesystem::path(common::text_of(asset["usd"])).filename().string();
  return "this scene";
}

// The builder label whose sanitised form is `element`, as its last path component.
std::string element_label(const std::string& element, const rirura::ModelBuilder& builder) {
  // Joints are searched before bodies, so a joint wins when both sanitise to the same name.
  // "/arm/link-3" matches "_arm_link_3" and comes back as "link-3".
  std::vector<std::string> labels = builder.joint_label;
  labels.insert(labels.end(), builder.body_label.begin(), builder.body_label.end());
  for (const std::string& label : labels)
    if (common::regex_replace("[^a-zA-Z0-9_]", label, "_") == element) {
      const auto slash = label.rfind('/');
      return slash == std::string::npos ? label : label.substr(slash + 1);
    }
  return element;
}

std::string first_line_explanation(const std::string& kind, const std::string& text) {
  std::string first;
  size_t at = 0;
  // Finds the first line that is not blank. On the last line find gives npos, which min turns into
  // the text's size, so at then passes the end and the loop stops.
  while (at <= text.size()) {
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = common::strip_blanks(std::string_view(text).substr(at, end - at));
    if (!line.empty()) {
      first = line;
      break;
    }
    at = end + 1;
  }
  if (first.empty()) first = kind;
  // Stacked prefixes go together: "ValueError: Error: bad mesh" leaves "bad mesh".
  first = common::regex_remove("^(?:\\w*Error:\\s*|Error:\\s*)+", first);
  // Paths are replaced before the cut below, so a long one does not use up the 180.
  first = common::regex_replace("(?:/[^\\s:'\"]+)+", first, "[model path]");
  first = common::utf8_head(first, 180);
  while (!first.empty() && first.back() == '.') first.pop_back();
  return first + ".";
}

}  // namespace

Json SceneLoadError::explain(const std::string& kind, const std::string& text, const Json& spec,
                             const rirura::ModelBuilder* builder) {
  const std::string title = asset_title(spec);
  // Joining the lines lets the patterns below match across line breaks. first_line_explanation
  // gets the raw text instead, because it needs those breaks.
  const std::string reason = collapsed(text);
  std::optional<std::string> element = common::regex_group("Element name ['\"]([^'\"]+)['\"]", reason);
  // MuJoCo 2.2.2's compiler names the element as "Object name = link_3, id = 1".
  if (!element) element = common::regex_group("Object name = ([^,\\s]+)", reason);
  // Without a builder the element keeps the name found in the message.
  if (builder && element && !element->empty()) element = element_label(*element, *builder);
  const std::string named = element && !element->empty() ? " '" + *element + "'" : "";
  const std::string low = common::ascii_lower(reason);
  std::string explanation;
  // The first match wins, so a message about both a joint range and inertia is explained as a
  // joint problem.
  if (contains(reason, "range[0] should be smaller"))
    explanation = "joint" + named + " has invalid movement limits. Check its lower and upper limits in the model.";
  else if (contains(low, "mass and inertia") || contains(low, "inertia must") || contains(low, "inertia should") ||
           contains(low, "mass must"))
    explanation = "a moving link" + named + " has invalid mass or inertia. Correct those values in the model.";
  else if (contains(low, "size of zero"))
    explanation = "a collision shape has zero size. Check the model's mesh scale and collision geometry.";
  else
    explanation = first_line_explanation(kind, text);
  Json details = Json::object();
  details["message"] = "Couldn't load " + title + ": " + explanation;
  details["asset"] = title;
  // Null when no element was found in the message, so the key is present either way.
  details["element"] = element ? Json(*element) : Json();
  details["reason"] = reason;
  details["error_type"] = kind;
  return details;
}

std::string SceneLoadError::text_of(const Json& details) {
  common::DumpOptions options;
  options.ensure_ascii = false;
  return "[scene_load] " + common::python_dumps(details, options);
}

SceneLoadError::SceneLoadError(const std::exception& error, const Json& spec, const rirura::ModelBuilder* builder)
    : SceneLoadError(explain(error_kind_name(error), error.what(), spec, builder)) {}

// The base class is initialised before details_, so text_of reads the details before they are
// moved from.
SceneLoadError::SceneLoadError(Json details)
    : std::runtime_error(text_of(details)), details_(std::move(details)) {}

// The first match wins and dynamic_cast also accepts derived types, so a new type must be tested
// ahead of its bases.
std::string error_kind_name(const std::exception& error) {
  // The null pointer passed in only carries the type to test; a pointer cast that fails gives null
  // and does not throw.
  const auto is = [&](auto* kind) { return dynamic_cast<decltype(kind)>(&error) != nullptr; };
  if (is((const rirura::MuJoCoCompileError*)nullptr)) return "MuJoCoCompileError";
  if (is((const rirura::MuJoCoConversionUnsupported*)nullptr)) return "MuJoCoConversionUnsupported";
  if (is((const rirura::MuJoCoConversionError*)nullptr)) return "MuJoCoConversionError";
  if (is((const ResourceLimitError*)nullptr)) return "ResourceLimitError";
  if (is((const SceneLoadError*)nullptr)) return "SceneLoadError";
  if (is((const SpecTypeError*)nullptr) || is((const common::NumberTypeError*)nullptr) ||
      is((const WrongArgument*)nullptr))
    return "TypeError";
  if (is((const MissingKey*)nullptr)) return "KeyError";
  if (is((const InvalidRequest*)nullptr)) return "ValueError";
  if (is((const CommandError*)nullptr)) return "RuntimeError";
  if (is((const rz::InvalidValue*)nullptr) || is((const scene::InvalidValue*)nullptr) ||
      is((const robots::InvalidValue*)nullptr) || is((const std::invalid_argument*)nullptr))
    return "ValueError";
  if (is((const scene::MissingKey*)nullptr) || is((const robots::MissingKey*)nullptr) ||
      is((const rz::NotFound*)nullptr) || is((const nlohmann::json::out_of_range*)nullptr))
    return "KeyError";
  if (is((const rz::WrongType*)nullptr) || is((const scene::WrongType*)nullptr) ||
      is((const robots::WrongType*)nullptr) || is((const nlohmann::json::type_error*)nullptr))
    return "TypeError";
  if (is((const rz::NotSupported*)nullptr)) return "NotImplementedError";
  // Whatever matched nothing above, such as a plain std::runtime_error, ends up here.
  return "RuntimeError";
}

// For example, ValueError and "no robot 3" give ValueError('no robot 3').
std::string error_repr(const std::string& kind, const std::string& message) {
  return kind + "(" + common::python_text_repr(message) + ")";
}

std::string error_repr(const std::exception& error) { return error_repr(error_kind_name(error), error.what()); }

}  // namespace yarvel::engine::core
