// The mujoco package's initialisation, built as the package's __init__ extension module.
// It runs as a multi-phase module so that __path__ exists and the package is already in
// sys.modules when it imports its own submodules.
#include <pybind11/pybind11.h>

#include "monolith_finder.h"

namespace py = pybind11;

namespace {

// Imported by the package itself, in this order; answered by the finder once registered.
constexpr const char* kBindingSubmodules[] = {"_specs", "_structs", "_callbacks", "_constants",
                                              "_enums", "_errors",  "_functions", "_render"};

// Every folder named mujoco on the search path joins the package (its plain source modules).
void widen_search_path(py::module_& package) {
  py::object pkgutil = py::module_::import("builtins").attr("__import__")("pkgutil");
  package.attr("__path__") =
      pkgutil.attr("extend_path")(package.attr("__path__"), package.attr("__name__"));
}

py::object import_monolith(py::module_& package) {
  std::string name = py::str(package.attr("__name__")).cast<std::string>() + "._monolith";
  try {
    return py::module_::import(name.c_str());
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_ImportError)) throw;
    return py::none();
  }
}

void register_finder(py::module_& package, py::object monolith) {
  package.attr("_machinery") = py::module_::import("importlib.machinery");
  package.attr("_sys") = py::module_::import("sys");
  py::object finder_class = yarvel::mujoco::make_monolith_finder_class(package);
  package.attr("_MonolithFinder") = finder_class;
  py::object finder =
      finder_class(monolith.attr("__spec__").attr("origin"), monolith.attr("MODULES"));
  package.attr("_sys").attr("meta_path").attr("insert")(0, finder);
  py::delattr(package, "_sys");
}

// The submodules' public names become the package's (mujoco.MjModel, mujoco.mj_step, ...).
void import_bindings(py::module_& package) {
  std::string prefix = py::str(package.attr("__name__")).cast<std::string>() + ".";
  for (const char* name : kBindingSubmodules) {
    py::module_ submodule = py::module_::import((prefix + name).c_str());
    for (py::handle key : submodule.attr("__dict__").attr("keys")()) {
      std::string attribute = py::str(key);
      if (!attribute.starts_with("_")) package.attr(key) = submodule.attr(key);
    }
  }
  if (py::hasattr(package, "mj_versionString")) {
    package.attr("__version__") = package.attr("mj_versionString")();
  }
}

int exec_package(PyObject* module) {
  try {
    py::module_ package = py::reinterpret_borrow<py::module_>(module);
    widen_search_path(package);
    py::object monolith = import_monolith(package);
    package.attr("_monolith") = monolith;
    if (!monolith.is_none()) register_finder(package, monolith);
    import_bindings(package);
    return 0;
  } catch (py::error_already_set& error) {
    error.restore();
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_ImportError, error.what());
  }
  return -1;
}

PyModuleDef_Slot package_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(&exec_package)},
                                    {0, nullptr}};

PyModuleDef package_definition = {PyModuleDef_HEAD_INIT,
                                  "mujoco",
                                  "MuJoCo's bindings, served from one library.",
                                  0,
                                  nullptr,
                                  package_slots,
                                  nullptr,
                                  nullptr,
                                  nullptr};

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit_mujoco() {
  return PyModuleDef_Init(&package_definition);
}
