// The array classes' operator base, element-wise mapping and fixed-dimension aliases of
// ruzu._src.context.
#pragma once

#include <pybind11/pybind11.h>

#include "ruzu/indexed_array.h"

namespace rz::python {

// A Python base class of a compiled class: `Array` has no C++ counterpart, so the compiled array
// classes name it as a plain Python base.
struct python_base {
  pybind11::handle type;
};

// Binds the operator base class `Array` and returns it, so the array classes can derive from it.
pybind11::object bind_array_operators(pybind11::module_& m);

// Binds map, the built-in element-wise functions and the matrix-multiplication refusal of `array`
// (bound already).
void bind_elementwise(pybind11::module_& m);

// Binds noncontiguous_array_base, indexedarray, indexedarray1d ... indexedarray4d and
// check_index_array.
void bind_indexed_arrays(pybind11::module_& m);

// The indexed array `x` holds, or null when `x` is not an indexed array.
const rz::indexedarray* as_indexed(const pybind11::handle& x);

// Binds fixedarray, the fabric array kinds, the annotations and families (into the types module)
// and array1d to array4d.
void bind_array_annotations(pybind11::module_& m);

// Binds fabricarray and indexedfabricarray (noncontiguous_array_base bound already).
void bind_fabric_arrays(pybind11::module_& m);

// Makes the array annotation classes, the family tables and rules, and the subscripts and
// code-generation variables of the array classes, and sets them into ruzu._src.types.
void bind_array_families(pybind11::module_& m);

}  // namespace rz::python

namespace pybind11::detail {
template <>
struct process_attribute<rz::python::python_base>
    : process_attribute_default<rz::python::python_base> {
  // Marked as multiple inheritance, so pybind11 looks for no compiled type record of the base.
  static void init(const rz::python::python_base& base, type_record* r) {
    r->bases.append(base.type);
    r->multiple_inheritance = true;
  }
};
}  // namespace pybind11::detail
