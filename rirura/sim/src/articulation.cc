/*
 * Computes body poses and velocities from joint coordinates, and builds each articulation's
 * Jacobian and mass matrix on the host. Forward kinematics comes in two forms over the same
 * 19-entry input list: the object's eval runs one kernel that converts velocities on the way and
 * tries to repeat its earlier launch, while the free eval_fk issues three launches in a fixed
 * order and keeps nothing between calls. Both check array lengths before launching. The matrix
 * routine runs the ArticulationPasses kernels, copies their results into host vectors and does the
 * dense algebra there in double precision.
 */
#include "rirura/sim/articulation.h"

#include <algorithm>
#include <array>
#include <span>
#include <string>

#include "native_kernels/articulation/articulation_kernels.h"
#include "rirura/sim/articulation_passes.h"
#include "ruzu/errors.h"
#include "ruzu/launch.h"

namespace rirura {
namespace {

// An array without a device counts as having zero entries, so an unallocated array is accepted
// exactly when the model expects none.
void check_length(const rz::array_base& a, int64_t expected, const char* name) {
  const int64_t got = a.has_device() ? a.size() : 0;
  if (got != expected) {
    throw rz::InvalidValue(std::string(name) + " must have " + std::to_string(expected) +
                           " entries, got " + std::to_string(got));
  }
}

void check_fk_lengths(const Model& model, const rz::array<float>& joint_q,
                      const rz::array<float>& joint_qd, const State& state) {
  check_length(joint_q, model.joint_coord_count, "joint_q");
  check_length(joint_qd, model.joint_dof_count, "joint_qd");
  check_length(state.body_q, model.body_count, "state.body_q");
  check_length(state.body_qd, model.body_count, "state.body_qd");
}

// The inputs of the three launches, in the kernels' argument order. The public FREE and
// DISTANCE velocities refer to the child's centre of mass, which the poses of the first pass
// place; the conversion turns them into internal velocities, from which the second pass gives
// the body velocities.
}  // namespace

// A null pointer marks a plain value; in the lists below only the articulation count is passed
// that way.
rz::Arg ForwardKinematics::Input::arg() const {
  return array != nullptr ? rz::Arg(*array) : rz::Arg(value);
}

// Holds pointers to the model, state and caller arrays, not the arrays themselves, so it must not
// outlive them. The two kinematics lists differ only in which velocity array they name.
struct ForwardKinematics::Inputs {
  Inputs(const Model& model, const rz::array<bool>& selection, const rz::array<float>& joint_q,
         const rz::array<float>& joint_qd, const rz::array<float>& internal_qd, State& state)
      : fk_public(fk(model, selection, joint_q, joint_qd, state)),
        convert({{&model.joint_type},
                 {&model.joint_parent},
                 {&model.joint_child},
                 {&model.joint_qd_start},
                 {&model.joint_X_p},
                 {&state.body_q},
                 {&model.body_com},
                 {&joint_qd},
                 {&internal_qd}}),
        fk_internal(fk(model, selection, joint_q, internal_qd, state)) {}
  // The forward-kinematics kernels' 19 inputs, kept off the heap: the readback builds them
  // every step.
  using FkInputs = std::array<Input, 19>;
  // The order must match the kernel's parameters one for one, since arguments are passed by
  // position. Both kinematics kernels used in this file take this same list.
  static FkInputs fk(const Model& model, const rz::array<bool>& selection,
                     const rz::array<float>& joint_q, const rz::array<float>& qd, State& state) {
    // Static because the returned list keeps its address after this function has returned.
    static const rz::array<rz::int32> no_indices;
    return FkInputs{{{&model.articulation_start},
                     {&model.articulation_end},
                     {nullptr, model.articulation_count},
                     {&selection},
                     {&no_indices},
                     {&joint_q},
                     {&qd},
                     {&model.joint_q_start},
                     {&model.joint_qd_start},
                     {&model.joint_type},
                     {&model.joint_parent},
                     {&model.joint_child},
                     {&model.joint_X_p},
                     {&model.joint_X_c},
                     {&model.joint_axis},
                     {&model.joint_dof_dim},
                     {&model.body_com},
                     {&state.body_q},
                     {&state.body_qd}}};
  }
  static std::vector<rz::Arg> args(std::span<const Input> inputs) {
    std::vector<rz::Arg> out;
    out.reserve(inputs.size());
    for (const Input& input : inputs) out.push_back(input.arg());
    return out;
  }
  FkInputs fk_public;
  std::vector<Input> convert;
  FkInputs fk_internal;
};

// A null mask becomes an array without a device, which skips the length check; a mask that has a
// device needs one entry per articulation.
ForwardKinematics::ForwardKinematics(const Model& model, const rz::array<bool>* mask)
    : model_(model), mask_(mask != nullptr ? *mask : rz::array<bool>()) {
  if (mask_.has_device()) check_length(mask_, model.articulation_count, "mask");
}

ForwardKinematics::~ForwardKinematics() = default;

// Lengths are checked on every call, before the early return and before a stored launch is tried,
// so a bad array throws even when there is nothing to compute.
void ForwardKinematics::eval(const rz::array<float>& joint_q, const rz::array<float>& joint_qd,
                             State& state) {
  check_fk_lengths(model_, joint_q, joint_qd, state);
  if (model_.joint_count == 0 || model_.articulation_count == 0) return;
  // A caller stepping between two states finds each state's launch as it left it.
  const void* out = state.body_q.ptr();
  // Two slots are kept, keyed by the body_q pointer. If the recent slot holds state A and B comes
  // in, the index flips to B's slot, and flips back on the next A. A third state takes over the
  // slot that was not used last.
  if (sets_[recent_].body_q != out) recent_ = 1 - recent_;
  CommandSet& set = sets_[recent_];
  set.body_q = out;
  // One pass converts the public FREE and DISTANCE velocities as it places their children.
  const Inputs::FkInputs inputs = Inputs::fk(model_, mask_, joint_q, joint_qd, state);
  // Gathers just the array inputs, in argument order: 18 of the 19, since the articulation count
  // is a plain value.
  std::array<const rz::array_base*, std::tuple_size_v<Inputs::FkInputs>> arrays{};
  size_t count = 0;
  for (const Input& input : inputs) {
    if (input.array != nullptr) arrays[count++] = input.array;
  }
  // The relaunch is given arrays only, so a changed articulation count has to be caught by this
  // comparison. It comes first, so a stored launch is never tried with a stale count; in either
  // failing case a full launch follows.
  if (set.articulation_count == model_.articulation_count &&
      set.launch.relaunch(std::span(arrays.data(), count)))
    return;
  set.articulation_count = model_.articulation_count;
  set.launch.launch(
      native_kernels::articulation_kernels().eval_articulation_fk_from_public_joint_qd,
      model_.articulation_count, Inputs::args(inputs), model_.device());
}

// Uses no state from earlier calls. A mask that is null or has no device skips the length check.
void eval_fk(const Model& model, const rz::array<float>& joint_q, const rz::array<float>& joint_qd,
             State& state, const rz::array<bool>* mask) {
  check_fk_lengths(model, joint_q, joint_qd, state);
  if (mask != nullptr && mask->has_device()) {
    check_length(*mask, model.articulation_count, "mask");
  }
  if (model.joint_count == 0 || model.articulation_count == 0) return;
  const auto& k = native_kernels::articulation_kernels();
  const rz::LaunchOptions on_model = {.device = &model.device()};
  const rz::array<bool> no_mask;
  // Scratch for the converted velocities, so the caller's joint_qd is not used as the output. It
  // stays unallocated when joint_qd is, which the length check permits only for a model without
  // DOFs.
  const rz::array<float> internal_qd =
      joint_qd.has_device() ? rz::empty_like(joint_qd, &model.device()) : rz::array<float>();
  const ForwardKinematics::Inputs in(model, mask != nullptr ? *mask : no_mask, joint_q, joint_qd,
                                     internal_qd, state);
  rz::launch(k.eval_articulation_fk_with_velocity_conversion, model.articulation_count,
             ForwardKinematics::Inputs::args(in.fk_public), on_model);
  // Must follow the first pass, because it reads the state.body_q placed there, and precede the
  // last one, which takes internal_qd as its velocity input.
  rz::launch(k.convert_free_distance_joint_qd_public_to_internal, model.joint_count,
             ForwardKinematics::Inputs::args(in.convert), on_model);
  rz::launch(k.eval_articulation_fk_with_velocity_conversion, model.articulation_count,
             ForwardKinematics::Inputs::args(in.fk_internal), on_model);
}

// Gives one entry per articulation; without joints the entries keep their default values. Only
// state.joint_q is read from the state, so its body poses need not be up to date.
std::vector<ArticulationMatrices> eval_articulation_matrices(const Model& model,
                                                             const State& state) {
  check_length(state.joint_q, model.joint_coord_count, "state.joint_q");
  std::vector<ArticulationMatrices> out(size_t(std::max(model.articulation_count, 0)));
  if (model.joint_count == 0 || model.articulation_count == 0) return out;
  // Motion subspaces and world inertias as the solver's inverse dynamics forms them, at rest.
  const ArticulationPasses passes(model);
  // The three passes depend on each other in this order: the kinematics takes the centre-of-mass
  // transforms prepared here, and the inverse dynamics takes the inertias and both sets of poses.
  passes.update_inertia(model);
  passes.eval_fk(model, state.joint_q);
  // At least one element long, so that a model whose joints have no DOFs still passes an allocated
  // array.
  const rz::array<float> qd =
      rz::zeros<float>({std::max<int64_t>(model.joint_dof_count, 1)}, &model.device());
  passes.eval_id(model, state.joint_q, qd, rz::array<float>());
  const int arts = model.articulation_count;
  const std::vector<int32_t> start = host_values(model.articulation_start);
  const std::vector<int32_t> end = host_values(model.articulation_end);
  const std::vector<int32_t> qd_start = host_values(model.joint_qd_start);
  const std::vector<int32_t> ancestor = host_values(model.joint_ancestor);
  const std::vector<int32_t> child = host_values(model.joint_child);
  const std::vector<float> armature = host_values(model.joint_armature);
  const std::vector<rz::spatial_vectorf> S = host_values(passes.joint_S_s);
  const std::vector<rz::spatial_matrixf> I = host_values(passes.body_I_s);
  const std::vector<rz::transformf> pose = host_values(passes.body_q);
  const std::vector<rz::vec3f> reference = host_values(passes.body_origin);
  for (int a = 0; a < arts; ++a) {
    ArticulationMatrices& m = out[size_t(a)];
    // Joints j0 up to but not including j1 belong to this articulation. Reading qd_start at j1
    // gives the end of its DOFs, so qd_start needs an entry after the last joint.
    const int32_t j0 = start[size_t(a)], j1 = end[size_t(a)];
    const int32_t d0 = qd_start[size_t(j0)];
    m.links = j1 - j0;
    m.dofs = qd_start[size_t(j1)] - d0;
    const size_t nd = size_t(m.dofs);
    // Spatial (world-origin) Jacobian: each link moves with the DOFs of its joint's ancestors.
    std::vector<double> js(size_t(6 * m.links) * nd, 0.0);
    for (int32_t i = 0; i < m.links; ++i) {
      // Starts at the link's own joint and climbs until -1, so columns of DOFs that do not move
      // the link stay zero. Storage is row-major with six rows per link: with nd = 3, row 2 of
      // link 1 in column 1 sits at (6 + 2) * 3 + 1 = 25.
      for (int32_t j = j0 + i; j != -1; j = ancestor[size_t(j)]) {
        for (int32_t d = qd_start[size_t(j)]; d < qd_start[size_t(j) + 1]; ++d) {
          for (unsigned r = 0; r < 6; ++r)
            js[size_t(6 * i + int32_t(r)) * nd + size_t(d - d0)] = S[size_t(d)][r];
        }
      }
    }
    // H = sum over links of J_s^T I_s J_s, plus armature.
    m.mass.assign(nd * nd, 0.0);
    for (int32_t i = 0; i < m.links; ++i) {
      // Inertias are stored per body, so the link's joint has to be mapped to its child body
      // first.
      const rz::spatial_matrixf& Ii = I[size_t(child[size_t(j0 + i)])];
      // Forms f = I_s times column c once, then dots it with each column e; this avoids repeating
      // the 6x6 product for every matrix entry.
      for (size_t c = 0; c < nd; ++c) {
        double f[6];
        for (unsigned r = 0; r < 6; ++r) {
          f[r] = 0.0;
          for (unsigned q = 0; q < 6; ++q)
            f[r] += double(Ii(r, q)) * js[size_t(6 * i + int32_t(q)) * nd + c];
        }
        for (size_t e = 0; e < nd; ++e) {
          double sum = 0.0;
          for (unsigned r = 0; r < 6; ++r) sum += js[size_t(6 * i + int32_t(r)) * nd + e] * f[r];
          m.mass[e * nd + c] += sum;
        }
      }
    }
    // Armature is indexed by the model-wide DOF, hence the d0 offset, while the matrix uses DOFs
    // local to the articulation.
    for (size_t d = 0; d < nd; ++d) m.mass[d * nd + d] += double(armature[size_t(d0) + d]);
    // Linear rows from the velocity of the reference point (the root's centre of mass under a
    // FREE or DISTANCE root, else the world origin) to the frame origin's: v + w x (p - o).
    m.jacobian = js;
    for (int32_t i = 0; i < m.links; ++i) {
      const size_t b = size_t(child[size_t(j0 + i)]);
      // Only the three linear rows change; the angular rows stay as copied. For w = (0, 0, 2) and
      // an offset of (1, 0, 0) the cross product is (0, 2, 0), which is added to the linear part.
      // Reading from js keeps the inputs independent of the rows being written.
      const rz::vec3f p = pose[b].p - reference[b];
      for (size_t c = 0; c < nd; ++c) {
        const auto at = [&](int32_t r) { return js[size_t(6 * i + r) * nd + c]; };
        const double w[3] = {at(3), at(4), at(5)};
        const double cross[3] = {w[1] * p[2] - w[2] * p[1], w[2] * p[0] - w[0] * p[2],
                                 w[0] * p[1] - w[1] * p[0]};
        for (int32_t r = 0; r < 3; ++r) m.jacobian[size_t(6 * i + r) * nd + c] += cross[r];
      }
    }
  }
  return out;
}

}  // namespace rirura
