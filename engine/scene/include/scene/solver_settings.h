// Per-solver settings of the scene's joints, drives and contacts: Featherstone object dynamics,
// limits and drive bounds, MuJoCo limit attributes and prop contacts, object joint friction and
// the joint defaults of object imports.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/engine_constants.h"
#include "rirura/sim/model_builder.h"
#include "rirura/solvers/mujoco/custom_attributes.h"

namespace yarvel::engine::scene {

using core::FS_DT;
using core::GRASP_MJ_DT;
using core::MJ_DT;

inline constexpr double OBJ_KE_PER_KG = 20000.0;
inline constexpr double OBJ_KD_PER_KG = 60.0;
inline constexpr double OBJ_KF_PER_KG = 60.0;
inline constexpr double OBJ_GAIN_MASS_MAX = 100.0;
inline constexpr double OBJ_BODY_MASS_MIN = 0.05;
inline constexpr double OBJ_BODY_RADIUS_MIN = 0.03;
inline constexpr double OBJ_LIMIT_OMEGA = 120.0;
inline constexpr double OBJ_LIMIT_ZETA = 1.0;
inline constexpr double OBJ_JOINT_FRICTION = 0.05;

inline constexpr double LIMIT_TC_STEPS = 2.0;
inline constexpr double LIMIT_IMPEDANCE = 0.995;
inline constexpr double POLICY_LIMIT_MARGIN = 0.25 * 3.14159265358979323846 / 180.0;
inline constexpr int LIMIT_SOLREF_RAW = rirura::mujoco::SOLREF_MODE_RAW;
inline constexpr double FS_LIMIT_WDT_MAX = 1.2;
inline constexpr double FS_CDT_MAX = 0.5;
inline constexpr double FS_WDT_DRIVE_MAX = 0.5;
inline constexpr double FS_CDT_DRIVE_MAX = 0.25;
inline constexpr double FS_FRICTION_CDT = 0.5;

// The MuJoCo contact dimension of prop shapes: YARVEL_PROP_CONDIM, 4 when unset, read once.
// InvalidValue when the variable is not an integer.
int PROP_CONDIM();
inline constexpr double PROP_TORSION_PATCH = 2.0 / 3.0;
inline constexpr double PROP_TORSION_R_MAX = 0.1;

// ---- custom attributes ----
// Stores `value` under entity `i` of attribute `key`; false (nothing written) when undeclared.
bool _set_attr(rirura::ModelBuilder& b, const std::string& key, int64_t i,
               const rirura::AttributeValue& value);
void _set_shape_attr(rirura::ModelBuilder& b, const std::string& key, int64_t si,
                     const rirura::AttributeValue& value);
// The stored value of entity `i`, none when the attribute is undeclared or has no entry.
std::optional<rirura::AttributeValue> attr_value(const rirura::ModelBuilder& b,
                                                 const std::string& key, int64_t i);

// ---- Featherstone ----
void _featherstone_object_limits(rirura::ModelBuilder& b, int b0);
void _featherstone_object_dynamics(rirura::ModelBuilder& b, int b0, int s0, double mass,
                                   const std::optional<std::vector<int>>& shapes = std::nullopt,
                                   const std::optional<std::vector<int>>& bodies = std::nullopt);
// Bounds every robot drive by its DOF's inertia; returns DOF index -> drive damping. `robots`
// are the placement records ("qd_index", "kp", "ranges", "entry"); their "kp" lists and grip
// records are rewritten.
std::map<int, double> _featherstone_robot_drives(rirura::ModelBuilder& b,
                                                 nlohmann::ordered_json& robots,
                                                 std::vector<double>& kp_all,
                                                 std::vector<double>& kd_all);

// ---- joint limits ----
std::vector<std::pair<int, int>> _limited_dofs(const rirura::ModelBuilder& b);
int _mujoco_joint_limits(rirura::ModelBuilder& b, double mj_dt,
                         const std::set<int>& policy_dofs = {});
void _featherstone_joint_limits(rirura::ModelBuilder& b, const std::set<int>& fingers,
                                const std::map<int, double>& drive_kd);

// ---- object joints ----
// Under "mujoco" the joints added while entered get zero armature; leaving always restores the
// builder's earlier default joint configuration.
class ObjectJointDefaults {
 public:
  ObjectJointDefaults(rirura::ModelBuilder& b, const std::string& solver);
  void enter();
  void exit();
  bool on() const { return on_; }

 private:
  rirura::ModelBuilder& b_;
  rirura::JointDofConfig cfg_;
  bool on_;
};
// The scope entered for its lifetime.
class ObjectJointDefaultsScope {
 public:
  ObjectJointDefaultsScope(rirura::ModelBuilder& b, const std::string& solver) : scope_(b, solver) {
    scope_.enter();
  }
  ~ObjectJointDefaultsScope() { scope_.exit(); }
  ObjectJointDefaultsScope(const ObjectJointDefaultsScope&) = delete;
  ObjectJointDefaultsScope& operator=(const ObjectJointDefaultsScope&) = delete;

 private:
  ObjectJointDefaults scope_;
};

// (coordinate index, DOF index, 0.0, damping, friction level) of one object joint.
using FrictionRow = std::tuple<int, int, double, double, double>;
std::vector<FrictionRow> _object_joint_friction(rirura::ModelBuilder& b,
                                                const nlohmann::ordered_json& objects,
                                                const std::string& solver);

// ---- MuJoCo props ----
double _mujoco_prop_contacts(rirura::ModelBuilder& b, const std::vector<int>& shapes);

// Shape indices lo..hi-1.
std::vector<int> index_range(int lo, int hi);

}  // namespace yarvel::engine::scene
