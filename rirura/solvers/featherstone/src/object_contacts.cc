/*
 * Builds the per-body tables of the object contact model once, then turns each contact set into
 * body forces through a fixed chain of kernel launches. The constructor takes translational,
 * coupling and rotational inverse masses from inverse_effective_mass, which overwrites simple
 * free-body rows with articulated ones where a link's joint-space mass matrix can be solved. From
 * these rows it derives capped gains, and it numbers objects and remaining bodies separately so
 * that a pair can index the patch table. apply() passes shared per-body buffers from counting to
 * forces to stiction, so its launches must keep their order. The anchor arrays persist from one
 * call to the next.
 */
#include "rirura/solvers/featherstone/object_contacts.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <map>
#include <numbers>
#include <string>

#include "native_kernels/articulation/object_contact_kernels.h"
#include "rirura/sim/articulation.h"
#include "ruzu/errors.h"
#include "ruzu/launch.h"

namespace rirura {
namespace {

using native_kernels::object_contact_kernels;

// Smallest and largest eigenvalues of the symmetric 3x3 matrix a (closed form).
std::array<double, 2> eigenvalue_range(const double a[3][3]) {
  // Trigonometric solution: the matrix is shifted by its mean eigenvalue q and scaled by p, so its
  // eigenvalues become 2 cos of three angles spaced 120 degrees apart. A matrix with off-diagonal
  // entries a01 = 1 and diagonal (2, 2, 2) has q = 2, p = 0.577 and phi = 30 degrees, giving 1 and
  // 3.
  const double p1 = a[0][1] * a[0][1] + a[0][2] * a[0][2] + a[1][2] * a[1][2];
  const double q = (a[0][0] + a[1][1] + a[2][2]) / 3.0;
  // A diagonal matrix already shows its eigenvalues. Leaving here also keeps p above zero for the
  // division below, since a multiple of the identity would give p = 0.
  if (p1 == 0.0) {
    return {std::min({a[0][0], a[1][1], a[2][2]}), std::max({a[0][0], a[1][1], a[2][2]})};
  }
  const double p2 = (a[0][0] - q) * (a[0][0] - q) + (a[1][1] - q) * (a[1][1] - q) +
                    (a[2][2] - q) * (a[2][2] - q) + 2.0 * p1;
  const double p = std::sqrt(p2 / 6.0);
  double b[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) b[i][j] = (a[i][j] - (i == j ? q : 0.0)) / p;
  const double det = b[0][0] * (b[1][1] * b[2][2] - b[1][2] * b[2][1]) -
                     b[0][1] * (b[1][0] * b[2][2] - b[1][2] * b[2][0]) +
                     b[0][2] * (b[1][0] * b[2][1] - b[1][1] * b[2][0]);
  // Rounding can push the half determinant slightly outside [-1, 1], where acos would return NaN.
  const double r = std::clamp(det / 2.0, -1.0, 1.0);
  const double phi = std::acos(r) / 3.0;
  // phi lies in [0, pi/3], so cos(phi) belongs to the largest eigenvalue and the angle shifted by
  // 2 pi / 3 to the smallest.
  return {q + 2.0 * p * std::cos(phi + 2.0 * std::numbers::pi / 3.0), q + 2.0 * p * std::cos(phi)};
}

// Solves the n x n system A X = B for the n x m right-hand side B (both row-major, overwritten)
// by elimination with partial pivoting; false when A is singular.
bool solve_dense(std::vector<double>& A, std::vector<double>& B, size_t n, size_t m) {
  for (size_t c = 0; c < n; ++c) {
    size_t pivot = c;
    for (size_t r = c + 1; r < n; ++r)
      if (std::fabs(A[r * n + c]) > std::fabs(A[pivot * n + c])) pivot = r;
    // The test is exact: A counts as singular only when the largest remaining entry of the column
    // is zero. A and B are partly overwritten by then, so callers must discard them on false.
    if (A[pivot * n + c] == 0.0) return false;
    if (pivot != c) {
      for (size_t k = 0; k < n; ++k) std::swap(A[c * n + k], A[pivot * n + k]);
      for (size_t k = 0; k < m; ++k) std::swap(B[c * m + k], B[pivot * m + k]);
    }
    for (size_t r = c + 1; r < n; ++r) {
      const double f = A[r * n + c] / A[c * n + c];
      // Starting at column c is enough, because earlier columns of row r are already eliminated.
      for (size_t k = c; k < n; ++k) A[r * n + k] -= f * A[c * n + k];
      for (size_t k = 0; k < m; ++k) B[r * m + k] -= f * B[c * m + k];
    }
  }
  // Back substitution from the last row up. The decrement inside the condition lets the unsigned
  // index reach 0 and stop, and skips the loop for n = 0.
  for (size_t c = n; c-- > 0;) {
    for (size_t k = 0; k < m; ++k) {
      double v = B[c * m + k];
      for (size_t j = c + 1; j < n; ++j) v -= A[c * n + j] * B[j * m + k];
      B[c * m + k] = v / A[c * n + c];
    }
  }
  return true;
}

// The link's row from its inverse operational-space inertia L = Jb H^-1 Jb^T (Jb: 6 x n);
// false when H is singular.
bool articulated_row(const ArticulationMatrices& m, int32_t link, std::array<double, 3>& row) {
  // H is copied because the solve overwrites it. X starts as the transposed six Jacobian rows of
  // this link and ends as H^-1 Jb^T, so multiplying by Jb gives L without forming the inverse.
  // With no degrees of freedom the sums are empty and the row becomes all zeros, a link that
  // contact cannot accelerate.
  const size_t n = size_t(m.dofs);
  std::vector<double> H = m.mass, X(n * 6);
  for (size_t d = 0; d < n; ++d)
    for (size_t r = 0; r < 6; ++r) X[d * 6 + r] = m.jacobian[(size_t(6 * link) + r) * n + d];
  if (!solve_dense(H, X, n, 6)) return false;
  double L[6][6];
  for (size_t r = 0; r < 6; ++r)
    for (size_t c = 0; c < 6; ++c) {
      L[r][c] = 0.0;
      for (size_t d = 0; d < n; ++d)
        L[r][c] += m.jacobian[(size_t(6 * link) + r) * n + d] * X[d * 6 + c];
    }
  double lin[3][3], ang[3][3], coupling_gram[3][3];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      // L is symmetric in exact arithmetic; averaging mirrored entries removes the rounding left
      // by the solve, as eigenvalue_range reads only the upper off-diagonal entries in p1.
      lin[r][c] = 0.5 * (L[r][c] + L[c][r]);
      ang[r][c] = 0.5 * (L[r + 3][c + 3] + L[c + 3][r + 3]);
    }
  // Spectral norm of the symmetrised coupling block B: the root of B^T B's largest eigenvalue.
  double B[3][3];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) B[r][c] = 0.5 * (L[r][c + 3] + L[c + 3][r]);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      coupling_gram[r][c] = 0.0;
      for (int k = 0; k < 3; ++k) coupling_gram[r][c] += B[k][r] * B[k][c];
    }
  // Using the largest eigenvalues rates the link by its most easily moved direction. The max with
  // 0 stops a slightly negative rounded eigenvalue from turning the square root into NaN.
  row = {eigenvalue_range(lin)[1], std::sqrt(std::max(eigenvalue_range(coupling_gram)[1], 0.0)),
         eigenvalue_range(ang)[1]};
  return true;
}

