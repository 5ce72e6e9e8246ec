// The report of a scripted motion run: its status and clocks, and one result per robot.
#include <QJsonArray>
#include <algorithm>
#include <cmath>

#include "app/common/single_pi.h"
#include "app/policy/native_motion_run.h"

namespace yarvel::app::policy {
namespace {

// The two good endings: "completed" for timed drives and "reached" for goals. Any other outcome
// counts as a failure.
bool succeeded(const QString& outcome) {
  return outcome == QLatin1String("completed") || outcome == QLatin1String("reached");
}

QJsonArray triple(const std::array<float, 3>& values) { return {values[0], values[1], values[2]}; }

// Computed in single precision and widened only at the end, so the digits are those of a float.
double degrees(float yaw) { return static_cast<double>(yaw * 180.0f / kSinglePi); }

// Ignores height. The coordinates are widened before subtracting, so the difference is not rounded
// to a float.
double planarDistance(const NativeMotionRun::Pose& pose, float x, float y) {
  const double dx = static_cast<double>(x) - static_cast<double>(pose.position[0]);
  const double dy = static_cast<double>(y) - static_cast<double>(pose.position[1]);
  return std::sqrt(dx * dx + dy * dy);
}

}  // namespace

// Reads the run's shared clocks without locking, so the caller must hold lock_, as report() does.
QJsonObject NativeMotionRun::entryReport(const Entry& entry, double now) const {
  const auto& plan = entry.plan;
  QJsonObject result;
  result["robot"] = plan.robot.name;
  result["robot_id"] = common::uuidText(plan.robot.id);
  result["action"] = RobotMotionPlan::rawValue(plan.action);
  // Without an outcome, the run's shared origin decides: "armed" before the start, "running" after
  // it.
  result["outcome"] =
      entry.outcome.value_or(origin_ ? QStringLiteral("running") : QStringLiteral("armed"));
  // Null means undecided, which a reader must keep apart from false.
  result["ok"] =
      entry.outcome ? QJsonValue(succeeded(*entry.outcome)) : QJsonValue(QJsonValue::Null);
  if (plan.robot.model) result["robot_model"] = *plan.robot.model;
  if (plan.robot.policyID) result["policy_id"] = *plan.robot.policyID;
  result["command"] = triple(entry.lastCommand);
  result["command_source"] = "latest_native_control_period";
  // entry.start is set only for a robot that had a usable pose when the run started; others get no
  // clock fields.
  if (entry.start && origin_ && wallOrigin_) {
    // An unfinished entry is measured up to the latest period seen, a finished one up to its own
    // last period.
    const std::int64_t end = entry.finishPeriod.value_or(latestPeriod_.value_or(*origin_));
    const double wall = std::max(entry.finishWall.value_or(now) - *wallOrigin_, 0.0);
    // The origin counts the periods completed before the run, so the first one it drives is the
    // next. With origin 100 and periods of 0.02 s, start_period is 101 and the start lies at 2 s;
    // an end at 150 gives 1 s of simulation.
    result["start_period"] = static_cast<qint64>(*origin_ + 1);
    result["started_sim_seconds"] = dt_ * static_cast<double>(*origin_);
    result["sim_seconds"] = dt_ * static_cast<double>(std::max<std::int64_t>(end - *origin_, 0));
    result["seconds"] = wall;
    result["wall_seconds"] = wall;
  }
  if (entry.finishPeriod) result["finish_period"] = static_cast<qint64>(*entry.finishPeriod);
  if (entry.outcome) {
    const bool boundary = succeeded(*entry.outcome) || *entry.outcome == "timed_out" ||
                          *entry.outcome == "invalid_state";
    result["outcome_source"] =
        boundary ? "engine_control_period_boundary" : "external_interrupt_at_last_observed_period";
  }
  // Distances need a full target point; a plan that only turns has none.
  const bool hasPoint = plan.x && plan.y;
  if (entry.start) {
    result["start_position"] = triple(entry.start->position);
    result["start_yaw_deg"] = degrees(entry.start->yaw);
    if (hasPoint) result["start_distance_m"] = planarDistance(*entry.start, *plan.x, *plan.y);
  }
  if (entry.latest) {
    result["position"] = triple(entry.latest->position);
    result["yaw_deg"] = degrees(entry.latest->yaw);
    if (hasPoint) result["distance_left_m"] = planarDistance(*entry.latest, *plan.x, *plan.y);
  }
  if (plan.x) result["stop_distance"] = static_cast<double>(plan.stop);
  // A plan without a requested length is bounded by its timeout, which runs on simulation time.
  if (!plan.seconds) {
    result["timeout_sim_seconds"] = plan.timeoutSimSeconds;
    result["timeout_clock"] = "simulation";
  } else {
    result["requested_seconds"] = *plan.seconds;
    result["duration_clock"] = RobotMotionPlan::rawValue(plan.durationClock);
    if (plan.durationClock == RobotMotionPlan::DurationClock::simulation) {
      // The length after rounding up to whole periods: 0.05 s at 0.02 s per period takes 3
      // periods, so 0.06 s is reported.
      result["effective_duration_sim_seconds"] = dt_ * drivePeriods(plan);
    }
  }
  if (entry.outcome == QStringLiteral("fallen")) result["fallen"] = true;
  return result;
}

QJsonObject NativeMotionRun::report(double now) const {
  // Held for the whole report, so that status and results describe the same moment.
  // completeLocked() is used below because complete() would take the lock again.
  const std::lock_guard guard(lock_);
  const bool finished = completeLocked();
  QJsonArray results;
  bool ok = true;
  for (const Entry& entry : entries_) {
    results.append(entryReport(entry, now));
    // The overall verdict is judged only once the run has finished. The dereference is valid then,
    // because completeLocked() found an outcome on each entry.
    if (finished && !succeeded(*entry.outcome)) ok = false;
  }
  QJsonObject report;
  report["run_id"] = id_;
  report["status"] = finished ? "finished" : origin_ ? "running" : "armed";
  report["ok"] = ok;
  report["results"] = results;
  report["engine_id"] = static_cast<qint64>(engineID_);
  report["timing_source"] = "engine_body_pose_per_control_period";
  report["timing_resolution_seconds"] = dt_;
  report["simulation_clock"] = "completed_engine_control_periods";
  report["physics_period_seconds"] = dt_;
  if (origin_) {
    report["start_period"] = static_cast<qint64>(*origin_ + 1);
    report["started_sim_seconds"] = dt_ * static_cast<double>(*origin_);
  }
  if (wallOrigin_) {
    double end = now;
    if (finished) {
      // A finished run ends with its last robot, so the figure stops growing however late the
      // report is asked for. Starting at 10 s with finishes at 14 s and 17 s, it stays 7 s.
      std::optional<double> latest;
      for (const Entry& entry : entries_) {
        if (entry.finishWall)
          latest = std::max(latest.value_or(*entry.finishWall), *entry.finishWall);
      }
      end = latest.value_or(now);
    }
    report["wall_seconds"] = std::max(end - *wallOrigin_, 0.0);
  }
  return report;
}

}  // namespace yarvel::app::policy
