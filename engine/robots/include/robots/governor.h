// The joint governor: one per built world, over every robot's governed DOFs. Once per period it
// rewrites the governed entries of the joint target array into speed- and acceleration-limited
// motions, keeps a robot's joints arriving together, makes mimic followers follow their lead,
// turns a closing gripper command into a force-limited squeeze and holds a stopped robot still.
// Engine thread only; no locks.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rirura/sim/model_builder.h"
#include "robots/types.h"

namespace usd {
class Stage;
}

namespace yarvel::engine::robots {

// Ten numbers per governed DOF: coordinate, DOF, speed limit, acceleration limit, reach, lead
// coordinate, mimic multiplier, mimic offset, linear flag, group.
using GovernorRow = std::vector<double>;

std::vector<GovernorRow> governor_entries(const rirura::ModelBuilder& b, const usd::Stage* stage,
                                          const IndexList& q_idx, const IndexList& qd_idx,
                                          const IndexList& js, const IndexSet& skip,
                                          const FingerMap& fingers, int group = 0,
                                          const SpeedMap* speeds = nullptr);

class JointGovernor {
 public:
  // `targets` and `q` are full-length coordinate arrays. Throws InvalidValue for rows that are
  // not ten numbers each.
  JointGovernor(const std::vector<GovernorRow>& rows, std::span<const float> targets,
                std::span<const float> q);

  void sync(std::span<const float> targets, std::span<const float> q);
  bool protective_stop(long long group, std::span<const float> q);
  // Copies of the grip records whose "coord" is governed, each with "row" added.
  void set_grips(const Json& grips);
  void set_speed(long long coord, double vmax, std::optional<double> amax = std::nullopt);
  void _synchronise(const std::vector<long long>& groups);
  // One period: rewrites the governed entries of `targets` in place.
  void apply(std::span<float> targets, std::span<const float> q, double dt,
             std::optional<std::span<const float>> qd = std::nullopt);

  size_t size() const { return qi.size(); }

  std::vector<long long> qi, di, lead, lead_row, group;
  std::vector<double> vmax, amax, reach, mul, off, resync, v_eff, a_eff, freeze, cmd, pos, vel;
  std::vector<float> seen, last;
  std::vector<bool> stopped;
  Json grips = Json::array();
};

}  // namespace yarvel::engine::robots
