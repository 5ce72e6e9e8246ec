// Forward kinematics of a model's articulations on the articulated-body kernels: body poses and
// body velocities from joint coordinates and joint velocities; the articulations' Jacobians and
// joint-space mass matrices.
#pragma once

#include <vector>

#include "rirura/sim/model.h"
#include "rirura/sim/reused_launch.h"
#include "rirura/sim/state.h"
#include "ruzu/array.h"
#include "ruzu/launch.h"

namespace rirura {

// Writes state.body_q and state.body_qd from `joint_q` (model.joint_coord_count entries) and
// `joint_qd` (model.joint_dof_count entries, public convention: FREE and DISTANCE joints give the
// velocity of the child's centre of mass and the angular velocity in the joint's parent frame),
// for the articulations whose `mask` entry is true (all when the mask is absent). Throws
// rz::InvalidValue when an array has the wrong length.
void eval_fk(const Model& model, const rz::array<float>& joint_q, const rz::array<float>& joint_qd,
             State& state, const rz::array<bool>* mask = nullptr);

// eval_fk of one model called again and again (a solver's every step), in one launch made once:
// a call re-points only the arrays that differ from the last call's. The model must outlive it;
// the results are eval_fk's.
class ForwardKinematics {
 public:
  explicit ForwardKinematics(const Model& model, const rz::array<bool>* mask = nullptr);
  ~ForwardKinematics();
  ForwardKinematics(const ForwardKinematics&) = delete;
  ForwardKinematics& operator=(const ForwardKinematics&) = delete;
  void eval(const rz::array<float>& joint_q, const rz::array<float>& joint_qd, State& state);

 private:
  // One kernel input: an array, or (array null) a count.
  struct Input {
    const rz::array_base* array;
    int32_t value = 0;
    rz::Arg arg() const;
  };
  // The inputs of eval_fk's three launches; the first one's serve eval() too.
  struct Inputs;
  friend void eval_fk(const Model& model, const rz::array<float>& joint_q,
                      const rz::array<float>& joint_qd, State& state, const rz::array<bool>* mask);

  const Model& model_;
  rz::array<bool> mask_;
  // Launches by output state: the last two states evaluated.
  struct CommandSet {
    const void* body_q = nullptr;
    int32_t articulation_count = -1;  // the launch's only value input
    ReusedLaunch launch;
  };
  CommandSet sets_[2];
  size_t recent_ = 0;
};

// Host copies in double of one articulation's matrices, row-major, for `links` bodies (the
// children of its joints, in joint order) and `dofs` degrees of freedom.
struct ArticulationMatrices {
  int links = 0, dofs = 0;
  // 6 links x dofs: rows 6k ... 6k + 5 are the linear velocity of the frame origin of the child
  // of the articulation's joint k, then its angular velocity, world axes; column c is the
  // articulation's c-th degree of freedom (FREE and DISTANCE joints in the solver's spatial
  // velocity convention).
  std::vector<double> jacobian;
  // dofs x dofs, the joint armature on its diagonal.
  std::vector<double> mass;
};

// The Jacobian and mass matrix of every articulation at the joint coordinates state.joint_q.
std::vector<ArticulationMatrices> eval_articulation_matrices(const Model& model,
                                                             const State& state);

}  // namespace rirura
