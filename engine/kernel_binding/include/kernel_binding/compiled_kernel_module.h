// The module body of an engine kernel module (yarvel_kernels, yarvel_limit_kernels,
// yarvel_steel_kernels, yarvel_contact): its kernels were compiled ahead of time into the program
// under the module's own name, and the module declares each of them to the runtime through
// yarvel_native_kernels.bind_kernel, so that users launch them as ordinary kernels.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

#include "ruzu/kernel.h"

namespace yarvel::engine::kernel_binding {

// Takes bind_kernel as `_yarvel_bind` and the runtime package as `rz`, then, for each kernel in
// order, builds its parameter list from its signature (arrays of float and int elements annotated
// with the host's float and int, other types with the runtime's) and its symbol table from its
// build values, binds it and stores the kernel object on `m` under its key. The module hash is the
// SHA-256 of the kernels' hashes. Failures of the binding reach the importer unchanged.
void declare_compiled_kernels(pybind11::module_& m, const std::vector<const rz::Kernel*>& kernels);

}  // namespace yarvel::engine::kernel_binding
