// Engine::step: the period loop on the CPU. The build holds no GPU back end here, so every call
// takes the CPU path; the world has no deformable sidecars and no evaluation trial, whose steps
// are skipped as for an engine without them.
#include <mujoco/mujoco.h>

#include <string>

#include "core/command_errors.h"
#include "core/engine.h"
#include "core/engine_constants.h"
#include "core/mj_sim.h"
#include "core/solver_sim.h"
#include "yarvel/mujoco_errors.h"

namespace yarvel::engine::core {

namespace {

template <class T>
std::span<T> host_span(const rz::array<T>& a) {
  return {a.data(), size_t(a.size())};
}

std::span<const rz::transformf> poses_of(const rz::array_base& body_q) {
  return {static_cast<const rz::transformf*>(body_q.ptr()), size_t(body_q.size())};
}

void solver_period(SimBase& sim) {
  try {
    sim.period();
  } catch (const yarvel::mujoco::FatalError&) {
    throw;  // MuJoCo's own fatal errors keep their kind and text
  } catch (const std::exception& e) {
    const std::string text = e.what();
    throw CommandError("MuJoCo stopped (" + text.substr(0, text.find('\n')) +
                       "): too many contacts at once (things inside each other); reset the scene or "
                       "move them apart");
  }
}

}  // namespace

int64_t Engine::step(int64_t periods) {
  Telemetry* tel = telemetry.get();
  for (int64_t p = 0; p < periods; ++p) {
    if (governor) {
      const StateView s = sim->s0_arrays();
      governor->apply(host_span(sim->ctl_arrays().joint_target_q), host_span(s.joint_q), PERIOD_DT,
                      host_span(s.joint_qd));
    }
    if (graph) rz::capture_launch(*graph);
    else solver_period(*sim);
    if (!guards.empty()) _contact_guard();
    auto* solver_sim = dynamic_cast<SolverSim*>(sim.get());
    if (tel && solver_sim) tel->fill(solver_sim->s0(), solver_sim->ctl(), sim->contacts());
    _motion_tick(poses_of(sim->s0_arrays().body_q));
  }
  return periods;
}

void Engine::_motion_tick(std::span<const rz::transformf> body_q) {
  if (!_motion) {
    if (!MOTION_LOG()) return;
    _motion = std::make_unique<MotionLog>(objects, scene_objects, robots);
  }
  _motion->tick(body_q);
}

void Engine::_contact_guard() {
  auto* mj = dynamic_cast<MjSim*>(sim.get());
  if (!mj || !telemetry || !governor) return;
  const mjModel* m = mj->solver().mj_model();
  mjData* d = mj->solver().mj_data();
  if (d->ncon == 0) return;
  // Both lookups end in a sentinel that index -1 reaches.
  auto at = [](const std::vector<int64_t>& v, int64_t i) { return v.at(size_t(i < 0 ? int64_t(v.size()) + i : i)); };
  auto body_of = [&](int geom) { return int(at(telemetry->shape_body, at(telemetry->geom_shape, geom))); };
  std::vector<GuardContact> contacts(size_t(d->ncon));
  for (int i = 0; i < d->ncon; ++i) {
    const mjContact& c = d->contact[i];
    GuardContact& g = contacts[size_t(i)];
    g.body0 = body_of(c.geom1);
    g.body1 = body_of(c.geom2);
    // The normal force in the contact frame: the first constraint row with elliptic cones, the
    // pyramid's edges summed with pyramidal ones (where the first row alone is a fraction of it).
    if (c.efc_address >= 0) {
      mjtNum frame_force[6];
      mj_contactForce(m, d, i, frame_force);
      g.normal_force = frame_force[0];
    }
    for (int k = 0; k < 3; ++k) g.normal[k] = c.frame[k];
  }
  check_contact_guards(guards, contacts, host_span(sim->s0_arrays().joint_q), *governor);
}

}  // namespace yarvel::engine::core
