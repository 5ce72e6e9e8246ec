// The scene's navigation goals: each engine robot with an active goal is steered towards its
// position and heading by the drive command its policy or wheels follow, until the goal ends.
#include <QDateTime>
#include <algorithm>
#include <cmath>

#include "app/scene/robot_scene.h"

namespace yarvel::app::scene {
namespace {

using Command = std::array<float, 3>;

float wrapped(float angle) { return std::atan2(std::sin(angle), std::cos(angle)); }

// Turning in place by `angle`: proportional, at least 0.4 and at most 1 either way.
Command turnInPlace(float angle) {
  const float e = 1.5F * angle;
  float turn = e;
  if (e >= 1) {
    turn = 1;
  } else if (e < -1) {
    turn = -1;
  } else if (std::abs(e) < 0.4F) {
    turn = std::copysign(0.4F, angle);
  }
  return {0, 0, turn};
}

constexpr float kHeadingReached = 0.06F;  // radians, a heading-only goal
constexpr float kHeadingAtStop = 0.08F;   // radians, at the stop distance
constexpr qint64 kGoalTimeLimitMs = 60000;

}  // namespace

void RobotScene::steerGoals() {
  if (!engine_ || goals_.empty()) return;
  const size_t built = engine_->robots().size();
  const QDateTime now = QDateTime::currentDateTimeUtc();
  const std::map<int, SceneGoal> walked = goals_;
  for (const auto& [index, active] : walked) {
    if (active.outcome) continue;
    // A scripted run drives the robot to this goal itself.
    if (nativeMotionRun_ && nativeMotionRun_->contains(active.id)) continue;
    SceneGoal goal = active;
    if (index < 0 || static_cast<size_t>(index) >= built || !isMobile(index)) {
      goal.outcome = SceneGoal::Outcome::unavailable;
      goal.finishedSimTime = simTime_;
      goals_[index] = goal;
      continue;
    }
    const world::Pose pose = engine_->renderRobotPose(index);
    const auto [qx, qy, qz, qw] = pose.rotation;
    const float heading = std::atan2(2 * (qw * qz + qx * qy), 1 - 2 * (qy * qy + qz * qz));
    const float px = pose.position[0];
    const float py = pose.position[1];
    Command command{0, 0, 0};
    bool reached = false;
    if (!goal.x || !goal.y) {
      if (goal.yaw) {
        const float angle = wrapped(*goal.yaw - heading);
        reached = std::abs(angle) < kHeadingReached;
        if (!reached) command = turnInPlace(angle);
      }
    } else if (const float d = std::hypot(*goal.x - px, *goal.y - py); d > goal.stopDistance) {
      const float bearing = wrapped(std::atan2(*goal.y - py, *goal.x - px) - heading);
      const float ahead = std::max(std::cos(bearing), 0.0F);
      command = {ahead * ahead * std::min(0.9F * d, 0.8F), 0, std::clamp(2 * bearing, -1.0F, 1.0F)};
    } else if (goal.yaw && std::abs(wrapped(*goal.yaw - heading)) > kHeadingAtStop) {
      command = turnInPlace(wrapped(*goal.yaw - heading));
    } else {
      reached = true;
    }
    if (reached) {
      goal.outcome = SceneGoal::Outcome::reached;
    } else if (goal.started.msecsTo(now) > kGoalTimeLimitMs) {
      goal.outcome = SceneGoal::Outcome::timedOut;
    }
    if (goal.outcome) {
      goal.finishedSimTime = simTime_;
      command = {0, 0, 0};
    }
    goals_[index] = goal;
    storeCommand(command, index);
  }
}

void RobotScene::cancelGoal(int robot) {
  const auto goal = goals_.find(robot);
  if (goal == goals_.end()) return;
  if (nativeMotionRun_) {
    nativeMotionRun_->release(goal->second.id, QStringLiteral("stopped"), {0, 0, 0},
                              config_.clock());
  }
  goals_.erase(goal);
  storeCommand({0, 0, 0}, robot);
}

}  // namespace yarvel::app::scene
