// The simulation model: what finalisation makes of a ModelBuilder. Every per-entity field is an
// rz::array on the model's device, one element per entity of its frequency (the dimension named
// in the table), entity i of a kind being element i of each of that kind's arrays. A field the
// scene has nothing for is an array without device (has_device() false; None in Python).
//
// The model is immutable while a solver steps (MuJoCo's split): what changes per step lives in
// State, what the user drives in Control, contacts in Contacts. Thread-safety: none; one thread
// at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "native_kernels/collision/heightfield_data.h"
#include "rirura/geometry/gaussian.h"
#include "rirura/geometry/mesh_adjacency.h"
#include "rirura/sim/attributes.h"
#include "rirura/sim/enums.h"
#include "ruzu/array.h"

namespace rirura {

class State;
class GeometrySource;
}  // namespace rirura
namespace rz::geometry {
class HashGrid;
class Mesh;
}  // namespace rz::geometry
namespace rirura {
class Control;
class Contacts;

// X(element type, field, frequency): every array field of the model. Dimensions: ONCE fields
// hold one element per world where noted; JOINT_DOF fields one per velocity coordinate,
// JOINT_COORD fields one per position coordinate; *_start tables hold one entry more than their
// entities (the last is the total), world starts one per world plus one.
#define RIRURA_MODEL_ARRAYS(X)                                                   \
  /* particles */                                                                \
  X(rz::vec3f, particle_q, PARTICLE)                                             \
  X(rz::vec3f, particle_qd, PARTICLE)                                            \
  X(float, particle_mass, PARTICLE)                                              \
  X(float, particle_inv_mass, PARTICLE)                                          \
  X(float, particle_radius, PARTICLE)                                            \
  X(rz::int32, particle_flags, PARTICLE)                                         \
  X(rz::int32, particle_world, PARTICLE)                                         \
  X(rz::int32, particle_colors, PARTICLE)                                        \
  /* shapes */                                                                   \
  X(rz::transformf, shape_transform, SHAPE)                                      \
  X(rz::int32, shape_body, SHAPE)  /* -1: fixed in the world */                  \
  X(rz::int32, shape_flags, SHAPE) /* ShapeFlags bits */                         \
  X(rz::int32, shape_type, SHAPE)  /* GeoType code */                            \
  X(rz::vec3f, shape_scale, SHAPE)                                               \
  X(bool, shape_is_solid, SHAPE)                                                 \
  X(float, shape_margin, SHAPE)                                                  \
  X(float, shape_gap, SHAPE)                                                     \
  X(float, shape_collision_radius, SHAPE)                                        \
  X(rz::int32, shape_world, SHAPE) /* -1: global, part of every world */         \
  X(rz::int32, shape_collision_group, SHAPE)                                     \
  X(rz::vec3f, shape_color, SHAPE)                                               \
  X(float, shape_opacity, SHAPE)                                                 \
  X(float, shape_material_ke, SHAPE)                                             \
  X(float, shape_material_kd, SHAPE)                                             \
  X(float, shape_material_kf, SHAPE)                                             \
  X(float, shape_material_ka, SHAPE)                                             \
  X(float, shape_material_mu, SHAPE)                                             \
  X(float, shape_material_restitution, SHAPE)                                    \
  X(float, shape_material_mu_torsional, SHAPE)                                   \
  X(float, shape_material_mu_rolling, SHAPE)                                     \
  X(float, shape_material_kh, SHAPE)                                             \
  X(rz::uint64, shape_source_ptr, SHAPE) /* rz::Mesh record address, 0 = none */ \
  X(rz::int32, shape_heightfield_index, SHAPE)                                   \
  X(rz::vec3f, shape_collision_aabb_lower, SHAPE)                                \
  X(rz::vec3f, shape_collision_aabb_upper, SHAPE)                                \
  X(rz::int32, _shape_mesh_properties, SHAPE)                                    \
  X(rz::int32, _shape_mesh_boundary_start, SHAPE)                                \
  /* body variants: per varied body, then per variant and row */                 \
  X(rz::int32, body_variant_body, ONCE)                                          \
  X(rz::int32, body_variant_shape_start, ONCE)                                   \
  X(rz::int32, body_variant_shape_count, ONCE)                                   \
  X(rz::int32, body_variant_start, ONCE)                                         \
  X(rz::int32, body_variant_count, ONCE)                                         \
  X(rz::int32, body_variant_selected, ONCE)                                      \
  X(rz::int32, body_variant_flags_start, ONCE)                                   \
  X(rz::int32, body_variant_shape_flags, ONCE)                                   \
  X(rz::uint8, _mesh_boundary_flags, ONCE)                                       \
  X(rz::vec4i, _shape_support_data, SHAPE)                                       \
  X(rz::int32, _convex_support_lut, ONCE)                                        \
  X(rz::int32, _convex_support_neighbors, ONCE)                                  \
  X(rz::int32, _convex_support_vertex_offsets, ONCE)                             \
  X(rz::vec3f, _shape_interior_point, SHAPE)                                     \
  X(rz::vec3i, _shape_voxel_resolution, SHAPE)                                   \
  X(rz::int32, _shape_sdf_index, SHAPE)                                          \
  X(rz::vec2i, _shape_edge_range, SHAPE)                                         \
  X(rz::vec2i, _mesh_edge_indices, ONCE)                                         \
  X(rz::vec4f, _mesh_edge_centers, ONCE)                                         \
  X(rz::vec4f, _mesh_edge_halves, ONCE)                                          \
  X(float, heightfield_elevations, ONCE)                                         \
  X(rz::vec2i, _shape_contact_pair_data, ONCE) /* candidate shape pairs */       \
  /* springs */                                                                  \
  X(rz::int32, spring_indices, ONCE) /* two per spring */                        \
  X(float, spring_rest_length, SPRING)                                           \
  X(float, spring_stiffness, SPRING)                                             \
  X(float, spring_damping, SPRING)                                               \
  X(float, spring_control, SPRING)                                               \
  /* tendons */                                                                  \
  X(rz::int32, tendon_world, TENDON)                                             \
  X(rz::int32, tendon_start, ONCE) /* tendons + 1 */                             \
  X(rz::int32, tendon_guide_body, ONCE)                                          \
  X(rz::int32, tendon_guide_type, ONCE)                                          \
  X(float, tendon_guide_radius, ONCE)                                            \
  X(rz::int32, tendon_guide_orientation, ONCE)                                   \
  X(float, tendon_guide_mu, ONCE)                                                \
  X(rz::int32, tendon_guide_flags, ONCE)                                         \
  X(rz::vec3f, tendon_guide_offset, ONCE)                                        \
  X(rz::vec3f, tendon_guide_axis, ONCE)                                          \
  X(float, tendon_segment_compliance, ONCE)                                      \
  X(float, tendon_segment_damping, ONCE)                                         \
  X(float, tendon_segment_rest_length, ONCE)                                     \
  /* particle-body attachments */                                                \
  X(rz::int32, attachment_particle_body_body, ATTACHMENT_PARTICLE_BODY)          \
  X(rz::int32, attachment_particle_body_particle, ATTACHMENT_PARTICLE_BODY)      \
  X(rz::vec3f, attachment_particle_body_body_point, ATTACHMENT_PARTICLE_BODY)    \
  X(float, attachment_particle_body_stiffness, ATTACHMENT_PARTICLE_BODY)         \
  X(float, attachment_particle_body_damping, ATTACHMENT_PARTICLE_BODY)           \
  X(bool, attachment_particle_body_enabled, ATTACHMENT_PARTICLE_BODY)            \
  X(rz::int32, attachment_particle_body_world, ATTACHMENT_PARTICLE_BODY)         \
  /* triangles, bending edges, tetrahedra */                                     \
  X(rz::int32, tri_indices, TRIANGLE) /* (triangles, 3) */                       \
  X(rz::mat22f, tri_poses, TRIANGLE)                                             \
  X(float, tri_activations, TRIANGLE)                                            \
  X(float, tri_materials, TRIANGLE) /* (triangles, 5) */                         \
  X(float, tri_areas, TRIANGLE)                                                  \
  X(rz::vec3f, tri_color, TRIANGLE)                                              \
  X(float, tri_opacity, TRIANGLE)                                                \
  X(rz::int32, edge_indices, EDGE) /* (edges, 4) */                              \
  X(float, edge_rest_angle, EDGE)                                                \
  X(float, edge_rest_length, EDGE)                                               \
  X(float, edge_bending_properties, EDGE) /* (edges, 2) */                       \
  X(rz::int32, tet_indices, TETRAHEDRON)  /* (tetrahedra, 4) */                  \
  X(rz::mat33f, tet_poses, TETRAHEDRON)                                          \
  X(float, tet_activations, TETRAHEDRON)                                         \
  X(float, tet_materials, TETRAHEDRON) /* (tetrahedra, 3) */                     \
  /* muscles */                                                                  \
  X(rz::int32, muscle_start, ONCE) /* muscles + 1 */                             \
  X(float, muscle_params, ONCE)                                                  \
  X(rz::int32, muscle_bodies, ONCE)                                              \
  X(rz::vec3f, muscle_points, ONCE)                                              \
  X(float, muscle_activations, ONCE)                                             \
  /* bodies */                                                                   \
  X(rz::transformf, body_q, BODY)       /* world pose of the body frame */       \
  X(rz::spatial_vectorf, body_qd, BODY) /* COM linear, then angular, world */    \
  X(rz::vec3f, body_com, BODY)          /* in the body frame */                  \
  X(rz::mat33f, body_inertia, BODY)     /* about the COM, body axes */           \
  X(rz::mat33f, body_inv_inertia, BODY)                                          \
  X(float, body_mass, BODY)                                                      \
  X(float, body_inv_mass, BODY)                                                  \
  X(rz::int32, body_flags, BODY) /* BodyFlags bits */                            \
  X(rz::int32, body_world, BODY)                                                 \
  X(rz::int32, body_colors, BODY)                                                \
  /* joints */                                                                   \
  X(rz::int32, joint_type, JOINT)   /* JointType code */                         \
  X(rz::int32, joint_parent, JOINT) /* -1: the world */                          \
  X(rz::int32, joint_child, JOINT)                                               \
  X(rz::transformf, joint_X_p, JOINT) /* joint frame in the parent body */       \
  X(rz::transformf, joint_X_c, JOINT) /* joint frame in the child body */        \
  X(rz::int32, joint_dof_dim, JOINT)  /* (joints, 2): linear, angular axes */    \
  X(rz::vec3f, joint_axis, JOINT_DOF)                                            \
  X(float, joint_q, JOINT_COORD)                                                 \
  X(float, joint_qd, JOINT_DOF)                                                  \
  X(rz::int32, joint_world, JOINT)                                               \
  X(rz::int32, joint_ancestor, JOINT) /* joint moving the parent, -1 at root */  \
  X(rz::int32, joint_articulation, JOINT)                                        \
  X(rz::int32, joint_mimic_joint, JOINT)                                         \
  X(rz::vec2f, joint_mimic_coeffs, JOINT)                                        \
  X(float, joint_armature, JOINT_DOF)                                            \
  X(rz::int32, joint_target_mode, JOINT_DOF) /* JointTargetMode */               \
  X(float, joint_target_ke, JOINT_DOF)                                           \
  X(float, joint_target_kd, JOINT_DOF)                                           \
  X(float, joint_stiffness, JOINT_DOF)                                           \
  X(float, joint_rest_q, JOINT_COORD)                                            \
  X(float, joint_damping, JOINT_DOF)                                             \
  X(float, joint_target_q, JOINT_COORD)                                          \
  X(float, joint_target_qd, JOINT_DOF)                                           \
  X(float, joint_f, JOINT_DOF)                                                   \
  X(float, joint_act, JOINT_DOF)                                                 \
  X(float, joint_effort_limit, JOINT_DOF)                                        \
  X(float, joint_velocity_limit, JOINT_DOF)                                      \
  X(float, joint_friction, JOINT_DOF)                                            \
  X(float, joint_limit_lower, JOINT_DOF)                                         \
  X(float, joint_limit_upper, JOINT_DOF)                                         \
  X(float, joint_limit_ke, JOINT_DOF)                                            \
  X(float, joint_limit_kd, JOINT_DOF)                                            \
  X(bool, joint_enabled, JOINT)                                                  \
  X(rz::int32, joint_q_start, ONCE)  /* joints + 1 */                            \
  X(rz::int32, joint_qd_start, ONCE) /* joints + 1 */                            \
  /* articulations */                                                            \
  X(rz::int32, articulation_start, ONCE) /* articulations + 1 */                 \
  X(rz::int32, articulation_end, ARTICULATION)                                   \
  X(rz::int32, articulation_world, ARTICULATION)                                 \
  X(rz::int32, _fk_joint_order, ONCE)                                            \
  X(rz::int32, _fk_articulation_level_start, ONCE)                               \
  X(rz::int32, _fk_level_joint_start, ONCE)                                      \
  X(rz::int32, _fk_level_joints, ONCE)                                           \
  X(rz::int32, _fk_level_parent_pos, ONCE)                                       \
  /* mimic constraints */                                                        \
  X(rz::int32, constraint_mimic_joint0, CONSTRAINT_MIMIC)                        \
  X(rz::int32, constraint_mimic_joint1, CONSTRAINT_MIMIC)                        \
  X(float, constraint_mimic_coef0, CONSTRAINT_MIMIC)                             \
  X(float, constraint_mimic_coef1, CONSTRAINT_MIMIC)                             \
  X(bool, constraint_mimic_enabled, CONSTRAINT_MIMIC)                            \
  X(rz::int32, constraint_mimic_world, CONSTRAINT_MIMIC)                         \
  /* curve deformable groups */                                                  \
  X(rz::int32, curve_world, CURVE)                                               \
  X(rz::int32, curve_body_start, CURVE)                                          \
  X(rz::int32, curve_body_end, CURVE)                                            \
  X(rz::int32, curve_joint_start, CURVE)                                         \
  X(rz::int32, curve_joint_end, CURVE)                                           \
  /* surface (cloth) and volume (soft body) groups, one entry per group */       \
  X(rz::int32, surface_world, ONCE)                                              \
  X(rz::int32, surface_particle_start, ONCE)                                     \
  X(rz::int32, surface_particle_end, ONCE)                                       \
  X(rz::int32, surface_tri_start, ONCE)                                          \
  X(rz::int32, surface_tri_end, ONCE)                                            \
  X(rz::int32, surface_edge_start, ONCE)                                         \
  X(rz::int32, surface_edge_end, ONCE)                                           \
  X(rz::int32, volume_world, ONCE)                                               \
  X(rz::int32, volume_particle_start, ONCE)                                      \
  X(rz::int32, volume_particle_end, ONCE)                                        \
  X(rz::int32, volume_tet_start, ONCE)                                           \
  X(rz::int32, volume_tet_end, ONCE)                                             \
  /* per-world starts (worlds + 1 each; the global entities come last) */        \
  X(rz::int32, particle_world_start, ONCE)                                       \
  X(rz::int32, body_world_start, ONCE)                                           \
  X(rz::int32, shape_world_start, ONCE)                                          \
  X(rz::int32, joint_world_start, ONCE)                                          \
  X(rz::int32, articulation_world_start, ONCE)                                   \
  X(rz::int32, joint_dof_world_start, ONCE)                                      \
  X(rz::int32, joint_coord_world_start, ONCE)                                    \
  X(rz::int32, joint_constraint_world_start, ONCE)                               \
  X(rz::int32, equality_constraint_world_start, ONCE)                            \
  /* gravity, one vector per world */                                            \
  X(rz::vec3f, gravity, WORLD)

// X(type, field, default): the scalar fields of the model.
#define RIRURA_MODEL_SCALARS(X)               \
  X(int, world_count, 0)                      \
  X(int, particle_count, 0)                   \
  X(int, body_count, 0)                       \
  X(int, shape_count, 0)                      \
  X(int, joint_count, 0)                      \
  X(int, joint_dof_count, 0)                  \
  X(int, joint_coord_count, 0)                \
  X(int, joint_constraint_count, 0)           \
  X(int, articulation_count, 0)               \
  X(int, tri_count, 0)                        \
  X(int, tet_count, 0)                        \
  X(int, edge_count, 0)                       \
  X(int, spring_count, 0)                     \
  X(int, muscle_count, 0)                     \
  X(int, tendon_count, 0)                     \
  X(int, tendon_guide_count, 0)               \
  X(int, tendon_segment_count, 0)             \
  X(int, attachment_particle_body_count, 0)   \
  X(int, constraint_mimic_count, 0)           \
  X(int, curve_count, 0)                      \
  X(int, surface_count, 0)                    \
  X(int, volume_count, 0)                     \
  X(int, heightfield_count, 0)                \
  X(int, gaussians_count, 0)                  \
  X(int, max_joints_per_articulation, 0)      \
  X(int, max_dofs_per_articulation, 0)        \
  X(int, _fk_level_capacity, 0)               \
  X(int, _shape_contact_pair_count, 0)        \
  X(int, up_axis, 2)                          \
  X(bool, requires_grad, false)               \
  X(bool, _has_rod_joints, false)             \
  X(bool, _sdf_texture_paired_samples, false) \
  X(float, particle_max_radius, 0.0f)         \
  X(float, particle_max_velocity, 1e5f)       \
  X(float, particle_ke, 1.0e3f)               \
  X(float, particle_kd, 1.0e2f)               \
  X(float, particle_kf, 1.0e2f)               \
  X(float, particle_mu, 0.5f)                 \
  X(float, particle_cohesion, 0.0f)           \
  X(float, particle_adhesion, 0.0f)           \
  X(float, soft_contact_ke, 1.0e3f)           \
  X(float, soft_contact_kd, 10.0f)            \
  X(float, soft_contact_kf, 1.0e3f)           \
  X(float, soft_contact_mu, 0.5f)             \
  X(float, soft_contact_restitution, 0.0f)

// The shape pairs a scene excludes from collision, held as ordered pairs (a < b).
using ShapePair = std::pair<int32_t, int32_t>;

class Actuator;

class Model {
 public:
  // The model's arrays live on `device` (the default device when null).
  explicit Model(const rz::Device* device = nullptr);

