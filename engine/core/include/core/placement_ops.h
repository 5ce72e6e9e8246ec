// Small operations the engine build defines for its own use: the fixture-top lookup that stands
// robots and objects on fixtures, the height of the support ground, the yes/no tests that switch
// grasp physics and deformable coupling in the simulation wrappers, and the external-force buffer.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <vector>

#include "rirura/sim/model.h"
#include "ruzu/array.h"

namespace yarvel::engine::core {

using Json = nlohmann::ordered_json;

// `on_top`: the top heights of the specification's fixtures, in fixture order.
class FixtureTops {
 public:
  explicit FixtureTops(std::vector<double> tops) : tops_(std::move(tops)) {}
  // None when the entry has no "on" (or it is null); else the top of fixture int("on").
  // InvalidRequest "'on': fixture {on} is not in the scene ({n} fixtures)" outside the list.
  std::optional<double> operator()(const Json& entry) const;
  const std::vector<double>& tops() const { return tops_; }

 private:
  std::vector<double> tops_;
};

// 2 mm below the lowest bottom of the scene record's floor boxes; 0.0 without a scene or floors.
double support_ground_height(const Json& scene_record);

// Some robot record has finger records ("ranges" -> "fingers").
bool fingers_test(const Json& robots);
// The finger DOFs of one robot record ("ranges" -> "fingers"; none when missing or empty).
std::set<int> finger_dofs(const Json& robot);
// Some robot record has a gripper calibration ("ranges" -> "gripper_cal").
bool calibrated_gripper_test(const Json& robots);
// Some deformable entry is cloth or soft (a missing, null or empty kind is cloth).
bool cloth_or_soft_test(const Json& deformables);
// The build wants the external-force buffer: deformables, or failing that conveyors.
bool want_deformables(const Json& spec);

// A zeroed spatial vector per body on the model's device when `want_dfm` and the model has bodies;
// an array without device (none) otherwise.
rz::array<rz::spatial_vectorf> make_ext_f(const rirura::Model& m, bool want_dfm);

}  // namespace yarvel::engine::core
