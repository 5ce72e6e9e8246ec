// The mutable description of a scene before it becomes a Model: parallel per-entity lists
// (entity i of a kind is entry i of each of that kind's lists), builder-wide settings, worlds,
// and the registries of custom attributes and custom frequencies that solvers and importers
// declare. Body, joint, shape, particle, composition and finalisation operations extend this
// class in their own source files; this header is the data model they share.
//
// World index -1 is the global context; body index -1 as a parent or shape owner is the world.
// Thread-safety: none; one thread builds at a time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "rirura/geometry/gaussian.h"
#include "rirura/geometry/geometry_source.h"
#include "rirura/sim/attribute_value.h"
#include "rirura/sim/attributes.h"
#include "rirura/sim/body_variants.h"
#include "rirura/sim/collapse.h"
#include "rirura/sim/custom_attribute.h"
#include "rirura/sim/custom_frequency.h"
#include "rirura/sim/enums.h"
#include "rirura/sim/joint_dof_config.h"
#include "rirura/sim/model.h"
#include "rirura/sim/shape_config.h"
#include "rirura/sim/shape_filter_pairs.h"
#include "rirura/sim/actuator_entry.h"
#include "rirura/sim/tendon.h"

namespace usd {
class Stage;
}

namespace rirura {

using Vec2 = std::pair<float, float>;
using IntPair = std::pair<int32_t, int32_t>;
// ke, ka, kd, drag, lift of one triangle.
using TriangleMaterial = std::array<float, 5>;
// f0, lm, lt, lmax, pen of one muscle.
using MuscleParams = std::array<float, 5>;

// X(element type, list, frequency): the per-entity lists. JOINT_DOF lists have one entry per
// velocity coordinate, JOINT_COORD lists one per position coordinate.
// A new integer list names in model_builder_merge_metadata.cc what its values index (or that
// they are plain codes), or every merge refuses to run.
#define RIRURA_BUILDER_LISTS(X)                                               \
  X(rz::vec3f, particle_q, PARTICLE)                                          \
  X(rz::vec3f, particle_qd, PARTICLE)                                         \
  X(float, particle_mass, PARTICLE)                                           \
  X(float, particle_radius, PARTICLE)                                         \
  X(rz::int32, particle_flags, PARTICLE)                                      \
  X(rz::int32, particle_world, PARTICLE)                                      \
  X(std::string, shape_label, SHAPE)                                          \
  X(rz::transformf, shape_transform, SHAPE)                                   \
  X(rz::int32, shape_body, SHAPE)                                             \
  X(rz::int32, shape_flags, SHAPE)                                            \
  X(rz::int32, shape_type, SHAPE)                                             \
  X(rz::vec3f, shape_scale, SHAPE)                                            \
  X(std::shared_ptr<GeometrySource>, shape_source, SHAPE)                     \
  X(rz::vec3f, shape_color, SHAPE)                                            \
  X(float, shape_opacity, SHAPE)                                              \
  X(bool, shape_is_solid, SHAPE)                                              \
  X(float, shape_margin, SHAPE)                                               \
  X(float, shape_material_ke, SHAPE)                                          \
  X(float, shape_material_kd, SHAPE)                                          \
  X(float, shape_material_kf, SHAPE)                                          \
  X(float, shape_material_ka, SHAPE)                                          \
  X(float, shape_material_mu, SHAPE)                                          \
  X(float, shape_material_restitution, SHAPE)                                 \
  X(float, shape_material_mu_torsional, SHAPE)                                \
  X(float, shape_material_mu_rolling, SHAPE)                                  \
  X(float, shape_material_kh, SHAPE)                                          \
  X(float, shape_gap, SHAPE)                                                  \
  X(rz::int32, shape_collision_group, SHAPE)                                  \
  X(float, shape_collision_radius, SHAPE)                                     \
  X(rz::int32, shape_world, SHAPE)                                            \
  X(rz::vec2f, shape_sdf_narrow_band_range, SHAPE)                            \
  X(std::optional<float>, shape_sdf_target_voxel_size, SHAPE)                 \
  X(std::optional<int>, shape_sdf_max_resolution, SHAPE)                      \
  X(bool, shape_force_sdf, SHAPE)                                             \
  X(std::optional<std::string>, shape_sdf_texture_format, SHAPE)              \
  X(std::optional<float>, shape_sdf_padding, SHAPE)                           \
  X(rz::int32, attachment_particle_body_body, ATTACHMENT_PARTICLE_BODY)       \
  X(rz::int32, attachment_particle_body_particle, ATTACHMENT_PARTICLE_BODY)   \
  X(rz::vec3f, attachment_particle_body_body_point, ATTACHMENT_PARTICLE_BODY) \
  X(float, attachment_particle_body_stiffness, ATTACHMENT_PARTICLE_BODY)      \
  X(float, attachment_particle_body_damping, ATTACHMENT_PARTICLE_BODY)        \
  X(bool, attachment_particle_body_enabled, ATTACHMENT_PARTICLE_BODY)         \
  X(rz::int32, attachment_particle_body_world, ATTACHMENT_PARTICLE_BODY)      \
  X(rz::int32, spring_indices, ONCE) /* two per spring */                     \
  X(float, spring_rest_length, SPRING)                                        \
  X(float, spring_stiffness, SPRING)                                          \
  X(float, spring_damping, SPRING)                                            \
  X(float, spring_control, SPRING)                                            \
  X(std::string, tendon_label, TENDON)                                        \
  X(rz::int32, tendon_world, TENDON)                                          \
  X(rz::int32, tendon_start, TENDON)                                          \
  X(rz::int32, tendon_guide_body, ONCE)                                       \
  X(rz::int32, tendon_guide_type, ONCE)                                       \
  X(float, tendon_guide_radius, ONCE)                                         \
  X(rz::int32, tendon_guide_orientation, ONCE)                                \
  X(float, tendon_guide_mu, ONCE)                                             \
  X(rz::int32, tendon_guide_flags, ONCE)                                      \
  X(rz::vec3f, tendon_guide_offset, ONCE)                                     \
  X(rz::vec3f, tendon_guide_axis, ONCE)                                       \
  X(float, tendon_segment_compliance, ONCE)                                   \
  X(float, tendon_segment_damping, ONCE)                                      \
  X(float, tendon_segment_rest_length, ONCE)                                  \
  X(rz::vec3i, tri_indices, TRIANGLE)                                         \
  X(rz::mat22f, tri_poses, TRIANGLE)                                          \
  X(float, tri_activations, TRIANGLE)                                         \
  X(TriangleMaterial, tri_materials, TRIANGLE)                                \
  X(float, tri_areas, TRIANGLE)                                               \
  X(rz::vec3f, tri_color, TRIANGLE)                                           \
  X(float, tri_opacity, TRIANGLE)                                             \
  X(rz::vec4i, edge_indices, EDGE)                                            \
  X(float, edge_rest_angle, EDGE)                                             \
  X(float, edge_rest_length, EDGE)                                            \
  X(rz::vec2f, edge_bending_properties, EDGE)                                 \
  X(rz::vec4i, tet_indices, TETRAHEDRON)                                      \
  X(rz::mat33f, tet_poses, TETRAHEDRON)                                       \
  X(float, tet_activations, TETRAHEDRON)                                      \
  X(rz::vec3f, tet_materials, TETRAHEDRON)                                    \
  X(rz::int32, muscle_start, ONCE)                                            \
  X(MuscleParams, muscle_params, ONCE)                                        \
  X(float, muscle_activations, ONCE)                                          \
  X(rz::int32, muscle_bodies, ONCE)                                           \
  X(rz::vec3f, muscle_points, ONCE)                                           \
  X(float, body_mass, BODY)                                                   \
  X(rz::mat33f, body_inertia, BODY)                                           \
  X(float, body_inv_mass, BODY)                                               \
  X(rz::mat33f, body_inv_inertia, BODY)                                       \
  X(rz::vec3f, body_com, BODY)                                                \
  X(rz::transformf, body_q, BODY)                                             \
  X(rz::spatial_vectorf, body_qd, BODY)                                       \
  X(std::string, body_label, BODY)                                            \
  X(bool, body_lock_inertia, BODY)                                            \
  X(rz::int32, body_flags, BODY)                                              \
  X(rz::int32, body_world, BODY)                                              \
  X(rz::int32, joint_parent, JOINT)                                           \
  X(rz::int32, joint_child, JOINT)                                            \
  X(rz::vec3f, joint_axis, JOINT_DOF)                                         \
  X(rz::transformf, joint_X_p, JOINT)                                         \
  X(rz::transformf, joint_X_c, JOINT)                                         \
  X(float, joint_q, JOINT_COORD)                                              \
  X(float, joint_qd, JOINT_DOF)                                               \
  X(float, joint_cts, JOINT_CONSTRAINT)                                       \
  X(float, joint_f, JOINT_DOF)                                                \
  X(float, joint_act, JOINT_DOF)                                              \
  X(rz::int32, joint_type, JOINT)                                             \
  X(std::string, joint_label, JOINT)                                          \
  X(float, joint_armature, JOINT_DOF)                                         \
  X(rz::int32, joint_target_mode, JOINT_DOF)                                  \
  X(float, joint_target_ke, JOINT_DOF)                                        \
  X(float, joint_target_kd, JOINT_DOF)                                        \
  X(float, joint_stiffness, JOINT_DOF)                                        \
  X(bool, _joint_rest_q_authored, JOINT_COORD)                                \
  X(float, joint_rest_q, JOINT_COORD)                                         \
  X(float, joint_damping, JOINT_DOF)                                          \
  X(float, joint_limit_lower, JOINT_DOF)                                      \
  X(float, joint_limit_upper, JOINT_DOF)                                      \
  X(float, joint_limit_ke, JOINT_DOF)                                         \
  X(float, joint_limit_kd, JOINT_DOF)                                         \
  X(float, joint_target_q, JOINT_COORD)                                       \
  X(float, joint_target_qd, JOINT_DOF)                                        \
  X(float, joint_effort_limit, JOINT_DOF)                                     \
  X(float, joint_velocity_limit, JOINT_DOF)                                   \
  X(float, joint_friction, JOINT_DOF)                                         \
  X(bool, joint_enabled, JOINT)                                               \
  X(bool, joint_collision_filter_parent, JOINT)                               \
  X(rz::int32, joint_q_start, JOINT)                                          \
  X(rz::int32, joint_qd_start, JOINT)                                         \
  X(rz::int32, joint_cts_start, JOINT)                                        \
  X(rz::vec2i, joint_dof_dim, JOINT) /* linear, angular axes */               \
  X(rz::int32, joint_world, JOINT)                                            \
  X(rz::int32, joint_articulation, JOINT)                                     \
  X(rz::int32, joint_mimic_joint, JOINT)                                      \
  X(rz::vec2f, joint_mimic_coeffs, JOINT)                                     \
  X(rz::int32, articulation_start, ARTICULATION)                              \
  X(rz::int32, articulation_end, ARTICULATION)                                \
  X(std::string, articulation_label, ARTICULATION)                            \
  X(rz::int32, articulation_world, ARTICULATION)                              \
  X(std::string, curve_label, CURVE)                                          \
  X(rz::int32, curve_world, CURVE)                                            \
  X(rz::int32, _curve_body_start, CURVE)                                      \
  X(rz::int32, _curve_body_end, CURVE)                                        \
  X(rz::int32, _curve_joint_start, CURVE)                                     \
  X(rz::int32, _curve_joint_end, CURVE)                                       \
  X(std::string, surface_label, ONCE)                                         \
  X(rz::int32, surface_world, ONCE)                                           \
  X(rz::int32, _surface_particle_start, ONCE)                                 \
  X(rz::int32, _surface_particle_end, ONCE)                                   \
  X(rz::int32, _surface_tri_start, ONCE)                                      \
  X(rz::int32, _surface_tri_end, ONCE)                                        \
  X(rz::int32, _surface_edge_start, ONCE)                                     \
  X(rz::int32, _surface_edge_end, ONCE)                                       \
  X(std::string, volume_label, ONCE)                                          \
  X(rz::int32, volume_world, ONCE)                                            \
  X(rz::int32, _volume_particle_start, ONCE)                                  \
  X(rz::int32, _volume_particle_end, ONCE)                                    \
  X(rz::int32, _volume_tet_start, ONCE)                                       \
  X(rz::int32, _volume_tet_end, ONCE)                                         \
  X(rz::int32, constraint_mimic_joint0, CONSTRAINT_MIMIC)                     \
  X(rz::int32, constraint_mimic_joint1, CONSTRAINT_MIMIC)                     \
  X(float, constraint_mimic_coef0, CONSTRAINT_MIMIC)                          \
  X(float, constraint_mimic_coef1, CONSTRAINT_MIMIC)                          \
  X(bool, constraint_mimic_enabled, CONSTRAINT_MIMIC)                         \
  X(std::string, constraint_mimic_label, CONSTRAINT_MIMIC)                    \
  X(rz::int32, constraint_mimic_world, CONSTRAINT_MIMIC)                      \
  X(rz::vec3f, world_gravity, WORLD)                                          \
  /* per-world starts, filled at finalisation */                              \
  X(rz::int32, particle_world_start, ONCE)                                    \
  X(rz::int32, body_world_start, ONCE)                                        \
  X(rz::int32, shape_world_start, ONCE)                                       \
  X(rz::int32, joint_world_start, ONCE)                                       \
  X(rz::int32, articulation_world_start, ONCE)                                \
  X(rz::int32, joint_dof_world_start, ONCE)                                   \
  X(rz::int32, joint_coord_world_start, ONCE)                                 \
  X(rz::int32, joint_constraint_world_start, ONCE)                            \
  X(rz::int32, equality_constraint_world_start, ONCE)

// X(type, setting, default): builder-wide settings the constructor sets.
#define RIRURA_BUILDER_SETTINGS(X)                                 \
  X(int, world_count, 0)                                           \
  X(bool, sdf_texture_paired_samples, true)                        \
  X(float, default_particle_radius, 0.1f)                          \
  X(float, default_tri_ke, 100.0f)                                 \
  X(float, default_tri_ka, 100.0f)                                 \
  X(float, default_tri_kd, 10.0f)                                  \
  X(float, default_tri_drag, 0.0f)                                 \
  X(float, default_tri_lift, 0.0f)                                 \
  X(float, default_spring_ke, 100.0f)                              \
  X(float, default_spring_kd, 0.0f)                                \
  X(float, default_edge_ke, 100.0f)                                \
  X(float, default_edge_kd, 0.0f)                                  \
  X(float, default_tet_k_mu, 1000.0f)                              \
  X(float, default_tet_k_lambda, 1000.0f)                          \
  X(float, default_tet_k_damp, 0.0f)                               \
  X(float, default_tet_density, 1.0f)                              \
  X(bool, balance_inertia, true)                                   \
  X(std::optional<double>, bound_mass, std::nullopt)               \
  X(std::optional<double>, bound_inertia, std::nullopt)            \
  X(double, inertia_relative_tolerance, kInertiaRelativeTolerance) \
  X(double, inertia_absolute_tolerance, kInertiaAbsoluteFloor)     \
  X(double, inertia_correction, kInertiaAbsoluteAdjustment)        \
  X(bool, validate_inertia_detailed, false)                        \
  X(double, particle_max_velocity, 1e5)                            \
  X(int, joint_dof_count, 0)                                       \
  X(int, joint_coord_count, 0)                                     \
  X(int, joint_constraint_count, 0)                                \
  X(double, rigid_gap, 0.1)                                        \
  X(std::optional<int>, num_rigid_contacts_per_world, std::nullopt)

// Tolerances of the inertia check of finalisation.
inline constexpr double kInertiaRelativeTolerance = 1e-6;
inline constexpr double kInertiaAbsoluteFloor = 1e-10;
inline constexpr double kInertiaAbsoluteAdjustment = 1e-8;

// A reference given as text names a built-in frequency when it spells one ("world", "body");
// any other text is a custom frequency key.
Frequency normalize_attribute_reference(const Frequency& reference);

// A model finalizer replaces the standard conversion of one custom attribute.
using ModelFinalizer = Hook<void(const class ModelBuilder&, Model&, const CustomAttribute&)>;

// What every shape operation may be given besides its own dimensions. `cfg` none takes
// default_shape_cfg (default_site_cfg() for a site); `as_site` marks a copy of `cfg` as a site.
struct ShapeOptions {
  std::optional<rz::transformf> xform;
  std::optional<ShapeConfig> cfg;
  bool as_site = false;
  std::optional<rz::vec3f> color;
  std::optional<double> opacity;
  std::optional<std::string> label;
  std::vector<std::pair<std::string, AttributeValue>> custom_attributes;
};

// Switches of ModelBuilder::finalize; every validation runs except the joint-ordering check.
struct FinalizeOptions {
  bool requires_grad = false;
  bool skip_all_validations = false;
  bool skip_validation_worlds = false;
  bool skip_validation_joints = false;
  bool skip_validation_shapes = false;
  bool skip_validation_inertia = false;
  bool skip_validation_structure = false;
  bool skip_validation_joint_ordering = true;
  // When set, receives the seconds each step took, in pipeline order (for benchmarks).
  std::vector<std::pair<std::string, double>>* stage_seconds = nullptr;
};

struct UrdfOptions;
struct UrdfResult;
struct UsdOptions;
struct UsdResult;
struct MjcfOptions;
struct MjcfResult;

class ModelBuilder {
 public:
  using JointDofConfig = rirura::JointDofConfig;
  using CustomAttribute = rirura::CustomAttribute;
  using CustomFrequency = rirura::CustomFrequency;
  using ShapeConfig = rirura::ShapeConfig;
  using BvhConfig = rirura::BvhConfig;
  using MeshApproximationConfig = rirura::MeshApproximationConfig;