  const rz::Device& device() const { return *device_; }

#define RIRURA_DECLARE_ARRAY(T, name, frequency) rz::array<T> name;
  RIRURA_MODEL_ARRAYS(RIRURA_DECLARE_ARRAY)
#undef RIRURA_DECLARE_ARRAY
#define RIRURA_DECLARE_SCALAR(T, name, value) T name = value;
  RIRURA_MODEL_SCALARS(RIRURA_DECLARE_SCALAR)
#undef RIRURA_DECLARE_SCALAR

  // Labels, one per entity of each kind (shared with the builder's lists at finalisation).
  std::vector<std::string> body_label, joint_label, shape_label, articulation_label,
      constraint_mimic_label, tendon_label, curve_label;
  // Colour groups of particles and bodies: one int32 index array per colour.
  std::vector<rz::array<rz::int32>> particle_color_groups, body_color_groups;
  std::vector<std::string> surface_label, volume_label;
  // The particles' neighbour grid, made (not built) for two or more particles of which one has a
  // positive radius; null otherwise.
  std::shared_ptr<rz::geometry::HashGrid> particle_grid;
  // The connectivity of the particles' triangles, bending edges, springs and tetrahedra with its
  // per-particle tables, and their copy on the model's device (finalisation always sets both).
  std::shared_ptr<MeshAdjacency> soft_mesh_adjacency;
  std::optional<MeshAdjacency::Data> soft_mesh_adjacency_device;
  // The label of every body variant (body_variant_start[i] + v is variant v of varied body i).
  std::vector<std::string> body_variant_label;

