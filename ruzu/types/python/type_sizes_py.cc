// Type sizes and native types: type_ctype, type_length, type_size, type_scalar_type and
// type_size_in_bytes with the module's size cache.
#include "ruzu/types/module_state.h"
#include "ruzu/types/value_classes.h"
#include "types_py.h"

namespace rz::types {

namespace {

// The attribute is looked up on each call, so a helper may use names that are bound to the module
// later.
py::object attr(const char* name) { return state().module.attr(name); }
py::handle builtin(PyTypeObject* type) { return py::handle(reinterpret_cast<PyObject*>(type)); }

[[noreturn]] void raise_type_error(const std::string& message) {
  rz::types::raise(PyExc_TypeError, message);
}

py::object codegen_struct() {
  // Looking in sys.modules instead of importing means this never triggers the load of codegen;
  // until something else has loaded it, the result is None and is_struct_type answers false.
  const py::dict modules = py::module_::import("sys").attr("modules");
  if (!modules.contains("ruzu._src.codegen")) return py::none();
  return py::getattr(modules["ruzu._src.codegen"], "Struct", py::none());
}

bool is_struct_type(py::handle t) {
  const py::object s = codegen_struct();
  return !s.is_none() && py::isinstance(t, s);
}

py::object sizeof_of(py::handle t) { return state().ctypes.attr("sizeof")(t); }

py::object type_ctype(py::object dtype) {
  if (dtype.is(builtin(&PyFloat_Type))) return state().ctypes.attr("c_float");
  if (dtype.is(builtin(&PyLong_Type))) return state().ctypes.attr("c_int32");
  if (dtype.is(state().bool_type)) return state().ctypes.attr("c_bool");
  // Composite classes and the native records are their own native types.
  if (PyType_Check(dtype.ptr()) && class_info(dtype)) return dtype;
  const py::tuple native =
      py::make_tuple(state().ctypes.attr("Array"), state().ctypes.attr("Structure"));
  if (PyType_Check(dtype.ptr()) && PyObject_IsSubclass(dtype.ptr(), native.ptr()) == 1)
    return dtype;
  // Scalar classes end here and give their storage type, so float16 yields c_uint16.
  return dtype.attr("_type_");
}

// The kinds are tried in order and the first match wins. _shape_ comes before _length_, so a type
// with shape (3, 4) reports its first dimension, 3. Plain sequences fall through to Python's len.
py::object type_length(py::object obj) {
  const py::object is_tile =
      py::getattr(state().module, "is_tile", py::none());  // tiles come later
  if (!is_tile.is_none() && py::cast<bool>(is_tile(obj))) return py::tuple(obj.attr("shape"))[0];
  if (py::cast<bool>(attr("is_tuple")(obj))) return py::int_(py::len(obj.attr("types")));
  const py::module_ typing = py::module_::import("typing");
  if (typing.attr("get_origin")(obj).is(builtin(&PyTuple_Type)))
    return py::int_(py::len(typing.attr("get_args")(obj)));
  if (py::hasattr(obj, "_shape_")) return py::tuple(obj.attr("_shape_"))[0];
  if (py::hasattr(obj, "_length_")) return obj.attr("_length_");
  return py::int_(py::len(obj));
}

py::object type_size(py::object dtype) {
  if (dtype.is(builtin(&PyFloat_Type)) || dtype.is(builtin(&PyLong_Type))) return py::int_(1);
  if (is_struct_type(dtype)) return py::int_(1);
  return dtype.attr("_length_");
}

py::object compute_size(py::object dtype) {
  if (py::cast<bool>(attr("is_native_type")(dtype))) return sizeof_of(dtype);
  // This test must precede the _type_ branch: a ctypes scalar such as c_float also has a _type_,
  // but it is a one-letter code string, which sizeof rejects.
  if (py::hasattr(dtype, "__module__") &&
      py::str(dtype.attr("__module__")).cast<std::string>() == "ctypes")
    return sizeof_of(dtype);
  // Component count times component size, the count being 1 when _length_ is absent: float64 gives
  // 1 * 8 = 8.
  if (py::hasattr(dtype, "_type_"))
    return py::getattr(dtype, "_length_", py::int_(1)) * sizeof_of(dtype.attr("_type_"));
  if (is_struct_type(dtype)) return sizeof_of(dtype.attr("ctype"));
  if (py::hasattr(dtype, "_rz_ctype_")) return sizeof_of(dtype.attr("_rz_ctype_"));
  if (dtype.is(state().any)) raise_type_error("A concrete type is required");
  raise_type_error("Invalid data type: " +
                   py::module_::import("builtins").attr("format")(dtype, "").cast<std::string>());
}

// Used as a dictionary key, dtype must be hashable. A failing compute_size throws before the
// store, so errors are not cached and are raised again on the next call.
py::object type_size_in_bytes(py::object dtype) {
  py::dict cache = attr("_type_size_cache");
  const py::object hit = cache.attr("get")(dtype);
  if (!hit.is_none()) return hit;
  py::object size = compute_size(dtype);
  cache[dtype] = size;
  return size;
}

}  // namespace

void bind_type_sizes(py::module_& m) {
  py::dict cache;
  // Python's float and int have no _type_ to measure, so their sizes are seeded as 4, matching the
  // c_float and c_int32 that type_ctype picks for them.
  cache[builtin(&PyFloat_Type)] = 4;
  cache[builtin(&PyLong_Type)] = 4;
  m.attr("_type_size_cache") = cache;
  m.def("type_ctype", &type_ctype, py::arg("dtype"));
  m.def("type_length", &type_length, py::arg("obj"));
  m.def("type_size", &type_size, py::arg("dtype"));
  // A type without _rz_scalar_type_ is returned unchanged, so scalars map to themselves.
  m.def(
      "type_scalar_type",
      [](py::object dtype) { return py::getattr(dtype, "_rz_scalar_type_", dtype); },
      py::arg("dtype"));
  m.def("type_size_in_bytes", &type_size_in_bytes, py::arg("dtype"));
}

}  // namespace rz::types
