/*
 * Applies a requested grip force and speed to one robot that has a gripper calibration. set_grip
 * checks the robot and its calibration before it writes anything, then fits each value to the
 * range in the calibration's spec. The results go into the robot's gripper record, the grips it
 * owns and, if there is one, the governor. The reply carries the gripper record and a note for
 * each value that had to be changed.
 */
#include "core/grip_setting.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "base/python_text.h"
#include "common/json_helpers.h"
#include "core/command_errors.h"
#include "robots/calibration.h"
#include "common/python_numbers.h"
#include "common/text.h"

namespace yarvel::engine::core {

using Json = nlohmann::ordered_json;

namespace {

// Six significant digits keep the notes short: 0.123456789 prints as 0.123457.
std::string g6(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

// The stored range as the interpreter prints a list: integers bare, reals in repr form.
std::string range_text(const Json& rng) {
  if (!rng.is_array()) return rng.is_null() ? "None" : rng.dump();
  std::string out = "[";
  for (size_t i = 0; i < rng.size(); ++i) {
    if (i) out += ", ";
    out += rng[i].is_number_float() ? python_text::float_repr(rng[i].get<double>()) : rng[i].dump();
  }
  return out + "]";
}

// The applied value and, when clamping moved it, the note about it.
double clamped(const Json& requested, const Json& spec, const char* range_key, const char* what,
               const char* unit, const Json& gripper, Json& notes) {
  const double want = common::python_float(requested);
  const Json rng = spec.value(range_key, Json());
  const double got = robots::clamp_spec(want, rng);
  // Differences up to 1e-9 pass as rounding. A force of 300 with the range [20, 235] is applied as
  // 235 and noted.
  if (std::fabs(got - want) > 1e-9)
    notes.push_back(std::string(what) + " " + g6(want) + " " + unit + " is outside the " +
                    common::text_of(gripper.at("name")) + "'s " + range_text(rng) + " " + unit + ": " +
                    g6(got) + " " + unit);
  return got;
}

}  // namespace

Json set_grip(const Json& request, Json& robots, Json& grips, robots::JointGovernor* governor) {
  // A request that names no robot means robot 0.
  const long long r = request.contains("robot") ? common::python_int(request["robot"]) : 0;
  if (r < 0 || r >= (long long)robots.size()) throw InvalidRequest("no robot " + std::to_string(r));
  Json& robot = robots[size_t(r)];
  Json& ranges = robot.at("ranges");
  if (!common::is_set(ranges, "gripper_cal"))
    throw InvalidRequest(common::text_of(robot.at("name")) + " is not a calibrated gripper");
  const Json& cal = ranges["gripper_cal"];
  const Json spec = common::is_set(cal, "spec") ? cal["spec"] : Json::object();
  Json& g = ranges.at("gripper");
  Json notes = Json::array();
  auto owned = [&](const Json& grip) { return common::python_int(grip.at("robot")) == r; };

  // A missing or null force leaves the current one in place; speed is handled the same way.
  if (request.contains("force") && !request["force"].is_null()) {
    const double f = clamped(request["force"], spec, "force_n", "force", "N", g, notes);
    g["force_n"] = f;
    for (Json& grip : grips)
      if (owned(grip)) grip["force"] = f;
  }
  if (request.contains("speed") && !request["speed"].is_null()) {
    const double s = clamped(request["speed"], spec, "speed_m_s", "speed", "m/s", g, notes);
    g["speed_m_s"] = s;
    if (governor)
      for (const Json& grip : grips) {
        if (!owned(grip)) continue;
        // Two fingers moving by themselves share the closing speed, so 0.1 m/s becomes 0.05 for
        // each. Otherwise the largest gap lever converts the gap's speed into the coordinate's.
        const double v = common::truthy(grip.value("per_finger", Json())) ? s / 2.0 : s / robots::gap_lever_max(cal);
        governor->set_speed(common::python_int(grip.at("coord")), v);
      }
  }
  // This follows the force update above, so the governor gets the grips with their new forces.
  if (governor) governor->set_grips(grips);
  return {{"ok", true}, {"gripper", g}, {"notes", notes}};
}

}  // namespace yarvel::engine::core
