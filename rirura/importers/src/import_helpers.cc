/*
 * Holds the steps that surround an import: turning the file's up axis into the builder's,
 * collapsing fixed joints while keeping the name maps valid, and reporting what was added. The
 * report is a difference between two ImportCounts, so the first one has to be taken before the
 * import adds anything.
 */
#include "import_helpers.h"

#include <numbers>
#include <utility>

#include "rirura/sim/builder_log.h"
#include "rirura/sim/collapse.h"

namespace rirura {

rz::quatf up_rotation(Axis from, Axis to) {
  // Equal axes must return early, because their cross product is zero and cannot be normalized.
  // For Y to Z the cross product is X, and a quarter turn about X carries Y onto Z.
  if (from == to) return rz::quatf::identity();
  const rz::vec3f a = axis_to_vector(from), b = axis_to_vector(to);
  return rz::quat_from_axis_angle(rz::normalize(rz::cross(a, b)), std::numbers::pi_v<float> / 2.0f);
}

void collapse_fixed_joints_and_remap(ModelBuilder& builder, std::map<std::string, int>& bodies,
                                     std::map<std::string, int>& joints, bool verbose) {
  CollapseOptions options;
  options.verbose = verbose;
  const CollapseResult collapse = builder.collapse_fixed_joints(options);
  auto remap = [](std::map<std::string, int>& names, const std::map<int, int>& to) {
    std::map<std::string, int> kept;
    for (const auto& [name, index] : names) {
      // An index absent from the collapse result belongs to something that was merged or removed,
      // so its name is left out and does not point at an unrelated entry after the renumbering.
      if (auto found = to.find(index); found != to.end()) kept[name] = found->second;
    }
    names = std::move(kept);
  };
  remap(bodies, collapse.body_remap);
  remap(joints, collapse.joint_remap);
}

ImportCounts::ImportCounts(const ModelBuilder& builder)
    : bodies(builder.body_count()),
      joints(builder.joint_count()),
      shapes(builder.shape_count()),
      dofs(builder.joint_dof_count) {}

void log_import_summary(const std::string& file, const ImportCounts& before, const ModelBuilder& builder) {
  const ImportCounts now(builder);
  builder_log(rz::LogLevel::INFO, file + ": imported " + std::to_string(now.bodies - before.bodies) +
                                      " bodies, " + std::to_string(now.joints - before.joints) + " joints (" +
                                      std::to_string(now.dofs - before.dofs) + " DOFs), " +
                                      std::to_string(now.shapes - before.shapes) + " shapes");
}

}  // namespace rirura
