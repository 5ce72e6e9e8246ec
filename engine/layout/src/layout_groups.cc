/*
 * Sorts the contents of a built engine into units that can be moved as a whole and describes each
 * as a JSON record. The other functions work from such a record: its joints give the coordinate
 * indices and the text keys, and its first body, or its entry when it has none, gives the origin.
 * The index and key functions walk the joints in the same order, so position k in one list belongs
 * to position k in the other; restoring a layout depends on that. Everything here reads the world
 * without changing it.
 */
#include "layout/layout_groups.h"

#include <cmath>
#include <map>
#include <numbers>
#include <set>

#include "common/json_helpers.h"
#include "common/python_json.h"

namespace yarvel::engine::layout {

using common::truthy;

namespace {

// Returns a reference into the record, so the record must outlive it. Only absence is an error: a
// key holding null passes.
const Json& required(const Json& record, const char* key) {
  if (!record.is_object() || !record.contains(key)) throw MissingKey(key);
  return record[key];
}

const Json& empty_object() {
  static const Json none = Json::object();
  return none;
}

// Falls back to one shared empty object, so callers can keep a reference and test for keys without
// checking for null.
const Json& entry_of(const Json& record) {
  return record.is_object() && record.contains("entry") && record["entry"].is_object() ? record["entry"]
                                                                                      : empty_object();
}

// The interpreter's str() of a key value.
std::string text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_float()) return common::python_float_repr(v.get<double>());
  return v.dump();
}

// Null means the value was not given and takes the fallback; true and false count as 1 and 0. Text
// or a list throws LayoutError.
double number(const Json& v, double fallback) {
  if (v.is_null()) return fallback;
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (!v.is_number()) throw LayoutError("a layout value must be a number, not " + v.dump());
  return v.get<double>();
}

// Expands a half-open pair: [3, 6] gives [3, 4, 5] and [4, 4] gives an empty list. Anything but a
// two-element array also gives an empty list.
Json range_of(const Json& pair) {
  Json out = Json::array();
  if (pair.is_array() && pair.size() == 2)
    for (int64_t i = pair[0].get<int64_t>(); i < pair[1].get<int64_t>(); ++i) out.push_back(i);
  return out;
}

// An id saved in the entry wins over the generated one, so the group keeps its identity when
// positions in the lists shift.
std::string layout_key(const Json& entry, const std::string& generated) {
  return entry.contains("layout_id") && truthy(entry["layout_id"]) ? text(entry["layout_id"]) : generated;
}

}  // namespace

