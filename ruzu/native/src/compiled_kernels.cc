/*
 * Finds a compiled kernel by exact name in a linear search; the first match wins, and null or
 * unknown names give null.
 */
#include "ruzu/native/compiled_kernels.h"

#include <cstring>

namespace rz {

const CompiledKernelEntry* find_compiled_kernel(std::span<const CompiledKernelEntry> kernels,
                                                const char* name) {
  if (name == nullptr) return nullptr;
  for (const CompiledKernelEntry& entry : kernels) {
    if (std::strcmp(entry.name, name) == 0) return &entry;
  }
  return nullptr;
}

}  // namespace rz
