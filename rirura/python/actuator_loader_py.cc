// One loader of the physics library's public actuator declarations (built once per declaration
// module): it checks the digest of the public source file beside it, then runs that source in its
// own namespace, where `import ruzu` yields a copy of the kernel runtime whose float64 is the
// actuator scalar type. RIRURA_LOADER_MODULE names the module, RIRURA_LOADER_PUBLIC the public
// file's stem and RIRURA_LOADER_DIGEST the SHA-256 text of that file's bytes.
#include <dlfcn.h>
#include <pybind11/pybind11.h>

#include <string>

namespace py = pybind11;

namespace {

#define RIRURA_TEXT_(x) #x
#define RIRURA_TEXT(x) RIRURA_TEXT_(x)
constexpr const char* kPublicName = RIRURA_TEXT(RIRURA_LOADER_PUBLIC) ".py";
constexpr const char* kDigest = RIRURA_LOADER_DIGEST;

// The import seen by the public declarations: a plain top-level `import ruzu` gets the copy.
py::object actuator_import(const py::object& actuator_ruzu, const py::object& original,
                           const py::object& name, const py::object& globals,
                           const py::object& locals, const py::object& fromlist,
                           const py::object& level) {
  const bool plain = py::isinstance<py::str>(name) && name.cast<std::string>() == "ruzu" &&
                     level.equal(py::int_(0)) && !py::bool_(fromlist);
  if (plain) return actuator_ruzu;
  return original(name, globals, locals, fromlist, level);
}

// This module's own file: __file__ is set only after initialisation returns.
std::string own_file() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&own_file), &info) == 0 || !info.dli_fname) {
    throw py::import_error("cannot locate the actuator declaration loader's own file");
  }
  return info.dli_fname;
}

void load(py::module_& m) {
  const py::object path_class = py::module_::import("pathlib").attr("Path");
  const py::object sha256 = py::module_::import("hashlib").attr("sha256");
  const py::module_ builtins = py::module_::import("builtins");
  const py::object module_type = py::module_::import("types").attr("ModuleType");
  const py::module_ runtime_ruzu = py::module_::import("ruzu");
  m.attr("_Path") = path_class;
  m.attr("_sha256") = sha256;
  m.attr("_builtins") = builtins;
  m.attr("_ModuleType") = module_type;
  m.attr("_runtime_ruzu") = runtime_ruzu;
  m.attr("_REAL") = py::module_::import("rirura._src.actuators._real").attr("_REAL");

  const py::object public_file = path_class(own_file()).attr("with_name")(kPublicName);
  m.attr("_public_file") = public_file;
  const py::object public_bytes = public_file.attr("read_bytes")();
  m.attr("_public") = public_bytes;
  const std::string digest = sha256(public_bytes).attr("hexdigest")().cast<std::string>();
  if (digest != kDigest) {
    throw py::import_error("Unverified public actuator declarations: " +
                           py::str(public_file).cast<std::string>());
  }
  m.attr("_yarvel_public_actuator") = kDigest;

  py::object actuator_ruzu = module_type("ruzu");
  py::dict copy = actuator_ruzu.attr("__dict__");
  copy.attr("update")(runtime_ruzu.attr("__dict__"));
  const py::module_ context = py::module_::import("ruzu._src.context");
  if (py::hasattr(context, "_builtin_functions")) {
    for (const auto& [name, function] : context.attr("_builtin_functions")().cast<py::dict>()) {
      if (!copy.contains(name)) copy[name] = function;
    }
  }
  copy["float64"] = m.attr("_REAL");
  m.attr("_actuator_ruzu") = actuator_ruzu;

  const py::object original = builtins.attr("__import__");
  m.attr("_original_import") = original;
  const py::cpp_function hook(
      [actuator_ruzu, original](const py::object& name, const py::object& globals,
                                const py::object& locals, const py::object& fromlist,
                                const py::object& level) {
        return actuator_import(actuator_ruzu, original, name, globals, locals, fromlist, level);
      },
      py::arg("name"), py::arg("globals") = py::none(), py::arg("locals") = py::none(),
      py::arg("fromlist") = py::tuple(), py::arg("level") = 0);
  m.attr("_actuator_import") = hook;

  py::dict ns = m.attr("__dict__");
  m.attr("_namespace") = ns;
  py::dict own_builtins = builtins.attr("__dict__").attr("copy")();
  own_builtins["__import__"] = hook;
  ns["__builtins__"] = own_builtins;

  const py::object code = builtins.attr("compile")(public_bytes, py::str(public_file), "exec",
                                                   py::arg("flags") = 0,
                                                   py::arg("dont_inherit") = true);
  builtins.attr("exec")(code, ns);
  py::delattr(m, "_public");
  m.attr("__test__") = py::dict();
}

}  // namespace

PYBIND11_MODULE(RIRURA_LOADER_MODULE, m) { load(m); }
