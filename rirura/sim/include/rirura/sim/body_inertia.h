// The mass and inertia check of finalisation: a body's mass must be finite and non-negative
// (and at least `bound_mass` when set), its inertia symmetric with principal moments above the
// absolute tolerance (and `bound_inertia`) that satisfy the triangle inequality. Failing values
// are corrected in place. One rule set serves the per-body host check and the one-launch kernel.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ruzu/kernel.h"
#include "ruzu/native/mat.h"

namespace rirura {

struct InertiaTolerances {
  bool balance_inertia = true;
  float bound_mass = 0.0f;     // 0: no lower mass bound
  float bound_inertia = 0.0f;  // 0: no lower bound on the principal moments
  float relative_tolerance = 1e-6f;
  float absolute_tolerance = 1e-10f;
  float correction = 1e-8f;  // a principal moment below the absolute tolerance becomes this
};

// Corrects `mass` and `inertia` in place; returns whether anything changed. `reasons` (when
// given) receives one sentence per correction.
bool correct_body_inertia(float& mass, rz::mat33f& inertia, const InertiaTolerances& tolerances,
                          std::vector<std::string>* reasons = nullptr);

struct InertiaCheck {
  float mass;
  rz::mat33f inertia;
  bool was_corrected;
};

// The host check of one body; warns once per corrected body, naming `body_label`.
InertiaCheck verify_and_correct_inertia(float mass, const rz::mat33f& inertia, bool balance_inertia,
                                        std::optional<double> bound_mass,
                                        std::optional<double> bound_inertia,
                                        const std::string& body_label, double relative_tolerance,
                                        double absolute_tolerance, double correction);

// (body_mass, body_inertia, balance_inertia, bound_mass, bound_inertia, relative_tolerance,
// absolute_tolerance, correction, correction_count): corrects every body in place and counts the
// corrected ones in correction_count[0].
const rz::Kernel& validate_and_correct_inertia_kernel();
// (body_mass, body_inertia, body_inv_mass, body_inv_inertia): inverses, zero for a massless body
// or a singular inertia.
const rz::Kernel& compute_body_inverses_kernel();

}  // namespace rirura
