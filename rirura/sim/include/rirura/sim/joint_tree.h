// Kinematic-tree tables that solvers and the forward-kinematics kernels walk: the ancestor joint
// of every joint, a parent-before-child joint order, and the level schedule of the tiled FK
// kernels. Pure host computations over joint tables (body -1 is the world, articulation -1 none).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace rirura {

// The widest level (joints of one articulation at one depth) the tiled FK kernels accept.
inline constexpr int FK_TILE_MAX_LEVEL_WIDTH = 256;

// Per joint: the joint of its own articulation whose child body is its parent body (the highest
// indexed when several), -1 at a root. A joint outside any articulation takes the joint that has
// its parent body as child, preferring articulated ones.
std::vector<int32_t> _build_joint_ancestor(const std::vector<int32_t>& joint_parent,
                                           const std::vector<int32_t>& joint_child,
                                           const std::vector<int32_t>& joint_articulation);

// A permutation putting each articulation's joints in parent-before-child order, or none when
// the list already is. Only the first A entries of the start and end lists are read (A = the
// number of articulations that appear in `joint_articulation`).
std::optional<std::vector<int32_t>> _build_fk_joint_order(
    const std::vector<int32_t>& joint_parent, const std::vector<int32_t>& joint_child,
    const std::vector<int32_t>& joint_articulation, const std::vector<int32_t>& joint_ancestor,
    const std::vector<int32_t>& articulation_start, const std::vector<int32_t>& articulation_end);

// Level schedule: articulation_level_start (A + 1), level_joint_start (L + 1), level_joints (N),
// level_parent_pos (N).
struct FkLevelTopology {
  std::vector<int32_t> articulation_level_start, level_joint_start, level_joints, level_parent_pos;
  // The largest number of joints in one level (1 without levels).
  int capacity() const;
};

// None when the articulations cannot be scheduled (no articulations, shared or negative child
// bodies, parent cycles). Throws rz::InvalidValue "Joint references an invalid articulation" for
// an articulation index >= articulation_count.
std::optional<FkLevelTopology> _build_fk_level_topology(
    int articulation_count, const std::vector<int32_t>& joint_articulation,
    const std::vector<int32_t>& joint_parent, const std::vector<int32_t>& joint_child);

}  // namespace rirura