void check_body(const Model& model, int32_t b) {
  if (b < 0 || b >= model.body_count) {
    throw rz::InvalidValue("Object body " + std::to_string(b) + " is not a body of the model (" +
                           std::to_string(model.body_count) + " bodies)");
  }
}

template <class T>
rz::array<T> on_model(const Model& model, const std::vector<T>& values) {
  return rz::from_values<T>(std::span<const T>(values), &model.device());
}

template <class T>
rz::array<T> zeros_on(const Model& model, int64_t count) {
  return rz::zeros<T>({std::max<int64_t>(count, 0)}, &model.device());
}

}  // namespace

std::vector<std::array<double, 3>> inverse_effective_mass(const Model& model,
                                                          const std::vector<int32_t>& bodies) {
  std::vector<std::array<double, 3>> rows(size_t(std::max(model.body_count, 0)), {0, 0, 0});
  const std::vector<float> mass = host_values(model.body_mass);
  const std::vector<rz::mat33f> inertia = host_values(model.body_inertia);
  for (const int32_t b : bodies) {
    check_body(model, b);
    double sym[3][3];
    for (unsigned i = 0; i < 3; ++i)
      for (unsigned j = 0; j < 3; ++j)
        sym[i][j] = 0.5 * (double(inertia[size_t(b)](i, j)) + double(inertia[size_t(b)](j, i)));
    // The floors keep the reciprocals finite for massless bodies: zero mass gives 1e9. The
    // smallest principal inertia yields the largest rotational response, and a 2 kg body gets e0 =
    // 0.5.
    rows[size_t(b)] = {1.0 / std::max(double(mass[size_t(b)]), 1e-9), 0.0,
                       1.0 / std::max(eigenvalue_range(sym)[0], 1e-12)};
  }
  if (model.joint_count == 0 || model.articulation_count == 0) return rows;
  std::vector<ArticulationMatrices> matrices;
  try {
    State state = model.state();
    eval_fk(model, state.joint_q, state.joint_qd, state);
    matrices = eval_articulation_matrices(model, state);
  } catch (const std::exception&) {
    return rows;  // the free-body rows stand
  }
  const std::vector<int32_t> child = host_values(model.joint_child);
  const std::vector<int32_t> start = host_values(model.articulation_start);
  const std::vector<int32_t> end = host_values(model.articulation_end);
  // Maps a body to the joint that has it as child; if several do, the highest joint index wins.
  std::map<int32_t, int32_t> joint_of;
  for (size_t j = 0; j < child.size(); ++j) joint_of[child[j]] = int32_t(j);
  const auto first = start.begin(), last = first + model.articulation_count;
  for (const int32_t b : bodies) {
    const auto j = joint_of.find(b);
    if (j == joint_of.end()) continue;
    // Finds the last articulation starting at or before the joint. With starts 0, 3, 7 and joint
    // 4, upper_bound stops at index 2, so a = 1. Joints before the first start or past the
    // articulation's end keep the free-body row.
    const int64_t a = int64_t(std::upper_bound(first, last, j->second) - first) - 1;
    if (a < 0 || a >= model.articulation_count || j->second >= end[size_t(a)]) continue;
    std::array<double, 3> row;
    if (articulated_row(matrices[size_t(a)], j->second - start[size_t(a)], row))
      rows[size_t(b)] = row;
  }
  return rows;
}

