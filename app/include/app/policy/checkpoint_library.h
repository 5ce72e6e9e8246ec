#pragma once
// The checkpoints the studio can run on its catalogue robots: the trained policies shipped with
// the bundle, and the one chosen for each robot model.

#include <QString>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "app/engine_host/engine_robot_spec.h"
#include "app/engine_host/policy_spec.h"
#include "app/policy/checkpoint.h"
#include "app/scene/scene_robot.h"

namespace yarvel::app::policy {

class CheckpointLibrary {
 public:
  CheckpointLibrary() = default;
  // `library`: the bundle's robot library folder, where bundled robots' files lie.
  CheckpointLibrary(std::vector<engine_host::EngineRobotSpec> robots,
                    std::vector<engine_host::PolicySpec> policies,
                    std::optional<std::filesystem::path> library);

  // Per robot in catalogue order: its catalogue policies, defaults first, then the policy its
  // own entry names (identified by the robot's id).
  std::vector<Checkpoint> pretrained() const;
  // The checkpoint chosen for the model when it is still one of the model's, else the model's
  // first pretrained checkpoint; none for a model without checkpoints.
  std::optional<Checkpoint> active(const QString& model) const;
  // Records the model's choice; none forgets it.
  void setActive(const std::optional<Checkpoint>& checkpoint, const QString& model);
  // Without a policy choice the model's active checkpoint; "none" runs nothing; else the
  // model's checkpoint with that id, or nothing when it has none.
  std::optional<Checkpoint> policy(const scene::SceneRobot& robot) const;
  // Whether the task checkpoint at `path` may be opened: one downloaded for another account may
  // not. The library keeps no downloaded checkpoints, so every path lies outside their folder.
  bool mayOpenTask(const QString& path) const;
  // Whether the signed-in account may run the checkpoint: a downloaded one only when the
  // account's downloads list it with the same graph file. The library keeps no downloaded
  // checkpoints and has no signed-in account, so no downloaded checkpoint may run.
  bool mayUse(const Checkpoint& checkpoint) const;

 private:
  std::vector<Checkpoint> checkpoints(const engine_host::EngineRobotSpec& robot) const;
  // The catalogue entry a model name stands for.
  std::optional<engine_host::EngineRobotSpec> model(const QString& name) const;

  std::vector<engine_host::EngineRobotSpec> robots_;
  std::vector<engine_host::PolicySpec> policies_;
  std::optional<std::filesystem::path> library_;
  // Checkpoint id by catalogue robot id.
  std::map<QString, QString> chosen_;
};

}  // namespace yarvel::app::policy
