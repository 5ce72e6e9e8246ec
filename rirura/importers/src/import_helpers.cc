#include "import_helpers.h"

#include <numbers>
#include <utility>

#include "rirura/sim/collapse.h"

namespace rirura {

rz::quatf up_rotation(Axis from, Axis to) {
  if (from == to) return rz::quatf::identity();
  const rz::vec3f a = axis_to_vector(from), b = axis_to_vector(to);
  return rz::quat_from_axis_angle(rz::normalize(rz::cross(a, b)), std::numbers::pi_v<float> / 2.0f);
}

void collapse_fixed_joints_and_remap(ModelBuilder& builder, std::map<std::string, int>& bodies,
                                     std::map<std::string, int>& joints) {
  const CollapseResult collapse = builder.collapse_fixed_joints();
  auto remap = [](std::map<std::string, int>& names, const std::map<int, int>& to) {
    std::map<std::string, int> kept;
    for (const auto& [name, index] : names) {
      if (auto found = to.find(index); found != to.end()) kept[name] = found->second;
    }
    names = std::move(kept);
  };
  remap(bodies, collapse.body_remap);
  remap(joints, collapse.joint_remap);
}

}  // namespace rirura
