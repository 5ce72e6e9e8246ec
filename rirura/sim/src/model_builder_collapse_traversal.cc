// Capture of the builder's bodies and joints into records, the merge traversal that decides which
// bodies survive, and the joint velocities of free-moving joints whose child absorbed mass.
#include <algorithm>

#include "collapse_state.h"
#include "rirura/geometry/inertia.h"
#include "rirura/sim/builder_log.h"
#include "rirura/sim/warnings.h"
#include "ruzu/native/quat.h"

namespace rirura {

namespace {

// Frequencies whose entity counts collapse_capture saves. Writing out defaults later looks its
// count up in that table, and a frequency absent from it counts as zero.
constexpr std::array<AttributeFrequency, 18> kCountedFrequencies = {
    AttributeFrequency::ONCE,
    AttributeFrequency::JOINT,
    AttributeFrequency::JOINT_DOF,
    AttributeFrequency::JOINT_COORD,
    AttributeFrequency::JOINT_CONSTRAINT,
    AttributeFrequency::BODY,
    AttributeFrequency::SHAPE,
    AttributeFrequency::ARTICULATION,
    AttributeFrequency::PARTICLE,
    AttributeFrequency::WORLD,
    AttributeFrequency::TRIANGLE,
    AttributeFrequency::EDGE,
    AttributeFrequency::SPRING,
    AttributeFrequency::TETRAHEDRON,
    AttributeFrequency::TENDON,
    AttributeFrequency::CONSTRAINT_MIMIC,
    AttributeFrequency::ATTACHMENT_PARTICLE_BODY,
    AttributeFrequency::CURVE};

std::string body_text(const ModelBuilder& builder, int body) {
  return body > -1 ? builder.body_label.at(size_t(body)) : "world";
}

// Walks the joint graph depth first, carrying the nearest surviving ancestor and the pose of the
// current body in that ancestor's frame. Survivors and joints are recorded in the state, while
// shape transforms and owners are edited directly in the builder.
class Traversal {
 public:
  Traversal(ModelBuilder& builder, CollapseState& state)
      : builder_(builder), state_(state), verbose_(state.options->verbose) {}

  // incoming_xform is the pose of parent_body in the frame of last_dynamic_body. That body is
  // named by its old index, with -1 for the world.
  void dfs(int parent_body, int child_body, rz::transformf incoming_xform, int last_dynamic_body);
  void retain_loop_joints(const std::vector<CollapseJoint*>& joints, size_t first, int child,
                          const rz::transformf& incoming_xform, int last_dynamic_body);

 private:
  void merge(CollapseJoint& joint, int parent_body, int child_body,
             const rz::transformf& incoming_xform, int last_dynamic_body);
  void log(const std::string& message) const {
    if (verbose_) builder_log(rz::LogLevel::INFO, message);
  }

