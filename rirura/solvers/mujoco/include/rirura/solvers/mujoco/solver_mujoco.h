// The MuJoCo solver: the model is converted once into MJCF text, compiled by the system's MuJoCo
// (2.2.2, through its virtual file system) and stepped by MuJoCo with its own contacts. Every step
// writes the input state and the control into MuJoCo's data, calls mj_step and reads coordinates,
// velocities, body poses and contacts back into the output state.
//
// A model of several alike worlds converts its world 0 (with the global shapes) once and steps
// one MuJoCo data per world, the worlds spread over the machine's cores (results as if stepped
// one after another).
//
// MuJoCo 2.2.2 is older than the MuJoCo the options describe; what it lacks is worded once where a
// caller meets it (kMuJoCo222Losses lists every loss). The GPU port is not part of this build:
// use_mujoco_cpu=false is refused with a worded error.
// Thread-safety: none; one thread steps a solver.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "rirura/sim/articulation.h"
#include "rirura/sim/attribute_value.h"
#include "rirura/solvers/coupling_interface.h"
#include "rirura/solvers/mujoco/errors.h"
#include "rirura/solvers/mujoco/mjcf_conversion.h"
#include "rirura/solvers/solver_base.h"

struct mjModel_;
struct mjData_;

namespace rirura {

struct SolverMuJoCoOptions {
  std::optional<bool> separate_worlds;
  std::optional<int64_t> njmax, njmax_nnz, nconmax, iterations, ls_iterations, ccd_iterations,
      sdf_iterations, sdf_initpoints;
  // Names or integer text, parsed by SolverMuJoCo::parse_*.
  std::optional<std::string> solver, integrator, cone, jacobian;
  std::optional<double> impratio, tolerance, ls_tolerance, ccd_tolerance, density, viscosity;
  std::optional<rz::vec3f> wind, magnetic;
  bool use_mujoco_cpu = false;
  std::optional<bool> enable_multiccd, enable_sleeping;
  std::optional<int64_t> nvmax;
  std::optional<double> sleep_tolerance;
  std::optional<bool> disable_contacts, disable_sensors;
  std::optional<int64_t> update_data_interval;
  std::optional<std::string> save_to_mjcf;
  bool use_mujoco_contacts = true;
  bool use_speculative_contacts = false;
  bool include_sites = true;
  bool skip_visual_only_geoms = true;
  bool strict_capacity = false;
  bool kinematic_switchable_roots = true;
};

class SolverMuJoCo : public SolverBase, public CouplingInterface {
 public:
  // The base's kinds and the MuJoCo generalized forces a step reports, each kind's value the
  // name of the MuJoCo data field it stands for.
  struct ObservableKind : SolverBase::ObservableKind {
    static const SolverBase::ObservableKind QFRC_ACTUATOR;      // "qfrc_actuator"
    static const SolverBase::ObservableKind QFRC_BIAS;          // "qfrc_bias"
    static const SolverBase::ObservableKind QFRC_CONSTRAINT;    // "qfrc_constraint"
    static const SolverBase::ObservableKind QFRC_FRICTIONLOSS;  // "qfrc_frictionloss"
  };
  // The base's record with typed access to the solver's own arrays: the generalized forces
  // (float32 per joint DOF of every world, in the library's joint conventions) and the per-world
  // overflow flags. An accessor is empty when its kind was not requested.
  struct Observables : SolverBase::Observables {
    Observables() = default;
    explicit Observables(SolverBase::Observables record)
        : SolverBase::Observables(std::move(record)) {}
    rz::array<float> qfrc_actuator() const;
    rz::array<float> qfrc_bias() const;
    rz::array<float> qfrc_constraint() const;
    rz::array<float> qfrc_frictionloss() const;
    rz::array<int32_t> overflow() const;
  };

  // Throws rz::InvalidValue / rz::WrongType for inconsistent options, rz::NotSupported for what
  // this MuJoCo or build cannot do, MuJoCoCompileError when MuJoCo refuses the generated model.
  explicit SolverMuJoCo(const Model& model, SolverMuJoCoOptions options = {});
  ~SolverMuJoCo() override;
  // The "mujoco:" attributes and frequencies (rirura/solvers/mujoco/custom_attributes.h).
  static void register_custom_attributes(ModelBuilder& builder);

