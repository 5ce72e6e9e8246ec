// mujoco._monolith: every binding submodule of the package in this one library. The package's
// finder loads each name of MODULES from this file through its PyInit_<name> entry.
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(_monolith, m) {
  m.doc() = "MuJoCo's binding submodules in one library.";
  py::list modules;
  for (const char* name : {"_callbacks", "_constants", "_enums", "_errors", "_functions", "_render",
                           "_batch", "_rollout", "_structs", "_specs"}) {
    modules.append(name);
  }
  m.attr("MODULES") = modules;
}

// Submodules the package imports but whose MuJoCo features are not bound here.
PYBIND11_MODULE(_callbacks, m) { m.doc() = "MuJoCo callbacks (none bound)."; }
PYBIND11_MODULE(_enums, m) { m.doc() = "MuJoCo enumerations (none bound)."; }
PYBIND11_MODULE(_render, m) { m.doc() = "MuJoCo rendering (not available)."; }
PYBIND11_MODULE(_batch, m) { m.doc() = "Batched MuJoCo calls (not available)."; }
PYBIND11_MODULE(_rollout, m) { m.doc() = "MuJoCo rollouts (not available)."; }
PYBIND11_MODULE(_specs, m) { m.doc() = "MuJoCo model editing (not available)."; }