  // Throws rz::InvalidValue "Expected gravity with shape (3,), got (n,)" for a gravity
  // without three components.
  explicit ModelBuilder(Axis up_axis = Axis::Z,
                        std::optional<std::vector<float>> gravity = std::nullopt,
                        bool sdf_texture_paired_samples = true);

#define RIRURA_DECLARE_LIST(T, name, frequency) std::vector<T> name;
  RIRURA_BUILDER_LISTS(RIRURA_DECLARE_LIST)
#undef RIRURA_DECLARE_LIST
#define RIRURA_DECLARE_SETTING(T, name, value) T name = value;
  RIRURA_BUILDER_SETTINGS(RIRURA_DECLARE_SETTING)
#undef RIRURA_DECLARE_SETTING

  JointDofConfig default_joint_cfg;
  ShapeConfig default_shape_cfg;
  BvhConfig default_bvh_cfg;
  MeshApproximationConfig default_mesh_approximation_cfg;
  // A new site preset on every read.
  ShapeConfig default_site_cfg() const {
    ShapeConfig c;
    c.mark_as_site();
    return c;
  }
  Axis up_axis = Axis::Z;
  // Body index (-1: the world) to its shapes.
  std::map<int, std::vector<int>> body_shapes{{-1, {}}};
  // Child body to (parent body, joint) and parent body to (child body, joint).
  std::map<int, std::vector<IntPair>> joint_parents, joint_children;
  std::vector<std::vector<int>> particle_color_groups, body_color_groups;
  std::set<std::string> _requested_contact_attributes, _requested_state_attributes;
  // Shape pairs that never collide, compact or plain (see ShapeCollisionFilterPairsField).
  ShapeCollisionFilterPairsField _shape_collision_filter_pairs;

