#pragma once
// What a policy trained in Isaac Lab observes and how its actions become joint targets: the
// robot state a recipe policy step builds, and the recipe's observation and action terms. The
// terms themselves come from the training-task playback, which hands the policy controller a
// builder for them; this studio has none yet.

#include <QJsonObject>
#include <QString>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace yarvel::app::world {

// One robot's state as a recipe observes it; velocities in the world frame, joints in policy
// order, quaternions x, y, z, w.
struct IsaacLabState {
  std::array<float, 3> rootPos{0, 0, 0};
  std::array<float, 4> rootQuat{0, 0, 0, 1};
  std::array<float, 3> rootLinVelW{0, 0, 0};
  std::array<float, 3> rootAngVelW{0, 0, 0};
  std::vector<float> jointPos;
  std::vector<float> jointVel;
  std::array<float, 3> command{0, 0, 0};
  float timeS = 0;
  std::vector<float> heightScan;
  // The world position of a body, none when the world cannot pose it.
  std::function<std::optional<std::array<float, 3>>(int64_t)> bodyPosition;
  std::optional<std::set<int64_t>> contactingBodies;
  float floorZ = 0;
};

// A recipe's observation terms, with their per-term history.
class IsaacLabObservation {
 public:
  virtual ~IsaacLabObservation() = default;
  virtual int64_t size() const = 0;
  virtual std::vector<QString> termNames() const = 0;
  // The observation vector; throws for a term the state cannot give.
  virtual std::vector<float> observe(const IsaacLabState& state,
                                     const std::vector<float>& lastAction) = 0;
  // Every term's history and delay buffers emptied.
  virtual void clearHistory() = 0;
};

// A recipe's action terms.
class IsaacLabActions {
 public:
  struct Targets {
    std::vector<int64_t> ids;  // driven-joint numbers
    std::vector<float> targets;
  };
  virtual ~IsaacLabActions() = default;
  virtual int64_t dim() const = 0;
  // Clamped to the recipe's raw action clip when it has one.
  virtual std::vector<float> clipRaw(std::vector<float> actions) const = 0;
  virtual Targets process(const std::vector<float>& actions,
                          const std::vector<float>& jointPos) const = 0;
};

struct IsaacLabTerms {
  std::shared_ptr<IsaacLabObservation> observation;
  std::shared_ptr<IsaacLabActions> actions;
};

// Builds a recipe's terms for a robot with these default joint positions and scan rays; throws
// with a readable sentence for a term it cannot build.
using IsaacLabTermBuilder = std::function<IsaacLabTerms(
    const QJsonObject& recipe, const std::vector<float>& defaultJointPos, int64_t scanRays)>;

}  // namespace yarvel::app::world
