// Origins of many worlds on a grid: a line, rectangle or box of cells along the axes whose
// spacing is not zero, centred on the origin except along the up axis.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "rirura/sim/enums.h"
#include "ruzu/native/vec.h"

namespace rirura {

// One offset per world in world order; none for a count of 0 or less.
std::vector<rz::vec3f> compute_world_offsets(int64_t world_count,
                                             const std::array<float, 3>& spacing,
                                             std::optional<Axis> up_axis = std::nullopt);

}  // namespace rirura
