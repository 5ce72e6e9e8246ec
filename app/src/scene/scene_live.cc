#include "scene/scene_live.h"

namespace yarvel::scene {

void SceneLive::setStatusText(const QString& text) {
  if (text == statusText_) return;
  statusText_ = text;
  emit statusTextChanged();
}

}  // namespace yarvel::scene
