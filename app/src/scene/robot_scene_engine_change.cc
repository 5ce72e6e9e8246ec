// What a change of the scene's engine world ends: a paused step still under way, and the remote
// policy sessions bound to the old robots and joint mapping, whose robots are held where they
// stand.
#include "app/engine_host/engine_thread.h"
#include "app/scene/robot_scene.h"

namespace yarvel::app::scene {

using StatusKind = remote_policy::RemotePolicyClientModel::StatusKind;

void RobotScene::setEngine(std::shared_ptr<world::RiruraEngineWorld> world) {
  const bool changed = world != engine_;
  engine_ = std::move(world);
  if (!changed) return;
  if (pausedStep_) {
    pausedStep_->interruptUnfinished(
        QStringLiteral("The simulation scene changed during stepping."));
  }
  invalidateRemotePoliciesForSceneChange();
}

void RobotScene::invalidateRemotePoliciesForSceneChange() {
  const std::vector<world::info::RobotInfo> engineRobots =
      engine_ ? engine_->robots() : std::vector<world::info::RobotInfo>{};
  std::vector<size_t> held;
  bool stopped = false;
  for (auto& [robot, client] : remotePolicies_) {
    const StatusKind kind = client->status().kind;
    // A session that already ended has nothing left to stop.
    if (kind == StatusKind::idle || kind == StatusKind::disconnected) continue;
    stopped = true;
    client->disconnectClient();
    client->setStatus({StatusKind::disconnected,
                       "The scene changed. Reconnect to refresh the robot and joint mapping."});
    setCommand({0, 0, 0}, robot, false);
    wheelCommand_[robot] = {0, 0, 0};
    if (robot < 0 || robot >= static_cast<int>(robots_.size())) continue;
    for (size_t i = 0; i < engineRobots.size(); ++i) {
      if (engineRobots[i].name == robots_[static_cast<size_t>(robot)].name) {
        held.push_back(i);
        break;
      }
    }
  }
  const auto access = engineAccess();
  if (engine_ && access && !held.empty()) {
    // Each robot keeps its current pose: its joint targets become its joint coordinates.
    access->thread->enqueue([world = engine_, engineRobots, held] {
      const std::vector<float> q = world->jointQ();
      std::vector<int64_t> indices;
      std::vector<float> values;
      for (const size_t robot : held) {
        for (const int64_t i : engineRobots[robot].q_index) {
          if (i < 0 || i >= static_cast<int64_t>(q.size())) continue;
          indices.push_back(i);
          values.push_back(q[static_cast<size_t>(i)]);
        }
      }
      world->setTargets(indices, values);
    });
  }
  if (stopped) {
    buildNotice_ = QStringLiteral(
        "Remote control stopped because the scene changed. Reconnect to refresh the robot and "
        "joint mapping.");
    emit engineStateChanged();
  }
}

}  // namespace yarvel::app::scene
