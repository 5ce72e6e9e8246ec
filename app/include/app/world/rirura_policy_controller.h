#pragma once
// Runs one robot's trained locomotion policy on this machine, for a world that offers it a
// policy (an engine world's robot, or robot 0 of a native-replay world). Construction checks
// that the runner, the robot and the policy description agree and sizes the observation,
// action and target vectors; the world is passed to every operation, never kept.
//
// Observation widths (n driven joints): 3n + 12 for "rirura_locomotion" and for a policy
// without observation settings; 3n + 12 + rays for "rirura_locomotion_heightscan"; the
// recipe's width for "isaaclab_terms". One thread at a time uses a controller.

#include <QString>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "app/policy/policy_inference.h"
#include "app/world/isaac_lab_terms.h"
#include "app/world/rirura_policy_host.h"
#include "app/world/robot_info.h"

namespace yarvel::app::world {

class RiruraEngineWorld;
class RiruraNativeWorld;

class RiruraPolicyController {
 public:
  struct ObsScale {
    float linVel = 1;
    float angVel = 1;
    float gravity = 1;
    std::vector<float> command{1, 1, 1};
    float jointPos = 1;
    float jointVel = 1;
  };

  // The observation layouts the controller builds.
  static const std::set<QString>& layouts();

  // Throws MuJoCoWorld::LoadError with the sentence of the first check that fails. A recipe
  // policy's terms come from `recipeTerms`; without it a recipe policy is refused.
  RiruraPolicyController(std::shared_ptr<policy::PolicyInference> runner,
                         const RiruraPolicyHost& world, int robot,
                         const IsaacLabTermBuilder& recipeTerms = {});

  // The operator's command clamped to `commandMax` when it holds exactly three limits.
  std::array<float, 3> effectiveCommand() const;

  // What one policy step reads of the world: its joint coordinates and velocities, the boxes a
  // height scan measures against, and the robot bodies in contact (none: the world cannot tell).
  struct RobotState {
    std::vector<float> q;
    std::vector<float> qd;
    std::vector<info::ScanCollider> colliders;
    std::function<std::optional<std::set<int64_t>>()> contacts;
  };
  // One policy period before the world's own step: observation, runner call, joint targets handed
  // to the world. A runner that fails leaves that period's actions as they were; a recipe
  // observation that fails or has the wrong width skips the period.
  void act(RiruraEngineWorld& world);
  void act(RiruraNativeWorld& world);
  void act(const RobotState& state, RiruraPolicyHost& world);
  // Back to the start: no previous action, the world's initial targets, no recipe history.
  void reset(const RiruraPolicyHost& world);

  // Height samples around the scan body, one per grid point: its height above the floor or the
  // highest box under the point (boxes reaching above the scan start ignored), less the offset,
  // clamped to the clip. Only the body's heading turns the grid.
  static std::vector<float> computeHeightScan(
      const info::HeightScan& settings, const std::vector<std::pair<float, float>>& grid,
      const Pose& body, const std::vector<info::ScanCollider>& colliders,
      const std::function<std::optional<Pose>(int64_t)>& pose);

  // The operator's command (vx m/s, vy m/s, yaw rate rad/s), written by the scene controller.
  std::array<float, 3> command{0, 0, 0};
  double lastPolicyMicros = 0;

  const SceneFile::Policy& policy() const { return policy_; }
  const std::vector<float>& obs() const { return obs_; }
  const std::vector<float>& action() const { return action_; }
  const std::vector<float>& prev() const { return prev_; }
  // The action to feed back next, as a rebuild carries it over.
  void setPrev(std::vector<float> prev) { prev_ = std::move(prev); }
  const std::vector<float>& targets() const { return targets_; }
  const std::vector<int64_t>& qIndex() const { return qIndex_; }
  const std::vector<int64_t>& qdIndex() const { return qdIndex_; }
  const ObsScale& obsScale() const { return obsScale_; }
  const std::optional<float>& obsClip() const { return obsClip_; }
  const std::optional<float>& actionClip() const { return actionClip_; }
  const std::optional<info::HeightScan>& heightScan() const { return heightScan_; }
  const std::vector<std::pair<float, float>>& scanGrid() const { return scanGrid_; }
  const std::vector<float>& lastScan() const { return lastScan_; }
  // Seconds per recipe step, and the recipe steps since the last reset.
  float recipeDt() const { return recipeDt_; }
  int64_t recipeSteps() const { return recipeSteps_; }

 private:
  void actRecipe(const RobotState& state, RiruraPolicyHost& world);
  IsaacLabState recipeState(const RobotState& state, const RiruraPolicyHost& world);
  // Samples the ground around the scan body, else around the base, into `lastScan`.
  void scan(const RobotState& state, const RiruraPolicyHost& world);
  // The timed runner call; a failure keeps the actions the runner left.
  void callRunner();
  // The targets of the driven joints, handed to the world.
  void publishTargets(RiruraPolicyHost& world) const;

  std::shared_ptr<policy::PolicyInference> runner_;
  SceneFile::Policy policy_;
  std::vector<float> obs_;
  std::vector<float> action_;
  std::vector<float> prev_;
  std::vector<float> targets_;
  std::vector<int64_t> qIndex_;
  std::vector<int64_t> qdIndex_;
  ObsScale obsScale_;
  std::optional<float> obsClip_;
  std::optional<float> actionClip_;
  std::shared_ptr<IsaacLabObservation> recipeObs_;
  std::shared_ptr<IsaacLabActions> recipeActions_;
  float recipeDt_ = 0.02F;
  int64_t recipeSteps_ = 0;
  std::optional<std::vector<float>> commandMax_;
  std::optional<info::HeightScan> heightScan_;
  std::vector<std::pair<float, float>> scanGrid_;
  std::vector<float> lastScan_;
};

}  // namespace yarvel::app::world
