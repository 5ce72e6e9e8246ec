// yarvel_reference_frames: robot tool and camera frames.

#include <pybind11/pybind11.h>

#include "base/python_errors.h"
#include "common/json_py.h"
#include "frames/reference_frames.h"
#include "import/stage_handle.h"

namespace py = pybind11;
namespace fr = yarvel::engine::frames;
using yarvel::engine::common::to_json;
using yarvel::engine::common::to_python;

PYBIND11_MODULE(yarvel_reference_frames, m) {
  m.doc() = "Robot tool-centre-point and camera frames.";
  // Both imports register C++ types that the functions below take as arguments; without them
  // pybind11 cannot convert a builder or a stage handle and raises TypeError.
  py::module_::import("rirura");         // the builder type
  py::module_::import("yarvel_import");  // the stage handle type
  yarvel::python::map_error<fr::FrameError>(PyExc_ValueError);
  yarvel::python::map_error<fr::MissingKey>(PyExc_KeyError);

  m.def("semantic_name", [](const py::object& label) -> py::object {
    // str() is applied first, so a path object works as well as a string.
    const auto name = fr::semantic_name(py::str(label).cast<std::string>());
    return name ? py::object(py::str(*name)) : py::object(py::none());
  }, py::arg("label"));

  m.def("prepare_usd_frames", [](yarvel::engine::import::StageHandle& stage, const py::object& calibrated_frames) {
    // Building a list accepts any iterable, the default empty tuple included, and gives the JSON
    // array that prepare_usd_frames looks for.
    fr::prepare_usd_frames(stage.stage, to_json<fr::Json>(py::list(calibrated_frames)));
  }, py::arg("stage"), py::arg("calibrated_frames") = py::tuple());

  m.def("robot_reference_frames", [](const rirura::ModelBuilder& builder, const py::object& body_range, int site_flag) {
    // Python's own tuple() takes any iterable, so a list will do for the pair. The first body is
    // included and the end is not.
    const py::tuple range = py::tuple(py::module_::import("builtins").attr("tuple")(body_range));
    if (range.size() != 2)
      throw py::value_error("a body range is a pair (first, end), not " + std::to_string(range.size()) + " values");
    return to_python(fr::robot_reference_frames(builder, range[0].cast<int>(), range[1].cast<int>(), site_flag));
  }, py::arg("builder"), py::arg("body_range"), py::arg("site_flag"));
}
