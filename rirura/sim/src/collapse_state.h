// The working state of one collapse_fixed_joints call, shared by its phases (one source file per
// group of phases). Body and joint records are copies of the builder's rows; they are indexed by
// the old indices until the rebuild phases write the builder's lists anew from them.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "rirura/sim/collapse.h"
#include "rirura/sim/model_builder.h"
#include "ruzu/native/spatial.h"

namespace rirura {

struct CollapseBody {
  // The builder's own shape list of the body (shapes merged into it are appended there).
  std::vector<int>* shapes = nullptr;
  rz::transformf q;
  rz::spatial_vectorf qd;
  float mass = 0.0f;
  rz::mat33f inertia;
  std::optional<float> inv_mass;  // none: recompute from the merged mass
  rz::mat33f inv_inertia;
  rz::vec3f com;
  bool lock_inertia = false;
  rz::int32 flags = 0;
  std::string label;
  int original_id = 0;
  int id = -1;  // new index of a survivor
};

struct CollapseAxis {
  rz::vec3f axis;
  rz::int32 actuator_mode = 0;
  float target_ke = 0, target_kd = 0, stiffness = 0, damping = 0, limit_ke = 0, limit_kd = 0,
        limit_lower = 0, limit_upper = 0, effort_limit = 0;
};

struct CollapseJoint {
  rz::int32 type = 0;
  std::vector<float> q, target_q, rest_q;
  std::vector<bool> rest_q_authored;
  std::vector<float> qd, target_qd, cts, armature;
  int q_start = 0, qd_start = 0, cts_start = 0;
  std::string label;
  rz::transformf parent_xform, child_xform;
  bool enabled = true, collision_filter_parent = true;
  std::vector<CollapseAxis> axes;
  rz::vec2i axis_dim;
  rz::int32 mimic_joint = -1;
  rz::vec2f mimic_coeffs;
  int parent = -1, child = -1;
  int original_id = 0;
};

struct CollapseState {
  const CollapseOptions* options = nullptr;
  // Entity count of every built-in frequency before the collapse.
  std::map<AttributeFrequency, int64_t> original_counts;

  std::vector<CollapseBody> body_data;  // by old index
  std::deque<std::vector<int>> missing_shape_lists;
  std::map<int, std::vector<int>> body_children;  // -1 and every body
  std::vector<bool> visited;
  std::deque<CollapseJoint> joints;  // by old index; records stay in place
  std::map<std::pair<int, int>, std::vector<CollapseJoint*>> joint_data;
  std::set<int> bodies_requiring_body_frame;

  std::vector<CollapseJoint*> retained_joints;
  std::vector<int> retained_bodies;
  std::set<int> velocity_updated_bodies;
  std::set<int> retained_loop_joint_ids;

  std::vector<rz::int32> original_body_group;
  std::vector<rz::int32> original_joint_articulation;
  std::map<int, int> curve_remap;
  std::vector<std::string> removed_curve_labels;

  CollapseResult result;
};

// Phases, in the order the collapse runs them.
void collapse_capture(ModelBuilder& builder, CollapseState& state);
void collapse_traverse(ModelBuilder& builder, CollapseState& state);
void collapse_update_joint_velocities(CollapseState& state);
void collapse_rebuild_bodies(ModelBuilder& builder, CollapseState& state);
void collapse_renumber_joints(ModelBuilder& builder, CollapseState& state);
void collapse_renumber_curves(ModelBuilder& builder, CollapseState& state);
void collapse_remap_custom_attributes(ModelBuilder& builder, CollapseState& state);
void collapse_rebuild_joints(ModelBuilder& builder, CollapseState& state);
void collapse_move_tendon_guides(ModelBuilder& builder, const CollapseState& state);
void collapse_remap_constraints(ModelBuilder& builder, const CollapseState& state);
void collapse_move_attachments(ModelBuilder& builder, const CollapseState& state);
void collapse_remap_reference_attributes(ModelBuilder& builder, const CollapseState& state);
void collapse_rebuild_joint_maps(ModelBuilder& builder);

// The text a message shows for a transform: its seven numbers as a list.
std::string collapse_transform_text(const rz::transformf& xform);

}  // namespace rirura
