// What changes as a model is stepped: particle, body and joint coordinates and the applied
// forces. Made by Model::state(); arrays are sized by the model's counts (fields of an empty
// kind are arrays without device). Thread-safety: none.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "rirura/sim/enums.h"
#include "ruzu/array.h"

namespace rirura {

class State {
 public:
  // Optional arrays a solver may request: "body_qdd", "body_parent_f".
  static const std::set<std::string>& extended_attributes();
  // Throws rz::InvalidValue "Unknown state attribute '{name}'" for the first unknown name.
  static void validate_extended_attributes(const std::vector<std::string>& names);

  rz::array<rz::vec3f> particle_q;         // particles
  rz::array<rz::vec3f> particle_qd;        // particles
  rz::array<rz::vec3f> particle_f;         // particles: applied forces
  rz::array<rz::transformf> body_q;        // bodies: world pose of the body frame
  rz::array<rz::spatial_vectorf> body_qd;  // bodies: COM linear velocity, angular velocity
  rz::array<rz::spatial_vectorf> body_f;   // bodies: world force at the COM, then torque
  rz::array<float> joint_q;                // joint coordinates
  rz::array<float> joint_qd;               // joint DOFs
  // Allocated only when a solver requested them ("body_qdd", "body_parent_f").
  rz::array<rz::spatial_vectorf> body_qdd;       // bodies: accelerations
  rz::array<rz::spatial_vectorf> body_parent_f;  // bodies: wrench from the parent joint
  // Custom attributes assigned to the state, by key.
  std::map<std::string, rz::array_base> custom;

  int particle_count() const { return particle_q.has_device() ? int(particle_q.shape()[0]) : 0; }
  int body_count() const { return body_q.has_device() ? int(body_q.shape()[0]) : 0; }
  int joint_coord_count() const { return joint_q.has_device() ? int(joint_q.shape()[0]) : 0; }
  int joint_dof_count() const { return joint_qd.has_device() ? int(joint_qd.shape()[0]) : 0; }
  bool requires_grad() const;

  // Zeroes particle_f and body_f (and body_parent_f when present).
  void clear_forces();
  // Copies every array of `other` into this state's arrays (same sizes, any device); `flags`
  // limits the copy to those coordinates. Throws rz::InvalidValue when the layouts differ.
  void assign(const State& other, StateFlags flags = StateFlags::ALL);
  // A deep copy on `device` (this state's device when null).
  State clone(const rz::Device* device = nullptr) const;
};

}  // namespace rirura
