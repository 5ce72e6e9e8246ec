// yarvel_native_kernels: bind_kernel and the module and executable records of kernels compiled
// ahead of time.
#include <dlfcn.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <filesystem>

#include "base/python_errors.h"
#include "kernel_binding/bind_kernel.h"
#include "ruzu/errors.h"

namespace py = pybind11;
using namespace yarvel::engine::kernel_binding;

namespace {

bool truth(const py::handle& table, const char* key) { return py::bool_(table[key]); }

KernelSymbols symbols_of(const py::handle& table) {
  KernelSymbols s;
  s.hash = table["hash"].cast<std::string>();
  s.cpu = table["cpu"].cast<std::string>();
  s.backward = truth(table, "backward");
  s.grid_stride = truth(table, "grid_stride");
  s.dim = table["dim"].cast<int32_t>();
  const py::dict d = py::reinterpret_borrow<py::dict>(table);
  if (d.contains("metal")) s.metal = table["metal"].cast<std::string>();
  if (d.contains("metal_backward")) s.metal_backward = truth(table, "metal_backward");
  if (d.contains("uses_tid")) s.uses_tid = truth(table, "uses_tid");
  for (const py::handle pair : table["access"]) {
    const py::tuple p = py::tuple(py::reinterpret_borrow<py::object>(pair));
    if (p.size() != 2) throw rz::InvalidValue("Each access entry must be a (read, write) pair");
    s.access.emplace_back(py::bool_(p[0]), py::bool_(p[1]));
  }
  return s;
}

// The runtime's type text of an annotation: the host's float, int and bool are its 32-bit float,
// 32-bit integer and boolean types.
std::string type_text(const py::handle& annotation) {
  const py::module_ builtins = py::module_::import("builtins");
  if (annotation.is(builtins.attr("float"))) return "float32";
  if (annotation.is(builtins.attr("int"))) return "int32";
  if (annotation.is(builtins.attr("bool"))) return "bool";
  return py::str(annotation);
}

std::vector<ArgumentDecl> arguments_of(const py::handle& arguments) {
  std::vector<ArgumentDecl> out;
  for (const py::handle item : arguments) {
    const py::tuple p = py::tuple(py::reinterpret_borrow<py::object>(item));
    if (p.size() != 2) throw rz::InvalidValue("Each argument must be a (label, annotation) pair");
    out.push_back({p[0].cast<std::string>(), type_text(p[1])});
  }
  return out;
}

const rz::Device& device_of(const py::handle& device) {
  if (py::isinstance<py::str>(device)) {
    return py::module_::import("ruzu").attr("get_device")(device).cast<const rz::Device&>();
  }
  return device.cast<const rz::Device&>();
}

std::string key_of(const py::handle& kernel) { return kernel.attr("key").cast<std::string>(); }

std::optional<int64_t> as_block_dim(const py::handle& block_dim) {
  if (block_dim.is_none()) return std::nullopt;
  return block_dim.cast<int64_t>();
}

py::bytes bytes_of(const rz::ContentHash& h) {
  return py::bytes(reinterpret_cast<const char*>(h.data()), h.size());
}

// The folder beside this module's own library file.
std::string own_folder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&own_folder), &info) == 0 || info.dli_fname == nullptr) {
    return "yarvel_engine_metal";
  }
  return (std::filesystem::path(info.dli_fname).parent_path() / "yarvel_engine_metal").string();
}

}  // namespace

PYBIND11_MODULE(yarvel_native_kernels, m) {
  py::module_::import("ruzu");
  yarvel::python::map_error<rz::RuntimeFailure>(PyExc_RuntimeError);
  yarvel::python::map_error<rz::InvalidValue>(PyExc_ValueError);
  yarvel::python::map_error<rz::NotFound>(PyExc_KeyError);
  set_shader_library_folder(own_folder());

  py::class_<Executable, std::unique_ptr<Executable, py::nodelete>>(m, "_Executable")
      .def_property_readonly("device", &Executable::device, py::return_value_policy::reference)
      .def_property_readonly("block_dim", &Executable::block_dim)
      .def_property_readonly("module_hash",
                             [](const Executable& e) { return bytes_of(e.module_hash()); })
      .def_property_readonly("metal_backward_error", [](const Executable&) { return py::none(); })
      .def_property_readonly("binary_path", [](const Executable&) { return py::none(); })
      .def_property_readonly("cuda_compile_artifact", [](const Executable&) { return py::none(); })
      .def("get_kernel_mangled_name",
           [](const Executable& e, const py::handle& kernel) {
             return e.mangled_name(key_of(kernel));
           })
      .def(
          "get_kernel_hooks",
          [](Executable& e, const py::handle& kernel) {
            return py::cast(e.kernel_hooks(key_of(kernel)), py::return_value_policy::reference);
          },
          py::keep_alive<0, 1>());

  py::class_<BoundModule, std::unique_ptr<BoundModule, py::nodelete>>(m, "_Module")
      .def_property_readonly("name", &BoundModule::name)
      .def_property_readonly("module_hash",
                             [](const BoundModule& b) { return bytes_of(b.module_hash()); })
      .def(
          "load",
          [](BoundModule& b, const py::handle& device, const py::handle& block_dim) {
            return &b.load(device_of(device), as_block_dim(block_dim));
          },
          py::arg("device"), py::arg("block_dim") = py::none(), py::return_value_policy::reference)
      .def(
          "get_module_hash",
          [](const BoundModule& b, const py::handle&) { return bytes_of(b.module_hash()); },
          py::arg("block_dim") = py::none())
      .def("_get_kernel_tid_extent_limit",
           [](const BoundModule& b, const py::handle& kernel, const py::handle&) {
             return b.tid_extent_limit(key_of(kernel));
           });

  m.def(
      "bind_kernel",
      [](const std::string& module_name, const std::string& name, const py::object& arguments,
         const py::object& symbols, const std::string& module_hash) {
        if (rz::KernelDecl* existing = find_bound_kernel(module_name, name)) {
          return py::cast(existing, py::return_value_policy::reference);
        }
        rz::KernelDecl& kernel = bind_kernel(module_name, name, arguments_of(arguments),
                                             symbols_of(symbols), module_hash);
        py::object k = py::cast(&kernel, py::return_value_policy::reference);
        if (!py::hasattr(k, "symbols")) {
          k.attr("symbols") = symbols;
          k.attr("grid_stride") = py::bool_(symbols["grid_stride"]);
          k.attr("_mangled_name") = symbols["cpu"];
        }
        return k;
      },
      py::arg("module_name"), py::arg("name"), py::arg("arguments"), py::arg("symbols"),
      py::arg("module_hash"));
  m.def(
      "_module",
      [](const std::string& name) -> py::object {
        BoundModule* b = find_bound_module(name);
        return b ? py::cast(b, py::return_value_policy::reference) : py::none();
      },
      "The bound module of that name, or None.");
  m.def("_shader_library_path", &shader_library_path);
}
