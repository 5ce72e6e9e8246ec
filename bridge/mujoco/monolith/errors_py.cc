// mujoco._errors: FatalError, raised with MuJoCo's own message.
#include <pybind11/pybind11.h>

#include "mujoco_model.h"

namespace py = pybind11;

PYBIND11_MODULE(_errors, m) {
  m.doc() = "MuJoCo's errors.";
  py::register_exception<yarvel::mujoco::FatalError>(m, "FatalError");
}
