// The Engine and the engine core's error kinds on the yarvel_engine module.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "base/python_errors.h"
#include "common/json_py.h"
#include "core/engine.h"
#include "core/errors.h"

namespace py = pybind11;

namespace yarvel::engine::core {

namespace {

using common::to_python;

}  // namespace

void bind(py::module_& m) {
  // Both kinds are ValueErrors; SceneLoadError also carries its record as `details`.
  py::object value_error = py::reinterpret_borrow<py::object>(PyExc_ValueError);
  py::object resource_limit = py::reinterpret_steal<py::object>(
      PyErr_NewException("yarvel_engine.ResourceLimitError", value_error.ptr(), nullptr));
  py::object scene_load = py::reinterpret_steal<py::object>(
      PyErr_NewException("yarvel_engine.SceneLoadError", value_error.ptr(), nullptr));
  m.attr("ResourceLimitError") = resource_limit;
  m.attr("SceneLoadError") = scene_load;
  yarvel::python::map_error<ResourceLimitError>(resource_limit, +[](const ResourceLimitError& e) {
    return e.bare() ? py::tuple() : py::make_tuple(e.what());
  });
  yarvel::python::map_error<SceneLoadError>(scene_load, +[](const SceneLoadError& e) {
    return py::make_tuple(e.what());
  });

  py::class_<Engine>(m, "Engine")
      .def(py::init([](const py::object& spec) {
             return std::make_unique<Engine>(common::mapping_argument<Json>(spec));
           }),
           py::arg("spec"))
      .def_property_readonly("info", [](const Engine& e) { return to_python(e.info); })
      .def_property_readonly("solver_fallback", [](const Engine& e) { return e.solver_fallback; })
      .def_property_readonly("solver_name", [](const Engine& e) { return e.solver_name; })
      .def_property_readonly("robots", [](const Engine& e) { return to_python(e.robots); })
      .def_property_readonly("backend", [](const Engine& e) { return to_python(e.backend); })
      .def_property_readonly("policy", [](const Engine& e) { return to_python(e.policy); })
      .def_property_readonly("floating", [](const Engine& e) { return e.floating; })
      .def_property_readonly("objects", [](const Engine& e) { return to_python(e.objects); })
      .def_property_readonly("scene_objects", [](const Engine& e) { return to_python(e.scene_objects); })
      .def_property_readonly("fixtures", [](const Engine& e) { return to_python(e.fixtures); })
      .def_property_readonly("conveyors", [](const Engine& e) { return to_python(e.conveyors); })
      .def_property_readonly("scene", [](const Engine& e) { return to_python(e.scene); })
      .def_property_readonly("scene_spawn", [](const Engine& e) { return to_python(e.scene_spawn); })
      .def_property_readonly("playground", [](const Engine& e) { return e.playground; });
}

}  // namespace yarvel::engine::core
