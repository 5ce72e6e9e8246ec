// setup(log_path): the engine log. Standard output and error become tees into the log, and a
// fatal fault dumps every thread's stack into it.
#pragma once

#include <pybind11/pybind11.h>

namespace yarvel::bridge {

void setup(pybind11::module_ bridge, pybind11::object log_path);

}  // namespace yarvel::bridge
