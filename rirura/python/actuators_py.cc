// rirura._src.actuators._real, .drives.base and .clamping.base: the actuator scalar type and the
// base classes Python drives and clamps derive from. One source, three modules (the module name
// picks which one is bound).
#include <pybind11/pybind11.h>

#include "rirura/actuators/clamping_base.h"
#include "rirura/actuators/drive_base.h"
#include "rirura/actuators/precision.h"

namespace py = pybind11;

namespace rirura {
namespace {

py::object scalar_type(const rz::DType& dtype) {
  return py::module_::import("ruzu").attr(dtype.name.c_str());
}

// Python subclasses name themselves in the bases' messages.
struct PyDriveBase : DriveBase {
  std::string type_name() const override {
    py::gil_scoped_acquire gil;
    return py::str(
               py::type::handle_of(py::cast(static_cast<const DriveBase*>(this))).attr("__name__"))
        .cast<std::string>();
  }
};

struct PyClampingBase : ClampingBase {
  std::string type_name() const override {
    py::gil_scoped_acquire gil;
    return py::str(py::type::handle_of(py::cast(static_cast<const ClampingBase*>(this)))
                       .attr("__name__"))
        .cast<std::string>();
  }
};

// resolve_arguments as a class method that names the class it is called on.
template <class Base, class Cls>
void unresolved_class_method(Cls& cls) {
  const py::cpp_function resolve(
      [](const py::object& klass, const py::object&) -> py::object {
        const std::string name = py::str(klass.attr("__name__")).cast<std::string>();
        Base::base_class(name)->resolve_arguments({});
        return py::none();
      },
      py::arg("cls"), py::arg("args"));
  cls.attr("resolve_arguments") =
      py::reinterpret_steal<py::object>(PyClassMethod_New(resolve.ptr()));
}

void bind_real(py::module_& m) {
  m.def("_implicit_real", [] { return scalar_type(implicit_real()); });
  m.attr("_REAL") = scalar_type(actuator_real());
}

void bind_drive_base(py::module_& m) {
  m.attr("_REAL") = scalar_type(actuator_real());
  py::class_<DriveBase, PyDriveBase> cls(m, "DriveBase");
  cls.def(py::init<>());
  py::class_<DriveBase::State>(cls, "State")
      .def(py::init<>())
      .def(
          "reset", [](DriveBase::State& s, const py::object&) { s.reset(); },
          py::arg("mask") = py::none());
  cls.attr("SHARED_PARAMS") = py::set();
  cls.attr("custom_inputs") = py::tuple();
  cls.attr("evaluate_force") = py::none();
  unresolved_class_method<DriveBase>(cls);
  cls.def(
         "finalize", [](DriveBase&, const py::object&, int) {}, py::arg("device"),
         py::arg("num_actuators"))
      .def("compute",
           [](DriveBase& self, const py::args&, const py::kwargs&) {
             rz::array_base forces;
             self.compute({}, forces, nullptr, 0.0);
           })
      .def("bind_params", [](DriveBase&) { return py::none(); })
      .def("prepare_implicit", [](DriveBase&, const py::args&, const py::kwargs&) {})
      .def("is_stateful", [](const DriveBase& self) { return self.is_stateful(); })
      .def("is_graphable", [](const DriveBase& self) { return self.is_graphable(); })
      .def(
          "state", [](DriveBase&, int, const py::object&) { return py::none(); },
          py::arg("num_actuators"), py::arg("device"))
      .def(
          "update_state", [](DriveBase&, const py::object&, const py::object&) {},
          py::arg("current_state"), py::arg("next_state"));
}

void bind_clamping_base(py::module_& m) {
  m.attr("_REAL") = scalar_type(actuator_real());
  py::class_<ClampingBase, PyClampingBase> cls(m, "ClampingBase");
  cls.def(py::init<>());
  cls.attr("SHARED_PARAMS") = py::set();
  cls.attr("evaluate_clamp") = py::none();
  unresolved_class_method<ClampingBase>(cls);
  cls.def(
         "finalize", [](ClampingBase&, const py::object&, int) {}, py::arg("device"),
         py::arg("num_actuators"))
      .def("param_width", [](const ClampingBase& self) { return self.param_width(); })
      .def(
          "bind_params", [](ClampingBase& self, const py::object&) { self.bind_params({}); },
          py::arg("block"))
      .def(
          "modify_forces",
          [](ClampingBase& self, const py::object&, const py::object&, const py::object&,
             const py::object&, const py::object&, const py::object&, const py::object&) {
            rz::array_base none;
            self.modify_forces(none, none, none, none, {}, {});
          },
          py::arg("src_forces"), py::arg("dst_forces"), py::arg("positions"), py::arg("velocities"),
          py::arg("pos_indices"), py::arg("vel_indices"), py::arg("device") = py::none());
}

}  // namespace
}  // namespace rirura

PYBIND11_MODULE(RIRURA_ACTUATOR_MODULE, m) {
  py::module_::import("ruzu._src.context");  // the runtime's error translations
  const std::string name = py::str(m.attr("__name__")).cast<std::string>();
  m.attr("__test__") = py::dict();
  if (name.ends_with("._real")) {
    rirura::bind_real(m);
  } else if (name.ends_with("drives.base")) {
    rirura::bind_drive_base(m);
  } else {
    rirura::bind_clamping_base(m);
  }
}
