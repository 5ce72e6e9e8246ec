/*
 * Small helpers that read scene, robot and deformable records: they find the height something
 * rests on, test which features are present, and allocate the array of external body forces. Each
 * works from its arguments alone, apart from the fixture lookup, which uses its stored tops.
 */
#include "core/placement_ops.h"

#include <algorithm>
#include <limits>
#include <string>

#include "common/json_helpers.h"
#include "core/command_errors.h"
#include "common/python_numbers.h"
#include "common/text.h"

namespace yarvel::engine::core {

using common::is_set;
using common::truthy;

// A missing or null "on" gives none, meaning no fixture was asked for. With 2 fixtures, 0 and 1
// are valid, and 2 or -1 throws.
std::optional<double> FixtureTops::operator()(const Json& entry) const {
  auto on = entry.find("on");
  if (on == entry.end() || on->is_null()) return std::nullopt;
  const long long i = common::python_int(*on);
  if (i < 0 || i >= (long long)tops_.size())
    throw InvalidRequest("'on': fixture " + common::text_of(*on) + " is not in the scene (" +
                              std::to_string(tops_.size()) + " fixtures)");
  return tops_[size_t(i)];
}

// Returns 2 mm below the lowest floor, measured at the z of each box's first corner: floors at 0
// and -0.5 give -0.502. Without floors the height is 0.
double support_ground_height(const Json& scene_record) {
  if (!scene_record.is_object() || !is_set(scene_record, "floors")) return 0.0;
  const Json& boxes = scene_record.at("boxes");
  double lowest = std::numeric_limits<double>::infinity();
  for (const Json& f : scene_record["floors"]) {
    // Box indices are record keys once the scene record has been through JSON.
    const Json& box = boxes.is_object() ? boxes.at(common::text_of(f)) : boxes.at(f.get<size_t>());
    lowest = std::min(lowest, common::python_float(box.at(0).at(2)));
  }
  return lowest - 0.002;
}

namespace {

bool any_robot_with(const Json& robots, const char* range_key) {
  for (const Json& r : robots)
    if (is_set(r.at("ranges"), range_key)) return true;
  return false;
}

}  // namespace

bool fingers_test(const Json& robots) { return any_robot_with(robots, "fingers"); }

std::set<int> finger_dofs(const Json& robot) {
  std::set<int> out;
  const Json& ranges = robot.at("ranges");
  if (is_set(ranges, "fingers"))
    for (const Json& d : ranges["fingers"]) out.insert(int(common::python_int(d)));
  return out;
}

bool calibrated_gripper_test(const Json& robots) { return any_robot_with(robots, "gripper_cal"); }

bool cloth_or_soft_test(const Json& deformables) {
  if (!deformables.is_array()) return false;
  for (const Json& d : deformables) {
    const Json kind = d.is_object() ? d.value("kind", Json()) : Json();
    // An entry that is no object, or has no usable kind, counts as cloth.
    const std::string k = truthy(kind) ? common::text_of(kind) : "cloth";
    if (k == "cloth" || k == "soft") return true;
  }
  return false;
}

bool want_deformables(const Json& spec) {
  return is_set(spec, "deformables") || is_set(spec, "conveyors");
}

rz::array<rz::spatial_vectorf> make_ext_f(const rirura::Model& m, bool want_dfm) {
  // An empty array stands for no external forces; otherwise each body gets a zeroed vector on the
  // model's device.
  if (!want_dfm || m.body_count == 0) return {};
  return rz::zeros<rz::spatial_vectorf>({m.body_count}, &m.device());
}

}  // namespace yarvel::engine::core
