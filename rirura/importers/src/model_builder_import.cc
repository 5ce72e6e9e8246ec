#include "rirura/importers/mjcf.h"
#include "rirura/importers/urdf.h"
#include "rirura/sim/model_builder.h"
#include "rirura/solvers/mujoco/solver_mujoco.h"

namespace rirura {

UrdfResult ModelBuilder::add_urdf(const std::string& source) {
  return parse_urdf(*this, source, UrdfOptions{});
}

UrdfResult ModelBuilder::add_urdf(const std::string& source, const UrdfOptions& options) {
  return parse_urdf(*this, source, options);
}

MjcfResult ModelBuilder::add_mjcf(const std::string& source) {
  return add_mjcf(source, MjcfOptions{});
}

MjcfResult ModelBuilder::add_mjcf(const std::string& source, const MjcfOptions& options) {
  SolverMuJoCo::register_custom_attributes(*this);
  return parse_mjcf(*this, source, options);
}

}  // namespace rirura
