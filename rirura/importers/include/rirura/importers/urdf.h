// The URDF importer: links, joints (with mimic relations), limits, dynamics, inertials, visual
// and collision geometry (box, sphere, cylinder, capsule, mesh) and materials of one robot file
// become bodies, joints, shapes and one articulation per kinematic tree of a ModelBuilder.
//
// Mesh paths: "package://NAME/rest" through package_dirs, the folders of ROS_PACKAGE_PATH, and the
// robot file's own folder and its parents (a folder named NAME, one holding NAME/, one whose
// package.xml names NAME, or one holding rest); "file://" and relative paths against the robot
// file's folder. Paths are looked up as written and never run anything.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "rirura/sim/model_builder.h"

namespace rirura {

struct UrdfOptions {
  std::optional<rz::transformf> xform;
  std::optional<bool> floating;
  std::optional<ModelBuilder::BaseJoint> base_joint;
  int parent_body = -1;
  double scale = 1.0;
  bool hide_visuals = false;
  bool parse_visuals_as_colliders = false;
  Axis up_axis = Axis::Z;
  bool force_show_colliders = false;
  bool enable_self_collisions = true;
  bool ignore_inertial_definitions = false;
  std::optional<std::string> joint_ordering = std::string("dfs");
  bool bodies_follow_joint_ordering = true;
  bool collapse_fixed_joints = false;
  bool collapse_massless_fixed_root = false;
  std::optional<int> mesh_maxhullvert;
  bool force_position_velocity_actuation = false;
  bool override_root_xform = false;
  std::string joint_damping_mode = "passive";
  std::optional<std::vector<std::string>> package_dirs;
};

struct UrdfResult {
  std::string robot_name;
  // Link and joint names to the indices they received (after a collapse: the surviving ones).
  std::map<std::string, int> bodies;
  std::map<std::string, int> joints;
};

// `source` is a file path or URDF text. Throws ImportError naming the file, the line and the
// element for malformed input (unknown joint type, missing or repeated links, a child with two
// parents, a cycle, negative or non-finite mass or inertia, bad numbers) and MeshLoadError (an
// ImportError) for a mesh that cannot be found or read. Checks run before anything is added.
UrdfResult parse_urdf(ModelBuilder& builder, const std::string& source,
                      const UrdfOptions& options = {});

// Where "package://", "file://" and relative mesh references point; throws ImportError when a
// package cannot be found.
std::string resolve_urdf_path(const std::string& uri, const std::string& robot_file,
                              const std::vector<std::string>& package_dirs);

}  // namespace rirura