  // ---- counts (lengths of the lists that define each kind) ----
  int shape_count() const { return int(shape_type.size()); }
  int body_count() const { return int(body_q.size()); }
  int joint_count() const { return int(joint_type.size()); }
  int particle_count() const { return int(particle_q.size()); }
  int tri_count() const { return int(tri_poses.size()); }
  int tet_count() const { return int(tet_poses.size()); }
  int edge_count() const { return int(edge_rest_angle.size()); }
  int spring_count() const { return int(spring_rest_length.size()); }
  int attachment_particle_body_count() const { return int(attachment_particle_body_body.size()); }
  int muscle_count() const { return int(muscle_start.size()); }
  int articulation_count() const { return int(articulation_start.size()); }
  int tendon_count() const { return int(tendon_start.size()); }
  int tendon_guide_count() const { return int(tendon_guide_body.size()); }
  int tendon_segment_count() const { return int(tendon_segment_rest_length.size()); }
  // Entities of a built-in frequency (ONCE counts 1).
  int64_t frequency_count(AttributeFrequency frequency) const;

  // ---- settings ----
  rz::vec3f up_vector() const { return axis_to_vector(up_axis); }
  // The explicit gravity, or 9.81 opposite the up vector.
  rz::vec3f gravity() const;
  // Throws rz::InvalidValue "Expected gravity with shape (3,), got ({n},)"; unchanged then.
  void set_gravity(const std::vector<float>& value);
  int current_world() const { return current_world_; }

