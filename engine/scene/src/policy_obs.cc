/*
 * Works out the size and layout of a policy's observation vector and, where it holds a height
 * scan, the scan's settings for one robot. policy_obs_size decides between the plain and the
 * height-scan layout from the config alone; _policy_obs then ties the scan to a body in the
 * builder, so that robot's bodies must have been added before.
 */
#include "scene/policy_obs.h"

#include <cmath>
#include <vector>

#include "common/json_helpers.h"
#include "core/engine_constants.h"
#include "scene/errors.h"
#include "scene/robot_entries.h"
#include "spec_values.h"

namespace yarvel::engine::scene {

namespace {

// Anything but an object, null included, leaves the defaults whole.
Json merged(const Json& hs) {
  Json out = HEIGHT_SCAN();
  if (hs.is_object())
    for (const auto& [k, v] : hs.items()) out[k] = v;
  return out;
}

// Samples along one axis: -extent/2 + i·res below extent/2 + 1e-9.
long long axis_count(const Json& hs, size_t axis) {
  const double res = number(required(hs, "resolution"), "resolution");
  const Json& size = required(hs, "size");
  if (!size.is_array() || size.size() <= axis) throw MissingKey(std::to_string(axis));
  const double extent = number(size[axis], "size");
  // Extent 1.6 at resolution 0.1 gives a quotient just over 16, so ceil yields 17 samples, both
  // ends included. A negative extent yields 0.
  return std::max(0LL, (long long)std::ceil((extent + 1e-9) / res));
}

long long declared_observations(const Json& cfg) {
  const Json v = cfg.value("num_observations", Json());
  return common::truthy(v) ? integer(v, "num_observations") : 0;
}

}  // namespace

Json HEIGHT_SCAN() {
  return Json{
      {"size", {1.6, 1.0}}, {"resolution", 0.1}, {"offset", 0.5}, {"clip", 1.0}, {"ray_z", 20.0}};
}

long long height_scan_size(const Json& hs) {
  const Json s = merged(hs);
  // The defaults give 17 * 11 = 187 rays.
  return axis_count(s, 0) * axis_count(s, 1);
}

ObsSize policy_obs_size(const Json& cfg, long long n) {
  const Json recipe = cfg.value("recipe", Json());
  if (recipe.is_object() && common::truthy(recipe.value("observations", Json())))
    throw InvalidValue("recipe observation layouts are not available in this engine build");
  const Json hs = cfg.value("height_scan", Json());
  const long long plain = 12 + 3 * n;
  // A config may imply the scan by its size alone: with n = 12 plain is 48, so 235 declared
  // observations mean the 187 default rays are included.
  if (!hs.is_null() || declared_observations(cfg) == plain + height_scan_size()) {
    const Json settings = merged(hs);
    return {std::string(core::OBS_LAYOUT_HEIGHTSCAN), plain + height_scan_size(settings), settings};
  }
  return {std::string(core::OBS_LAYOUT), plain, std::nullopt};
}

Json _policy_obs(const Json& cfg, long long n, const rirura::ModelBuilder& b, int b0) {
  const ObsSize obs = policy_obs_size(cfg, n);
  Json out{{"layout", obs.layout}, {"size", obs.size}};
  if (!obs.height_scan || obs.height_scan->empty()) return out;
  const std::vector<std::string> names = _body_names(b, b0, b.body_count());
  const Json wanted = obs.height_scan->value("body", Json());
  // With no match k stays 0, the robot's first body.
  size_t k = 0;
  for (size_t i = 0; i < names.size(); ++i)
    if (wanted == names[i]) {
      k = i;
      break;
    }
  Json hs = *obs.height_scan;
  // The config's body is a name; the record's is a builder index, b0 + k.
  hs.erase("body");
  const long long rays = height_scan_size(hs), nx = axis_count(hs, 0);
  hs["body"] = b0 + int(k);
  hs["body_name"] = names.empty() ? Json() : Json(names[k]);
  hs["rays"] = rays;
  hs["nx"] = nx;
  out["height_scan"] = hs;
  return out;
}

}  // namespace yarvel::engine::scene
