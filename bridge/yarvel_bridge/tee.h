// _Tee: a text stream (io.TextIOBase) that copies every write to a primary stream and the log.
#pragma once

#include <pybind11/pybind11.h>

namespace yarvel::bridge {

// Creates the class in `module`'s namespace and returns it.
pybind11::object make_tee_class(pybind11::module_& module);

}  // namespace yarvel::bridge
