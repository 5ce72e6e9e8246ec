#include "rirura/importers/usd.h"
#include "rirura/sim/model_builder.h"

namespace rirura {

UsdResult ModelBuilder::add_usd(const UsdSource& source) {
  return parse_usd(*this, source, UsdOptions{});
}

UsdResult ModelBuilder::add_usd(const UsdSource& source, const UsdOptions& options) {
  return parse_usd(*this, source, options);
}

}  // namespace rirura
