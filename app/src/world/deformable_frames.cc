#include "app/world/deformable_frames.h"

#include <algorithm>

namespace yarvel::app::world {
namespace {

void copyFrom(const DeformableFrames::Slot& slot, std::vector<float>& into) {
  if (slot.source != into.data()) std::copy_n(slot.source, slot.floats, into.begin());
}

}  // namespace

DeformableFrames::DeformableFrames(const std::vector<info::Deformable>& deformables) {
  for (const info::Deformable& deformable : deformables) {
    const bool mesh = deformable.kind == "cloth" || deformable.kind == "soft";
    Slot slot;
    slot.floats = 3 * (mesh ? deformable.vertex_count : deformable.particle_count);
    slot.source = reinterpret_cast<const float*>(static_cast<uintptr_t>(deformable.positions_addr));
    const auto size = static_cast<size_t>(std::max<int64_t>(slot.floats, 1));
    slot.prev.assign(size, 0.0f);
    slot.newest.assign(size, 0.0f);
    slots_.push_back(std::move(slot));
  }
}

void DeformableFrames::record(int64_t period) {
  if (slots_.empty()) return;
  std::lock_guard hold(lock_);
  ++version_;
  if (newestPeriod_ >= 0 && newestPeriod_ < period) {
    for (Slot& slot : slots_) {
      slot.prev.swap(slot.newest);  // the buffers trade places; nothing is reallocated
      if (slot.source) copyFrom(slot, slot.newest);
    }
    prevPeriod_ = newestPeriod_;
  } else {
    for (Slot& slot : slots_) {
      if (!slot.source) continue;
      copyFrom(slot, slot.newest);
      copyFrom(slot, slot.prev);
    }
    prevPeriod_ = period;
  }
  newestPeriod_ = period;
}

std::vector<std::vector<float>> DeformableFrames::capturePositions() const {
  std::vector<std::vector<float>> positions;
  for (const Slot& slot : slots_) {
    if (!slot.source || slot.floats <= 0) {
      positions.emplace_back();
    } else {
      positions.emplace_back(slot.source, slot.source + slot.floats);
    }
  }
  return positions;
}

float DeformableFrames::blendFactor() const {
  if (!display_ || prevPeriod_ >= newestPeriod_) return 1;
  const double f = (*display_ - static_cast<double>(prevPeriod_)) /
                   static_cast<double>(newestPeriod_ - prevPeriod_);
  return static_cast<float>(std::clamp(f, 0.0, 1.0));
}

void DeformableFrames::setDisplay(std::optional<double> display) {
  std::lock_guard hold(lock_);
  display_ = display;
}

}  // namespace yarvel::app::world
