/*
 * Edits and reads per-joint gain lists, where entry i of a list belongs to entry i of
 * mjrz_joint_names and null means no value is known. One function turns unknown armatures into
 * explicit zeros where the recipe calls for it, a second fills gaps from a fallback YAML by joint
 * name, and a third reads the armatures to suggest a solver. The first two change the config in
 * place and throw when the joint names are absent. A zero written by the first still gives way to
 * a larger fallback value in the second.
 */
#include "pt/settings.h"

#include <filesystem>
#include <map>

#include "pt/constants.h"
#include "pt/errors.h"
#include "pt/number_text.h"
#include "pt/yaml_text.h"
#include "pt/yaml_writers.h"

namespace yarvel::engine::pt {

namespace {

constexpr const char* kGainKinds[] = {"stiffness", "damping", "armature"};

const Json& names_of(const Json& cfg) {
  auto it = cfg.find("mjrz_joint_names");
  if (it == cfg.end()) throw KeyMissing("mjrz_joint_names");
  return *it;
}

// The list under `key`, or as many nulls as there are names when it is absent or empty.
Json list_or_nulls(const Json& cfg, const std::string& key, std::size_t count) {
  auto it = cfg.find(key);
  if (it == cfg.end() || it->is_null() || it->empty())
    return Json(std::vector<Json>(count, nullptr));
  return *it;
}

// A key that holds null counts as unset, and so does a key looked up in something that isn't an
// object.
bool set(const Json& obj, const char* key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && !it->is_null();
}

}  // namespace

// An armature becomes 0.0 when it is null, the recipe gives the joint a kp but no armature, and
// the config has a stiffness for it. Without such a joint the config stays untouched, so an absent
// list isn't replaced by a list of nulls.
void trained_armature(Json& cfg, const Json& recipe) {
  const Json names = names_of(cfg);  // a copy: adding keys moves the map's entries
  const Json gains = recipe.is_object() && recipe.contains("gains") && recipe["gains"].is_object()
                         ? recipe["gains"]
                         : Json::object();
  Json arm = list_or_nulls(cfg, "mjrz_joint_armature", names.size());
  const Json kp = list_or_nulls(cfg, "mjrz_joint_stiffness", names.size());
  bool changed = false;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Absent and empty lists were padded to full length, so this catches a non-empty list shorter
    // than the names.
    if (i >= arm.size() || i >= kp.size()) throw IndexOutOfRange("list index out of range");
    const std::string joint = names[i].is_string() ? names[i].get<std::string>() : names[i].dump();
    const Json gj =
        gains.contains(joint) && gains[joint].is_object() ? gains[joint] : Json::object();
    if (arm[i].is_null() && set(gj, "kp") && !set(gj, "armature") && !kp[i].is_null()) {
      arm[i] = 0.0;
      changed = true;
    }
  }
  if (changed) cfg["mjrz_joint_armature"] = arm;
}

// Works in two passes: collect the fallback's gains by joint name, then merge them into each of
// the three lists. If no config joint appears in the fallback, the config is left as it was.
void validated_settings(Json& cfg, const std::optional<std::string>& fallback_yaml) {
  const Json names = names_of(cfg);  // a copy: adding keys moves the map's entries
  std::map<std::string, std::map<std::string, double>> val;
  if (fallback_yaml && !fallback_yaml->empty() &&
      std::filesystem::is_regular_file(*fallback_yaml)) {
    Json y = yaml_safe_load(read_text_file(*fallback_yaml));
    if (y.is_null() || (y.is_boolean() && !y.get<bool>()) || (y.is_object() && y.empty()))
      y = Json::object();
    if (!y.is_object()) throw WrongType("the fallback YAML's top level isn't a map");
    std::vector<std::string> yn;
    if (y.contains("mjrz_joint_names") && y["mjrz_joint_names"].is_array())
      for (const auto& n : y["mjrz_joint_names"]) {
        const std::string text = n.is_string() ? n.get<std::string>() : n.dump();
        // Drops any path before the last slash, so "robot/left_knee" is stored as "left_knee".
        yn.push_back(text.substr(
            text.find_last_of('/') == std::string::npos ? 0 : text.find_last_of('/') + 1));
      }
    for (const char* kind : kGainKinds) {
      const std::string key = std::string("mjrz_joint_") + kind;
      if (!set(y, key.c_str())) continue;
      const Json& v = y[key];
      std::vector<double> x;
      if (v.is_number() || v.is_boolean())
        x.assign(yn.size(), float_of(v));
      else
        for (const auto& e : v) x.push_back(float_of(e));
      // A scalar was spread over the fallback's joints above; a list pairs up by position, and
      // surplus names or values are ignored.
      for (std::size_t i = 0; i < std::min(yn.size(), x.size()); ++i) val[yn[i]][kind] = x[i];
    }
  }
  bool any = false;
  for (const auto& n : names) any = any || (n.is_string() && val.count(n.get<std::string>()));
  if (!any) return;
  for (const char* kind : kGainKinds) {
    const std::string key = std::string("mjrz_joint_") + kind;
    const Json cur = list_or_nulls(cfg, key, names.size());
    Json out = Json::array();
    bool some = false;
    for (std::size_t i = 0; i < std::min(names.size(), cur.size()); ++i) {
      Json x = cur[i];
      std::optional<double> t;
      if (names[i].is_string()) {
        auto joint = val.find(names[i].get<std::string>());
        if (joint != val.end() && joint->second.count(kind)) t = joint->second[kind];
      }
      if (x.is_null()) {
        if (t) x = *t;
      } else if (std::string(kind) == "armature" && t) {
        if (!x.is_number()) throw WrongType("'<' not supported between armature values");
        if (*t > x.get<double>()) x = *t;
      }
      some = some || !x.is_null();
      out.push_back(x);
    }
    if (some) cfg[key] = out;
  }
}

std::optional<std::pair<std::string, std::string>> solver_hint(const Json& cfg) {
  auto it = cfg.find("mjrz_joint_armature");
  if (it == cfg.end() || !it->is_array()) return std::nullopt;
  std::optional<Json> smallest;
  for (const auto& a : *it) {
    if (a.is_null()) continue;
    if (!a.is_number()) throw WrongType("'<' not supported between armature values");
    if (!smallest || a.get<double>() < smallest->get<double>()) smallest = a;
  }
  // Nulls were skipped, so a list without numbers gives no hint, and neither does an armature
  // exactly at the minimum.
  if (!smallest || !(smallest->get<double>() < FEATHERSTONE_MIN_ARMATURE)) return std::nullopt;
  const std::string value =
      smallest->is_number_integer() ? smallest->dump() : percent_g(smallest->get<double>());
  return std::make_pair(std::string("mujoco"),
                        "joint armature " + value + " (as trained) < " +
                            python_float_repr(FEATHERSTONE_MIN_ARMATURE) +
                            ": Featherstone's explicit PD can't hold it, MuJoCo's implicit PD can");
}

}  // namespace yarvel::engine::pt