  // Fills the record's requested kinds; the generalized forces are those MuJoCo computed in the
  // step (friction loss: the DOF friction rows of the constraint force).
  State& step(const State& state_in, State& state_out, const Control* control,
              const Contacts* contacts, float dt,
              SolverBase::Observables* observables = nullptr) override;
  void reset(const State& state, std::optional<std::vector<int>> worlds = std::nullopt) override;
  void notify_model_changed(uint32_t flags) override;
  std::string name() const override { return "SolverMuJoCo"; }
  // The generalized forces; contact forces with MuJoCo's contacts; body accelerations and parent
  // forces with the integrators MuJoCo steps in stages (Euler, RK4, implicit).
  std::set<SolverBase::ObservableKind> supported_observables() const override;
  ObservableField observable_field(const SolverBase::ObservableKind& kind) const override;

  // Steps between uploads of the input state (deprecated: both accessors warn).
  int64_t update_data_interval() const;
  void set_update_data_interval(int64_t value);

  // MuJoCo's contacts of the last step into `contacts` (shape pairs, points, normals, the
  // wrenches when the record has rigid_contact_force: deprecated, warns), every world's in turn.
  void update_contacts(Contacts& contacts) const;
  // How many contacts one world's MuJoCo data holds (nconmax).
  int get_max_contact_count() const;
  // Observables as the base makes them; contact forces into a contacts buffer smaller than one
  // world's MuJoCo contact capacity are refused (rz::InvalidValue).
  using SolverBase::observables;
  SolverBase::Observables observables(
      const std::vector<SolverBase::ObservableKind>& kinds, Contacts* contacts,
      std::optional<bool> requires_grad = std::nullopt) const override;
  void _validate_native_contact_export(const SolverBase::Observables& observables,
                                       const Contacts& contacts) const;
  // A template world's index map over `nworld` worlds, row-major: entry [w][i] is template[i] +
  // w * stride, and -1 wherever the template entry is negative.
  static std::vector<int32_t> _tile_world_mapping(std::span<const int32_t> template_map,
                                                  int64_t nworld, int64_t stride);

  // Articulation owners of builder elements and of the "mujoco:" tendon and actuator rows: one
  // owner per element or row, -1 where no single articulation owns it (none, several, or an
  // index outside its table). They only read the builder.
  // One value per row of the attribute's custom frequency (stored, else the default); empty for a
  // built-in frequency. Throws rz::NotFound naming an unregistered key.
  static std::vector<AttributeValue> _dense_custom_attribute_values(const ModelBuilder& builder,
                                                                    const std::string& key);
  static int _joint_owner(const ModelBuilder& builder, int64_t joint_idx);
  // A body's owner: the one articulation of the joints leading into it.
  static std::vector<int> _body_owners(const ModelBuilder& builder);
  // A shape's owner is its body's, from `body_owners` when given (its length the bound).
  static std::vector<int> _shape_owners(
      const ModelBuilder& builder,
      const std::optional<std::vector<int>>& body_owners = std::nullopt);
  static std::vector<int> _dof_owners(const ModelBuilder& builder);
  static std::vector<int> _resolve_mujoco_tendon_joint_owners(const ModelBuilder& builder);
  // Entries without a shape (pulleys) take their tendon's owner when its owned entries agree.
  static std::vector<int> _resolve_mujoco_tendon_wrap_owners(const ModelBuilder& builder);
  static std::vector<int> _resolve_mujoco_tendon_owners(const ModelBuilder& builder);
  // By the target label (DOFs, joints, tendons, shapes, bodies: the first source holding it
  // decides), else by the transmission's index.
  static std::vector<int> _resolve_mujoco_actuator_owners(const ModelBuilder& builder);

