/*
 * Converts goal outcomes to and from their text through one table, so both directions stay in
 * step; a new outcome needs a row there.
 */
#include "app/scene/scene_goal.h"

#include <array>
#include <utility>

namespace yarvel::app::scene {
namespace {

using Outcome = SceneGoal::Outcome;

constexpr std::array<std::pair<Outcome, const char*>, 6> kOutcomes{{
    {Outcome::reached, "reached"},
    {Outcome::stopped, "stopped"},
    {Outcome::fallen, "fallen"},
    {Outcome::paused, "paused"},
    {Outcome::unavailable, "unavailable"},
    {Outcome::timedOut, "timed_out"},
}};

}  // namespace

// Matching is exact and case-sensitive: "timed_out" gives timedOut, while "timedOut" gives
// nullopt.
std::optional<Outcome> SceneGoal::outcomeFromText(const QString& text) {
  for (const auto& [outcome, name] : kOutcomes) {
    if (text == QLatin1String(name)) return outcome;
  }
  return std::nullopt;
}

QString SceneGoal::text(Outcome outcome) {
  for (const auto& [known, name] : kOutcomes) {
    if (known == outcome) return QLatin1String(name);
  }
  return {};
}

}  // namespace yarvel::app::scene
