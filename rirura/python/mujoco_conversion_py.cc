// Python face of the MuJoCo conversion: the conversion record with its index maps, and the
// conversion errors (rirura.solvers.MuJoCoConversionError, a ValueError; its subclass
// MuJoCoConversionUnsupported also is a NotImplementedError; MuJoCoCompileError).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "base/python_errors.h"
#include "rirura/solvers/mujoco/errors.h"
#include "rirura/solvers/mujoco/mjcf_conversion.h"

namespace py = pybind11;

namespace rirura {

void bind_mujoco_conversion(py::module_& m) {
  const std::string module = py::str(m.attr("__name__"));
  PyObject* conversion = PyErr_NewException((module + ".MuJoCoConversionError").c_str(),
                                            PyExc_ValueError, nullptr);
  const py::tuple unsupported_bases =
      py::make_tuple(py::handle(conversion), py::handle(PyExc_NotImplementedError));
  PyObject* unsupported = PyErr_NewException((module + ".MuJoCoConversionUnsupported").c_str(),
                                             unsupported_bases.ptr(), nullptr);
  PyObject* compile =
      PyErr_NewException((module + ".MuJoCoCompileError").c_str(), conversion, nullptr);
  m.attr("MuJoCoConversionError") = py::handle(conversion);
  m.attr("MuJoCoConversionUnsupported") = py::handle(unsupported);
  m.attr("MuJoCoCompileError") = py::handle(compile);
  yarvel::python::map_error<MuJoCoConversionError>(conversion);
  yarvel::python::map_error<MuJoCoConversionUnsupported>(unsupported);
  yarvel::python::map_error<MuJoCoCompileError>(compile);

  py::class_<MjcfConversion> c(m, "MjcfConversion");
  c.def_readonly("xml", &MjcfConversion::xml)
#define RIRURA_CONVERSION_FIELD(name) .def_readonly(#name, &MjcfConversion::name)
      RIRURA_CONVERSION_FIELD(mjc_body_to_rirura)
      RIRURA_CONVERSION_FIELD(mjc_geom_to_rirura_shape)
      RIRURA_CONVERSION_FIELD(mjc_site_to_rirura_shape)
      RIRURA_CONVERSION_FIELD(mjc_jnt_to_rirura_jnt)
      RIRURA_CONVERSION_FIELD(mjc_jnt_to_rirura_dof)
      RIRURA_CONVERSION_FIELD(mjc_dof_to_rirura_dof)
      RIRURA_CONVERSION_FIELD(rirura_dof_to_body)
      RIRURA_CONVERSION_FIELD(rirura_shape_to_mjc_geom)
      RIRURA_CONVERSION_FIELD(rirura_body_to_mjc_body)
      RIRURA_CONVERSION_FIELD(rirura_joint_to_mjc_jnt)
      RIRURA_CONVERSION_FIELD(mjc_actuator_to_rirura_idx)
      RIRURA_CONVERSION_FIELD(mjc_actuator_ctrl_source)
      RIRURA_CONVERSION_FIELD(mjc_actuator_to_rirura_actuator)
      RIRURA_CONVERSION_FIELD(mjc_tendon_to_rirura_tendon)
      RIRURA_CONVERSION_FIELD(mjc_eq_to_rirura_eq)
      RIRURA_CONVERSION_FIELD(mjc_eq_to_rirura_jnt)
      RIRURA_CONVERSION_FIELD(mjc_eq_to_rirura_mimic)
      RIRURA_CONVERSION_FIELD(mjc_eq_to_rirura_joint_mimic)
      RIRURA_CONVERSION_FIELD(jnt_connect_hinge_side)
      RIRURA_CONVERSION_FIELD(mjc_pair_to_rirura_pair)
      RIRURA_CONVERSION_FIELD(mjc_mocap_to_rirura_body)
      RIRURA_CONVERSION_FIELD(mjc_mocap_to_rirura_jnt)
      RIRURA_CONVERSION_FIELD(kinematic_mocap_root_joints)
      RIRURA_CONVERSION_FIELD(compiled_mesh_shapes)
      RIRURA_CONVERSION_FIELD(hfield_shapes)
      RIRURA_CONVERSION_FIELD(hfield_offsets)
      RIRURA_CONVERSION_FIELD(loop_joints)
      RIRURA_CONVERSION_FIELD(loop_coord_count)
      RIRURA_CONVERSION_FIELD(warnings);
#undef RIRURA_CONVERSION_FIELD
}

}  // namespace rirura
