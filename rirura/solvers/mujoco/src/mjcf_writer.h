// The MJCF writer shared by the conversion's files: one Writer per conversion holds the host
// copies of the model's arrays, the element names and the maps it fills. Each topic (options,
// bodies and joints, collision filtering, equalities, tendons, actuators, contact pairs) is a
// group of member functions in its own mjcf_<topic>.cc.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "rirura/sim/model.h"
#include "rirura/solvers/mujoco/custom_attributes.h"
#include "rirura/solvers/mujoco/errors.h"
#include "rirura/solvers/mujoco/mjcf_conversion.h"
#include "rirura/solvers/mujoco/mujoco_mesh.h"
#include "rirura/solvers/mujoco/solver_mujoco.h"

namespace rirura::mjcf {

// Shortest text that reads back as the same double (MuJoCo parses with strtod).
std::string num(double v);
std::string vec(const rz::vec3f& v);
// MuJoCo's size values of a primitive geometry of scale `k` as the model writes them; empty
// for meshes, heightfields and cones.
std::vector<double> primitive_size(GeoType type, const rz::vec3f& k);
std::string nums(const double* v, size_t n);
// MuJoCo quaternions are (w, x, y, z).
std::string quat(const rz::quatf& q);
// Text safe inside a double-quoted XML attribute.
std::string escape(const std::string& text);
// The attribute ` name="a b"`.
std::string pair_attribute(const char* name, double a, double b);
// `text` marked as the compiled model's to decide (MjcfConversion::CompiledSlot): the writer
// takes the marks out and records the slot once the text is whole.
std::string slot(MjcfConversion::CompiledSlot::Kind kind, int32_t key, const std::string& text);

template <class T>
T at_or(const std::vector<T>& v, size_t i, T fallback) {
  return i < v.size() ? v[i] : fallback;
}

// One custom attribute of the "mujoco" namespace on the host: every scalar component as a
// double, `width` components per row. Empty when the model has no such attribute.
struct AttrValues {
  std::vector<double> values;
  int width = 1;
  bool present = false;
  size_t rows() const { return width > 0 ? values.size() / size_t(width) : 0; }
  double at(size_t row, int component = 0, double fallback = 0.0) const {
    const size_t k = row * size_t(width) + size_t(component);
    return present && k < values.size() ? values[k] : fallback;
  }
  int64_t integer(size_t row, int component = 0, int64_t fallback = 0) const {
    return present && row < rows() ? int64_t(at(row, component)) : fallback;
  }
};
AttrValues mujoco_attribute(const Model& model, const std::string& name);
// Which rule forms each shape's contact solref: the authored "solref" pair for a shape in
// SOLREF_MODE_RAW, else the pair under which MuJoCo's contact has the shape's stiffness and
// damping. Read afresh from the model, so a conversion and a later update agree.
class ShapeSolref {
 public:
  explicit ShapeSolref(const Model& model);
  std::array<double, 2> operator()(size_t shape) const;

 private:
  AttrValues mode_, authored_;
  std::vector<float> ke_, kd_;
};
// The texts of a text attribute of the "mujoco" namespace, or none.
const std::vector<std::string>* mujoco_texts(const Model& model, const std::string& name);
// Where a loop closure's connect sits in the parent's frame: on the joint's anchor, or for a
// hinge (side -1 or 1) a fixed distance along its axis on that side.
rz::vec3f loop_connect_anchor(const rz::transformf& X_p, const rz::vec3f& joint_axis, int side);
// Rows of a "mujoco:" custom frequency (0 when the model has none).
int64_t mujoco_row_count(const Model& model, const std::string& frequency);

// The name of a JointType member, as the warnings write it.
const char* joint_type_name(int32_t type);

// MuJoCo's range of a DOF's limits, or none when it is unlimited (bounds at or beyond +-1e6).
// Coinciding limits keep a range that narrow (`held` says so); a lower limit above the upper one
// throws MuJoCoConversionError naming the joint and DOF.
struct LimitRange {
  double lower = 0.0, upper = 0.0;
  bool held = false;
};
std::optional<LimitRange> limit_range(float lower, float upper, int32_t joint, int32_t dof);

class Writer {
 public:
  Writer(const Model& model, const SolverMuJoCoOptions& options, MjcfConversion& out);
  void write(int disableflags, int enableflags);

