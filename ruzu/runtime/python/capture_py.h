// Graph capture of ruzu._src.context: Graph, capture_begin/end/pause/resume/launch, conditional
// and loop capture, saving and loading graphs, and the ScopedCapture guard; kernel modules and
// their executables.
#pragma once

#include <pybind11/pybind11.h>

namespace rz::python {

void bind_capture(pybind11::module_& m);

}  // namespace rz::python
