/*
 * Removes fixed joints from a builder in a set sequence of passes that share one CollapseState.
 * The records are captured and traversed, then bodies and joints are renumbered, and the passes
 * after that use the resulting index maps. The order matters: joints are rebuilt from both maps,
 * and the parent and child lookups are made from the rebuilt joints.
 */
#include "collapse_state.h"
#include "rirura/sim/warnings.h"
#include "ruzu/errors.h"

namespace rirura {

CollapseResult ModelBuilder::collapse_fixed_joints(const CollapseOptions& options) {
  if (!_body_variants.empty()) {
    throw rz::NotSupported("collapse_fixed_joints() does not support bodies with variants.");
  }
  CollapseState state;
  state.options = &options;
  // The world maps to itself, so joints attached to it pass the strict body_remap lookup.
  state.result.body_remap[-1] = -1;
  collapse_capture(*this, state);
  collapse_traverse(*this, state);
  collapse_update_joint_velocities(state);
  collapse_rebuild_bodies(*this, state);
  collapse_renumber_joints(*this, state);
  collapse_renumber_curves(*this, state);
  collapse_remap_custom_attributes(*this, state);
  collapse_rebuild_joints(*this, state);
  collapse_move_tendon_guides(*this, state);
  collapse_remap_constraints(*this, state);
  collapse_move_attachments(*this, state);
  collapse_remap_reference_attributes(*this, state);
  collapse_rebuild_joint_maps(*this);
  for (const std::string& label : state.removed_curve_labels) {
    warn("Deformable curve '" + label +
             "' is unavailable after collapse_fixed_joints because all of its segment bodies were "
             "removed; pass the relevant fixed joint through joints_to_keep to preserve the "
             "complete deformable object.",
         WarningCategory::VadedeDazozer, 2);
  }
  return std::move(state.result);
}

}  // namespace rirura
