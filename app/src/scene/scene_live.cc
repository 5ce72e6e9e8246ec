/*
 * Stores live scene status and signals only on a real change; the fallen flag and the list of
 * fallen robots share fallenChanged, so a listener has to reread both.
 */
#include "app/scene/scene_live.h"

namespace yarvel::app::scene {

void SceneLive::setStatusText(const QString& text) {
  if (text == statusText_) return;
  statusText_ = text;
  emit statusTextChanged();
}

void SceneLive::setFallen(bool fallen) {
  if (fallen == fallen_) return;
  fallen_ = fallen;
  emit fallenChanged();
}

void SceneLive::setFallenRobots(std::vector<int> robots) {
  if (robots == fallenRobots_) return;
  fallenRobots_ = std::move(robots);
  emit fallenChanged();
}

}  // namespace yarvel::app::scene