Json groups(const LayoutWorld& world) {
  Json out = Json::array();
  const rirura::ModelBuilder& b = world.builder;
  for (size_t i = 0; i < world.objects.size(); ++i) {
    const Json& rec = world.objects[i];
    const Json& entry = entry_of(rec);
    // Skipped objects still use up their position, so "index" stays a valid index into
    // world.objects.
    if (rec.contains("from_scene") && truthy(rec["from_scene"])) continue;
    const std::string generated =
        "prop:" + (rec.contains("prop") ? text(rec["prop"]) : std::to_string(i));
    const Json bodies = rec.contains("bodies") ? rec["bodies"] : Json::array();
    Json shapes = Json::array();
    if (rec.contains("shapes") && truthy(rec["shapes"])) {
      shapes = rec["shapes"];
    } else {
      // Without a shape list of its own, the object gets each builder shape that is attached to
      // one of its bodies.
      std::set<int64_t> owned;
      for (const Json& body : bodies) owned.insert(body.get<int64_t>());
      for (size_t s = 0; s < b.shape_body.size(); ++s)
        if (owned.count(b.shape_body[s])) shapes.push_back(s);
    }
    // The first non-empty title wins: the entry's, then the record's, then the prop name.
    Json title = "Object";
    for (const Json* t : {entry.contains("title") ? &entry["title"] : nullptr,
                          rec.contains("title") ? &rec["title"] : nullptr,
                          rec.contains("prop") ? &rec["prop"] : nullptr})
      if (t && truthy(*t)) {
        title = *t;
        break;
      }
    out.push_back({{"id", layout_key(entry, generated)},
                   {"scope", "object"},
                   {"index", i},
                   {"title", title},
                   {"bodies", bodies},
                   {"shapes", shapes},
                   {"joints", rec.contains("joints") ? range_of(rec["joints"]) : Json::array()},
                   {"entry", entry},
                   {"can_scale", rec.contains("can_scale") ? rec["can_scale"] : Json(false)}});
  }
  for (size_t i = 0; i < world.robots.size(); ++i) {
    const Json& rec = world.robots[i];
    if (rec.contains("attached") && !rec["attached"].is_null()) continue;  // in its carrier's group
    // Grows in one pass over the robots, each joining once its carrier is in the set. With 1
    // mounted on 0 and 2 mounted on 1, robot 0 yields {0, 1, 2}. A chain is followed only where
    // carriers come before what they carry.
    std::set<int64_t> assembly = {int64_t(i)};
    for (size_t j = 0; j < world.robots.size(); ++j) {
      const Json& other = world.robots[j];
      if (other.contains("attached") && truthy(other["attached"]) &&
          assembly.count(required(other["attached"], "to").get<int64_t>()))
        assembly.insert(int64_t(j));
    }
    Json bodies = Json::array(), shapes = Json::array(), joints = Json::array();
    // The set is ordered, so members add their bodies in ascending robot index. _origin takes the
    // first body of this list as the group's reference.
    for (const int64_t member : assembly) {
      const Json& ranges = required(world.robots[size_t(member)], "ranges");
      for (const Json& v : range_of(required(ranges, "bodies"))) bodies.push_back(v);
      for (const Json& v : range_of(required(ranges, "shapes"))) shapes.push_back(v);
      for (const Json& v : range_of(required(ranges, "joints"))) joints.push_back(v);
    }
    const Json& entry = required(rec, "entry");
    const Json& name = required(rec, "name");
    out.push_back({{"id", layout_key(entry, "robot:" + text(name))},
                   {"scope", "robot"},
                   {"index", i},
                   {"title", name},
                   {"bodies", bodies},
                   {"shapes", shapes},
                   {"joints", joints},
                   {"entry", entry}});
  }
  for (size_t i = 0; i < world.fixtures.size(); ++i) {
    const Json& rec = world.fixtures[i];
    const Json& entry = entry_of(rec);
    bool occupied = false;
    for (const Json* list : {&world.robots, &world.objects}) {
      for (const Json& other : *list) {
        const Json& e = entry_of(other);
        // A fixture counts as occupied when a robot or object entry names its index in "on".
        if (e.contains("on") && e["on"].is_number() && e["on"] == Json(i)) {
          occupied = true;
          break;
        }
      }
      if (occupied) break;
    }
    // A scalable fixture loses that ability while something stands on it; a false value is passed
    // on as it is.
    const Json can_scale = rec.contains("can_scale") ? rec["can_scale"] : Json(false);
    out.push_back({{"id", layout_key(entry, "fixture:" + std::to_string(i))},
                   {"scope", "fixture"},
                   {"index", i},
                   {"title", entry.contains("title") && truthy(entry["title"]) ? entry["title"] : Json("Fixture")},
                   {"bodies", Json::array()},
                   {"shapes", required(rec, "shapes")},
                   {"joints", Json::array()},
                   {"entry", entry},
                   {"can_scale", truthy(can_scale) ? Json(!occupied) : can_scale}});
  }
  return out;
}

double uniform_scale(const Json& value) {
  if (value.is_number() && !value.is_boolean()) {
    const double v = value.get<double>();
    // Both ends are allowed. NaN fails the comparison and so reaches the error.
    if (v >= 0.25 && v <= 4.0) return v;
  }
  throw LayoutError("Asset scale must be between 0.25 and 4");
}

double asset_scale(const Json& entry) {
  if (!entry.is_object() || !entry.contains("layout_state") || !entry["layout_state"].is_object()) return 1.0;
  const Json& state = entry["layout_state"];
  return state.contains("scale") ? uniform_scale(state["scale"]) : 1.0;
}

