#pragma once
// What a world offers the on-device policy controller: the robot's recorded joint targets, its
// policy configuration, body poses for the height scan, and the write of new joint targets.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "app/world/scene_file.h"

namespace yarvel::app::world {

// A body or node pose: position x, y, z (metres) and rotation quaternion x, y, z, w.
struct Pose {
  std::array<float, 3> position{0, 0, 0};
  std::array<float, 4> rotation{0, 0, 0, 1};
  bool operator==(const Pose&) const = default;
};

class RiruraPolicyHost {
 public:
  virtual ~RiruraPolicyHost() = default;
  virtual std::vector<float> initialTargets() const = 0;
  virtual std::optional<SceneFile::Policy> policyConfig(int robot) const = 0;
  virtual std::optional<Pose> scanBodyPose(int64_t body) const = 0;
  // Writes joint targets: the value at each index of the list.
  virtual void setTargets(const std::vector<int64_t>& indices,
                          const std::vector<float>& values) = 0;
};

}  // namespace yarvel::app::world
