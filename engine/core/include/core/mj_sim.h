// The simulation wrapper of worlds stepped by CPU MuJoCo (SolverMuJoCo). A period is `steps`
// solver steps (4 of 5 ms, or 8 of 2.5 ms in a world set up for grasping); MuJoCo takes the
// joint targets from the control itself. When MuJoCo's contact generation refuses a planar mesh
// collider, the wrapper detects the contacts with the physics library's collision pipeline
// instead, once per step, and hands them to the solver.
// Engine thread only; no locks.
#pragma once

#include <memory>
#include <optional>
#include <span>

#include "core/solver_sim.h"
#include "rirura/collision/collision_pipeline.h"
#include "rirura/solvers/mujoco/solver_mujoco.h"

namespace yarvel::engine::core {

class MjSim : public SolverSim {
 public:
  // `n_objects` sizes the contact (200 + 120 per object) and constraint-row (three times that)
  // capacities; `grasp` selects the grasp contact options and the finer step, `vbd_coupling`
  // the grasp contact options alone. Solver failures propagate, except the planar-collider
  // refusal, which selects the fallback contacts.
  MjSim(const rirura::Model& model, int n_objects, std::span<const float> targets,
        bool grasp = false, bool vbd_coupling = false);

  void period() override;
  // Null while MuJoCo generates the contacts.
  const rirura::Contacts* contacts() const override { return contacts_ ? &*contacts_ : nullptr; }

  int steps() const { return steps_; }
  rirura::SolverMuJoCo& solver() { return *solver_; }
  const rirura::SolverMuJoCo& solver() const { return *solver_; }

 private:
  int steps_;
  std::unique_ptr<rirura::SolverMuJoCo> solver_;
  std::unique_ptr<rirura::CollisionPipeline> pipe_;  // fallback contacts only
  std::optional<rirura::Contacts> contacts_;
};

// Shortens the time constant of the MuJoCo model's joint equalities that keep MuJoCo's default
// reference (0.02 s, damping ratio 1) to MIMIC_EQ_TIMECONST solver steps, so that mimic joints
// follow their leaders closely. Other equalities and references are left alone; never throws.
void _stiffen_mimic_equalities(rirura::SolverMuJoCo& solver, double dt) noexcept;

// One MuJoCo forward pass on a fresh data record at the wrapper's current state (nothing of the
// wrapper changes); skipped when the wrapper feeds MuJoCo the physics library's contacts. MuJoCo's
// fatal error raises std::invalid_argument "MuJoCo can't start this scene (<its first line>): too
// many things start inside each other; place them apart"; any other failure is only noted
// ("[placement] MuJoCo probe skipped: ...").
void _mj_probe(MjSim& sim);

}  // namespace yarvel::engine::core
