// The contact buffer that the collision pipeline fills and the solvers read: rigid shape-shape
// contacts (the contact writer's outputs) and soft particle-shape contacts. Capacities are fixed
// at construction; the count arrays (one int32 each) may exceed them when contacts were lost.
// Thread-safety: none.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "ruzu/array.h"

namespace rirura {

class Contacts {
 public:
  // Extra per-contact outputs a solver may request (rigid_contact_force).
  static const std::set<std::string>& extended_attributes();
  // Throws rz::InvalidValue "Unknown contact attribute '{name}'" for the first unknown name.
  static void validate_extended_attributes(const std::vector<std::string>& names);

  // Throws rz::InvalidValue for a negative capacity and for an unknown requested attribute
  // ("Unknown contact attribute '{name}'").
  Contacts(int rigid_contact_max, int soft_contact_max, bool requires_grad = false,
           const rz::Device* device = nullptr,
           const std::set<std::string>& requested_attributes = {});

  int rigid_contact_max = 0;
  int soft_contact_max = 0;
  bool requires_grad = false;

  // Rigid contacts, rigid_contact_max each.
  rz::array<rz::int32> rigid_contact_count;  // (1,)
  rz::array<rz::int32> rigid_contact_shape0;
  rz::array<rz::int32> rigid_contact_shape1;
  rz::array<rz::vec3f> rigid_contact_point0;  // core point a in body a's frame
  rz::array<rz::vec3f> rigid_contact_point1;
  rz::array<rz::vec3f> rigid_contact_offset0;  // core point a to surface a, body a's frame
  rz::array<rz::vec3f> rigid_contact_offset1;
  rz::array<rz::vec3f> rigid_contact_normal;  // unit world normal, from a toward b
  rz::array<float> rigid_contact_margin0;     // radius + margin of shape a
  rz::array<float> rigid_contact_margin1;
  rz::array<rz::int32> rigid_contact_tids;  // the zeroed output of the writer
  rz::array<rz::uint64> rigid_contact_sort_key;
  rz::array<float> rigid_contact_stiffness;
  rz::array<float> rigid_contact_damping;
  rz::array<float> rigid_contact_friction;
  rz::array<rz::spatial_vectorf> rigid_contact_force;  // only when requested ("force")

  // Soft contacts, soft_contact_max each.
  rz::array<rz::int32> soft_contact_count;  // (1,)
  rz::array<rz::int32> soft_contact_particle;
  rz::array<rz::int32> soft_contact_shape;
  rz::array<rz::vec3f> soft_contact_body_pos;
  rz::array<rz::vec3f> soft_contact_body_vel;
  rz::array<rz::vec3f> soft_contact_normal;
  rz::array<rz::int32> soft_contact_tids;

  std::map<std::string, rz::array_base> custom;

  // Zeroes both counts (and the per-contact arrays when `zero_arrays`), ready for the next
  // collision pass.
  void clear(bool zero_arrays = false);
  const rz::Device& device() const { return rigid_contact_count.device(); }
};

}  // namespace rirura