  const SolverMuJoCoOptions& options() const { return options_; }
  const MjcfConversion& conversion() const { return *conversion_; }
  mjModel_* mj_model() const { return mj_model_; }
  // Writes world `world`'s joint coordinates and velocities of `state` into `data`, a data record
  // of mj_model(), as a step does before it steps.
  void _update_mjc_data(mjData_* data, const State& state, size_t world = 0) const;
  mjData_* mj_data(size_t world = 0) const { return datas_.at(world); }
  size_t world_data_count() const { return datas_.size(); }
  int disableflags() const { return disableflags_; }
  int enableflags() const { return enableflags_; }
  int64_t step_count() const { return step_; }

  // Damping ratios: a positive third bias parameter of an affine actuator states a ratio, as
  // MuJoCo 3 reads it; 2.2.2 would read it as a velocity feedback, so the solver resolves it into
  // a damping gain at qpos0 before MuJoCo sees it and again whenever the model's constants are
  // recomputed. Per MuJoCo actuator the ratio (0: none), and the actuators that may hold one
  // (directly controlled, affine bias), ascending.
  const std::vector<float>& _actuator_dampratio() const { return actuator_dampratio_; }
  const std::vector<int32_t>& _dampratio_actuators() const { return dampratio_actuators_; }
  // Writes biasprm[2] = -2 * ratio * sqrt(gainprm[0] * m) for each of `actuators` whose ratio is
  // positive, m the inverse of J M^-1 J^T at qpos0 (0 when that is at most mjMINVAL). The
  // worlds' data are left alone.
  void _resolve_dampratio_cpu(const std::vector<int32_t>& actuators);

  // Joint-limit softness. Publication refreshes the solver's copies of the limit gains, modes and
  // authored "mujoco:solreflimit" pairs; a DOF whose gains were edited while it took the MJCF
  // default (now and at the last publication) switches to SOLREF_MODE_FORCE_SPACE in the model.
  void _publish_joint_limit_properties();
  // Each MuJoCo joint's limit solref from the published copies: raw pairs as authored, the
  // MJCF default, or the gains scaled by the DOF's inverse weight and (1 - dmax) so that the
  // limit's force-space stiffness does not follow the masses. The first call after construction
  // or a DOF-property change warns once about authored raw pairs MuJoCo cannot use.
  void _update_solref_from_invweight0();
  // The tendons' limit solref by the same rule from their "mujoco:tendon_*" limit attributes and
  // inverse weights, and their limit ranges.
  void _update_tendon_limit_gains();

  // Kinematic roots with mass: a root from the world that may turn kinematic has a weld to the
  // world, on in each world while the body's KINEMATIC flag is set there. Checks the flags against
  // what the solver can hold (rz::InvalidValue naming the body) and then switches the welds, from
  // the body flags of the last notification.
  void _update_kinematic_weld_active();
  // Each active weld's reference: where world `world`'s data puts its root now.
  void _update_kinematic_weld_references(size_t world);

  // MuJoCo's own passive viewer window. This build has no window system for it (no GLFW), so
  // opening it throws rz::NotSupported saying so; closing a viewer that is not open does nothing.
  void render_mujoco_viewer(bool show_left_ui = true, bool show_right_ui = true,
                            bool show_contact_points = true, bool show_contact_forces = false,
                            bool show_transparent_geoms = true);
  void close_mujoco_viewer();

  // The model's reference joint configuration (free and distance joints where they stand,
  // balls at the unit quaternion, every other coordinate 0), written into `ref_q` when it holds
  // joint_coord_count values, else into a new array.
  static rz::array<float> build_ref_q(const Model& model, rz::array<float> ref_q = {});
  // Every body's pose at `ref_q` (and velocity at `ref_qd`, zero when absent) by forward
  // kinematics, into the arrays given or new ones; returns the poses.
  static rz::array<rz::transformf> compute_body_poses_at_qref(
      const Model& model, const rz::array<float>& ref_q, rz::array<float> ref_qd = {},
      rz::array<rz::transformf> ref_body_q = {}, rz::array<rz::spatial_vectorf> ref_body_qd = {});