  // ---- worlds ----
  // Opens world `world_count` for the entities added next. Throws rz::RuntimeFailure "Cannot
  // begin a new world: already in world context (current_world={w}). Call end_world() first to
  // close the current world context." inside a world.
  void begin_world(std::optional<std::string> label = std::nullopt,
                   std::map<std::string, AttributeValue> attributes = {},
                   std::optional<rz::vec3f> gravity = std::nullopt);
  // Throws rz::RuntimeFailure "Cannot end world: not currently in a world context
  // (current_world is already -1)." when no world is open.
  void end_world();

  // ---- custom attributes and frequencies ----
  // The declared records themselves (shared with the declaring caller, never copied).
  std::map<std::string, std::shared_ptr<CustomAttribute>> custom_attributes;
  std::map<std::string, std::shared_ptr<CustomFrequency>> custom_frequencies;
  std::map<std::string, int64_t> _custom_frequency_counts;
  std::map<std::string, int64_t> _custom_frequency_owner_resolved_counts;
  std::map<std::string, std::vector<std::string>> _custom_world_reference_attribute_keys;
  std::map<std::string, ModelFinalizer> _custom_attribute_model_finalizers;
  int64_t _custom_schema_epoch = 0;

  // Keys of custom_attributes in declaration order.
  const std::vector<std::string>& custom_attribute_order() const { return attribute_order_; }
  const std::vector<std::string>& custom_frequency_order() const { return frequency_order_; }

  // Declares an attribute; a matching repeated declaration keeps the first. Throws
  // rz::InvalidValue with the messages of each refused declaration; nothing is stored then.
  void add_custom_attribute(std::shared_ptr<CustomAttribute> attribute);
  void add_custom_frequency(std::shared_ptr<CustomFrequency> frequency);
  void add_custom_attribute(CustomAttribute attribute) {
    add_custom_attribute(std::make_shared<CustomAttribute>(std::move(attribute)));
  }
  void add_custom_frequency(CustomFrequency frequency) {
    add_custom_frequency(std::make_shared<CustomFrequency>(std::move(frequency)));
  }
  void _index_custom_world_reference_attribute(const CustomAttribute& attribute);
  // Throws rz::InvalidValue "Custom attribute finalizer '{key}' is already registered with a
  // different callback ({existing} != {finalizer})." for another callable under the key.
  void _add_custom_attribute_model_finalizer(const std::string& key, ModelFinalizer finalizer);
  bool has_custom_attribute(const std::string& key) const;
  std::vector<std::shared_ptr<CustomAttribute>> get_custom_attributes_by_frequency(
      const std::vector<Frequency>& frequencies) const;
  std::set<std::string> get_custom_frequency_keys() const;
  // Throws rirura::AttributeMissing for an undeclared key.
  CustomAttribute& custom_attribute(const std::string& key);

  // One new row of each custom frequency the keys name; returns the row of every key stored.
  // Throws rirura::AttributeMissing (undeclared key) and rz::WrongType (built-in frequency)
  // before anything changes.
  std::vector<std::pair<std::string, int64_t>> add_custom_values(
      const std::vector<std::pair<std::string, AttributeValue>>& values);
  // Stores an entity's custom values (a list of indices: one value each, or the same one).
  void _process_custom_attributes(const std::vector<int64_t>& entity_indices, bool index_is_list,
                                  const std::vector<std::pair<std::string, AttributeValue>>& attrs,
                                  const Frequency& expected_frequency);
  // Stores a joint's custom values, spreading DOF, coordinate and constraint attributes over the
  // joint's span; a map value (given as a LIST of [offset, value] pairs by `sparse`) sets
  // single offsets.
  struct JointAttributeValue {
    AttributeValue value;
    std::optional<std::vector<std::pair<AttributeValue, AttributeValue>>> sparse;
  };
  void _process_joint_custom_attributes(
      int64_t joint_index, const std::vector<std::pair<std::string, JointAttributeValue>>& attrs);

  // ---- requested attributes (deprecated: solvers offer observables) ----

  // Warn, validate every name, then record them all. Throws rz::InvalidValue for an unknown
  // name; nothing is recorded then.
  void request_contact_attributes(const std::vector<std::string>& attributes);
  void request_state_attributes(const std::vector<std::string>& attributes);

  // ---- equality constraints (custom attributes "mujoco:equality_constraint_*") ----

  // The record of "mujoco:{name}". Throws rz::NotFound with the key when undeclared.
  const CustomAttribute& _eq_attr(const std::string& name) const;
  // One value per equality constraint, unset rows read as the default.
  std::vector<AttributeValue> _eq_list(const std::string& name) const;
  int64_t _equality_constraint_count() const;
  // The world of every equality constraint (-1 where unset); empty while undeclared.
  std::vector<rz::int32> _equality_constraint_worlds() const;

  // ---- body variants (model_builder_variants.cc) ----

  // Body index to its variants (bodies without variants have no entry).
  std::map<int, BodyVariants> _body_variants;
  // Gives an existing body alternative shape sets, each a builder holding one body's shapes:
  // appends the body's shape rows (filled from variant `initial`, flagged as any variant's shape
  // in the row is) and records the variants. Throws rirura::IndexOutOfRange "Body index {b} out
  // of range [0, {n})." and "Initial variant {i} out of range [0, {n}).", rz::InvalidValue "Body
  // {b} already has variants.", "add_body_variants() requires at least one variant.", "Expected
  // {n} labels, got {m}.", "Variants of body {b} in world {w} must be declared before shapes of
  // later worlds or trailing global shapes are added.", "Variant shape custom attribute '{key}'
  // is declared differently than in this builder or another variant." and the refusals of
  // _validate_variant_builder, all before the builder changes. Labels default to each variant's
  // first body label.
  void add_body_variants(int body, const std::vector<const ModelBuilder*>& variants,
                         int initial = 0,
                         const std::optional<std::vector<std::string>>& labels = std::nullopt);
  // The per-shape lists a shape row fills, in merge-spec order.
  static std::vector<std::string> _shape_row_attributes();
  // Appends a shape copied from `row` of `variants` to `body` and `world` under `label`; returns
  // its index.
  int _append_shape_row(const VariantShape& row, int body, int world, const std::string& label,
                        const VariantSet& variants);

  // ---- fixed-joint collapse ----

