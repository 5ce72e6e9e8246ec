// The yarvel_engine module: one extension module over the engine's areas, each bound by its own
// binding file (engine/<area>/python/<area>_py.cc).
#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace yarvel::engine::assets {
// These declarations stand in for headers. A definition elsewhere must keep this exact namespace
// and signature, or the call below has nothing to link to.
void bind(py::module_& m);
}
namespace yarvel::engine::scene {
void bind(py::module_& m);
}
namespace yarvel::engine::robots {
void bind(py::module_& m);
}
namespace yarvel::engine::core {
void bind(py::module_& m);
void bind_commands(py::module_& m);
void bind_engine_run(py::module_& m);
void bind_sim(py::module_& m);
void bind_module_setup(py::module_& m);
}
namespace yarvel::engine::playground {
void bind(py::module_& m);
}
namespace yarvel::engine::frames {
void bind(py::module_& m);
}

// The name must match the extension's file name, because on import Python looks for the entry
// point PyInit_yarvel_engine.
PYBIND11_MODULE(yarvel_engine, m) {
  m.doc() = "The Yarvel simulation engine.";
  yarvel::engine::core::bind_module_setup(m);
  yarvel::engine::assets::bind(m);
  yarvel::engine::scene::bind(m);
  yarvel::engine::robots::bind(m);
  // Must precede bind_engine_run, which fetches the Engine class from the module to extend it.
  yarvel::engine::core::bind(m);
  yarvel::engine::core::bind_engine_run(m);
  yarvel::engine::core::bind_sim(m);
  yarvel::engine::core::bind_commands(m);
  yarvel::engine::playground::bind(m);
  yarvel::engine::frames::bind(m);
}
