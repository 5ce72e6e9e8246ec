// Descriptions of a built engine's robots and objects: the robot information records of the load
// reply, and the state report that agent tools and editors read (positions in metres rounded to 3
// decimals, pose angles in degrees rounded to 1, joint values in the simulation's units).
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/contact_guards.h"
#include "rirura/sim/model_builder.h"

namespace yarvel::engine::core {

using Json = nlohmann::ordered_json;

// A [first, end) index range of a robot record (`what` names it in the error); std::invalid_argument
// unless it holds exactly two values.
std::pair<int64_t, int64_t> index_range(const Json& range, const char* what);

// The robot's degree-of-freedom names that belong to prismatic joints, in DOF order, repeats kept.
std::vector<std::string> prismatic_names(const Json& robot, const rirura::ModelBuilder& b);

// The 22-key robot information record. `restored` is what restoring the robot's saved state gave
// ("full", "base" or null), reported unchanged; `reference_frames` is the robot's frame list.
Json robot_info(const Json& robot, const Json& restored, const rirura::ModelBuilder& b,
                const Json& reference_frames);

// The builder's colliding shapes on the object record's bodies, ascending.
std::vector<int> object_shapes(const rirura::ModelBuilder& b, const Json& object);

// What the state report reads: host copies of the current state and control.
struct StateArrays {
  std::span<const float> joint_q, joint_qd, joint_target_q;
  std::span<const rz::transformf> body_q;
};

// {"robots": [...], "objects": [...]} of `robots` and `all_objects` (placed objects, then the
// scene's); objects without bodies are left out but keep their index.
Json state_report(const Json& robots, const Json& all_objects, const rirura::ModelBuilder& b,
                  const StateArrays& state, const std::vector<ContactGuard>& guards);

}  // namespace yarvel::engine::core
