// The extents of an array of up to four dimensions; passed by value across the C interface.
#pragma once

#include <cstdint>

namespace rz {

inline constexpr int kShapeMaxDims = 4;

struct shape_t {
  int32_t dims[kShapeMaxDims];
};

static_assert(sizeof(shape_t) == 16);

// An index outside the four extents gives 0 rather than reading beyond the shape.
inline int32_t extract(const shape_t& s, int32_t i) {
  return i >= 0 && i < kShapeMaxDims ? s.dims[i] : 0;
}

}  // namespace rz
