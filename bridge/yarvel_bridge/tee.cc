#include "tee.h"

#include <string_view>

namespace py = pybind11;

namespace yarvel::bridge {

namespace {

// Runs `action`, swallowing ordinary failures (Exception); interrupts and exits pass.
template <typename Action>
void ignoring_failures(Action&& action) {
  try {
    action();
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
  }
}

void tee_init(py::object self, py::object primary, py::object log, py::object name) {
  self.attr("_primary") = primary;
  self.attr("_log") = log;
  self.attr("name") = name;
}

py::int_ tee_write(py::object self, py::object s) {
  if (!py::isinstance<py::str>(s)) {
    throw py::type_error("write() argument must be str, not " +
                         py::str(py::type::handle_of(s).attr("__name__")).cast<std::string>());
  }
  py::object primary = self.attr("_primary");
  if (!primary.is_none()) ignoring_failures([&] { primary.attr("write")(s); });
  ignoring_failures([&] { self.attr("_log").attr("write")(s); });
  return py::int_(PyUnicode_GetLength(s.ptr()));
}

void tee_flush(py::object self) {
  for (const char* side : {"_primary", "_log"}) {
    py::object stream = self.attr(side);
    if (!stream.is_none()) ignoring_failures([&] { stream.attr("flush")(); });
  }
}

// pybind11 treats any function it names "__init__" as its own constructor, so the
// constructor is created under another name and then stored as __init__.
template <typename Function>
void add_method(py::object& cls, const char* name, Function&& function) {
  bool constructor = std::string_view(name) == "__init__";
  cls.attr(name) =
      py::cpp_function(std::forward<Function>(function),
                       py::name(constructor ? "initialize" : name), py::is_method(cls));
}

template <typename Function>
void add_property(py::object& cls, const char* name, Function&& function) {
  py::object property = py::module_::import("builtins").attr("property");
  cls.attr(name) = property(py::cpp_function(std::forward<Function>(function), py::name(name)));
}

}  // namespace

py::object make_tee_class(py::module_& module) {
  py::dict namespace_;
  namespace_["__module__"] = module.attr("__name__");
  namespace_["__doc__"] = "Text stream that copies every write to a primary stream and the log.";
  py::tuple bases = py::make_tuple(module.attr("io").attr("TextIOBase"));
  py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
  py::object cls = type("_Tee", bases, namespace_);
  add_method(cls, "__init__", &tee_init);
  add_property(cls, "encoding", [](py::object) { return py::str("utf-8"); });
  add_property(cls, "errors", [](py::object) { return py::str("backslashreplace"); });
  add_method(cls, "writable", [](py::object) { return true; });
  add_method(cls, "isatty", [](py::object) { return false; });
  add_method(cls, "write", &tee_write);
  add_method(cls, "flush", &tee_flush);
  return cls;
}

}  // namespace yarvel::bridge
