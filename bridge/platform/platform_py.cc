// yarvel_platform: IS_MAC, fixed when the module is first imported.
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(yarvel_platform, m) {
  m.doc() = "Whether the engine runs in its Mac form (YARVEL_COPIES_MAC=\"1\").";
  py::module_ os = py::module_::import("os");
  py::module_ sys = py::module_::import("sys");
  m.attr("os") = os;
  m.attr("sys") = sys;
  const char* fallback = py::str(sys.attr("platform")).cast<std::string>() == "darwin" ? "1" : "0";
  py::object value = os.attr("environ").attr("get")("YARVEL_COPIES_MAC", fallback);
  m.attr("IS_MAC") = py::bool_(value.equal(py::str("1")));
}