  ModelBuilder& builder_;
  CollapseState& state_;
  bool verbose_;
};

// Keeps the joints that the tree walk does not follow: further joints between the same two bodies,
// and joints leading to a body already reached. Fixed ones are dropped.
void Traversal::retain_loop_joints(const std::vector<CollapseJoint*>& joints, size_t first,
                                   int child, const rz::transformf& incoming_xform,
                                   int last_dynamic_body) {
  const std::map<int, int>& merged_parent = state_.result.body_merged_parent;
  for (size_t k = first; k < joints.size(); ++k) {
    CollapseJoint& joint = *joints[k];
    if (joint.type == int(JointType::FIXED)) continue;
    // The id set lets each joint through once. The same joint can be offered again when a child is
    // listed twice, and a second pass would multiply incoming_xform into its parent_xform again.
    if (!state_.retained_loop_joint_ids.insert(joint.original_id).second) continue;
    joint.parent_xform = incoming_xform * joint.parent_xform;
    joint.parent = last_dynamic_body;
    const auto merged = merged_parent.find(child);
    if (merged != merged_parent.end()) {
      // If the child was absorbed, its joint anchor moves into the survivor's frame and the joint
      // is attached to the survivor instead.
      joint.child_xform = state_.result.body_merged_transform.at(child) * joint.child_xform;
      joint.child = merged->second;
    }
    state_.retained_joints.push_back(&joint);
  }
}

// Folds child_body into last_dynamic_body, where relative is the child's pose in that body's
// frame. Shapes move in either case; mass, inertia and velocity are combined only when the target
// is a real body.
void Traversal::merge(CollapseJoint& joint, int parent_body, int child_body,
                      const rz::transformf& relative, int last_dynamic_body) {
  CollapseResult& result = state_.result;
  CollapseBody& child = state_.body_data[size_t(child_body)];
  log("Remove fixed joint " + joint.label + " between " + body_text(builder_, parent_body) +
      " and " + body_text(builder_, child_body) + ", merging " + body_text(builder_, child_body) +
      " into " + body_text(builder_, last_dynamic_body));
  const std::string child_label = builder_.body_label.at(size_t(child_body));
  const MergedBodyRecord record{relative, body_text(builder_, parent_body)};
  // Records are keyed by label and keep insertion order. For bodies sharing a label, the later
  // merge overwrites the record in its first position.
  auto same_label = std::find_if(result.merged_body_data.begin(), result.merged_body_data.end(),
                                 [&](const auto& entry) { return entry.first == child_label; });
  if (same_label != result.merged_body_data.end()) {
    same_label->second = record;
  } else {
    result.merged_body_data.emplace_back(child_label, record);
  }
  if (!result.body_merged_parent.count(child_body)) result.merge_order.push_back(child_body);
  // Both maps use old indices and are filled together. Later steps find an absorbed body in the
  // first and then read its transform with at().
  result.body_merged_parent[child_body] = last_dynamic_body;
  result.body_merged_transform[child_body] = relative;

  CollapseBody* survivor =
      last_dynamic_body > -1 ? &state_.body_data[size_t(last_dynamic_body)] : nullptr;
  std::vector<int>& target = survivor ? *survivor->shapes : builder_.body_shapes[-1];
  for (const int s : *child.shapes) {
    rz::transformf& xform = builder_.shape_transform.at(size_t(s));
    // With the child 1 above the survivor, unrotated, a shape at height 0.5 in the child ends up
    // at height 1.5 in the survivor.
    xform = relative * xform;
    log("  Shape " + std::to_string(s) + " moved to body " +
        body_text(builder_, last_dynamic_body) + " with transform " +
        collapse_transform_text(xform));
    // The id is provisional here, given when the survivor was retained. collapse_traverse writes
    // the final one after sorting, which works because the shape is also appended to the
    // survivor's list.
    builder_.shape_body.at(size_t(s)) = survivor ? survivor->id : -1;
    target.push_back(s);
  }
  // The world has no mass or velocity to update, so the child's inertial data ends here.
  if (!survivor) return;

  // The survivor's inertia stays about its centre of mass: both parts move to the merged one.
  const float source_m = survivor->mass;
  const rz::vec3f source_com = survivor->com;
  const float m = child.mass;
  const rz::vec3f com = rz::transform_point(relative, child.com);
  const float total_mass = m + source_m;
  survivor->mass += m;
  if (total_mass > 0.0f) {
    // A survivor of mass 3 centred at the origin and a child of mass 1 centred at height 0.4 give
    // a centre at height 0.1. The offsets used below are then -0.1 and 0.3.
    const rz::vec3f merged_com = (com * m + source_com * source_m) / total_mass;
    // The survivor's inertia is already in its own axes, hence the identity rotation. The child's
    // has to be turned by relative.q as well as shifted.
    survivor->inertia = transform_inertia(source_m, survivor->inertia, source_com - merged_com,
                                          rz::quatf(0, 0, 0, 1)) +
                        transform_inertia(m, child.inertia, com - merged_com, relative.q);
    const rz::vec3f angular = rz::spatial_bottom(survivor->qd);
    // The linear part of qd is the velocity of the centre of mass, so it changes when that centre
    // moves. The offset is rotated into world axes first; spinning at 2 about z with offset
    // (0.1,0,0) adds (0,0.2,0).
    const rz::vec3f com_offset = rz::transform_vector(survivor->q, merged_com - source_com);
    const rz::vec3f linear = rz::spatial_top(survivor->qd) + rz::cross(angular, com_offset);
    survivor->qd = rz::spatial_vector(linear, angular);
    survivor->com = merged_com;
    // Marks the body so that collapse_update_joint_velocities recomputes the velocity of a
    // free-moving joint leading to it.
    state_.velocity_updated_bodies.insert(last_dynamic_body);
  } else {
    // Without positive total mass there is no weighted centre to divide for. The survivor keeps
    // its centre of mass and velocity, and the child's inertia is added at its frame offset.
    survivor->inertia =
        survivor->inertia + transform_inertia(m, child.inertia, relative.p, relative.q);
  }
  // The stored inverse belonged to the mass before the merge, so it must not be reused.
  survivor->inv_mass.reset();
}

// Decides whether the child survives, then visits its children with the matching frame. A merged
// child passes on the accumulated pose and the old survivor, while a kept child restarts from
// identity as the new survivor.
void Traversal::dfs(int parent_body, int child_body, rz::transformf incoming_xform,
                    int last_dynamic_body) {
  const std::vector<CollapseJoint*>& pair = state_.joint_data.at({parent_body, child_body});
  // The first joint between the two bodies decides whether they merge. Any others of the pair go
  // through retain_loop_joints below.
  CollapseJoint& joint = *pair.front();
  const CollapseOptions& options = *state_.options;
  const bool fixed = joint.type == int(JointType::FIXED);
  // A body named by an equality constraint or a particle attachment needs a body frame of its own.
  // Only a merge into the world is blocked, since another body can still provide a frame.
  const bool should_skip_merge =
      state_.bodies_requiring_body_frame.count(child_body) && last_dynamic_body == -1;
  const bool in_keep_list = options.joints_to_keep_labels.count(joint.label) ||
                            options.joints_to_keep_indices.count(joint.original_id);
  CollapseBody& child = state_.body_data[size_t(child_body)];
  const std::string between = joint.label + " between " + body_text(builder_, parent_body) +
                              " and " + body_text(builder_, child_body);
  if (should_skip_merge && fixed) {
    log("Skipping collapse of fixed joint " + between + ": " + body_text(builder_, child_body) +
        " is referenced by a constraint and cannot be merged into world");
  }
  if (in_keep_list && fixed) {
    log("Skipping collapse of joint " + between + ": " + joint.label +
        " is listed in joints_to_keep and this fixed joint will be preserved");
    if (child.mass <= 0.0f) {
      warn("Skipped joint " + joint.label + " has a child " + body_text(builder_, child_body) +
               " with zero or negative mass (" + python_float_text(child.mass) +
               "). This may cause unexpected behavior.",
           WarningCategory::VadedeDazozer, 2);
    }
  }

  // Both values are overwritten below, but parallel joints start from the same parent and need
  // them as they were on entry.
  const rz::transformf given_xform = incoming_xform;
  const int given_survivor = last_dynamic_body;
  if (fixed && !should_skip_merge && !in_keep_list) {
    // Goes from the survivor to the parent, on to the joint, and back from the joint to the child.
    // With joint anchors at height 1 in the parent and 0.2 in the child, the child sits at 0.8.
    incoming_xform =
        incoming_xform * (joint.parent_xform * rz::transform_inverse(joint.child_xform));
    merge(joint, parent_body, child_body, incoming_xform, last_dynamic_body);
  } else {
    // The parent may have been absorbed, so the anchor is restated in the frame of the nearest
    // survivor. If the parent itself survived, incoming_xform is identity and nothing moves.
    joint.parent_xform = incoming_xform * joint.parent_xform;
    joint.parent = last_dynamic_body;
    incoming_xform = rz::transformf();
    state_.retained_joints.push_back(&joint);
    // Registering the id stops retain_loop_joints from transforming and storing this joint a
    // second time.
    state_.retained_loop_joint_ids.insert(joint.original_id);
    child.id = int(state_.retained_bodies.size());
    state_.retained_bodies.push_back(child_body);
    for (const int s : *child.shapes) builder_.shape_body.at(size_t(s)) = child.id;
    last_dynamic_body = child_body;
  }
  // Index 1 skips the joint handled above. This follows the merge so that the child's merge record
  // is already there to be found.
  retain_loop_joints(pair, 1, child_body, given_xform, given_survivor);
  if (parent_body >= 0) state_.visited[size_t(parent_body)] = true;
  if (state_.visited[size_t(child_body)]) return;
  // Set before descending, so that a loop leading back to this body ends as a loop joint instead
  // of recursing forever.
  state_.visited[size_t(child_body)] = true;
  for (const int c : state_.body_children.at(child_body)) {
    // Checked anew for each child, because visiting an earlier sibling may already have reached
    // this one. Such a child is not walked again; only its joints are kept.
    if (!state_.visited[size_t(c)]) {
      dfs(child_body, c, incoming_xform, last_dynamic_body);
    } else if (const auto loop = state_.joint_data.find({child_body, c});
               loop != state_.joint_data.end()) {
      retain_loop_joints(loop->second, 0, c, incoming_xform, last_dynamic_body);
    }
  }
}

// Clamps the range to the list, so a shorter array gives fewer items instead of failing. Start 4
// and count 3 on five elements return one.
template <class T>
std::vector<T> slice(const std::vector<T>& list, int start, int count) {
  const size_t begin = size_t(std::max(start, 0));
  const size_t end = std::min(list.size(), begin + size_t(std::max(count, 0)));
  return begin < end ? std::vector<T>(list.begin() + long(begin), list.begin() + long(end))
                     : std::vector<T>();
}

}  // namespace

std::string collapse_transform_text(const rz::transformf& xform) {
  const float parts[7] = {xform.p[0], xform.p[1], xform.p[2], xform.q.x,
                          xform.q.y,  xform.q.z,  xform.q.w};
  std::string out = "[";
  for (int i = 0; i < 7; ++i) out += (i ? ", " : "") + python_float_text(parts[i]);
  return out + "]";
}

// Copies bodies and joints into records before anything is changed, and rejects joints with bad
// body indices. It also collects the bodies that must not be merged into the world.
void collapse_capture(ModelBuilder& b, CollapseState& state) {
  for (const AttributeFrequency f : kCountedFrequencies) {
    state.original_counts[f] = b.frequency_count(f);
  }
  const int body_count = b.body_count();
  // Makes the world's entry exist even without root joints, because collapse_traverse reads it
  // with at().
  state.body_children[-1];
  state.body_data.resize(size_t(body_count));
  state.visited.assign(size_t(body_count), false);
  for (int i = 0; i < body_count; ++i) {
    CollapseBody& body = state.body_data[size_t(i)];
    const auto shapes = b.body_shapes.find(i);
    // The record points at the builder's own list, so shapes added during a merge show up there.
    // Bodies without a list get an empty one, whose address has to stay valid while further ones
    // are added.
    body.shapes =
        shapes != b.body_shapes.end() ? &shapes->second : &state.missing_shape_lists.emplace_back();
    body.q = b.body_q.at(size_t(i));
    body.qd = b.body_qd.at(size_t(i));
    body.mass = b.body_mass.at(size_t(i));
    body.inertia = b.body_inertia.at(size_t(i));
    body.inv_mass = b.body_inv_mass.at(size_t(i));
    body.inv_inertia = b.body_inv_inertia.at(size_t(i));
    body.com = b.body_com.at(size_t(i));
    body.lock_inertia = b.body_lock_inertia.at(size_t(i));
    body.flags = b.body_flags.at(size_t(i));
    body.label = b.body_label.at(size_t(i));
    body.original_id = i;
    state.body_children[i];
  }

  const int joint_count = b.joint_count();
  for (int i = 0; i < joint_count; ++i) {
    const size_t j = size_t(i);
    // joint_data and later the retained list hold pointers to these records, so they must not move
    // as more joints are added.
    CollapseJoint& joint = state.joints.emplace_back();
    joint.parent = b.joint_parent.at(j);
    joint.child = b.joint_child.at(j);
    // Parent -1 is the world and allowed; a child must be a real body. Checking here protects the
    // unchecked indexing by body during the traversal.
    if (joint.parent < -1 || joint.parent >= body_count || joint.child < 0 ||
        joint.child >= body_count) {
      throw rz::NotFound("Joint " + std::to_string(i) + " joins body " +
                         std::to_string(joint.parent) + " to body " + std::to_string(joint.child) +
                         ", but the builder has " + std::to_string(body_count) + " bodies");
    }
    state.body_children.at(joint.parent).push_back(joint.child);
    joint.q_start = b.joint_q_start.at(j);
    joint.qd_start = b.joint_qd_start.at(j);
    joint.cts_start = b.joint_cts_start.at(j);
    const bool last = i == joint_count - 1;
    // A joint's size is the distance to the next joint's start, or to the end of the array for the
    // last one. Starts 0, 7, 8 with nine coordinates give sizes 7, 1 and 1.
    const int q_dim = (last ? int(b.joint_q.size()) : b.joint_q_start.at(j + 1)) - joint.q_start;
    const int qd_dim =
        (last ? int(b.joint_qd.size()) : b.joint_qd_start.at(j + 1)) - joint.qd_start;
    const int cts_dim =
        (last ? int(b.joint_cts.size()) : b.joint_cts_start.at(j + 1)) - joint.cts_start;
    joint.type = b.joint_type.at(j);
    joint.q = slice(b.joint_q, joint.q_start, q_dim);
    joint.target_q = slice(b.joint_target_q, joint.q_start, q_dim);
    joint.rest_q = slice(b.joint_rest_q, joint.q_start, q_dim);
    joint.rest_q_authored = slice(b._joint_rest_q_authored, joint.q_start, q_dim);
    joint.qd = slice(b.joint_qd, joint.qd_start, qd_dim);
    joint.target_qd = slice(b.joint_target_qd, joint.qd_start, qd_dim);
    joint.cts = slice(b.joint_cts, joint.cts_start, cts_dim);
    joint.armature = slice(b.joint_armature, joint.qd_start, qd_dim);
    joint.label = b.joint_label.at(j);
    joint.parent_xform = b.joint_X_p.at(j);
    joint.child_xform = b.joint_X_c.at(j);
    joint.enabled = b.joint_enabled.at(j);
    joint.collision_filter_parent = b.joint_collision_filter_parent.at(j);
    joint.axis_dim = b.joint_dof_dim.at(j);
    joint.mimic_joint = b.joint_mimic_joint.at(j);
    joint.mimic_coeffs = b.joint_mimic_coeffs.at(j);
    joint.original_id = i;
    const int axis_count = joint.axis_dim[0] + joint.axis_dim[1];
    // Axis rows start at the joint's first velocity index. With qd_start 4 and axis counts 1 and
    // 2, rows 4, 5 and 6 are read.
    for (int k = joint.qd_start; k < joint.qd_start + axis_count; ++k) {
      const size_t d = size_t(k);
      joint.axes.push_back({b.joint_axis.at(d), b.joint_target_mode.at(d), b.joint_target_ke.at(d),
                            b.joint_target_kd.at(d), b.joint_stiffness.at(d), b.joint_damping.at(d),
                            b.joint_limit_ke.at(d), b.joint_limit_kd.at(d),
                            b.joint_limit_lower.at(d), b.joint_limit_upper.at(d),
                            b.joint_effort_limit.at(d)});
    }
    // Joints of the same pair stay in index order, so the one with the lowest index is at the
    // front and decides the merge in dfs.
    state.joint_data[{joint.parent, joint.child}].push_back(&joint);
  }
  // Body index order (stable: a child joined twice stays twice).
  for (auto& [parent, children] : state.body_children) {
    std::stable_sort(children.begin(), children.end());
  }

  if (b.has_custom_attribute("mujoco:equality_constraint_body1") &&
      b.has_custom_attribute("mujoco:equality_constraint_body2")) {
    const std::vector<AttributeValue> first = b._eq_list("equality_constraint_body1");
    const std::vector<AttributeValue> second = b._eq_list("equality_constraint_body2");
    for (size_t i = 0; i < std::min(first.size(), second.size()); ++i) {
      for (const AttributeValue* v : {&first[i], &second[i]}) {
        const std::optional<int64_t> body = reference_index(*v);
        // Negative values mean the world, which needs no protection, and unreadable values name no
        // body.
        if (body && *body >= 0) state.bodies_requiring_body_frame.insert(int(*body));
      }
    }
  }
  for (const rz::int32 body : b.attachment_particle_body_body) {
    if (body >= 0) state.bodies_requiring_body_frame.insert(body);
  }
}

// Starts from the world, then from bodies without a parent, and finally deals with whatever
// neither start reached. New body numbers are settled only at the end.
void collapse_traverse(ModelBuilder& b, CollapseState& state) {
  Traversal traversal(b, state);
  const rz::transformf identity;
  const std::vector<int> roots = state.body_children.at(-1);
  for (const int body : roots) {
    if (!state.visited.at(size_t(body))) {
      traversal.dfs(-1, body, identity, -1);
    } else {
      // A root can already be visited if it is joined to the world twice or was reached through
      // another root. Its world joints that are not fixed are still kept.
      traversal.retain_loop_joints(state.joint_data.at({-1, body}), 0, body, identity, -1);
    }
  }
  // Only real parents are collected. Children of the world were visited by the loop above and need
  // no entry.
  std::set<int> children_in_joints;
  for (const auto& [parent, children] : state.body_children) {
    if (parent >= 0) children_in_joints.insert(children.begin(), children.end());
  }
  for (int i = 0; i < b.body_count(); ++i) {
    // What remains is a body that no joint names as a child. It survives as its own root, and its
    // subtree merges into it rather than into the world.
    if (state.visited[size_t(i)] || children_in_joints.count(i)) continue;
    CollapseBody& root = state.body_data[size_t(i)];
    root.id = int(state.retained_bodies.size());
    state.retained_bodies.push_back(i);
    for (const int s : *root.shapes) b.shape_body.at(size_t(s)) = root.id;
    state.visited[size_t(i)] = true;
    for (const int c : state.body_children.at(i)) {
      if (!state.visited[size_t(c)]) {
        traversal.dfs(i, c, identity, i);
      } else {
        traversal.retain_loop_joints(state.joint_data.at({i, c}), 0, c, identity, i);
      }
    }
  }
  // Bodies that only join each other in a closed loop are reached from nowhere: they are removed,
  // and their shapes stay where they are as static shapes so that no shape names a lost body.
  std::vector<int> unreached;
  for (int i = 0; i < b.body_count(); ++i) {
    if (!state.visited[size_t(i)] && !state.result.body_merged_parent.count(i)) {
      unreached.push_back(i);
    }
  }
  if (!unreached.empty()) {
    std::string listed;
    for (const int i : unreached) {
      listed += (listed.empty() ? "" : ", ") + std::to_string(i);
      const CollapseBody& body = state.body_data[size_t(i)];
      for (const int s : *body.shapes) {
        // The body frame disappears, so its pose is multiplied in to express the shape in world
        // coordinates before the owner becomes -1.
        b.shape_transform.at(size_t(s)) = body.q * b.shape_transform.at(size_t(s));
        b.shape_body.at(size_t(s)) = -1;
        b.body_shapes[-1].push_back(s);
      }
    }
    warn("collapse_fixed_joints() removed bodies [" + listed +
             "]: no joint path leads to them from the world or from a body without a parent; "
             "their shapes stay in place as static shapes.",
         WarningCategory::VadedeDazozer, 2);
  }
  // Traversal order can differ from index order. Survivors found as 0, 3, 1 are sorted to 0, 1, 3
  // and numbered 0, 1, 2, so kept bodies retain their relative order.
  std::sort(state.retained_bodies.begin(), state.retained_bodies.end());
  for (size_t n = 0; n < state.retained_bodies.size(); ++n) {
    CollapseBody& body = state.body_data[size_t(state.retained_bodies[n])];
    body.id = int(n);
    // The list now includes shapes taken over from absorbed bodies, so this replaces every
    // provisional owner written during the traversal.
    for (const int s : *body.shapes) b.shape_body.at(size_t(s)) = int(n);
  }
}

// Needs joint parents and children in the old numbering, since it uses them to index body_data and
// the set of updated bodies.
void collapse_update_joint_velocities(CollapseState& state) {
  for (CollapseJoint* joint : state.retained_joints) {
    const bool free_moving = joint->type == int(JointType::FREE) ||
                             joint->type == int(JointType::DISTANCE) ||
                             joint->type == int(JointType::ROD);
    if (!free_moving || !state.velocity_updated_bodies.count(joint->child)) continue;
    const CollapseBody& child = state.body_data.at(size_t(joint->child));
    rz::vec3f v = rz::spatial_top(child.qd);
    rz::vec3f w = rz::spatial_bottom(child.qd);
    rz::transformf x = joint->parent_xform;
    if (joint->parent >= 0) {
      const CollapseBody& parent = state.body_data.at(size_t(joint->parent));
      x = parent.q * x;
      const rz::vec3f pv = rz::spatial_top(parent.qd);
      const rz::vec3f pw = rz::spatial_bottom(parent.qd);
      // The child's centre of mass already includes the absorbed parts, which is why this runs
      // after the traversal.
      const rz::vec3f cc = rz::transform_point(child.q, child.com);
      const rz::vec3f pc = rz::transform_point(parent.q, parent.com);
      // Subtracts the velocity the parent's rigid motion has at the child's centre. A parent
      // spinning at 1 about z with the child's centre 2 away along x contributes (0,2,0).
      v = v - (pv + rz::cross(pw, cc - pc));
      w = w - pw;
    }
    const rz::quatf r = rz::transform_get_rotation(x);
    // Velocities are in world axes up to here, while the joint stores them in the axes of its
    // parent-side frame, linear part first.
    v = rz::quat_rotate_inv(r, v);
    w = rz::quat_rotate_inv(r, w);
    joint->qd = {v[0], v[1], v[2], w[0], w[1], w[2]};
  }
}

}  // namespace rirura
