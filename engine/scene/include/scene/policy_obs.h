// How a policy's observation vector is laid out for one robot: the layout's name, its length and
// the height-scan settings bound to one of the robot's bodies.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "rirura/sim/model_builder.h"

namespace yarvel::engine::scene {

using Json = nlohmann::ordered_json;

// The default height-scan settings.
Json HEIGHT_SCAN();
// The number of samples of the scan grid of `hs` merged over HEIGHT_SCAN (187 without settings).
long long height_scan_size(const Json& hs = Json());

struct ObsSize {
  std::string layout;
  long long size = 0;
  std::optional<Json> height_scan;
};
// The layout and length for `n` policy joints; refuses a recipe's term layout, whose recipes are
// not part of this engine build.
ObsSize policy_obs_size(const Json& cfg, long long n);

// {layout, size} and, with a height scan, its settings bound to the robot's bodies b0 … end.
Json _policy_obs(const Json& cfg, long long n, const rirura::ModelBuilder& b, int b0);

}  // namespace yarvel::engine::scene
