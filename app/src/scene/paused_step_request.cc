#include "app/scene/paused_step_request.h"

#include <algorithm>

namespace yarvel::app::scene {

void PausedStepRequest::interruptHandover(const QString& reason) {
  if (handingOver()) interruption = reason;
}

void PausedStepRequest::interruptUnfinished(const QString& reason) {
  if (unfinished()) interruption = reason;
}

void PausedStepRequest::finishBatch(int64_t at, const std::optional<QString>& failure) {
  if (batch) {
    completed += static_cast<int>(std::clamp<int64_t>(at - batch->start, 0, batch->count));
  }
  batch.reset();
  if (failure) interruptUnfinished(*failure);
}

}  // namespace yarvel::app::scene