  // Separate worlds must be alike: no global bodies, joints or constraints, and the same
  // entities in every world. Throws rz::InvalidValue naming the first difference.
  static void validate_model_for_separate_worlds(const Model& model);

  // The MuJoCo this build runs on, its version compared once per process with the physics
  // library's declared requirements (one warning naming each mismatch: 2.2.2 is older than the
  // MuJoCo 3.3 the options describe). Every solver calls it when it is made.
  static std::string import_mujoco();
  // The MuJoCo this build runs on ("2.2.2") and what it lacks, one sentence each.
  static std::string mujoco_version();
  static const std::vector<std::string>& mujoco_losses();

  // Loosely typed option values: a name (any case, blanks around, a qualified enumerator) or
  // integer text. Throws rz::InvalidValue for anything else.
  static int parse_integrator(const std::string& value);
  static int parse_solver(const std::string& value);
  static int parse_cone(const std::string& value);
  static int parse_jacobian(const std::string& value);
  static int parse_sleep_policy(const std::string& value);
  static bool parse_enable_disable(const std::string& value);
  // An MJCF angle: radians for hinge and ball joints of a document in degrees.
  static float angle_value_transformer(const std::string& value, const std::string& joint_type,
                                       bool use_degrees);

 private:
  void write_state(const State& state, size_t world);
  struct Inputs;
  void apply_control(const Inputs& inputs, size_t world);
  // One world's coordinates and velocities from its MuJoCo data into the host arrays.
  void read_world(size_t world, std::span<float> q, std::span<float> qd) const;
  struct BodyOutputs;
  // mj_step of a world in two stages: checks and forward dynamics (then the body outputs when
  // wanted), and the integration.
  void evaluate(size_t world, BodyOutputs* body);
  void integrate(size_t world);
  void read_body_observables(size_t world, BodyOutputs& body) const;
  struct ForceOutputs;
  // One world's MuJoCo DOF forces (nv values) as the library's joint forces into `out`.
  void read_world_qfrc(size_t world, const double* mj_qfrc, std::span<float> out) const;
  // The contacts of every world, and their world wrenches into `contact_f` when given.
  void export_contacts(Contacts& contacts, rz::array<rz::spatial_vectorf>* contact_f) const;
  // Per world and MuJoCo body, the gravity-compensation factor ("mujoco:gravcomp").
  void refresh_gravcomp();
  // The MuJoCo model world `world` steps.
  mjModel_* model_of(size_t world) const;
  // From world 1 on, a copy of mj_model_ per world, unless they exist.
  void make_world_models();
  // What differs between the worlds (weld activity, primitive geom sizes) into the model each
  // steps.
  void apply_world_differences();
  // Each world's geoms whose size (primitives), friction or contact softness differ from world
  // 0's; the worlds get models of their own when some do.
  void refresh_world_geoms();
  // mj_model_ copied into every world's own model after updates.
  void sync_world_models();
  // The joints MuJoCo does not hold and the joints of its mocap bodies.
  void prepare_joint_exchange();
  // Model updates, each writing the compiled model in place from world 0's values.
  void update_inertial_properties();
  void update_dof_armature();
  void update_dof_forces();
  void update_joint_limits();
  void update_joint_target_actuators();
  void update_custom_actuators();
  void update_tendons();
  void update_geom_properties();
  void update_model_properties();
  // Equality rows, mimic constraints and joint-level mimic relations: data, softness, activity.
  void update_equalities();
  // Both anchors of every connect; the bodies' relative poses at qpos0 recomputed on request.
  void update_connect_anchors(bool recompute_relative_poses);
  // MuJoCo's derived constants after changes they derive from, damping ratios resolved.
  void set_const();
  // The ratios of the damping-ratio actuators from their "mujoco:actuator" rows.
  void capture_dampratio();
  // At conversion, before the first step: the ratios resolved in the compiled model. Position
  // drives whose joint-target row states a ratio and whose DOF has no target damping keep the
  // resolved gain as joint_target_kd (the row then holds -kd); the resolved gains are kept for
  // the text (compiled_).
  void resolve_damping_at_conversion();

