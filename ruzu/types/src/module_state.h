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

// The factories, memoised on the argument list as written.
py::object vector_class(py::handle length, py::handle dtype);  // positional call
py::object matrix_class(py::handle rows, py::handle cols, py::handle dtype);

// flatten(value) -> (values, shape); safe_len(obj).
py::tuple flatten(py::handle value);
Py_ssize_t safe_len(py::handle obj);
bool is_scalar_value(py::handle x);
py::str type_repr(py::handle t);
bool legacy_scalar_returns();

}  // namespace rz::types
