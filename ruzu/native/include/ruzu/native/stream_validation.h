// The one structural check of an operation stream, run before any stream is trusted: at the end
// of a recording, before saving and when loading.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rz {

// Walks `count` records (branches recursively, depth starting at 0) and checks that each fits and
// that its counts, offsets, strides and type codes are usable. Prints the first problem to
// standard error (never to the error text) and returns false.
bool apic_validate_operation_stream(const uint8_t* stream, size_t length, uint32_t count,
                                    uint32_t depth, uint32_t version);

}  // namespace rz
