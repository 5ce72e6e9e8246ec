/*
 * Steers a group of robots through scripted motions, counted in the engine's control periods.
 * commands() starts the shared clock on the first call that may start it and gives each robot its
 * body command; observe() takes the poses after a period and settles who has arrived, timed out or
 * completed. An entry's first outcome stays, and the robot is then held at zero until release()
 * hands it over with a replacement command. Public methods take lock_, and the private helpers
 * rely on it being held.
 */
#include "app/policy/native_motion_run.h"

#include <algorithm>
#include <cmath>

#include "base/check.h"

namespace yarvel::app::policy {
namespace {

using Action = RobotMotionPlan::Action;

// In radians, about 3.4 degrees for a pure turn and 4.6 for the heading at a target point.
// goalReached() and steering() must use the same limits; otherwise a robot could be told to stand
// still before its goal counts as reached.
constexpr float kTurnTolerance = 0.06f;
constexpr float kArrivalYawTolerance = 0.08f;

// Wraps the difference into -pi to pi, so the robot turns the short way. A target of 3.1 and a yaw
// of -3.1 differ by 6.2, which becomes about -0.083.
float angleError(float target, float yaw) {
  const float difference = target - yaw;
  return std::atan2(std::sin(difference), std::cos(difference));
}

double planarDistance(float x, float y, float px, float py) {
  const double dx = static_cast<double>(x) - static_cast<double>(px);
  const double dy = static_cast<double>(y) - static_cast<double>(py);
  return std::sqrt(dx * dx + dy * dy);
}

// Proportional turn rate, at most 1 and at least 0.4 in size: an error of 0.1 gives 0.4, 0.5 gives
// 0.75 and 2 gives 1. A zero error still gives 0.4, so callers test their tolerance first.
float turnRule(float error) {
  const float wz = std::clamp(1.5f * error, -1.0f, 1.0f);
  if (std::abs(wz) < 0.4f) return error < 0 ? -0.4f : 0.4f;
  return wz;
}

}  // namespace

// Checked before a pose is used, since comparisons with NaN are false and such a robot would not
// count as having arrived.
bool NativeMotionRun::Pose::finite() const {
  return std::isfinite(position[0]) && std::isfinite(position[1]) && std::isfinite(position[2]) &&
         std::isfinite(yaw);
}

NativeMotionRun::NativeMotionRun(std::int64_t engineID, double dt, std::vector<Entry> entries)
    : id_(common::uuidText(QUuid::createUuid())),
      engineID_(engineID),
      dt_(dt),
      entries_(std::move(entries)) {
  // Later code divides by dt_ and turns period counts into seconds with it.
  YARVEL_CHECK(std::isfinite(dt) && dt > 0, "a motion run's control period is positive");
}

std::vector<int> NativeMotionRun::robotIndices() const {
  const std::lock_guard guard(lock_);
  std::vector<int> indices;
  for (const Entry& entry : entries_) indices.push_back(entry.index);
  return indices;
}

// Remembered so that release() can stamp it on the entry it hands over.
void NativeMotionRun::setDispatch(const QUuid& dispatch) {
  const std::lock_guard guard(lock_);
  dispatch_ = dispatch;
}

// Overwrites without checking; callers test that the entry has no outcome yet.
void NativeMotionRun::finish(Entry& entry, const QString& outcome,
                             std::optional<std::int64_t> period, double now) {
  entry.outcome = outcome;
  entry.finishPeriod = period;
  entry.finishWall = now;
}

// Without a full target point only the heading counts, and a plan with neither is not reached.
// With a point, the robot must be within the stop distance and, if a heading is given, face it.
bool NativeMotionRun::goalReached(const Entry& entry, const Pose& pose) const {
  const auto& plan = entry.plan;
  if (!plan.x || !plan.y) {
    return plan.yaw && std::abs(angleError(*plan.yaw, pose.yaw)) < kTurnTolerance;
  }
  const double d = planarDistance(*plan.x, *plan.y, pose.position[0], pose.position[1]);
  return d <= plan.stop &&
         (!plan.yaw || std::abs(angleError(*plan.yaw, pose.yaw)) <= kArrivalYawTolerance);
}

// Rounds the requested time up to whole periods, with a minimum of one: 1 s at 0.3 s per period
// gives 3, which covers only 0.9 s, so 4.
double NativeMotionRun::drivePeriods(const RobotMotionPlan::Motion& plan) const {
  const double seconds = plan.seconds.value_or(0.0);
  double n = std::floor(seconds / dt_);
  if (dt_ * n < seconds) n += 1;
  return std::max(n, 1.0);
}

// Reads the origins unchecked, so the run must have started. A wall-clock drive compares real time
// and ignores the number of periods.
bool NativeMotionRun::driveDone(const Entry& entry, std::int64_t period, double now) const {
  if (entry.plan.durationClock == RobotMotionPlan::DurationClock::wall) {
    return entry.plan.seconds.value_or(0.0) <= now - *wallOrigin_;
  }
  const auto elapsed = std::max<std::int64_t>(period - *origin_, 0);
  return drivePeriods(entry.plan) <= static_cast<double>(elapsed);
}

// A timeout of 10 s at 0.02 s per period is due 500 periods after the origin.
bool NativeMotionRun::timedOut(const Entry& entry, std::int64_t period) const {
  return entry.plan.timeoutSimSeconds <= dt_ * static_cast<double>(period - *origin_);
}

BodyCommand NativeMotionRun::steering(const Pose& pose, const RobotMotionPlan::Motion& plan) {
  const float px = pose.position[0];
  const float py = pose.position[1];
  // No full target point: turn on the spot, or stand still if there is no heading either.
  if (!plan.x || !plan.y) {
    if (!plan.yaw) return {0, 0, 0};
    const float error = angleError(*plan.yaw, pose.yaw);
    return {0, 0, std::abs(error) < kTurnTolerance ? 0.0f : turnRule(error)};
  }
  const double d = planarDistance(*plan.x, *plan.y, px, py);
  // Close enough to the point: stop walking and only turn to the final heading.
  if (d <= plan.stop) {
    if (!plan.yaw) return {0, 0, 0};
    const float error = angleError(*plan.yaw, pose.yaw);
    return {0, 0, std::abs(error) <= kArrivalYawTolerance ? 0.0f : turnRule(error)};
  }
  const float bearing = std::atan2(*plan.y - py, *plan.x - px);
  const float error = angleError(bearing, pose.yaw);
  // Zero when the target lies 90 degrees or more to the side, so the robot turns before it walks.
  const float c = std::max(std::cos(error), 0.0f);
  // Slows down over the last 0.9 m or so. At 2 m the speed is 0.8; with the target 60 degrees to
  // the side, c is 0.5 and the forward command drops to 0.2 while the turn rate is at its limit of
  // 1.
  const auto v = static_cast<float>(std::min(0.9 * d, 0.8));
  return {c * (c * v), 0, std::clamp(2.0f * error, -1.0f, 1.0f)};
}

NativeMotionRun::Commands NativeMotionRun::commands(const Poses& poses, std::int64_t after,
                                                    const QUuid& dispatch, bool canStart,
                                                    double now) {
  const std::lock_guard guard(lock_);
  // Recorded even before the start, so that interrupt() and release() can stamp a period on
  // entries they end.
  latestPeriod_ = after;
  const auto pending = [](const Entry& entry) { return !entry.outcome; };
  // Starts once, for all entries together, and not at all if each of them has already ended.
  if (!origin_ && canStart && std::any_of(entries_.begin(), entries_.end(), pending)) {
    origin_ = after;
    wallOrigin_ = now;
    for (Entry& entry : entries_) {
      if (entry.outcome) continue;
      const auto pose = poses.find(entry.index);
      if (pose == poses.end()) {
        finish(entry, QStringLiteral("unavailable"), after, now);
      } else if (!pose->second.finite()) {
        finish(entry, QStringLiteral("invalid_state"), after, now);
      } else {
        entry.start = entry.latest = pose->second;
        // A robot that already stands at its goal is finished at the origin. Drives have no goal
        // to test.
        if (entry.plan.action != Action::drive && goalReached(entry, pose->second)) {
          finish(entry, QStringLiteral("reached"), after, now);
        }
      }
    }
  }

  Commands result;
  constexpr BodyCommand kZero{0, 0, 0};
  for (Entry& entry : entries_) {
    if (entry.released) {
      // The replacement goes out only in the dispatch that was current at the release. In another
      // dispatch the robot is left out of the result, so this run no longer commands it.
      if (entry.releaseDispatch == dispatch) result[entry.index] = entry.replacement;
      continue;
    }
    // Holds the robot still while the run is armed and after the entry has ended.
    if (!origin_ || !wallOrigin_ || entry.outcome) {
      result[entry.index] = kZero;
      continue;
    }
    const auto pose = poses.find(entry.index);
    if (pose == poses.end()) {
      finish(entry, QStringLiteral("unavailable"), after, now);
      result[entry.index] = kZero;
    } else if (!pose->second.finite()) {
      finish(entry, QStringLiteral("invalid_state"), after, now);
      result[entry.index] = kZero;
    } else {
      entry.latest = pose->second;
      if (entry.plan.action == Action::drive) {
        if (driveDone(entry, after, now)) {
          finish(entry, QStringLiteral("completed"), after, now);
          result[entry.index] = kZero;
        } else {
          result[entry.index] = entry.plan.command;
        }
      } else if (timedOut(entry, after)) {
        finish(entry, QStringLiteral("timed_out"), after, now);
        result[entry.index] = kZero;
      } else {
        // Arrival is not settled here. Inside the tolerances steering() returns zero, and
        // observe() records the outcome.
        result[entry.index] = steering(pose->second, entry.plan);
      }
    }
  }
  // Robots left out of the result keep their previous command, which command() and the report
  // read.
  for (Entry& entry : entries_) {
    if (const auto it = result.find(entry.index); it != result.end())
      entry.lastCommand = it->second;
  }
  return result;
}

void NativeMotionRun::observe(const Poses& poses, std::int64_t completed, double now) {
  const std::lock_guard guard(lock_);
  latestPeriod_ = completed;
  // Before the start only the period is noted; there is no origin to measure from.
  if (!origin_ || !wallOrigin_) return;
  for (Entry& entry : entries_) {
    if (entry.outcome) continue;
    const auto pose = poses.find(entry.index);
    if (pose == poses.end()) {
      finish(entry, QStringLiteral("unavailable"), completed, now);
      continue;
    }
    if (!pose->second.finite()) {
      finish(entry, QStringLiteral("invalid_state"), completed, now);
      continue;
    }
    entry.latest = pose->second;
    if (entry.plan.action != Action::drive) {
      // Tested before the timeout, so arriving in the last allowed period counts as reached.
      if (goalReached(entry, pose->second)) {
        finish(entry, QStringLiteral("reached"), completed, now);
      } else if (timedOut(entry, completed)) {
        finish(entry, QStringLiteral("timed_out"), completed, now);
      }
    } else if (driveDone(entry, completed, now)) {
      finish(entry, QStringLiteral("completed"), completed, now);
    }
  }
}

// Nothing is returned for a released entry, so the caller can tell that the run has given the
// robot up.
std::optional<BodyCommand> NativeMotionRun::command(const QUuid& token) const {
  const std::lock_guard guard(lock_);
  for (const Entry& entry : entries_) {
    if (entry.token == token && !entry.released) return entry.lastCommand;
  }
  return std::nullopt;
}

bool NativeMotionRun::contains(const QUuid& token) const {
  const std::lock_guard guard(lock_);
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& entry) { return entry.token == token && !entry.released; });
}

