// A plain-text trace of what moves in a running world: once per simulated second (every EVERY
// periods) the placed objects, the scene's objects and the free-floating robots are compared
// with the pose at which each was last reported, and a "[motion] " line goes to standard error
// for each that moved more than MOVE_MM, turned more than TURN_DEG or whose pose is not finite.
// Engine thread only.
#pragma once

#include <array>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ruzu/native/transform.h"

namespace yarvel::engine::core {

// True unless YARVEL_MOTION_LOG is exactly "0"; read once, when the engine module loads.
bool MOTION_LOG();

class MotionLog {
 public:
  using Json = nlohmann::ordered_json;
  using Pose = std::array<double, 7>;

  static constexpr int EVERY = 50;
  static constexpr double MOVE_MM = 1.0;
  static constexpr double TURN_DEG = 0.5;
  static constexpr int MAX_LINES = 12;

  // Tracks the first body of each object record with bodies (labelled by its "prop", else the
  // file stem of its "usd" or "name", else "object") and the base of each floating robot record
  // ("robot " + name).
  MotionLog(const Json& objects, const Json& scene_objects, const Json& robots);

  // One period; every EVERY-th call compares the poses and prints. A pose that cannot be read
  // (a body beyond `body_q`) skips the check silently.
  void tick(std::span<const rz::transformf> body_q);

  std::vector<std::pair<std::string, int>> items;
  int n = 0;
  double t = 0.0;
  std::optional<std::map<int, Pose>> last;
};

}  // namespace yarvel::engine::core
