// The USD importer: the UsdPhysics description of a stage (scene gravity, up axis and units,
// rigid bodies and their mass, collision shapes, joints with limits and drives, articulation
// roots, filtered pairs and collision groups, physics materials) becomes bodies, joints, shapes
// and articulations of a ModelBuilder. Lengths are turned into metres and masses into kilograms
// by the stage's metersPerUnit and kilogramsPerUnit; angles authored in degrees into radians.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "rirura/sim/model_builder.h"

namespace usd {
class Stage;
}

namespace rirura {

struct UsdOptions {
  std::optional<rz::transformf> xform;
  std::optional<bool> floating;
  std::optional<ModelBuilder::BaseJoint> base_joint;
  int parent_body = -1;
  bool only_load_enabled_rigid_bodies = false;
  bool only_load_enabled_joints = true;
  double joint_drive_gains_scaling = 1.0;
  bool verbose = false;
  std::optional<std::vector<std::string>> ignore_paths;
  bool collapse_fixed_joints = false;
  bool enable_self_collisions = true;
  bool apply_up_axis_from_stage = false;
  std::string root_path = "/";
  std::optional<std::string> joint_ordering = std::string("dfs");
  bool bodies_follow_joint_ordering = true;
  bool skip_mesh_approximation = false;
  bool load_sites = true;
  bool load_visual_shapes = true;
  bool load_static_visual_shapes = true;
  bool hide_collision_shapes = false;
  bool force_show_colliders = false;
  bool parse_mujoco_options = true;
  std::optional<int> mesh_maxhullvert;
  // Reserved for schema resolvers; only none is accepted for now.
  bool has_schema_resolvers = false;
  bool force_position_velocity_actuation = false;
  bool convert_mjc_equality_constraints = true;
  bool override_root_xform = false;
  bool legacy_margin_gap = false;
  bool return_deformable_results = false;
  bool allow_unsafe_torch_checkpoints = false;
};

// A physics material as the importer applied it (SI units).
struct UsdMaterial {
  double static_friction = 0.0, dynamic_friction = 0.0, restitution = 0.0;
  std::optional<double> density;
};

struct UsdResult {
  // Prim paths to the indices they received (after a collapse: the surviving ones).
  std::map<std::string, int> path_body_map, path_joint_map, path_shape_map;
  // Prims with the MuJoCo site schema to the site (shape) indices they received.
  std::map<std::string, int> path_site_map;
  // Each shape prim's world scale (stage units turned into metres are in the shape itself).
  std::map<std::string, rz::vec3f> path_shape_scale;
  std::map<std::string, UsdMaterial> materials;
  // Articulation root prims, in stage order.
  std::vector<std::string> articulation_roots;
  std::string up_axis;  // the stage's, "Y" or "Z"
  double meters_per_unit = 1.0, kilograms_per_unit = 1.0;
  std::optional<rz::vec3f> gravity;  // the physics scene's, in m/s^2 and builder axes
  std::optional<std::string> physics_scene;
};

using UsdSource = std::variant<std::string, std::shared_ptr<usd::Stage>>;

// `source` is a file path or an open stage. Throws ImportError naming the file and the prim path
// for malformed physics (a joint to a missing body, negative or non-finite mass, an unknown
// joint type, bad limits) and for a file the USD library cannot open.
UsdResult parse_usd(ModelBuilder& builder, const UsdSource& source,
                    const UsdOptions& options = {});

}  // namespace rirura
