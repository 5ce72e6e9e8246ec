// Python type objects in the kernel type model, and the Python functions over that model.
#pragma once

#include <pybind11/pybind11.h>

#include "ruzu/geometry/kernel_type.h"

// The kernel type of a Python type object; an object with none becomes an unrecognized type,
// which has no code.
rz::geometry::KernelType kernel_type_of(pybind11::handle t);

// get_type_code, get_signature, is_generic_signature and type_matches_template.
void bind_kernel_types(pybind11::module_& m);
