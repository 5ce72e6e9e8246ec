// The robot-motion tool's arguments turned into one validated motion per row, before any robot
// moves: the whole plan is checked first, and the first problem rejects it with one sentence.
// Units: metres, seconds, radians; world frame, Z up; a heading is the yaw about Z.
#pragma once

#include <QJsonObject>
#include <QString>
#include <QUuid>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "app/policy/errors.h"

namespace yarvel::app::policy {

// Forward m/s, sideways m/s (positive to the left), turn rad/s (positive to the left), in the
// robot's frame.
using BodyCommand = std::array<float, 3>;

struct RobotMotionPlan {
  enum class Action { drive, move, turn, walk_to };
  enum class DurationClock { simulation, wall };
  using Invalid = MotionPlanInvalid;

  // One robot a plan may name; the caller makes one for every robot of the scene.
  struct Robot {
    QUuid id;
    QString name;
    std::optional<std::array<float, 2>> position;
    std::optional<float> heading;
    // Present: the robot cannot take a motion, and this is the sentence that rejects the plan.
    std::optional<QString> unavailable;
    std::optional<QString> model;
    std::optional<QString> policyID;
  };

  struct Motion {
    Robot robot;
    Action action = Action::drive;
    BodyCommand command{0, 0, 0};
    std::optional<double> seconds;
    DurationClock durationClock = DurationClock::simulation;
    std::optional<float> x, y, yaw;
    float stop = 0.12f;
    double timeoutSimSeconds = 60;
  };

  // Object index (as the scene-state listing numbers the objects) → its current x and y.
  using ObjectPositions = std::map<std::int64_t, std::array<float, 2>>;

  static QString rawValue(Action action);
  static std::optional<Action> action(const QString& raw);
  static QString rawValue(DurationClock clock);

  // One motion per row, in row order, or Invalid at the first problem. No side effects.
  static std::vector<Motion> resolve(const QJsonObject& arguments, const std::vector<Robot>& robots,
                                     const ObjectPositions& objects);
};

// The 32-bit float nearest to `value` when that is finite (round to nearest, as a conversion
// does); absent when `value` is not finite or rounds past the float range.
std::optional<float> finiteFloat(double value);

}  // namespace yarvel::app::policy
