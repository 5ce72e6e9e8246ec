// Devices of ruzu._src.context: the Device class, device lookup, the default device and
// synchronisation; streams and events; registered OpenGL buffers; the runtime object, its
// initialisation, version queries and reports.
#pragma once

#include <pybind11/pybind11.h>

#include "ruzu/device.h"

namespace rz::python {

// The device a Python argument names: None for the default device, a Device, or an alias.
const rz::Device& resolve_device(const pybind11::object& device);

// Binds everything above.
void bind_devices(pybind11::module_& m);

}  // namespace rz::python
