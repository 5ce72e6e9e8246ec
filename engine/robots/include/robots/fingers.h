// Fingers of an articulated robot in a ModelBuilder: which joints are fingers, mimic followers,
// passive DOFs, closing directions, the gripper's position drives and the finger pads.
// All of it reads the builder's plain lists and writes by index.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rirura/sim/model_builder.h"
#include "robots/types.h"

namespace usd {
class Stage;
}

namespace yarvel::engine::robots {

// Searched anywhere in a name, case-insensitive.
inline constexpr const char* kGripperPattern = "finger|gripper|thumb|index|middle|ring|pinky";

bool is_finger(const rirura::ModelBuilder& b, int j);
MimicMap mimic_followers(const rirura::ModelBuilder& b, const IndexList& js, const IndexList& qd_idx);
void make_passive(rirura::ModelBuilder& b, int d, std::optional<double> armature = std::nullopt);

// The vertices of shape `si`'s mesh in its body's frame (scaled, placed); none without a mesh.
std::optional<std::vector<std::array<double, 3>>> finger_vertices(const rirura::ModelBuilder& b,
                                                                  int si);
// +1.0 when increasing joint j's coordinate moves its finger towards the other fingers.
double finger_closing(const rirura::ModelBuilder& b, int j, const IndexList& finger_joints);

// The authored maximum joint velocity of the joint prim at `label` (rad/s when revolute), or none.
std::optional<double> usd_max_velocity(const usd::Stage* stage, const std::string& label,
                                       bool revolute);

struct GripperDrives {
  FingerMap out;                  // driven DOF -> (force x mult, stiffness x mult)
  std::map<int, double> mults;    // driven DOF -> multiplier
};
GripperDrives gripper_drives(rirura::ModelBuilder& b, const IndexList& js, const IndexList& qd_idx,
                             const IndexSet& wheel_dofs, const Json* cal = nullptr,
                             const MimicMap* followers = nullptr,
                             const usd::Stage* stage = nullptr);

// Finger body -> finger joint.
using FingerBodies = std::map<int, int>;
void finger_pads(rirura::ModelBuilder& b, const FingerBodies& bodies);
std::vector<int> add_pad_boxes(rirura::ModelBuilder& b, const FingerBodies& bodies);
bool pad_follows_visual(const rirura::ModelBuilder& b, int body, const std::array<double, 3>& center,
                        const std::array<double, 3>& half, const std::array<double, 3>& inward);
// Every body of the articulation tree that holds `body`.
IndexSet robot_bodies_of(const rirura::ModelBuilder& b, int body);

}  // namespace yarvel::engine::robots
