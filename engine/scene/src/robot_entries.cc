/*
 * Normalizes the robot part of a scene spec and finds the body that an attached robot mounts on.
 * _robot_entries yields one list whether the spec uses "robots" or the single "robot" key, and
 * _expand_imported fills an entry from a looked-up spec. _attach_target works on robots that are
 * already placed, because it reads the body range stored in their records, so a target has to be
 * placed before whatever attaches to it.
 */
#include "scene/robot_entries.h"

#include <algorithm>
#include <cctype>
#include <numbers>

#include "common/json_helpers.h"
#include "common/text.h"
#include "scene/errors.h"
#include "spec_values.h"

namespace yarvel::engine::scene {

using common::truthy;

Json _robot_entries(const Json& spec) {
  Json out = Json::array();
  // A null "robots" falls through to the single-robot keys, but an empty list does not: it returns
  // no entries even when "robot" is set.
  if (spec.contains("robots") && !spec["robots"].is_null()) {
    const Json& robots = spec["robots"];
    if (!robots.is_array()) throw WrongType("'robots' must be a list of robot entries");
    for (const Json& entry : robots) {
      if (!entry.is_object()) throw WrongType("cannot convert a robot entry to a mapping");
      out.push_back(entry);
    }
    return out;
  }
  if (!spec.contains("robot") || !truthy(spec["robot"])) return out;
  Json entry;
  entry["name"] = spec.contains("robot_name") && truthy(spec["robot_name"]) ? spec["robot_name"]
                                                                            : Json("robot");
  entry["robot"] = spec["robot"];
  entry["state"] = spec.value("robot_state", Json());
  out.push_back(entry);
  return out;
}

Json _expand_imported(const Json& robot, const RobotSpecLookup& robot_spec) {
  if (!robot.is_object() || !robot.contains("imported") || !truthy(robot["imported"])) return robot;
  if (robot.contains("imported_meta") && !robot["imported_meta"].is_null()) return robot;
  Json out = robot_spec(robot["imported"]);
  // The entry's own values override the looked-up spec, while its null values leave the looked-up
  // ones in place.
  for (auto it = robot.begin(); it != robot.end(); ++it)
    if (it.key() != "imported" && !it->is_null()) out[it.key()] = *it;
  return out;
}

// Returns one name per index in [b0, b1), using a placeholder for an index without a label.
// _attach_target relies on this, since it maps name i back to body b0 + i.
std::vector<std::string> _body_names(const rirura::ModelBuilder& b, int b0, int b1) {
  std::vector<std::string> out;
  for (int i = b0; i < b1; ++i) {
    if (i >= 0 && size_t(i) < b.body_label.size()) {
      const std::string& label = b.body_label[size_t(i)];
      const size_t slash = label.rfind('/');
      out.push_back(slash == std::string::npos ? label : label.substr(slash + 1));
    } else {
      out.push_back("body" + std::to_string(i));
    }
  }
  return out;
}

namespace {

std::vector<double> triple_or_zero(const Json& att, const char* key) {
  if (!att.contains(key) || !truthy(att[key])) return {0.0, 0.0, 0.0};
  const Json& v = att[key];
  if (!v.is_array() || v.size() != 3)
    throw InvalidValue(std::string("attach: ") + key + " needs exactly 3 values");
  return {number(v[0], key), number(v[1], key), number(v[2], key)};
}

}  // namespace

AttachTarget _attach_target(const rirura::ModelBuilder& b, const Json& placed, const Json& att) {
  // A missing or null "to" means robot 0. The range check has to come before the cast to size_t,
  // which would turn a negative index into a huge one.
  const long long to = att.contains("to") && !att["to"].is_null() ? integer(att["to"], "to") : 0;
  if (to < 0 || to >= (long long)placed.size())
    throw InvalidValue("attach: robot " + std::to_string(to) +
                       " is not in the scene yet (attach to an earlier robot)");
  const Json& target = placed[size_t(to)];
  const Json& bodies = required(required(target, "ranges"), "bodies");
  const int lo = bodies.at(0).get<int>(), hi = bodies.at(1).get<int>();
  const std::vector<std::string> names = _body_names(b, lo, hi);
  const std::string wanted =
      att.contains("link") && truthy(att["link"])
          ? common::ascii_lower(common::strip_blanks(text_of(att["link"])))
          : std::string();
  int body = lo;
  if (!wanted.empty()) {
    // Exact matches are tried over all names before substrings, so "arm" picks the link "arm" even
    // if "forearm" comes earlier. Within each pass the lowest index wins.
    std::optional<size_t> hit;
    for (size_t i = 0; i < names.size() && !hit; ++i)
      if (common::ascii_lower(names[i]) == wanted) hit = i;
    for (size_t i = 0; i < names.size() && !hit; ++i)
      if (common::ascii_lower(names[i]).find(wanted) != std::string::npos) hit = i;
    if (!hit) {
      std::string links;
      for (size_t i = 0; i < names.size(); ++i) links += (i ? ", " : "") + names[i];
      throw InvalidValue("attach: " + text_of(target.value("name", Json())) + " has no link '" +
                         text_of(att["link"]) + "' (links: " + links + ")");
    }
    body = lo + int(*hit);
  }
  // Without a requested link the body defaults to lo, so an empty range has to stop here, before
  // names is indexed below.
  if (names.empty()) throw InvalidValue("attach: the target robot has no bodies");
  const std::vector<double> offset = triple_or_zero(att, "offset");
  const std::vector<double> rpy = triple_or_zero(att, "rpy_deg");
  const float deg = float(std::numbers::pi / 180.0);
  // The values are in degrees, with index 0 about X, 1 about Y and 2 about Z. Rotations do not
  // commute, so the Z * Y * X order of the product is part of the meaning of "rpy_deg".
  const rz::quatf q = rz::mul(
      rz::mul(rz::quat_from_axis_angle(rz::vec3f(0.0f, 0.0f, 1.0f), float(rpy[2]) * deg),
              rz::quat_from_axis_angle(rz::vec3f(0.0f, 1.0f, 0.0f), float(rpy[1]) * deg)),
      rz::quat_from_axis_angle(rz::vec3f(1.0f, 0.0f, 0.0f), float(rpy[0]) * deg));
  AttachTarget out;
  out.body = body;
  out.xform = rz::transformf(rz::vec3f(float(offset[0]), float(offset[1]), float(offset[2])), q);
  out.to = int(to);
  out.link = names[size_t(body - lo)];
  return out;
}

}  // namespace yarvel::engine::scene
