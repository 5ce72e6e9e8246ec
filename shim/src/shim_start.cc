// Start of the embedded interpreter, the started flag and running code in __main__.
#include <cstdio>

#include "shim_state.h"

namespace yarvel::shim {

int g_initialized = 0;
PyObject* g_bridge = nullptr;
PyObject* g_format_exc = nullptr;
PyObject* g_call_json = nullptr;
PyObject* g_call_bytes = nullptr;
PyObject* g_resolve = nullptr;

namespace {

constexpr size_t kPathBuffer = 4096;
constexpr const char* kInitErrorType = "PythonInitError";

const char* or_unknown(const char* text) { return text != nullptr ? text : "?"; }

void set_init_error(yl_py_error* error, const char* what, const char* function) {
  char message[512];
  snprintf(message, sizeof message, "Python init failed: %s (%s)", or_unknown(what),
           or_unknown(function));
  set_error(error, kInitErrorType, message);
}

// False (with the record set) when a start step reported an error or exit status.
bool check_status(PyStatus status, yl_py_error* error) {
  if (!PyStatus_Exception(status)) return true;
  set_init_error(error, status.err_msg, status.func);
  return false;
}

// "<resources>/<leaf>" into a fixed buffer; false when it does not fit.
bool resource_path(char (&out)[kPathBuffer], const char* resources, const char* leaf) {
  int n = snprintf(out, kPathBuffer, "%s/%s", resources != nullptr ? resources : "", leaf);
  return n >= 0 && static_cast<size_t>(n) < kPathBuffer;
}

bool set_bytes(PyConfig* config, wchar_t** field, const char* value, yl_py_error* error) {
  return check_status(PyConfig_SetBytesString(config, field, value), error);
}

// Steps 4 and 5: the isolated configuration, then the interpreter start.
bool start_interpreter(const char* resources, const char* executable, const char* pycache,
                       yl_py_error* error) {
  char home[kPathBuffer];
  if (!resource_path(home, resources, "python")) {
    set_init_error(error, "resources path too long", "yl_py_initialize");
    return false;
  }
  const char* exe = executable != nullptr ? executable : "";
  PyConfig config;
  PyConfig_InitIsolatedConfig(&config);
  config.buffered_stdio = 0;
  config.install_signal_handlers = 0;
  config.faulthandler = 0;
  config.use_environment = 1;
  config.parse_argv = 0;
  config.write_bytecode = pycache != nullptr ? 1 : 0;
  char* argv[] = {const_cast<char*>(exe)};
  bool ok = set_bytes(&config, &config.home, home, error) &&
            (pycache == nullptr || set_bytes(&config, &config.pycache_prefix, pycache, error)) &&
            set_bytes(&config, &config.program_name, exe, error) &&
            set_bytes(&config, &config.executable, exe, error) &&
            check_status(PyConfig_SetBytesArgv(&config, 1, argv), error) &&
            check_status(Py_InitializeFromConfig(&config), error);
  PyConfig_Clear(&config);
  return ok;
}

bool add_app_packages(const char* resources) {
  char packages[kPathBuffer];
  if (!resource_path(packages, resources, "app_packages")) {
    PyErr_SetString(PyExc_ValueError, "resources path too long");
    return false;
  }
  PyObject* site = PyImport_ImportModule("site");
  if (site == nullptr) return false;
  PyObject* result = PyObject_CallMethod(site, "addsitedir", "s", packages);
  Py_DECREF(site);
  Py_XDECREF(result);
  return result != nullptr;
}

bool take_bridge_function(const char* name, PyObject** slot) {
  *slot = PyObject_GetAttrString(g_bridge, name);
  return *slot != nullptr;
}

// Steps 7 and 8: the bridge module, its four functions and the engine log.
bool import_bridge(const char* log_path) {
  g_bridge = PyImport_ImportModule("yarvel_bridge");
  if (g_bridge == nullptr) return false;
  if (!take_bridge_function("format_exception", &g_format_exc) ||
      !take_bridge_function("call_json", &g_call_json) ||
      !take_bridge_function("call_bytes", &g_call_bytes) ||
      !take_bridge_function("resolve", &g_resolve)) {
    return false;
  }
  if (log_path == nullptr) return true;
  PyObject* result = PyObject_CallMethod(g_bridge, "setup", "s", log_path);
  Py_XDECREF(result);
  return result != nullptr;
}

}  // namespace

}  // namespace yarvel::shim

using namespace yarvel::shim;

YL_PY_EXPORT int yl_py_initialize(const char* resources_dir, const char* executable_path,
                                  const char* pycache_dir, const char* log_path,
                                  yl_py_error* error) {
  if (g_initialized) return 0;
  if (Py_IsInitialized()) {
    set_error(error, kInitErrorType, "Python was initialized outside PythonEngine");
    return -1;
  }
  PyPreConfig preconfig;
  PyPreConfig_InitIsolatedConfig(&preconfig);
  preconfig.utf8_mode = 1;
  if (!check_status(Py_PreInitialize(&preconfig), error)) return -1;
  if (!start_interpreter(resources_dir, executable_path, pycache_dir, error)) return -1;
  if (!add_app_packages(resources_dir) || !import_bridge(log_path)) {
    take_exception(error);
    PyEval_SaveThread();
    return -1;
  }
  g_initialized = 1;
  PyEval_SaveThread();
  return 0;
}

YL_PY_EXPORT int yl_py_is_initialized(void) { return g_initialized; }

YL_PY_EXPORT int yl_py_exec(const char* code, yl_py_error* error) {
  if (!g_initialized) {
    set_error(error, kNotStartedType, kNotStartedMessage);
    return -1;
  }
  PyGILState_STATE gil = PyGILState_Ensure();
  int status = -1;
  PyObject* main = PyImport_AddModule("__main__");
  if (main != nullptr) {
    PyObject* globals = PyModule_GetDict(main);
    PyObject* result =
        PyRun_StringFlags(code != nullptr ? code : "", Py_file_input, globals, globals, nullptr);
    if (result != nullptr) status = 0;
    Py_XDECREF(result);
  }
  if (status != 0) take_exception(error);
  PyGILState_Release(gil);
  return status;
}
