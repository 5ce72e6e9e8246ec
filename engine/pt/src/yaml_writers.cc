/*
 * Builds the deployment YAML text that goes with a converted policy. The settings come either from
 * a preset held as JSON, written out line by line, or from an existing YAML file that is read,
 * checked against the network's joint count, filtered and dumped again. Both routes start with the
 * same header line and take the input and output sizes from the caller. Two further functions
 * produce separate blocks for the height scan and the recipe.
 */
#include "pt/yaml_writers.h"

#include <cerrno>
#include <cmath>
#include <fstream>
#include <sstream>

#include "base/utf8.h"
#include "common/text.h"
#include "pt/actor.h"
#include "pt/checkpoint.h"
#include "pt/errors.h"
#include "pt/number_text.h"
#include "pt/regex.h"
#include "pt/yaml_text.h"

namespace yarvel::engine::pt {

// The separator goes in front of each element but the first, so an empty vector gives "[]".
std::string yaml_list(const std::vector<double>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + percent_g(values[i]);
  return out + "]";
}

std::string yaml_list(const Json& values) {
  std::vector<double> numbers;
  for (const auto& v : values) numbers.push_back(float_of(v));
  return yaml_list(numbers);
}

// Integers keep their own spelling, so 1 stays "1" and never passes through the float formatting.
// Booleans are caught before float_of and written the way Python prints them.
std::string number_text(const Json& value) {
  if (value.is_number_integer()) return value.dump();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return python_float_repr(float_of(value));
}

namespace {
// Ends without a newline because the fallback route still appends to this line.
std::string header(const std::string& src) {
  return "# " + src + " (Isaac Lab rsl_rl) -> yarvel_pt";
}
std::string name_lines(const char* key, const Json& names) {
  std::string out = std::string(key) + ":\n";
  for (const auto& n : names) out += "  - \"" + n.get<std::string>() + "\"\n";
  return out;
}
}  // namespace

std::string yaml_from_preset(const Json& r, long long n_in, long long n_out,
                             const std::string& src) {
  const Json& dfs = r.at("dfs");
  // Looks up one value per joint by name, in the order of dfs, so each list lines up index by
  // index with mjrz_joint_names.
  auto per_joint = [&](const char* table) {
    std::vector<double> values;
    for (const auto& j : dfs) values.push_back(match(r.at(table), j.get<std::string>()));
    return yaml_list(values);
  };
  std::string out = header(src) + "\n";
  out += "num_dofs: " + std::to_string(n_out) + "\n";
  out += "num_observations: " + std::to_string(n_in) + "\n";
  out += "action_scale: " + number_text(r.at("action_scale")) + "\n";
  out += name_lines("mjrz_joint_names", dfs);
  out += name_lines("physx_joint_names", r.at("bfs"));
  out += "mjrz_joint_pos: " + per_joint("pose") + "\n";
  out += "mjrz_joint_stiffness: " + per_joint("kp") + "\n";
  out += "mjrz_joint_damping: " + per_joint("kd") + "\n";
  // One armature value is repeated for each output. The clamp matters because a negative count
  // cast to size_t would ask for a huge vector; -1 gives an empty list instead.
  out += "mjrz_joint_armature: " +
         yaml_list(std::vector<double>(static_cast<std::size_t>(std::max<long long>(n_out, 0)),
                                       float_of(r.at("armature")))) +
         "\n";
  return out;
}

std::string read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A failed stream open need not set errno, so a zero falls back to "no such file".
  if (!in) throw_file_error(errno ? errno : ENOENT, path);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  std::string text = buffer.str();
  // The interpreter's strict UTF-8 decoding.
  if (const std::size_t good = yarvel::valid_utf8_prefix(text); good != text.size())
    throw InvalidValue("'utf-8' codec can't decode byte at position " + std::to_string(good));
  return text;
}

// Follows Python's int(): booleans become 0 or 1, and floats are cut toward zero, so 3.9 gives 3
// and -3.9 gives -3. Infinities and NaN are refused before the cast, which has no defined result
// for them.
long long int_of(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    const double v = value.get<double>();
    if (!std::isfinite(v))
      throw InvalidValue("cannot convert float " + python_float_repr(v) + " to integer");
    return static_cast<long long>(std::trunc(v));
  }
  if (value.is_string()) {
    const std::string text = common::strip_blanks(value.get<std::string>());
    // Underscores may only stand singly between digits: "1_000" passes, "_1" and "1__0" don't.
    if (!regex_fullmatch("[-+]?[0-9]+(_[0-9]+)*", text))
      throw InvalidValue("invalid literal for int() with base 10: '" + value.get<std::string>() +
                         "'");
    // stoll would stop at the first underscore and read "1_000" as 1, so they are removed first.
    std::string digits;
    for (char c : text)
      if (c != '_') digits += c;
    return std::stoll(digits);
  }
  throw WrongType(
      std::string("int() argument must be a string, a bytes-like object or a real number, not '") +
      (value.is_null() ? "NoneType" : value.type_name()) + "'");
}

std::string yaml_from_fallback(const std::string& path, long long n_in, long long n_out,
                               const std::string& src) {
  const Json cfg = yaml_safe_load(read_text_file(path));
  if (!cfg.is_object()) throw WrongType("the deployment YAML's top level isn't a map");
  // A missing num_dofs counts as 0 and so fails the comparison for any network that has outputs.
  const long long nd = cfg.contains("num_dofs") ? int_of(cfg["num_dofs"]) : 0;
  if (nd != n_out)
    throw PtError("The checkpoint drives " + std::to_string(n_out) +
                  " joints, this robot's checkpoints drive " + std::to_string(nd) +
                  ": it was trained for another robot");
  Json out = Json::object();
  out["num_dofs"] = n_out;
  out["num_observations"] = n_in;
  // The file's own num_observations isn't copied, so the value set from n_in stands.
  for (const auto& [k, v] : cfg.items())
    if (k == "action_scale" || k.starts_with("mjrz_") || k.starts_with("physx_")) out[k] = v;
  return header(src) + ", pose / gains from " + base_name(path) + "\n" + yaml_safe_dump(out);
}

// Case and punctuation are dropped before the search, so "G-1 Rough" becomes "g1rough" and gets
// the torso_link line.
std::string height_scan_yaml(const std::string& stem, const std::optional<std::string>& robot) {
  const std::string s =
      regex_remove("[^a-z0-9]", common::ascii_lower(stem + " " + robot.value_or("")));
  std::string out =
      "height_scan:\n  size: [1.6, 1.0]\n  resolution: 0.1\n  offset: 0.5\n  clip: 1.0\n  ray_z: "
      "20.0\n";
  if (s.find("g1") != std::string::npos || s.find("h1") != std::string::npos)
    out += "  body: torso_link\n";
  return out;
}

// Values are written as JSON, which YAML reads as flow syntax; the two-space indent nests them
// under recipe.
std::string recipe_yaml(const Json& recipe) {
  std::string out = "obs:\n  layout: isaaclab_terms\nrecipe:\n";
  for (const auto& [k, v] : recipe.items()) out += "  " + k + ": " + json_dumps(v, true) + "\n";
  return out;
}

}  // namespace yarvel::engine::pt
