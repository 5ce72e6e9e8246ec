// The table of kernel entry points compiled into the program, by full entry-point name, that
// recorded graphs are bound to when they are replayed natively.
#pragma once

#include <array>
#include <cstdint>

#include "ruzu/native/compiled_kernels.h"

namespace rirura::native_kernels {

// Entries are sorted by byte order of their names: the forward entries of the articulated-body,
// collision, drive, rolling and object contact kernels under the names their launches are
// recorded with.
inline constexpr int32_t kRiruraKernelCount = 67;
extern const std::array<rz::CompiledKernelEntry, kRiruraKernelCount> kRiruraKernels;

// Name under which the table registers with the static-kernel registry.
inline constexpr const char* kRegistryModule = "rirura.native_kernels";

// Registers the table with the static-kernel registry (again is harmless). Loading the library
// does it once; a program that replays graphs calls it, which also keeps the library linked.
void register_compiled_kernels();

}  // namespace rirura::native_kernels
