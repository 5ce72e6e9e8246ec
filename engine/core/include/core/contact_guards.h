// Contact guards: one per articulated robot that carries a gripper or hand calibration (its own
// or a mounted robot's). Once a period a guard sums the contact forces that bodies outside its
// watched set exert on it; above the guard's limit it asks the joint governor for a protective
// stop at the last configuration in which contact was light. Engine thread only.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "rirura/sim/model_builder.h"
#include "robots/governor.h"

namespace yarvel::engine::core {

// The limit is the weight of this many rated payloads, and never below CONTACT_GUARD_MIN (N).
inline constexpr double CONTACT_GUARD_PAYLOADS = 4.0;
inline constexpr double CONTACT_GUARD_MIN = 100.0;
// Below this fraction of the limit a contact counts as light.
inline constexpr double CONTACT_GUARD_FREE = 0.25;

struct ContactGuard {
  long long group = 0;  // the robot index handed to the governor
  long long robot = 0;  // the same index, by which the state report finds the guard
  std::vector<int64_t> bodies;   // watched builder bodies, ascending
  double limit = 0.0;            // N
  nlohmann::ordered_json tripped;  // null, or {"force_n", "limit_n"}
  std::optional<std::vector<float>> free_q;  // coordinates of the last light-contact period
};

// One active contact as the guard reads it: the bodies of its two geoms (-1: the world), the
// normal force and the normal pointing from the first geom to the second.
struct GuardContact {
  int body0 = -1, body1 = -1;
  double normal_force = 0.0;
  double normal[3] = {0.0, 0.0, 0.0};
};

// Bodies that a chain of locked joints (fixed, or revolute/prismatic with finite limits at most
// 1e-6 apart) holds to the world.
std::set<int> world_anchored_bodies(const rirura::ModelBuilder& builder);

// The guard list over the robot records, in robot order.
std::vector<ContactGuard> contact_guards(const rirura::ModelBuilder& builder,
                                         const nlohmann::ordered_json& robots);

// One period's check. `q` is the current joint coordinate vector.
void check_contact_guards(std::vector<ContactGuard>& guards, std::span<const GuardContact> contacts,
                          std::span<const float> q, robots::JointGovernor& governor);

}  // namespace yarvel::engine::core
