// yarvel_bridge: the interpreter-side half of the shim's engine call convention.
#include <pybind11/pybind11.h>

#include "engine_calls.h"
#include "engine_log_setup.h"
#include "tee.h"

namespace py = pybind11;
using namespace yarvel::bridge;

PYBIND11_MODULE(yarvel_bridge, m) {
  m.doc() = "Engine call convention and engine log of the embedded interpreter.";
  for (const char* name : {"faulthandler", "importlib", "io", "json", "os", "sys", "traceback"}) {
    m.attr(name) = py::module_::import(name);
  }
  m.attr("_log_file") = py::none();
  m.attr("_Tee") = make_tee_class(m);

  // The functions reach the module's globals through `m`; the module lives for the process.
  m.def(
      "setup", [m](py::object log_path) { setup(m, log_path); }, py::arg("log_path"),
      py::pos_only());
  m.def(
      "resolve",
      [m](const std::string& module, const std::string& function) {
        return resolve(m, module, function);
      },
      py::arg("module"), py::arg("function"), py::pos_only());
  m.def(
      "_json_default", [m](py::object o) { return json_default(m, o); }, py::arg("o"),
      py::pos_only());
  m.def(
      "_invoke",
      [m](const std::string& module, const std::string& function, py::object json_arg) {
        return invoke(m, module, function, json_arg);
      },
      py::arg("module"), py::arg("function"), py::arg("json_arg"), py::pos_only());
  m.def(
      "call_json",
      [m](const std::string& module, const std::string& function, py::object json_arg) {
        return call_json(m, module, function, json_arg);
      },
      py::arg("module"), py::arg("function"), py::arg("json_arg"), py::pos_only());
  m.def(
      "call_bytes",
      [m](const std::string& module, const std::string& function, py::object json_arg) {
        return call_bytes(m, module, function, json_arg);
      },
      py::arg("module"), py::arg("function"), py::arg("json_arg"), py::pos_only());
  m.def("as_buffer", &as_buffer, py::arg("r"), py::pos_only());
  m.def(
      "add_path", [m](py::object path) { add_path(m, path); }, py::arg("path"), py::pos_only());
  m.def(
      "format_exception", [m](py::object exc) { return format_exception(m, exc); }, py::arg("exc"),
      py::pos_only());
}
