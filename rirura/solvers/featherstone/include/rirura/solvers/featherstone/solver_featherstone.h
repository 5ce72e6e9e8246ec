// The articulated-body solver: joint-space dynamics of every articulation by the recursive
// Newton-Euler inverse dynamics and a dense joint-space mass matrix, stepped semi-implicitly.
//
// One step: forward kinematics of the input coordinates; external body forces plus penalty
// contact forces of the rigid contacts; inverse dynamics (no joint accelerations) and the inward
// pass for the generalized forces tau (joint drives, limits, springs, damping and joint_f); the
// joint-space mass matrix H = J^T M J (formed from the composite inertias of the subtrees) every
// `update_mass_matrix_interval` steps, with the joint armature added on its diagonal, and its
// Cholesky factor; qdd = H^-1 tau; semi-implicit joint integration; forward kinematics with
// velocities of the new coordinates. Mimic joints follow their leaders: forces and mass matrix
// are folded onto the leaders' degrees of freedom before the solve and the followers'
// accelerations are the leaders' times their gains.
//
// A step is only kernel launches and array copies on the model's device, with buffers sized at
// construction, so it can be captured into a graph. Where bodies are indexed like joints and no
// joint is a mimic, each articulation runs the whole step in one thread of one launch (two around
// the contact forces), across the worker pool; the launch is built once per set of state and
// control arrays met, and the last few such sets are kept alive by the solver. That step keeps the
// poses of the coordinates it ended on, and the next step starting from those coordinates (bit for
// bit) takes them instead of repeating the forward kinematics; changed joint frames, axes or
// centres of mass take effect through notify_model_changed. Otherwise, and while parent forces
// are observed, the stages run as separate launches, with the same results.
// Thread-safety: none; one thread steps it.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "rirura/solvers/solver_base.h"

namespace rirura {

struct SolverFeatherstoneOptions {
  // Damping rate (1/s) of the angular velocity of FREE and DISTANCE joints.
  float angular_damping = 0.05f;
  // Steps between rebuilds of the mass matrix and its factor (1: every step).
  int update_mass_matrix_interval = 1;
  // Width of the friction regularisation of the contact forces (kept for callers; the penalty
  // friction of the contact kernel has its own regularisation through each material's kf).
  float friction_smoothing = 1.0f;
  // Block-product and fused-factorisation variants of the dense stage; the batched kernels give
  // the same results, so both choices run them.
  bool use_tile_gemm = false;
  bool fuse_cholesky = true;
};

class SolverFeatherstone : public SolverBase {
 public:
  // Throws rz::InvalidValue for an update_mass_matrix_interval below 1 and for a joint placed
  // before its ancestor joint or outside its ancestor's articulation.
  explicit SolverFeatherstone(const Model& model, SolverFeatherstoneOptions options = {});
  ~SolverFeatherstone() override;

  // Throws rz::InvalidValue when a state or control array does not match the model
  // ("state_in.joint_q must have 7 entries, got 6").
  State& step(const State& state_in, State& state_out, const Control* control,
              const Contacts* contacts, float dt, Observables* observables = nullptr) override;
  // Inertial and joint changes take effect: the spatial inertias are rebuilt and the mass matrix
  // is rebuilt at the next step.
  void notify_model_changed(uint32_t flags) override;
  std::set<ObservableKind> supported_observables() const override;
  std::string name() const override { return "SolverFeatherstone"; }

  const SolverFeatherstoneOptions& options() const { return options_; }
  // Steps taken so far (the mass matrix is rebuilt when this is a multiple of the interval).
  int64_t step_count() const { return step_count_; }

  // The joint-space mass matrices of the last rebuild (without armature): articulation a's
  // d x d block, row-major, at mass_matrix_starts()[a], d its degree-of-freedom count.
  const rz::array<float>& mass_matrices() const;
  const rz::array<rz::int32>& mass_matrix_starts() const;

  // Wall-clock seconds per stage of the steps taken while a clock is set, in the order the
  // stages first ran: the steps then run the staged launches one stage after another, with the
  // same results, and the mass matrix and its factor apart. For profiling.
  struct StageClock {
    std::vector<std::pair<std::string, double>> seconds;
    void add(const char* stage, double elapsed);
  };
  void set_stage_clock(StageClock* clock) { stage_clock_ = clock; }

  struct Buffers;

 private:
  SolverFeatherstoneOptions options_;
  int64_t step_count_ = 0;
  bool mass_matrix_stale_ = true;
  StageClock* stage_clock_ = nullptr;
  std::unique_ptr<Buffers> buffers_;
};

}  // namespace rirura
