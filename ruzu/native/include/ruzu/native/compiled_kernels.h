// The table of kernel entry points compiled into the program, by forward entry-point name, that
// recorded graphs are bound to when they are replayed natively.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace rz {

struct CompiledKernelEntry {
  const char* name;  // full forward entry-point name, hash digits included
  void* forward;     // the function exported under that name
};

// Entries are sorted by byte order of their names. Kernels are added here as their compiled
// forward entry points become part of the program.
inline constexpr int32_t kRiruraKernelCount = 0;
extern const std::array<CompiledKernelEntry, kRiruraKernelCount> kRiruraKernels;

// The first entry whose name equals `name` byte for byte, or null.
const CompiledKernelEntry* find_compiled_kernel(std::span<const CompiledKernelEntry> kernels,
                                                const char* name);

}  // namespace rz
