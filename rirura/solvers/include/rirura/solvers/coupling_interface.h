// What a solver offers a coupled driver that runs several solvers together: effective masses at
// coupling endpoints, gravity, the proxy contacts and wrenches exchanged between solvers, and
// notifications around iterations. Each operation has a neutral default, so a solver implements
// only what it couples. Endpoints are three arrays of equal length: kind (EndpointKind), index
// (a body or particle) and local position (in the body frame).
#pragma once

#include <cstdint>

#include "rirura/sim/contacts.h"
#include "rirura/sim/model.h"
#include "rirura/sim/state.h"
#include "ruzu/array.h"

namespace rirura {

class CouplingInterface {
 public:
  enum class EndpointKind : int32_t { NONE = 0, BODY = 1, PARTICLE = 2 };

  virtual ~CouplingInterface() = default;

  // Writes one effective mass per endpoint into `out_mass` (infinity for a static point: the
  // default treats every endpoint as static).
  virtual void coupling_eval_effective_mass(const State& state,
                                            const rz::array<rz::int32>& endpoint_kind,
                                            const rz::array<rz::int32>& endpoint_index,
                                            const rz::array<rz::vec3f>& endpoint_local_pos,
                                            rz::array<float>& out_mass);
  // The gravity acceleration per body (default: none, zero).
  virtual void coupling_eval_gravity_acceleration(const State& state,
                                                  rz::array<rz::vec3f>& out_acceleration);
  // Contacts from other solvers, to be treated as external bodies this step.
  virtual void coupling_prepare_proxy_contacts(const Contacts& proxy_contacts);
  // The wrench applied to each proxy body in the last step (default: zero).
  virtual void coupling_harvest_proxy_wrenches(rz::array<rz::spatial_vectorf>& out_wrenches);
  virtual void coupling_harvest_proxy_particle_forces(rz::array<rz::vec3f>& out_forces);
  // The input state was changed from outside (default: nothing to refresh).
  virtual void coupling_notify_input_state_update(const State& state);
  // The driver restarts its iterations `count` times this step.
  virtual void coupling_notify_iteration_restarts(int count);
  // Whether a change of inertial properties can be applied without rebuilding the solver.
  virtual bool coupling_supports_inertial_property_refresh() const { return false; }
};

}  // namespace rirura