  // Merges every body that hangs on a fixed joint (not kept by the options, and not a body a
  // constraint or attachment needs to keep apart from the world) into its nearest surviving
  // ancestor or the world, then renumbers everything that names bodies, joints, articulations
  // or curves. Returns the maps from old to new indices. Changes the builder in place; a failure
  // part way leaves it partly rewritten.
  CollapseResult collapse_fixed_joints(const CollapseOptions& options = {});

  // ---- shapes ----

  using ShapeOptions = rirura::ShapeOptions;
  // Appends one shape to every per-shape list and returns its index. Throws rz::InvalidValue
  // for a configuration unsuitable for the type, a mesh-backed shape with SDF settings, a bad
  // cylinder, cone or heightfield scale, a broken site or opacity; rz::NotFound for a body that
  // does not exist. All checks run before the builder changes.
  int add_shape(int body, GeoType type, const ShapeOptions& options = {},
                std::optional<rz::vec3f> scale = std::nullopt,
                std::shared_ptr<GeometrySource> src = nullptr, bool is_static = false);
  // A plane a*x + b*y + c*z + d = 0 (ignored when options.xform is given). Throws
  // rz::InvalidValue "Either xform or plane must be provided" when neither is.
  int add_shape_plane(std::optional<rz::vec4f> plane = rz::vec4f(0.0f, 0.0f, 1.0f, 0.0f),
                      float width = 10.0f, float length = 10.0f, int body = -1,
                      const ShapeOptions& options = {});
  int add_ground_plane(float height = 0.0f, std::optional<ShapeConfig> cfg = std::nullopt,
                       std::optional<rz::vec3f> color = _DEFAULT_GROUND_PLANE_COLOR,
                       std::optional<double> opacity = std::nullopt,
                       std::optional<std::string> label = std::nullopt);
  int add_shape_sphere(int body, float radius = 1.0f, const ShapeOptions& options = {});
  int add_shape_ellipsoid(int body, float rx = 1.0f, float ry = 0.75f, float rz = 0.5f,
                          const ShapeOptions& options = {});
  int add_shape_box(int body, float hx = 0.5f, float hy = 0.5f, float hz = 0.5f,
                    const ShapeOptions& options = {});
  int add_shape_capsule(int body, float radius = 1.0f, float half_height = 0.5f,
                        const ShapeOptions& options = {});
  int add_shape_cylinder(int body, float radius = 1.0f, float half_height = 0.5f,
                         float barrel_radius = 0.0f, const ShapeOptions& options = {});
  int add_shape_cone(int body, float radius = 1.0f, float half_height = 0.5f,
                     const ShapeOptions& options = {});
  int add_shape_mesh(int body, std::shared_ptr<GeometrySource> mesh,
                     std::optional<rz::vec3f> scale = std::nullopt,
                     const ShapeOptions& options = {});
  int add_shape_convex_hull(int body, std::shared_ptr<GeometrySource> mesh,
                            std::optional<rz::vec3f> scale = std::nullopt,
                            const ShapeOptions& options = {});
  // Always on the world, static. Throws rz::InvalidValue "add_shape_heightfield() requires a
  // Heightfield instance." without a heightfield.
  int add_shape_heightfield(std::shared_ptr<GeometrySource> heightfield,
                            std::optional<rz::vec3f> scale = std::nullopt,
                            const ShapeOptions& options = {});
  // What stands in for a Gaussian in collisions: nothing, a proxy method of Gaussian (passed on
  // unchecked) or a mesh.
  using GaussianProxy = std::variant<std::monostate, std::string, std::shared_ptr<Mesh>>;
  // A static Gaussian shape that never collides and has no mass; with a proxy, an invisible
  // colliding convex hull of the proxy mesh is added first on the same body, labelled
  // "{label or 'gaussian'}_collision_proxy". Returns the Gaussian's index. Throws rz::WrongType
  // "'gaussian' is required when adding a Gaussian shape." without a Gaussian.
  int add_shape_gaussian(int body, std::shared_ptr<Gaussian> gaussian,
                         std::optional<rz::vec3f> scale = std::nullopt,
                         const ShapeOptions& options = {},
                         const GaussianProxy& collision_proxy = {});
  // A non-colliding, massless shape marking a frame (hidden unless `visible`); options.cfg,
  // color and opacity are not used.
  int add_site(int body, GeoType type = GeoType::SPHERE,
               rz::vec3f scale = rz::vec3f(0.01f, 0.01f, 0.01f), bool visible = false,
               const ShapeOptions& options = {});

  static constexpr std::array<std::array<int, 3>, 8> _SHAPE_COLOR_PALETTE{{{68, 119, 170},
                                                                           {102, 204, 238},
                                                                           {34, 136, 51},
                                                                           {204, 187, 68},
                                                                           {238, 102, 119},
                                                                           {170, 51, 119},
                                                                           {238, 153, 51},
                                                                           {0, 153, 136}}};
  static constexpr rz::vec3f _DEFAULT_GROUND_PLANE_COLOR{0.125f, 0.125f, 0.15f};
  static constexpr rz::vec3f _DEFAULT_TRI_COLOR{0.7f, 0.5f, 0.3f};
  static std::array<double, 3> _DEFAULT_ROD_COLOR() { return _shape_palette_color(0); }
  // `value` when finite and in [0, 1]; else rz::InvalidValue "{value_name} must be a finite
  // value in [0, 1], got {value}."
  static double _validate_opacity(double value, const std::string& value_name);
  // The palette entry of `index` (wrapping, -1 is the last) on a 0..1 scale.
  static std::array<double, 3> _shape_palette_color(int64_t index);

  // ---- shape collision filter pairs ----

  // The pairs as a plain list; the first read turns the compact store into it for good.
  const std::shared_ptr<ShapePairList>& shape_collision_filter_pairs() {
    return _shape_collision_filter_pairs.as_list();
  }
  void set_shape_collision_filter_pairs(std::vector<ShapePair> pairs) {
    _shape_collision_filter_pairs.assign(std::move(pairs));
  }
  // Stores (smaller, larger); no index is tested here (finalisation does).
  void add_shape_collision_filter_pair(int shape_a, int shape_b);
  ShapePairTemplate _materialized_filter_template() const {
    return _shape_collision_filter_pairs.materialized_template();
  }
  // Whether a joint filters its child against its parent when the caller does not say: always
  // for a parent body, only for fixed joints to the world.
  static bool _default_filter_parent(JointType joint_type, int parent);
  // Filters `shape` against the colliding shapes of the bodies joined to `body` by a joint
  // whose joint_collision_filter_parent is set (parents first, then children).
  void _add_joint_collision_filter_pairs(int shape, int body);
  // The sorted, duplicate-free pair codes of every filtered pair. Throws rz::InvalidValue
  // "shape_collision_filter_pairs contains invalid pair (a, b); ...", "... an invalid compact
  // block starting at ..." or "... invalid compact pair (a, b); ..." for an index out of range.
  std::vector<int64_t> _build_shape_collision_filter_packed() const;
  // The pairs smaller index first; throws at the first pair outside [0, shape_count).
  std::vector<ShapePair> _iter_validated_shape_collision_filter_pairs(
      std::span<const ShapePair> pairs) const;
  void _validate_compact_shape_collision_filter_blocks(
      std::span<const ShapeCollisionFilterBlock> blocks) const;
  // ---- composition: merging builders, replication and worlds (model_builder_compose.cc) ----
  // Every merge appends copies of a source builder through _merge_builder_copies; the source is
  // never changed. Checks run before the destination changes; a later failure is not undone.

