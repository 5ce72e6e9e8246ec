// Copies between arrays of any devices: contiguous windows as one byte copy, strided arrays
// element by element. Messages are those a user sees from rz.copy.
#pragma once

#include <cstdint>

#include "ruzu/array.h"

namespace rz {

// Copies `count` elements (0: the whole source) of `src` from `src_offset` into `dest` at
// `dest_offset`. Throws RuntimeFailure for mismatched sizes, shapes and windows. When both arrays
// have gradients the same window of the gradients is copied too; with
// config::verify_autograd_array_access on, `dest` is then checked for a write after a read (the
// warning names `caller`'s file and line when it has them) and `src` is marked read.
void copy(const array_base& dest, const array_base& src, int64_t dest_offset = 0,
          int64_t src_offset = 0, int64_t count = 0, const WriteSite& caller = {});

// The reverse of copy(dest, src, dest_offset, src_offset, count): the window of `adj_dest` (the
// destination's gradient) goes back into the window of `adj_src` (the source's gradient). A
// same-device copy of one addable element type between windows that do not overlap adds into the
// source window and zeroes the destination window (kept with `dest_retain_grad`); every other
// copy overwrites the source window and warns once per kind of copy.
void adj_copy(const array_base& adj_dest, const array_base& adj_src, int64_t dest_offset,
              int64_t src_offset, int64_t count, bool dest_retain_grad = false);

// Whether the byte extents of two views may overlap (always, with a stride of 0 or below).
bool address_ranges_overlap(const array_base& a, const array_base& b);

}  // namespace rz
