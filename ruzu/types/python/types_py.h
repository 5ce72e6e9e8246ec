// The binding's pieces of ruzu._src.types, each file binding one family of classes or
// functions onto the module.
#pragma once

#include <pybind11/pybind11.h>

namespace rz::types {

namespace py = pybind11;

// The factories, memoised on the argument list as written.
py::object vector_class(py::handle length, py::handle dtype);  // positional call
py::object matrix_class(py::handle rows, py::handle cols, py::handle dtype);

bool is_scalar_value(py::handle x);
py::str type_repr(py::handle t);

void bind_scalar_classes(py::module_& m);
void bind_composite_classes(py::module_& m);
void bind_argument_records(py::module_& m);
void bind_type_predicates(py::module_& m);
void bind_type_sizes(py::module_& m);
void bind_type_equality(py::module_& m);
void bind_references(py::module_& m);
void bind_query_types(py::module_& m);
void bind_generic_types(py::module_& m);
void bind_tiles(py::module_& m);
void bind_record_data(py::module_& m);

}  // namespace rz::types
