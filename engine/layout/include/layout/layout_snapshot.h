// The layout of a running scene: where every editable group stands now and its joint state.
#pragma once

#include <vector>

#include "layout/layout_world.h"
#include "ruzu/native/transform.h"

namespace yarvel::engine::layout {

// The current simulation state, copied to the host.
struct LayoutState {
  std::vector<rz::transformf> body_q;
  std::vector<float> joint_q, joint_qd;
};

// {"editable_assets": one record per group, "layout_states": group id to its layout state}.
// Previous records are read from `info`'s "editable_assets"; with `publish` both entries of
// `info` are replaced (only once every group is done). Without `include_bounds` no boxes are
// measured and no group is left out for lack of them.
Json snapshot(const LayoutWorld& world, const LayoutState& state, Json& info, bool publish = true,
              bool include_bounds = true);

}  // namespace yarvel::engine::layout
