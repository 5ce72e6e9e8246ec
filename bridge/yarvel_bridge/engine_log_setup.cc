#include "engine_log_setup.h"

#include "engine_calls.h"

namespace py = pybind11;

namespace yarvel::bridge {

namespace {

py::object open_log(py::module_& bridge, py::object log_path) {
  py::object path = bridge.attr("os").attr("path");
  py::object folder = path.attr("dirname")(log_path);
  // A bare file name has no folder to make.
  if (py::bool_(folder)) bridge.attr("os").attr("makedirs")(folder, py::arg("exist_ok") = true);
  return py::module_::import("builtins")
      .attr("open")(log_path, "w", py::arg("encoding") = "utf-8",
                    py::arg("errors") = "backslashreplace", py::arg("buffering") = 1);
}

void enable_fault_dumps(py::module_& bridge, py::object log, py::object print) {
  try {
    bridge.attr("faulthandler")
        .attr("enable")(py::arg("file") = log, py::arg("all_threads") = true);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    print("yarvel_bridge: faulthandler not enabled:", error.value(),
          py::arg("file") = bridge.attr("sys").attr("stderr"));
  }
}

}  // namespace

void setup(py::module_ bridge, py::object log_path) {
  py::object log = open_log(bridge, log_path);
  bridge.attr("_log_file") = log;
  py::object sys = bridge.attr("sys");
  py::object tee = bridge.attr("_Tee");
  sys.attr("stdout") = tee(sys.attr("__stdout__"), log, "<stdout>");
  sys.attr("stderr") = tee(sys.attr("__stderr__"), log, "<stderr>");
  py::object print = py::module_::import("builtins").attr("print");
  enable_fault_dumps(bridge, log, print);
  std::string version = py::str(sys.attr("version").attr("split")()[py::int_(0)]);
  print("[yarvel_bridge] Python " + version + " on " +
        py::str(sys.attr("platform")).cast<std::string>() + "; executable " +
        py::str(sys.attr("executable")).cast<std::string>());
}

}  // namespace yarvel::bridge
