#pragma once
// The engine's telemetry after one batch, copied out of the engine's rows: the contacts, the
// robot and object summaries, joint torques and joint coordinates. The contact dots of later
// frames read this copy.

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "app/world/engine_telemetry.h"

namespace yarvel::app::world {
class RiruraEngineWorld;
}

namespace yarvel::app::scene {

// A contact point and normal in the engine frame, its normal force (never negative) and the
// engine body whose pose carries it.
using TelemetryContact = world::Contact;

struct TelemetryFrame {
  struct RobotSummary {
    std::vector<float> values;  // 16 a robot
  };
  struct ObjectSummary {
    std::vector<float> values;  // 8 an object; value 4 is the in-grasp flag
    bool inGrasp() const { return values.size() > 4 && values[4] > 0.5F; }
  };
  static constexpr int kRobotValues = 16;
  static constexpr int kObjectValues = 8;

  double t = 0;  // simulation seconds
  std::vector<TelemetryContact> contacts;
  int64_t contactCount = 0;
  std::vector<RobotSummary> summary;   // one per engine robot, in robot order
  std::vector<ObjectSummary> objects;  // one per engine object, in object order
  std::vector<float> jointTorque;
  std::vector<float> jointQ;

  // The frame before the first batch.
  static TelemetryFrame empty() { return {}; }
  // The frame read from the world's rows at simulation time `t`; without telemetry every list
  // but the joint coordinates is empty.
  static TelemetryFrame read(const world::RiruraEngineWorld& world, double t);

  // The contacts, in frame order, whose owner lies in [bodies.first, bodies.second) or in
  // `grasped`.
  std::vector<TelemetryContact> contactsOf(std::pair<int64_t, int64_t> bodies,
                                           const std::set<int64_t>& grasped) const;
};

}  // namespace yarvel::app::scene
