// The physics model as a MuJoCo model: MJCF text for MuJoCo 2.2.2 (which has no model
// specification API) and the maps between MuJoCo's elements and the physics model's entities.
// MuJoCo numbers elements in document order, so every map is recorded while the text is written.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "rirura/sim/model.h"

struct mjModel_;

namespace rirura {

struct SolverMuJoCoOptions;

// Where an actuator's control comes from (mjc_actuator_ctrl_source).
constexpr int32_t kCtrlFromTargetQ = 0;   // joint_target_q of DOF mjc_actuator_to_rirura_idx
constexpr int32_t kCtrlFromTargetQd = 1;  // joint_target_qd of that DOF
constexpr int32_t kCtrlDirect = 2;        // control "mujoco:ctrl" of actuator row ..._idx

struct MjcfConversion {
  std::string xml;                                // the generated MJCF text
  std::vector<int32_t> mjc_body_to_rirura;        // per MuJoCo body (0: world, -1)
  std::vector<int32_t> mjc_geom_to_rirura_shape;  // per MuJoCo geom
  std::vector<int32_t> mjc_site_to_rirura_shape;  // per MuJoCo site
  std::vector<int32_t> mjc_jnt_to_rirura_jnt;     // per MuJoCo joint
  std::vector<int32_t> mjc_jnt_to_rirura_dof;     // per MuJoCo joint: its first DOF
  std::vector<int32_t> mjc_dof_to_rirura_dof;     // per MuJoCo DOF
  std::vector<int32_t> rirura_dof_to_body;        // per physics DOF: the body it moves
  std::vector<int32_t> rirura_shape_to_mjc_geom;  // per shape: its geom, or -1
  std::vector<int32_t> rirura_body_to_mjc_body;   // per body: its MuJoCo body, or -1
  std::vector<int32_t> rirura_joint_to_mjc_jnt;   // per joint: its first MuJoCo joint, or -1
  // Per MuJoCo actuator: what it reads (kCtrl*) and the DOF or actuator row it reads.
  std::vector<int32_t> mjc_actuator_to_rirura_idx;
  std::vector<int32_t> mjc_actuator_ctrl_source;
  // Per MuJoCo actuator: its "mujoco:actuator" row, -1 for actuators made from joint drives.
  std::vector<int32_t> mjc_actuator_to_rirura_actuator;
  // Per DOF whose drive takes position targets: the joint-target "mujoco:actuator" row that
  // shapes it.
  std::map<int32_t, int64_t> position_source_rows;
  // Per MuJoCo tendon: its "mujoco:tendon" row.
  std::vector<int32_t> mjc_tendon_to_rirura_tendon;
  // Per MuJoCo equality (-1 where it stands for none of them): the "mujoco:equality_constraint"
  // row, the loop joint it closes (connects only), the mimic constraint, the following joint of a
  // joint-level mimic, and the side (-1, +1) of a hinge closure's connect (0 otherwise).
  std::vector<int32_t> mjc_eq_to_rirura_eq, mjc_eq_to_rirura_jnt, mjc_eq_to_rirura_mimic,
      mjc_eq_to_rirura_joint_mimic, jnt_connect_hinge_side;
  // Kinematic welds: per weld its MuJoCo equality and the root joint (from the world) whose
  // child it holds while that body is kinematic.
  std::vector<int32_t> kinematic_weld_eq, kinematic_weld_jnt;
  // Per MuJoCo explicit contact pair: its "mujoco:pair" row.
  std::vector<int32_t> mjc_pair_to_rirura_pair;
  // Fixed roots and kinematic roots without mass, converted as MuJoCo mocap bodies: per mocap
  // index, the physics body and the joint from the world whose child it is (-1: none).
  std::vector<int32_t> mjc_mocap_to_rirura_body, mjc_mocap_to_rirura_jnt;
  // The root joints of kinematic bodies without mass (mocap bodies that must stay kinematic).
  std::vector<int32_t> kinematic_mocap_root_joints;
  // Spring and damper forces switched off by the model's flags: MuJoCo 2.2.2 switches passive
  // forces off only together, so one of them alone is kept off by zero coefficients (model
  // updates must keep them zero).
  bool springs_off = false, dampers_off = false;
  // Shapes MuJoCo holds as compiled mesh assets (meshes and cones), with the scale baked into
  // each asset: a later scale change cannot reach them without a new conversion.
  std::vector<int32_t> compiled_mesh_shapes;
  std::vector<rz::vec3f> compiled_mesh_scales;
  // Heightfield shapes and how far their geom sits above the shape's frame (MuJoCo's heightfield
  // starts at its lowest elevation).
  std::vector<int32_t> hfield_shapes;
  std::vector<float> hfield_offsets;
  // Per MuJoCo heightfield its elevations normalised to [0, 1], row by row from -y: 2.2.2's MJCF
  // cannot carry them, so finish_compiled_model writes them into the compiled model.
  std::vector<std::vector<float>> hfield_data;
  std::vector<int32_t> loop_joints;  // joints closed by equalities instead of MuJoCo joints
  int32_t loop_coord_count = 0;      // their coordinates, which MuJoCo does not hold
  bool has_connect_constraints = false, has_jnt_connect_constraints = false;
  std::vector<std::string> warnings;  // losses and skipped items met while converting
  // Where the text states what the compiled model decides (CompiledValues), in text order: the
  // attribute or number of one kind for one key (a DOF or a "mujoco:" row).
  struct CompiledSlot {
    enum Kind : char {
      LIMIT_SOLREF = 'l',   // a MuJoCo joint's solreflimit attribute, by DOF
      TENDON_SOLREF = 't',  // a tendon's solreflimit attribute, by "mujoco:tendon" row
      BIAS_DAMPING = 'b',   // biasprm[2] of an actuator stating a damping ratio, by row
      DRIVE_DAMPING = 'd',  // biasprm[2] of a DOF's position drive, by DOF
      LENGTHRANGE = 'r',    // an actuator's lengthrange attribute, by "mujoco:actuator" row
    };
    Kind kind;
    int32_t key;
    size_t begin, size;
  };
  std::vector<CompiledSlot> compiled_slots;
};

// Whether an actuator's third bias parameter states a damping ratio rather than -kv: a positive
// value of a position actuator's affine bias (its position bias the negated gain; a cylinder's
// positive bias stays a bias).
constexpr bool holds_damping_ratio(int64_t biastype, double gainprm0, double biasprm1,
                                   double biasprm2) {
  return biastype == 1 && biasprm2 > 0.0 && biasprm1 == -gainprm0;
}

// Values the solver derives from the compiled model and writes back into the text, so that the
// text compiles to the model it steps.
struct CompiledValues {
  std::map<int32_t, double> resolved_damping;  // "mujoco:actuator" row -> resolved biasprm[2]
  // DOF -> the target damping its position drive took from a joint-target row's damping ratio.
  std::map<int32_t, float> drive_damping;
  // Template joint DOF -> its MuJoCo joint's limit solref.
  std::map<int32_t, std::array<double, 2>> limit_solref;
  // "mujoco:tendon" row -> its MuJoCo tendon's limit solref.
  std::map<int32_t, std::array<double, 2>> tendon_solref;
  // "mujoco:actuator" row -> the length range MuJoCo's compiler found for it (under the limit
  // softness the text had then), which a text of other limit solrefs would not find again.
  std::map<int32_t, std::array<double, 2>> lengthrange;
};

// The conversion itself: MJCF text and maps for `model` (world 0 and the global entities).
// `disableflags`/`enableflags` are MuJoCo 2.2.2 bits. A "mujoco:actuator" row whose third bias
// parameter holds a damping ratio (holds_damping_ratio), which 2.2.2 would read as a velocity
// feedback, gets 0 there until write_compiled_values says the resolved gain. Throws
// MuJoCoConversionError (or its subclass MuJoCoConversionUnsupported) for a model MuJoCo cannot
// take.
MjcfConversion convert_to_mjcf(const Model& model, const SolverMuJoCoOptions& options,
                               int disableflags, int enableflags);

// Writes `compiled`'s values into the conversion's text in place of what it said there before
// (the model's own values, or 0 for an unresolved damping ratio); values it lacks keep theirs.
void write_compiled_values(MjcfConversion& conversion, const CompiledValues& compiled);

// Separate worlds must export the same shapes slot by slot (the same bodies, types, meshes and
// mesh scales): the one compiled CPU model has no per-world mesh assets. Throws
// MuJoCoConversionError otherwise.
void check_world_shape_layout(const Model& model, const SolverMuJoCoOptions& options);

// Per DOF the stiffness of MuJoCo's joint spring: the library's joint_stiffness plus the
// imported "mujoco:dof_passive_stiffness".
std::vector<double> mujoco_joint_stiffness(const Model& model);

// What the MJCF text cannot carry, written into the model MuJoCo compiled from it.
void finish_compiled_model(const MjcfConversion& conversion, mjModel_* model);

// The model's option flags (flag_* attributes of the "mujoco" namespace, else their defaults)
// with the solver's switches applied, as MuJoCo 2.2.2 disable and enable bits. Flags 2.2.2 lacks
// are worded in `warnings`.
struct MuJoCoFlags {
  int disableflags = 0, enableflags = 0;
  bool springs_off = false, dampers_off = false;
  std::vector<std::string> warnings;
};
MuJoCoFlags resolve_mujoco_flags(const Model& model, const SolverMuJoCoOptions& options);

}  // namespace rirura
