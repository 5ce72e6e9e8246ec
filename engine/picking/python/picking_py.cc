// yarvel_picking: pickable links, view rays and the pick commands.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "base/python_errors.h"
#include "common/json_py.h"
#include "picking/picking.h"

namespace py = pybind11;
namespace pk = yarvel::engine::picking;
using yarvel::engine::common::to_json;
using yarvel::engine::common::to_python;

namespace {

// The ray keys as lists of numbers, as NumPy's float conversion would read them.
pk::Json ray_keys(const py::object& arg) {
  pk::Json out = pk::Json::object();
  for (const char* key : {"origin", "direction"}) {
    py::object value;
    try {
      value = arg[key];
      const py::object floats = py::module_::import("numpy").attr("asarray")(value, "float64");
      out[key] = to_json<pk::Json>(floats.attr("tolist")());
    } catch (const py::error_already_set& e) {
      if (!e.matches(PyExc_KeyError) && !e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
    }
  }
  return out;
}

}  // namespace

PYBIND11_MODULE(yarvel_picking, m) {
  m.doc() = "Pickable links, picking rays and the pick commands.";
  py::module_::import("rirura");  // the builder type
  yarvel::python::map_error<pk::RayError>(PyExc_ValueError);
  yarvel::python::map_error<pk::MissingKey>(PyExc_KeyError);

  m.def("movable_links", [](const rirura::ModelBuilder& builder, const py::iterable& candidates) {
    std::vector<int64_t> bodies;
    for (const py::handle c : candidates) bodies.push_back(py::int_(py::reinterpret_borrow<py::object>(c)).cast<int64_t>());
    return pk::movable_links(builder, bodies);
  }, py::arg("builder"), py::arg("candidates"));

  m.def("ray", [](const py::object& arg) {
    const auto [origin, direction] = pk::ray(ray_keys(arg));
    const py::module_ rz = py::module_::import("ruzu");
    return py::make_tuple(rz.attr("vec3")(origin[0], origin[1], origin[2]),
                          rz.attr("vec3")(direction[0], direction[1], direction[2]));
  }, py::arg("arg"));

  // Worlds have no picking object (see the header), so every pick command replies inactive.
  m.def("control", [](const py::object& engine, const py::object& arg) {
    const py::object sim = engine.attr("sim");  // a world without one is no engine
    return to_python(pk::control(to_json<pk::Json>(py::dict(arg))));
  }, py::arg("engine"), py::arg("arg"));

  m.def("create", [](const py::object&, const py::object&) { return py::none(); }, py::arg("model"),
        py::arg("bodies"));
}
