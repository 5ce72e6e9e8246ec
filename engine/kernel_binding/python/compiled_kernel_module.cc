/*
 * Describes each compiled kernel to Python and hands it to bind_kernel. The module hash is worked
 * out first, and the module is put in sys.modules, where the binding looks for its loader. Each
 * kernel then gets a list of (name, annotation) pairs and a symbol table, and the object that
 * comes back becomes an attribute of the module under the kernel's key.
 */
#include "kernel_binding/compiled_kernel_module.h"

#include <string>

#include "ruzu/content_hash.h"

namespace py = pybind11;

namespace yarvel::engine::kernel_binding {
namespace {

// The host's float and int stand for the runtime's 32-bit float and integer.
py::object value_annotation(const rz::DType& dtype, const py::module_& rz_package) {
  const py::module_ builtins = py::module_::import("builtins");
  if (dtype.name == "float32") return builtins.attr("float");
  if (dtype.name == "int32") return builtins.attr("int");
  if (dtype.name == "bool") return builtins.attr("bool");
  return rz_package.attr(dtype.name.c_str());
}

// A two-dimensional float32 array, for example, becomes rz.array2d(dtype=float), and a plain int32
// argument becomes int.
py::object annotation(const rz::ArgSignature& arg, const py::module_& rz_package) {
  const py::object value = value_annotation(arg.dtype, rz_package);
  if (!arg.is_array) return value;
  return rz_package.attr(arg.ndim == 2 ? "array2d" : "array")(py::arg("dtype") = value);
}

py::dict symbol_table(const rz::Kernel& kernel) {
  py::list access;
  // Adds one pair per argument, so the list stays as long as the parameter list.
  for (size_t i = 0; i < kernel.args.size(); ++i) access.append(py::make_tuple(false, false));
  const bool backward = kernel.backward != nullptr;
  // One name serves both devices: the runtime adds the suffix _cpu_forward or _metal_forward to it
  // when looking up an entry.
  const std::string symbol = kernel.mangled_name();
  py::dict table;
  table["access"] = access;
  table["backward"] = backward;
  table["cpu"] = symbol;
  table["dim"] = kernel.kernel_dim;
  table["grid_stride"] = true;
  table["hash"] = kernel.hash_hex();
  table["metal"] = symbol;
  table["metal_backward"] = backward;
  table["unsupported"] = py::none();
  table["uses_tid"] = true;
  return table;
}

// Hashes the kernels' hashes in list order, each followed by a newline, so adding, changing or
// merely reordering kernels gives a different module hash.
std::string module_hash(const std::vector<const rz::Kernel*>& kernels) {
  std::string text;
  for (const rz::Kernel* k : kernels) text += k->hash_hex() + "\n";
  return rz::hex_text(rz::sha256_digest(text));
}

}  // namespace

void declare_compiled_kernels(py::module_& m, const std::vector<const rz::Kernel*>& kernels) {
  const py::object bind = py::module_::import("yarvel_native_kernels").attr("bind_kernel");
  m.attr("_yarvel_bind") = bind;
  const py::module_ rz_package = py::module_::import("ruzu");
  m.attr("rz") = rz_package;
  const py::object name = m.attr("__name__");
  const std::string hash = module_hash(kernels);
  // The binding finds the declaring module in the interpreter's module table, which holds an
  // extension module only once its initialisation returns: enter it for the declarations, and
  // leave no half-made module behind when one fails.
  const py::dict modules = py::module_::import("sys").attr("modules");
  modules[name] = m;
  try {
    for (const rz::Kernel* kernel : kernels) {
      py::list parameters;
      for (const rz::ArgSignature& arg : kernel->args) {
        // Pairs follow the order of the compiled signature, which launches rely on to match
        // arguments to parameters.
        parameters.append(py::make_tuple(arg.name, annotation(arg, rz_package)));
      }
      m.attr(kernel->key.c_str()) =
          bind(name, kernel->key, parameters, symbol_table(*kernel), hash);
    }
  } catch (...) {
    PyDict_DelItem(modules.ptr(), name.ptr());
    throw;
  }
}

}  // namespace yarvel::engine::kernel_binding
