// Launch-context built-ins evaluated on the host.
#pragma once

#include <cstdint>

namespace rz {

// Threads of a block when a built-in is evaluated outside a launch.
inline constexpr int32_t kHostBlockDim = 256;

inline int32_t block_dim() { return kHostBlockDim; }

}  // namespace rz