  // ---- what finalisation hands over besides arrays ----
  // The builder's geometry sources, one per shape, and body index (-1: none) to its shapes.
  std::vector<std::shared_ptr<GeometrySource>> shape_source;
  std::map<int, std::vector<int>> body_shapes;
  // Native meshes behind shape_source_ptr, alive as long as the model.
  std::vector<std::shared_ptr<rz::geometry::Mesh>> heightfield_meshes, _mesh_keep_alive;
  std::vector<std::shared_ptr<GeometrySource>> _generated_sdf_edge_meshes;
  // One record per distinct Gaussian of the shapes (a Gaussian shape's shape_source_ptr is its
  // index here), and the arrays the records point into.
  rz::array<Gaussian::Data> gaussians_data;
  // One record per heightfield shape with a source (a default record when there is none); its
  // samples start at data_offset in heightfield_elevations.
  rz::array<native_kernels::collision::HeightfieldData> heightfield_data;
  std::vector<std::shared_ptr<Gaussian::Finalized>> _gaussian_keep_alive;
  // Per custom frequency with an owner attribute: the owning articulation of every row (-1:
  // none); per custom frequency with a label attribute: that attribute's key.
  std::map<std::string, rz::array_base> custom_frequency_articulation;
  std::map<std::string, std::string> custom_frequency_label_attributes;
  // Extra contact and state attributes requested by solvers ("force", "body_qdd", ...).
  std::set<std::string> _requested_contact_attributes, _requested_state_attributes;
  // Entity counts of custom frequencies, by key.
  std::map<std::string, int> custom_frequency_counts;
  // Pair counts of candidate shape pairs: the entry without key counts the whole model.
  std::map<std::optional<int>, std::vector<int32_t>> _shape_contact_pair_counts;
  // One actuator per builder actuator group, in the order the groups were registered.
  std::vector<std::shared_ptr<Actuator>> actuators;

