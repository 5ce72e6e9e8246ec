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

// Goes by Python truth, so 1 and 0 work like True and False; a missing key raises KeyError.
bool truth(const py::handle& table, const char* key) { return py::bool_(table[key]); }

// Reads the table that bind_kernel receives. "hash", "cpu", "backward", "grid_stride", "dim" and
// "access" are required. The other keys read here may be left out and then keep the struct's
// defaults, but a "metal" key must hold a string: None fails the cast instead of meaning "no Metal
// entry".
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
    // Converting to a tuple accepts lists and other iterables as pairs; the length is checked
    // before either element is read.
    const py::tuple p = py::tuple(py::reinterpret_borrow<py::object>(pair));
    if (p.size() != 2) throw rz::InvalidValue("Each access entry must be a (read, write) pair");
    s.access.emplace_back(py::bool_(p[0]), py::bool_(p[1]));
  }
  return s;
}

// The runtime's type text of an annotation: the host's float, int and bool are its 32-bit float,
// 32-bit integer and boolean types.
std::string type_text(const py::handle& annotation) {
  // Compares by identity, so only the built-in classes themselves are translated. Any other
  // annotation contributes its str(), which therefore has to be the runtime's own type text.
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

std::string key_of(const py::handle& kernel) { return kernel.attr("key").cast<std::string>(); }

// Gives the raw digest bytes, not the hexadecimal text that bind_kernel takes.
py::bytes bytes_of(const rz::ContentHash& h) {
  return py::bytes(reinterpret_cast<const char*>(h.data()), h.size());
}

// The folder beside this module's own library file.
std::string own_folder() {
  // Asks the dynamic loader which library contains this very function. If that is
  // /a/b/yarvel_native_kernels.so, the result is /a/b/yarvel_engine_metal; when the lookup fails,
  // the bare folder name is used, relative to the working directory.
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&own_folder), &info) == 0 || info.dli_fname == nullptr) {
    return "yarvel_engine_metal";
  }
  return (std::filesystem::path(info.dli_fname).parent_path() / "yarvel_engine_metal").string();
}

// A host object held from C++ for as long as the module that holds it; released only while the
// interpreter runs.
std::shared_ptr<void> held(const py::object& object) {
  // Takes one reference of its own, which the deleter gives back when the last shared_ptr goes.
  PyObject* raw = object.inc_ref().ptr();
  return std::shared_ptr<void>(raw, [](void* p) {
    // The last owner may go away after the interpreter has shut down, when touching the object's
    // count is no longer allowed, or on a thread without the interpreter's lock, which is why the
    // lock is taken before the release.
    if (!Py_IsInitialized()) return;
    py::gil_scoped_acquire gil;
    Py_DECREF(static_cast<PyObject*>(p));
  });
}

// The description record `adj` as attribute records.
py::object description_of(const KernelDescription& d) {
  // Uses SimpleNamespace so that Python code can read the fields as attributes. Arguments appear
  // twice: as an ordered list of records and as a dictionary from label to type.
  const py::object record = py::module_::import("types").attr("SimpleNamespace");
  py::list args;
  py::dict arg_types;
  for (const ArgumentRecord& a : d.args) {
    args.append(record(py::arg("label") = a.label, py::arg("type") = a.type,
                       py::arg("is_read") = a.is_read, py::arg("is_write") = a.is_write));
    arg_types[py::str(a.label)] = a.type;
  }
  return record(py::arg("args") = args, py::arg("arg_types") = arg_types,
                py::arg("kernel_dim") = d.kernel_dim,
                py::arg("tid_extent_limit_candidate") = d.tid_extent_limit_candidate,
                py::arg("fun_name") = d.fun_name, py::arg("filename") = d.filename,
                py::arg("fun_lineno") = d.fun_lineno);
}

}  // namespace

PYBIND11_MODULE(yarvel_native_kernels, m) {
  // Must come first: the classes below name the runtime's types as bases, and pybind11 refuses a
  // class whose base isn't registered yet.
  py::module_::import("ruzu");
  yarvel::python::map_error<rz::RuntimeFailure>(PyExc_RuntimeError);
  yarvel::python::map_error<rz::InvalidValue>(PyExc_ValueError);
  yarvel::python::map_error<rz::NotFound>(PyExc_KeyError);
  // Set during import, so the folder is known before any kernel can be bound or a shader library
  // looked up.
  set_shader_library_folder(own_folder());

  // The runtime's module executable, with the attributes its launch and capture paths read.
  py::class_<Executable, rz::ModuleExec, std::shared_ptr<Executable>>(m, "_Executable")
      .def_property_readonly("metal_backward_error", [](const Executable&) { return py::none(); })
      .def_property_readonly("binary_path", [](const Executable&) { return py::none(); })
      .def_property_readonly("cuda_compile_artifact", [](const Executable&) { return py::none(); });

  // The runtime's Module; load and get_module_hash are its own, answered by this module.
  py::class_<BoundModule, rz::KernelModule, std::unique_ptr<BoundModule, py::nodelete>>(m,
                                                                                        "_Module")
      .def_property_readonly("module_hash",
                             [](const BoundModule& b) { return bytes_of(b.module_hash()); })
      .def("_get_kernel_tid_extent_limit",
           [](const BoundModule& b, const py::handle& kernel, const py::handle&) {
             // Only the kernel's key matters; the second argument is accepted and ignored. None
             // means no limit.
             return b.tid_extent_limit(key_of(kernel));
           });

  m.def(
      "bind_kernel",
      [](const std::string& module_name, const std::string& name, const py::object& arguments,
         const py::object& symbols, const std::string& module_hash) {
        // A repeated binding ends here, before the new arguments and symbols are even parsed, so
        // the first declaration stays in force. The reference policy leaves ownership with C++.
        if (rz::KernelDecl* existing = find_bound_kernel(module_name, name)) {
          return py::cast(existing, py::return_value_policy::reference);
        }
        // Stays null for later kernels of a module, because bind_kernel needs the loader only when
        // it creates the BoundModule.
        std::shared_ptr<void> loader;
        if (find_bound_module(module_name) == nullptr) {
          // The declaring module is being imported: the interpreter's module table holds it.
          const py::object declaring =
              py::module_::import("sys").attr("modules")[py::str(module_name)];
          loader = held(py::getattr(declaring, "__loader__", py::none()));
        }
        // Both conversions run before the call, so a malformed argument or access entry raises
        // ValueError with nothing bound.
        rz::KernelDecl& kernel = bind_kernel(module_name, name, arguments_of(arguments),
                                             symbols_of(symbols), module_hash, std::move(loader));
        py::object k = py::cast(&kernel, py::return_value_policy::reference);
        // The attributes from here on exist only on the Python object. "symbols" is the caller's
        // own table, not a copy, so keys that symbols_of doesn't read stay visible there.
        k.attr("symbols") = symbols;
        k.attr("grid_stride") = py::bool_(symbols["grid_stride"]);
        k.attr("_invoke_cache") = py::dict();
        k.attr("_mangled_name") = symbols["cpu"];
        // The lookup can't give null at this point, since the call above created or found the
        // module and added this kernel's description to it.
        k.attr("adj") = description_of(find_bound_module(module_name)->description(name));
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
