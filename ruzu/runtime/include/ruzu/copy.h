// Copies between arrays of any devices: contiguous windows as one byte copy, strided arrays
// element by element. Messages are those a user sees from rz.copy.
#pragma once

#include <cstdint>

#include "ruzu/array.h"

namespace rz {

// Copies `count` elements (0: the whole source) of `src` from `src_offset` into `dest` at
// `dest_offset`. Throws RuntimeError for mismatched sizes, shapes and windows.
void copy(const array_base& dest, const array_base& src, int64_t dest_offset = 0,
          int64_t src_offset = 0, int64_t count = 0);

}  // namespace rz
