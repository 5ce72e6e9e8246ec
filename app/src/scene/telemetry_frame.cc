/*
 * Takes one sample of the engine's telemetry and picks out contacts from it. Without telemetry the
 * frame holds just t and jointQ, and its other fields keep their defaults.
 */
#include "app/scene/telemetry_frame.h"

#include <algorithm>

#include "app/world/rirura_engine_world.h"

namespace yarvel::app::scene {

TelemetryFrame TelemetryFrame::read(const world::RiruraEngineWorld& world, double t) {
  TelemetryFrame frame;
  frame.t = t;
  frame.jointQ = world.jointQ();
  const std::optional<world::Telemetry> telemetry = world.telemetry();
  if (!telemetry) return frame;
  frame.contactCount = world.contactCount();
  frame.contacts = world.contacts(frame.contactCount);
  const size_t robots = world.robots().size();
  for (size_t i = 0; i < robots; ++i) {
    std::vector<float> values = world.robotSummaryRow(static_cast<int64_t>(i));
    // Rows get a fixed width, so readers can index them without checking: a short row is padded
    // with zeros, a longer one cut.
    values.resize(kRobotValues, 0.0F);
    frame.summary.push_back({std::move(values)});
  }
  for (int64_t k = 0; k < telemetry->objects; ++k) {
    const std::vector<float> row = world.objectSummaryRow(k);
    std::vector<float> values(kObjectValues, 0.0F);
    // A row with fewer than six values becomes all zeros but still takes its place, so index k
    // keeps meaning object k. Value 4 becomes a flag: 0.7 gives 1, 0.5 gives 0.
    if (row.size() >= 6) {
      std::copy_n(row.begin(), 4, values.begin());
      values[4] = row[4] > 0.5F ? 1.0F : 0.0F;
      values[5] = row[5];
    }
    frame.objects.push_back({std::move(values)});
  }
  frame.jointTorque = world.jointTorque();
  return frame;
}

std::vector<TelemetryContact> TelemetryFrame::contactsOf(std::pair<int64_t, int64_t> bodies,
                                                         const std::set<int64_t>& grasped) const {
  std::vector<TelemetryContact> out;
  for (const TelemetryContact& contact : contacts) {
    // The range is half open: (3, 5) takes owners 3 and 4.
    if ((contact.owner >= bodies.first && contact.owner < bodies.second) ||
        grasped.count(contact.owner)) {
      out.push_back(contact);
    }
  }
  return out;
}

}  // namespace yarvel::app::scene