  // Actuator groups by key, in the order they were first registered.
  ActuatorEntries actuator_entries;

  // The lower-case name of a built-in frequency ("joint_dof"), a custom key unchanged.
  static std::string _builder_frequency_key(const Frequency& frequency);
  // Entity kind key to count, for every kind a merge carries (never "world").
  static std::map<std::string, int64_t> _builder_merge_counts(const ModelBuilder& builder);
  // Every builder list to its merge spec (frequency, what its values index, how it is merged).
  // Throws rz::RuntimeFailure "ModelBuilder list attributes are missing merge metadata: [...]"
  // (or "... merge metadata references missing attributes: [...]") when the tables and the
  // lists disagree.
  static std::map<std::string, AttributeSpec> _builder_merge_attribute_specs();
  // Whether two custom attribute defaults agree (numbers broadcast like arrays).
  static bool _custom_attribute_defaults_match(const AttributeValue& existing,
                                               const AttributeValue& incoming);
  static bool _is_integer_scalar(const AttributeValue& value);
  // Throws rz::InvalidValue for conflicting custom frequencies, attributes, defaults,
  // finalizers, and references or frequencies outside `entity_kinds`. A pass is remembered
  // until either builder's custom schema changes.
  void _validate_builder_merge(const ModelBuilder& builder,
                               const std::set<std::string>& entity_kinds);

  // One copy per entry of `worlds`, placed by the matching transform (none: not moved) and with
  // the matching label prefix. Throws rz::InvalidValue "Cannot add a builder with a different
  // up axis." and "worlds, xforms, and label_prefixes must have the same length".
  void _merge_builder_copies(const ModelBuilder& builder, const std::vector<int>& worlds,
                             const std::vector<std::optional<rz::transformf>>& xforms,
                             const std::vector<std::optional<std::string>>& label_prefixes,
                             bool array_backed = false);
  // One copy into the current world, then the source's gravity.
  void add_builder(const ModelBuilder& builder, std::optional<rz::transformf> xform = std::nullopt,
                   std::optional<std::string> label_prefix = std::nullopt);
  // The source as a new world; a failed merge closes and uncounts the world again.
  void add_world(const ModelBuilder& builder, std::optional<rz::transformf> xform = std::nullopt,
                 std::optional<std::string> label_prefix = std::nullopt);
  struct ReplicateOptions {
    std::optional<int64_t> copy_count = std::nullopt;
    std::array<float, 3> spacing{0.0f, 0.0f, 0.0f};
    bool separate_worlds = true;
    std::optional<std::vector<std::optional<rz::transformf>>> xforms = std::nullopt;
    std::optional<std::vector<std::optional<std::string>>> label_prefixes = std::nullopt;
    std::optional<int64_t> world_count = std::nullopt;  // deprecated name of copy_count
  };
  // Throws rz::WrongType for a missing or doubly given count, rz::InvalidValue for xforms or
  // label_prefixes of the wrong length and rz::RuntimeFailure inside an open world (with
  // separate_worlds), all before the builder changes.
  void replicate(const ModelBuilder& builder, const ReplicateOptions& options);
  void _adopt_builder_gravity(const ModelBuilder& builder);
  // The source attributes whose values a per-copy merge carries, in declaration order; the
  // value-less ones that need no remapping are declared here instead.
  std::vector<std::pair<std::string, std::shared_ptr<CustomAttribute>>>
  _prepare_builder_custom_attributes(const ModelBuilder& builder);
  void _merge_builder_custom_attributes(
      const ModelBuilder& builder, const std::map<std::string, int64_t>& entity_offsets, int world,
      const std::optional<std::string>& label_prefix,
      const std::vector<std::pair<std::string, std::shared_ptr<CustomAttribute>>>& attributes);
  void _merge_builder_actuators(const ModelBuilder& builder, int64_t joint_dof_offset,
                                int64_t joint_coord_offset);
  // Registers one actuated DOF in the group of its drive, delay, clamping and shared values.
  // Throws rz::WrongType "add_actuator() requires 'drive_class'" and "add_actuator() missing
  // required argument: 'index'"; warns about parameters the drive does not resolve.
  // One array per parameter of the first record, one element per actuator: int32 when
  // `int32_default` and every value is an integer, float32 otherwise (with a gradient when
  // asked, except for int32 defaults). Throws rz::NotFound for a record without a parameter of
  // the first and rz::WrongType "add_actuator expects scalar per-DOF params, but parameter
  // '{name}' got {type}; pass one scalar per add_actuator call".
  static std::vector<std::pair<std::string, rz::array_base>> _stack_args_to_arrays(
      const std::vector<ActuatorParams>& args_list, const rz::Device* device = nullptr,
      bool requires_grad = false, bool int32_default = false);
  static rz::array<rz::uint32> _build_index_array(const std::vector<int64_t>& indices,
                                                  const rz::Device* device);
  void add_actuator(ActuatorClassRef drive_class, std::optional<int64_t> index,
                    const std::vector<std::pair<ActuatorClassRef, ActuatorParams>>& clamping = {},
                    std::optional<int64_t> delay_steps = std::nullopt,
                    std::optional<int64_t> pos_index = std::nullopt,
                    const ActuatorParams& kwargs = {});

  // ---- importers (the readers live in rirura/importers/) ----
  // Reads a URDF file (or URDF text) into this builder; see rirura/importers/urdf.h.
  UrdfResult add_urdf(const std::string& source);
  UrdfResult add_urdf(const std::string& source, const UrdfOptions& options);
  // Reads a USD file or open stage into this builder; see rirura/importers/usd.h.
  UsdResult add_usd(const std::variant<std::string, std::shared_ptr<usd::Stage>>& source);
  UsdResult add_usd(const std::variant<std::string, std::shared_ptr<usd::Stage>>& source,
                    const UsdOptions& options);
  // Registers the MuJoCo solver's custom attributes on this builder, then reads an MJCF file
  // (or MJCF text); see rirura/importers/mjcf.h.
  MjcfResult add_mjcf(const std::string& source);
  MjcfResult add_mjcf(const std::string& source, const MjcfOptions& options);

