// The kernel and function model of ruzu._src.context: Function, the declared kernels and their
// modules, the declaration decorators, built-in and API registration, module lookup, build
// options and the launch-option checks.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

#include "ruzu/kernel.h"
#include "ruzu/kernel_module.h"

namespace rz::python {

// The compiled kernel a launch with `args` runs for `kernel`: itself when it is one, else the
// precompiled variant of a declared kernel (of the overload the argument types select when it is
// generic), which throws when there is none; null for anything else.
const rz::Kernel* launchable_kernel(const pybind11::handle& kernel,
                                    const std::vector<pybind11::object>& args);
// The declared kernel a launch with `args` runs for `kernel`: itself, or the overload the
// argument types select when it is generic; null when `kernel` is no declared kernel.
rz::KernelDecl* launched_declaration(const pybind11::handle& kernel,
                                     const std::vector<pybind11::object>& args);

void bind_kernel_model(pybind11::module_& m);

}  // namespace rz::python
