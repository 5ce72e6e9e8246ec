// Array scan, radix sort of key-value pairs and run-length encoding of kernel arrays, with the
// argument checks callers see. Each sends its work to the GPU primitives on a Metal device (when
// they accept the arrays and no API capture records), otherwise to the native host routines,
// which record themselves while the CPU API capture records. Refusals are RuntimeFailure (and
// NotSupported for what a capture cannot record), raised before anything is written.
#pragma once

#include <cstdint>
#include <optional>

#include "ruzu/array.h"
#include "ruzu/device.h"

namespace rz::array_utils {

// Whether the CPU API capture records the work on `device`.
bool apic_recording(const Device& device);
// Makes the memory of `a` (nothing for null) known to the recording capture.
void apic_track(const array_base* a);
// True for the devices whose memory the native host routines read and write: the CPU and the
// Metal devices, whose memory is the host's.
bool runs_on_host(const Device& device);

// Inclusive or exclusive prefix sum of `in` (all elements in memory order, each component of a
// vector element on its own) into `out`.
void array_scan(const array_base& in, const array_base& out, bool inclusive = true);

// Bit range of a sort: `end` unset means the key width; `integers` false when a bound was given
// as something other than an integer.
struct SortBits {
  int64_t begin = 0;
  std::optional<int64_t> end;
  bool integers = true;
};
// Stable sort of the first `count` pairs by key bits; both arrays hold 2 * count elements.
void radix_sort_pairs(const array_base& keys, const array_base& values, int64_t count,
                      SortBits bits = {});

// Run-length encodes the first `value_count` (default all) values. With `run_count` null the
// number of runs is returned; otherwise it is left in run_count[0] and nothing is returned.
std::optional<int64_t> runlength_encode(const array_base& values, const array_base& run_values,
                                        const array_base& run_lengths, const array_base* run_count,
                                        std::optional<int64_t> value_count);

}  // namespace rz::array_utils
