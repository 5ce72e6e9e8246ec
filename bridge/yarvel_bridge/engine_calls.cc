#include "engine_calls.h"

namespace py = pybind11;

namespace yarvel::bridge {

namespace {

bool has_callable(py::handle object, const char* name) {
  return py::hasattr(object, name) && PyCallable_Check(object.attr(name).ptr());
}

py::object imported_module(py::module_& bridge, const std::string& module) {
  py::object loaded = bridge.attr("sys").attr("modules").attr("get")(module);
  if (!loaded.is_none() && py::bool_(loaded)) return loaded;
  return bridge.attr("importlib").attr("import_module")(module);
}

}  // namespace

std::string type_name(py::handle object) {
  return py::str(py::type::handle_of(object).attr("__name__")).cast<std::string>();
}

py::object resolve(py::module_ bridge, const std::string& module, const std::string& function) {
  py::object obj = imported_module(bridge, module);
  size_t start = 0;
  while (true) {
    size_t dot = function.find('.', start);
    obj = obj.attr(py::str(function.substr(start, dot - start)));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (!PyCallable_Check(obj.ptr()))
    throw py::type_error(module + "." + function + " is not callable");
  return obj;
}

py::object invoke(py::module_ bridge, const std::string& module, const std::string& function,
                  py::object json_arg) {
  py::object fn = resolve(bridge, module, function);
  if (json_arg.is_none()) return fn();
  return fn(bridge.attr("json").attr("loads")(json_arg));
}

py::object call_json(py::module_ bridge, const std::string& module, const std::string& function,
                     py::object json_arg) {
  py::object result = invoke(bridge, module, function, json_arg);
  return bridge.attr("json").attr("dumps")(result,
                                           py::arg("default") = bridge.attr("_json_default"));
}

py::object json_default(py::module_ bridge, py::object o) {
  if (py::hasattr(o, "tolist")) return o.attr("tolist")();
  if (has_callable(o, "numpy")) return o.attr("numpy")().attr("tolist")();
  if (py::isinstance<py::set>(o) || py::isinstance<py::frozenset>(o) ||
      py::isinstance<py::tuple>(o)) {
    return py::list(o);
  }
  py::object os = bridge.attr("os");
  if (py::isinstance(o, os.attr("PathLike"))) return os.attr("fspath")(o);
  throw py::type_error(type_name(o) + " is not JSON serializable");
}

py::object call_bytes(py::module_ bridge, const std::string& module, const std::string& function,
                      py::object json_arg) {
  return as_buffer(invoke(bridge, module, function, json_arg));
}

py::object as_buffer(py::object r) {
  if (r.is_none()) return py::bytes("");
  if (PyBytes_Check(r.ptr()) || PyByteArray_Check(r.ptr()) ||
      Py_IS_TYPE(r.ptr(), &PyMemoryView_Type)) {
    return r;
  }
  if (py::isinstance<py::str>(r)) return r.attr("encode")("utf-8");
  if (has_callable(r, "numpy") && !py::hasattr(r, "__array_interface__")) r = r.attr("numpy")();
  if (py::hasattr(r, "__array_interface__") || py::hasattr(r, "__array__")) {
    return py::module_::import("numpy").attr("ascontiguousarray")(r);
  }
  throw py::type_error("cannot return " + type_name(r) + " as bytes");
}

void add_path(py::module_ bridge, py::object path) {
  py::list search_path = bridge.attr("sys").attr("path");
  if (!search_path.contains(path)) search_path.insert(0, path);
}

py::str format_exception(py::module_ bridge, py::object exc) {
  py::object lines = bridge.attr("traceback").attr("format_exception")(exc);
  return py::str("").attr("join")(lines);
}

}  // namespace yarvel::bridge
