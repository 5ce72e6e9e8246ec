// The simulation wrappers an engine advances one period (PERIOD_DT) at a time, and the
// Featherstone wrapper `Sim`.
//
// Every wrapper offers period(), the current state's arrays and the control's arrays; the two
// solver wrappers (SolverSim: Sim and MjSim) add the model, the solver step, the spare state,
// `picking` and `ext_f`. After every complete period the current state is the one created
// first, so the addresses the engine reports once after building stay those the application
// reads.
//
// Sim: the articulated-body solver with the collision pipeline, an optional object contact
// model and a guarded PD drive that turns the joint targets into joint efforts before every
// solver step. One period is PERIOD_FRAMES frames of SUB x substep_multiplier solver steps.
// Engine thread only; no locks.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "core/solver_sim.h"
#include "rirura/collision/collision_pipeline.h"
#include "rirura/solvers/featherstone/object_contacts.h"
#include "rirura/solvers/featherstone/solver_featherstone.h"
#include "ruzu/launch.h"

namespace yarvel::engine::core {

// The keyword options of Sim.
struct SimOptions {
  // The objects' bodies, handed to the object contact model; none builds no such model.
  std::vector<std::vector<int32_t>> object_bodies;
  // Model DOFs whose effort comes from elsewhere: their drive entries are never limit-guarded.
  std::set<int> force_controlled_dofs;
  int substep_multiplier = 1;  // at least 1
  double normal_gain_factor = 1.0;
};

class Sim : public SolverSim {
 public:
  // `targets`: one value per joint coordinate; `robot_q_index`, `robot_qd_index`, `kp`, `kd`
  // and `lim`: one entry per drive (stored, not copied). A failing object contact model raises
  // std::runtime_error "Featherstone object contacts could not be initialized" with the failure
  // nested.
  Sim(const rirura::Model& model, std::span<const float> targets,
      rz::array<rz::int32> robot_q_index, rz::array<rz::int32> robot_qd_index,
      rz::array<float> kp, rz::array<float> kd, rz::array<float> lim,
      const SimOptions& options = {});

  // One frame: `substeps` solver steps.
  void frame();
  void period() override;
  const rirura::Contacts* contacts() const override { return &contacts_; }

  int substeps() const { return substeps_; }
  rirura::SolverFeatherstone& solver() { return solver_; }
  rirura::CollisionPipeline& pipe() { return pipe_; }
  // Null when no object bodies were given.
  rirura::ObjectContacts* object_contacts() { return object_contacts_.get(); }
  int n() const { return n_; }
  const rz::array<rz::int32>& q_index() const { return q_index_; }
  const rz::array<rz::int32>& qd_index() const { return qd_index_; }
  const rz::array<float>& kp() const { return kp_; }
  const rz::array<float>& kd() const { return kd_; }
  const rz::array<float>& lim() const { return lim_; }
  const rz::array<rz::int32>& limit_guard() const { return limit_guard_; }

 private:
  void drive();

  int substeps_;
  rirura::SolverFeatherstone solver_;
  rirura::CollisionPipeline pipe_;
  rirura::Contacts contacts_;
  std::unique_ptr<rirura::ObjectContacts> object_contacts_;
  int n_;
  rz::array<rz::int32> q_index_, qd_index_;
  rz::array<float> kp_, kd_, lim_;
  rz::array<rz::int32> limit_guard_;
  // The drive launch of each state, packed once.
  std::array<std::optional<rz::Launch>, 2> drive_;
};

}  // namespace yarvel::engine::core
