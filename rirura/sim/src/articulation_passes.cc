/*
 * Owns the working arrays of the articulation kernels and launches the kernels that fill them. The
 * passes pass data on through these members: update_inertia prepares centre-of-mass transforms and
 * spatial inertias, eval_fk uses the transforms to place the bodies, and eval_id combines inertias
 * and poses into motion subspaces, world inertias and the other spatial quantities. They therefore
 * have to run in that order, and eval_fk again whenever the joint coordinates change.
 */
#include "rirura/sim/articulation_passes.h"

#include <algorithm>

#include "native_kernels/articulation/articulation_kernels.h"
#include "ruzu/launch.h"

namespace rirura {
namespace {

// Clamps a negative count to zero, so an empty model gets arrays of length zero on its own device.
template <class T>
rz::array<T> zeros_on(const Model& model, int64_t count) {
  return rz::zeros<T>({std::max<int64_t>(count, 0)}, &model.device());
}

}  // namespace

// Sizes are taken from the model once, here; a model whose body or DOF count changes afterwards
// needs a new object.
ArticulationPasses::ArticulationPasses(const Model& model)
    : body_com_transform(zeros_on<rz::transformf>(model, model.body_count)),
      body_I_m(zeros_on<rz::spatial_matrixf>(model, model.body_count)),
      body_q(zeros_on<rz::transformf>(model, model.body_count)),
      body_q_com(zeros_on<rz::transformf>(model, model.body_count)),
      body_qd(zeros_on<rz::spatial_vectorf>(model, model.body_count)),
      joint_S_s(zeros_on<rz::spatial_vectorf>(model, model.joint_dof_count)),
      body_origin(zeros_on<rz::vec3f>(model, model.body_count)),
      body_I_s(zeros_on<rz::spatial_matrixf>(model, model.body_count)),
      body_v_s(zeros_on<rz::spatial_vectorf>(model, model.body_count)),
      body_f_s(zeros_on<rz::spatial_vectorf>(model, model.body_count)),
      body_a_s(zeros_on<rz::spatial_vectorf>(model, model.body_count)) {}

// Depends on masses, inertias and centres of mass but not on joint coordinates, so one call serves
// many poses until those properties change.
void ArticulationPasses::update_inertia(const Model& model) const {
  if (model.body_count == 0) return;
  const auto& k = native_kernels::articulation_kernels();
  const rz::LaunchOptions on_model = {.device = &model.device()};
  rz::launch(k.compute_com_transforms, model.body_count, {model.body_com, body_com_transform},
             on_model);
  rz::launch(k.compute_spatial_inertia, model.body_count,
             {model.body_inertia, model.body_mass, body_I_m}, on_model);
}

// Poses go into this object's body_q and body_q_com; no State is passed, so the caller's body
// poses are left alone.
void ArticulationPasses::eval_fk(const Model& model, const rz::array<float>& joint_q) const {
  rz::launch(native_kernels::articulation_kernels().eval_rigid_fk, model.articulation_count,
             {model.articulation_start, model.articulation_end, model.joint_type,
              model.joint_parent, model.joint_child, model.joint_q_start, model.joint_qd_start,
              joint_q, model.joint_X_p, model.joint_X_c, body_com_transform, model.joint_axis,
              model.joint_dof_dim, body_q, body_q_com},
             {.device = &model.device()});
}

// The joint_q given here should be the one last passed to eval_fk, because the body poses come
// from that pass and are not recomputed.
void ArticulationPasses::eval_id(const Model& model, const rz::array<float>& joint_q,
                                 const rz::array<float>& joint_qd,
                                 const rz::array<float>& joint_qdd) const {
  // Left unallocated: this class offers no way to select single articulations.
  const rz::array<bool> all;
  rz::launch(native_kernels::articulation_kernels().eval_rigid_id, model.articulation_count,
             {all,
              model.articulation_start,
              model.articulation_end,
              model.joint_type,
              model.joint_parent,
              model.joint_child,
              model.joint_q_start,
              model.joint_qd_start,
              joint_q,
              joint_qd,
              joint_qdd,
              model.joint_axis,
              model.joint_dof_dim,
              body_I_m,
              body_q,
              body_q_com,
              model.joint_X_p,
              model.body_world,
              model.gravity,
              body_qd,
              joint_S_s,
              body_origin,
              body_I_s,
              body_v_s,
              body_f_s,
              body_a_s},
             {.device = &model.device()});
}

}  // namespace rirura
