// indexedarray, its base noncontiguous_array_base and indexedarray1d ... indexedarray4d.
#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <vector>

#include "array_operators_py.h"
#include "ruzu/ruzu.h"

namespace py = pybind11;

namespace rz::python {

namespace {

// The Python face of an indexed array: an empty one keeps the dtype and dimension count it was
// asked for.
struct IndexedArray {
  // Stays default-constructed when no data was given. has_device() is then false, and that is the
  // test for emptiness used throughout these bindings.
  rz::indexedarray value;
  // The very object the caller passed, so the Python property returns it and not a new wrapper
  // around the native array.
  py::object data = py::none();
  py::object dtype = py::none();
  int ndim = 1;
};

py::object package() { return py::module_::import("ruzu"); }

std::string text(const py::handle& x) { return py::str(x).cast<std::string>(); }

// A pybind11 function stored in a class dictionary does not bind self by itself. The
// instance-method wrapper makes it do so, and the new reference it returns is stolen, not counted
// twice.
py::object method(py::cpp_function f) {
  return py::reinterpret_steal<py::object>(PyInstanceMethod_New(f.ptr()));
}

bool is_array(const py::handle& x) {
  return py::module_::import("ruzu._src.types").attr("is_array")(x).cast<bool>();
}

// Maps the Python classes int and float to int32 and float32 by identity; anything else passes
// through unchanged. Without this, dtype=float would not compare equal to the float32 dtype of the
// data array.
py::object canonical_dtype(py::object dtype) {
  const py::object builtins = py::module_::import("builtins");
  const py::object types = py::module_::import("ruzu._src.types");
  if (dtype.is(builtins.attr("int"))) return types.attr("int32");
  if (dtype.is(builtins.attr("float"))) return types.attr("float32");
  return dtype;
}

// Turns one entry of the index list into a native array. None means the dimension is not indexed
// and gives an empty optional; anything that is neither None nor an array throws, and an array
// still has to pass check_index_array for the device of the data.
std::optional<rz::array_base> index_entry(const py::handle& entry, const rz::Device& device) {
  if (entry.is_none()) return std::nullopt;
  if (!py::isinstance<rz::array_base>(entry)) {
    throw rz::InvalidValue("Indices must be a Ruzu array, got " + text(py::type::handle_of(entry)));
  }
  const rz::array_base index = entry.cast<rz::array_base>();
  rz::check_index_array(index, device);
  return index;
}

// Constructor behind indexedarray. Without data it returns early with the requested dtype and
// dimension count, and the indices are not looked at. With data, the requested dtype and ndim
// serve only as checks, and the stored ones come from the data array.
IndexedArray make(py::object data, py::object indices, py::object dtype, py::object ndim) {
  IndexedArray a;
  if (!dtype.is_none()) dtype = canonical_dtype(dtype);
  if (data.is_none()) {
    a.dtype = dtype;
    // None and 0 both become one dimension, while ndim=2 stays 2.
    a.ndim = ndim.is_none() || !py::bool_(ndim) ? 1 : ndim.cast<int>();
    return a;
  }
  if (!py::isinstance<rz::array_base>(data)) {
    throw rz::InvalidValue("Indexed array data must be a Ruzu array");
  }
  const rz::array_base source = data.cast<rz::array_base>();
  if (!dtype.is_none() && !dtype.equal(py::object(data.attr("dtype")))) {
    throw rz::InvalidValue("Requested dtype (" + text(dtype) +
                           ") does not match dtype of data array (" + text(data.attr("dtype")) +
                           ")");
  }
  if (!ndim.is_none() && !ndim.equal(py::int_(source.ndim()))) {
    throw rz::InvalidValue("Requested dimensionality (" + text(ndim) +
                           ") does not match dimensionality of data array (" +
                           std::to_string(source.ndim()) + ")");
  }
  std::vector<std::optional<rz::array_base>> entries;
  if (py::isinstance<py::list>(indices) || py::isinstance<py::tuple>(indices)) {
    const size_t count = py::len(indices);
    // The count is refused before any entry is looked at.
    if (static_cast<int>(count) > source.ndim()) {
      // This temporary exists for the error its constructor raises. For three entries over a
      // two-dimensional array it is built with three empty entries, so the count is reported even
      // when an entry is itself of the wrong type.
      rz::indexedarray(source, std::vector<std::optional<rz::array_base>>(count));
    }
    for (const py::handle entry : indices) entries.push_back(index_entry(entry, source.device()));
  } else if (py::isinstance<rz::array_base>(indices)) {
    // A single array is shorthand for a list with that one entry.
    entries.push_back(index_entry(indices, source.device()));
  } else if (!indices.is_none()) {
    throw rz::InvalidValue("Indices must be a single Ruzu array or a list of Ruzu arrays");
  }
  a.value = rz::indexedarray(source, entries);
  a.data = data;
  a.dtype = data.attr("dtype");
  a.ndim = source.ndim();
  return a;
}

// An empty array reports a zero per dimension, so one made with ndim=3 has shape (0, 0, 0).
py::tuple shape_of(const IndexedArray& a) {
  py::tuple t(a.ndim);
  for (int d = 0; d < a.ndim; ++d) t[d] = a.value.has_device() ? a.value.shape()[d] : 0;
  return t;
}

int64_t size_of(const IndexedArray& a) { return a.value.has_device() ? a.value.size() : 0; }

// Converts the value by building a one-element array of the target dtype, then repeats the bytes
// of that element over the indexed elements. An array of size zero returns before the conversion,
// so an unsuitable value goes unreported there.
void fill(IndexedArray& a, py::object value) {
  if (size_of(a) == 0) return;
  rz::array_base element;
  try {
    element = package().attr("full")(1, value, py::arg("dtype") = a.dtype).cast<rz::array_base>();
  } catch (py::error_already_set& e) {
    // The conversion error becomes the cause of the one the caller sees.
    const std::string message =
        "Failed to convert the value to the array data type: " + text(e.value());
    // The message is composed first, because it calls into Python and no error may be pending
    // then. restore() makes the caught error current again, raise_from chains it under a
    // ValueError, and the new error_already_set picks that up.
    e.restore();
    py::raise_from(PyExc_ValueError, message.c_str());
    throw py::error_already_set();
  } catch (const rz::Error& e) {
    throw rz::InvalidValue(std::string("Failed to convert the value to the array data type: ") +
                           e.what());
  }
  a.value.fill_bytes_(element.ptr(), static_cast<size_t>(element.dtype().size));
}

// The host-side behaviour of every non-contiguous kind, through a dense copy.
py::object bind_base(py::module_& m) {
  // Collects the class namespace first. The methods work on self through attributes and package
  // functions, so they serve any subclass that supplies dtype, device and fill_.
  py::dict ns;
  ns["__doc__"] = "Common base of the array kinds that are not one strided block of memory.";
  ns["__slots__"] = py::tuple();
  ns["__module__"] = m.attr("__name__");
  ns["contiguous"] = method([](py::object self) {
    py::object dense = package().attr("empty_like")(self);
    package().attr("copy")(dense, self);
    return dense;
  });
  ns["to"] = method(py::cpp_function(
      [](py::object self, py::object device) {
        // The device argument is resolved first, so an alias compares equal to the device it
        // names. An array already there is returned itself, without a copy.
        py::object target = package().attr("get_device")(device);
        if (py::object(self.attr("device")).equal(target)) return self;
        return package().attr("clone")(self, py::arg("device") = target);
      },
      py::arg("self"), py::arg("device")));
  ns["numpy"] = method([](py::object self) { return self.attr("contiguous")().attr("numpy")(); });
  ns["list"] = method([](py::object self) { return self.attr("contiguous")().attr("list")(); });
  ns["assign"] = method(py::cpp_function(
      [](py::object self, py::object src) {
        // A source that is not an array is first made into a CPU array with the dtype of self; the
        // copy then takes it from there.
        if (!is_array(src)) {
          src =
              package().attr("array")(py::arg("data") = src, py::arg("dtype") = self.attr("dtype"),
                                      py::arg("copy") = false, py::arg("device") = "cpu");
        }
        package().attr("copy")(self, src);
      },
      py::arg("self"), py::arg("src")));
  ns["zero_"] = method([](py::object self) { self.attr("fill_")(0); });
  const py::object bases = py::make_tuple(m.attr("Array"));
  const auto body = [ns](py::dict target) {
    for (const auto& kv : ns) target[kv.first] = kv.second;
  };
  // new_class derives the metaclass from the bases and calls body with the fresh namespace, which
  // body fills from the prepared dictionary.
  py::object cls = py::module_::import("types").attr("new_class")(
      "noncontiguous_array_base", bases, py::dict(), py::cpp_function(body));
  m.attr("noncontiguous_array_base") = cls;
  return cls;
}

}  // namespace

// Returns null for an object of another kind and throws for an empty indexed array. The pointer
// leads into the Python object, so it is valid only while that object lives.
const rz::indexedarray* as_indexed(const py::handle& x) {
  if (!py::isinstance<IndexedArray>(x)) return nullptr;
  const IndexedArray& a = x.cast<const IndexedArray&>();
  if (!a.value.has_device()) throw rz::RuntimeFailure("An empty indexed array has no elements");
  return &a.value;
}

void bind_indexed_arrays(py::module_& m) {
  const py::object base = bind_base(m);
  py::class_<IndexedArray>(m, "indexedarray", python_base{base},
                           "Array providing indexed access to a subset of elements in a source "
                           ":class:`ruzu.array`.")
      .def(py::init(&make), py::arg("data") = py::none(), py::arg("indices") = py::none(),
           py::arg("dtype") = py::none(), py::arg("ndim") = py::none())
      .def_property_readonly("type_id", [](const IndexedArray&) { return int(rz::kIndexedArray); })
      .def_property_readonly("is_contiguous", [](const IndexedArray&) { return false; })
      .def_readonly("data", &IndexedArray::data)
      .def_property_readonly("indices",
                             [](const IndexedArray& a) {
                               py::list out;
                               // The list has ARRAY_MAX_DIMS entries whatever the dimension count,
                               // with None where a dimension has no index array.
                               for (int d = 0; d < rz::ARRAY_MAX_DIMS; ++d) {
                                 const auto& index = a.value.indices(d);
                                 out.append(index ? py::cast(*index) : py::object(py::none()));
                               }
                               return out;
                             })
      .def_readonly("dtype", &IndexedArray::dtype)
      .def_readonly("ndim", &IndexedArray::ndim)
      .def_property_readonly("shape", &shape_of)
      .def_property_readonly("size", &size_of)
      .def_property_readonly("device",
                             [](const IndexedArray& a) -> py::object {
                               if (!a.value.has_device()) return py::none();
                               return py::cast(a.value.device(),
                                               py::return_value_policy::reference);
                             })
      .def_property_readonly(
          "pinned",
          [](const IndexedArray& a) { return a.value.has_device() && a.value.data().pinned(); })
      .def("fill_", &fill, py::arg("value"))
      .def("__len__",
           [](const IndexedArray& a) { return a.value.has_device() ? a.value.shape()[0] : 0; })
      .def("__str__", [](py::object self) -> py::object {
        const IndexedArray& a = self.cast<const IndexedArray&>();
        // There is nothing to convert, so the text is the kind followed by the dtype: an array
        // made without arguments prints as indexedarrayNone.
        if (!a.value.has_device()) return py::str("indexedarray" + text(a.dtype));
        return py::str(self.attr("numpy")());
      });
  for (int n = 1; n <= rz::ARRAY_MAX_DIMS; ++n) {
    const std::string name = "indexedarray" + std::to_string(n) + "d";
    const std::string doc =
        "Create or annotate a " + std::to_string(n) + "-dimensional :class:`ruzu.indexedarray`.";
    py::object cls = m.attr("indexedarray");
    m.def(
        name.c_str(),
        [n, cls](py::args args, py::kwargs kwargs) {
          // Replaces an ndim keyword given by the caller, so indexedarray2d(ndim=3) still asks for
          // two dimensions.
          kwargs["ndim"] = n;
          return cls(*args, **kwargs);
        },
        doc.c_str());
  }
  m.def(
      "check_index_array",
      [](py::object indices, py::object expected_device) {
        // index_entry reads None as "not indexed", which suits the constructor but not this check,
        // so None is refused here first.
        if (indices.is_none()) {
          throw rz::InvalidValue("Indices must be a Ruzu array, got " +
                                 text(py::type::handle_of(indices)));
        }
        index_entry(indices, expected_device.cast<const rz::Device&>());
      },
      py::arg("indices"), py::arg("expected_device"));
}

}  // namespace rz::python
