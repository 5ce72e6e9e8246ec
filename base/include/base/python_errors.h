// The one exception translator of the project's Python bindings. Each binding maps its area's
// error classes onto the Python exceptions callers catch; the translator is installed once for
// every extension module of the process.
//
//   yarvel::python::map_error<rz::InvalidValue>(PyExc_ValueError);
//
// A class maps itself and every class derived from it that has no mapping of its own. Map a base
// class before the classes derived from it: later mappings are tried first.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <functional>

namespace yarvel::python {

namespace detail {
using ErrorMatcher = bool (*)(const std::exception&);
// Takes the plain PyObject: a pybind11 type in the signature would hide the symbol from the
// modules (pybind11's namespace has hidden visibility).
void add_error_mapping(ErrorMatcher matches, PyObject* kind);
}  // namespace detail

template <class Error>
void map_error(pybind11::handle kind) {
  detail::add_error_mapping(
      [](const std::exception& error) { return dynamic_cast<const Error*>(&error) != nullptr; },
      kind.ptr());
}

}  // namespace yarvel::python
