// The simulation wrapper an engine advances one period at a time.
#pragma once

namespace yarvel::engine::core {

class SimBase {
 public:
  virtual ~SimBase() = default;
  // Advances the world by one period.
  virtual void period() = 0;
};

}  // namespace yarvel::engine::core