// A state without "scale" always counts as saved. With "scale" it needs a non-empty placement or
// joint values, so an entry where only the size was changed returns false and restore leaves it
// where the build put it.
bool has_saved_placement(const Json& entry) {
  if (!entry.is_object() || !entry.contains("layout_state") || !entry["layout_state"].is_object()) return false;
  const Json& state = entry["layout_state"];
  if (!state.contains("scale")) return true;
  if (state.contains("placement") && !state["placement"].is_null() &&
      !(state["placement"].is_array() && state["placement"].empty()))
    return true;
  return (state.contains("joint_q") && truthy(state["joint_q"])) ||
         (state.contains("joint_qd") && truthy(state["joint_qd"]));
}

std::vector<int> _indices(const rirura::ModelBuilder& builder, const std::vector<int>& joints, bool velocity) {
  const auto& starts = velocity ? builder.joint_qd_start : builder.joint_q_start;
  const int total = velocity ? builder.joint_dof_count : builder.joint_coord_count;
  std::vector<int> out;
  for (const int j : joints) {
    const int first = starts.at(size_t(j));
    // A joint's values run up to the next joint's start, and the last joint's up to the total.
    // With starts 0, 7, 8 and a total of 9, joint 0 gives 0 to 6 and joint 2 gives 8. A joint
    // without values adds nothing.
    const int end = j + 1 < builder.joint_count() ? starts.at(size_t(j + 1)) : total;
    for (int k = first; k < end; ++k) out.push_back(k);
  }
  return out;
}

std::vector<std::string> _keys(const LayoutWorld& world, const Json& group, bool velocity) {
  // Maps each body to its robot's id, so a joint of a mounted robot is keyed by that robot and not
  // by the group's carrier.
  std::map<int64_t, std::string> owner;
  for (const Json& robot : world.robots) {
    const Json& entry = required(robot, "entry");
    const std::string name = entry.contains("layout_id") && truthy(entry["layout_id"])
                                 ? text(entry["layout_id"])
                                 : text(required(robot, "name"));
    const Json& bodies = required(required(robot, "ranges"), "bodies");
    for (int64_t body = bodies[0].get<int64_t>(); body < bodies[1].get<int64_t>(); ++body) owner[body] = name;
  }
  const std::string id = text(required(group, "id"));
  std::vector<std::string> out;
  const rirura::ModelBuilder& b = world.builder;
  for (const Json& joint : required(group, "joints")) {
    const int j = joint.get<int>();
    const auto it = owner.find(b.joint_child.at(size_t(j)));
    const std::string prefix = (it != owner.end() ? it->second : id) + "|" + b.joint_label.at(size_t(j)) + "|" +
                               std::to_string(b.joint_type.at(size_t(j))) + "|";
    // The counter restarts for each joint. A joint "elbow" of type 1 with two values, owned by
    // "arm", gives "arm|elbow|1|0" and "arm|elbow|1|1".
    const size_t count = _indices(b, {j}, velocity).size();
    for (size_t k = 0; k < count; ++k) out.push_back(prefix + std::to_string(k));
  }
  return out;
}

// The given poses are indexed by builder body number, not by position in the group, so they must
// cover the whole builder.
Pose _origin(const LayoutWorld& world, const Json& group, const std::vector<Pose>* poses) {
  const Json& bodies = required(group, "bodies");
  if (!bodies.empty()) {
    const size_t first = bodies[0].get<size_t>();
    if (poses) return poses->at(first);
    const rz::transformf& x = world.builder.body_q.at(first);
    Pose out;
    for (unsigned i = 0; i < 7; ++i) out[i] = x[i];
    return out;
  }
  const Json& entry = required(group, "entry");
  const Json& spawn = world.scene_spawn;
  const double z = spawn.is_object() && spawn.contains("z") ? number(spawn["z"], 0.0) : 0.0;
  // Only a turn about z is possible here: 90 degrees gives the quaternion (0, 0, 0.7071, 0.7071).
  const double yaw = number(entry.value("yaw_deg", Json()), 0.0) * std::numbers::pi / 180.0;
  return {number(entry.value("x", Json()), 0.0), number(entry.value("y", Json()), 0.0), z, 0.0, 0.0,
          std::sin(yaw / 2), std::cos(yaw / 2)};
}

}  // namespace yarvel::engine::layout
