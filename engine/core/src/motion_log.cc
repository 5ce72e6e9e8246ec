/*
 * Logs how far tracked bodies have moved. The constructor collects pairs of label and body index
 * from the objects, scene objects and floating robots; tick counts control periods and looks at
 * the poses on each EVERY-th call. Each body is compared with the pose it was last reported at,
 * not with the previous sample, so slow drift adds up until it passes a threshold.
 */
#include "core/motion_log.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numbers>

#include "common/json_helpers.h"
#include "common/python_numbers.h"
#include "common/text.h"
#include "core/engine_constants.h"
#include "yarvel/engine_log.h"

namespace yarvel::engine::core {

namespace {

using Json = MotionLog::Json;

using common::text_of;

// The file stem of the last path component: /assets/props/mug_01.usd gives mug_01.
std::string stem_of(const std::string& text) {
  return std::filesystem::path(text).filename().stem().string();
}

// Tries prop first and uses it whole, then the file stem of usd, then that of name, and ends with
// "object".
std::string object_label(const Json& record) {
  if (common::is_set(record, "prop")) return text_of(record["prop"]);
  for (const char* key : {"usd", "name"})
    if (common::is_set(record, key)) return stem_of(text_of(record[key]));
  return "object";
}

std::string format(const char* spec, double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, spec, value);
  return buf;
}

}  // namespace

bool MOTION_LOG() {
  // Read once per process. The log is on unless the variable is exactly "0", so an unset or empty
  // one leaves it on.
  static const bool on = [] {
    const char* v = std::getenv("YARVEL_MOTION_LOG");
    return v == nullptr || std::string(v) != "0";
  }();
  return on;
}

MotionLog::MotionLog(const Json& objects, const Json& scene_objects, const Json& robots) {
  for (const Json* list : {&objects, &scene_objects}) {
    if (!list->is_array()) continue;
    for (const Json& record : *list) {
      if (!common::is_set(record, "bodies")) continue;
      items.emplace_back(object_label(record), int(common::python_int(record["bodies"][0])));
    }
  }
  if (robots.is_array())
    for (const Json& record : robots) {
      if (!common::is_set(record, "floating")) continue;
      items.emplace_back("robot " + text_of(record.value("name", Json())),
                         int(common::python_int(record.at("ranges").at("bodies").at(0))));
    }
}

void MotionLog::tick(std::span<const rz::transformf> body_q) {
  ++n;
  if (n % EVERY != 0 || items.empty()) return;
  t = n * PERIOD_DT;
  std::map<int, Pose> now;
  for (const auto& [label, index] : items) {
    // One index out of range drops the whole sample, so a stored sample holds a pose for every
    // item.
    if (index < 0 || size_t(index) >= body_q.size()) return;
    const rz::transformf& q = body_q[size_t(index)];
    Pose p;
    for (unsigned k = 0; k < 7; ++k) p[k] = double(q[k]);
    now[index] = p;
  }
  // The first sample only sets the baseline and logs nothing.
  if (!last) {
    last = std::move(now);
    return;
  }
  std::vector<std::string> lines;
  for (const auto& [label, index] : items) {
    // With a 5 mm threshold, a body creeping 2 mm per sample is reported on the third sample, at 6
    // mm, and measured from there afterwards.
    const Pose& a = (*last)[index];
    const Pose& p = now[index];
    bool finite = true;
    for (double v : p) finite = finite && std::isfinite(v);
    if (!finite) {
      lines.push_back(label + " has non-finite pose (exploded)");
      (*last)[index] = p;
      continue;
    }
    // Scales by 1000 for millimetres: 0.012 becomes 12.
    const double d[3] = {(p[0] - a[0]) * 1000.0, (p[1] - a[1]) * 1000.0, (p[2] - a[2]) * 1000.0};
    // The absolute value is needed because q and -q are the same rotation. A dot of 0.9962 is a
    // half angle of about 5 degrees, so a turn of about 10.
    const double dot = std::abs(a[3] * p[3] + a[4] * p[4] + a[5] * p[5] + a[6] * p[6]);
    const double c = dot < 1.0 ? dot : 1.0;  // a NaN gives 1, a turn of 0
    const double turn = 2.0 * std::acos(c) * 180.0 / std::numbers::pi;
    const double dist = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    if (dist > MOVE_MM || turn > TURN_DEG) {
      lines.push_back(label + " moved " + format("%.1f", dist) + " mm (dx " + format("%+.1f", d[0]) +
                      " dy " + format("%+.1f", d[1]) + " dz " + format("%+.1f", d[2]) +
                      ") turned " + format("%.1f", turn) + " deg at (" + format("%.2f", p[0]) +
                      ", " + format("%.2f", p[1]) + ", " + format("%.2f", p[2]) + ")");
      (*last)[index] = p;
    }
  }
  const std::string prefix = "t=" + format("%.0f", t) + "s ";
  // Caps the lines per sample: 12 lines with a cap of 8 log 8 and then "... and 4 more".
  for (size_t i = 0; i < lines.size() && i < size_t(MAX_LINES); ++i)
    engine_log::note("motion", prefix + lines[i]);
  if (lines.size() > size_t(MAX_LINES))
    engine_log::note("motion", prefix + "... and " + std::to_string(lines.size() - MAX_LINES) + " more");
}

}  // namespace yarvel::engine::core
