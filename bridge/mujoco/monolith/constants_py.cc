// mujoco._constants: MuJoCo's numeric constants.
#include <mujoco/mujoco.h>
#include <pybind11/pybind11.h>

PYBIND11_MODULE(_constants, m) {
  m.doc() = "MuJoCo's numeric constants.";
  m.attr("mjPI") = mjPI;
  m.attr("mjMINVAL") = mjMINVAL;
  m.attr("mjMAXVAL") = mjMAXVAL;
}
