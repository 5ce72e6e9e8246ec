// The types module's state and the analysis of nested Python values.
#include "ruzu/types/module_state.h"

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "ruzu/types/value_classes.h"

namespace rz::types {

// --- module state ------------------------------------------------------------------------

ModuleState& state() {
  static auto* s = new ModuleState();  // never destroyed: its classes live for the process
  return *s;
}

// --- value analysis ----------------------------------------------------------------------

Py_ssize_t safe_len(py::handle obj) {
  const Py_ssize_t n = PyObject_Length(obj.ptr());
  if (n >= 0) return n;
  if (PyErr_ExceptionMatches(PyExc_TypeError)) {
    PyErr_Clear();
    return -1;
  }
  throw py::error_already_set();
}

py::tuple flatten(py::handle value) {
  py::list values;
  std::vector<Py_ssize_t> shape;
  std::deque<std::pair<std::size_t, py::object>> queue;
  queue.emplace_back(0, py::reinterpret_borrow<py::object>(value));
  while (!queue.empty()) {
    auto [depth, item] = queue.front();
    queue.pop_front();
    if (PyUnicode_Check(item.ptr()) || PyBytes_Check(item.ptr()) || PyByteArray_Check(item.ptr()) ||
        PyMemoryView_Check(item.ptr()))
      raise(PyExc_TypeError, "Got an invalid element of type `" +
                                 py::type::handle_of(item).attr("__name__").cast<std::string>() +
                                 "`");
    PyObject* it = PyObject_GetIter(item.ptr());
    if (!it) {
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
      PyErr_Clear();
      if (depth != shape.size())
        raise(PyExc_ValueError, "Ragged array: scalar found before deepest level.");
      values.append(item);
      continue;
    }
    const py::object iterator = py::reinterpret_steal<py::object>(it);
    for (const py::handle child : py::iter(iterator))
      queue.emplace_back(depth + 1, py::reinterpret_borrow<py::object>(child));
    const Py_ssize_t n = py::len(item);
    if (depth == shape.size())
      shape.push_back(n);
    else if (shape[depth] != n)
      raise(PyExc_ValueError, "Ragged array: expected length " + std::to_string(shape[depth]) +
                                  " at depth " + std::to_string(depth) + ", got " +
                                  std::to_string(n) + ".");
  }
  py::tuple shape_tuple(shape.size());
  for (std::size_t i = 0; i < shape.size(); ++i) shape_tuple[i] = py::int_(shape[i]);
  return py::make_tuple(values, shape_tuple);
}

bool legacy_scalar_returns() {
  const py::dict modules = py::module_::import("sys").attr("modules");
  if (!modules.contains("ruzu.config")) return false;
  const py::object config = modules["ruzu.config"];
  return py::bool_(py::getattr(config, "legacy_scalar_return_types", py::bool_(false)));
}

}  // namespace rz::types
