// mujoco._errors: FatalError, raised with MuJoCo's own message.
#include <pybind11/pybind11.h>

#include "base/python_errors.h"
#include "yarvel/mujoco_errors.h"

namespace py = pybind11;

PYBIND11_MODULE(_errors, m) {
  m.doc() = "MuJoCo's errors.";
  static py::exception<yarvel::mujoco::FatalError> fatal(m, "FatalError");
  yarvel::python::map_error<yarvel::mujoco::FatalError>(fatal);
}
