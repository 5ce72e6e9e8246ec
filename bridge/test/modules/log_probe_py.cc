// Engine notes written from C++, for the tests of the engine-log helper.
#include <pybind11/pybind11.h>

#include "yarvel/engine_log.h"

namespace py = pybind11;
namespace engine_log = yarvel::engine_log;

PYBIND11_MODULE(yarvel_log_probe, m) {
  m.def("note", &engine_log::note, py::arg("tag"), py::arg("text"));
  m.def(
      "write_line",
      [](const std::string& line, bool to_output) {
        engine_log::write_line(line,
                               to_output ? engine_log::Stream::output : engine_log::Stream::error);
      },
      py::arg("line"), py::arg("to_output") = false);
}
