// ruzu.config: the runtime's settings as module attributes. Assignments to the two enumeration
// settings are checked by the module's class; every other assignment is stored as it is. The
// module takes the place of the context module's settings, keeping any setting defined there
// that it does not define itself.
#include <pybind11/pybind11.h>

#include <cstdlib>
#include <string>

#include "ruzu/logger.h"
#include "ruzu/native/runtime_core.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

bool mempools_at_init() {
  const char* raw = std::getenv("RUZU_ENABLE_MEMPOOLS_AT_INIT");
  std::string text = raw != nullptr ? raw : "1";
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return !(text == "0" || text == "false" || text == "no");
}

void check_setting(const py::object& self, const std::string& name, const py::object& value) {
  const py::dict globals = self.attr("__dict__");
  const auto refuse_unless = [&](const char* enum_name, const char* text) {
    const py::object cls = globals[enum_name];
    if (!py::isinstance(value, cls)) {
      throw py::value_error(std::string(text) + py::repr(value).cast<std::string>());
    }
  };
  if (name == "launch_array_access_mode") {
    refuse_unless("LaunchArrayAccessMode",
                  "ruzu.config.launch_array_access_mode must be a "
                  "ruzu.config.LaunchArrayAccessMode value, got ");
  } else if (name == "deterministic") {
    refuse_unless("DeterministicMode",
                  "ruzu.config.deterministic must be a ruzu.DeterministicMode value, got ");
  }
  py::module_::import("types").attr("ModuleType").attr("__setattr__")(self, name, value);
  py::module_::import("ruzu._src.context").attr("_sync_build_setting")(name, value);
}

}  // namespace

PYBIND11_MODULE(config, m) {
  m.doc() =
      "Global configuration settings for Ruzu.\n\n"
      "Settings exist at the global, module and kernel levels; the more specific scope wins.\n"
      "Settings may be assigned before or after ruzu.init; some of them take effect only when set\n"
      "before initialization.";
  const py::module_ os = py::module_::import("os");
  const py::module_ sys = py::module_::import("sys");
  const py::module_ types = py::module_::import("types");
  const py::object int_enum = py::module_::import("enum").attr("IntEnum");
  m.attr("_os") = os;
  m.attr("_sys") = sys;
  m.attr("_types") = types;
  m.attr("_IntEnum") = int_enum;
  m.attr("_LOG_INFO") = static_cast<int>(rz::LogLevel::INFO);

  py::object config_class =
      py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
          "_ConfigModule", py::make_tuple(types.attr("ModuleType")),
          py::dict("__module__"_a = "ruzu.config"));
  config_class.attr("__setattr__") =
      py::cpp_function(&check_setting, py::is_method(config_class), py::name("__setattr__"),
                       py::arg("name"), py::arg("value"));
  m.attr("_ConfigModule") = config_class;
  // While the module initialises it is not yet in sys.modules: then it switches itself.
  const py::object self = m;
  m.def(
      "_install_config_module_hooks",
      [self] {
        const py::object found =
            py::module_::import("sys").attr("modules").attr("get")(self.attr("__name__"), self);
        found.attr("__class__") = self.attr("__dict__")["_ConfigModule"];
      },
      "Switches the module's class so that assignments are checked.");

  const auto make_enum = [&](const char* name, const char* doc, py::tuple members) {
    py::object cls = int_enum(name, members, py::arg("module") = "ruzu.config");
    cls.attr("__doc__") = doc;
    return cls;
  };
  const py::object access =
      make_enum("LaunchArrayAccessMode", "Array-access verification modes for kernel launches.",
                py::make_tuple(py::make_tuple("RELAXED", 0), py::make_tuple("CHECKED", 1),
                               py::make_tuple("STRICT", 2)));
  const py::object deterministic = make_enum(
      "DeterministicMode", "Deterministic execution modes for supported atomic operations.",
      py::make_tuple(py::make_tuple("NOT_GUARANTEED", 0), py::make_tuple("RUN_TO_RUN", 1),
                     py::make_tuple("GPU_TO_GPU", 2)));
  m.attr("LaunchArrayAccessMode") = access;
  m.attr("DeterministicMode") = deterministic;

  const py::object none = py::none();
  m.attr("launch_array_access_mode") = access.attr("RELAXED");
  m.attr("version") = rz::kRuntimeVersion;
  m.attr("verify_fp") = false;
  m.attr("verify_cuda") = false;
  m.attr("print_launches") = false;
  m.attr("mode") = "release";
  m.attr("optimization_level") = none;
  m.attr("verbose_warnings") = false;
  m.attr("log_level") = m.attr("_LOG_INFO");
  m.attr("verify_autograd_array_access") = false;
  m.attr("enable_vector_component_overwrites") = false;
  m.attr("legacy_scalar_return_types") = false;
  m.attr("cache_kernels") = true;
  m.attr("kernel_cache_dir") = none;
  m.attr("cuda_output") = none;
  m.attr("ptx_target_arch") = none;
  m.attr("cuda_arch_suffix") = none;
  m.attr("lineinfo") = false;
  m.attr("line_directives") = true;
  m.attr("compile_time_trace") = false;
  m.attr("enable_backward") = true;
  m.attr("enable_cpu_blocks") = false;
  m.attr("default_grid_stride") = true;
  m.attr("enable_mathdx_gemm") = true;
  m.attr("enable_mathdx_solver") = true;
  m.attr("enable_mathdx_fft") = true;
  m.attr("cpu_compiler_flags") =
      "-march=native -mllvm=-inline-threshold=9000 -mllvm=-inline-cold-callsite-threshold=3000 "
      "-mllvm=-slp-recursion-max-depth=4";
  m.attr("llvm_cuda") = false;
  m.attr("enable_graph_capture_module_load_by_default") = true;
  m.attr("enable_mempools_at_init") = mempools_at_init();
  m.attr("track_memory") = false;
  m.attr("max_unroll") = 16;
  m.attr("enable_tiles_in_stack_memory") = true;
  m.attr("use_precompiled_headers") = true;
  m.attr("metal_default_device") = none;
  m.attr("static_kernels") = none;
  m.attr("static_kernel_library") = none;
  m.attr("legacy_cpu_linker") = false;
  m.attr("load_module_max_workers") = 0;
  m.attr("deterministic") = deterministic.attr("NOT_GUARANTEED");
  m.attr("deterministic_max_records") = 0;
  m.attr("deterministic_debug") = false;
  m.attr("_git_commit_hash") = none;

  // Settings the context module defines beyond these stay, and the context reads this module.
  const py::module_ context = py::module_::import("ruzu._src.context");
  if (py::hasattr(context, "config")) {
    const py::object previous = context.attr("config");
    for (const auto& item : py::dict(previous.attr("__dict__"))) {
      const std::string name = py::str(item.first);
      if (name.rfind("__", 0) == 0 || py::hasattr(m, name.c_str())) continue;
      m.attr(name.c_str()) = item.second;
    }
  }
  context.attr("config") = m;
  // C++ reads the settings that module options fall back on from its own record.
  for (const auto& item : py::dict(m.attr("__dict__"))) {
    context.attr("_sync_build_setting")(item.first, item.second);
  }
  m.attr("_install_config_module_hooks")();
}
