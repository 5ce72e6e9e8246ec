#include "app/scene/scene_live.h"

namespace yarvel::app::scene {

void SceneLive::setStatusText(const QString& text) {
  if (text == statusText_) return;
  statusText_ = text;
  emit statusTextChanged();
}

}  // namespace yarvel::app::scene