  // ---- mesh approximation (model_builder_approximation.cc) ----
  // Replaces the selected mesh shapes in place by convex hulls ("convex_hull"), convex
  // decompositions ("coacd", "vhacd": our own decomposition, extra parts as new convex shapes),
  // or bounding boxes and spheres; failures fall back decomposition -> hull -> box unless
  // raise_on_failure. Returns the replaced indices. Options are the backend's (name -> value).
  using RemeshOptionValue = std::variant<bool, int64_t, double, std::string>;
  std::set<int> approximate_meshes(
      const std::string& method = "convex_hull",
      const std::optional<std::vector<int>>& shape_indices = std::nullopt,
      bool raise_on_failure = false, bool keep_visual_shapes = false,
      const std::optional<std::string>& cache_dir = std::nullopt,
      const std::map<std::string, RemeshOptionValue>& remeshing_kwargs = {});
  // The accepted method names, in order.
  static const std::vector<std::string>& remeshing_methods();

  // ---- validations run by finalize (each throws rz::InvalidValue at the first fault) ----

  // World indices: -1 or in range, global entities only leading or trailing, worlds in
  // non-decreasing order, the worlds in use contiguous from 0.
  void _validate_world_ordering() const;
  // Articulation connections, mimic pairs in one articulation, no orphan joints.
  void _validate_joints() const;
  // A joint of articulation A may not hang from a body that only joints of other articulations
  // move. `articulated` marks the joints examined.
  void _validate_articulation_connections(const std::vector<rz::int32>& joint_articulation,
                                          const std::vector<rz::int32>& joint_parent,
                                          const std::vector<rz::int32>& joint_child,
                                          const std::vector<bool>& articulated,
                                          int body_count) const;
  // Finite materials and SDF padding of colliding shapes; warns about negative gaps and
  // returns whether there were none.
  bool _validate_shapes() const;
  // References between lists: body flags, shape bodies, joint parents and children,
  // equality-constraint bodies and joints (the later groups extend it in finalisation).
  void _validate_structure() const;
  // The label a message shows for shape i: its label, or "shape_{i}" when empty.
  std::string shape_display_label(int i) const;

  // ---- bodies, joints, articulations, tendons, mimic relations and muscles ----
  // Every adder checks all of its arguments before it appends the first entry, so a refused call
  // leaves the builder unchanged; custom values are stored last and stay appended when they fail.

  using CustomValues = std::vector<std::pair<std::string, AttributeValue>>;
  using JointCustomValues = std::vector<std::pair<std::string, JointAttributeValue>>;

  struct LinkOptions {
    std::optional<rz::transformf> xform;  // identity
    std::optional<rz::vec3f> com;         // zero
    std::optional<rz::mat33f> inertia;    // zero
    float mass = 0.0f;
    std::optional<std::string> label;  // "body_{index}"
    bool lock_inertia = false;
    bool is_kinematic = false;
    CustomValues custom_attributes;
  };
  // Appends one body and returns its index; no joint.
  int add_link(const LinkOptions& options);
  int add_link() { return add_link(LinkOptions{}); }
  // A link on a free joint to the world in an articulation of its own; returns the body index.
  int add_body(const LinkOptions& options);
  int add_body() { return add_body(LinkOptions{}); }

  struct JointOptions {
    std::vector<JointDofConfig> linear_axes;
    std::vector<JointDofConfig> angular_axes;
    std::optional<std::string> label;  // "joint_{joint count}"
    std::optional<rz::transformf> parent_xform, child_xform;
    std::optional<bool> collision_filter_parent;  // none: _default_filter_parent
    bool enabled = true;
    JointCustomValues custom_attributes;
  };
  // Records one joint with its axes, coordinates, targets, rest values and start indices.
  // Throws rz::InvalidValue (quaternion rest, rod layout, body ranges and worlds) before anything
  // is recorded; warns about a joint parallel to an existing one.
  int add_joint(JointType joint_type, int parent, int child, const JointOptions& options);
  int add_joint(JointType joint_type, int parent, int child) {
    return add_joint(joint_type, parent, child, JointOptions{});
  }

  // The axis of a one-axis joint: a designation or direction, or a complete configuration used
  // unchanged.
  using AxisSpec = std::variant<AxisLike, JointDofConfig>;
  // Options of the revolute and prismatic adders; every unset per-axis value comes from
  // default_joint_cfg.
  struct AxisJointOptions {
    std::optional<rz::transformf> parent_xform, child_xform;
    std::optional<AxisSpec> axis;  // none: default_joint_cfg.axis
    std::optional<float> target_q, target_qd, target_ke, target_kd, damping, stiffness, rest_q,
        limit_lower, limit_upper, limit_ke, limit_kd, armature, effort_limit, velocity_limit,
        friction;
    std::optional<JointTargetMode> actuator_mode;
    std::optional<float> target_pos, target_vel;  // deprecated names of target_q, target_qd
    std::optional<std::string> label;
    std::optional<bool> collision_filter_parent;
    bool enabled = true;
    JointCustomValues custom_attributes;
    // The one further option the revolute adder can hand on to add_joint.
    std::optional<std::vector<JointDofConfig>> linear_axes;
  };
  struct PrismaticOptions : AxisJointOptions {
    PrismaticOptions() { axis = AxisSpec(AxisLike(Axis::X)); }
  };
  int add_joint_revolute(int parent, int child, const AxisJointOptions& options);
  int add_joint_revolute(int parent, int child) {
    return add_joint_revolute(parent, child, AxisJointOptions{});
  }
  int add_joint_prismatic(int parent, int child, const PrismaticOptions& options);
  int add_joint_prismatic(int parent, int child) {
    return add_joint_prismatic(parent, child, PrismaticOptions{});
  }

  struct BallOptions {
    std::optional<rz::transformf> parent_xform, child_xform;
    std::optional<float> armature, friction, damping, stiffness;
    std::optional<JointTargetMode> actuator_mode;
    std::optional<std::string> label;
    std::optional<bool> collision_filter_parent;
    bool enabled = true;
    JointCustomValues custom_attributes;
  };
  int add_joint_ball(int parent, int child, const BallOptions& options);
  int add_joint_ball(int parent, int child) { return add_joint_ball(parent, child, BallOptions{}); }

  struct FixedOptions {
    std::optional<rz::transformf> parent_xform, child_xform;
    std::optional<std::string> label;
    std::optional<bool> collision_filter_parent;
    bool enabled = true;
    JointCustomValues custom_attributes;
  };
  int add_joint_fixed(int parent, int child, const FixedOptions& options);
  int add_joint_fixed(int parent, int child) {
    return add_joint_fixed(parent, child, FixedOptions{});
  }
  struct FreeOptions : FixedOptions {
    int parent = -1;
  };
  // A free joint whose coordinates reproduce the child's current pose.
  int add_joint_free(int child, const FreeOptions& options);
  int add_joint_free(int child) { return add_joint_free(child, FreeOptions{}); }