// The caller must hold lock_. A run without entries counts as complete.
bool NativeMotionRun::completeLocked() const {
  return std::all_of(entries_.begin(), entries_.end(),
                     [](const Entry& entry) { return entry.outcome.has_value(); });
}

bool NativeMotionRun::complete() const {
  const std::lock_guard guard(lock_);
  return completeLocked();
}

// Ends only entries that are still open. Before the first call with a period latestPeriod_ is
// empty, and the finish period then stays empty too.
void NativeMotionRun::interrupt(const QString& outcome, double now) {
  const std::lock_guard guard(lock_);
  for (Entry& entry : entries_) {
    if (!entry.outcome) finish(entry, outcome, latestPeriod_, now);
  }
}

void NativeMotionRun::release(const QUuid& token, const QString& outcome,
                              const BodyCommand& replacement, double now) {
  const std::lock_guard guard(lock_);
  const auto it = std::find_if(entries_.begin(), entries_.end(),
                               [&](const Entry& entry) { return entry.token == token; });
  // A second release changes nothing, so the first replacement command stays.
  if (it == entries_.end() || it->released) return;
  // An entry that has already ended keeps its own outcome; the given one is for a robot taken away
  // in mid-run.
  if (!it->outcome) finish(*it, outcome, latestPeriod_, now);
  it->released = true;
  it->releaseDispatch = dispatch_;
  it->replacement = replacement;
}

// Returns a copy, because a reference would be read after the lock is gone.
std::vector<NativeMotionRun::Entry> NativeMotionRun::entries() const {
  const std::lock_guard guard(lock_);
  return entries_;
}

std::optional<std::int64_t> NativeMotionRun::origin() const {
  const std::lock_guard guard(lock_);
  return origin_;
}

}  // namespace yarvel::app::policy
