#include "native_kernels/kernel_table.h"

#include "ruzu/native/static_kernels.h"

namespace rirura::native_kernels {

const std::array<rz::CompiledKernelEntry, kRiruraKernelCount> kRiruraKernels = {};

void register_compiled_kernels() {
  const int32_t module = rz::static_register_module(kRegistryModule, {});
  for (const rz::CompiledKernelEntry& entry : kRiruraKernels) {
    rz::static_register_entry(module, entry.name, entry.address);
  }
}

namespace {
// Loading the library registers the table.
const bool kRegistered = (register_compiled_kernels(), true);
}  // namespace

}  // namespace rirura::native_kernels
