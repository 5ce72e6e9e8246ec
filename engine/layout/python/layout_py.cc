// yarvel_layout: layout groups, saved layouts put back into a new build, and the snapshot.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "base/python_errors.h"
#include "common/json_py.h"
#include "core/engine.h"
#include "core/solver_sim.h"
#include "layout/layout_groups.h"
#include "layout/layout_restore.h"
#include "layout/layout_snapshot.h"

namespace py = pybind11;
namespace ly = yarvel::engine::layout;
using yarvel::engine::common::to_json;
using yarvel::engine::common::to_python;

namespace {

// A missing attribute and one that is None both give the fallback, so the layout code sees an
// empty list rather than null for absent records.
ly::Json attr_json(const py::object& engine, const char* name, ly::Json fallback) {
  if (!py::hasattr(engine, name)) return fallback;
  ly::Json value = to_json<ly::Json>(engine.attr(name));
  return value.is_null() ? fallback : value;
}

// The engine's own records for a built Engine; for any other engine-like object its records,
// read once per call (the builder is the object's own).
struct WorldOf {
  // The LayoutWorld inside holds references: to the engine's own records for a built Engine,
  // otherwise to the Json members of this object. Keep the WorldOf alive while its world is in
  // use, and do not copy it, since a copy's world would still refer to the source's members.
  explicit WorldOf(const py::object& engine) {
    py::module_::import("yarvel_engine");  // the Engine type
    if (py::isinstance<yarvel::engine::core::Engine>(engine)) {
      native = &engine.cast<yarvel::engine::core::Engine&>();
      world.emplace(ly::LayoutWorld{*native->builder, native->robots, native->objects, native->fixtures,
                                    native->scene_spawn});
      return;
    }
    builder_object = engine.attr("builder");
    robots = attr_json(engine, "robots", ly::Json::array());
    objects = attr_json(engine, "objects", ly::Json::array());
    fixtures = attr_json(engine, "fixtures", ly::Json::array());
    scene_spawn = attr_json(engine, "scene_spawn", ly::Json());
    world.emplace(ly::LayoutWorld{builder_object.cast<rirura::ModelBuilder&>(), robots, objects, fixtures, scene_spawn});
  }
  // Stays null for an engine-like object; snapshot chooses its path by this.
  yarvel::engine::core::Engine* native = nullptr;
  py::object builder_object;
  ly::Json robots, objects, fixtures, scene_spawn;
  // Optional because a struct of references can only be made once the records it refers to have
  // been filled in.
  std::optional<ly::LayoutWorld> world;
};

template <class T>
std::vector<T> host(const py::object& array) {
  // Forces a contiguous array of T, converting the element type if needed, so the flat copy below
  // reads the elements in row order.
  const auto a = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(array.attr("numpy")());
  return std::vector<T>(a.data(), a.data() + a.size());
}

}  // namespace

PYBIND11_MODULE(yarvel_layout, m) {
  m.doc() = "Layout groups, layout restore and the layout snapshot.";
  py::module_::import("rirura");  // the builder type
  yarvel::python::map_error<ly::LayoutError>(PyExc_ValueError);
  yarvel::python::map_error<ly::MissingKey>(PyExc_KeyError);

  m.def("groups", [](const py::object& engine) {
    WorldOf w(engine);
    return to_python(ly::groups(*w.world));
  }, py::arg("engine"));
  m.def("asset_scale", [](const py::object& entry) { return ly::asset_scale(to_json<ly::Json>(entry)); },
        py::arg("entry"));
  m.def("has_saved_placement",
        [](const py::object& entry) { return ly::has_saved_placement(to_json<ly::Json>(entry)); }, py::arg("entry"));
  m.def("_indices", [](const rirura::ModelBuilder& builder, const std::vector<int>& joints, bool velocity) {
    return ly::_indices(builder, joints, velocity);
  }, py::arg("builder"), py::arg("joints"), py::arg("velocity") = false);
  m.def("_keys", [](const py::object& engine, const py::object& group, bool velocity) {
    WorldOf w(engine);
    return ly::_keys(*w.world, to_json<ly::Json>(group), velocity);
  }, py::arg("engine"), py::arg("group"), py::arg("velocity") = false);
  m.def("_origin", [](const py::object& engine, const py::object& group, const py::object& poses) {
    WorldOf w(engine);
    std::optional<std::vector<ly::Pose>> rows;
    if (!poses.is_none()) {
      rows.emplace();
      // Poses may come as an N by 7 array or as a flat list, as only the total size is used.
      // Values left over after the last full seven are dropped: 15 numbers give 2 poses.
      const auto a = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(poses);
      for (py::ssize_t i = 0; i + 7 <= a.size(); i += 7) {
        ly::Pose p;
        for (int k = 0; k < 7; ++k) p[size_t(k)] = a.data()[i + k];
        rows->push_back(p);
      }
    }
    const ly::Pose o = ly::_origin(*w.world, to_json<ly::Json>(group), rows ? &*rows : nullptr);
    return py::array_t<double>(7, o.data());
  }, py::arg("engine"), py::arg("group"), py::arg("poses") = py::none());

  // Changes the builder in place for both kinds of engine, as an engine-like object's builder is
  // cast to a reference and not copied.
  m.def("restore", [](const py::object& engine) {
    WorldOf w(engine);
    ly::restore(*w.world);
  }, py::arg("engine"));

  m.def("snapshot", [](const py::object& engine, bool publish, bool include_bounds) -> py::object {
    WorldOf w(engine);
    // Stays empty when a built Engine's simulation is not a SolverSim, and snapshot then gets no
    // body poses or joint values.
    ly::LayoutState state;
    if (w.native) {
      // A built Engine: its current state, and its own information mapping when publishing.
      if (auto* sim = dynamic_cast<yarvel::engine::core::SolverSim*>(w.native->sim.get()))
        state = {sim->s0().body_q.numpy(), sim->s0().joint_q.numpy(), sim->s0().joint_qd.numpy()};
      const ly::Json out = ly::snapshot(*w.world, state, w.native->info, publish, include_bounds);
      // Publishing returns the whole information mapping with the two new entries in it; without
      // publishing only those two entries come back.
      return to_python(publish ? w.native->info : out);
    }
    const py::object s0 = engine.attr("sim").attr("s0");
    const std::vector<float> poses = host<float>(s0.attr("body_q"));
    // body_q arrives flat, seven floats per body: position first, then the quaternion with w last.
    for (size_t i = 0; i + 7 <= poses.size(); i += 7)
      state.body_q.emplace_back(rz::vec3f(poses[i], poses[i + 1], poses[i + 2]),
                                rz::quatf(poses[i + 3], poses[i + 4], poses[i + 5], poses[i + 6]));
    state.joint_q = host<float>(s0.attr("joint_q"));
    state.joint_qd = host<float>(s0.attr("joint_qd"));
    const py::object info = engine.attr("info");
    // This is a converted copy, so the snapshot is told not to publish into it. The two results
    // are then written into the caller's own mapping, which leaves its other entries as the Python
    // objects they were.
    ly::Json previous = to_json<ly::Json>(info);
    const ly::Json out = ly::snapshot(*w.world, state, previous, false, include_bounds);
    if (!publish) return to_python(out);
    info["editable_assets"] = to_python(out["editable_assets"]);
    info["layout_states"] = to_python(out["layout_states"]);
    // The same mapping object the engine holds, not a copy.
    return info;
  }, py::arg("engine"), py::kw_only(), py::arg("publish") = true, py::arg("include_bounds") = true);
}
