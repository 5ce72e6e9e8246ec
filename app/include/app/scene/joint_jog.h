#pragma once
// One commanded joint step of the joint controls; every step has its own id.

#include <QUuid>
#include <cstdint>

namespace yarvel::app::scene {

struct JointJog {
  QUuid id;
  QUuid robotID;
  int64_t engineID = 0;  // the engine the step was commanded in
  int coordinate = 0;    // joint-coordinate index
  float start = 0;       // the coordinate when the step was commanded
  float target = 0;
  bool linear = false;  // prismatic, metres; else radians
};

}  // namespace yarvel::app::scene
