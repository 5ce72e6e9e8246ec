/*
 * Advances a MuJoCo-backed solver by one control period, split into steps_ equal substeps. The
 * solver normally uses MuJoCo's own contacts; if it rejects a planar mesh collider, the
 * constructor builds it again with contacts from a collision pipeline. Whether contacts_ is set
 * marks that choice, and both period and _mj_probe go by it.
 */
#include "core/mj_sim.h"

#include <mujoco/mujoco.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/engine_constants.h"
#include "core/errors.h"
#include "ruzu/errors.h"
#include "yarvel/engine_log.h"

namespace yarvel::engine::core {

namespace {

double solver_step(bool grasp) { return grasp && GRIPPER_CALIBRATION ? GRASP_MJ_DT : MJ_DT; }

rirura::SolverMuJoCoOptions solver_options(int n_objects, bool grasp_contacts) {
  // Room for contacts grows with the scene: 3 objects give 560 contacts and 1680 constraint rows.
  const int64_t ncon = 200 + 120 * int64_t(n_objects);
  rirura::SolverMuJoCoOptions o;
  o.use_mujoco_cpu = true;
  o.solver = "rirura";
  o.iterations = MJ_ITERATIONS;
  o.nconmax = ncon;
  o.njmax = 3 * ncon;
  o.enable_multiccd = true;
  if (grasp_contacts) {
    o.cone = "elliptic";
    o.impratio = 10.0;
  }
  return o;
}

// numpy.allclose with its default tolerances.
bool allclose(double a, double b) { return std::fabs(a - b) <= 1e-8 + 1e-5 * std::fabs(b); }

}  // namespace

// The base class is built first, so dt_ is ready when steps_ is computed. Rounding keeps a
// quotient such as 3.9999 from becoming 3 substeps.
MjSim::MjSim(const rirura::Model& model, int n_objects, std::span<const float> targets, bool grasp,
             bool vbd_coupling)
    : SolverSim(model, solver_step(grasp), targets),
      steps_(int(std::lround(PERIOD_DT / dt_))) {
  rirura::SolverMuJoCoOptions options = solver_options(n_objects, grasp || vbd_coupling);
  try {
    solver_ = std::make_unique<rirura::SolverMuJoCo>(model, options);
  } catch (const rz::InvalidValue& e) {
    // The message text is the only thing that tells this case apart, so the fallback depends on
    // its wording; other invalid values are thrown on.
    if (std::string(e.what()).find("planar mesh collider") == std::string::npos) throw;
    engine_log::note("physics",
                     "planar collider: falling back to Rirura CPU contacts; large scenes may be "
                     "slow");
    options.use_mujoco_contacts = false;
    solver_ = std::make_unique<rirura::SolverMuJoCo>(model, options);
    pipe_ = std::make_unique<rirura::CollisionPipeline>(model);
    contacts_.emplace(pipe_->contacts());
  }
  if (GRIPPER_CALIBRATION) _stiffen_mimic_equalities(*solver_, dt_);
}

void MjSim::period() {
  for (int i = 0; i < steps_; ++i) {
    apply_body_forces();
    // Contacts are found again for every substep, from the state that is about to be stepped.
    if (contacts_) pipe_->collide(s0(), *contacts_);
    solver_->step(s0(), s1(), &ctl(), contacts_ ? &*contacts_ : nullptr, float(dt_));
    exchange();
  }
}

void _stiffen_mimic_equalities(rirura::SolverMuJoCo& solver, double dt) noexcept {
  mjModel* m = solver.mj_model();
  if (m == nullptr) return;
  for (int e = 0; e < m->neq; ++e) {
    if (m->eq_type[e] != mjEQ_JOINT) continue;
    mjtNum* ref = m->eq_solref + e * mjNREF;
    // Only joint equalities still at MuJoCo's default solref (0.02, 1) are changed, so custom
    // values survive. The new time constant scales with the step.
    if (allclose(ref[0], 0.02) && allclose(ref[1], 1.0)) {
      ref[0] = MIMIC_EQ_TIMECONST * dt;
      ref[1] = 1.0;
    }
  }
}

void _mj_probe(MjSim& sim) {
  if (sim.contacts() != nullptr) return;
  const mjModel* m = sim.solver().mj_model();
  try {
    // A scratch mjData takes the forward pass, so the solver's own data is not used for the trial.
    const std::unique_ptr<mjData, void (*)(mjData*)> data(mj_makeData(m), mj_deleteData);
    sim.solver()._update_mjc_data(data.get(), sim.s0());
    mj_forward(m, data.get());
  } catch (const rz::RuntimeFailure& e) {
    // The solver turns MuJoCo's fatal errors into failures that begin "MuJoCo: ".
    const std::string text = e.what(), prefix = "MuJoCo: ";
    if (text.rfind(prefix, 0) != 0) {
      engine_log::note("placement", "MuJoCo probe skipped: " + error_repr(e));
      return;
    }
    const std::string fatal = text.substr(prefix.size());
    throw std::invalid_argument("MuJoCo can't start this scene (" + fatal.substr(0, fatal.find('\n')) +
                                "): too many things start inside each other; place them apart");
  } catch (const std::exception& e) {
    engine_log::note("placement", "MuJoCo probe skipped: " + error_repr(e));
  }
}

}  // namespace yarvel::engine::core