  struct DistanceOptions : FixedOptions {
    float min_distance = -1.0f;
    float max_distance = 1.0f;
  };
  int add_joint_distance(int parent, int child, const DistanceOptions& options);
  int add_joint_distance(int parent, int child) {
    return add_joint_distance(parent, child, DistanceOptions{});
  }
  // add_joint with JOINT_TYPE D6 and the given axes.
  int add_joint_d6(int parent, int child, const JointOptions& options);
  int add_joint_d6(int parent, int child) { return add_joint_d6(parent, child, JointOptions{}); }

  // Overwrites the joint's seven coordinates with the child's pose relative to the parent's
  // joint frame.
  void _init_joint_q_from_body_poses(int joint_id, int parent, int child);
  // The rotation by t_x about X, then t_y about the new Y, then t_z about the new Z (x, y, z, w).
  static std::array<float, 4> _quat_from_axis_targets(float t_x, float t_y, float t_z);

  // Groups existing contiguous joints of the current world into a new articulation. Throws
  // rz::InvalidValue for every refused group; nothing is recorded then.
  void add_articulation(const std::vector<int>& joints,
                        const std::optional<std::string>& label = std::nullopt,
                        const CustomValues& custom_attributes = {});
  // Throws rz::InvalidValue when the child of a joint to a body is kinematic.
  void _validate_kinematic_joint_attachment(int child, int parent) const;
  void _validate_kinematic_articulation_joints(const std::vector<int>& joint_indices) const;

  // Makes `joint` follow `reference_joint` (none: no longer follow anything). Throws
  // rz::InvalidValue for a refused relation; nothing changes then.
  void set_joint_mimic(int joint, std::optional<int> reference_joint,
                       std::pair<double, double> coeffs = {0.0, 1.0});
  // Deprecated: a separate mimic constraint; returns its index.
  int add_constraint_mimic(int joint0, int joint1, float coef0 = 0.0f, float coef1 = 1.0f,
                           bool enabled = true, const std::optional<std::string>& label = {},
                           const CustomValues& custom_attributes = {});
  // The joint types a mimic relation may join, ascending.
  static const std::vector<JointType>& _supported_mimic_joint_types();

  // Appends a tendon routed over `route` and returns its index. A null entry stands for a route
  // entry that is not a TendonGuide (rz::WrongType). Throws rz::InvalidValue and
  // rirura::AttributeMissing for refused routes before anything is appended.
  int add_tendon(const std::vector<const TendonGuide*>& route,
                 const std::optional<std::string>& label = std::nullopt,
                 const CustomValues& custom_attributes = {});

  // Appends a muscle over the waypoints (bodies[i], positions[i]); returns its index. Throws
  // rz::InvalidValue when fewer positions than bodies are given.
  int add_muscle(const std::vector<int>& bodies, const std::vector<rz::vec3f>& positions, float f0,
                 float lm, float lt, float lmax, float pen);

  // Folds a shape's mass properties into body i (-1: nothing): mass, centre of mass, inertia
  // about the new centre of mass, and the inverses.
  void _update_body_mass(int i, float m, const rz::mat33f& inertia, const rz::vec3f& p,
                         const rz::quatf& q);
  // Throws rz::InvalidValue for a parent index an imported root cannot be attached to; warns
  // about a massless parent.
  void _validate_parent_body(int parent_body, int child) const;

  // A base joint described by add_joint's options; `keys` are the names the caller gave.
  struct BaseJoint {
    std::optional<JointType> joint_type;
    JointOptions options;
    std::vector<std::string> keys;
  };
  static void _validate_base_joint_params(std::optional<bool> floating,
                                          const std::optional<BaseJoint>& base_joint, int parent);
  // The joint that holds an imported root body: free, fixed or from `base_joint`.
  int _add_base_joint(int child, std::optional<bool> floating = std::nullopt,
                      const std::optional<BaseJoint>& base_joint = std::nullopt,
                      const std::optional<std::string>& label = std::nullopt,
                      std::optional<rz::transformf> parent_xform = std::nullopt,
                      std::optional<rz::transformf> child_xform = std::nullopt, int parent = -1);
  // Opens an articulation for imported joints, or appends them to the parent body's.
  void _finalize_imported_articulation(
      const std::vector<int>& joint_indices, int parent_body,
      const std::optional<std::string>& articulation_label = std::nullopt,
      const CustomValues& custom_attributes = {});
  std::optional<int> _check_sequential_composition(int parent_body) const;
  std::optional<int> _find_articulation_for_body(int body_id) const;

  // ---- finalisation ----

  // Validates the builder and builds the model on `device` (the default device when null). The
  // builder is not consumed; finalisation raises world_count to at least 1 and refills the world
  // start lists. Throws rz::InvalidValue for bad inertia tolerances, failed validations and
  // scenes the device cannot build (texture SDFs on the CPU); no model is returned then.
  Model finalize(const rz::Device* device = nullptr, const FinalizeOptions& options = {});
  // The pipeline behind finalize, after its checks.
  Model _finalize_impl(const rz::Device* device = nullptr, bool requires_grad = false,
                       bool validate_inertia = true,
                       std::vector<std::pair<std::string, double>>* stage_seconds = nullptr);
  // Refills the nine per-world start lists (world_count + 2 entries each) and checks them.
  // Throws rz::InvalidValue at the first inconsistent list.
  void _build_world_starts();
  // Warns for every articulation whose joints are not in depth-first topological order; returns
  // whether all are.
  bool validate_joint_ordering() const;
  // Brings the articulation owners of custom frequency rows added since the last call up to
  // date. Throws rz::RuntimeFailure / rz::InvalidValue for inconsistent rows or resolver answers.
  void _resolve_custom_frequency_articulation_owners();
  // A copy of the builder with every row's owner resolved in its own numbering, when some rows
  // have no known owner yet (the copy's owner attributes are its own); none otherwise.
  std::optional<ModelBuilder> _copy_with_resolved_articulation_owners() const;
  // Checks the owner and label attributes of custom frequencies and publishes them on `model`.
  void _finalize_custom_frequency_metadata(Model& model, const rz::Device* device) const;

 private:
  // The parts of _validate_structure after the body, shape and joint references.
  void validate_equality_references() const;
  void validate_structure_lengths() const;
  void store_custom_value(CustomAttribute& attribute, int64_t index, AttributeValue value);

  // A process-unique number per builder object (a copy gets its own), keying merge checks.
  struct Serial {
    uint64_t value;
    Serial();
    Serial(const Serial&) : Serial() {}
    Serial& operator=(const Serial&) { return *this; }
  };
  Serial serial_;
  // Source builder serial to (own epoch, source epoch, entity kinds) of its last passed check.
  std::map<uint64_t, std::tuple<int64_t, int64_t, std::set<std::string>>> merge_checks_;

  static std::string default_mismatch_message(const std::string& key,
                                              const AttributeValue& existing,
                                              const AttributeValue& incoming);
  static bool references_world(const std::optional<Frequency>& references);

  std::optional<rz::vec3f> gravity_;
  int current_world_ = -1;
  std::vector<std::string> attribute_order_, frequency_order_;
};

}  // namespace rirura
