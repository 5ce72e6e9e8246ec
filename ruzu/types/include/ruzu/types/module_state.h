// Objects of the types module that its functions look up after import: markers, annotation
// classes, factory caches and the module itself.
#pragma once

#include <pybind11/pybind11.h>

namespace rz::types {

namespace py = pybind11;

struct ModuleState {
  py::object module;
  py::object ctypes;
  py::object any;  // typing.Any
  py::object scalar_marker, float_marker, int_marker;
  py::object vector_hint, matrix_hint, quaternion_hint, transformation_hint;
  py::object bool_type;  // the kernel bool class
  py::dict vector_cache, matrix_cache, quaternion_cache, transformation_cache;
};

// Lives as long as the process (the classes it holds never die).
ModuleState& state();

// flatten(value) -> (values, shape); safe_len(obj).
py::tuple flatten(py::handle value);
Py_ssize_t safe_len(py::handle obj);
bool legacy_scalar_returns();

}  // namespace rz::types