 private:
  // mjcf_options.cc
  void write_option(std::ostringstream& xml, int disableflags, int enableflags);
  // The contact and constraint capacities, once every geom, pair and equality is written.
  void write_size(std::ostringstream& xml, int64_t equality_count);
  // mjcf_conversion.cc: topology, bodies, joints, geoms and joint-drive actuators
  void plan_topology();
  void write_body(std::ostringstream& xml, int32_t joint, int depth);
  void write_root_body(std::ostringstream& xml, int32_t body, int32_t joint);
  void write_inertial(std::ostringstream& xml, int32_t body, const std::string& pad);
  std::string body_attributes(int32_t body);
  void write_joint(std::ostringstream& xml, int32_t joint, const std::string& pad);
  void write_shapes(std::ostringstream& xml, int32_t body, const std::string& pad);
  std::string mesh_asset(int32_t shape);
  std::string cone_asset(int32_t shape);
  std::string hfield_asset(int32_t shape, double& z_offset);
  void write_drive_actuators(std::ostringstream& act);
  // The drive actuators of DOF `d` on MuJoCo joint `joint` (`gear`: a ball joint's rotation
  // axis), with the joint-target row of (`record_dof`, position or velocity).
  void write_dof_drives(std::ostringstream& act, int32_t d, int32_t record_dof,
                        const std::string& joint, std::optional<rz::vec3f> gear,
                        const std::map<std::pair<int32_t, bool>, int64_t>& target_rows);
  void check_counts() const;
  // A joint from the world that moves nothing (FIXED, or D6 without DOFs).
  bool is_fixed_root(int32_t j) const;
  bool kinematic_in_some_world(int32_t body) const;
  // Mass and inertia above MuJoCo's smallest value (the smallest principal moment).
  bool has_mass(size_t body) const;
  std::vector<std::vector<uint8_t>> world_massless() const;
  // mjcf_collision.cc: contype/conaffinity of every colliding shape and body exclusions
  void plan_collision_masks();
  void write_excludes(std::ostringstream& contact);
  // mjcf_pairs.cc
  void write_pairs(std::ostringstream& contact);
  // mjcf_equality.cc: equality rows, loop closures, mimic constraints and joint-level mimics
  void write_equalities(std::ostringstream& eq);
  // mjcf_tendons.cc
  void write_tendons(std::ostringstream& ten);
  // mjcf_actuators.cc: the "mujoco:actuator" rows
  void write_custom_actuators(std::ostringstream& section);

  void warn(const std::string& message) { out_.warnings.push_back(message); }
  bool in_template(const std::vector<int32_t>& world, int32_t i) const {
    return world.empty() || world[size_t(i)] <= 0;
  }
  // A row of a "mujoco:" frequency takes part when its world is world 0 or marks every world.
  static bool row_in_template(int64_t world) { return world <= 0; }
  std::string body_name(int32_t body) const;  // "world" for -1
  std::string unique_name(const std::string& label, const std::string& fallback,
                          std::set<std::string>& taken);

 public:
  // Host copies of the model arrays the conversion reads.
  struct Snapshot {
    std::vector<int32_t> joint_type, joint_parent, joint_child, joint_articulation, q_start,
        qd_start, dof_dim, joint_mimic_joint;
    std::vector<rz::vec2f> joint_mimic_coeffs;
    std::vector<rz::transformf> X_p, X_c, shape_transform, body_q;
    std::vector<rz::vec3f> axis, com, shape_scale;
    std::vector<rz::mat33f> inertia;
    std::vector<float> mass, armature, damping, stiffness, rest_q, limit_lower, limit_upper,
        target_ke, target_kd, friction, effort_limit, mu, mu_torsional, mu_rolling, margin, gap;
    std::vector<int32_t> target_mode, shape_body, shape_type, shape_flags, shape_group, body_flags;
  };

 private:
  const Model& model_;
  const SolverMuJoCoOptions& options_;
  Snapshot s_;
  MjcfConversion& out_;

  std::vector<int32_t> body_world_, joint_world_, shape_world_;  // empty: one world
  std::vector<int32_t> body_joint_;                   // per body: the joint that creates it, or -1
  std::map<int32_t, std::vector<int32_t>> children_;  // parent body -> tree joints below it
  std::vector<int32_t> root_joints_;                  // standalone joints from the world
  std::map<int32_t, std::vector<int32_t>> body_shape_list_;  // body (-1: world) -> its shapes
  std::vector<uint8_t> mocap_body_;                          // per body: converted as a mocap body
  // Element names: per body, per joint (its MuJoCo joints, one per axis), per shape.
  std::vector<std::string> body_names_, shape_names_, site_names_;
  std::vector<std::vector<std::string>> joint_names_;
  std::set<std::string> taken_body_, taken_joint_, taken_geom_;
  // Collision masks per shape (contype, conaffinity) and the body pairs MuJoCo must exclude.
  std::vector<std::pair<int64_t, int64_t>> masks_;
  std::vector<std::pair<int32_t, int32_t>> body_excludes_;
  // Tendon rows exported, and their MuJoCo names.
  std::vector<int32_t> tendon_rows_;
  std::map<int32_t, std::string> tendon_names_;
  // Mesh assets by source and scale: shapes that share both share one asset.
  std::map<mujoco::MeshScaleKey, std::string> mesh_names_;
  std::map<std::array<float, 2>, std::string> cone_names_;
  std::ostringstream assets_;
  int32_t hfield_count_ = 0;
  int32_t geom_count_ = 0, body_count_ = 0;
  // The contact cone and the largest contact dimension of the colliding geoms and pairs.
  bool elliptic_cone_ = false;
  int64_t max_condim_ = 1;
};

}  // namespace rirura::mjcf
