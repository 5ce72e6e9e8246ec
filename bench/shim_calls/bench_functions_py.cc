// Compiled functions for the shim benchmark.
#include <pybind11/pybind11.h>

#include <string>

namespace py = pybind11;

PYBIND11_MODULE(yarvel_shim_bench, m) {
  m.def("add", [](long long a, long long b) { return a + b; });
  m.def("echo", [](py::object value) { return value; });
  // One 1 MiB block, made once, as an engine would hand out a mesh it holds.
  m.attr("BLOB") = py::bytes(std::string(1 << 20, '\x5a'));
  m.def("blob", [m]() { return m.attr("BLOB"); });
}
