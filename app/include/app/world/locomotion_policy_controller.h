// Drives a legged robot of the direct MuJoCo world with a trained walking policy that follows a
// three-component driving command. Before every MuJoCo step the world's pre-step hook gives it a
// turn; on every `decimation`-th step it builds the observation from the MuJoCo state, runs the
// policy once and writes joint position targets into the first `nj` controls.
//
// Model layout relied on: qpos = free joint (7) then the nj policy joints; qvel = free joint (6)
// then their velocities; the first nj actuators are position actuators of those joints; body 1
// is the base. Main thread only.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "app/policy/policy_inference.h"
#include "app/world/mujoco_world.h"

namespace yarvel::app::world {

// init.json that does not decode, or that disagrees with the policy or the model.
class PolicyControllerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class LocomotionPolicyController {
 public:
  struct Config {
    struct Reference {
      std::vector<std::vector<float>> obs_first3;
      std::vector<std::vector<float>> act_first3;
      std::vector<double> rirura_final_base;
      double seconds = 0;
    };
    double timestep = 0;
    std::int64_t decimation = 1;
    float action_scale = 1;
    std::vector<double> default_joint_pos;
    std::vector<double> init_qpos;
    std::optional<std::vector<float>> command;
    std::optional<Reference> reference;

    // PolicyControllerError naming the file and key path.
    static Config load(const std::filesystem::path& configURL);
  };

  // Refuses a policy whose widths are not 12 + 3 × nj in and nj out, a decimation below 1 and an
  // init_qpos shorter than 7 + nj.
  LocomotionPolicyController(std::shared_ptr<policy::PolicyInference> runner,
                             const std::filesystem::path& configURL);

  // The whole MuJoCo state back to the configuration's; refuses a model too small for it.
  void reset(MuJoCoWorld& world);
  // Only the robot back: its free joint and joints, at rest; the rest of the scene untouched.
  void resetRobot(MuJoCoWorld& world);
  // One policy evaluation and control write; the runner's failure leaves the controls alone.
  void policyStep(MuJoCoWorld& world);
  void computeObservation(const MuJoCoWorld& world);
  // The pre-step turn: a policy step on every decimation-th call, failures dropped.
  void beforeStep(MuJoCoWorld& world);
  // A pre-step hook that holds the controller weakly.
  static std::function<void(MuJoCoWorld&)> hook(const std::weak_ptr<LocomotionPolicyController>& controller);

  std::array<float, 3> command{0, 0, 0};
  const Config& config() const { return config_; }
  const std::vector<float>& obs() const { return obs_; }
  const std::vector<float>& action() const { return action_; }
  const std::vector<float>& prevAction() const { return prevAction_; }
  std::int64_t counter() const { return counter_; }
  int nj() const { return nj_; }
  double lastPolicyMicros() const { return lastPolicyMicros_; }
  policy::PolicyInference& runner() const { return *runner_; }

 private:
  void check_model(const MuJoCoWorld& world) const;

  std::shared_ptr<policy::PolicyInference> runner_;
  Config config_;
  double lastPolicyMicros_ = 0;
  std::vector<float> obs_, action_, prevAction_;
  std::int64_t counter_ = 0;
  int nj_ = 0;
  static constexpr int kRootBody = 1;
};

}  // namespace yarvel::app::world
