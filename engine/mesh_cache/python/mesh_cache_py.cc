// yarvel_mesh_cache: the physics library's convex-part cache folder and its byte budget.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "mesh_cache/mesh_cache.h"

namespace py = pybind11;
namespace mc = yarvel::engine::mesh_cache;

PYBIND11_MODULE(yarvel_mesh_cache, m) {
  m.doc() = "The convex mesh-part cache: folder, last-use stamps and pruning.";
  m.attr("MAX_BYTES") = mc::MAX_BYTES;
  m.attr("_SUFFIX") = mc::_SUFFIX;
  m.attr("_STALE_TMP_S") = mc::_STALE_TMP_S;
  // The two state values are read live.
  m.def("__getattr__", [](const std::string& name) -> py::object {
    if (name == "_dir") return mc::_dir() ? py::object(py::str(*mc::_dir())) : py::object(py::none());
    if (name == "_last_prune") return py::float_(mc::_last_prune());
    throw py::attribute_error("module 'yarvel_mesh_cache' has no attribute '" + name + "'");
  });
  m.def("default_dir", &mc::default_dir);
  m.def("configure", &mc::configure, py::arg("path") = py::none());
  m.def("prune", &mc::prune, py::arg("max_bytes") = mc::MAX_BYTES, py::arg("force") = false);
  m.def("_touch_on_hit", &mc::_touch_on_hit);
  m.def("optimize_usd_mesh_loading", &mc::optimize_usd_mesh_loading);
}
