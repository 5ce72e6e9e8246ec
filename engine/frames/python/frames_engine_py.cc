// The reference frames' part of the yarvel_engine module: stage preparation authors the frames.
#include <pybind11/pybind11.h>

#include "frames/reference_frames.h"

namespace py = pybind11;

namespace yarvel::engine::frames {

void bind(py::module_&) { install_reference_frames(); }

}  // namespace yarvel::engine::frames
