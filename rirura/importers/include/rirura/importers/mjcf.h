// The MJCF importer: a MuJoCo model file (with its <include>s, <default> classes and <compiler>
// settings) becomes bodies, joints, shapes, sites and one articulation per kinematic tree of a
// ModelBuilder, with the MuJoCo-only data (geom contact parameters, joint springs and solver
// parameters, options and flags, contact pairs, actuators, tendons, equality constraints) stored
// in the builder's "mujoco:" custom attributes when they are declared.
//
// MuJoCo bodies with several hinge and slide joints become one D6 joint (anchored at the first
// joint's position); a body without joints is welded to its parent.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "rirura/sim/model_builder.h"

namespace rirura {

struct MjcfOptions {
  std::optional<rz::transformf> xform;
  std::optional<bool> floating;
  std::optional<ModelBuilder::BaseJoint> base_joint;
  int parent_body = -1;
  double armature_scale = 1.0;
  double scale = 1.0;
  bool hide_visuals = false;
  bool parse_visuals_as_colliders = false;
  bool parse_meshes = true;
  bool parse_sites = true;
  bool parse_visuals = true;
  bool parse_mujoco_options = true;
  Axis up_axis = Axis::Z;
  std::vector<std::string> ignore_names;
  std::vector<std::string> ignore_classes;
  std::vector<std::string> visual_classes{"visual"};
  std::vector<std::string> collider_classes{"collision"};
  bool no_class_as_colliders = true;
  bool force_show_colliders = false;
  bool enable_self_collisions = true;
  bool ignore_inertial_definitions = false;
  bool collapse_fixed_joints = false;
  // A top-level body with no joint, no mass and no geom or site is dropped; its children hang
  // from the world where it stood.
  bool collapse_massless_fixed_root = false;
  bool verbose = false;  // logs what the import added and what a collapse merged
  bool skip_equality_constraints = false;
  // The file's <equality> elements become the builder's equality-constraint rows; off, they are
  // left out (as with skip_equality_constraints).
  bool convert_mjc_equality_constraints = true;
  bool convert_3d_hinge_to_ball_joints = false;
  std::optional<int> mesh_maxhullvert;
  bool ctrl_direct = false;
  // (base directory or none, referenced path) -> path to open.
  std::function<std::string(const std::optional<std::string>&, const std::string&)> path_resolver;
  bool override_root_xform = false;
  bool legacy_margin_gap = false;
};

struct MjcfResult {
  std::string model_name;
  // Names of the file's bodies, joints, geoms and sites to builder indices (joints: the
  // builder joint that carries the MuJoCo joint's DOF, and that DOF's index).
  std::map<std::string, int> bodies;
  std::map<std::string, int> joints;
  std::map<std::string, int> joint_dofs;
  std::map<std::string, int> shapes;
  // <keyframe> keys in MuJoCo's own coordinate order (qpos holds MuJoCo's quaternions w first).
  struct Keyframe {
    std::string name;
    double time = 0.0;
    std::vector<double> qpos, qvel, act, ctrl;
  };
  std::vector<Keyframe> keyframes;
  int actuator_count = 0;
  int tendon_count = 0;
  int equality_count = 0;
};

// `source` is a file path or MJCF text (text starting with '<'). Throws ImportError naming the
// file, the line and the element for malformed input: XML errors, an <include> loop or missing
// include, unknown joint or geom types, negative or non-finite mass, inertia and sizes, bad
// numbers, references to unknown bodies, joints, geoms or classes.
MjcfResult parse_mjcf(ModelBuilder& builder, const std::string& source,
                      const MjcfOptions& options = {});

}  // namespace rirura
