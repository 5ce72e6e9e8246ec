#include "rirura/sim/articulation.h"

#include <string>

#include "native_kernels/articulation/articulation_kernels.h"
#include "ruzu/errors.h"
#include "ruzu/launch.h"

namespace rirura {
namespace {

void check_length(const rz::array_base& a, int64_t expected, const char* name) {
  const int64_t got = a.has_device() ? a.size() : 0;
  if (got != expected) {
    throw rz::InvalidValue(std::string(name) + " must have " + std::to_string(expected) +
                           " entries, got " + std::to_string(got));
  }
}

}  // namespace

void eval_fk(const Model& model, const rz::array<float>& joint_q, const rz::array<float>& joint_qd,
             State& state, const rz::array<bool>* mask) {
  check_length(joint_q, model.joint_coord_count, "joint_q");
  check_length(joint_qd, model.joint_dof_count, "joint_qd");
  check_length(state.body_q, model.body_count, "state.body_q");
  check_length(state.body_qd, model.body_count, "state.body_qd");
  if (mask != nullptr && mask->has_device()) {
    check_length(*mask, model.articulation_count, "mask");
  }
  if (model.joint_count == 0 || model.articulation_count == 0) return;
  const auto& k = native_kernels::articulation_kernels();
  const rz::LaunchOptions on_model = {.device = &model.device()};
  const rz::array<bool> no_mask;
  const rz::array<bool>& selection = mask != nullptr ? *mask : no_mask;
  const rz::array<rz::int32> no_indices;
  auto fk = [&](const rz::array<float>& qd) {
    rz::launch(
        k.eval_articulation_fk_with_velocity_conversion, model.articulation_count,
        {model.articulation_start, model.articulation_end, model.articulation_count, selection,
         no_indices, joint_q, qd, model.joint_q_start, model.joint_qd_start, model.joint_type,
         model.joint_parent, model.joint_child, model.joint_X_p, model.joint_X_c, model.joint_axis,
         model.joint_dof_dim, model.body_com, state.body_q, state.body_qd},
        on_model);
  };
  // The public FREE and DISTANCE velocities refer to the child's centre of mass, which the poses
  // of the first pass place; the second pass turns the internal velocities into body velocities.
  fk(joint_qd);
  rz::array<float> internal_qd =
      joint_qd.has_device() ? rz::empty_like(joint_qd, &model.device()) : rz::array<float>();
  rz::launch(k.convert_free_distance_joint_qd_public_to_internal, model.joint_count,
             {model.joint_type, model.joint_parent, model.joint_child, model.joint_qd_start,
              model.joint_X_p, state.body_q, model.body_com, joint_qd, internal_qd},
             on_model);
  fk(internal_qd);
}

}  // namespace rirura