  // The limit snapshots as construction takes them.
  void take_joint_limit_snapshots();
  // Per template joint DOF, its MuJoCo joint's limit solref in the compiled model.
  std::map<int32_t, std::array<double, 2>> compiled_limit_solref() const;
  // Per "mujoco:tendon" row, its MuJoCo tendon's limit solref in the compiled model.
  std::map<int32_t, std::array<double, 2>> compiled_tendon_solref() const;
  // Per "mujoco:actuator" row, its actuator's compiled length range where it is not zero.
  std::map<int32_t, std::array<double, 2>> compiled_lengthranges() const;

  // Host copies of the model's joint layout, read by every state exchange.
  struct JointLayout {
    std::vector<int32_t> type, child, q_start, qd_start;
    std::vector<rz::transformf> X_p, X_c;
    std::vector<rz::vec3f> com;
  };

  SolverMuJoCoOptions options_;
  std::unique_ptr<MjcfConversion> conversion_;
  CompiledValues compiled_;  // what the text says of the compiled model beyond the model's own
  // Published joint-limit settings per joint DOF; the optional ones are absent with their
  // attribute.
  std::vector<float> joint_limit_ke_snapshot_, joint_limit_kd_snapshot_;
  std::optional<std::vector<int32_t>> solreflimit_mode_snapshot_;
  std::optional<std::vector<double>> joint_limit_solref_snapshot_;  // two values per DOF
  bool raw_solreflimit_validated_ = false;
  std::unique_ptr<ForwardKinematics> forward_kinematics_;  // body poses after every step
  JointLayout joints_;
  // Per DOF, the position coordinate its target is read from (-1 for free and ball joints,
  // whose coordinates are not one per DOF).
  std::vector<int32_t> dof_coord_;
  // Per DOF of a ball joint, the joint's first coordinate (where its target orientation
  // starts) and the DOF's rotation axis; -1 for every other DOF.
  std::vector<std::pair<int32_t, int32_t>> ball_target_;
  mjModel_* mj_model_ = nullptr;  // world 0's, and every world's until a weld holds a root
  // From world 1 on, each world's own copy of mj_model_ (model updates copied in); empty while
  // the worlds share mj_model_.
  std::vector<mjModel_*> world_models_;
  // Per world and kinematic weld: whether it holds its root.
  std::vector<uint8_t> weld_active_;
  // Per world, its geoms whose values are not world 0's (empty when none differ).
  struct WorldGeom {
    int geom;
    std::array<double, 3> size, friction;
    std::array<double, 2> solref;
    double rbound;
  };
  std::vector<std::vector<WorldGeom>> world_geoms_;
  mjData_* mj_data_ = nullptr;   // world 0's
  std::vector<mjData_*> datas_;  // one per world
  // Where each world's entities start relative to world 0 (the converted template).
  struct WorldOffsets {
    int32_t body = 0, joint = 0, dof = 0, shape = 0, coord = 0;
  };
  std::vector<WorldOffsets> offsets_;
  std::vector<int32_t> shape_world_;  // empty for one world
  std::vector<double> gravcomp_;      // worlds x MuJoCo bodies; empty when no body has any
  // World 0's coordinate and DOF ranges of joints MuJoCo does not hold: copied from the input.
  std::vector<std::pair<int32_t, size_t>> copied_coords_, copied_dofs_;
  std::vector<int32_t> mocap_joint_;  // per mocap body: its free joint, or -1
  // Per equality slot, body2's frame seen from body1's at qpos0 (position, quaternion w x y z);
  // empty until a connect anchor is first rewritten.
  std::vector<double> connect_rel_;
  std::vector<int32_t> notify_body_flags_;  // the body flags of the last notification
  std::vector<float> actuator_dampratio_;
  std::vector<int32_t> dampratio_actuators_;
  int disableflags_ = 0;
  int enableflags_ = 0;
  int64_t step_ = 0;
  int64_t update_data_interval_ = 1;
  // What the last step returned; MuJoCo's data is its double-precision original.
  std::vector<float> last_q_, last_qd_;
  bool data_matches_ = false;
};

}  // namespace rirura
