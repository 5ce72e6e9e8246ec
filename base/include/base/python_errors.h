// The one exception translator of the project's Python bindings. Each binding maps its area's
// error classes onto the Python exceptions callers catch; the translator is installed once for
// every extension module of the process.
//
//   yarvel::python::map_error<rz::InvalidValue>(PyExc_ValueError);
//
// A class maps itself and every class derived from it that has no mapping of its own. Map a base
// class before the classes derived from it: later mappings are tried first.
//
// An exception class whose constructor takes more than the message is raised with the
// arguments the second form builds:
//
//   yarvel::python::map_error<RobotImportError>(cls, +[](const RobotImportError& e) {
//     return pybind11::make_tuple(e.kind(), e.message()); });
//
// An exception that explains another one may name it as its cause; the cause is translated the
// same way and becomes the Python exception's __cause__ (skipped when it has no mapping):
//
//   yarvel::python::map_error<SceneLoadError>(cls, arguments, +[](const SceneLoadError& e) {
//     return e.cause(); });
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <functional>

namespace yarvel::python {

namespace detail {
using ErrorMatcher = bool (*)(const std::exception&);
// Takes the plain PyObject: a pybind11 type in the signature would hide the symbol from the
// modules (pybind11's namespace has hidden visibility).
using ErrorArguments = std::function<PyObject*(const std::exception&)>;  // a new reference
using ErrorCause = std::function<std::exception_ptr(const std::exception&)>;
void add_error_mapping(ErrorMatcher matches, PyObject* kind, ErrorArguments arguments = nullptr,
                       ErrorCause cause = nullptr);
}  // namespace detail

template <class Error>
void map_error(pybind11::handle kind) {
  detail::add_error_mapping(
      [](const std::exception& error) { return dynamic_cast<const Error*>(&error) != nullptr; },
      kind.ptr());
}

template <class Error>
void map_error(pybind11::handle kind, pybind11::tuple (*arguments)(const Error&)) {
  detail::add_error_mapping(
      [](const std::exception& error) { return dynamic_cast<const Error*>(&error) != nullptr; },
      kind.ptr(), [arguments](const std::exception& error) {
        return arguments(dynamic_cast<const Error&>(error)).release().ptr();
      });
}

template <class Error>
void map_error(pybind11::handle kind, pybind11::tuple (*arguments)(const Error&),
               std::exception_ptr (*cause)(const Error&)) {
  detail::add_error_mapping(
      [](const std::exception& error) { return dynamic_cast<const Error*>(&error) != nullptr; },
      kind.ptr(),
      [arguments](const std::exception& error) {
        return arguments(dynamic_cast<const Error&>(error)).release().ptr();
      },
      [cause](const std::exception& error) { return cause(dynamic_cast<const Error&>(error)); });
}

}  // namespace yarvel::python
