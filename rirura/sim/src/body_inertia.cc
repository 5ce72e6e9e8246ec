/*
 * Repairs body masses and inertia tensors that are not physically possible, and computes their
 * inverses. One routine, correct_body_inertia, holds all the rules; a kernel applies it to each
 * body of a model and counts the changed ones, while verify_and_correct_inertia applies it to a
 * single body and reports the reasons as a warning. Inverses come from a separate kernel that
 * reads mass and inertia as they stand, so corrections have to run before it.
 */
#include "rirura/sim/body_inertia.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "rirura/geometry/inertia.h"
#include "rirura/sim/warnings.h"
#include "ruzu/atomic.h"
#include "ruzu/native/builtin_decompositions.h"

namespace rirura {

namespace {

using mat33d = rz::mat_t<3, 3, double>;
using vec3d = rz::vec_t<3, double>;

std::string number(double v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

// Kernels pass no list, so reasons are collected only for the single-body path.
void note(std::vector<std::string>* reasons, const std::string& text) {
  if (reasons) reasons->push_back(text);
}

bool finite_matrix(const rz::mat33f& m) {
  for (unsigned i = 0; i < 3; ++i) {
    for (unsigned j = 0; j < 3; ++j) {
      if (!std::isfinite(m(i, j))) return false;
    }
  }
  return true;
}

// Corrects the arrays in place. All threads share the counter in element 0, hence the atomic add;
// a body counts once however many of its values were changed.
void validate_and_correct_inertia_body(rz::Tid t, const rz::kernel_array<float>& body_mass,
                                       const rz::kernel_array<rz::mat33f>& body_inertia,
                                       bool balance_inertia, float bound_mass, float bound_inertia,
                                       float relative_tolerance, float absolute_tolerance,
                                       float correction, const rz::kernel_array<int32_t>& count) {
  const InertiaTolerances tolerances{balance_inertia,    bound_mass,         bound_inertia,
                                     relative_tolerance, absolute_tolerance, correction};
  if (correct_body_inertia(body_mass[t.i()], body_inertia[t.i()], tolerances)) {
    rz::atomic_add(count, 0, 1);
  }
}

void compute_body_inverses_body(rz::Tid t, const rz::kernel_array<float>& body_mass,
                                const rz::kernel_array<rz::mat33f>& body_inertia,
                                const rz::kernel_array<float>& body_inv_mass,
                                const rz::kernel_array<rz::mat33f>& body_inv_inertia) {
  const float m = body_mass[t.i()];
  // Bodies without positive mass get zero inverses, so forces and torques do not accelerate them.
  // The comparison is also false for NaN, which then takes the same branch.
  if (m > 0.0f) {
    body_inv_mass[t.i()] = 1.0f / m;
    body_inv_inertia[t.i()] = inverse_inertia(body_inertia[t.i()]);
  } else {
    body_inv_mass[t.i()] = 0.0f;
    body_inv_inertia[t.i()] = rz::mat33f();
  }
}

}  // namespace

// Works in stages that rely on the ones before: mass, finiteness, symmetry, principal moments,
// then balance. Returns whether anything was changed, and leaves the inertia untouched when all
// its checks pass.
bool correct_body_inertia(float& mass, rz::mat33f& inertia, const InertiaTolerances& tol,
                          std::vector<std::string>* reasons) {
  bool corrected = false;
  if (!std::isfinite(mass) || mass < 0.0f) {
    note(reasons, "mass " + number(mass) + " is negative or not finite; set to 0");
    mass = 0.0f;
    corrected = true;
  }
  // Only positive masses are raised, so a static body stays static. With a bound of 0.1, a mass of
  // 0.05 becomes 0.1, but a mass of -1 was already set to 0 and stays there. A bound of 0 turns
  // the check off.
  if (tol.bound_mass > 0.0f && mass > 0.0f && mass < tol.bound_mass) {
    note(reasons,
         "mass " + number(mass) + " is below bound_mass; raised to " + number(tol.bound_mass));
    mass = tol.bound_mass;
    corrected = true;
  }
  if (mass == 0.0f) return corrected;  // a static body: its inertia is never used
  // Has to come before the decomposition, which could not give usable moments from NaN or infinite
  // entries.
  if (!finite_matrix(inertia)) {
    note(reasons, "inertia is not finite; replaced by the correction value");
    inertia = rz::mat33f();
    for (unsigned i = 0; i < 3; ++i) inertia(i, i) = tol.correction;
    return true;
  }

  mat33d sym;
  double largest = 0.0, asymmetry = 0.0;
  for (unsigned i = 0; i < 3; ++i) {
    for (unsigned j = 0; j < 3; ++j) {
      // The average of both halves is needed even for a slight asymmetry, because the
      // decomposition expects a symmetric matrix. It is written back only if a check below asks
      // for it.
      sym(i, j) = 0.5 * (double(inertia(i, j)) + double(inertia(j, i)));
      largest = std::max(largest, std::abs(double(inertia(i, j))));
      asymmetry = std::max(asymmetry, std::abs(double(inertia(i, j)) - double(inertia(j, i))));
    }
  }
  // The allowed difference grows with the largest entry: with a relative tolerance of 0.01, an
  // absolute one of 0 and a largest entry of 2, differences up to 0.02 are accepted.
  bool changed = asymmetry > tol.relative_tolerance * largest + tol.absolute_tolerance;
  if (changed) note(reasons, "inertia is not symmetric; symmetrised");

  mat33d q;
  vec3d d;
  rz::eig3(sym, q, d);
  bool moments_changed = false;
  for (unsigned i = 0; i < 3; ++i) {
    // The threshold and the replacement are separate values. With an absolute tolerance of 0.001,
    // a correction of 0.01 and no inertia bound, a moment of 0.0005 becomes 0.01, while one of
    // 0.002 is kept.
    const double floor = std::max(double(tol.absolute_tolerance), double(tol.bound_inertia));
    if (d[i] < floor) {
      const double raised = std::max(double(tol.correction), double(tol.bound_inertia));
      note(reasons, "principal moment " + number(d[i]) + " is below " + number(floor) +
                        "; raised to " + number(raised));
      d[i] = raised;
      moments_changed = true;
    }
  }
  for (unsigned i = 0; i < 3 && tol.balance_inertia; ++i) {
    const unsigned j = (i + 1) % 3, k = (i + 2) % 3;
    // No principal moment of a rigid body can exceed the sum of the other two. Half the excess
    // goes to each of the others: (1, 1, 4) has an excess of 2 and becomes (2, 2, 4). Moments are
    // only ever raised, so this step cannot undo the lower limit applied above.
    const double excess = d[i] - (d[j] + d[k]);
    if (excess > tol.relative_tolerance * d[i] + tol.absolute_tolerance) {
      note(reasons, "principal moments " + number(d[0]) + ", " + number(d[1]) + ", " +
                        number(d[2]) + " violate the triangle inequality; balanced");
      d[j] += 0.5 * excess;
      d[k] += 0.5 * excess;
      moments_changed = true;
    }
  }
  if (moments_changed) {
    for (unsigned r = 0; r < 3; ++r) {
      for (unsigned c = 0; c < 3; ++c) {
        double v = 0.0;
        // Rebuilds the tensor as Q diag(d) Q^T with the eigenvectors in the columns of q, so the
        // principal axes stay the same and only the moments differ.
        for (unsigned e = 0; e < 3; ++e) v += q(r, e) * d[e] * q(c, e);
        sym(r, c) = v;
      }
    }
  }
  if (changed || moments_changed) {
    for (unsigned r = 0; r < 3; ++r) {
      for (unsigned c = 0; c < 3; ++c) inertia(r, c) = float(sym(r, c));
    }
  }
  return corrected || changed || moments_changed;
}

// Works on copies and returns them, leaving the caller's values alone. An absent bound becomes 0,
// which disables the mass bound and leaves the moment threshold to the absolute tolerance. All
// reasons for one body are joined into a single warning.
InertiaCheck verify_and_correct_inertia(float mass, const rz::mat33f& inertia, bool balance_inertia,
                                        std::optional<double> bound_mass,
                                        std::optional<double> bound_inertia,
                                        const std::string& body_label, double relative_tolerance,
                                        double absolute_tolerance, double correction) {
  InertiaCheck out{mass, inertia, false};
  std::vector<std::string> reasons;
  const InertiaTolerances tolerances{balance_inertia,
                                     float(bound_mass.value_or(0.0)),
                                     float(bound_inertia.value_or(0.0)),
                                     float(relative_tolerance),
                                     float(absolute_tolerance),
                                     float(correction)};
  out.was_corrected = correct_body_inertia(out.mass, out.inertia, tolerances, &reasons);
  if (out.was_corrected) {
    std::string text = "Body '" + body_label + "': ";
    for (size_t i = 0; i < reasons.size(); ++i) text += (i ? "; " : "") + reasons[i];
    warn(text + ".", WarningCategory::VadedeDazozer, 2);
  }
  return out;
}

// The static reference registers the kernel on the first call and returns the same one afterwards.
// The names follow the parameter order of the body function after the thread index.
const rz::Kernel& validate_and_correct_inertia_kernel() {
  static const rz::Kernel& kernel = rz::register_kernel<validate_and_correct_inertia_body>(
      "rirura.inertia", "validate_and_correct_inertia_kernel",
      {"body_mass", "body_inertia", "balance_inertia", "bound_mass", "bound_inertia",
       "relative_tolerance", "absolute_tolerance", "correction", "correction_count"},
      {.access = {{"body_mass", rz::ArgAccess::READ_WRITE},
                  {"body_inertia", rz::ArgAccess::READ_WRITE},
                  {"correction_count", rz::ArgAccess::READ_WRITE}}});
  return kernel;
}

// Marked race-free because each thread writes only its own body's elements; the correction kernel
// above shares a counter and carries no such mark.
const rz::Kernel& compute_body_inverses_kernel() {
  static const rz::Kernel& kernel = rz::register_kernel<compute_body_inverses_body>(
      "rirura.inertia", "compute_body_inverses_kernel",
      {"body_mass", "body_inertia", "body_inv_mass", "body_inv_inertia"},
      {.access = {{"body_inv_mass", rz::ArgAccess::WRITE},
                  {"body_inv_inertia", rz::ArgAccess::WRITE}},
       .race_free = true});
  return kernel;
}

}  // namespace rirura
