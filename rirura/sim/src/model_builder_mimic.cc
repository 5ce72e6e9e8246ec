// Joint mimic relations on the follower's joint record, and the deprecated mimic constraints.
#include <cmath>

#include "rirura/sim/model_builder.h"
#include "rirura/sim/warnings.h"
#include "ruzu/errors.h"

namespace rirura {

namespace {

// With four joints the text ends in 0..3, so the bound shown is the last valid index and not the
// count.
std::string joint_range_text(int n) { return "; expected 0.." + std::to_string(n - 1); }

}  // namespace

const std::vector<JointType>& ModelBuilder::_supported_mimic_joint_types() {
  // The list is built on the first call and shared by reference afterwards. set_joint_mimic uses
  // it for the type test and, in this order, for the names in its error text.
  static const std::vector<JointType> kTypes = {JointType::PRISMATIC, JointType::REVOLUTE,
                                                JointType::BALL, JointType::FIXED, JointType::D6};
  return kTypes;
}

// Every check runs before the follower's record is touched, so a refused call leaves an earlier
// relation in place. A successful call on a joint that already follows another replaces both its
// reference and its coefficients.
void ModelBuilder::set_joint_mimic(int joint, std::optional<int> reference_joint,
                                   std::pair<double, double> coeffs) {
  const int n = joint_count();
  if (joint < 0 || joint >= n) {
    throw rz::InvalidValue("Invalid follower joint index " + std::to_string(joint) +
                           joint_range_text(n));
  }
  // An absent reference clears the relation: -1 marks a joint that follows nothing, and the
  // coefficients return to offset 0 and multiplier 1. This path returns before the type check, so
  // it accepts a joint of any type.
  if (!reference_joint) {
    joint_mimic_joint[size_t(joint)] = -1;
    joint_mimic_coeffs[size_t(joint)] = rz::vec2f(0.0f, 1.0f);
    return;
  }
  const int reference = *reference_joint;
  if (reference < 0 || reference >= n) {
    throw rz::InvalidValue("Invalid reference joint index " + std::to_string(reference) +
                           joint_range_text(n));
  }
  if (joint == reference) {
    throw rz::InvalidValue("Joint " + std::to_string(joint) + " cannot mimic itself");
  }
  const JointType follower_type = JointType(joint_type[size_t(joint)]);
  const JointType reference_type = JointType(joint_type[size_t(reference)]);
  const std::vector<JointType>& supported = _supported_mimic_joint_types();
  const auto is_supported = [&](JointType t) {
    return std::find(supported.begin(), supported.end(), t) != supported.end();
  };
  if (!is_supported(follower_type) || !is_supported(reference_type)) {
    std::string names;
    for (JointType t : supported)
      names += (names.empty() ? "" : ", ") + std::string(joint_type_name(t));
    throw rz::InvalidValue("Mimic followers and references only support " + names +
                           " joints. Follower joint " + std::to_string(joint) + " has type " +
                           joint_type_name(follower_type) + "; reference joint " +
                           std::to_string(reference) + " has type " +
                           joint_type_name(reference_type) + ".");
  }
  // The dimensions of a joint as its type counts them for its total number of axes.
  const auto dims = [this](int j, JointType type) {
    // Only the sum of the two entries counts here. A D6 joint with (1, 2) and another with (3, 0)
    // both have three axes and therefore match.
    const rz::vec2i dim = joint_dof_dim[size_t(j)];
    const int axes = dim[0] + dim[1];
    return std::pair<int, int>(rirura::joint_coord_count(type, axes, 0),
                               rirura::joint_dof_count(type, axes, 0));
  };
  const auto [fq, fqd] = dims(joint, follower_type);
  const auto [rq, rqd] = dims(reference, reference_type);
  // The two types may differ as long as the position counts agree and the velocity counts agree;
  // equality in one of them is not enough.
  if (fq != rq || fqd != rqd) {
    throw rz::InvalidValue(
        "Mimic joints must have matching position and velocity dimensions. Follower joint " +
        std::to_string(joint) + " has (q=" + std::to_string(fq) + ", qd=" + std::to_string(fqd) +
        "); reference joint " + std::to_string(reference) + " has (q=" + std::to_string(rq) +
        ", qd=" + std::to_string(rqd) + ").");
  }
  const int fw = joint_world[size_t(joint)], rw = joint_world[size_t(reference)];
  if (fw != rw) {
    throw rz::InvalidValue("Mimic joints must belong to the same world. follower_world=" +
                           std::to_string(fw) + ", reference_world=" + std::to_string(rw) + ".");
  }
  const int fa = joint_articulation[size_t(joint)], ra = joint_articulation[size_t(reference)];
  // A negative index means the joint has no articulation, and such a joint can pair with one in
  // any articulation of its world. Articulations 2 and -1 pass, while 2 and 3 are refused.
  if (fa >= 0 && ra >= 0 && fa != ra) {
    throw rz::InvalidValue(
        "Mimic joints must belong to the same articulation. follower_articulation=" +
        std::to_string(fa) + ", reference_articulation=" + std::to_string(ra) + ".");
  }
  const double offset = coeffs.first, multiplier = coeffs.second;
  if (!std::isfinite(offset) || !std::isfinite(multiplier)) {
    throw rz::InvalidValue("Mimic coefficients must be finite, got (" + python_float_text(offset) +
                           ", " + python_float_text(multiplier) + ")");
  }
  // Together with the next check this keeps relations one level deep. If joint 2 already follows
  // joint 1, joint 3 cannot take joint 2 as its reference.
  if (joint_mimic_joint[size_t(reference)] != -1) {
    throw rz::InvalidValue("Reference joint " + std::to_string(reference) +
                           " is already a mimic joint");
  }
  // The same rule from the other side: if joint 2 follows joint 1, joint 1 cannot become a
  // follower. Relations are stored on the follower, so finding out whether a joint serves as a
  // reference takes a scan of the whole list.
  if (std::find(joint_mimic_joint.begin(), joint_mimic_joint.end(), joint) !=
      joint_mimic_joint.end()) {
    throw rz::InvalidValue("Follower joint " + std::to_string(joint) +
                           " is already referenced by another mimic joint");
  }
  joint_mimic_joint[size_t(joint)] = reference;
  joint_mimic_coeffs[size_t(joint)] = rz::vec2f(float(offset), float(multiplier));
}

// Appends one row to the parallel constraint_mimic lists and returns its index. Unlike
// set_joint_mimic, it compares neither joint types nor dimensions, and it leaves the follower's
// joint record alone.
int ModelBuilder::add_constraint_mimic(int joint0, int joint1, float coef0, float coef1,
                                       bool enabled, const std::optional<std::string>& label,
                                       const CustomValues& custom_attributes) {
  // The warning comes before the checks, so a call that is then refused has still warned.
  warn(
      "ModelBuilder.add_constraint_mimic() is deprecated in Rirura 1.7; use set_joint_mimic() "
      "for joints with matching dimensions instead.",
      WarningCategory::RoroduZirudadivirUduveve, 2);
  const int n = joint_count();
  if (joint0 < 0 || joint0 >= n) {
    throw rz::InvalidValue("Invalid follower joint index " + std::to_string(joint0) +
                           joint_range_text(n));
  }
  if (joint1 < 0 || joint1 >= n) {
    throw rz::InvalidValue("Invalid leader joint index " + std::to_string(joint1) +
                           joint_range_text(n));
  }
  const int w0 = joint_world[size_t(joint0)], w1 = joint_world[size_t(joint1)];
  // Both joints are held against the current world because the row is stored under that world
  // below. Passing this test also means that they share a world.
  if (w0 != current_world_ || w1 != current_world_) {
    throw rz::InvalidValue(
        "Mimic constraint joints must belong to the current world. joint0_world=" +
        std::to_string(w0) + ", joint1_world=" + std::to_string(w1) +
        ", current_world=" + std::to_string(current_world_) + ".");
  }
  // These seven lists are indexed by constraint and must grow together, or later rows would pair
  // values from different constraints.
  constraint_mimic_joint0.push_back(joint0);
  constraint_mimic_joint1.push_back(joint1);
  constraint_mimic_coef0.push_back(coef0);
  constraint_mimic_coef1.push_back(coef1);
  constraint_mimic_enabled.push_back(enabled);
  constraint_mimic_label.push_back(label.value_or(""));
  constraint_mimic_world.push_back(current_world_);
  const int index = int(constraint_mimic_joint0.size()) - 1;
  if (!custom_attributes.empty()) {
    // The index names a row that already exists in the lists above when the attribute values are
    // attached to it.
    _process_custom_attributes({index}, false, custom_attributes,
                               AttributeFrequency::CONSTRAINT_MIMIC);
  }
  return index;
}

}  // namespace rirura
