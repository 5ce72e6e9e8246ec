// The asset services of the engine build: the asset preparation's stage opening and bounds, with
// the engine core's render parts (material subsets) and texture maps.
#pragma once

#include "scene/assets_interface.h"

namespace yarvel::engine::core {

// One visuals object per asset stage, made when the stage's first shape asks for its parts.
scene::AssetServices build_asset_services();

}  // namespace yarvel::engine::core