// Gains, effective-mass rows and rolling flags are computed here once, so later changes to the
// model's masses or shape types need a new object. The model is held by reference and must outlive
// this one.
ObjectContacts::ObjectContacts(const Model& model, std::vector<std::vector<int32_t>> object_groups,
                               float dt, const std::array<float, 3>& gains_per_kg,
                               float gain_mass_max, float normal_gain_factor)
    : model_(model), dt_(dt), normal_gain_factor_(normal_gain_factor) {
  // Written as a negated comparison so that a NaN step is rejected too.
  if (!(dt > 0.0f)) throw rz::InvalidValue("The object contact step must be positive");
  std::vector<std::vector<int32_t>> groups;
  for (std::vector<int32_t>& g : object_groups) {
    if (g.empty()) continue;
    for (const int32_t b : g) check_body(model, b);
    // Sorting makes the front of each group its lowest body index, which becomes the root shared
    // by the whole object.
    std::sort(g.begin(), g.end());
    groups.push_back(std::move(g));
  }
  const size_t nb = size_t(std::max(model.body_count, 0));
  std::vector<int32_t> object(nb, 0), root(nb, -1), row(nb, -1), column(nb, -1);
  // Columns count only the kept groups: {} and {4, 2} give bodies 2 and 4 root 2 and column 0. A
  // body listed in two groups ends with the later group's root and column.
  for (size_t k = 0; k < groups.size(); ++k) {
    for (const int32_t b : groups[k]) {
      object[size_t(b)] = 1;
      root[size_t(b)] = groups[k].front();
      column[size_t(b)] = int32_t(k);
    }
  }
  // Bodies outside the objects get consecutive rows and objects keep -1. With five bodies and
  // objects 2 and 3, the rows are 0, 1, -1, -1, 2.
  int32_t robot_bodies = 0;
  for (size_t b = 0; b < nb; ++b) {
    if (object[b] == 0) row[b] = robot_bodies++;
  }
  std::vector<int32_t> all(nb);
  for (size_t b = 0; b < nb; ++b) all[b] = int32_t(b);
  const std::vector<std::array<double, 3>> inv_eff = inverse_effective_mass(model, all);
  std::vector<rz::vec3f> gain(nb), eff(nb);
  for (size_t b = 0; b < nb; ++b) {
    eff[b] = rz::vec3f(float(inv_eff[b][0]), float(inv_eff[b][1]), float(inv_eff[b][2]));
    if (object[b] == 0) {
      gain[b] = rz::vec3f(1e30f, 1e30f, 1e30f);
      continue;
    }
    // The gain mass is the effective translational mass 1 / e0, capped. With a cap of 1 and 1000
    // per kilogram, a free 0.2 kg object gets a stiffness of 200 and a 5 kg one gets 1000.
    const double m = std::min(1.0 / std::max(inv_eff[b][0], 1e-9), double(gain_mass_max));
    for (unsigned i = 0; i < 3; ++i) gain[b][i] = float(m * double(gains_per_kg[i]));
  }
  const std::vector<int32_t> types = host_values(model.shape_type);
  std::vector<int32_t> rolling(size_t(std::max(model.shape_count, 0)), 0);
  for (size_t s = 0; s < std::min(types.size(), rolling.size()); ++s) {
    for (const GeoType t : ROLLING_TYPES) rolling[s] |= types[s] == int32_t(t) ? 1 : 0;
  }
  body_object_ = on_model(model, object);
  body_root_ = on_model(model, root);
  robot_row_ = on_model(model, row);
  object_column_ = on_model(model, column);
  shape_rolling_ = on_model(model, rolling);
  body_gain_ = on_model(model, gain);
  body_inv_eff_ = on_model(model, eff);
  // A model without rolling coefficients gets zeros, one per shape, so the kernel argument is
  // always a full array.
  mu_rolling_ = model.shape_material_mu_rolling.has_device()
                    ? model.shape_material_mu_rolling
                    : zeros_on<float>(model, model.shape_count);
  // The table of non-object rows by object columns takes its full size only for a factor above 1:
  // nine such bodies and three objects make 9 x 3. Otherwise a single cell satisfies the kernel
  // signature.
  const int64_t rows = normal_gain_factor > 1.0f ? std::max(robot_bodies, 1) : 1;
  const int64_t columns =
      normal_gain_factor > 1.0f ? std::max<int64_t>(int64_t(groups.size()), 1) : 1;
  robot_patch_n_ = rz::zeros<rz::int32>({rows, columns}, &model.device());
  const int64_t n = int64_t(nb);
  // These start at zero, so no body holds an anchor before the first apply().
  for (rz::array<rz::int32>* a : {&body_n_, &body_nstat_, &body_fstat_, &body_ref_, &body_nref_,
                                  &body_fref_, &root_anchors_, &anchor_ref_, &anchor_on_}) {
    *a = zeros_on<rz::int32>(model, n);
  }
  body_fmu_ = zeros_on<float>(model, n);
  body_nsum_ = zeros_on<rz::vec3f>(model, n);
  body_nn_ = zeros_on<rz::spatial_vectorf>(model, n);
  body_xsum_ = zeros_on<rz::vec3f>(model, n);
  body_ft_ = zeros_on<rz::vec3f>(model, n);
  anchor_b_ = zeros_on<rz::vec3f>(model, n);
  anchor_p_ = zeros_on<rz::vec3f>(model, n);
  anchor_q_ = zeros_on<rz::quatf>(model, n);
}

