#pragma once
// One capture of a world's simulation state for observers (remote policies, recordings): its
// identifier, period and time, and copies of the body poses and joint state.

#include <QString>
#include <cstdint>
#include <vector>

namespace yarvel::app::world {

struct SimulationObservationState {
  QString id;
  int64_t period = 0;
  double time = 0;  // seconds
  std::vector<float> bodyQ;
  std::vector<float> jointQ;
  std::vector<float> jointQd;
  std::vector<std::vector<float>> deformablePositions;
};

}  // namespace yarvel::app::world
