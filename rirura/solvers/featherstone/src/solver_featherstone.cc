/*
 * Advances a model's articulations by one time step in generalized coordinates: poses from the
 * input coordinates, external wrenches, inverse dynamics without accelerations, a solve of the
 * mass matrix against the resulting joint forces, then integration and the kinematics of the new
 * state. step() has two routes through this sequence: a single launch kernel that carries an
 * articulation through its stages in one thread, or a chain of launches with one stage each, which
 * also serves mimic joints, parent forces and stage timing. Both routes work in the buffers sized
 * by the constructor and share the mass matrix factor, the step counter and the staleness flag
 * that decide when that factor is rebuilt. Some buffers cache values derived from the model, so
 * model edits must be announced through notify_model_changed before the next step.
 */
#include "rirura/solvers/featherstone/solver_featherstone.h"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <vector>

#include "native_kernels/articulation/articulation_kernels.h"
#include "native_kernels/articulation/articulation_math.h"
#include "native_kernels/semi_implicit/contact_kernels.h"
#include "rirura/sim/articulation_passes.h"
#include "rirura/sim/reused_launch.h"
#include "ruzu/errors.h"
#include "ruzu/graph.h"
#include "ruzu/launch.h"

namespace rirura {
namespace {

namespace nk = native_kernels;
using nk::at;
using nk::f32a;
using nk::i32a;
using nk::kernel_array;
using nk::spva;
using nk::vec3a;
using nk::xforma;
using spma = kernel_array<rz::spatial_matrixf>;
using spatial_vector = rz::spatial_vectorf;

// The solver's own small kernels.

// Public FREE/DISTANCE angular velocities decay by (1 - damping dt); the centre-of-mass velocity
// is kept.
void damp_free_joint_angular_velocity(int32_t j, const nk::array_of<int32_t> auto& joint_type,
                                      const nk::array_of<int32_t> auto& joint_qd_start,
                                      float damping, float dt,
                                      const nk::array_of<float> auto& joint_qd) {
  if (!nk::is_free_or_distance(at(joint_type, j))) return;
  // The clamp keeps strong damping from reversing the spin: damping 0.5 with dt 0.01 gives a scale
  // of 0.995, while damping 200 with the same dt would give -1 and yields 0 instead, which stops
  // the rotation.
  const float scale = std::max(0.0f, 1.0f - damping * dt);
  const int32_t s = at(joint_qd_start, j);
  // The six velocities of such a joint are three linear ones at s to s + 2, left alone here, and
  // three angular ones at s + 3 to s + 5.
  for (int32_t k = 3; k < 6; ++k) at(joint_qd, s + k) *= scale;
}
// The launchable form, one thread per joint. A thread writes only inside its own joint's velocity
// range, which is what lets the kernel be registered as race free. The single-pass step calls the
// per-joint function directly, so both routes damp with the same arithmetic.
void damp_free_joint_angular_velocities(rz::Tid t, const i32a& joint_type,
                                        const i32a& joint_qd_start, float damping, float dt,
                                        const f32a& joint_qd) {
  damp_free_joint_angular_velocity(t.i(), joint_type, joint_qd_start, damping, dt, joint_qd);
}

// The world inertia of each joint's child at the joint's index, where the mass kernel reads it.
void gather_child_inertia(rz::Tid t, const kernel_array<int32_t>& joint_child,
                          const kernel_array<rz::spatial_matrixf>& body_inertia,
                          const kernel_array<rz::spatial_matrixf>& joint_inertia) {
  // composite_mass_matrix looks inertias up by joint, so when a joint's child body has another
  // index the values have to be reordered first. step() launches this only for models where that
  // happens.
  nk::at(joint_inertia, t.i()) = nk::at(body_inertia, nk::at(joint_child, t.i()));
}

// The joint-space mass matrix of one articulation from the composite inertias of its subtrees:
// H(k, l) = S_k^T Ic_i S_l for a degree of freedom k of joint i and l of i or of an ancestor of i
// (all in world axes about the articulation's reference point), the same as J^T M J; zero for
// joints on separate branches. Needs every joint's ancestor before it. With `factor` the
// Cholesky factor of H plus the armature follows in the same pass.
void composite_mass_matrix(int32_t a, const nk::array_of<int32_t> auto& articulation_start,
                           const nk::array_of<int32_t> auto& articulation_end,
                           const nk::array_of<int32_t> auto& joint_ancestor,
                           const nk::array_of<int32_t> auto& joint_qd_start,
                           const nk::array_of<int32_t> auto& articulation_H_start,
                           const nk::array_of<nk::spatial_vector> auto& joint_S_s,
                           const nk::array_of<rz::spatial_matrixf> auto& joint_inertia,
                           const nk::array_of<rz::spatial_matrixf> auto& joint_composite_inertia,
                           const nk::array_of<float> auto& joint_armature, bool factor,
                           const nk::array_of<float> auto& H, const nk::array_of<float> auto& L) {
  const int32_t start = at(articulation_start, a), end = at(articulation_end, a);
  // joint_qd_start is read at end as well as at start, so it needs one entry more than there are
  // joints. With starts 6 and 14 at those two places, dof0 is 6 and d is 8; subtracting dof0 turns
  // a global degree of freedom into a row of this block.
  const int32_t dof0 = at(joint_qd_start, start), d = at(joint_qd_start, end) - dof0;
  const int32_t h0 = at(articulation_H_start, a);
  // An articulation of fixed joints alone has no degrees of freedom and owns no block, so it
  // leaves before an address in H is formed.
  if (d <= 0) return;
  // The block is checked once as a whole because the raw pointer taken next bypasses the
  // per-element checks of at().
  nk::check_block(H, h0, d * d);
  float* h = H.address(h0);
  // The loops below visit only pairs of joints on one path to the root. Pairs on separate branches
  // keep the zero written here, and values of the previous rebuild would otherwise remain in those
  // places.
  for (int32_t i = 0; i < d * d; ++i) h[i] = 0.0f;
  // Each joint starts from its own child's inertia. The sums go into a separate array, so
  // joint_inertia, which may be the body inertia buffer itself, stays unchanged.
  for (int32_t e = start; e < end; ++e) {
    at(joint_composite_inertia, e) = at(joint_inertia, e);
  }
  // Going from the last joint to the first works because an ancestor has a lower index: when e is
  // added to its ancestor, e already contains its own descendants. In a chain 0-1-2 the step e = 2
  // makes joint 1 hold I1 + I2, and e = 1 then makes joint 0 hold I0 + I1 + I2. Walking forwards
  // would lose I2 at joint 0.
  for (int32_t e = end - 1; e > start; --e) {
    const int32_t up = at(joint_ancestor, e);
    // A root joint has a negative ancestor and passes nothing on. The first joint is left out by
    // the loop bound, since no ancestor inside the articulation can precede it.
    if (up >= start) {
      at(joint_composite_inertia, up) =
          at(joint_composite_inertia, up) + at(joint_composite_inertia, e);
    }
  }
  for (int32_t i = start; i < end; ++i) {
    const rz::spatial_matrixf composite = at(joint_composite_inertia, i);
    for (int32_t k = at(joint_qd_start, i); k < at(joint_qd_start, i + 1); ++k) {
      // f is the spatial force that accelerates the whole subtree of joint i at unit rate along
      // degree of freedom k. It is formed once per k and projected below on the axes of i and of
      // its ancestors, so the composite inertia is applied d times and not once per matrix entry.
      const rz::spatial_vectorf f = composite * at(joint_S_s, k);
      // The offset is widened to 64 bits before the multiplication, and the matrix is stored row
      // by row with d entries per row.
      float* row = h + int64_t(k - dof0) * d;
      // Climbs from joint i to the root. A negative ancestor, or one before start, ends the walk;
      // an ancestor equal to j would keep it going for good, so the order of joints is a real
      // precondition and the constructor checks it.
      for (int32_t j = i; j >= start; j = at(joint_ancestor, j)) {
        const int32_t first = at(joint_qd_start, j);
        // Within joint i the columns stop at k, because the mirrored write fills the other half.
        // For a joint with degrees of freedom 6, 7 and 8, k = 7 covers l = 6 and 7, and the pair
        // (7, 8) is written when k reaches 8. An ancestor's range is covered in full.
        const int32_t last = j == i ? k + 1 : at(joint_qd_start, j + 1);
        for (int32_t l = first; l < last; ++l) {
          const float v = rz::dot(at(joint_S_s, l), f);
          // One computed value goes to both (k, l) and (l, k), so the block is symmetric to the
          // last bit and not merely up to rounding.
          row[l - dof0] = v;
          h[int64_t(l - dof0) * d + (k - dof0)] = v;
        }
      }
    }
  }
  // The armature is handed to the factorization separately and is not added to the entries written
  // above. Callers pass false when the factor has to come from a later launch: for mimic joints,
  // whose reduced matrix is factored instead, and for timed steps, where the factorization gets
  // its own mark.
  if (factor) nk::dense_cholesky(d, H, joint_armature, h0, dof0, L);
}

// One thread per articulation. Threads share the output arrays but write separate ranges of them:
// the composite inertias of their own joints and their own d by d blocks of H and L.
void eval_composite_mass_matrix(rz::Tid t, const i32a& articulation_start,
                                const i32a& articulation_end, const i32a& joint_ancestor,
                                const i32a& joint_qd_start, const i32a& articulation_H_start,
                                const spva& joint_S_s, const spma& joint_inertia,
                                const spma& joint_composite_inertia, const f32a& joint_armature,
                                bool factor, const f32a& H, const f32a& L) {
  composite_mass_matrix(t.i(), articulation_start, articulation_end, joint_ancestor, joint_qd_start,
                        articulation_H_start, joint_S_s, joint_inertia, joint_composite_inertia,
                        joint_armature, factor, H, L);
}

// Arrays of the single-pass step (after its three values), and how many prebuilt launches of it
// are kept.
constexpr size_t kStepArrayCount = 61;
// Stages, damping and dt are set per launch, so steps with and without contacts share one entry,
// and two alternating states need two. A caller that cycles through five sets of arrays would miss
// on each step, because the entry needed next has just been dropped.
constexpr size_t kKeptStepLaunches = 4;

// Stages of the single-pass step of one articulation.
constexpr int32_t kStageKinematics = 1;  // poses, internal velocities, external forces
// The stage values are bits that combine: 3 is a whole step with the old factor, 7 a whole step
// with a rebuild. With contacts the step is split into a pass of 1 and a pass of 2, or of 6 on a
// rebuild.
constexpr int32_t kStageDynamics = 2;    // inverse dynamics to the new state
// Takes effect only together with kStageDynamics, because the step returns before the mass matrix
// without that bit. When it is absent, the solve reuses the factor L left by the last rebuild.
constexpr int32_t kStageMassMatrix = 4;  // the mass matrix and its factor are rebuilt
// body_q and body_q_com hold the poses of the coordinates kept_joint_q (those the last step ended
// on): an articulation whose coordinates are still those, bit for bit, keeps its poses.
constexpr int32_t kStageKeptPoses = 8;

// Whether the coordinates of joints [start, end) are those kept, bit for bit.
bool same_coordinates(int32_t start, int32_t end, const nk::array_of<int32_t> auto& joint_q_start,
                      const nk::array_of<float> auto& joint_q,
                      const nk::array_of<float> auto& kept_joint_q) {
  for (int32_t c = at(joint_q_start, start); c < at(joint_q_start, end); ++c) {
    // Comparing bits and not values makes 0.0 and -0.0 differ and makes a NaN equal to the same
    // NaN pattern. A match therefore means that forward kinematics would start from exactly the
    // same input.
    if (std::bit_cast<uint32_t>(at(joint_q, c)) != std::bit_cast<uint32_t>(at(kept_joint_q, c))) {
      return false;
    }
  }
  // An articulation without coordinates also ends here, since its poses depend on the joint frames
  // alone. Changes to those frames are invisible to this test, which is why notify_model_changed
  // drops the kept poses.
  return true;
}

// One articulation through the whole step, stage after stage as the staged launches run them
// over all articulations (the same operations in the same order, so the same results). Bodies
// are indexed like joints. Contacts add their forces into body_f_ext between the kinematics and
// the dynamics.
[[gnu::flatten]] void step_articulation_stages(
    int32_t a, int32_t stages, float angular_damping, float dt,
    const nk::array_of<int32_t> auto& articulation_start,
    const nk::array_of<int32_t> auto& articulation_end,
    const nk::array_of<int32_t> auto& joint_type, const nk::array_of<int32_t> auto& joint_parent,
    const nk::array_of<int32_t> auto& joint_child, const nk::array_of<int32_t> auto& joint_ancestor,
    const nk::array_of<int32_t> auto& joint_q_start,
    const nk::array_of<int32_t> auto& joint_qd_start,
    const nk::array_of<int32_t> auto& joint_dof_dim, const nk::array_of<nk::vec3> auto& joint_axis,
    const nk::array_of<nk::transform> auto& joint_X_p,
    const nk::array_of<nk::transform> auto& joint_X_c, const nk::array_of<nk::vec3> auto& body_com,
    const nk::array_of<int32_t> auto& body_flags, const nk::array_of<int32_t> auto& body_world,
    const nk::array_of<nk::vec3> auto& gravity, const nk::array_of<float> auto& joint_armature,
    const nk::array_of<float> auto& joint_target_ke,
    const nk::array_of<float> auto& joint_target_kd,
    const nk::array_of<float> auto& joint_limit_lower,
    const nk::array_of<float> auto& joint_limit_upper,
    const nk::array_of<float> auto& joint_limit_ke, const nk::array_of<float> auto& joint_limit_kd,
    const nk::array_of<float> auto& joint_damping, const nk::array_of<float> auto& joint_stiffness,
    const nk::array_of<float> auto& joint_rest_q,
    const nk::array_of<int32_t> auto& joint_target_start, const nk::array_of<float> auto& joint_f,
    const nk::array_of<float> auto& joint_target_q, const nk::array_of<float> auto& joint_target_qd,
    const nk::array_of<float> auto& joint_q, const nk::array_of<float> auto& joint_qd,
    const nk::array_of<nk::spatial_vector> auto& body_f,
    const nk::array_of<nk::transform> auto& body_com_transform,
    const nk::array_of<rz::spatial_matrixf> auto& body_I_m,
    const nk::array_of<nk::transform> auto& body_q,
    const nk::array_of<nk::transform> auto& body_q_com, const nk::array_of<float> auto& qd_public,
    const nk::array_of<float> auto& qd_internal,
    const nk::array_of<nk::spatial_vector> auto& body_f_ext,
    const nk::array_of<nk::spatial_vector> auto& body_qd,
    const nk::array_of<nk::spatial_vector> auto& joint_S_s,
    const nk::array_of<nk::vec3> auto& body_origin,
    const nk::array_of<rz::spatial_matrixf> auto& body_I_s,
    const nk::array_of<nk::spatial_vector> auto& body_v_s,
    const nk::array_of<nk::spatial_vector> auto& body_f_s,
    const nk::array_of<nk::spatial_vector> auto& body_a_s,
    const nk::array_of<nk::spatial_vector> auto& body_ft_s, const nk::array_of<float> auto& tau,
    const nk::array_of<float> auto& joint_f_internal,
    const nk::array_of<int32_t> auto& articulation_H_start,
    const nk::array_of<rz::spatial_matrixf> auto& joint_composite_inertia,
    const nk::array_of<float> auto& H, const nk::array_of<float> auto& L,
    const nk::array_of<float> auto& qdd, const nk::array_of<float> auto& qd_new,
    const nk::array_of<float> auto& joint_q_out, const nk::array_of<float> auto& joint_qd_out,
    const nk::array_of<nk::transform> auto& body_q_out,
    const nk::array_of<nk::spatial_vector> auto& body_qd_out,
    const nk::array_of<float> auto& kept_joint_q) {
  const int32_t start = at(articulation_start, a), end = at(articulation_end, a);
  if (stages & kStageKinematics) {
    // The decision is made per articulation. If a caller resets the coordinates of one
    // articulation between steps, that one is recomputed while the others keep their poses.
    if (!(stages & kStageKeptPoses) ||
        !same_coordinates(start, end, joint_q_start, joint_q, kept_joint_q)) {
      nk::rigid_fk_articulation(start, end, joint_type, joint_parent, joint_child, joint_q_start,
                                joint_qd_start, joint_q, joint_X_p, joint_X_c, body_com_transform,
                                joint_axis, joint_dof_dim, body_q, body_q_com);
    }
    // Damping works in place, so it is given a copy; the velocities of the input state are not
    // changed by it.
    for (int32_t k = at(joint_qd_start, start); k < at(joint_qd_start, end); ++k) {
      at(qd_public, k) = at(joint_qd, k);
    }
    for (int32_t j = start; j < end; ++j) {
      // With zero damping the scale would be exactly 1, so the pass over the velocities is
      // skipped.
      if (angular_damping != 0.0f) {
        damp_free_joint_angular_velocity(j, joint_type, joint_qd_start, angular_damping, dt,
                                         qd_public);
      }
      // Needs the poses from above and the damped velocities, so it follows both. The template
      // argument gives the direction: -1 leads from public to internal velocities, and 1, used
      // near the end of the step, leads back.
      nk::convert_joint_qd<-1>(j, joint_type, joint_parent, joint_child, joint_qd_start, joint_X_p,
                               body_q, body_com, qd_public, qd_internal);
    }
    // Overwrites the wrenches of the previous step before anything is added. It belongs to the
    // kinematics stage because contacts add to body_f_ext after that stage; a copy made in the
    // dynamics stage would erase them.
    for (int32_t j = start; j < end; ++j) at(body_f_ext, j) = at(body_f, j);
    for (int32_t j = start; j < end; ++j) {
      nk::accumulate_joint_f_to_body_force(j, joint_type, joint_child, joint_qd_start, joint_f,
                                           body_f_ext);
    }
  }
  // With contacts the first pass ends here. The contact launch then reads the poses of whichever
  // bodies touch, and the second pass resumes below with the wrenches it left in body_f_ext.
  if (!(stages & kStageDynamics)) return;
  for (int32_t j = start; j < end; ++j) {
    // Done after the contacts, so that contact forces on kinematic bodies are dropped along with
    // the applied ones. Indexing body flags by joint relies on body j being the child of joint j,
    // a condition of the single-pass route.
    if ((at(body_flags, j) & nk::kKinematicBodyFlag) != 0) at(body_f_ext, j) = spatial_vector();
  }
  // An array without storage stands for absent joint accelerations. The inverse dynamics then
  // yields the forces present at zero acceleration, and the accelerations follow from the solve
  // below.
  const f32a no_qdd{};
  // Besides the body forces this fills joint_S_s and body_I_s, the motion axes and world inertias
  // from which the mass matrix is built, so it has to run before that stage even though the two
  // look independent.
  nk::rigid_id_articulation(start, end, joint_type, joint_parent, joint_child, joint_q_start,
                            joint_qd_start, joint_q, qd_internal, no_qdd, joint_axis, joint_dof_dim,
                            body_I_m, body_q, body_q_com, joint_X_p, body_world, gravity, body_qd,
                            joint_S_s, body_origin, body_I_s, body_v_s, body_f_s, body_a_s);
  for (int32_t j = start; j < end; ++j) {
    // The inward pass below takes joint_f_internal where a caller might expect joint_f, so this
    // conversion has to precede it.
    nk::convert_joint_f_public_to_internal(j, joint_type, joint_qd_start, joint_f,
                                           joint_f_internal);
  }
  // The inward pass gathers forces in body_ft_s, so what the last step left there must be cleared
  // first.
  for (int32_t j = start; j < end; ++j) at(body_ft_s, j) = spatial_vector();
  // Turns body forces, drives, limits and passive joint terms into tau, the right-hand side of the
  // solve. It reads the internal velocities, not the public ones.
  nk::rigid_tau_articulation(
      start, end, joint_type, joint_parent, joint_child, joint_q_start, joint_qd_start,
      joint_target_start, joint_dof_dim, joint_target_q, joint_target_qd, joint_q, qd_internal,
      joint_f_internal, joint_target_ke, joint_target_kd, joint_limit_lower, joint_limit_upper,
      joint_limit_ke, joint_limit_kd, joint_damping, joint_stiffness, joint_rest_q, joint_S_s,
      body_q_com, body_origin, body_f_s, body_f_ext, body_ft_s, tau);
  if (stages & kStageMassMatrix) {
    // body_I_s can serve as the inertia per joint because bodies are indexed like joints here. The
    // factor is requested in the same call, since this route has no mimic joints that would need
    // the matrix reduced first.
    composite_mass_matrix(a, articulation_start, articulation_end, joint_ancestor, joint_qd_start,
                          articulation_H_start, joint_S_s, body_I_s, joint_composite_inertia,
                          joint_armature, true, H, L);
  }
  const int32_t dof0 = at(joint_qd_start, start);
  // Solves with the stored factor for qdd. On steps without a rebuild the factor belongs to an
  // earlier configuration while tau is current, which is the approximation that
  // update_mass_matrix_interval buys time with.
  nk::dense_subs(at(joint_qd_start, end) - dof0, at(articulation_H_start, a), dof0, L, tau, qdd);
  for (int32_t j = start; j < end; ++j) {
    // A kinematic body's joint is meant to keep the velocity it was given, so its accelerations
    // are overwritten after the solve. Doing it earlier would have no effect, as the solve writes
    // the whole range of qdd.
    if ((at(body_flags, at(joint_child, j)) & nk::kKinematicBodyFlag) == 0) continue;
    for (int32_t k = at(joint_qd_start, j); k < at(joint_qd_start, j + 1); ++k) at(qdd, k) = 0.0f;
  }
  for (int32_t j = start; j < end; ++j) {
    // Advances from the input coordinates and internal velocities into joint_q_out and qd_new. The
    // stages below read those results and no longer touch joint_q or qd_internal.
    nk::integrate_joint(j, joint_type, joint_parent, joint_child, joint_q_start, joint_qd_start,
                        joint_dof_dim, joint_X_c, body_com, joint_q, qd_internal, qdd, dt,
                        joint_q_out, qd_new);
  }
  nk::eval_single_articulation_fk_with_velocity_conversion(
      start, end, joint_q_out, qd_new, joint_q_start, joint_qd_start, joint_type, joint_parent,
      joint_child, joint_X_p, joint_X_c, joint_axis, joint_dof_dim, body_com, body_q_out,
      body_qd_out);
  for (int32_t j = start; j < end; ++j) {
    // The conversion back uses the poses of the new coordinates, so it follows the forward
    // kinematics that writes body_q_out.
    nk::convert_joint_qd<1>(j, joint_type, joint_parent, joint_child, joint_qd_start, joint_X_p,
                            body_q_out, body_com, qd_new, joint_qd_out);
  }
  // The next step's forward kinematics, as rigid_fk_articulation forms it.
  for (int32_t j = start; j < end; ++j) {
    // These two arrays are the solver's own, separate from the output state, so a caller may later
    // change that state's poses without disturbing what the next step reuses.
    at(body_q, j) = at(body_q_out, j);
    at(body_q_com, j) = nk::compose(at(body_q_out, j), at(body_com_transform, j));
  }
  for (int32_t c = at(joint_q_start, start); c < at(joint_q_start, end); ++c) {
    // Stored together with the poses above, since it is the key by which the next step recognises
    // them. When the output state comes back as the next input unchanged, the match is exact and
    // forward kinematics is skipped.
    at(kept_joint_q, c) = at(joint_q_out, c);
  }
}

// The first extent of a one-dimensional array; -1 for another rank.
template <class T>
int32_t extent(const kernel_array<T>& a) {
  // The value -1 loses against the real extents when the minimum of a group is taken, so one array
  // of an unexpected rank sends non-empty articulations to the checked accesses.
  return a.ndim == 1 ? a.shape[0] : -1;
}

// The smallest extents of the single-pass step's arrays, by what indexes them.
struct StepExtents {
  // q_starts and qd_starts are kept apart from joints because those arrays are also read at j + 1
  // and therefore need one entry more than the per-joint arrays.
  int32_t articulations, joints, bodies, coords, dofs, targets, q_starts, qd_starts;
  // joint_dof_dim has two dimensions, the linear and angular counts in its first two columns.
  bool dof_dims;
};

// Whether every element access of articulation a's single-pass step lies inside its array, as the
// checked accesses would find them one by one: then the step reads the elements directly.
// Anything unusual (an unknown joint type, counts that disagree with the type, a negative index
// that would count from the end) answers false and leaves the step to its checked accesses. The
// mass matrix blocks are checked by the dense routines themselves.
bool articulation_in_bounds(int32_t a, const StepExtents& n, const i32a& articulation_start,
                            const i32a& articulation_end, const i32a& joint_type,
                            const i32a& joint_parent, const i32a& joint_child,
                            const i32a& joint_ancestor, const i32a& joint_q_start,
                            const i32a& joint_qd_start, const i32a& joint_dof_dim,
                            const i32a& joint_target_start) {
  // Two conditions that concern no particular joint come first: without them the reads of the
  // articulation's range and of the two columns of joint_dof_dim below would themselves be out of
  // bounds.
  if (a < 0 || a >= n.articulations || !n.dof_dims) return false;
  const int32_t start = articulation_start[a], end = articulation_end[a];
  // The joint range is compared with the number of bodies too, because the single-pass step
  // indexes body arrays by joint.
  if (start < 0 || start > end || end > n.joints || end > n.bodies) return false;
  // The last joint's ranges end at entry end, so end itself must be a valid index: joints 0 to 4
  // need six entries in both start arrays.
  if (end >= n.q_starts || end >= n.qd_starts) return false;
  for (int32_t j = start; j < end; ++j) {
    const int32_t q0 = joint_q_start[j], q1 = joint_q_start[j + 1];
    const int32_t d0 = joint_qd_start[j], d1 = joint_qd_start[j + 1];
    // Requires each range to run forwards and to end inside the coordinate or velocity arrays.
    // Equal bounds are allowed here, and whether the range is long enough for the joint's type is
    // decided further down.
    if (q0 < 0 || q0 > q1 || q1 > n.coords || d0 < 0 || d0 > d1 || d1 > n.dofs) return false;
    const int32_t child = joint_child[j], parent = joint_parent[j], up = joint_ancestor[j];
    // A negative parent or ancestor is accepted, since it marks a joint without one. An ancestor
    // at or after j is refused because the mass matrix climbs these links and counts on the index
    // falling at each move.
    if (child < 0 || child >= n.bodies || parent >= n.bodies || up >= j) return false;
    const int32_t lin = joint_dof_dim(j, 0), ang = joint_dof_dim(j, 1), axes = lin + ang;
    if (lin < 0 || ang < 0) return false;
    int32_t coords = 0, dofs = 0;
    bool targets = false;
    switch (joint_type[j]) {
      case nk::kPrismatic:
      case nk::kRevolute:
        // These types use at least one coordinate and one velocity even when both axis counts are
        // zero, hence the lower bound of 1. With one linear axis and no angular axis the result is
        // also 1.
        coords = dofs = std::max(1, axes);
        targets = true;
        break;
      case nk::kD6:
        // A D6 joint has at most three axes of each sort; a larger count goes to the checked
        // route.
        if (lin > 3 || ang > 3) return false;
        coords = dofs = axes;
        targets = true;
        break;
      case nk::kBall:
        // The orientation is a quaternion with four coordinates, but its angular velocity has
        // three components, so the two ranges have different lengths.
        coords = 4;
        dofs = 3;
        break;
      case nk::kFree:
      case nk::kDistance:
        // Three position coordinates and four of a quaternion make seven, against three linear and
        // three angular velocities.
        coords = 7;
        dofs = 6;
        break;
      case nk::kFixed:
        break;
      default:
        return false;
    }
    // Longer ranges than the type needs are fine, because the accesses stay inside them; only
    // shorter ones are refused.
    if (q1 - q0 < coords || d1 - d0 < dofs) return false;
    if (targets && axes > 0) {
      // Joints without axes read no targets, so their start is not examined. The limit is written
      // as a subtraction so that a huge start cannot overflow a sum: with 10 targets and 3 axes
      // the last start allowed is 7.
      const int32_t target = joint_target_start[j];
      if (target < 0 || target > n.targets - axes) return false;
    }
  }
  return true;
}

// The single-pass step of articulation t: its accesses checked once when they all lie inside
// their arrays, else one by one. Gravity is always read through the checked access: a body's
// world may count from the end of it (bodies of no world take the last).
void step_articulation(
    rz::Tid t, int32_t stages, float angular_damping, float dt, const i32a& articulation_start,
    const i32a& articulation_end, const i32a& joint_type, const i32a& joint_parent,
    const i32a& joint_child, const i32a& joint_ancestor, const i32a& joint_q_start,
    const i32a& joint_qd_start, const i32a& joint_dof_dim, const vec3a& joint_axis,
    const xforma& joint_X_p, const xforma& joint_X_c, const vec3a& body_com, const i32a& body_flags,
    const i32a& body_world, const vec3a& gravity, const f32a& joint_armature,
    const f32a& joint_target_ke, const f32a& joint_target_kd, const f32a& joint_limit_lower,
    const f32a& joint_limit_upper, const f32a& joint_limit_ke, const f32a& joint_limit_kd,
    const f32a& joint_damping, const f32a& joint_stiffness, const f32a& joint_rest_q,
    const i32a& joint_target_start, const f32a& joint_f, const f32a& joint_target_q,
    const f32a& joint_target_qd, const f32a& joint_q, const f32a& joint_qd, const spva& body_f,
    const xforma& body_com_transform, const spma& body_I_m, const xforma& body_q,
    const xforma& body_q_com, const f32a& qd_public, const f32a& qd_internal,
    const spva& body_f_ext, const spva& body_qd, const spva& joint_S_s, const vec3a& body_origin,
    const spma& body_I_s, const spva& body_v_s, const spva& body_f_s, const spva& body_a_s,
    const spva& body_ft_s, const f32a& tau, const f32a& joint_f_internal,
    const i32a& articulation_H_start, const spma& joint_composite_inertia, const f32a& H,
    const f32a& L, const f32a& qdd, const f32a& qd_new, const f32a& joint_q_out,
    const f32a& joint_qd_out, const xforma& body_q_out, const spva& body_qd_out,
    const f32a& kept_joint_q) {
  // Each group takes the minimum over the arrays that share an index, so one short array limits
  // the whole group. If joint_f had 11 entries and the other velocity arrays 12, dofs would be 11,
  // and an articulation that reaches degree of freedom 11 would use the checked accesses while the
  // ones before it need not.
  const StepExtents extents{
      .articulations = std::min(
          {extent(articulation_start), extent(articulation_end), extent(articulation_H_start)}),
      .joints = std::min({extent(joint_type), extent(joint_parent), extent(joint_child),
                          extent(joint_ancestor), extent(joint_X_p), extent(joint_X_c),
                          extent(joint_target_start),
                          joint_dof_dim.ndim == 2 ? joint_dof_dim.shape[0] : -1}),
      .bodies = std::min({extent(body_com), extent(body_flags), extent(body_world), extent(body_f),
                          extent(body_com_transform), extent(body_I_m), extent(body_q),
                          extent(body_q_com), extent(body_f_ext), extent(body_qd),
                          extent(body_origin), extent(body_I_s), extent(body_v_s), extent(body_f_s),
                          extent(body_a_s), extent(body_ft_s), extent(joint_composite_inertia),
                          extent(body_q_out), extent(body_qd_out)}),
      .coords = std::min(
          {extent(joint_rest_q), extent(joint_q), extent(joint_q_out), extent(kept_joint_q)}),
      .dofs = std::min({extent(joint_axis),
                        extent(joint_armature),
                        extent(joint_target_ke),
                        extent(joint_target_kd),
                        extent(joint_limit_lower),
                        extent(joint_limit_upper),
                        extent(joint_limit_ke),
                        extent(joint_limit_kd),
                        extent(joint_damping),
                        extent(joint_stiffness),
                        extent(joint_f),
                        extent(joint_target_qd),
                        extent(joint_qd),
                        extent(qd_public),
                        extent(qd_internal),
                        extent(joint_S_s),
                        extent(tau),
                        extent(joint_f_internal),
                        extent(qdd),
                        extent(qd_new),
                        extent(joint_qd_out)}),
      .targets = extent(joint_target_q),
      .q_starts = extent(joint_q_start),
      .qd_starts = extent(joint_qd_start),
      .dof_dims = joint_dof_dim.ndim == 2 && joint_dof_dim.shape[1] >= 2,
  };
  const int32_t a = t.i();
  // The generic wrapper lets one argument list serve both access styles. The step is instantiated
  // twice from the same source, so the two routes perform the same operations and differ only in
  // how an element is reached.
  const auto run = [&](const auto& wrap) {
    step_articulation_stages(
        a, stages, angular_damping, dt, wrap(articulation_start), wrap(articulation_end),
        wrap(joint_type), wrap(joint_parent), wrap(joint_child), wrap(joint_ancestor),
        wrap(joint_q_start), wrap(joint_qd_start), wrap(joint_dof_dim), wrap(joint_axis),
        wrap(joint_X_p), wrap(joint_X_c), wrap(body_com), wrap(body_flags), wrap(body_world),
        gravity, wrap(joint_armature), wrap(joint_target_ke), wrap(joint_target_kd),
        wrap(joint_limit_lower), wrap(joint_limit_upper), wrap(joint_limit_ke),
        wrap(joint_limit_kd), wrap(joint_damping), wrap(joint_stiffness), wrap(joint_rest_q),
        wrap(joint_target_start), wrap(joint_f), wrap(joint_target_q), wrap(joint_target_qd),
        wrap(joint_q), wrap(joint_qd), wrap(body_f), wrap(body_com_transform), wrap(body_I_m),
        wrap(body_q), wrap(body_q_com), wrap(qd_public), wrap(qd_internal), wrap(body_f_ext),
        wrap(body_qd), wrap(joint_S_s), wrap(body_origin), wrap(body_I_s), wrap(body_v_s),
        wrap(body_f_s), wrap(body_a_s), wrap(body_ft_s), wrap(tau), wrap(joint_f_internal),
        wrap(articulation_H_start), wrap(joint_composite_inertia), wrap(H), wrap(L), wrap(qdd),
        wrap(qd_new), wrap(joint_q_out), wrap(joint_qd_out), wrap(body_q_out), wrap(body_qd_out),
        wrap(kept_joint_q));
  };
  if (articulation_in_bounds(a, extents, articulation_start, articulation_end, joint_type,
                             joint_parent, joint_child, joint_ancestor, joint_q_start,
                             joint_qd_start, joint_dof_dim, joint_target_start)) {
    run([](const auto& array) { return nk::prechecked(array); });
  } else {
    // The explicit reference return matters: a lambda with a plain deduced return type would copy
    // each array descriptor.
    run([](const auto& array) -> const auto& { return array; });
  }
}

// Holds references to the registered kernels, whose names match the thread functions above except
// for the damping kernel, which is registered in the singular.
struct SolverKernels {
  const rz::Kernel& damp_free_joint_angular_velocity;
  const rz::Kernel& gather_child_inertia;
  const rz::Kernel& eval_composite_mass_matrix;
  const rz::Kernel& step_articulation;
};

// A thread that walks a whole articulation weighs this many light threads in the worker pool.
constexpr uint32_t kArticulationThreadWeight = 256;

const SolverKernels& solver_kernels() {
  // A local static is initialised once, on the first call, even when threads race for it. Each
  // name list follows the parameters after the thread id in order. For step_articulation that
  // order is also the order of the pointer list in step(), so a new array has to be added to the
  // signature, the call, the names, that list and kStepArrayCount together.
  static const SolverKernels kernels{
      rz::register_kernel<damp_free_joint_angular_velocities>(
          "rirura.solvers.featherstone", "damp_free_joint_angular_velocity",
          {"joint_type", "joint_qd_start", "damping", "dt", "joint_qd"},
          {.access = {{"joint_qd", rz::ArgAccess::READ_WRITE}}, .race_free = true}),
      rz::register_kernel<gather_child_inertia>(
          "rirura.solvers.featherstone", "gather_child_inertia",
          {"joint_child", "body_inertia", "joint_inertia"},
          {.access = {{"joint_inertia", rz::ArgAccess::WRITE}}, .race_free = true}),
      rz::register_kernel<eval_composite_mass_matrix>(
          "rirura.solvers.featherstone", "eval_composite_mass_matrix",
          {"articulation_start", "articulation_end", "joint_ancestor", "joint_qd_start",
           "articulation_H_start", "joint_S_s", "joint_inertia", "joint_composite_inertia",
           "joint_armature", "factor", "H", "L"},
          {.access = {{"joint_composite_inertia", rz::ArgAccess::WRITE},
                      {"H", rz::ArgAccess::WRITE},
                      {"L", rz::ArgAccess::WRITE}},
           .race_free = true,
           .pool_weight = kArticulationThreadWeight}),
      rz::register_kernel<step_articulation>(
          "rirura.solvers.featherstone", "step_articulation",
          {"stages",
           "angular_damping",
           "dt",
           "articulation_start",
           "articulation_end",
           "joint_type",
           "joint_parent",
           "joint_child",
           "joint_ancestor",
           "joint_q_start",
           "joint_qd_start",
           "joint_dof_dim",
           "joint_axis",
           "joint_X_p",
           "joint_X_c",
           "body_com",
           "body_flags",
           "body_world",
           "gravity",
           "joint_armature",
           "joint_target_ke",
           "joint_target_kd",
           "joint_limit_lower",
           "joint_limit_upper",
           "joint_limit_ke",
           "joint_limit_kd",
           "joint_damping",
           "joint_stiffness",
           "joint_rest_q",
           "joint_target_start",
           "joint_f",
           "joint_target_q",
           "joint_target_qd",
           "joint_q",
           "joint_qd",
           "body_f",
           "body_com_transform",
           "body_I_m",
           "body_q",
           "body_q_com",
           "qd_public",
           "qd_internal",
           "body_f_ext",
           "body_qd",
           "joint_S_s",
           "body_origin",
           "body_I_s",
           "body_v_s",
           "body_f_s",
           "body_a_s",
           "body_ft_s",
           "tau",
           "joint_f_internal",
           "articulation_H_start",
           "joint_composite_inertia",
           "H",
           "L",
           "qdd",
           "qd_new",
           "joint_q_out",
           "joint_qd_out",
           "body_q_out",
           "body_qd_out",
           "kept_joint_q"},
          {.array_ndims = {1, 1, 1, 1, 1, 1, 1, 1, 2},  // joint_dof_dim has two
           .access = {{"qd_public", rz::ArgAccess::WRITE},
                      {"qd_internal", rz::ArgAccess::WRITE},
                      {"body_q", rz::ArgAccess::WRITE},
                      {"body_q_com", rz::ArgAccess::WRITE},
                      {"body_f_ext", rz::ArgAccess::WRITE},
                      {"body_qd", rz::ArgAccess::WRITE},
                      {"joint_S_s", rz::ArgAccess::WRITE},
                      {"body_origin", rz::ArgAccess::WRITE},
                      {"body_I_s", rz::ArgAccess::WRITE},
                      {"body_v_s", rz::ArgAccess::WRITE},
                      {"body_f_s", rz::ArgAccess::WRITE},
                      {"body_a_s", rz::ArgAccess::WRITE},
                      {"body_ft_s", rz::ArgAccess::WRITE},
                      {"tau", rz::ArgAccess::WRITE},
                      {"joint_f_internal", rz::ArgAccess::WRITE},
                      {"joint_composite_inertia", rz::ArgAccess::WRITE},
                      {"H", rz::ArgAccess::WRITE},
                      {"L", rz::ArgAccess::WRITE},
                      {"qdd", rz::ArgAccess::WRITE},
                      {"qd_new", rz::ArgAccess::WRITE},
                      {"joint_q_out", rz::ArgAccess::WRITE},
                      {"joint_qd_out", rz::ArgAccess::WRITE},
                      {"body_q_out", rz::ArgAccess::WRITE},
                      {"body_qd_out", rz::ArgAccess::WRITE},
                      {"kept_joint_q", rz::ArgAccess::WRITE}},
           .race_free = true,
           .pool_weight = kArticulationThreadWeight}),
  };
  return kernels;
}

// Throws rz::InvalidValue "{owner}.{field} must have {expected} entries, got {n}".
void check_entries(const rz::array_base& a, int64_t expected, const char* owner,
                   const char* field) {
  // An array without storage counts as having zero entries, so it is accepted exactly when the
  // model has none of the items either.
  const int64_t got = a.has_device() ? a.size() : 0;
  if (got != expected) {
    throw rz::InvalidValue(std::string(owner) + "." + field + " must have " +
                           std::to_string(expected) + " entries, got " + std::to_string(got));
  }
}

// Allocates a zero-filled array on the model's device. A negative count is treated as zero, which
// gives an empty array.
template <class T>
rz::array<T> zeros_on(const Model& model, int64_t count) {
  return rz::zeros<T>({std::max<int64_t>(count, 0)}, &model.device());
}

rz::array<rz::int32> int_array(const Model& model, const std::vector<int32_t>& values) {
  return rz::from_values<int32_t>(std::span<const int32_t>(values), &model.device());
}

}  // namespace

// The passes' arrays, and the step's own.
struct SolverFeatherstone::Buffers : ArticulationPasses {
  explicit Buffers(const Model& model) : ArticulationPasses(model) {}
  // Per body (joint_I_s per joint).
  rz::array<rz::spatial_matrixf> joint_I_s;
  // body_f_ext holds the wrenches from outside: it is overwritten with the applied forces at the
  // start of a step and then added to by joints and contacts. body_ft_s is scratch of the inward
  // pass and is cleared before each one.
  rz::array<rz::spatial_vectorf> body_ft_s, body_f_ext;
  // Per degree of freedom.
  rz::array<float> qd_public, qd_internal, qd_new, qdd, tau, joint_f_internal, solve_tmp;
  // Mimic joints: forces and mass matrix folded onto the leaders' degrees of freedom.
  bool has_mimic = false;
  // Allocated only when has_mimic is set. no_regularization stays zero: the armature already goes
  // into the reduction, so the factorization of reduced_H must not be given it a second time.
  rz::array<float> reduced_tau, reduced_H, no_regularization;
  // Per articulation: the mass matrix and its factor, their offsets.
  rz::array<float> H, L;
  // H_start gives the offset of an articulation's block in both H and L, H_rows its number of
  // degrees of freedom d, and dof_start its first entry in the per-degree arrays such as tau and
  // qdd.
  rz::array<rz::int32> H_start, H_rows, dof_start;
  rz::array<rz::spatial_matrixf> joint_composite_I_s;  // per joint: the inertia of its subtree
  // Where each joint's position targets start, for targets per coordinate and per DOF.
  rz::array<rz::int32> target_start_coord, target_start_dof;
  // True while joint j has body j as its child for each joint. body_I_s can then be read by joint
  // index directly, with no gathering launch.
  bool children_follow_joints = true;
  // Bodies indexed like joints, articulations covering the joints in order, no mimic joints: each
  // articulation then runs the whole step in one thread of one launch.
  bool single_pass = false;
  // Whether body_q and body_q_com hold the poses of kept_joint_q (the coordinates the last
  // single-pass step ended on).
  bool poses_kept = false;
  // Meaningful only while poses_kept is true. The staged route does not write it and clears the
  // flag instead.
  rz::array<float> kept_joint_q;
  // Prebuilt launches of the single-pass step, one per set of arrays met (the states a caller
  // alternates between), the latest first.
  struct StepLaunch {
    // Storage pointer and element count per array, in the order of the argument list. Reallocating
    // an array changes its pointer and so leads to a new launch, not to one bound to the old
    // storage.
    std::vector<std::pair<const void*, int64_t>> key;
    // Held by pointer, so swapping and shifting entries in the vector does not move the launch
    // object to which step_launch returned a reference.
    std::unique_ptr<rz::Launch> launch;
  };
  std::vector<StepLaunch> step_launches;
  // Shared by both routes, which launch the contact kernel through the same lambda in step().
  ReusedLaunch body_contact;
  // The staged step's launches, one per kernel.
  struct StagedLaunches {
    ReusedLaunch damp_free_joint_angular_velocity,
        convert_free_distance_joint_qd_public_to_internal,
        accumulate_free_distance_joint_f_to_body_force, zero_kinematic_body_forces, eval_rigid_tau,
        convert_free_distance_joint_f_public_to_internal, gather_child_inertia,
        eval_composite_mass_matrix, eval_dense_cholesky_batched, reduce_mimic_inertia,
        reduce_mimic_forces, eval_dense_solve_batched, expand_mimic_accelerations,
        zero_kinematic_joint_qdd, compute_body_parent_f, integrate_generalized_joints,
        eval_articulation_fk_with_velocity_conversion,
        convert_free_distance_joint_qd_internal_to_public;
  } staged;

