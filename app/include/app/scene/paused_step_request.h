#pragma once
// A request to advance a paused scene by a number of periods. The scene controller hands its
// periods to engine batches, each batch carries the request with it and counts its periods as
// completed when it ends. Main thread only.

#include <QString>
#include <cstdint>
#include <optional>

namespace yarvel::app::scene {

struct PausedStepRequest {
  // The batch in flight: the engine's last recorded period when it was handed over, its periods.
  struct Batch {
    int64_t start = 0;
    int count = 0;
  };

  int requested = 0;
  int submitted = 0;
  int completed = 0;
  std::optional<Batch> batch;
  // Why the stepping ended before every requested period was completed.
  std::optional<QString> interruption;

  // Not interrupted, with periods left to hand over to batches.
  bool handingOver() const { return !interruption && requested != submitted; }
  // Not interrupted, with periods left to complete.
  bool unfinished() const { return !interruption && completed != requested; }
  // `reason` becomes the interruption while periods are left to hand over.
  void interruptHandover(const QString& reason);
  // `reason` becomes the interruption while periods are left to complete.
  void interruptUnfinished(const QString& reason);
  // The batch in flight ended with the engine's last recorded period at `at`: its periods up to
  // there count (never fewer than none, never more than the batch had). A failure interrupts an
  // unfinished request, unless it was interrupted before.
  void finishBatch(int64_t at, const std::optional<QString>& failure);
};

}  // namespace yarvel::app::scene
