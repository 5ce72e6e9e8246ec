// Stepping, reset, the state report, render meshes, grip setting and the physical-change report
// on yarvel_engine.Engine, with the constants they use.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "common/json_py.h"
#include "core/contact_guards.h"
#include "core/engine.h"
#include "core/height_scan_colliders.h"
#include "core/mesh_material.h"
#include "core/physical_changes.h"
#include "core/render_mesh_blob.h"

namespace py = pybind11;

namespace yarvel::engine::core {

namespace {

using common::to_python;

// Gives the engine a Json value of its own, so nothing it does to the argument reaches the
// caller's Python object.
Json json_argument(const py::handle& value) { return common::to_json<Json>(value); }

// The "free_q" key exists only when the guard holds a value for it, so Python code has to test for
// the key and not for None.
py::object guard_record(const ContactGuard& g) {
  py::dict out;
  out["group"] = g.group;
  out["robot"] = g.robot;
  out["bodies"] = g.bodies;
  out["limit"] = g.limit;
  out["tripped"] = to_python(g.tripped);
  if (g.free_q) out["free_q"] = *g.free_q;
  return out;
}

}  // namespace

// Adds to the module and to the Engine class already on it, so bind must have run on the same
// module first.
void bind_engine_run(py::module_& m) {
  m.attr("CONTACT_GUARD_PAYLOADS") = CONTACT_GUARD_PAYLOADS;
  m.attr("CONTACT_GUARD_MIN") = CONTACT_GUARD_MIN;
  m.attr("CONTACT_GUARD_FREE") = CONTACT_GUARD_FREE;
  py::dict cal_model;
  for (const auto& [name, kind] : CAL_MODEL) cal_model[py::str(std::string(name))] = std::string(kind);
  m.attr("CAL_MODEL") = cal_model;
  // The names are gathered in lists, whose length needn't be known beforehand, and then frozen
  // into tuples so that Python code can't edit these constants in place. The string views are
  // copied into Python strings.
  py::list cal_mj, image_exts;
  for (std::string_view name : CAL_MJ) cal_mj.append(std::string(name));
  for (std::string_view ext : IMAGE_EXTS) image_exts.append(std::string(ext));
  m.attr("CAL_MJ") = py::tuple(cal_mj);
  m.attr("_IMAGE_EXTS") = py::tuple(image_exts);
  m.def("_texture_file", &_texture_file, py::arg("path"));

  // Reopens the registered class so more methods can be added to it. reinterpret_borrow checks
  // nothing: the type and the shared_ptr holder must match those given when bind registered
  // Engine. If Engine isn't on the module yet, using the attribute raises an AttributeError.
  auto engine = py::reinterpret_borrow<py::class_<Engine, std::shared_ptr<Engine>>>(m.attr("Engine"));
  // These three are set on the class itself, so Python can read them without building an engine.
  engine.attr("MESH_MAGIC") = MESH_MAGIC;
  engine.attr("MESH_VERSION") = MESH_VERSION;
  engine.attr("SCAN_MAX_EXTENT") = SCAN_MAX_EXTENT;
  engine
      .def("step", &Engine::step, py::arg("periods") = 1)
      .def("reset",
           [](Engine& e, std::optional<int64_t> robot) -> py::object {
             // Without an argument, `robot` arrives as nullopt and reset decides what that covers.
             // An empty result becomes None, which keeps "no placement" apart from an empty
             // placement record.
             const std::optional<Json> placement = e.reset(robot);
             return placement ? to_python(*placement) : py::none();
           },
           py::arg("robot") = py::none())
      .def("state", [](const Engine& e) { return to_python(e.state()); })
      .def("mesh", [](const Engine& e, int64_t i) { return py::bytes(e.mesh(i)); }, py::arg("i"))
      .def("set_grip", [](Engine& e, const py::object& a) { return to_python(e.set_grip(json_argument(a))); },
           py::arg("a"))
      .def("physical_changes", &Engine::physical_changes)
      .def("all_objects", [](const Engine& e) { return to_python(e.all_objects()); })
      .def("_object_shapes", &Engine::_object_shapes, py::arg("i"))
      .def("_prismatic_names", [](const Engine& e, const py::object& r) { return e._prismatic_names(json_argument(r)); },
           py::arg("r"))
      .def("_robot_info",
           [](const Engine& e, const py::object& r, const py::object& restored) {
             // Both arguments are converted before the call, so a value that can't be expressed as
             // Json fails here and not inside the engine.
             return to_python(e._robot_info(json_argument(r), json_argument(restored)));
           },
           py::arg("r"), py::arg("restored"))
      .def("_visuals", [](Engine& e) { return to_python(e._visuals()); })
      .def("_has_visual_meshes", &Engine::_has_visual_meshes, py::arg("body"))
      .def_property_readonly("guards",
                             [](const Engine& e) {
                               // A new list of new dicts is built on each read. Adding or removing
                               // entries in Python leaves the engine's guards as they are, and a
                               // list kept from earlier doesn't show a later trip.
                               py::list out;
                               for (const ContactGuard& g : e.guards) out.append(guard_record(g));
                               return out;
                             })
      .def_property_readonly("height_scan_colliders", [](const Engine& e) { return to_python(e.height_scan_colliders); });
}

}  // namespace yarvel::engine::core
