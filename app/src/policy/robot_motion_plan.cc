/*
 * Turns the JSON arguments of a group motion request into a list of checked motions, one per
 * robot. resolve() reads the settings shared by the group, then takes each row through robot
 * lookup, action choice and number reading before the helper for that action fills in the targets.
 * A fault throws Plan::Invalid with a message for the caller, and since the list is returned only
 * at the end, a bad last row means no motion is handed out at all.
 */
#include "app/policy/robot_motion_plan.h"

#include <QJsonArray>
#include <QJsonValue>
#include <algorithm>
#include <cmath>

#include "app/common/single_pi.h"

namespace yarvel::app::policy {
namespace {

using Plan = RobotMotionPlan;

// Halfway between the largest float and 2^128: from here on a conversion rounds to infinity.
constexpr double kFloatOverflow = 0x1.ffffffp127;

// Being noreturn lets callers dereference an optional or pointer right after the check that ends
// here.
[[noreturn]] void invalid(const QString& message) { throw Plan::Invalid(message.toStdString()); }

// Absent and null both mean not given. Text such as "1" is refused, and so is 1e39, which is a
// finite double but would overflow the float it is later cast to.
std::optional<double> number(const QJsonObject& object, const QString& key) {
  const QJsonValue value = object.value(key);
  if (value.isUndefined() || value.isNull()) return std::nullopt;
  if (value.isDouble() && finiteFloat(value.toDouble())) return value.toDouble();
  invalid(key + QStringLiteral(" must be a finite number."));
}

// Finds the one robot whose name matches, ignoring case and outer spaces. The result refers into
// the caller's vector, so it is valid only as long as that is.
const Plan::Robot& robot(const QJsonValue& value, const std::vector<Plan::Robot>& robots) {
  const QString trimmed = value.isString() ? value.toString().trimmed() : QString();
  if (trimmed.isEmpty())
    invalid(QStringLiteral("Use each robot's exact name from get_scene_state."));
  const Plan::Robot* found = nullptr;
  int candidates = 0;
  for (const Plan::Robot& candidate : robots) {
    if (candidate.name.compare(trimmed, Qt::CaseInsensitive) != 0) continue;
    found = &candidate;
    ++candidates;
  }
  // Zero matches leave found null and several make the choice ambiguous: with "Arm" and "arm" both
  // in the scene, either spelling counts two and is refused.
  if (candidates != 1) {
    invalid(QStringLiteral("Use a unique exact robot name from get_scene_state: ") +
            value.toString() + QStringLiteral("."));
  }
  return *found;
}

float clamped(const std::map<QString, double>& numbers, const char* key, float bound) {
  const auto it = numbers.find(QString::fromLatin1(key));
  if (it == numbers.end()) return 0.0f;
  return std::clamp(static_cast<float>(it->second), -bound, bound);
}

std::optional<double> lookup(const std::map<QString, double>& numbers, const char* key) {
  const auto it = numbers.find(QString::fromLatin1(key));
  return it == numbers.end() ? std::nullopt : std::optional<double>(it->second);
}

// Must run before position or heading is dereferenced.
void requirePose(const Plan::Robot& robot) {
  if (!robot.position || !robot.heading) {
    invalid(QStringLiteral("No current pose for ") + robot.name + QStringLiteral("."));
  }
}

// The row's own seconds win over the group's. Only an absent value falls back, so a row with 0
// seconds is refused even when the group gives 5.
void completeDrive(Plan::Motion& motion, const std::map<QString, double>& numbers,
                   std::optional<double> planSeconds) {
  const double seconds = lookup(numbers, "seconds").value_or(planSeconds.value_or(0.0));
  if (!(seconds > 0)) {
    invalid(QStringLiteral("Give positive seconds for ") + motion.robot.name +
            QStringLiteral("'s drive, in its row or for the group."));
  }
  motion.seconds = seconds;
  motion.command = {clamped(numbers, "forward", 1.0f), clamped(numbers, "sideways", 0.5f),
                    clamped(numbers, "turn", 1.0f)};
}

void completeMove(Plan::Motion& motion, const std::map<QString, double>& numbers) {
  requirePose(motion.robot);
  const auto [px, py] = *motion.robot.position;
  const float h = *motion.robot.heading;
  const auto f = static_cast<float>(lookup(numbers, "forward").value_or(0.0));
  const auto l = static_cast<float>(lookup(numbers, "left").value_or(0.0));
  motion.x = px + std::cos(h) * f - std::sin(h) * l;
  motion.y = py + std::sin(h) * f + std::cos(h) * l;
  motion.yaw = h;
}

// Degrees are added to the current heading unless absolute is true. With heading 0.5, 90 degrees
// give about 1.57 + 0.5 = 2.07, or 1.57 when absolute. The sum is not wrapped, so 720 stays two
// full turns.
void completeTurn(Plan::Motion& motion, const QJsonObject& row,
                  const std::map<QString, double>& numbers) {
  requirePose(motion.robot);
  const auto degrees = lookup(numbers, "degrees");
  if (!degrees) {
    invalid(QStringLiteral("Give degrees for ") + motion.robot.name + QStringLiteral("'s turn."));
  }
  const QJsonValue absolute = row.value(QStringLiteral("absolute"));
  const bool given = !absolute.isUndefined() && !absolute.isNull();
  if (given && !absolute.isBool()) invalid(QStringLiteral("absolute must be true, false or null."));
  const float base = given && absolute.toBool() ? 0.0f : *motion.robot.heading;
  motion.yaw = static_cast<float>(*degrees) * kSinglePi / 180.0f + base;
  motion.stop = 0.0f;
}

// Gathers every target the row gives and then insists on exactly one, so a row with both x/y and
// an object is refused instead of one silently winning.
void completeWalkTo(Plan::Motion& motion, const QJsonObject& row,
                    const std::map<QString, double>& numbers,
                    const std::vector<Plan::Robot>& robots, const Plan::ObjectPositions& objects) {
  std::vector<std::array<float, 2>> targets;
  const auto x = lookup(numbers, "x");
  const auto y = lookup(numbers, "y");
  if (x || y) {
    // A lone coordinate is an error here, before both optionals are dereferenced.
    if (!x || !y) invalid(QStringLiteral("walk_to needs both x and y."));
    targets.push_back({static_cast<float>(*x), static_cast<float>(*y)});
  }
  const auto object = lookup(numbers, "object");
  if (object) {
    const double index = *object;
    // The range is tested before the cast, because converting a double outside the int64 range is
    // undefined. An index of 2.5 or -1 takes the same path as an unknown object.
    const bool whole = index >= 0 && index < 0x1p63 && std::floor(index) == index;
    const auto found = whole ? objects.find(static_cast<std::int64_t>(index)) : objects.end();
    if (found == objects.end()) invalid(QStringLiteral("No object at that index."));
    targets.push_back(found->second);
  }
  const QJsonValue targetRobot = row.value(QStringLiteral("target_robot"));
  // Empty text counts as no target robot.
  if (targetRobot.isString() && !targetRobot.toString().isEmpty()) {
    const Plan::Robot& target = robot(targetRobot, robots);
    if (!target.position) {
      invalid(QStringLiteral("No current pose for ") + target.name + QStringLiteral("."));
    }
    targets.push_back(*target.position);
  }
  if (targets.size() != 1) {
    invalid(QStringLiteral("walk_to needs one target: x/y, object, or target_robot."));
  }
  motion.x = targets[0][0];
  motion.y = targets[0][1];
  // An explicit distance is taken as it is; resolve() later refuses a negative one. Otherwise an
  // object or a text target_robot gives 0.8 and the remaining case 0.4.
  if (const auto stop = lookup(numbers, "stop_distance")) {
    motion.stop = static_cast<float>(*stop);
  } else {
    motion.stop = object || targetRobot.isString() ? 0.8f : 0.4f;
  }
}

}  // namespace

// The range check comes before the cast, so the result is a finite float: 3.5e38 gives nothing,
// while a value just above the largest float still rounds down to it.
std::optional<float> finiteFloat(double value) {
  if (!std::isfinite(value) || std::abs(value) >= kFloatOverflow) return std::nullopt;
  return static_cast<float>(value);
}

QString RobotMotionPlan::rawValue(Action action) {
  switch (action) {
    case Action::drive:
      return QStringLiteral("drive");
    case Action::move:
      return QStringLiteral("move");
    case Action::turn:
      return QStringLiteral("turn");
    case Action::walk_to:
      return QStringLiteral("walk_to");
  }
  // Reached only by a value outside the enumeration.
  return {};
}

// Compares against rawValue(), so both directions share one spelling. The match is exact, so
// "Drive" is not found, and a new action must be added to this list to be recognised.
std::optional<RobotMotionPlan::Action> RobotMotionPlan::action(const QString& raw) {
  for (const Action action : {Action::drive, Action::move, Action::turn, Action::walk_to}) {
    if (rawValue(action) == raw) return action;
  }
  return std::nullopt;
}

QString RobotMotionPlan::rawValue(DurationClock clock) {
  return clock == DurationClock::wall ? QStringLiteral("wall") : QStringLiteral("simulation");
}

// Group settings are checked before the rows, and rows in their given order, so the message thrown
// concerns the first fault met.
std::vector<RobotMotionPlan::Motion> RobotMotionPlan::resolve(const QJsonObject& arguments,
                                                              const std::vector<Robot>& robots,
                                                              const ObjectPositions& objects) {
  const auto planSeconds = number(arguments, QStringLiteral("seconds"));
  if (planSeconds && !(*planSeconds > 0))
    invalid(QStringLiteral("seconds must be greater than zero."));

  // Chosen once and copied into every motion, so a group cannot mix clocks.
  DurationClock clock = DurationClock::simulation;
  const QJsonValue clockValue = arguments.value(QStringLiteral("duration_clock"));
  if (clockValue == QJsonValue(QStringLiteral("wall"))) {
    clock = DurationClock::wall;
  } else if (!clockValue.isUndefined() && !clockValue.isNull() &&
             clockValue != QJsonValue(QStringLiteral("simulation"))) {
    invalid(QStringLiteral("duration_clock must be simulation or wall."));
  }

  const double timeout = number(arguments, QStringLiteral("timeout_sim_seconds")).value_or(60.0);
  if (!(timeout > 0)) invalid(QStringLiteral("timeout_sim_seconds must be greater than zero."));

  const QJsonValue motionsValue = arguments.value(QStringLiteral("motions"));
  // A value that is not an array converts to an empty one, so the checks below can run on it
  // without a separate branch.
  const QJsonArray rows = motionsValue.toArray();
  const bool allObjects =
      std::all_of(rows.begin(), rows.end(), [](const QJsonValue& row) { return row.isObject(); });
  // The emptiness test is needed because all_of is true for an empty array.
  if (!motionsValue.isArray() || rows.isEmpty() || !allObjects) {
    invalid(QStringLiteral("motions must contain at least one robot motion."));
  }

  std::vector<Motion> motions;
  for (const QJsonValue& rowValue : rows) {
    const QJsonObject row = rowValue.toObject();
    const Robot& resolved = robot(row.value(QStringLiteral("robot")), robots);
    // Compares ids, not the names as typed, so two spellings of one robot are still caught.
    for (const Motion& earlier : motions) {
      if (earlier.robot.id == resolved.id) {
        invalid(resolved.name + QStringLiteral(" occurs more than once; nothing started."));
      }
    }
    // When set, the optional holds the reason, which is used as the message.
    if (resolved.unavailable) invalid(*resolved.unavailable);
    const QJsonValue actionValue = row.value(QStringLiteral("action"));
    const auto action =
        actionValue.isString() ? RobotMotionPlan::action(actionValue.toString()) : std::nullopt;
    if (!action) {
      invalid(QStringLiteral("Choose drive, move, turn or walk_to for ") + resolved.name +
              QStringLiteral("."));
    }
    // All numeric keys are read whatever the action is, so a text value for "x" fails even in a
    // drive row. Keys not given stay out of the map, which is how the helpers tell absent from 0.
    std::map<QString, double> numbers;
    for (const char* key : {"forward", "left", "sideways", "turn", "seconds", "x", "y",
                            "stop_distance", "degrees", "object"}) {
      const QString name = QString::fromLatin1(key);
      if (const auto value = number(row, name)) numbers[name] = *value;
    }

    Motion motion;
    // Set before the switch, since the helpers take pose and name from motion.robot.
    motion.robot = resolved;
    motion.action = *action;
    motion.durationClock = clock;
    motion.timeoutSimSeconds = timeout;
    switch (*action) {
      case Action::drive:
        completeDrive(motion, numbers, planSeconds);
        break;
      case Action::move:
        completeMove(motion, numbers);
        break;
      case Action::turn:
        completeTurn(motion, row, numbers);
        break;
      case Action::walk_to:
        completeWalkTo(motion, row, numbers, robots, objects);
        break;
    }
    // Finite inputs can still overflow when added as floats, such as a position of 3e38 plus an
    // offset of 3e38, so the results are checked again. Targets an action leaves unset pass.
    const auto finite = [](const std::optional<float>& v) { return !v || std::isfinite(*v); };
    if (!std::isfinite(motion.stop) || motion.stop < 0 || !finite(motion.x) || !finite(motion.y) ||
        !finite(motion.yaw)) {
      invalid(QStringLiteral("Give finite targets and a non-negative stop_distance."));
    }
    motions.push_back(std::move(motion));
  }
  return motions;
}

}  // namespace yarvel::app::policy
