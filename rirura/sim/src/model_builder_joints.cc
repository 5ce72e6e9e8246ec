// Joints: the generic add_joint with its checks, per-axis entries, coordinates, targets, rest
// values and start indices, and the typed adders built on it.
#include <cmath>

#include "rirura/sim/errors.h"
#include "rirura/sim/model_builder.h"
#include "rirura/sim/warnings.h"
#include "ruzu/errors.h"
#include "ruzu/native/transform.h"

namespace rirura {

namespace {

// Appends joints to the builder's parallel lists, which are indexed per joint, per axis, per
// coordinate or per constraint. The typed adders translate their options into linear and angular
// axis configurations and hand them to add_joint, which validates them, records the rows and
// advances the running totals that give the next joint its start indices. Joint types listed here
// store their rotation as a quaternion, so they have one more coordinate than axes and need
// separate handling for targets and rest values. Bodies must be added before the joints that refer
// to them, and free and rod joints also read the body poses at that moment.
bool is_quaternion_type(JointType type) {
  return type == JointType::BALL || type == JointType::FREE || type == JointType::DISTANCE ||
         type == JointType::ROD;
}

constexpr const char* kRodLayoutHint =
    "; use ModelBuilder.add_joint_rod() to construct the canonical layout.";

// Throws unless the axes are X, Y, Z linear followed by X, Y, Z angular, with zero targets and no
// actuation. The size test comes first because the loop below indexes three entries of both lists.
void check_rod_layout(const std::vector<JointDofConfig>& linear,
                      const std::vector<JointDofConfig>& angular) {
  if (linear.size() != 3 || angular.size() != 3) {
    throw rz::InvalidValue(std::string("JointType.ROD requires exactly three linear and three "
                                       "angular axes") +
                           kRodLayoutHint);
  }
  for (size_t i = 0; i < 6; ++i) {
    const JointDofConfig& dim = i < 3 ? linear[i] : angular[i - 3];
    for (unsigned c = 0; c < 3; ++c) {
      // Index i runs over linear then angular axes, so i % 3 picks the unit vector: i = 4 is
      // angular[1] and must be (0, 1, 0).
      const float expected = c == i % 3 ? 1.0f : 0.0f;
      const float got = dim.axis[c];
      // The finite test makes a NaN component fail, and a deviation of up to 1e-6 is tolerated.
      if (got != expected && !(std::isfinite(got) && std::fabs(got - expected) <= 1e-6f)) {
        throw rz::InvalidValue(std::string("JointType.ROD requires canonical XYZ linear and XYZ "
                                           "angular axis ordering") +
                               kRodLayoutHint);
      }
    }
    if (dim.target_q != 0.0f) {
      throw rz::InvalidValue(
          "JointType.ROD requires zero target_q values; use add_joint_rod(rest_rotation=...) or "
          "joint_rest_q for structural rest.");
    }
    if (dim.actuator_mode && *dim.actuator_mode != JointTargetMode::NONE) {
      throw rz::InvalidValue(
          std::string("JointType.ROD requires actuator_mode=JointTargetMode.NONE; got "
                      "JointTargetMode.") +
          joint_target_mode_name(*dim.actuator_mode) + ".");
    }
  }
  // Linear axes alone are examined because add_joint has already refused nonzero angular rest
  // values for quaternion types.
  for (const JointDofConfig& dim : linear) {
    if (dim.rest_q && *dim.rest_q != 0.0f) {
      throw rz::InvalidValue(
          "JointType.ROD requires zero linear rest_q values because its structural-rest anchors "
          "coincide.");
    }
  }
}

}  // namespace

// Returns the index of the new joint. The body, axis and layout checks throw before the first list
// is touched, so a refused joint leaves no partial row behind. New checks of that kind belong
// above the first push_back.
int ModelBuilder::add_joint(JointType joint_type, int parent, int child, const JointOptions& o) {
  const std::vector<JointDofConfig>& linear = o.linear_axes;
  const std::vector<JointDofConfig>& angular = o.angular_axes;
  const bool quaternion = is_quaternion_type(joint_type);
  if (quaternion) {
    // Three scalar angles cannot be stored in a four-component rest orientation, so an angular
    // rest_q must be unset or zero here.
    for (const JointDofConfig& dim : angular) {
      if (dim.rest_q && *dim.rest_q != 0.0f) {
        throw rz::InvalidValue(
            "Quaternion joints require a joint-level rest orientation; scalar rest_q must be "
            "zero.");
      }
    }
  }
  if (joint_type == JointType::ROD) check_rod_layout(linear, angular);
  const bool filter_parent =
      o.collision_filter_parent.value_or(_default_filter_parent(joint_type, parent));
  const rz::transformf parent_xform = o.parent_xform.value_or(rz::transformf::identity());
  const rz::transformf child_xform = o.child_xform.value_or(rz::transformf::identity());
  // A joint's body must exist and belong to the current world (the world is no valid child).
  const auto check_body = [this](int body, const char* role, const char* lower) {
    // The same range test turns away a child of -1, while a parent of -1 stands for the world and
    // skips this lambda altogether.
    if (body < 0 || body >= int(body_world.size())) {
      throw rz::InvalidValue(std::string(role) + " body index " + std::to_string(body) +
                             " is out of range");
    }
    // Both bodies must share the current world, since the joint is recorded under current_world_
    // and could not also belong to another one.
    if (body_world[size_t(body)] != current_world_) {
      throw rz::InvalidValue(std::string("Cannot create joint: ") + lower + " body " +
                             std::to_string(body) + " belongs to world " +
                             std::to_string(body_world[size_t(body)]) + ", but current world is " +
                             std::to_string(current_world_));
    }
  };
  if (parent != -1) check_body(parent, "Parent", "parent");
  check_body(child, "Child", "child");
  const int axis_count = int(linear.size() + angular.size());
  // The rirura:: prefix is required: members with the same names hold the running totals and would
  // hide these free functions.
  const int dof_count =
      rirura::joint_dof_count(joint_type, int(linear.size()), int(angular.size()));
  const int coord_count =
      rirura::joint_coord_count(joint_type, int(linear.size()), int(angular.size()));
  const int cts_count =
      rirura::joint_constraint_count(joint_type, int(linear.size()), int(angular.size()));
  // One axis per DOF, and for a quaternion type the three rotation axes (and, unless it is a
  // ball, three linear ones): other layouts would leave the per-axis, coordinate and rest lists
  // out of step, so they are refused before anything is recorded.
  const bool layout_fits =
      axis_count == dof_count &&
      (!quaternion ||
       (angular.size() == 3 && linear.size() == (joint_type == JointType::BALL ? 0u : 3u)));
  if (!layout_fits) {
    throw IndexOutOfRange(std::string("A ") + joint_type_name(joint_type) + " joint needs " +
                          std::to_string(dof_count) + " axes, got " +
                          std::to_string(linear.size()) + " linear and " +
                          std::to_string(angular.size()) + " angular");
  }

  // Parallel joints are allowed but worth a warning.
  bool parallel = false, parallel_free = false;
  // Two maps are searched so that direction does not matter. With a joint from 3 to 5 in place,
  // adding 5 to 3 looks up body 3 in joint_children and finds body 5 there.
  for (const auto* side : {&joint_parents, &joint_children}) {
    const auto it = side->find(child);
    if (it == side->end() || parallel_free) continue;
    for (const auto& [other, joint] : it->second) {
      if (other != parent) continue;
      parallel = true;
      // A free joint on either side, new or existing, selects the stronger message and ends the
      // search. The this-> is needed because the parameter hides the list of the same name.
      if (joint_type == JointType::FREE ||
          joint_type_from_int(this->joint_type[size_t(joint)]) == JointType::FREE) {
        parallel_free = true;
        break;
      }
    }
  }
  if (parallel) {
    warn(std::string("Adding a ") + joint_type_name(joint_type) + " joint between parent " +
             std::to_string(parent) + " and child " + std::to_string(child) +
             " (label: " + AttributeValue::of_text(body_label[size_t(child)]).repr() +
             (parallel_free
                  ? "), but another joint already connects these bodies. A FREE joint parallel "
                    "to another joint is inconsistent. Use add_link() with the appropriate joint "
                    "type instead of add_body()."
                  : "), but another joint already connects these bodies. Parallel joints between "
                    "the same pair of bodies have undefined semantics and may not behave as "
                    "expected."),
         WarningCategory::VadedeDazozer, 3);
  }

  this->joint_type.push_back(to_int(joint_type));
  // Taken after the type has been pushed, so the count already includes this joint and j is its
  // own index.
  const int j = joint_count() - 1;
  joint_parent.push_back(parent);
  // Both adjacency maps must gain an entry, since the parallel-joint search above depends on them
  // for later joints.
  joint_parents[child].emplace_back(parent, j);
  joint_children[parent].emplace_back(child, j);
  joint_child.push_back(child);
  joint_X_p.push_back(parent_xform);
  joint_X_c.push_back(child_xform);
  // Default labels count from one, so the joint with index 0 is named joint_1. An empty label is
  // treated like an unset one.
  joint_label.push_back(o.label && !o.label->empty() ? *o.label
                                                     : "joint_" + std::to_string(joint_count()));
  joint_dof_dim.push_back(rz::vec2i(int(linear.size()), int(angular.size())));
  joint_enabled.push_back(o.enabled);
  joint_collision_filter_parent.push_back(filter_parent);
  joint_world.push_back(current_world_);
  // A new joint starts outside any articulation, and validate_joint_ordering skips it until a
  // non-negative id is assigned.
  joint_articulation.push_back(-1);
  joint_mimic_joint.push_back(-1);
  joint_mimic_coeffs.push_back(rz::vec2f(0.0f, 1.0f));

  // Linear axes go first, then angular ones. The coordinate, target and rest lists below use the
  // same order, so swapping the two would pair values with the wrong axis.
  for (const auto* axes : {&linear, &angular}) {
    for (const JointDofConfig& dim : *axes) {
      joint_axis.push_back(dim.axis);
      joint_target_qd.push_back(dim.target_qd);
      JointTargetMode mode;
      if (joint_type == JointType::ROD) {
        mode = JointTargetMode::NONE;
      } else if (!dim.actuator_mode) {
        // Without an explicit mode, the gains decide it, and the last argument tells whether
        // either gain is nonzero.
        mode = joint_target_mode_from_gains(dim.target_ke, dim.target_kd,
                                            dim.target_ke != 0.0f || dim.target_kd != 0.0f);
      } else {
        mode = *dim.actuator_mode;
      }
      joint_target_mode.push_back(to_int(mode));
      joint_target_ke.push_back(dim.target_ke);
      joint_target_kd.push_back(dim.target_kd);
      joint_stiffness.push_back(dim.stiffness);
      joint_damping.push_back(dim.damping);
      joint_limit_ke.push_back(dim.limit_ke);
      joint_limit_kd.push_back(dim.limit_kd);
      joint_armature.push_back(dim.armature);
      joint_effort_limit.push_back(dim.effort_limit);
      joint_velocity_limit.push_back(dim.velocity_limit);
      joint_friction.push_back(dim.friction);
      // Infinite or NaN limits are replaced by -MAXVAL below and MAXVAL above, so the stored
      // limits stay finite.
      joint_limit_lower.push_back(std::isfinite(dim.limit_lower) ? dim.limit_lower : -MAXVAL);
      joint_limit_upper.push_back(std::isfinite(dim.limit_upper) ? dim.limit_upper : MAXVAL);
    }
  }

  joint_q.insert(joint_q.end(), size_t(coord_count), 0.0f);
  // Remembers where this joint's targets begin, before the insert moves the end of the list.
  const size_t t = joint_target_q.size();
  joint_target_q.insert(joint_target_q.end(), size_t(coord_count), 0.0f);
  joint_qd.insert(joint_qd.end(), size_t(dof_count), 0.0f);
  joint_f.insert(joint_f.end(), size_t(dof_count), 0.0f);
  joint_act.insert(joint_act.end(), size_t(dof_count), 0.0f);
  joint_cts.insert(joint_cts.end(), size_t(cts_count), 0.0f);
  std::vector<std::optional<float>> rest;
  if (quaternion) {
    // The scalar part is stored last, so setting the final coordinate to one turns the zeros into
    // the identity rotation (0, 0, 0, 1).
    joint_q.back() = 1.0f;
    size_t quat_start = t;
    if (joint_type != JointType::BALL) {
      for (size_t i = 0; i < linear.size(); ++i) joint_target_q[t + i] = linear[i].target_q;
      // The three linear targets come first, so the quaternion starts at t + 3; for a ball joint
      // it starts at t.
      quat_start = t + 3;
    }
    const std::array<float, 4> quat =
        _quat_from_axis_targets(angular[0].target_q, angular[1].target_q, angular[2].target_q);
    for (size_t i = 0; i < 4; ++i) joint_target_q[quat_start + i] = quat[i];
    for (const JointDofConfig& dim : linear) rest.push_back(dim.rest_q);
    // The rest orientation is the identity, and its four components count as authored because they
    // hold values. Linear entries keep their unset state.
    for (float v : {0.0f, 0.0f, 0.0f, 1.0f}) rest.push_back(v);
  } else {
    if (joint_type != JointType::FIXED) {
      for (size_t i = 0; i < linear.size(); ++i) joint_target_q[t + i] = linear[i].target_q;
      for (size_t i = 0; i < angular.size(); ++i) {
        // Angular targets follow the linear ones: with two linear axes and one angular axis, the
        // angular target lands at t + 2.
        joint_target_q[t + linear.size() + i] = angular[i].target_q;
      }
    }
    for (const auto* axes : {&linear, &angular}) {
      for (const JointDofConfig& dim : *axes) rest.push_back(dim.rest_q);
    }
  }
  // The flag is kept separately because the next line turns an unset rest value into 0, which
  // would look the same as an explicit zero.
  for (const std::optional<float>& r : rest) _joint_rest_q_authored.push_back(r.has_value());
  for (const std::optional<float>& r : rest) joint_rest_q.push_back(r.value_or(0.0f));
  // Starts are recorded before the totals grow. If the first joint is free, with seven coordinates
  // and six axes, it starts at 0 in both lists and the next one at 7 and 6.
  joint_q_start.push_back(joint_coord_count);
  joint_qd_start.push_back(joint_dof_count);
  joint_cts_start.push_back(joint_constraint_count);
  joint_dof_count += dof_count;
  joint_coord_count += coord_count;
  joint_constraint_count += cts_count;

  // Excludes contacts between the two bodies' shapes, pair by pair, where both have COLLIDE_SHAPES
  // set. This loop sees only shapes attached so far, so the order of adding shapes and joints
  // matters here.
  if (filter_parent) {
    const auto collides = [this](int shape) {
      return has_flag(shape_flags.at(size_t(shape)), ShapeFlags::COLLIDE_SHAPES);
    };
    const auto child_shapes = body_shapes.find(child);
    const auto parent_shapes = body_shapes.find(parent);
    if (child_shapes != body_shapes.end() && parent_shapes != body_shapes.end()) {
      for (int c : child_shapes->second) {
        if (!collides(c)) continue;
        for (int p : parent_shapes->second) {
          if (collides(p)) add_shape_collision_filter_pair(p, c);
        }
      }
    }
  }
  // Must follow the recording of joint_q_start and the growth of joint_q, because the helper looks
  // up the start and overwrites the identity pose there.
  if (joint_type == JointType::ROD) _init_joint_q_from_body_poses(j, parent, child);
  if (!o.custom_attributes.empty()) _process_joint_custom_attributes(j, o.custom_attributes);
  return j;
}

// Multiplies the rotations about X, Y and Z in that order, as qx * qy * qz, and returns x, y, z,
// w. Angles are in radians. Targets of (pi/2, 0, 0) give about (0.707, 0, 0, 0.707), and three
// zeros give the identity.
std::array<float, 4> ModelBuilder::_quat_from_axis_targets(float t_x, float t_y, float t_z) {
  const double cx = std::cos(t_x * 0.5), sx = std::sin(t_x * 0.5);
  const double cy = std::cos(t_y * 0.5), sy = std::sin(t_y * 0.5);
  const double cz = std::cos(t_z * 0.5), sz = std::sin(t_z * 0.5);
  return {float(sx * cy * cz + cx * sy * sz), float(cx * sy * cz - sx * cy * sz),
          float(cx * cy * sz + sx * sy * cz), float(cx * cy * cz - sx * sy * sz)};
}

// Stores the pose of the child's joint frame as seen from the parent's joint frame, so the
// coordinates reproduce the current body poses. The joint needs seven coordinates from its start:
// a position, then a quaternion. With a world parent, a parent_xform shifted to x = 1, an identity
// child_xform and a child at x = 3, the result is (2, 0, 0, 0, 0, 0, 1).
void ModelBuilder::_init_joint_q_from_body_poses(int joint_id, int parent, int child) {
  const size_t q_start = size_t(joint_q_start.at(size_t(joint_id)));
  // The world has no entry in body_q, so it counts as an identity pose.
  const rz::transformf parent_pose =
      parent == -1 ? rz::transformf::identity() : body_q.at(size_t(parent));
  const rz::transformf anchor = rz::transform_multiply(parent_pose, joint_X_p[size_t(joint_id)]);
  const rz::transformf relative = rz::transform_multiply(
      rz::transform_multiply(rz::transform_inverse(anchor), body_q.at(size_t(child))),
      joint_X_c[size_t(joint_id)]);
  for (unsigned i = 0; i < 7; ++i) joint_q.at(q_start + i) = relative[i];
}

namespace {

// One DOF from the adder's options, unset values taken from the builder's defaults.
JointDofConfig axis_config(const ModelBuilder::AxisJointOptions& o,
                           const JointDofConfig& defaults) {
  const std::optional<float> target_q =
      resolve_joint_target_alias(o.target_q, o.target_pos, "target_q", "target_pos");
  const std::optional<float> target_qd =
      resolve_joint_target_alias(o.target_qd, o.target_vel, "target_qd", "target_vel");
  const ModelBuilder::AxisSpec axis =
      o.axis.value_or(ModelBuilder::AxisSpec(AxisLike(defaults.axis)));
  // An axis given as a full configuration is used unchanged, so the remaining options and the
  // builder's defaults have no effect on it.
  if (const auto* complete = std::get_if<JointDofConfig>(&axis)) return *complete;
  JointDofConfig::Options c;
  c.axis = std::get<AxisLike>(axis);
  c.limit_lower = o.limit_lower.value_or(defaults.limit_lower);
  c.limit_upper = o.limit_upper.value_or(defaults.limit_upper);
  // The choice depends on whether a target was given, not on its value, so an explicit zero still
  // overrides a nonzero default.
  c.target_q = target_q ? target_q : std::optional<float>(defaults.target_q);
  c.target_qd = target_qd ? target_qd : std::optional<float>(defaults.target_qd);
  c.target_ke = o.target_ke.value_or(defaults.target_ke);
  c.target_kd = o.target_kd.value_or(defaults.target_kd);
  c.damping = o.damping.value_or(defaults.damping);
  c.stiffness = o.stiffness.value_or(defaults.stiffness);
  // May remain unset when neither source gives a value, which lets add_joint mark the rest value
  // as not authored.
  c.rest_q = o.rest_q ? o.rest_q : defaults.rest_q;
  c.limit_ke = o.limit_ke.value_or(defaults.limit_ke);
  c.limit_kd = o.limit_kd.value_or(defaults.limit_kd);
  c.armature = o.armature.value_or(defaults.armature);
  c.effort_limit = o.effort_limit.value_or(defaults.effort_limit);
  c.velocity_limit = o.velocity_limit.value_or(defaults.velocity_limit);
  c.friction = o.friction.value_or(defaults.friction);
  // An unset mode is passed on too, leaving add_joint to derive it from the gains.
  c.actuator_mode = o.actuator_mode ? o.actuator_mode : defaults.actuator_mode;
  return JointDofConfig(c);
}

// Copies the fields the typed option structs have in common. The axis lists stay empty, so the
// calling adder must fill them before add_joint checks the layout.
template <class Options>
ModelBuilder::JointOptions shared_joint_options(const Options& o) {
  ModelBuilder::JointOptions j;
  j.label = o.label;
  j.parent_xform = o.parent_xform;
  j.child_xform = o.child_xform;
  j.collision_filter_parent = o.collision_filter_parent;
  j.enabled = o.enabled;
  j.custom_attributes = o.custom_attributes;
  return j;
}

}  // namespace

int ModelBuilder::add_joint_revolute(int parent, int child, const AxisJointOptions& o) {
  JointOptions j = shared_joint_options(o);
  j.angular_axes = {axis_config(o, default_joint_cfg)};
  // Extra linear axes are passed through unfiltered and are subject to add_joint's check of axes
  // against degrees of freedom.
  if (o.linear_axes) j.linear_axes = *o.linear_axes;
  return add_joint(JointType::REVOLUTE, parent, child, j);
}

int ModelBuilder::add_joint_prismatic(int parent, int child, const PrismaticOptions& o) {
  JointOptions j = shared_joint_options(o);
  j.linear_axes = {axis_config(o, default_joint_cfg)};
  return add_joint(JointType::PRISMATIC, parent, child, j);
}

// Builds three axes that share the same settings. Armature, friction, damping and stiffness fall
// back to default_joint_cfg, but its limits, targets and gains are not carried over, unlike in the
// revolute and prismatic adders.
int ModelBuilder::add_joint_ball(int parent, int child, const BallOptions& o) {
  JointOptions j = shared_joint_options(o);
  for (Axis axis : {Axis::X, Axis::Y, Axis::Z}) {
    JointDofConfig::Options c;
    c.axis = axis;
    c.armature = o.armature.value_or(default_joint_cfg.armature);
    c.friction = o.friction.value_or(default_joint_cfg.friction);
    c.damping = o.damping.value_or(default_joint_cfg.damping);
    c.stiffness = o.stiffness.value_or(default_joint_cfg.stiffness);
    c.actuator_mode = o.actuator_mode;
    j.angular_axes.emplace_back(c);
  }
  return add_joint(JointType::BALL, parent, child, j);
}

int ModelBuilder::add_joint_fixed(int parent, int child, const FixedOptions& o) {
  JointOptions j = shared_joint_options(o);
  // Cleared so that add_joint does not process the attributes as well; they are applied once,
  // after the joint exists.
  j.custom_attributes.clear();
  const int joint = add_joint(JointType::FIXED, parent, child, j);
  if (!o.custom_attributes.empty()) _process_joint_custom_attributes(joint, o.custom_attributes);
  return joint;
}

// The parent comes from the options, and the axes are unlimited in translation and rotation. The
// joint is created first because its coordinates need a start index before they can be filled.
int ModelBuilder::add_joint_free(int child, const FreeOptions& o) {
  JointOptions j = shared_joint_options(o);
  for (Axis axis : {Axis::X, Axis::Y, Axis::Z}) {
    j.linear_axes.push_back(JointDofConfig::create_unlimited(axis));
  }
  for (Axis axis : {Axis::X, Axis::Y, Axis::Z}) {
    j.angular_axes.push_back(JointDofConfig::create_unlimited(axis));
  }
  const int joint = add_joint(JointType::FREE, o.parent, child, j);
  // Replaces the identity written by add_joint with the bodies' present relative pose. Later edits
  // to body_q are not copied into joint_q by this call.
  _init_joint_q_from_body_poses(joint, o.parent, child);
  return joint;
}

// Carries the distance range as the limits of the first linear axis, while the other five axes are
// unlimited. Non-finite bounds become -MAXVAL or MAXVAL in add_joint. Unlike a free joint, its
// coordinates stay at zero translation and identity rotation instead of being taken from the body
// poses.
int ModelBuilder::add_joint_distance(int parent, int child, const DistanceOptions& o) {
  JointOptions j = shared_joint_options(o);
  JointDofConfig::Options range;
  range.axis = rz::vec3f(1.0f, 0.0f, 0.0f);
  range.limit_lower = o.min_distance;
  range.limit_upper = o.max_distance;
  j.linear_axes.emplace_back(range);
  j.linear_axes.push_back(JointDofConfig::create_unlimited(Axis::Y));
  j.linear_axes.push_back(JointDofConfig::create_unlimited(Axis::Z));
  for (Axis axis : {Axis::X, Axis::Y, Axis::Z}) {
    j.angular_axes.push_back(JointDofConfig::create_unlimited(axis));
  }
  return add_joint(JointType::DISTANCE, parent, child, j);
}

// Passes the caller's axes on unchanged, without filling anything from default_joint_cfg. Because
// add_joint stores linear axes before angular ones, a caller indexing the degrees of freedom must
// count them in that order.
int ModelBuilder::add_joint_d6(int parent, int child, const JointOptions& o) {
  return add_joint(JointType::D6, parent, child, o);
}

}  // namespace rirura
