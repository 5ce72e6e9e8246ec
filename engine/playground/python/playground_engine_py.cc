// The playground's part of the yarvel_engine module: its platform under PLAYGROUND.
#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace yarvel::engine::playground {

void bind(py::module_& m) {
  // The playground module's own dictionary, so changes made to it are seen here too.
  m.attr("PLAYGROUND") = py::module_::import("yarvel_playground").attr("PLATFORM");
}

}  // namespace yarvel::engine::playground
