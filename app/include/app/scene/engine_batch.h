#pragma once
// One batch of engine periods, run as one job on the engine thread. Before every period a
// scripted motion run gives its robots' commands, the on-device policies act, then the manual
// joint targets (read afresh from their box each period), the joint targets of remote clients
// and the wheel commands are written into the engine's arrays; then one period is stepped and
// the run sees the poses it led to. The batch holds copies of what it needs and never touches
// the scene controller.

#include <QString>
#include <QUuid>
#include <array>
#include <map>
#include <memory>
#include <optional>

#include "app/policy/native_motion_run.h"
#include "app/remote_policy/remote_drive.h"
#include "app/scene/frame_clock.h"
#include "app/scene/gpu_watchdog.h"
#include "app/scene/live_value.h"
#include "app/world/rirura_engine_world.h"
#include "app/world/rirura_policy_controller.h"

namespace yarvel::app::scene {

// Per robot index: joint coordinate index → target (radians or metres).
using ManualTargets = std::map<int, std::map<int, float>>;
using WheelCommands = std::map<int, std::array<float, 3>>;

// `current` moved towards `target` by at most `step` in each component.
std::array<float, 3> slewTowards(const std::array<float, 3>& current,
                                 const std::array<float, 3>& target, float step);

struct EngineBatch {
  std::shared_ptr<world::RiruraEngineWorld> engine;
  int periods = 0;
  double period = 0;
  // Simulated seconds when the batch starts; remote drives are sampled at the end of each period.
  double simTime = 0;
  std::map<int, std::shared_ptr<world::RiruraPolicyController>> policies;
  std::shared_ptr<const LiveValue<ManualTargets>> manualTargets;
  // The drives of the remote clients that drive their robot's joints, by robot index.
  std::map<int, std::shared_ptr<remote_policy::RemoteDrive>> jointDrives;
  // The wheel command of every wheeled robot for this batch, by robot index.
  WheelCommands wheels;
  // The scripted motion run of this engine, when one takes part; `dispatch` names this batch to
  // it, and it may start once `simClock` (simulated seconds since the last reset when the batch
  // starts) plus the periods stepped reach one second. Its clock is `uptime`.
  std::shared_ptr<policy::NativeMotionRun> motionRun;
  QUuid dispatch;
  double simClock = 0;
  FrameClock uptime;
  // Each policy controller's command when the batch was enqueued, by robot index: what a robot
  // the run does not command follows.
  std::map<int, std::array<float, 3>> commandsAtStart;
  // The wheel commands before this batch's slew, from which the run's commands slew.
  WheelCommands carriedWheels;
  // On the GPU the job is timed by `clock`. Under GPU pacing while playing: the periods the job may
  // add of its own, as far as the credit the wall clock gives since the batch was enqueued
  // allows, and what that credit is made of.
  int extra = 0;
  double accumulatorAfter = 0;
  double enqueuedAt = 0;
  double timeScale = 1;
  double creditCap = 0;
  FrameClock clock;
  // On the GPU: the watchdog told of the batch's progress.
  GPUWatchdog* watchdog = nullptr;

  struct Result {
    // The periods actually stepped: a failure ends the batch at the period that failed.
    int periods = 0;
    // Of those, the periods added on the engine thread.
    int extra = 0;
    // When the job started and ended by `clock`, when the batch has one.
    double startedAt = 0;
    double doneAt = 0;
    // Microseconds spent in the engine's step calls.
    double work = 0;
    std::optional<QString> failure;
    // The wheel commands the run's commands led to, by robot index.
    WheelCommands appliedWheels;
  };
  // Engine thread. The state is snapshotted at the end, also after a failure.
  Result run() const;

 private:
  // The run's commands for period `index` of the batch, also set as its robots' policy commands.
  policy::NativeMotionRun::Commands motionCommands(
      int index, const policy::NativeMotionRun::Poses& poses) const;
  // Everything written before period `index` of the batch; a wheeled robot the run commands
  // slews from its `carried` wheel command, which `result` keeps as applied.
  void driveRobots(const ManualTargets& targets, int index,
                   const policy::NativeMotionRun::Commands& commanded, WheelCommands& carried,
                   Result& result) const;
  // Whether the wall clock's credit pays for one more period after `stepped` periods.
  bool creditAllows(int stepped) const;
};

}  // namespace yarvel::app::scene