void ObjectContacts::apply(State& state, const Contacts& contacts) {
  const auto& k = object_contact_kernels();
  const Model& m = model_;
  const int bodies = m.body_count;
  // A default-constructed array fills the surface velocity argument; this model supplies none.
  const rz::array<rz::vec3f> no_surface_velocity;
  // Patch counts are per body pair, so they are cleared apart from the per-body buffers. The
  // anchor arrays are left out of both resets because stiction carries them over to the next
  // substep.
  robot_patch_n_.zero_();
  rz::launch(k.zero_counts, bodies,
             {body_n_, body_nstat_, body_fstat_, body_ref_, body_nref_, body_fref_, body_fmu_,
              body_nsum_, body_nn_, body_xsum_, body_ft_, root_anchors_});
  // Counting must finish over all contacts before any force is evaluated, since each contact's
  // share of the gains depends on how many act at once. The launch covers the contact capacity;
  // the current count reaches the kernel as an array.
  rz::launch(k.count_object_contacts, contacts.rigid_contact_max,
             {contacts.rigid_contact_count,
              contacts.rigid_contact_point0,
              contacts.rigid_contact_point1,
              contacts.rigid_contact_normal,
              contacts.rigid_contact_shape0,
              contacts.rigid_contact_shape1,
              contacts.rigid_contact_margin0,
              contacts.rigid_contact_margin1,
              state.body_q,
              m.shape_body,
              m.shape_material_ka,
              shape_rolling_,
              body_object_,
              body_root_,
              robot_row_,
              object_column_,
              normal_gain_factor_,
              body_n_,
              body_nstat_,
              body_fstat_,
              body_ref_,
              robot_patch_n_});
  // Uses the counts from the previous launch and the dt fixed at construction, so the caller's
  // substep must match it. Besides the forces, it fills the per-body sums that the two anchor
  // launches read.
  rz::launch(k.eval_contacts, contacts.rigid_contact_max,
             {state.body_q,
              state.body_qd,
              m.body_com,
              m.shape_material_ke,
              m.shape_material_kd,
              m.shape_material_kf,
              m.shape_material_ka,
              m.shape_material_mu,
              mu_rolling_,
              m.shape_body,
              shape_rolling_,
              contacts.rigid_contact_count,
              contacts.rigid_contact_point0,
              contacts.rigid_contact_point1,
              no_surface_velocity,
              contacts.rigid_contact_normal,
              contacts.rigid_contact_shape0,
              contacts.rigid_contact_shape1,
              contacts.rigid_contact_margin0,
              contacts.rigid_contact_margin1,
              body_object_,
              robot_row_,
              object_column_,
              robot_patch_n_,
              body_gain_,
              body_inv_eff_,
              body_n_,
              body_nstat_,
              body_fstat_,
              body_ref_,
              dt_,
              normal_gain_factor_,
              state.body_f,
              body_nref_,
              body_fref_,
              body_fmu_,
              body_nsum_,
              body_nn_,
              body_xsum_,
              body_ft_});
  // Runs between the forces and stiction: it needs the finished per-body sums, and stiction needs
  // root_anchors_, which gathers anchors per object root.
  rz::launch(k.count_anchors, bodies,
             {body_object_, body_nstat_, body_fstat_, body_ref_, body_nref_, body_fref_, body_fmu_,
              body_root_, root_anchors_});
  rz::launch(
      k.stiction, bodies,
      {state.body_q, state.body_qd, m.body_com,    body_object_, body_nstat_,   body_fstat_,
       body_ref_,    body_nref_,    body_fref_,    body_fmu_,    body_nsum_,    body_nn_,
       body_xsum_,   body_ft_,      body_inv_eff_, body_root_,   root_anchors_, dt_,
       anchor_b_,    anchor_p_,     anchor_q_,     anchor_ref_,  anchor_on_,    state.body_f});
}

}  // namespace rirura
