/*
 * Exposes the runtime's devices to Python as non-owning wrappers, next to module functions that
 * look up, select and synchronize them. Python arguments that name a device go through
 * resolve_device, which turns them into a reference to a runtime device before the runtime is
 * called.
 */
#include "devices_py.h"

#include <pybind11/stl.h>

#include <string>

#include "ruzu/ruzu.h"

namespace py = pybind11;

namespace ruzu_py {

// Accepts None, a Device or a string, tested in that order, so each cast runs only on a type
// already checked. The result is a reference, never a copy, which keeps the address comparison in
// __eq__ meaningful.
const rz::Device& resolve_device(const py::object& device) {
  if (device.is_none()) return rz::get_device();
  if (py::isinstance<rz::Device>(device)) return device.cast<const rz::Device&>();
  if (py::isinstance<py::str>(device)) return rz::get_device(device.cast<std::string>());
  // py::str applies Python's str(), so passing 3 reports "Invalid device identifier: 3".
  throw rz::ValueError("Invalid device identifier: " + py::str(device).cast<std::string>());
}

void bind_devices(py::module_& m) {
  // Devices live as long as the runtime; Python holds references only.
  py::class_<rz::Device, std::unique_ptr<rz::Device, py::nodelete>>(m, "Device")
      .def_property_readonly("alias", &rz::Device::alias)
      .def_property_readonly("name", &rz::Device::name)
      .def_property_readonly("is_cpu", &rz::Device::is_cpu)
      .def_property_readonly("is_metal", &rz::Device::is_metal)
      .def_property_readonly("is_cuda", &rz::Device::is_cuda)
      .def_property_readonly("metal_ordinal", &rz::Device::metal_ordinal)
      .def_property_readonly("sm_count", &rz::Device::sm_count)
      .def_property_readonly("has_context", &rz::Device::has_context)
      .def_property_readonly("is_capturing", &rz::Device::is_capturing)
      .def_property_readonly("total_memory", &rz::Device::total_memory)
      .def_property_readonly("free_memory", &rz::Device::free_memory)
      .def("synchronize", &rz::Device::synchronize)
      .def("__str__", &rz::Device::alias)
      .def("__repr__", [](const rz::Device& d) { return "'" + d.alias() + "'"; })
      .def("__hash__", [](const rz::Device& d) { return std::hash<std::string>()(d.alias()); })
      .def("__eq__", [](const rz::Device& d, const py::object& other) {
        // Matches the exact alias without a device lookup, so an unknown name compares false
        // instead of raising.
        if (py::isinstance<py::str>(other)) return d.alias() == other.cast<std::string>();
        if (py::isinstance<rz::Device>(other)) return &d == &other.cast<const rz::Device&>();
        return false;
      });

  // The reference policy stops pybind11 from copying the device or taking ownership of it.
  m.def(
      "get_device", [](py::object ident) -> const rz::Device& { return resolve_device(ident); },
      py::arg("ident") = py::none(), py::return_value_policy::reference);
  m.def("get_devices", &rz::get_devices, py::return_value_policy::reference);
  m.def("get_preferred_device", &rz::get_preferred_device, py::return_value_policy::reference);
  // ident has no default, yet an explicit None is accepted and selects whatever rz::get_device()
  // returns.
  m.def(
      "set_device",
      [](py::object ident) { rz::runtime().set_default_device(resolve_device(ident)); },
      py::arg("ident"));
  // Releases the GIL during the call so other Python threads can run while this one waits.
  m.def("synchronize", &rz::synchronize, py::call_guard<py::gil_scoped_release>());
  m.def(
      "synchronize_device", [](py::object device) { resolve_device(device).synchronize(); },
      py::arg("device") = py::none());
  m.def("_startup_report", [] { return rz::runtime().greeting(); });

  // The init lambda's new object passes to pybind11, which deletes it with its Python wrapper.
  py::class_<rz::ScopedDevice>(m, "ScopedDevice")
      .def(py::init([](py::object device) { return new rz::ScopedDevice(resolve_device(device)); }),
           py::arg("device"))
      .def(
          "__enter__", [](rz::ScopedDevice& s) -> const rz::Device& { return s.device(); },
          py::return_value_policy::reference)
      .def("__exit__", [](rz::ScopedDevice&, py::args) {});
}

}  // namespace ruzu_py
