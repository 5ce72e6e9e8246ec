// The builder's body, articulation, curve and joint lists written anew from the surviving
// records, in ascending old order, with the maps from old to new indices.
#include <algorithm>

#include "collapse_state.h"
#include "rirura/geometry/inertia.h"

namespace rirura {

// Writes the retained bodies back under dense new indices and records each in body_remap: retained
// bodies 0, 2 and 5 become 0, 1 and 2. Later passes translate body references through that map, so
// this must run before them.
void collapse_rebuild_bodies(ModelBuilder& b, CollapseState& state) {
  // Kept because body_world is cleared below, yet is still looked up by old index.
  state.original_body_group = b.body_world;
  // The survivors' shape lists live in body_shapes itself: take them out before it is cleared.
  std::vector<std::vector<int>> survivor_shapes;
  for (const int old : state.retained_bodies) {
    survivor_shapes.push_back(*state.body_data[size_t(old)].shapes);
  }
  b.body_label.clear();
  b.body_q.clear();
  b.body_qd.clear();
  b.body_mass.clear();
  b.body_inertia.clear();
  b.body_com.clear();
  b.body_lock_inertia.clear();
  b.body_flags.clear();
  b.body_inv_mass.clear();
  b.body_inv_inertia.clear();
  b.body_world.clear();
  // Shapes attached to the world do not belong to a retained body, so their list is carried across
  // the clear separately.
  std::vector<int> static_shapes = std::move(b.body_shapes[-1]);
  b.body_shapes.clear();
  b.body_shapes[-1] = std::move(static_shapes);

  for (size_t k = 0; k < state.retained_bodies.size(); ++k) {
    CollapseBody& body = state.body_data[size_t(state.retained_bodies[k])];
    const int n = int(b.body_label.size());
    state.result.body_remap[body.original_id] = n;
    b.body_label.push_back(body.label);
    b.body_q.push_back(body.q);
    b.body_qd.push_back(body.qd);
    b.body_mass.push_back(body.mass);
    b.body_inertia.push_back(body.inertia);
    b.body_com.push_back(body.com);
    b.body_lock_inertia.push_back(body.lock_inertia);
    b.body_flags.push_back(body.flags);
    // Captured inverses are reused when present. Otherwise they are computed from the mass and
    // inertia, and a body without positive mass gets zeros.
    if (body.inv_mass) {
      b.body_inv_mass.push_back(*body.inv_mass);
      b.body_inv_inertia.push_back(body.inv_inertia);
    } else if (body.mass > 0.0f) {
      b.body_inv_mass.push_back(1.0f / body.mass);
      b.body_inv_inertia.push_back(inverse_inertia(body.inertia));
    } else {
      b.body_inv_mass.push_back(0.0f);
      b.body_inv_inertia.push_back(rz::mat33f());
    }
    b.body_shapes[n] = std::move(survivor_shapes[k]);
    // The old pointer led into a list that clear() destroyed, so it is pointed at the body's new
    // list.
    body.shapes = &b.body_shapes[n];
    const size_t old = size_t(body.original_id);
    // An old index beyond the saved list falls back to world -1.
    b.body_world.push_back(old < state.original_body_group.size() ? state.original_body_group[old]
                                                                  : -1);
  }
}

// Gives each retained joint its position in old order as its new index, and recomputes the
// articulation ranges to match. If articulation 0 held joints 0 to 2 and 1 held 3 to 6, and joints
// 0, 2, 3 and 6 are retained, the ranges become [0, 2) and [2, 4).
void collapse_renumber_joints(ModelBuilder& b, CollapseState& state) {
  // The sort defines the new numbering. collapse_renumber_curves also relies on it for its binary
  // search, and collapse_rebuild_joints for writing joints in the same order.
  std::sort(state.retained_joints.begin(), state.retained_joints.end(),
            [](const CollapseJoint* a, const CollapseJoint* c) {
              return a->original_id < c->original_id;
            });
  const std::vector<std::string> labels = b.articulation_label;
  const std::vector<rz::int32> worlds = b.articulation_world;
  const size_t articulation_count = b.articulation_start.size();
  // Saved by old joint index, since collapse_rebuild_joints clears the builder's list and then
  // needs the former owners.
  state.original_joint_articulation = b.joint_articulation;
  std::map<int, int> first_joint, last_joint;
  for (size_t k = 0; k < state.retained_joints.size(); ++k) {
    const int j = state.retained_joints[k]->original_id;
    state.result.joint_remap[j] = int(k);
    if (size_t(j) >= state.original_joint_articulation.size()) continue;
    const int a = state.original_joint_articulation[size_t(j)];
    if (a < 0) continue;
    // As k ascends, try_emplace keeps the first joint seen for an articulation while the
    // assignment below it ends up with the last.
    first_joint.try_emplace(a, int(k));
    last_joint[a] = int(k);
  }
  std::vector<rz::int32> starts, ends, new_worlds;
  std::vector<std::string> new_labels;
  for (size_t a = 0; a < articulation_count; ++a) {
    const auto first = first_joint.find(int(a));
    // An articulation that lost all its joints is dropped and gets no entry in articulation_remap;
    // those that follow move down.
    if (first == first_joint.end()) continue;
    state.result.articulation_remap[int(a)] = int(starts.size());
    starts.push_back(first->second);
    ends.push_back(last_joint.at(int(a)) + 1);
    // The fallback name uses the old number, not the new one.
    new_labels.push_back(a < labels.size() ? labels[a] : "articulation_" + std::to_string(a));
    new_worlds.push_back(a < worlds.size() ? worlds[a] : b.current_world());
  }
  b.articulation_start = std::move(starts);
  b.articulation_end = std::move(ends);
  b.articulation_label = std::move(new_labels);
  b.articulation_world = std::move(new_worlds);
}

// Translates each curve's body and joint ranges to the new indices. It needs both remaps filled
// and retained_joints sorted, so it runs after the body and joint renumbering.
void collapse_renumber_curves(ModelBuilder& b, CollapseState& state) {
  const size_t count = b.curve_label.size();
  // The loop below indexes all these lists by curve without bounds checks, so a mismatch is
  // refused before anything is changed.
  for (const size_t other :
       {b.curve_world.size(), b._curve_body_start.size(), b._curve_body_end.size(),
        b._curve_joint_start.size(), b._curve_joint_end.size()}) {
    if (other != count) {
      throw rz::InvalidValue("The curve lists have different lengths (" + std::to_string(count) +
                             " labels, " + std::to_string(other) + " entries)");
    }
  }
  const std::map<int, int>& body_remap = state.result.body_remap;
  const std::map<int, int>& joint_remap = state.result.joint_remap;
  std::vector<std::string> labels;
  std::vector<rz::int32> worlds, body_start, body_end, joint_start, joint_end;
  for (size_t c = 0; c < count; ++c) {
    std::vector<int> bodies, joints;
    for (int i = b._curve_body_start[c]; i < b._curve_body_end[c]; ++i) {
      // Removed bodies have no entry and simply drop out. Because numbering keeps the old order,
      // the survivors stay adjacent: if 5 is removed from [4, 8), then 4, 6 and 7 get consecutive
      // new indices.
      if (const auto it = body_remap.find(i); it != body_remap.end()) bodies.push_back(it->second);
    }
    for (int i = b._curve_joint_start[c]; i < b._curve_joint_end[c]; ++i) {
      if (const auto it = joint_remap.find(i); it != joint_remap.end()) {
        joints.push_back(it->second);
      }
    }
    // A curve without bodies left is dropped, and its label is kept for the warning in
    // collapse_fixed_joints.
    if (bodies.empty()) {
      state.removed_curve_labels.push_back(b.curve_label[c]);
      continue;
    }
    int js = 0, je = 0;
    if (!joints.empty()) {
      js = joints.front(), je = joints.back() + 1;
    } else {
      // Where the curve's first joint would lie among the retained joints.
      const int first = b._curve_joint_start[c];
      // Gives an empty range at a sensible position: with joints 0, 1 and 6 retained and a first
      // joint of 3, both ends become 2.
      js = je =
          int(std::lower_bound(
                  state.retained_joints.begin(), state.retained_joints.end(), first,
                  [](const CollapseJoint* joint, int id) { return joint->original_id < id; }) -
              state.retained_joints.begin());
    }
    // The label count before the push is the curve's new index.
    state.curve_remap[int(c)] = int(labels.size());
    labels.push_back(b.curve_label[c]);
    worlds.push_back(b.curve_world[c]);
    body_start.push_back(bodies.front());
    body_end.push_back(bodies.back() + 1);
    joint_start.push_back(js);
    joint_end.push_back(je);
  }
  b.curve_label = std::move(labels);
  b.curve_world = std::move(worlds);
  b._curve_body_start = std::move(body_start);
  b._curve_body_end = std::move(body_end);
  b._curve_joint_start = std::move(joint_start);
  b._curve_joint_end = std::move(joint_end);
}

// Clears the joint lists and refills them from the retained records, translating bodies,
// articulations and mimic joints through the remaps. The records hold old indices, so the remaps
// must be complete by now.
void collapse_rebuild_joints(ModelBuilder& b, CollapseState& state) {
  // Copied before the clear, since worlds are looked up by old joint index further down.
  const std::vector<rz::int32> original_world = b.joint_world;
  b.joint_label.clear();
  b.joint_type.clear();
  b.joint_parent.clear();
  b.joint_child.clear();
  b.joint_q.clear();
  b.joint_qd.clear();
  b.joint_cts.clear();
  b.joint_q_start.clear();
  b.joint_qd_start.clear();
  b.joint_cts_start.clear();
  b.joint_enabled.clear();
  b.joint_collision_filter_parent.clear();
  b.joint_armature.clear();
  b.joint_X_p.clear();
  b.joint_X_c.clear();
  b.joint_axis.clear();
  b.joint_target_mode.clear();
  b.joint_target_ke.clear();
  b.joint_target_kd.clear();
  b.joint_stiffness.clear();
  b.joint_rest_q.clear();
  b._joint_rest_q_authored.clear();
  b.joint_damping.clear();
  b.joint_limit_lower.clear();
  b.joint_limit_upper.clear();
  b.joint_limit_ke.clear();
  b.joint_effort_limit.clear();
  b.joint_limit_kd.clear();
  b.joint_dof_dim.clear();
  b.joint_target_q.clear();
  b.joint_target_qd.clear();
  b.joint_world.clear();
  b.joint_articulation.clear();
  b.joint_mimic_joint.clear();
  b.joint_mimic_coeffs.clear();

  const auto append = [](auto& list, const auto& values) {
    list.insert(list.end(), values.begin(), values.end());
  };
  const CollapseResult& r = state.result;
  for (const CollapseJoint* joint : state.retained_joints) {
    b.joint_label.push_back(joint->label);
    b.joint_type.push_back(joint->type);
    // The strict lookup throws if a retained joint still refers to a body that is not in the
    // remap, rather than storing a stale index.
    b.joint_parent.push_back(r.body_remap.at(joint->parent));
    b.joint_child.push_back(r.body_remap.at(joint->child));
    // Starts are taken before this joint's values are appended: with 7 and 1 coordinates in the
    // first two joints, their starts are 0 and 7.
    b.joint_q_start.push_back(int(b.joint_q.size()));
    b.joint_qd_start.push_back(int(b.joint_qd.size()));
    b.joint_cts_start.push_back(int(b.joint_cts.size()));
    append(b.joint_q, joint->q);
    append(b.joint_target_q, joint->target_q);
    append(b.joint_rest_q, joint->rest_q);
    append(b._joint_rest_q_authored, joint->rest_q_authored);
    append(b.joint_qd, joint->qd);
    append(b.joint_target_qd, joint->target_qd);
    append(b.joint_cts, joint->cts);
    append(b.joint_armature, joint->armature);
    b.joint_enabled.push_back(joint->enabled);
    b.joint_collision_filter_parent.push_back(joint->collision_filter_parent);
    b.joint_X_p.push_back(joint->parent_xform);
    b.joint_X_c.push_back(joint->child_xform);
    b.joint_dof_dim.push_back(joint->axis_dim);
    const size_t old = size_t(joint->original_id);
    b.joint_world.push_back(old < original_world.size() ? original_world[old] : -1);
    // Stays -1 for joints that had no articulation, because articulation_remap holds only
    // surviving ones.
    int articulation = -1;
    if (old < state.original_joint_articulation.size()) {
      const auto it = r.articulation_remap.find(state.original_joint_articulation[old]);
      if (it != r.articulation_remap.end()) articulation = it->second;
    }
    b.joint_articulation.push_back(articulation);
    // If the joint to mimic was removed or never set, the reference becomes -1.
    const auto mimic = r.joint_remap.find(joint->mimic_joint);
    b.joint_mimic_joint.push_back(mimic != r.joint_remap.end() ? mimic->second : -1);
    b.joint_mimic_coeffs.push_back(joint->mimic_coeffs);
    // These lists are flat, with one entry per axis, and must be filled in the same joint and axis
    // order.
    for (const CollapseAxis& axis : joint->axes) {
      b.joint_axis.push_back(axis.axis);
      b.joint_target_mode.push_back(axis.actuator_mode);
      b.joint_target_ke.push_back(axis.target_ke);
      b.joint_target_kd.push_back(axis.target_kd);
      b.joint_stiffness.push_back(axis.stiffness);
      b.joint_damping.push_back(axis.damping);
      b.joint_limit_lower.push_back(axis.limit_lower);
      b.joint_limit_upper.push_back(axis.limit_upper);
      b.joint_limit_ke.push_back(axis.limit_ke);
      b.joint_limit_kd.push_back(axis.limit_kd);
      b.joint_effort_limit.push_back(axis.effort_limit);
    }
  }
  // The start lists have no closing entry here, so the last joint's values run up to these totals.
  b.joint_dof_count = int(b.joint_qd.size());
  b.joint_coord_count = int(b.joint_q.size());
  for (std::vector<float>* list : {&b.joint_velocity_limit, &b.joint_friction}) {
    if (list->size() > size_t(b.joint_dof_count)) list->resize(size_t(b.joint_dof_count));
  }
  b.joint_constraint_count = int(b.joint_cts.size());
}

// Derives both lookups from the final joint lists, so it must follow collapse_rebuild_joints. A
// joint 4 from body 2 to body 5 adds (2, 4) under child 5 and (5, 4) under parent 2; joints on the
// world are listed under -1.
void collapse_rebuild_joint_maps(ModelBuilder& b) {
  b.joint_parents.clear();
  b.joint_children.clear();
  for (size_t j = 0; j < b.joint_parent.size(); ++j) {
    const int p = b.joint_parent[j];
    const int c = b.joint_child.at(j);
    b.joint_parents[c].emplace_back(p, int(j));
    b.joint_children[p].emplace_back(c, int(j));
  }
}

}  // namespace rirura
