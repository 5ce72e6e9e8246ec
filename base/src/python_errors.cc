#include "base/python_errors.h"

#include <vector>

namespace yarvel::python {

namespace {

struct ErrorMapping {
  detail::ErrorMatcher matches;
  pybind11::handle kind;
  detail::ErrorArguments arguments;
  detail::ErrorCause cause;
};

// Written only while modules import, under the interpreter lock.
std::vector<ErrorMapping>& error_mappings() {
  static std::vector<ErrorMapping> mappings;
  return mappings;
}

void translate(std::exception_ptr error);

// The Python exception a C++ exception translates to, or none when it has no mapping.
PyObject* translated(std::exception_ptr error) {
  try {
    translate(error);
  } catch (...) {
    return nullptr;
  }
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  if (!type) return nullptr;
  PyErr_NormalizeException(&type, &value, &trace);
  if (trace) PyException_SetTraceback(value, trace);
  Py_XDECREF(type);
  Py_XDECREF(trace);
  return value;
}

void translate(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    const auto& mappings = error_mappings();
    for (auto it = mappings.rbegin(); it != mappings.rend(); ++it) {
      if (!it->matches(e)) continue;
      if (!it->arguments) {
        PyErr_SetString(it->kind.ptr(), e.what());
        return;
      }
      PyObject* arguments = it->arguments(e);
      PyObject* instance = PyObject_Call(it->kind.ptr(), arguments, nullptr);
      Py_DECREF(arguments);
      if (instance && it->cause)
        if (std::exception_ptr cause = it->cause(e))
          if (PyObject* explained = translated(cause)) PyException_SetCause(instance, explained);  // steals
      if (instance) {
        PyErr_SetObject(it->kind.ptr(), instance);
        Py_DECREF(instance);
      }
      return;
    }
    throw;
  }
}

}  // namespace

namespace detail {

void add_error_mapping(ErrorMatcher matches, PyObject* kind, ErrorArguments arguments, ErrorCause cause) {
  auto& mappings = error_mappings();
  if (mappings.empty()) pybind11::register_exception_translator(&translate);
  // Python exception types live as long as the interpreter; keep one reference for the table.
  mappings.push_back({matches, pybind11::handle(kind).inc_ref(), std::move(arguments), std::move(cause)});
}

}  // namespace detail

}  // namespace yarvel::python
