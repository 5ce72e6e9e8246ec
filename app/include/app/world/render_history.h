#pragma once
// Recent body-pose copies of an engine world by period (at most 4), and the poses at a
// fractional period time interpolated between them, for drawing between simulation periods.
// Each state holds 7 floats a body: position x, y, z, then quaternion x, y, z, w.
// Not locked: its owner guards it.

#include <cstdint>
#include <optional>
#include <vector>

namespace yarvel::app::world {

class RenderHistory {
 public:
  static constexpr size_t kCapacity = 4;

  // Records the poses of period p; poses with a NaN or an infinity are ignored.
  void record(const std::vector<float>& poses, int64_t period);
  // The poses at period time t (the newest when absent), or none when empty.
  std::optional<std::vector<float>> state(std::optional<double> t) const;

  const std::vector<int64_t>& periods() const { return periods_; }
  const std::vector<std::vector<float>>& states() const { return states_; }

 private:
  std::vector<int64_t> periods_;
  std::vector<std::vector<float>> states_;
};

// The period time the view shows: two periods behind the newest known period, moving smoothly
// with the time credit that is not yet simulated.
double engineDisplayPeriod(int64_t base, double accumulator, double period);

}  // namespace yarvel::app::world
