// The contact model of free objects in Featherstone scenes: it supplies every contact force of a
// substep (penalty forces with per-object gains shared among simultaneous contacts and capped by
// the effective mass, rolling resistance, and stiction anchors that hold resting objects within
// their friction limits). The caller runs the collision pass, calls apply(), then steps the
// solver with no contact set.
//
// Thread-safety: none; one thread applies it.
#pragma once

#include <array>
#include <vector>

#include "rirura/sim/contacts.h"
#include "rirura/sim/model.h"
#include "rirura/sim/state.h"

namespace rirura {

// Shapes of these geometry types roll (they get rolling resistance and are never "flat").
inline constexpr std::array<GeoType, 5> ROLLING_TYPES = {
    GeoType::SPHERE, GeoType::CAPSULE, GeoType::ELLIPSOID, GeoType::CYLINDER, GeoType::CONE};

// Per body (body_count rows): coefficients (e0, e1, e2) of the inverse effective mass
// e0 + 2 e1 r + e2 r^2 at lever arm r, zero for bodies not listed. A listed body gets its
// free-body row (1 / mass, 0, 1 / smallest principal inertia); a link of an articulation then
// gets the largest eigenvalues of the translational and rotational blocks and the norm of the
// coupling block of its inverse operational-space inertia J H^-1 J^T, in the model's initial
// coordinates (the free-body row stays when H is singular or the evaluation fails). Throws
// rz::InvalidValue for a body index outside the model.
std::vector<std::array<double, 3>> inverse_effective_mass(const Model& model,
                                                          const std::vector<int32_t>& bodies);

class ObjectContacts {
 public:
  // `object_groups`: body indices of each object (empty groups are dropped); `gains_per_kg`:
  // normal stiffness, damping and friction stiffness per kilogram of gain mass, the gain mass
  // capped at `gain_mass_max`. Throws rz::InvalidValue for a body index outside the model or a
  // non-positive dt.
  ObjectContacts(const Model& model, std::vector<std::vector<int32_t>> object_groups, float dt,
                 const std::array<float, 3>& gains_per_kg, float gain_mass_max,
                 float normal_gain_factor = 1.0f);

  // Adds the substep's contact and stiction forces to state.body_f (which it never clears).
  void apply(State& state, const Contacts& contacts);

  float dt() const { return dt_; }
  float normal_gain_factor() const { return normal_gain_factor_; }
  const rz::array<rz::int32>& body_object() const { return body_object_; }
  const rz::array<rz::int32>& body_root() const { return body_root_; }
  const rz::array<rz::vec3f>& body_gain() const { return body_gain_; }
  const rz::array<rz::int32>& anchor_on() const { return anchor_on_; }
  const rz::array<rz::int32>& anchor_ref() const { return anchor_ref_; }

 private:
  const Model& model_;
  float dt_;
  float normal_gain_factor_;
  rz::array<rz::int32> body_object_, body_root_, robot_row_, object_column_, shape_rolling_;
  rz::array<rz::vec3f> body_gain_, body_inv_eff_;
  rz::array<float> mu_rolling_;
  rz::array<rz::int32> robot_patch_n_;
  rz::array<rz::int32> body_n_, body_nstat_, body_fstat_, body_ref_, body_nref_, body_fref_,
      root_anchors_, anchor_ref_, anchor_on_;
  rz::array<float> body_fmu_;
  rz::array<rz::vec3f> body_nsum_;
  rz::array<rz::spatial_vectorf> body_nn_;
  rz::array<rz::vec3f> body_xsum_, body_ft_, anchor_b_, anchor_p_;
  rz::array<rz::quatf> anchor_q_;
};

}  // namespace rirura
