// The Engine and the engine core's error kinds on the yarvel_engine module.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "base/python_errors.h"
#include "common/json_py.h"
#include "core/build_admission.h"
#include "core/corner_layout.h"
#include "core/engine.h"
#include "core/errors.h"
#include "core/memory_guard.h"
#include "core/tangents.h"
#include "core/texture_maps.h"

namespace py = pybind11;

namespace yarvel::engine::core {

namespace {

using common::to_python;

// Rows of `width` reals from an array of any real type and shape.
template <size_t width>
std::vector<std::array<double, width>> rows_of(const py::handle& value) {
  // The flat reads further down rely on c_style, which gives one contiguous row-major block, and
  // forcecast lets integer or single-precision input through as doubles. When conversion fails,
  // ensure returns an empty handle instead of throwing, so the test that follows has to check for
  // it.
  const auto arr = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(value);
  // The test looks at the total size, not the shape. With a width of 3, a flat array of 12 values
  // and a 4x3 array both give 4 rows, while 10 values leave a remainder of 1 and are refused.
  if (!arr || arr.size() % py::ssize_t(width))
    throw py::value_error("an array of rows of " + std::to_string(width) + " values was expected");
  std::vector<std::array<double, width>> out(size_t(arr.size()) / width);
  std::copy(arr.data(), arr.data() + arr.size(), out.front().data());
  return out;
}

// Copies the rows into a new NumPy array, so the result doesn't depend on the vector's lifetime.
// The shape stays (n, 3) even for n = 0, which lets Python code index columns without a special
// case.
py::array_t<float> float_rows(const std::vector<Vec3f>& rows) {
  py::array_t<float> out({py::ssize_t(rows.size()), py::ssize_t(3)});
  // front() of an empty vector is undefined, hence the guard. The copy treats the vector as one
  // run of 3 * n floats: 2 rows give 6 values.
  if (!rows.empty()) std::copy(rows.front().data(), rows.front().data() + 3 * rows.size(), out.mutable_data());
  return out;
}

// Called from bind once the error kinds are mapped, so a failure thrown by one of these helpers
// reaches Python as its mapped type.
void bind_build_helpers(py::module_& m) {
  m.def("_corner_layout", [](const py::object& a, size_t nv, size_t nc) {
    // Just the length of `a` and whether it is None reach the layout function; its elements aren't
    // read. An object without a length raises Python's own TypeError from py::len.
    return _corner_layout(a.is_none() ? std::nullopt : std::optional<size_t>(py::len(a)), nv, nc);
  }, py::arg("a"), py::arg("nv"), py::arg("nc"));
  m.def("_tangents", [](const py::object& v, const py::object& n, const py::object& uv, const py::object& f) {
    // Indices of another integer width are cast to int32, and any shape is flattened in row-major
    // order, so an (m, 3) face array and its flat form give the same index list.
    const auto idx = py::array_t<int32_t, py::array::c_style | py::array::forcecast>::ensure(f);
    if (!idx) throw py::value_error("an index array was expected");
    const auto [t, b] = _tangents(rows_of<3>(v), rows_of<3>(n), rows_of<2>(uv),
                                  std::vector<int32_t>(idx.data(), idx.data() + idx.size()));
    return py::make_tuple(float_rows(t), float_rows(b));
  }, py::arg("v"), py::arg("n"), py::arg("uv"), py::arg("f"));
  py::list inputs;
  // Gives Python a tuple of (input, name) pairs in the table's own order, with both texts copied
  // into Python strings.
  for (const auto& [input, name] : _MAP_INPUTS) inputs.append(py::make_tuple(std::string(input), std::string(name)));
  m.attr("_MAP_INPUTS") = py::tuple(inputs);
  m.def("_allows_featherstone_fallback", [](const py::object& spec) {
    return _allows_featherstone_fallback(common::mapping_argument<Json>(spec));
  }, py::arg("spec"));
  m.def("_check_shape_budget", &_check_shape_budget, py::arg("b"));
  m.def("_available_memory_mb", &_available_memory_mb);
  // A guard around heavy work done from Python; the watcher's stop reaches only the engine's own
  // long steps, so on leaving the work's own failure always passes.
  py::class_<MemoryGuard>(m, "_MemoryGuard")
      .def(py::init<std::string>(), py::arg("what"))
      .def_property_readonly("what", &MemoryGuard::what)
      .def_property_readonly("tripped", &MemoryGuard::tripped)
      .def("__enter__", [](MemoryGuard& g) -> MemoryGuard& { g.enter(); return g; }, py::return_value_policy::reference)
      .def("__exit__", [](MemoryGuard& g, const py::object&, const py::object&, const py::object&) {
        // The null argument means the guard isn't told of the Python exception, if there is one.
        // Returning false then makes Python raise that exception again after the with block.
        g.exit(nullptr);
        return false;
      });
}

}  // namespace

// Has to run before bind_engine_run, which looks up the Engine class registered here and adds to
// it. Inside, the error kinds come first, then the helpers and the class that can throw them.
void bind(py::module_& m) {
  // Both kinds are ValueErrors; SceneLoadError also carries its record as `details`.
  py::object value_error = py::reinterpret_borrow<py::object>(PyExc_ValueError);
  // PyErr_NewException returns a new reference, so it is stolen; borrowing it would leak one
  // count. PyExc_ValueError belongs to the interpreter and is therefore borrowed above.
  py::object resource_limit = py::reinterpret_steal<py::object>(
      PyErr_NewException("yarvel_engine.ResourceLimitError", value_error.ptr(), nullptr));
  py::object scene_load = py::reinterpret_steal<py::object>(
      PyErr_NewException("yarvel_engine.SceneLoadError", value_error.ptr(), nullptr));
  m.attr("ResourceLimitError") = resource_limit;
  m.attr("SceneLoadError") = scene_load;
  // A bare error becomes an exception with empty args; otherwise its message is the single
  // argument.
  yarvel::python::map_error<ResourceLimitError>(resource_limit, +[](const ResourceLimitError& e) {
    return e.bare() ? py::tuple() : py::make_tuple(e.what());
  });
  yarvel::python::map_error<InvalidSpec>(PyExc_ValueError);
  yarvel::python::map_error<SpecTypeError>(PyExc_TypeError);
  // The one-element tuple matters: it leaves `spec` at None, so the __init__ installed below takes
  // its text branch and does not explain the failure a second time. The last function hands over
  // the stored cause, such as the one build_with_fallback sets.
  yarvel::python::map_error<SceneLoadError>(
      scene_load, +[](const SceneLoadError& e) { return py::make_tuple(e.what()); },
      +[](const SceneLoadError& e) { return e.cause(); });
  // SceneLoadError(error, spec, builder=None) explains a failure as the engine does; raised by the
  // engine it is made from its own text. Either way `details` holds the record.
  scene_load.attr("__init__") = py::cpp_function(
      [](py::handle self, const py::object& error, const py::object& spec, const py::object& builder) {
        Json details;
        std::string text;
        // A string without a spec is taken as finished engine text. Any other combination is
        // treated as an original Python exception that still has to be explained.
        if (spec.is_none() && py::isinstance<py::str>(error)) {
          text = error.cast<std::string>();
          // The record is the JSON after the marker, which is 13 characters long with its trailing
          // space. From 'failed [scene_load] {"a":1}' the details become {"a":1}, while the text
          // keeps the whole string. Without a marker the details are null, and the false argument
          // stops malformed JSON from throwing.
          const auto marker = text.find("[scene_load] ");
          details = marker == std::string::npos ? Json() : Json::parse(text.substr(marker + 13), nullptr, false);
        } else {
          const auto* b = builder.is_none() ? nullptr : builder.cast<const rirura::ModelBuilder*>();
          details = SceneLoadError::explain(py::str(py::type::of(error).attr("__name__")).cast<std::string>(),
                                            py::str(error).cast<std::string>(), common::mapping_argument<Json>(spec), b);
          text = SceneLoadError::text_of(details);
        }
        // Python's exception constructor has already stored the raw arguments in args. Calling the
        // base __init__ with the text replaces them, so str() shows the message and not a tuple of
        // error, spec and builder.
        py::reinterpret_borrow<py::object>(PyExc_ValueError).attr("__init__")(self, text);
        self.attr("details") = to_python(details);
      },
      py::is_method(scene_load), py::arg("error"), py::arg("spec") = py::none(), py::arg("builder") = py::none());

  bind_build_helpers(m);

  // Shared ownership: the engine registry hands Python the same object it holds.
  py::class_<Engine, std::shared_ptr<Engine>>(m, "Engine")
      .def(py::init([](const py::object& spec) {
             return std::make_shared<Engine>(common::mapping_argument<Json>(spec));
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
