// mujoco._structs: MjModel and MjData, with the data's state as writable NumPy views.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "base/python_errors.h"
#include "mujoco_model.h"

namespace py = pybind11;
using yarvel::mujoco::Data;
using yarvel::mujoco::Model;

namespace {

// One state array of mjData: its address and its shape for the data's model.
struct StateField {
  const char* name;
  mjtNum* mjData::*array;
  int mjModel::*rows;
  py::ssize_t columns;
};

constexpr StateField kStateFields[] = {{"qpos", &mjData::qpos, &mjModel::nq, 1},
                                       {"qvel", &mjData::qvel, &mjModel::nv, 1},
                                       {"ctrl", &mjData::ctrl, &mjModel::nu, 1},
                                       {"xpos", &mjData::xpos, &mjModel::nbody, 3},
                                       {"xquat", &mjData::xquat, &mjModel::nbody, 4}};

std::vector<py::ssize_t> field_shape(const StateField& field, const Data& data) {
  py::ssize_t rows = data.model()->get()->*field.rows;
  if (field.columns == 1) return {rows};
  return {rows, field.columns};
}

// A view into the data's memory that keeps the Python MjData alive.
py::array_t<mjtNum> field_view(const StateField& field, py::object self) {
  const Data& data = self.cast<const Data&>();
  return py::array_t<mjtNum>(field_shape(field, data), data.get()->*field.array, self);
}

void assign_field(const StateField& field, py::object self, py::object values) {
  py::array_t<mjtNum> view = field_view(field, self);
  py::array_t<mjtNum> source = py::array_t<mjtNum, py::array::forcecast>::ensure(values);
  if (!source) throw py::type_error(std::string(field.name) + " takes an array of numbers");
  py::module_::import("numpy").attr("copyto")(view, source);
}

void bind_model(py::module_& m) {
  py::class_<Model, std::shared_ptr<Model>>(m, "MjModel", "A compiled MuJoCo model.")
      .def_static("from_xml_path", &Model::from_xml_path, py::arg("filename"),
                  "Loads an MJCF model from a file.")
      .def_static("from_xml_string", &Model::from_xml_string, py::arg("xml"),
                  "Loads an MJCF model from its text.")
      .def_property_readonly("nq", [](const Model& model) { return model.get()->nq; })
      .def_property_readonly("nv", [](const Model& model) { return model.get()->nv; })
      .def_property_readonly("nu", [](const Model& model) { return model.get()->nu; })
      .def_property_readonly("nbody", [](const Model& model) { return model.get()->nbody; })
      .def_property_readonly("nkey", [](const Model& model) { return model.get()->nkey; });
}

void bind_data(py::module_& m) {
  py::class_<Data> data(m, "MjData", "Simulation state of one MjModel.");
  data.def(py::init<std::shared_ptr<Model>>(), py::arg("model"))
      .def_property(
          "time", [](const Data& d) { return d.get()->time; },
          [](Data& d, mjtNum time) { d.get()->time = time; })
      .def_property_readonly("ncon", [](const Data& d) { return d.get()->ncon; });
  for (const StateField& field : kStateFields) {
    data.def_property(
        field.name, [&field](py::object self) { return field_view(field, self); },
        [&field](py::object self, py::object values) { assign_field(field, self, values); });
  }
}

}  // namespace

PYBIND11_MODULE(_structs, m) {
  m.doc() = "MuJoCo model and data.";
  yarvel::mujoco::install_error_handlers();
  py::module_::import("mujoco._errors");
  yarvel::python::map_error<yarvel::mujoco::ModelLoadError>(PyExc_ValueError);
  bind_model(m);
  bind_data(m);
}
