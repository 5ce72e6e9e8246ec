// Joint limits and initial positions, the lowest collision height, carried masses, wheels,
// stable gains, per-entity custom attributes, arm gravity compensation and carrier
// gain recovery, on a ModelBuilder that is not finalised yet.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "rirura/sim/model_builder.h"
#include "robots/types.h"

namespace yarvel::engine::robots {

void clamp_into_limits(rirura::ModelBuilder& b, int j0 = 0);
// Named positions (joint name -> value), bounded by each joint's range.
void set_joint_pos(rirura::ModelBuilder& b, int j0, const Json& pos);
void preserve_locked_ranges(rirura::ModelBuilder& b, int j0);

// The lowest world z of the colliding shapes (all shapes when none collides) at the builder's
// joint coordinates; 0.0 when nothing can be measured.
double lowest_collision_z(const rirura::ModelBuilder& b);

// Body -> the mass it carries through joints inside [b0, b1).
std::map<int, double> subtree_mass(const rirura::ModelBuilder& b, int b0, int b1);

struct Wheel {
  int joint;
  int body;
  std::optional<int> steer;
  double radius;
};
std::vector<Wheel> wheels(const rirura::ModelBuilder& b, int j0, int b0, int s0, int base_body);

// (Joint inertia: scene/joint_inertia.h.) The largest position gain at which the DOF stays stable at the MuJoCo time step.
double stable_ke(const rirura::ModelBuilder& b, int j, int d);

// Stores one per-entity value of a registered custom attribute; false for an unknown key.
bool set_attr(rirura::ModelBuilder& b, const std::string& key, int i,
              const rirura::AttributeValue& value);

// One robot entry of the engine: its ranges record, gains, controlled DOFs and attachment.
struct RobotEntry {
  Json ranges = Json::object();
  std::vector<double> kp;
  IndexList qd_index;
  Json attached;  // null, or {"to": robot position, "link": name}
};
void arm_gravity_compensation(rirura::ModelBuilder& b, const std::vector<RobotEntry>& robots);
void regain_carriers(rirura::ModelBuilder& b, std::vector<RobotEntry>& robots,
                     std::vector<double>& kp_all, std::vector<double>& kd_all);

}  // namespace yarvel::engine::robots
