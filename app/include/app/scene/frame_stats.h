#pragma once
// Per-frame motion statistics of the engine world, kept only when the studio was launched with
// "-YarvelFrameStats": how far the selected robot's tracked body moved from each drawn frame to
// the next.

#include <array>
#include <optional>
#include <vector>

namespace yarvel::app::scene {

struct FrameStats {
  std::vector<float> steps;
  std::optional<std::array<float, 3>> last;

  // One drawn frame with the tracked body at `position`: its distance from the previous one is
  // appended (none for the first frame).
  void record(const std::array<float, 3>& position);
};

}  // namespace yarvel::app::scene
