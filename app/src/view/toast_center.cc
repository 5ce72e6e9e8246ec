#include "app/view/toast_center.h"

#include <QTimer>

namespace yarvel::app::view {

ToastCenter& ToastCenter::shared() {
  static ToastCenter center;
  return center;
}

void ToastCenter::show(const QString& text, std::optional<Action> action) {
  const int generation = ++generation_;
  text_ = text;
  const int wait = action ? kActionDurationMs : kDurationMs;
  action_ = std::move(action);
  emit changed();
  QTimer::singleShot(wait, this, [this, generation] { expire(generation); });
}

void ToastCenter::expire(int generation) {
  if (generation != generation_) return;
  text_.reset();
  action_.reset();
  emit changed();
}

void ToastCenter::runAction() {
  if (action_ && action_->run) action_->run();
}

}  // namespace yarvel::app::view
