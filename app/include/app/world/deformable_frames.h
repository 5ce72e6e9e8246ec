#pragma once
// Double-buffered copies of every deformable's engine positions: the engine thread records them
// after each period so the view can blend between the last two periods without reading engine
// memory while the engine writes it. One per engine world; its sources live as long as that engine.

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "app/world/scene_info.h"

namespace yarvel::app::world {

class DeformableFrames {
 public:
  struct Slot {
    const float* source = nullptr;  // the engine's positions; none when the reply gave 0
    int64_t floats = 0;             // x, y, z per mesh vertex or particle
    std::vector<float> prev;
    std::vector<float> newest;
  };

  explicit DeformableFrames(const std::vector<info::Deformable>& deformables);
  DeformableFrames(const DeformableFrames&) = delete;
  DeformableFrames& operator=(const DeformableFrames&) = delete;

  // After period `period`: the newest copies become the previous ones and the engine's positions
  // the newest; a period that does not advance collapses both onto the current positions.
  void record(int64_t period);
  // A copy of each deformable's live positions (empty without a source), read without the lock at
  // a moment the engine is not stepping.
  std::vector<std::vector<float>> capturePositions() const;
  // The fractional period the view is about to show; absent shows the newest positions.
  void setDisplay(std::optional<double> display);

  // Readers hold lock() while they read the fields below and use the slots' buffers.
  std::mutex& lock() const { return lock_; }
  // "slots" is a Qt keyword.
  const std::vector<Slot>& slotList() const { return slots_; }
  int64_t prevPeriod() const { return prevPeriod_; }
  int64_t newestPeriod() const { return newestPeriod_; }
  int64_t version() const { return version_; }
  std::optional<double> display() const { return display_; }
  // How far from the previous towards the newest positions the view shows, 0 to 1; 1 without a
  // display time or with nothing to blend. Read under lock().
  float blendFactor() const;

 private:
  mutable std::mutex lock_;
  std::vector<Slot> slots_;
  int64_t prevPeriod_ = -1;
  int64_t newestPeriod_ = -1;
  int64_t version_ = 0;
  std::optional<double> display_;
};

}  // namespace yarvel::app::world