  // ---- attribute registry ----

  // The frequency of a model attribute: the core table for the fields above, the declared
  // frequency for custom attributes. Throws rirura::AttributeMissing for an unknown name.
  Frequency get_attribute_frequency(const std::string& name) const;
  // Custom attributes finalised onto the model: "name" lands on the model, "ns:name" in the
  // namespace ns. Throws rz::InvalidValue for an empty name or namespace.
  void set_custom_attribute(const std::string& key, rz::array_base value, Frequency frequency,
                            AttributeAssignment assignment = AttributeAssignment::MODEL);
  // A custom text attribute ("name" or "ns:name"): one text per entity, a host list.
  void set_custom_text_attribute(const std::string& key, std::vector<std::string> values);
  // The texts of a custom text attribute, or null.
  const std::vector<std::string>* text_attribute(const std::string& key) const;
  bool has_attribute(const std::string& key) const;
  // An array attribute by key: core field, custom attribute or "ns:name". Throws
  // rirura::AttributeMissing when there is none.
  rz::array_base attribute(const std::string& key) const;
  const std::map<std::string, rz::array_base>& custom_arrays() const { return custom_arrays_; }
  std::map<std::string, AttributeNamespace>& namespaces() { return namespaces_; }
  const std::map<std::string, AttributeNamespace>& namespaces() const { return namespaces_; }
  // The namespace `name`, created empty when absent.
  AttributeNamespace& attribute_namespace(const std::string& name);
  // Custom attributes assigned to the state, control or contacts: their keys in declaration
  // order; state() and control() copy them into the objects they make.
  std::vector<std::string> attributes_assigned_to(AttributeAssignment assignment) const;
  // The names of every core array field, in table order.
  static const std::vector<std::string>& core_array_names();

