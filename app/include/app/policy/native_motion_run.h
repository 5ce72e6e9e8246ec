// One scripted motion run: the motions of one validated plan carried out on the robots of one
// engine, one control period at a time. Per period it gives each robot its body command and,
// from the robots' poses, decides when a goal is reached, a drive has lasted, a goal timed out or
// a robot can no longer be followed.
//
// Thread safety: shared by the main thread and the engine thread; every operation but the
// constructor holds the run's one lock from its first to its last access.
#pragma once

#include <QJsonObject>
#include <QString>
#include <QUuid>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "app/policy/robot_motion_plan.h"
#include "app/common/uuid_text.h"

namespace yarvel::app::policy {

class NativeMotionRun {
 public:
  struct Pose {
    std::array<float, 3> position{0, 0, 0};
    float yaw = 0;
    bool finite() const;
  };

  struct Entry {
    RobotMotionPlan::Motion plan;
    // Ownership token of the robot's command while the motion runs.
    QUuid token;
    int index = 0;
    std::optional<QString> outcome;
    std::optional<Pose> start;
    std::optional<Pose> latest;
    std::optional<std::int64_t> finishPeriod;
    std::optional<double> finishWall;
    bool released = false;
    std::optional<QUuid> releaseDispatch;
    BodyCommand replacement{0, 0, 0};
    BodyCommand lastCommand{0, 0, 0};

    Entry(RobotMotionPlan::Motion plan, QUuid token, int index)
        : plan(std::move(plan)), token(token), index(index) {}
  };

  using Poses = std::map<int, Pose>;
  using Commands = std::map<int, BodyCommand>;

  // `dt`: seconds per control period, as the engine reports it (greater than zero).
  NativeMotionRun(std::int64_t engineID, double dt, std::vector<Entry> entries);
  NativeMotionRun(const NativeMotionRun&) = delete;
  NativeMotionRun& operator=(const NativeMotionRun&) = delete;

  const QString& id() const { return id_; }
  std::int64_t engineID() const { return engineID_; }
  double dt() const { return dt_; }

  // The robots whose poses the caller fetches, in entry order, duplicates kept.
  std::vector<int> robotIndices() const;
  // The identifier of the engine batch about to start, stored by the scene controller.
  void setDispatch(const QUuid& dispatch);
  // Commands for the coming period. `after`: periods already stepped; `canStart`: whether the
  // run may start in this period; `now`: monotonic seconds.
  Commands commands(const Poses& poses, std::int64_t after, const QUuid& dispatch, bool canStart,
                    double now);
  // The poses after the period just run; `completed`: periods stepped after it.
  void observe(const Poses& poses, std::int64_t completed, double now);

  // The last command of the first unreleased entry with `token`.
  std::optional<BodyCommand> command(const QUuid& token) const;
  bool contains(const QUuid& token) const;
  bool complete() const;
  // Every entry still in progress ends with `outcome`.
  void interrupt(const QString& outcome, double now);
  // Hands the robot of `token` back: it ends with `outcome` unless it already ended, and gets
  // `replacement` for the rest of the current dispatch.
  void release(const QUuid& token, const QString& outcome, const BodyCommand& replacement,
               double now);
  // The run's report, one consistent snapshot.
  QJsonObject report(double now) const;

  // A copy of the entries, for callers that show them.
  std::vector<Entry> entries() const;
  std::optional<std::int64_t> origin() const;

 private:
  bool completeLocked() const;
  bool goalReached(const Entry& entry, const Pose& pose) const;
  bool driveDone(const Entry& entry, std::int64_t period, double now) const;
  bool timedOut(const Entry& entry, std::int64_t period) const;
  // The periods a simulation-clock drive lasts: its seconds in whole periods, at least one.
  double drivePeriods(const RobotMotionPlan::Motion& plan) const;
  static void finish(Entry& entry, const QString& outcome, std::optional<std::int64_t> period,
                     double now);
  static BodyCommand steering(const Pose& pose, const RobotMotionPlan::Motion& plan);
  QJsonObject entryReport(const Entry& entry, double now) const;

  const QString id_;
  const std::int64_t engineID_;
  const double dt_;
  mutable std::mutex lock_;
  std::vector<Entry> entries_;
  std::optional<QUuid> dispatch_;
  std::optional<std::int64_t> origin_;
  std::optional<double> wallOrigin_;
  std::optional<std::int64_t> latestPeriod_;
};

}  // namespace yarvel::app::policy
