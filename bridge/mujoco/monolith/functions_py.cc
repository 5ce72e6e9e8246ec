// mujoco._functions: stepping and resetting.
#include <pybind11/pybind11.h>

#include <string>

#include "base/python_errors.h"
#include "mujoco_model.h"

namespace py = pybind11;
using yarvel::mujoco::Data;
using yarvel::mujoco::Model;

PYBIND11_MODULE(_functions, m) {
  m.doc() = "MuJoCo's simulation functions.";
  yarvel::python::map_error<yarvel::mujoco::ModelMismatch>(PyExc_ValueError);
  yarvel::mujoco::install_error_handlers();
  m.def("mj_versionString", &mj_versionString, "MuJoCo's version text.");
  m.def(
      "mj_step",
      [](const Model& model, Data& data, int nstep) {
        data.check_model(model);
        for (int i = 0; i < nstep; ++i) mj_step(model.get(), data.get());
      },
      py::arg("m"), py::arg("d"), py::arg("nstep") = 1, "Advances the simulation nstep steps.");
  m.def(
      "mj_forward",
      [](const Model& model, Data& data) {
        data.check_model(model);
        mj_forward(model.get(), data.get());
      },
      py::arg("m"), py::arg("d"), "Forward dynamics without integration.");
  m.def(
      "mj_resetData",
      [](const Model& model, Data& data) {
        data.check_model(model);
        mj_resetData(model.get(), data.get());
      },
      py::arg("m"), py::arg("d"), "Resets the data to the model's defaults.");
  m.def(
      "mj_resetDataKeyframe",
      [](const Model& model, Data& data, int key) {
        data.check_model(model);
        // MuJoCo resets to the defaults without a word for a key it does not have.
        int count = model.get()->nkey;
        if (key < 0 || key >= count) {
          throw py::value_error("keyframe " + std::to_string(key) +
                                " is out of range (the model has " + std::to_string(count) + ")");
        }
        mj_resetDataKeyframe(model.get(), data.get(), key);
      },
      py::arg("m"), py::arg("d"), py::arg("key"), "Resets the data to a keyframe.");
}
