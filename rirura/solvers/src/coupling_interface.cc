#include "rirura/solvers/coupling_interface.h"

#include <limits>
#include <vector>

namespace rirura {

void CouplingInterface::coupling_eval_effective_mass(const State&, const rz::array<rz::int32>&,
                                                     const rz::array<rz::int32>&,
                                                     const rz::array<rz::vec3f>&,
                                                     rz::array<float>& out_mass) {
  out_mass.fill_(std::numeric_limits<float>::infinity());
}

void CouplingInterface::coupling_eval_gravity_acceleration(const State&,
                                                           rz::array<rz::vec3f>& out) {
  out.zero_();
}

void CouplingInterface::coupling_prepare_proxy_contacts(const Contacts&) {}

void CouplingInterface::coupling_harvest_proxy_wrenches(rz::array<rz::spatial_vectorf>& out) {
  out.zero_();
}

void CouplingInterface::coupling_harvest_proxy_particle_forces(rz::array<rz::vec3f>& out) {
  out.zero_();
}

void CouplingInterface::coupling_notify_input_state_update(const State&) {}

void CouplingInterface::coupling_notify_iteration_restarts(int) {}

}  // namespace rirura
