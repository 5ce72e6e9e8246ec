// Host data of record element types (native value types, structs, textures) as NumPy arrays
// whose elements have exactly the record's byte layout.
#include <string>

#include "ruzu/types/module_state.h"
#include "ruzu/types/value_classes.h"
#include "types_py.h"

namespace rz::types {

namespace {

// Converts host data for record element types to NumPy arrays, taking one of three paths chosen in
// records_to_numpy by the element type. For native value types and structs, an ndarray whose dtype
// fits is handed back as it is. Lists and tuples are first laid out as a ctypes array, which NumPy
// then views without copying; textures accept nothing else. Wrong data is reported through
// `raise`, while errors met during the layout are rewrapped by `packed`.
std::string text(const py::handle& x) {
  return py::module_::import("builtins").attr("format")(x, "").cast<std::string>();
}

// Hides the two-argument `raise` of the enclosing namespace for unqualified calls, so the body has
// to name that one in full.
[[noreturn]] void raise(const std::string& message) {
  rz::types::raise(PyExc_RuntimeError, message);
}

// Subclasses such as named tuples pass. Strings, generators and other iterables do not.
bool is_list_or_tuple(const py::handle& x) {
  return PyList_Check(x.ptr()) || PyTuple_Check(x.ptr());
}

// Runs `pack`; an error of the Exception family becomes a RuntimeError `prefix` + its text, with
// the error as its cause.
template <class Pack>
py::object packed(const std::string& prefix, Pack&& pack) {
  try {
    // Everything that may fail on a bad item has to run inside `pack`, or its error escapes
    // without the prefix.
    return pack();
  } catch (py::error_already_set& e) {
    // KeyboardInterrupt and SystemExit derive from BaseException but not Exception, so they travel
    // on unchanged.
    if (!e.matches(PyExc_Exception)) throw;
    const std::string message = prefix + py::str(e.value()).cast<std::string>();
    // raise_from uses the currently set Python error as the cause, so the caught error must be put
    // back first. Its text is read before that, while `e` still holds it.
    e.restore();
    py::raise_from(PyExc_RuntimeError, message.c_str());
    throw py::error_already_set();
  }
}

// A C array of `record` holding the items' native records, seen as a NumPy array.
py::object records_of(const py::object& data, const py::object& record, const py::object& view) {
  py::list records;
  for (const py::handle item : data) records.append(item.attr("__ctype__")());
  // ctypes builds an array type by multiplication: three items give (record * 3)(r0, r1, r2),
  // which copies the records into one contiguous block.
  const py::object array = (record * py::int_(records.size()))(*records);
  // The result shares the ctypes array's memory and keeps that array alive, so the local may go
  // out of scope.
  return py::module_::import("numpy").attr("frombuffer")(array, py::arg("dtype") = view);
}

py::object native_data(const py::object& data, const py::object& dtype) {
  const py::module_ np = py::module_::import("numpy");
  const py::object npdtype = np.attr("dtype")(dtype);
  if (py::isinstance(data, np.attr("ndarray"))) {
    const py::object source = data.attr("dtype");
    const py::object size = state().ctypes.attr("sizeof")(dtype);
    // A type without named fields has no structure to compare, so its arrays are matched by size
    // alone: 48 bytes calls for an unstructured void dtype "V48".
    const bool opaque = dtype.attr("_rz_native_type_").attr("fields").is_none();
    // A structured source may match in two forms: the dtype NumPy derives from the ctypes class,
    // or the one rebuilt from its `descr` list, where padding shows up as void fields.
    const bool valid =
        opaque
            ? py::object(source.attr("kind")).equal(py::str("V")) &&
                  source.attr("fields").is_none() && py::object(source.attr("itemsize")).equal(size)
            : source.equal(npdtype) || source.equal(np.attr("dtype")(npdtype.attr("descr")));
    // The caller's own array comes back, so later writes to it are visible through the result.
    if (valid) return data;
    const py::object expected = opaque ? np.attr("dtype")("V" + text(size)) : npdtype;
    raise("Invalid source data type for native array, expected " + text(expected) + ", got " +
          text(source));
  }
  if (!is_list_or_tuple(data))
    raise(
        "Invalid data argument for a native array, expected a sequence of ctypes values or a "
        "NumPy structured array");
  return packed("Error while trying to construct Ruzu array from a sequence of " +
                    text(dtype.attr("__name__")) + " values: ",
                [&] {
                  // Here the element type is itself the ctypes type, so items go straight into the
                  // array without a `__ctype__` call as in records_of.
                  const py::object array = (dtype * py::int_(py::len(data)))(*data);
                  return np.attr("frombuffer")(array, py::arg("dtype") = npdtype);
                });
}

py::object struct_data(const py::object& data, const py::object& dtype) {
  const py::module_ np = py::module_::import("numpy");
  if (py::isinstance(data, np.attr("ndarray"))) {
    // Structs have to match this dtype directly; there is no second, `descr`-based form as for
    // native types.
    const py::object expected = dtype.attr("numpy_dtype")();
    if (py::object(data.attr("dtype")).not_equal(expected))
      raise("Invalid source data type for array of structs, expected " + text(expected) + ", got " +
            text(data.attr("dtype")));
    return data;
  }
  if (!is_list_or_tuple(data))
    raise(
        "Invalid data argument for array of structs, expected a sequence of structs or a NumPy "
        "structured array");
  return packed("Error while trying to construct Ruzu array from a sequence of Ruzu structs: ",
                [&] { return records_of(data, dtype.attr("ctype"), dtype.attr("ctype")); });
}

py::object texture_data(const py::object& data, const py::object& dtype) {
  if (!is_list_or_tuple(data))
    raise("Invalid data argument for array of " + text(dtype.attr("__name__")) +
          ", expected a sequence of texture objects");
  return packed("Error while trying to construct Ruzu array from a sequence of textures: ", [&] {
    return records_of(data, dtype.attr("_rz_ctype_"), dtype.attr("_rz_ctype_"));
  });
}

// The order of the tests decides: a native or struct type that also has `_rz_ctype_` never reaches
// the texture path. An unsuitable element type is a TypeError, whereas unsuitable data is a
// RuntimeError.
py::object records_to_numpy(const py::object& data, const py::object& dtype) {
  if (py::cast<bool>(state().module.attr("is_native_type")(dtype))) return native_data(data, dtype);
  if (py::cast<bool>(state().module.attr("type_is_struct")(dtype))) return struct_data(data, dtype);
  if (py::hasattr(dtype, "_rz_ctype_")) return texture_data(data, dtype);
  PyErr_SetString(PyExc_TypeError,
                  ("Not a record element type: " + type_repr(dtype).cast<std::string>()).c_str());
  throw py::error_already_set();
}

}  // namespace

void bind_record_data(py::module_& m) {
  m.def("_records_to_numpy", &records_to_numpy, py::arg("data"), py::arg("dtype"),
        "Host data of a record element type as a NumPy array of its records.");
}

}  // namespace rz::types
