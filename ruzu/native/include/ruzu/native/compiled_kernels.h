// An entry point compiled into the program, by name: what recorded graphs are bound to when they
// are replayed natively. Kernel tables of this shape register with the static-kernel registry.
#pragma once

#include <cstdint>
#include <span>

namespace rz {

struct CompiledKernelEntry {
  const char* name;  // full entry-point name, hash digits included
  void* address;     // the function exported under that name
};

// The first entry whose name equals `name` byte for byte, or null.
const CompiledKernelEntry* find_compiled_kernel(std::span<const CompiledKernelEntry> kernels,
                                                const char* name);

}  // namespace rz
