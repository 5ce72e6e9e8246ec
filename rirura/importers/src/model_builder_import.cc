#include "rirura/importers/urdf.h"
#include "rirura/sim/model_builder.h"

namespace rirura {

UrdfResult ModelBuilder::add_urdf(const std::string& source) {
  return parse_urdf(*this, source, UrdfOptions{});
}

UrdfResult ModelBuilder::add_urdf(const std::string& source, const UrdfOptions& options) {
  return parse_urdf(*this, source, options);
}

}  // namespace rirura