  // ---- state, control, contacts ----

  // A new state with copies of the model's initial particle, body and joint values and zeroed
  // forces; `requires_grad` none takes the model's flag. Requested state attributes ("body_qdd",
  // "body_parent_f") are allocated zeroed.
  State state(std::optional<bool> requires_grad = std::nullopt) const;
  // A new control holding the model's joint_f, joint_target_q and joint_target_qd and the
  // activation arrays; copies unless `clone_variables` is false (then the model's own arrays).
  Control control(std::optional<bool> requires_grad = std::nullopt,
                  bool clone_variables = true) const;

  // ---- gravity ----

  // Sets gravity of every world, or of `world` only. Throws rz::InvalidValue for a world outside
  // [0, world_count) ("world index {world} out of range [0, {world_count})").
  void set_gravity(const rz::vec3f& gravity, std::optional<int> world = std::nullopt);
  // One vector per world; throws rz::InvalidValue unless there are world_count of them
  // ("gravity must have {world_count} entries, got {n}").
  void set_gravity(const std::vector<rz::vec3f>& per_world);
  std::vector<rz::vec3f> get_gravity() const;

  // ---- collision filtering ----

  // Pairs of shapes that never collide. Stored ordered (a < b) and deduplicated.
  const std::set<ShapePair>& shape_collision_filter_pairs() const { return filter_pairs_; }
  void add_shape_collision_filter_pair(int32_t a, int32_t b);
  void set_shape_collision_filter_pairs(const std::vector<ShapePair>& pairs);
  // The packed filter that finalisation builds: one sorted key per pair (a << 32 | b).
  void _set_shape_collision_filter_packed(std::vector<uint64_t> packed);
  const std::vector<uint64_t>& shape_collision_filter_packed() const { return filter_packed_; }
  // Whether shapes a and b may collide by the model's rules, read on the host: the same world or
  // a global shape (-1), collision groups (0: nothing; equal positive groups or any negative
  // group other than one's own), both COLLIDE_SHAPES, and not a filtered pair or one body.
  bool shapes_may_collide(int32_t a, int32_t b) const;

 private:
  const rz::Device* device_;
  std::map<std::string, rz::array_base> custom_arrays_;
  std::map<std::string, std::vector<std::string>> custom_texts_;
  std::map<std::string, Frequency> custom_frequencies_;
  std::vector<std::pair<std::string, AttributeAssignment>> custom_assignments_;
  std::map<std::string, AttributeNamespace> namespaces_;
  std::set<ShapePair> filter_pairs_;
  std::vector<uint64_t> filter_packed_;
};

// A host copy of a model array's elements (empty for an array without device).
template <class T>
std::vector<T> host_values(const rz::array<T>& a) {
  return a.has_device() ? a.numpy() : std::vector<T>{};
}

// Element 0 of a counter array, read in place where it lives in host memory.
template <class T>
T first_value(const rz::array<T>& a) {
  if (a.device().is_cpu() && a.data() != nullptr) return a.data()[0];
  return a.numpy().at(0);
}

}  // namespace rirura
