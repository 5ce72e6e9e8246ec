// Bodies: links, free bodies, mass updates from shapes, attachment checks and muscles.
#include <cmath>

#include "rirura/geometry/inertia.h"
#include "rirura/sim/model_builder.h"
#include "rirura/sim/warnings.h"
#include "ruzu/errors.h"

namespace rirura {

// Appends one entry to each of the parallel body lists, all of which share the returned index. The
// link gets no joint here; add_body adds one.
int ModelBuilder::add_link(const LinkOptions& o) {
  const rz::transformf xform = o.xform.value_or(rz::transformf::identity());
  const rz::vec3f com = o.com.value_or(rz::vec3f());
  const rz::mat33f inertia = o.inertia.value_or(rz::mat33f());
  // Read before the push_backs, while the list size still equals the new body's index.
  const int body = int(body_mass.size());
  body_inertia.push_back(inertia);
  body_mass.push_back(o.mass);
  body_com.push_back(com);
  body_lock_inertia.push_back(o.lock_inertia);
  body_flags.push_back(to_int(o.is_kinematic ? BodyFlags::KINEMATIC : BodyFlags::DYNAMIC));
  // A body without positive mass gets inverse mass 0 instead of a division by zero.
  body_inv_mass.push_back(o.mass > 0.0f ? 1.0f / o.mass : 0.0f);
  body_inv_inertia.push_back(inverse_inertia(inertia));
  body_q.push_back(xform);
  body_qd.push_back(rz::spatial_vectorf());
  body_label.push_back(o.label && !o.label->empty() ? *o.label : "body_" + std::to_string(body));
  body_shapes[body] = {};
  body_world.push_back(current_world_);
  if (!o.custom_attributes.empty()) {
    _process_custom_attributes({body}, false, o.custom_attributes, AttributeFrequency::BODY);
  }
  return body;
}

// Builds a link, a free joint for it and an articulation holding just that joint, in this order
// because each step needs the index of the one before. The label "cart" yields "cart_free_joint"
// and "cart_articulation"; without a label both names are left to defaults.
int ModelBuilder::add_body(const LinkOptions& o) {
  const int body = add_link(o);
  const bool labelled = o.label && !o.label->empty();
  FreeOptions free;
  if (labelled) free.label = *o.label + "_free_joint";
  const int joint = add_joint_free(body, free);
  add_articulation(
      {joint}, labelled ? std::optional<std::string>(*o.label + "_articulation") : std::nullopt);
  return body;
}

// Merges a mass m with its centre at p and rotation q into body i, then refreshes both inverses.
// The world, -1, has no mass entry and is skipped.
void ModelBuilder::_update_body_mass(int i, float m, const rz::mat33f& inertia, const rz::vec3f& p,
                                     const rz::quatf& q) {
  if (i == -1) return;
  const size_t b = size_t(i);
  const float body_m = body_mass.at(b);
  const float new_mass = body_m + m;
  // Guards the division below; the body keeps its old inertia and centre of mass.
  if (new_mass == 0.0f) return;
  const rz::vec3f old_com = body_com.at(b);
  // The mass-weighted mean of both centres: 2 kg at x = 0 plus 1 kg at x = 3 gives x = 1. The two
  // inertias are then shifted by 1 and -2 to that common point before they are added.
  const rz::vec3f new_com = (old_com * body_m + p * m) / new_mass;
  const rz::mat33f new_inertia =
      transform_inertia(body_m, body_inertia.at(b), new_com - old_com,
                                rz::quatf::identity()) +
      transform_inertia(m, inertia, new_com - p, q);
  body_mass[b] = new_mass;
  body_inertia[b] = new_inertia;
  body_com[b] = new_com;
  body_inv_mass[b] = new_mass > 0.0f ? 1.0f / new_mass : 0.0f;
  // An all-zero inertia has no inverse, so the zero matrix itself is stored as its inverse.
  bool any = false;
  for (unsigned r = 0; r < 3 && !any; ++r) {
    for (unsigned c = 0; c < 3 && !any; ++c) any = new_inertia(r, c) != 0.0f;
  }
  body_inv_inertia[b] = any ? inverse_inertia(new_inertia) : new_inertia;
}

// The index checks must precede the mass lookup, which is unchecked. A parent without positive
// mass only warns, so the attachment still goes ahead.
void ModelBuilder::_validate_parent_body(int parent_body, int child) const {
  if (parent_body == -1) return;
  const std::string prefix = "Invalid parent_body index: " + std::to_string(parent_body) + ". ";
  if (parent_body < -1) throw rz::InvalidValue(prefix + "Must be >= -1 (use -1 for world).");
  if (parent_body >= int(body_mass.size())) {
    throw rz::InvalidValue(prefix + "Body index out of bounds (model has " +
                           std::to_string(body_mass.size()) + " bodies).");
  }
  if (parent_body == child) {
    throw rz::InvalidValue("Cannot attach body " + std::to_string(child) +
                           " to itself (parent_body == child).");
  }
  const float mass = body_mass[size_t(parent_body)];
  if (mass <= 0.0f) {
    warn("parent_body " + std::to_string(parent_body) + " has zero or negative mass (" +
             python_float_text(mass) + "). This may cause unexpected behavior.",
         WarningCategory::VadedeDazozer, 3);
  }
}

// Kinematic bodies may hang only from the world; a dynamic child passes with either kind of
// parent.
void ModelBuilder::_validate_kinematic_joint_attachment(int child, int parent) const {
  if (parent == -1) return;
  if (!has_flag(body_flags.at(size_t(child)), BodyFlags::KINEMATIC)) return;
  throw rz::InvalidValue("Body " + std::to_string(child) + " ('" + body_label.at(size_t(child)) +
                         "') is kinematic but is attached to parent body " +
                         std::to_string(parent) + " ('" + body_label.at(size_t(parent)) +
                         "'). Only root bodies (whose joint parent is the world) can be "
                         "kinematic.");
}

void ModelBuilder::_validate_kinematic_articulation_joints(
    const std::vector<int>& joint_indices) const {
  for (int j : joint_indices) {
    _validate_kinematic_joint_attachment(joint_child.at(size_t(j)), joint_parent.at(size_t(j)));
  }
}

// Stores the muscle's points in flat lists shared by all muscles. The size check comes first so
// that a refused call leaves them unchanged; surplus positions are ignored.
int ModelBuilder::add_muscle(const std::vector<int>& bodies,
                             const std::vector<rz::vec3f>& positions, float f0, float lm, float lt,
                             float lmax, float pen) {
  if (positions.size() < bodies.size()) {
    throw rz::InvalidValue("add_muscle() needs one position per body: got " +
                           std::to_string(bodies.size()) + " bodies and " +
                           std::to_string(positions.size()) + " positions");
  }
  // The start is taken before the bodies are appended: after a first muscle with three bodies, the
  // second starts at 3.
  muscle_start.push_back(rz::int32(muscle_bodies.size()));
  muscle_params.push_back({f0, lm, lt, lmax, pen});
  muscle_activations.push_back(0.0f);
  for (size_t i = 0; i < bodies.size(); ++i) {
    muscle_bodies.push_back(bodies[i]);
    muscle_points.push_back(positions[i]);
  }
  return int(muscle_start.size()) - 1;
}

}  // namespace rirura