  // Returns a launch bound to the given arrays, building one if none is kept. The kernel, the
  // number of articulations and the options are not part of the key, so callers must pass the same
  // ones each time. The reference stays valid until a later call drops the entry.
  rz::Launch& step_launch(const rz::Kernel& kernel, int32_t articulations,
                          const std::array<const rz::array_base*, kStepArrayCount>& arrays,
                          const rz::LaunchOptions& options) {
    // Last to first: the output state's arrays, which tell alternating states apart, come last.
    auto built_for = [&](const StepLaunch& l) {
      // The index is unsigned, so it is tested before it is decremented; the body sees 60 down to
      // 0. A launch for the other of two alternating states is ruled out at the output state's
      // arrays after few comparisons.
      for (size_t i = kStepArrayCount; i-- > 0;) {
        // The size is compared as well, because arrays of different length may begin at the same
        // address.
        if (l.key[i].first != arrays[i]->ptr() || l.key[i].second != arrays[i]->size()) {
          return false;
        }
      }
      return true;
    };
    for (size_t i = 0; i < step_launches.size(); ++i) {
      if (!built_for(step_launches[i])) continue;
      // Swapping with the front keeps the most recent match first without shifting the rest. With
      // entries A and B and alternating states, B is found at index 1 and moves to 0, then A is
      // found at index 1, so the search stays within two entries.
      if (i > 0) std::swap(step_launches[i], step_launches[0]);
      return *step_launches[0].launch;
    }
    std::vector<std::pair<const void*, int64_t>> key;
    // The first three arguments are placeholders for stages, damping and dt. The caller must set
    // them before launching, both on a new launch and on a reused one, which still has the values
    // of its last use.
    std::vector<rz::Arg> args = {int32_t(0), 0.0f, 0.0f};
    for (const rz::array_base* a : arrays) {
      key.emplace_back(a->ptr(), a->size());
      args.emplace_back(*a);
    }
    // Drops the last entry before inserting, so the list does not grow past the limit.
    if (step_launches.size() == kKeptStepLaunches) step_launches.pop_back();
    step_launches.insert(
        step_launches.begin(),
        {std::move(key),
         std::make_unique<rz::Launch>(kernel, rz::LaunchDim{articulations}, args, options)});
    return *step_launches[0].launch;
  }
};

SolverFeatherstone::SolverFeatherstone(const Model& model, SolverFeatherstoneOptions options)
    : SolverBase(model), options_(options), buffers_(std::make_unique<Buffers>(model)) {
  // The interval is a divisor in step(), so zero has to be refused here, and a negative value has
  // no meaning as a number of steps.
  if (options_.update_mass_matrix_interval < 1) {
    throw rz::InvalidValue("update_mass_matrix_interval must be at least 1, got " +
                           std::to_string(options_.update_mass_matrix_interval));
  }
  Buffers& b = *buffers_;
  const int64_t bodies = model.body_count, dofs = model.joint_dof_count;
  b.joint_I_s = zeros_on<rz::spatial_matrixf>(model, model.joint_count);
  for (auto* a : {&b.body_ft_s, &b.body_f_ext}) *a = zeros_on<rz::spatial_vectorf>(model, bodies);
  for (auto* a : {&b.qd_public, &b.qd_internal, &b.qd_new, &b.qdd, &b.tau, &b.joint_f_internal,
                  &b.solve_tmp}) {
    *a = zeros_on<float>(model, dofs);
  }

  // The layout is analysed once, from copies on the host. notify_model_changed refreshes none of
  // the tables derived from it below, so a model with a different joint structure needs a new
  // solver.
  const std::vector<int32_t> art_start = host_values(model.articulation_start);
  const std::vector<int32_t> art_end = host_values(model.articulation_end);
  const std::vector<int32_t> qd_start = host_values(model.joint_qd_start);
  const std::vector<int32_t> q_start = host_values(model.joint_q_start);
  const std::vector<int32_t> child = host_values(model.joint_child);
  for (int32_t j = 0; j < model.joint_count; ++j) {
    if (child[size_t(j)] != j) b.children_follow_joints = false;
  }
  // A negative leader means that the joint follows no other. One mimic joint anywhere puts the
  // whole model on the staged route.
  for (int32_t leader : host_values(model.joint_mimic_joint)) b.has_mimic |= leader >= 0;
  // Forward kinematics and the composite inertias walk each articulation in joint order.
  const std::vector<int32_t> ancestor = host_values(model.joint_ancestor);
  for (int32_t a = 0; a < model.articulation_count; ++a) {
    for (int32_t e = art_start[size_t(a)]; e < art_end[size_t(a)]; ++e) {
      const int32_t up = ancestor[size_t(e)];
      // Rejects an ancestor that comes at or after its joint, or that lies in an earlier
      // articulation. For an articulation with joints 4 to 6, joint 5 may have ancestor 4 or -1,
      // but not 5, 6 or 3.
      if (up >= e || (up >= 0 && up < art_start[size_t(a)])) {
        throw rz::InvalidValue("joint " + std::to_string(e) + " of articulation " +
                               std::to_string(a) + " must come after its ancestor joint " +
                               std::to_string(up) + " within the articulation");
      }
    }
  }
  b.single_pass = b.children_follow_joints && !b.has_mimic;
  for (int32_t a = 0; a < model.articulation_count; ++a) {
    const int32_t expected = a == 0 ? 0 : art_end[size_t(a - 1)];
    // The articulations must follow one another without gaps or overlaps: ranges 0 to 3 and 3 to 7
    // qualify, 0 to 3 and 4 to 7 do not. A joint in a gap would be skipped by the single-pass
    // step, whereas the staged route launches its joint kernels over the joints of the whole
    // model.
    if (art_start[size_t(a)] != expected) b.single_pass = false;
  }
  // The same condition at the far end: joints after the last articulation would also be left out.
  if (art_end.empty() || art_end.back() != model.joint_count) b.single_pass = false;
  b.joint_composite_I_s = zeros_on<rz::spatial_matrixf>(model, model.joint_count);
  b.kept_joint_q = zeros_on<float>(model, model.joint_coord_count);
  std::vector<int32_t> h_start, h_rows, dof_start;
  int64_t h_total = 0;
  for (int32_t a = 0; a < model.articulation_count; ++a) {
    const int32_t first = art_start[size_t(a)], last = art_end[size_t(a)];
    // The difference of the starts at both ends counts the degrees of freedom of the articulation,
    // whatever its joint types are.
    const int32_t d = qd_start[size_t(last)] - qd_start[size_t(first)];
    h_start.push_back(int32_t(h_total));
    h_rows.push_back(d);
    dof_start.push_back(qd_start[size_t(first)]);
    // Blocks are packed one after another. Articulations with 6 and 2 degrees of freedom start at
    // 0 and 36, and the total is 40. The product is formed in 64 bits.
    h_total += int64_t(d) * d;
  }
  b.H = zeros_on<float>(model, h_total);
  b.L = zeros_on<float>(model, h_total);
  if (b.has_mimic) {
    b.reduced_tau = zeros_on<float>(model, dofs);
    b.reduced_H = zeros_on<float>(model, h_total);
    b.no_regularization = zeros_on<float>(model, dofs);
  }
  b.H_start = int_array(model, h_start);
  b.H_rows = int_array(model, h_rows);
  b.dof_start = int_array(model, dof_start);
  // Both tables drop the closing entry of the start arrays and keep one start per joint. For a
  // free joint followed by a revolute one they hold 0, 7 per coordinate and 0, 6 per degree of
  // freedom; step() picks the table that fits the length of the target array.
  b.target_start_coord =
      int_array(model, std::vector<int32_t>(q_start.begin(), q_start.begin() + model.joint_count));
  b.target_start_dof = int_array(
      model, std::vector<int32_t>(qd_start.begin(), qd_start.begin() + model.joint_count));
  // Registers the kernels at construction, so the first step does not have to.
  solver_kernels();
  // The per-body inertia data must be ready before the first step reads it. notify_model_changed
  // repeats this call when inertial properties change.
  b.update_inertia(model);
}

// Defined here because Buffers is complete only in this source, and the destructor of a unique_ptr
// needs the complete type.
SolverFeatherstone::~SolverFeatherstone() = default;

// A reference to the solver's own buffer, which the next rebuild overwrites. The entry for row k
// and column l of articulation a is at mass_matrix_starts()[a] + k * d + l, where d is its number
// of degrees of freedom. With mimic joints this is still the unreduced matrix.
const rz::array<float>& SolverFeatherstone::mass_matrices() const { return buffers_->H; }
const rz::array<rz::int32>& SolverFeatherstone::mass_matrix_starts() const {
  return buffers_->H_start;
}

void SolverFeatherstone::notify_model_changed(uint32_t flags) {
  constexpr uint32_t kInertial = static_cast<uint32_t>(ModelFlags::BODY_INERTIAL_PROPERTIES) |
                                 static_cast<uint32_t>(ModelFlags::BODY_PROPERTIES);
  constexpr uint32_t kJoints = static_cast<uint32_t>(ModelFlags::JOINT_PROPERTIES) |
                               static_cast<uint32_t>(ModelFlags::JOINT_DOF_PROPERTIES) |
                               static_cast<uint32_t>(ModelFlags::JOINT_DOF_INERTIAL_PROPERTIES);
  if (flags & kInertial) buffers_->update_inertia(*model_);
  if (flags & (kInertial | kJoints)) {
    // Forces a rebuild on the next step even in the middle of an interval: with an interval of 10
    // and an edit after step 3, the factor is renewed at once and not at step 10.
    mass_matrix_stale_ = true;
    // The kept poses depend on joint frames and centres of mass as well as on coordinates, and the
    // bit comparison sees only the coordinates, so they have to be dropped here.
    buffers_->poses_kept = false;
  }
}

std::set<SolverBase::ObservableKind> SolverFeatherstone::supported_observables() const {
  // Requesting this observable makes step() take the staged route, since it needs a second inverse
  // dynamics pass with the solved accelerations.
  return {ObservableKind::BODY_PARENT_F};
}

// Checks the sizes of the states and the control, picks the sources of forces and targets, then
// runs one of the two routes and returns state_out. A null control falls back to the model's own
// joint forces and targets, and null contacts mean a step without contact forces.
State& SolverFeatherstone::step(const State& state_in, State& state_out, const Control* control,
                                const Contacts* contacts, float dt, Observables* observables) {
  const Model& model = *model_;
  Buffers& b = *buffers_;
  const auto& k = native_kernels::articulation_kernels();
  const SolverKernels& own = solver_kernels();
  const rz::LaunchOptions on_model = {.device = &model.device()};
  // With nothing to integrate the input is passed on as it is, unless both states are one object.
  // The step still counts.
  if (model.joint_count == 0 || model.articulation_count == 0) {
    if (&state_out != &state_in) state_out.assign(state_in);
    ++step_count_;
    return state_out;
  }
  // The output state is held to the same sizes because the kernels write its coordinates,
  // velocities and poses. Its body_f is not used, so that field is checked for the input alone.
  for (const State* s : {&state_in, static_cast<const State*>(&state_out)}) {
    const char* which = s == &state_in ? "state_in" : "state_out";
    check_entries(s->joint_q, model.joint_coord_count, which, "joint_q");
    check_entries(s->joint_qd, model.joint_dof_count, which, "joint_qd");
    check_entries(s->body_q, model.body_count, which, "body_q");
    check_entries(s->body_qd, model.body_count, which, "body_qd");
  }
  check_entries(state_in.body_f, model.body_count, "state_in", "body_f");
  if (control != nullptr) {
    check_entries(control->joint_f, model.joint_dof_count, "control", "joint_f");
    check_entries(control->joint_target_qd, model.joint_dof_count, "control", "joint_target_qd");
    const int64_t targets =
        control->joint_target_q.has_device() ? control->joint_target_q.size() : 0;
    // Targets may come per degree of freedom or per coordinate. If the count fits neither, the
    // check below raises the error in terms of the coordinate count.
    if (targets != model.joint_dof_count) {
      check_entries(control->joint_target_q, model.joint_coord_count, "control", "joint_target_q");
    }
  }
  const int32_t joints = model.joint_count, arts = model.articulation_count;
  // Arrays without storage, passed where a kernel takes an optional mask, index list or set of
  // accelerations.
  const rz::array<bool> all;
  const rz::array<rz::int32> no_indices;
  const rz::array<float> no_qdd;
  // Bound by reference, so no array handle is copied and the pointer list further down refers to
  // the arrays of the control or the model themselves.
  const rz::array<float>& joint_f = control ? control->joint_f : model.joint_f;
  const rz::array<float>& target_q = control ? control->joint_target_q : model.joint_target_q;
  const rz::array<float>& target_qd = control ? control->joint_target_qd : model.joint_target_qd;
  // A free joint and a revolute one have 8 coordinates and 7 degrees of freedom. Seven targets
  // therefore select the table that puts the revolute target at 6, eight the one that puts it at
  // 7. When both counts are equal the length cannot tell them apart, and the coordinate table is
  // used.
  const bool targets_per_dof = target_q.has_device() && target_q.size() == model.joint_dof_count &&
                               model.joint_dof_count != model.joint_coord_count;
  const rz::array<rz::int32>& target_start =
      targets_per_dof ? b.target_start_dof : b.target_start_coord;

  const bool want_parent_f =
      observables != nullptr && observables->is_requested(ObservableKind::BODY_PARENT_F);
  const bool with_contacts =
      contacts != nullptr && contacts->rigid_contact_max > 0 && model.shape_count > 0;
  // Slots past the contact count add nothing, so outside a graph capture (which replays the
  // count of its own time) the launch covers only the slots in use.
  auto body_contacts = [&] {
    // Outside a capture the count is read back and clamped to the capacity: with room for 1000 and
    // a count of 12 the launch has 12 threads, and a count above the capacity cannot run past the
    // contact arrays.
    const int32_t slots = rz::active_capture(model.device())
                              ? contacts->rigid_contact_max
                              : std::clamp(first_value(contacts->rigid_contact_count), 0,
                                           contacts->rigid_contact_max);
    if (slots == 0) return;
    const rz::array<rz::vec3f> no_surface_velocity;
    // Adds to body_f_ext, so it must run after the applied forces have been copied there. The
    // poses are those just computed from the input coordinates, not state_in.body_q, while the
    // velocities come from the input state.
    b.body_contact.launch(native_kernels::contact_kernels().eval_body_contact, slots,
                          {b.body_q,
                           state_in.body_qd,
                           model.body_com,
                           model.shape_material_ke,
                           model.shape_material_kd,
                           model.shape_material_kf,
                           model.shape_material_ka,
                           model.shape_material_mu,
                           model.shape_body,
                           contacts->rigid_contact_count,
                           contacts->rigid_contact_point0,
                           contacts->rigid_contact_point1,
                           no_surface_velocity,
                           contacts->rigid_contact_normal,
                           contacts->rigid_contact_shape0,
                           contacts->rigid_contact_shape1,
                           contacts->rigid_contact_margin0,
                           contacts->rigid_contact_margin1,
                           contacts->rigid_contact_stiffness,
                           contacts->rigid_contact_damping,
                           contacts->rigid_contact_friction,
                           false,
                           b.body_f_ext},
                          model.device());
  };
  // Step 0 always rebuilds, because 0 is divisible by any interval. With an interval of 4 the
  // factor is renewed at steps 0, 4, 8 and so on, plus whenever the model has changed.
  const bool rebuild_mass =
      mass_matrix_stale_ || step_count_ % options_.update_mass_matrix_interval == 0;

  // Parent forces need a second inverse dynamics pass, and a stage clock needs boundaries between
  // stages, so either one selects the staged route even for a model that qualifies.
  if (b.single_pass && !want_parent_f && stage_clock_ == nullptr) {
    // The order must match the parameters of step_articulation after dt, since the launch takes
    // these as positional arguments.
    const std::array<const rz::array_base*, kStepArrayCount> arrays = {
        &model.articulation_start,
        &model.articulation_end,
        &model.joint_type,
        &model.joint_parent,
        &model.joint_child,
        &model.joint_ancestor,
        &model.joint_q_start,
        &model.joint_qd_start,
        &model.joint_dof_dim,
        &model.joint_axis,
        &model.joint_X_p,
        &model.joint_X_c,
        &model.body_com,
        &model.body_flags,
        &model.body_world,
        &model.gravity,
        &model.joint_armature,
        &model.joint_target_ke,
        &model.joint_target_kd,
        &model.joint_limit_lower,
        &model.joint_limit_upper,
        &model.joint_limit_ke,
        &model.joint_limit_kd,
        &model.joint_damping,
        &model.joint_stiffness,
        &model.joint_rest_q,
        &target_start,
        &joint_f,
        &target_q,
        &target_qd,
        &state_in.joint_q,
        &state_in.joint_qd,
        &state_in.body_f,
        &b.body_com_transform,
        &b.body_I_m,
        &b.body_q,
        &b.body_q_com,
        &b.qd_public,
        &b.qd_internal,
        &b.body_f_ext,
        &b.body_qd,
        &b.joint_S_s,
        &b.body_origin,
        &b.body_I_s,
        &b.body_v_s,
        &b.body_f_s,
        &b.body_a_s,
        &b.body_ft_s,
        &b.tau,
        &b.joint_f_internal,
        &b.H_start,
        &b.joint_composite_I_s,
        &b.H,
        &b.L,
        &b.qdd,
        &b.qd_new,
        &state_out.joint_q,
        &state_out.joint_qd,
        &state_out.body_q,
        &state_out.body_qd,
        &b.kept_joint_q,
    };
    // The three values are set on each use because the launch may be a reused one. Their indices
    // match the placeholders in step_launch.
    auto pass = [&](int32_t stages) {
      rz::Launch& launch = b.step_launch(own.step_articulation, arts, arrays, on_model);
      launch.set_param_at_index(0, stages);
      launch.set_param_at_index(1, options_.angular_damping);
      launch.set_param_at_index(2, dt);
      launch.launch();
    };
    const int32_t mass = rebuild_mass ? kStageMassMatrix : 0;
    const int32_t kinematics = kStageKinematics | (b.poses_kept ? kStageKeptPoses : 0);
    // A contact can join bodies of different articulations, so the poses of all of them must be
    // finished before contacts are evaluated, and the contacts before any dynamics. That takes two
    // launches; without contacts one is enough.
    if (with_contacts) {
      pass(kinematics);
      body_contacts();
      // The kinematics bit is left out on purpose, as it would copy the applied forces over the
      // contact forces just added.
      pass(kStageDynamics | mass);
    } else {
      pass(kinematics | kStageDynamics | mass);
    }
    // Set after the launches, because the dynamics stage is what stores the poses together with
    // their coordinates.
    b.poses_kept = true;
    if (rebuild_mass) mass_matrix_stale_ = false;
    ++step_count_;
    return state_out;
  }

  // This route overwrites body_q with the poses of its input and leaves kept_joint_q behind, so a
  // later single-pass step must not take the two as a pair.
  b.poses_kept = false;
  // With a stage clock, the time since the last mark goes to `stage`.
  auto last = std::chrono::steady_clock::now();
  auto mark = [&](const char* stage) {
    if (stage_clock_ == nullptr) return;
    const auto now = std::chrono::steady_clock::now();
    stage_clock_->add(stage, std::chrono::duration<double>(now - last).count());
    last = now;
  };

  // Poses of the input coordinates; public velocities to internal ones.
  b.eval_fk(model, state_in.joint_q);
  mark("forward kinematics");
  if (model.joint_dof_count > 0) {
    // Damping changes this copy in place, so the input state keeps its own velocities. As in the
    // single pass, it comes before the conversion.
    b.qd_public.assign(state_in.joint_qd);
    if (options_.angular_damping != 0.0f) {
      b.staged.damp_free_joint_angular_velocity.launch(
          own.damp_free_joint_angular_velocity, joints,
          {model.joint_type, model.joint_qd_start, options_.angular_damping, dt, b.qd_public},
          model.device());
    }
  }
  // Runs after eval_fk because the conversion reads the poses in b.body_q.
  b.staged.convert_free_distance_joint_qd_public_to_internal.launch(
      k.convert_free_distance_joint_qd_public_to_internal, joints,
      {model.joint_type, model.joint_parent, model.joint_child, model.joint_qd_start,
       model.joint_X_p, b.body_q, model.body_com, b.qd_public, b.qd_internal},
      model.device());
  mark("velocity conversion");

  // External wrenches (at the centre of mass): applied body forces, FREE joint forces and the
  // contacts' penalty forces.
  b.body_f_ext.assign(state_in.body_f);
  b.staged.accumulate_free_distance_joint_f_to_body_force.launch(
      k.accumulate_free_distance_joint_f_to_body_force, joints,
      {model.joint_type, model.joint_child, model.joint_qd_start, joint_f, b.body_f_ext},
      model.device());
  mark("external forces");
  if (with_contacts) {
    body_contacts();
    mark("contact forces");
  }
  // Follows the contacts, so that contact forces on kinematic bodies are discarded as well.
  b.staged.zero_kinematic_body_forces.launch(k.zero_kinematic_body_forces, model.body_count,
                                             {model.body_flags, b.body_f_ext}, model.device());

  // Inverse dynamics without joint accelerations, then the generalized forces.
  auto inverse_dynamics = [&](const rz::array<float>& qdd) {
    b.eval_id(model, state_in.joint_q, b.qd_internal, qdd);
  };
  // The output array is a parameter so that the second use can write to a scratch array and leave
  // b.tau alone.
  auto inward_pass = [&](const rz::array<float>& tau) {
    b.body_ft_s.zero_();
    b.staged.eval_rigid_tau.launch(k.eval_rigid_tau, arts,
                                   {all,
                                    model.articulation_start,
                                    model.articulation_end,
                                    model.joint_type,
                                    model.joint_parent,
                                    model.joint_child,
                                    model.joint_q_start,
                                    model.joint_qd_start,
                                    target_start,
                                    model.joint_dof_dim,
                                    target_q,
                                    target_qd,
                                    state_in.joint_q,
                                    b.qd_internal,
                                    b.joint_f_internal,
                                    model.joint_target_ke,
                                    model.joint_target_kd,
                                    model.joint_limit_lower,
                                    model.joint_limit_upper,
                                    model.joint_limit_ke,
                                    model.joint_limit_kd,
                                    model.joint_damping,
                                    model.joint_stiffness,
                                    model.joint_rest_q,
                                    b.joint_S_s,
                                    b.body_q_com,
                                    b.body_origin,
                                    b.body_f_s,
                                    b.body_f_ext,
                                    b.body_ft_s,
                                    tau},
                                   model.device());
  };
  inverse_dynamics(no_qdd);
  mark("inverse dynamics");
  b.staged.convert_free_distance_joint_f_public_to_internal.launch(
      k.convert_free_distance_joint_f_public_to_internal, joints,
      {model.joint_type, model.joint_qd_start, joint_f, b.joint_f_internal}, model.device());
  rz::array<rz::spatial_vectorf> f_ext_copy;
  // Lets the second inward pass start from the same external wrenches as the first one.
  if (want_parent_f) f_ext_copy = b.body_f_ext.clone();
  inward_pass(b.tau);
  mark("inward pass");

  // The joint-space mass matrix and its factor.
  if (rebuild_mass) {
    // Reorders the inertias only when some joint's child has another index; otherwise the body
    // array is used as it is and joint_I_s is left unread.
    if (!b.children_follow_joints) {
      b.staged.gather_child_inertia.launch(own.gather_child_inertia, joints,
                                           {model.joint_child, b.body_I_s, b.joint_I_s},
                                           model.device());
    }
    const rz::array<rz::spatial_matrixf>& joint_inertia =
        b.children_follow_joints ? b.body_I_s : b.joint_I_s;
    // The factor is formed in this launch unless it has to wait: mimic joints need the reduced
    // matrix factored, and a stage clock measures the factorization separately. Both cases have
    // their own launch below.
    b.staged.eval_composite_mass_matrix.launch(
        own.eval_composite_mass_matrix, arts,
        {model.articulation_start, model.articulation_end, model.joint_ancestor,
         model.joint_qd_start, b.H_start, b.joint_S_s, joint_inertia, b.joint_composite_I_s,
         model.joint_armature, !b.has_mimic && stage_clock_ == nullptr, b.H, b.L},
        model.device());
    mark("mass matrix");
    if (!b.has_mimic && stage_clock_ != nullptr) {
      b.staged.eval_dense_cholesky_batched.launch(
          k.eval_dense_cholesky_batched, arts,
          {b.H_start, b.H_rows, b.dof_start, b.H, model.joint_armature, b.L}, model.device());
    }
    if (b.has_mimic) {
      // Folds the matrix onto the leaders' degrees of freedom and then factors the result. The
      // factor goes into the same L as for models without mimic joints, so one solve launch serves
      // both cases.
      b.reduced_H.zero_();
      b.staged.reduce_mimic_inertia.launch(
          k.reduce_mimic_inertia, arts,
          {model.articulation_start, model.articulation_end, b.H_start, b.H_rows, b.dof_start,
           model.joint_qd_start, model.joint_mimic_joint, model.joint_mimic_coeffs,
           model.joint_armature, b.H, b.reduced_H},
          model.device());
      b.staged.eval_dense_cholesky_batched.launch(
          k.eval_dense_cholesky_batched, arts,
          {b.H_start, b.H_rows, b.dof_start, b.reduced_H, b.no_regularization, b.L},
          model.device());
    }
    mass_matrix_stale_ = false;
    mark("Cholesky factor");
  }
  // Points at the vector that matches the factor: tau in general, the folded forces when L was
  // built from the reduced matrix. Mixing the two would solve an inconsistent system.
  const rz::array<float>* rhs = &b.tau;
  if (b.has_mimic) {
    b.reduced_tau.zero_();
    b.staged.reduce_mimic_forces.launch(
        k.reduce_mimic_forces, arts,
        {model.articulation_start, model.articulation_end, model.joint_qd_start,
         model.joint_mimic_joint, model.joint_mimic_coeffs, b.tau, b.reduced_tau},
        model.device());
    rhs = &b.reduced_tau;
  }
  // Launched on each step, also when the factor was not rebuilt; L then comes from an earlier step
  // while the right-hand side is current.
  b.staged.eval_dense_solve_batched.launch(
      k.eval_dense_solve_batched, arts,
      {b.H_start, b.H_rows, b.dof_start, b.H, b.L, *rhs, b.qdd, b.solve_tmp}, model.device());
  // Runs after the solve, because the followers' accelerations are derived from those of their
  // leaders.
  if (b.has_mimic) {
    b.staged.expand_mimic_accelerations.launch(
        k.expand_mimic_accelerations, joints,
        {model.joint_qd_start, model.joint_mimic_joint, model.joint_mimic_coeffs, b.qdd},
        model.device());
  }
  // Comes last among the changes to qdd, so neither the solve nor the mimic expansion can give a
  // kinematic body's joint an acceleration again.
  b.staged.zero_kinematic_joint_qdd.launch(
      k.zero_kinematic_joint_qdd, joints,
      {model.joint_child, model.body_flags, model.joint_qd_start, b.qdd}, model.device());
  mark("solve");

  if (want_parent_f) {
    // The forces through the parent joints under the accelerations just found.
    rz::array<float> tau_check = rz::empty_like(b.tau);
    // Repeats the dynamics with qdd in place, so that the body forces include the inertial part of
    // the motion found. The joint forces of this repetition go to tau_check and are not used
    // further.
    b.body_f_ext.assign(f_ext_copy);
    inverse_dynamics(b.qdd);
    inward_pass(tau_check);
    // Writes straight into the array held by the observables. The lookup throws if no array was
    // provided for the requested kind.
    b.staged.compute_body_parent_f.launch(
        k.compute_body_parent_f, model.body_count,
        {b.body_q, b.body_origin, b.body_f_s, b.body_ft_s, b.body_f_ext,
         rz::array<rz::spatial_vectorf>(
             observables->values.at(ObservableKind::BODY_PARENT_F.value))},
        model.device());
  }

  // Integrate, then the poses and velocities of the new coordinates.
  b.staged.integrate_generalized_joints.launch(
      k.integrate_generalized_joints, joints,
      {model.joint_type, model.joint_parent, model.joint_child, model.joint_q_start,
       model.joint_qd_start, model.joint_dof_dim, model.joint_X_c, model.body_com, state_in.joint_q,
       b.qd_internal, b.qdd, dt, state_out.joint_q, b.qd_new},
      model.device());
  mark("integration");
  // Starts from the integrated coordinates and internal velocities and writes the poses that the
  // conversion below needs, so the two launches cannot be exchanged.
  b.staged.eval_articulation_fk_with_velocity_conversion.launch(
      k.eval_articulation_fk_with_velocity_conversion, arts,
      {model.articulation_start, model.articulation_end, model.articulation_count, all, no_indices,
       state_out.joint_q, b.qd_new, model.joint_q_start, model.joint_qd_start, model.joint_type,
       model.joint_parent, model.joint_child, model.joint_X_p, model.joint_X_c, model.joint_axis,
       model.joint_dof_dim, model.body_com, state_out.body_q, state_out.body_qd},
      model.device());
  b.staged.convert_free_distance_joint_qd_internal_to_public.launch(
      k.convert_free_distance_joint_qd_internal_to_public, joints,
      {model.joint_type, model.joint_parent, model.joint_child, model.joint_qd_start,
       model.joint_X_p, state_out.body_q, model.body_com, b.qd_new, state_out.joint_qd},
      model.device());
  mark("forward kinematics with velocities");
  // Advanced at the end on both routes, so the rebuild test above sees the number of steps already
  // completed.
  ++step_count_;
  return state_out;
}

// Sums the time per stage over the calls, in a list ordered by first appearance. The linear search
// suits the handful of stage names in use, and a stage that a step skips gets no entry from it.
void SolverFeatherstone::StageClock::add(const char* stage, double elapsed) {
  for (auto& [name, total] : seconds) {
    if (name == stage) {
      total += elapsed;
      return;
    }
  }
  seconds.emplace_back(stage, elapsed);
}

}  // namespace rirura
