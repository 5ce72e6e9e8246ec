// Plays action chunks over simulation time as joint targets of one scene robot. The scene's
// physics step reads jointTargets on its own thread; the client's session hands chunks in.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/remote_policy/ndarray.h"
#include "app/remote_policy/observation.h"

namespace yarvel::app::remote_policy {

class ActionChunkPlayer {
 public:
  // Starts `rows` at simulation time `at`; returns the rows of the previous chunk reached then.
  int play(const Rows& rows, double hz, double at);
  // The row to apply at `at`, interpolated between neighbouring rows; absent before any chunk.
  std::optional<std::vector<float>> target(double at);
  // Rows still to play at `at` (0 when none are stored).
  double remaining(double at);
  void clear();
  bool empty();

 private:
  int steps(double at) const;  // under lock_

  std::mutex lock_;
  Rows actions_;
  double startTime_ = 0;
  double hz_ = 10;
  std::optional<std::vector<float>> held_;
  int offset_ = 0;
};

enum class ActionSpace { jointTargets, jointDeltas, jointVelocities, velocityCommand };
std::optional<ActionSpace> actionSpace(const std::string& text);

// The scene's callbacks through which a client reads its robot. They are called from the
// session's worker thread and must be safe there.
struct RemotePolicyHooks {
  std::function<std::optional<RemotePolicyMessage::Robot>()> robot;
  std::function<std::vector<std::string>()> jointNames;
  std::function<std::vector<int>()> qIndex;
  std::function<std::vector<float>()> currentQ;
  std::function<std::optional<RemotePolicyMessage::Proprio>()> proprio;
  std::function<double()> simTime;
  std::function<std::optional<QByteArray>(int w, int h)> cameraJPEG;
  double controlHz = 50;
  std::function<std::vector<std::optional<std::pair<float, float>>>()> jointLimits;
  // The robot and world identity; absent while the robot rebuilds or after it was removed.
  std::function<std::optional<std::pair<QString, QString>>()> sceneBinding;
};

class RemoteDrive {
 public:
  struct Targets {
    std::vector<int> indices;
    std::vector<float> values;
  };

  ActionChunkPlayer& player() { return player_; }
  void reset();
  // Joint targets at simulation time `at`, one per driven column; absent with no chunk.
  std::optional<Targets> jointTargets(double at);
  // The first three values of the current row for a velocity-command drive.
  std::optional<std::vector<float>> velocityCommand(double at);
  // Maps the policy's action columns (or the robot's joints) onto the world's joint indices.
  void configure(const std::vector<std::string>& policyJointNames, const std::string& actionSpaceText,
                 const RemotePolicyHooks& hooks);
  Rows integrateVelocities(const Rows& rows, double hz, const RemotePolicyHooks& hooks);
  void setHasChunk();
  bool hasChunk();
  ActionSpace space();

 private:
  std::mutex lock_;
  ActionChunkPlayer player_;
  ActionSpace space_ = ActionSpace::jointTargets;
  std::vector<int> map_;
  std::vector<float> deltaBase_;
  std::vector<std::optional<std::pair<float, float>>> limits_;
  bool hasChunk_ = false;
};

// The note on a first chunk whose row length differs from the robot's joint count.
std::optional<std::string> jointCountNote(std::size_t valuesPerRow, std::size_t joints);

}  // namespace yarvel::app::remote_policy
