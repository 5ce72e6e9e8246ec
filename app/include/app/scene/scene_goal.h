#pragma once
// A navigation goal of one robot.

#include <QDateTime>
#include <QString>
#include <QUuid>
#include <optional>

namespace yarvel::app::scene {

struct SceneGoal {
  enum class Outcome { reached, stopped, fallen, paused, unavailable, timedOut };

  QUuid id;
  std::optional<float> x;
  std::optional<float> y;
  std::optional<float> yaw;
  float stopDistance = 0;
  std::optional<Outcome> outcome;
  std::optional<double> finishedSimTime;  // simulation seconds
  QDateTime started;

  // The outcome's text ("reached", …, "timed_out"); any other text has none.
  static std::optional<Outcome> outcomeFromText(const QString& text);
  static QString text(Outcome outcome);
};

}  // namespace yarvel::app::scene
