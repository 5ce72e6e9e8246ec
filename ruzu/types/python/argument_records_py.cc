// Kernel-argument records: shape_t, array_t and indexedarray_t over the native descriptors,
// the launch-bounds records, the slice sentinels and the small code-generation classes.
#include <pybind11/stl.h>

#include <climits>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "ruzu/native/host_arrays.h"
#include "ruzu/native/shape.h"
#include "ruzu/types/value_classes.h"
#include "types_py.h"

namespace rz::types {

namespace {

// The launch-bounds records are bound one by one for 1 to 4 dimensions, so a higher limit needs
// another instantiation as well.
constexpr int kLaunchMaxDims = 4;
// Markers for an open start and an open stop of a slice. They are compared by value in
// slice_length, so these two numbers cannot serve as real indices.
constexpr long long kSliceBegin = INT_MAX;
constexpr long long kSliceEnd = INT_MIN;

// Launch bounds of D dimensions as the kernel entry points read them.
template <int D>
struct launch_bounds_record {
  // For odd D, 4 bytes of padding follow the extents: D = 1 takes 4 + 4 + 8 + 8 = 24 bytes and D =
  // 3 takes 12 + 4 + 8 + 8 = 32.
  std::uint32_t shape[D];
  std::size_t size;
  std::size_t coord_mult;
};
// The two sizes checked are those with padding, where a different packing would show.
static_assert(sizeof(launch_bounds_record<1>) == 24 && sizeof(launch_bounds_record<3>) == 32);

using array_record = rz::array_t<void>;
using indexed_record = rz::indexedarray_t<void>;
using fabric_record = rz::fabricarray_t<void>;
using indexed_fabric_record = rz::indexedfabricarray_t<void>;
// Two 8-byte pointers and two groups of four 32-bit integers put ndim at 8 + 8 + 16 + 16 = 48;
// ndim and flags end at 52, and alignment to 8 rounds the size up to 56.
static_assert(sizeof(array_record) == 56 && offsetof(array_record, ndim) == 48);
// The 56 bytes of the inner array and four 8-byte index pointers put shape at 88, and its 16 bytes
// end the record at 104.
static_assert(sizeof(indexed_record) == 104 && offsetof(indexed_record, shape) == 88);

// Copies the whole fixed-size array, including entries past the used dimensions. Python receives a
// list of its own, so changing that list does not change the record.
template <class T, std::size_t N>
std::vector<T> to_list(const T (&values)[N]) {
  return std::vector<T>(values, values + N);
}

// Exposes the record's own memory as a flat, writable run of unsigned bytes. Nothing is copied, so
// a write through the view changes the record.
template <class Record>
py::buffer_info bytes_of(Record& r) {
  return py::buffer_info(&r, 1, "B", 1, {static_cast<py::ssize_t>(sizeof(Record))}, {1});
}

// A new record holding a copy of the bytes of any buffer of at least the record's size.
template <class Record>
Record record_from_buffer(py::buffer source, py::ssize_t offset) {
  const py::buffer_info info = source.request();
  // Bytes left after the offset. A 60-byte buffer with offset 8 leaves 52, too few for a 56-byte
  // array_t, and the error then reports 60 instead of at least 64.
  const py::ssize_t available = info.size * info.itemsize - offset;
  // A negative offset is tested on its own, because it would make the available size larger and
  // pass the second test.
  if (offset < 0 || available < static_cast<py::ssize_t>(sizeof(Record)))
    throw py::value_error("Buffer size too small (" + std::to_string(info.size * info.itemsize) +
                          " instead of at least " + std::to_string(sizeof(Record) + offset) +
                          " bytes)");
  Record r{};
  // Copying bytes lets the source start at any offset, even one that is not aligned for the
  // record.
  std::memcpy(&r, static_cast<const unsigned char*>(info.ptr) + offset, sizeof(Record));
  return r;
}

// Gives a bound class the parts of a ctypes structure that deal with raw memory: the buffer view,
// construction from bytes, the address and the size. The class must have been declared with
// py::buffer_protocol(), which def_buffer requires. The address is valid only as long as the
// Python object lives.
template <class Class, class Record>
void add_native_memory(Class& cls) {
  cls.def_buffer([](Record& r) { return bytes_of(r); })
      .def_static("from_buffer_copy", &record_from_buffer<Record>, py::arg("source"),
                  py::arg("offset") = 0)
      .def_property_readonly("address",
                             [](Record& r) { return reinterpret_cast<std::uintptr_t>(&r); })
      .def("__sizeof__", [](Record&) { return sizeof(Record); });
}

// Python keeps imported modules in a table, so repeated calls only look the module up.
py::object ctypes_attr(const char* name) { return py::module_::import("ctypes").attr(name); }

// Takes a ctypes type and gives its size in bytes as a Python integer.
py::object state_ctypes_sizeof(py::handle t) { return ctypes_attr("sizeof")(t); }

// Multiplying a ctypes type by an integer gives an array type, so "c_int32" and 4 give the type of
// four 32-bit integers.
py::object ctypes_array(const char* element, int n) { return ctypes_attr(element) * py::int_(n); }

// Binds the record for D dimensions and enters its class in the dictionary under the key D, where
// the two factory functions at the end look it up by dimension count.
template <int D>
void bind_launch_bounds(py::module_& m, py::dict classes) {
  using Record = launch_bounds_record<D>;
  const std::string name = "launch_bounds_" + std::to_string(D) + "d_t";
  py::class_<Record> cls(m, name.c_str(), py::buffer_protocol());
  cls.def(py::init([](py::object shape) {
            Record r{};
            // A plain integer is treated as a shape of one dimension; other values only need to be
            // iterable.
            const py::object extents =
                PyLong_Check(shape.ptr()) ? py::object(py::make_tuple(shape)) : shape;
            // The product starts at 1. For D = 3 and the shape (4, 5) the record holds the extents
            // 4, 5, 0 and the size 20: missing extents stay zero and do not enter the product.
            std::size_t product = 1, i = 0;
            for (const py::handle e : extents) {
              // Checked before the write, so a shape with more than D extents raises IndexError
              // and never writes past the array.
              if (i >= static_cast<std::size_t>(D)) throw py::index_error("invalid index");
              // The conversion to 32 bits rejects negative and too large extents; the product
              // below is built in the wider size type.
              r.shape[i++] = e.cast<std::uint32_t>();
              product *= e.cast<std::size_t>();
            }
            r.size = product;
            r.coord_mult = 1;
            return r;
          }),
          py::arg("shape"))
      .def_property(
          "shape", [](Record& r) { return to_list(r.shape); },
          [](Record& r, std::vector<std::uint32_t> v) {
            // Copies at most D values. A shorter list leaves the later extents as they were, and
            // size is not recomputed.
            std::copy_n(v.begin(), std::min<std::size_t>(v.size(), D), r.shape);
          })
      .def_readwrite("size", &Record::size)
      .def_readwrite("coord_mult", &Record::coord_mult);
  add_native_memory<decltype(cls), Record>(cls);
  // The class is not a ctypes structure, so this description is written by hand in the form of
  // one. It has to follow the order and types of the C++ members.
  cls.attr("_fields_") = py::make_tuple(py::make_tuple("shape", ctypes_array("c_uint32", D)),
                                        py::make_tuple("size", ctypes_attr("c_size_t")),
                                        py::make_tuple("coord_mult", ctypes_attr("c_size_t")));
  classes[py::int_(D)] = cls;
}

// The records of fabric arrays: bucketed element storage, and a view of one through indices.
void bind_fabric_records(py::module_& m) {
  // Pointers are handed to Python as plain integers throughout these records, and none of the
  // records owns the memory it points to.
  py::class_<fabric_record> fabric(m, "fabricarray_t", py::buffer_protocol(), py::dynamic_attr());
  fabric.def(py::init([] { return fabric_record{}; }))
      .def_property_readonly(
          "buckets", [](fabric_record& r) { return reinterpret_cast<std::uintptr_t>(r.buckets); })
      .def_readonly("nbuckets", &fabric_record::nbuckets)
      .def_readonly("size", &fabric_record::size);
  add_native_memory<decltype(fabric), fabric_record>(fabric);
  fabric.attr("_fields_") = py::make_tuple(py::make_tuple("buckets", ctypes_attr("c_void_p")),
                                           py::make_tuple("nbuckets", ctypes_attr("c_uint64")),
                                           py::make_tuple("size", ctypes_attr("c_uint64")));
  // Bound after fabricarray_t, because the "fa" property returns that class and the field list
  // names it.
  py::class_<indexed_fabric_record> indexed(m, "indexedfabricarray_t", py::buffer_protocol(),
                                            py::dynamic_attr());
  // The "fa" property returns a copy of the inner record, so changing the result leaves this
  // record as it was.
  indexed.def(py::init([] { return indexed_fabric_record{}; }))
      .def_property_readonly("fa", [](indexed_fabric_record& r) { return r.fa; })
      .def_property_readonly(
          "indices",
          [](indexed_fabric_record& r) { return reinterpret_cast<std::uintptr_t>(r.indices); })
      .def_readonly("size", &indexed_fabric_record::size);
  add_native_memory<decltype(indexed), indexed_fabric_record>(indexed);
  indexed.attr("_fields_") = py::make_tuple(py::make_tuple("fa", fabric),
                                            py::make_tuple("indices", ctypes_attr("c_void_p")),
                                            py::make_tuple("size", ctypes_attr("c_uint64")));
}

void bind_array_records(py::module_& m) {
  py::class_<rz::shape_t> shape(m, "shape_t", py::buffer_protocol());
  shape.def(py::init([] { return rz::shape_t{}; }))
      .def_property_readonly("dims", [](rz::shape_t& s) { return to_list(s.dims); });
  add_native_memory<decltype(shape), rz::shape_t>(shape);
  shape.attr("_fields_") =
      py::make_tuple(py::make_tuple("dims", ctypes_array("c_int32", kArrayMaxDims)));

  // The dynamic attributes let Python code attach objects to a record; array_ctype_from_interface
  // uses this to keep the owner of the memory alive.
  py::class_<array_record> array(m, "array_t", py::buffer_protocol(), py::dynamic_attr());
  array
      .def(py::init([](std::uint64_t data, std::uint64_t grad, std::uint16_t ndim, py::object shape,
                       py::object strides, std::uint16_t flags) {
             // Value initialization zeroes the entries past ndim, so unused extents and strides
             // read as 0.
             array_record r{};
             r.data = reinterpret_cast<void*>(data);
             r.grad = reinterpret_cast<void*>(grad);
             r.ndim = ndim;
             r.flags = flags;
             // ndim decides how many entries are read, not the length of shape. With the default
             // ndim of 0 the placeholder tuples are not read at all, and an ndim above the limit
             // raises IndexError before the write.
             for (std::size_t i = 0; i < ndim; ++i) {
               if (i >= static_cast<std::size_t>(kArrayMaxDims))
                 throw py::index_error("invalid index");
               // Items are fetched through Python indexing, so tuples and lists both work, and an
               // extent that does not fit 32 signed bits is refused by the cast.
               r.shape[i] = py::cast<std::int32_t>(shape[py::int_(i)]);
               r.strides[i] = py::cast<std::int32_t>(strides[py::int_(i)]);
             }
             return r;
           }),
           py::arg("data") = 0, py::arg("grad") = 0, py::arg("ndim") = 0,
           py::arg("shape") = py::make_tuple(0), py::arg("strides") = py::make_tuple(0),
           py::arg("flags") = 0)
      .def_property(
          "data", [](array_record& r) { return reinterpret_cast<std::uintptr_t>(r.data); },
          [](array_record& r, std::uintptr_t v) { r.data = reinterpret_cast<void*>(v); })
      .def_property(
          "grad", [](array_record& r) { return reinterpret_cast<std::uintptr_t>(r.grad); },
          [](array_record& r, std::uintptr_t v) { r.grad = reinterpret_cast<void*>(v); })
      .def_property_readonly("shape", [](array_record& r) { return to_list(r.shape); })
      .def_property_readonly("strides", [](array_record& r) { return to_list(r.strides); })
      .def_readwrite("ndim", &array_record::ndim)
      .def_readwrite("flags", &array_record::flags)
      .def_static("numpy_dtype", [m]() { return m.attr("array_t").attr("_numpy_dtype_"); })
      .def("numpy_value", [](array_record& r) {
        // The order of the values has to match the names in the dtype below, since numpy assigns a
        // tuple to a structured element by position.
        return py::make_tuple(reinterpret_cast<std::uintptr_t>(r.data),
                              reinterpret_cast<std::uintptr_t>(r.grad), to_list(r.shape),
                              to_list(r.strides), r.ndim, r.flags);
      });
  add_native_memory<decltype(array), array_record>(array);
  array.attr("_fields_") =
      py::make_tuple(py::make_tuple("data", ctypes_attr("c_uint64")),
                     py::make_tuple("grad", ctypes_attr("c_uint64")),
                     py::make_tuple("shape", ctypes_array("c_int32", kArrayMaxDims)),
                     py::make_tuple("strides", ctypes_array("c_int32", kArrayMaxDims)),
                     py::make_tuple("ndim", ctypes_attr("c_uint16")),
                     py::make_tuple("flags", ctypes_attr("c_uint16")));
  // The dictionary form of a numpy structured dtype: names, formats and offsets run in parallel,
  // so a new member needs an entry in each.
  py::dict array_dtype;
  array_dtype["names"] =
      py::list(py::make_tuple("data", "grad", "shape", "strides", "ndim", "flags"));
  // The "4" in "4i4" is the maximum dimension count written out, so it has to change together with
  // kArrayMaxDims.
  array_dtype["formats"] = py::list(py::make_tuple("u8", "u8", "4i4", "4i4", "u2", "u2"));
  array_dtype["offsets"] =
      py::list(py::make_tuple(offsetof(array_record, data), offsetof(array_record, grad),
                              offsetof(array_record, shape), offsetof(array_record, strides),
                              offsetof(array_record, ndim), offsetof(array_record, flags)));
  // Given explicitly because the last member ends at byte 52; without it numpy would leave out the
  // 4 bytes of padding, and consecutive elements would not line up with the C++ records.
  array_dtype["itemsize"] = sizeof(array_record);
  array.attr("_numpy_dtype_") = array_dtype;

  // Follows array_t, because the "data" property converts to that class and the field list and
  // dtype below refer to it.
  py::class_<indexed_record> indexed(m, "indexedarray_t", py::buffer_protocol(),
                                     py::dynamic_attr());
  indexed
      .def(py::init([](py::object data, py::object indices, py::object shape) {
             indexed_record r{};
             // Without data only the dimension count is taken, from the length of shape: (2, 3)
             // gives ndim 2, while the pointers and extents stay zero.
             if (data.is_none()) {
               r.arr.ndim = static_cast<std::uint16_t>(py::len(shape));
               return r;
             }
             // The source array describes itself through __ctype__, which has to return an
             // array_t. Its bytes are copied, but the memory behind the pointers is not, so the
             // caller keeps the array and its index arrays alive.
             r.arr = data.attr("__ctype__")().cast<array_record>();
             for (std::size_t i = 0; i < r.arr.ndim; ++i) {
               const py::object index = indices[py::int_(i)];
               // None marks a dimension without an index array and is stored as a null pointer.
               r.indices[i] =
                   index.is_none()
                       ? nullptr
                       : reinterpret_cast<std::int32_t*>(index.attr("ptr").cast<std::uintptr_t>());
               // These are the extents of the indexed view; the extents of the underlying array
               // remain in arr.shape.
               r.shape[i] = py::cast<std::int32_t>(shape[py::int_(i)]);
             }
             return r;
           }),
           py::arg("data"), py::arg("indices"), py::arg("shape"))
      .def_property_readonly("data", [](indexed_record& r) { return r.arr; })
      .def_property_readonly("indices",
                             [](indexed_record& r) {
                               // Lists the pointers of all dimensions up to the maximum, with 0
                               // for a null pointer.
                               std::vector<std::uintptr_t> out;
                               for (auto* p : r.indices)
                                 out.push_back(reinterpret_cast<std::uintptr_t>(p));
                               return out;
                             })
      .def_property_readonly("shape", [](indexed_record& r) { return to_list(r.shape); })
      .def_static("numpy_dtype", [m]() { return m.attr("indexedarray_t").attr("_numpy_dtype_"); })
      .def("numpy_value", [m](indexed_record& r) {
        std::vector<std::uintptr_t> indices;
        for (auto* p : r.indices) indices.push_back(reinterpret_cast<std::uintptr_t>(p));
        // The first item is itself the tuple of the inner array, which fits the nested dtype in
        // the formats below.
        return py::make_tuple(py::cast(r.arr).attr("numpy_value")(), indices, to_list(r.shape));
      });
  add_native_memory<decltype(indexed), indexed_record>(indexed);
  indexed.attr("_fields_") =
      py::make_tuple(py::make_tuple("data", array),
                     py::make_tuple("indices", ctypes_array("c_void_p", kArrayMaxDims)),
                     py::make_tuple("shape", ctypes_array("c_int32", kArrayMaxDims)));
  py::dict indexed_dtype;
  indexed_dtype["names"] = py::list(py::make_tuple("data", "indices", "shape"));
  // Using the dtype of array_t as the first format nests the inner record, so its layout is
  // described in one place only.
  indexed_dtype["formats"] = py::list(py::make_tuple(array_dtype, "4u8", "4i4"));
  indexed_dtype["offsets"] =
      py::list(py::make_tuple(offsetof(indexed_record, arr), offsetof(indexed_record, indices),
                              offsetof(indexed_record, shape)));
  indexed_dtype["itemsize"] = sizeof(indexed_record);
  indexed.attr("_numpy_dtype_") = indexed_dtype;
  bind_fabric_records(m);
}

// The bounds stay Python objects and are converted to integers only when a length is asked for.
// The two omitted flags are plain attributes for Python code; the length depends on the sentinel
// values instead.
struct SliceRecord {
  py::object start, stop, step;
  bool start_omitted = false, stop_omitted = false;
};

// Limits i to the range from -n to n and, with wrap, counts negative values from the end. For n =
// 5 with wrap, -2 gives 3, -9 is first limited to -5 and gives 0, and 9 gives 5. Without wrap, -2
// stays -2.
long long clamp_index(long long i, long long n, bool wrap) {
  i = std::max(-n, std::min(n, i));
  return wrap && i < 0 ? i + n : i;
}

// Counts the elements a slice takes from a dimension of n. Start 1, stop 5 and step 2 on n = 5
// give 1 + (5 - 1 - 1) / 2 = 2, for the indices 1 and 3. An open slice with step -1 runs from 4
// down to the stop -1 and gives 1 + (4 + 1 - 1) / 1 = 5.
long long slice_length(const SliceRecord& s, long long n, bool wrap) {
  const long long step = s.step.cast<long long>();
  // Rejected up front, since a zero step would otherwise match neither direction and quietly give
  // a length of 0.
  if (step == 0) {
    PyErr_SetString(
        PyExc_RuntimeError,
        ("Vector slice step " + py::str(s.step).cast<std::string>() + " is invalid.").c_str());
    throw py::error_already_set();
  }
  // An open start is the first element for a forward step and the last one for a backward step.
  const long long start = s.start.cast<long long>() == kSliceBegin
                              ? (step < 0 ? n - 1 : 0)
                              : clamp_index(s.start.cast<long long>(), n, wrap);
  // For a backward step the open stop is -1, one before the first element. It must bypass
  // clamp_index, which with wrap would turn -1 into n - 1 and leave the slice empty.
  const long long stop = s.stop.cast<long long>() == kSliceEnd
                             ? (step < 0 ? -1 : n)
                             : clamp_index(s.stop.cast<long long>(), n, wrap);
  // Rounds toward negative infinity as Python does. Both uses below pass a dividend of at least 0
  // and a positive divisor, where this equals plain division.
  const auto floor_div = [](long long a, long long b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
  };
  if (step > 0 && start < stop) return 1 + floor_div(stop - start - 1, step);
  if (step < 0 && start > stop) return 1 + floor_div(start - stop - 1, -step);
  // Reached when the bounds meet or lie against the direction of the step, which makes an empty
  // slice and not an error.
  return 0;
}

void bind_codegen_classes(py::module_& m) {
  py::class_<SliceRecord> slice(m, "slice_t", py::dynamic_attr());
  slice
      .def(py::init([](py::object start, py::object stop, py::object step) {
             return SliceRecord{start, stop, step};
           }),
           py::arg("start"), py::arg("stop"), py::arg("step"))
      .def_readwrite("start", &SliceRecord::start)
      .def_readwrite("stop", &SliceRecord::stop)
      .def_readwrite("step", &SliceRecord::step)
      .def_readwrite("start_omitted", &SliceRecord::start_omitted)
      .def_readwrite("stop_omitted", &SliceRecord::stop_omitted)
      .def(
          "get_length",
          [](SliceRecord& s, long long parent_length, bool wrap) {
            return slice_length(s, parent_length, wrap);
          },
          py::arg("parent_length"), py::arg("wrap") = false);
  slice.attr("_rz_native_name_") = "slice_t";

  // Both members are kept as given; nothing checks that there are as many types as values.
  struct TupleRecord {
    py::object types, values;
  };
  py::class_<TupleRecord>(m, "tuple_t", py::dynamic_attr(),
                          "Used during codegen to store multiple values into a single variable.")
      .def(py::init([](py::object types, py::object values) {
             return TupleRecord{types, values};
           }),
           py::arg("types"), py::arg("values"))
      .def_readwrite("types", &TupleRecord::types)
      .def_readwrite("values", &TupleRecord::values);
  struct PointerRecord {
    py::object dtype;
  };
  py::class_<PointerRecord>(m, "pointer_t", py::dynamic_attr(),
                            "Used during codegen to represent pointer types.")
      .def(py::init([](py::object dtype) { return PointerRecord{dtype}; }), py::arg("dtype"))
      .def_readwrite("dtype", &PointerRecord::dtype);
}

// Formats with an empty specification, which is what an f-string field does, so the error texts
// read like those built in Python.
std::string format_text(py::handle obj) {
  return py::module_::import("builtins").attr("format")(obj, "").cast<std::string>();
}

// Byte strides of a densely packed row-major array: the last is the element size, and each earlier
// one is the next stride times the next extent. The shape (2, 3, 4) with 4-byte elements gives
// (48, 16, 4).
py::tuple strides_from_shape(py::object shape, py::object dtype, const py::module_& m) {
  const std::size_t n = py::len(shape);
  // Must come before the indexing below, because n - 1 on an unsigned zero would wrap around.
  if (n == 0) raise(PyExc_IndexError, "list assignment index out of range");
  std::vector<py::object> strides(n);
  strides[n - 1] = m.attr("type_size_in_bytes")(dtype);
  // Stops at 1 and writes to i - 1, so the unsigned counter never passes zero. The products are
  // Python integers and cannot overflow.
  for (std::size_t i = n - 1; i >= 1; --i) strides[i - 1] = strides[i] * shape[py::int_(i)];
  py::tuple out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = strides[i];
  return out;
}

// Rejects an extent that is negative or does not fit a signed 32-bit integer, the type in which
// array_t stores it. 0 and 2147483647 pass, 2147483648 does not.
void check_array_shape(py::object shape) {
  std::size_t position = 0;
  for (const py::handle e : py::iter(shape)) {
    const py::object extent = py::reinterpret_borrow<py::object>(e);
    // The comparison is done by Python, so even an integer beyond 64 bits gets the message below
    // instead of a failed conversion.
    if (extent < py::int_(0))
      raise(PyExc_ValueError, "Array shapes must be non-negative, got " + format_text(extent) +
                                  " in dimension " + std::to_string(position));
    if (extent >= py::int_(2147483648LL))
      raise(PyExc_ValueError,
            "Array shapes must not exceed the maximum representable value of a signed 32-bit "
            "integer, "
            "got " +
                format_text(extent) + " in dimension " + std::to_string(position) + ".");
    ++position;
  }
}

// Turns a numpy array interface dictionary into an array_t record. The element type comes from the
// type string; a given dtype must equal it or be a composite of it, in which case the trailing
// dimensions are folded into the element. A mismatch raises RuntimeError, and the record refers to
// the source memory without copying it.
py::object array_ctype_from_interface(py::dict interface, py::object dtype, py::object owner,
                                      const py::module_& m) {
  // The "data" entry is a pair of address and read-only flag; only the address is used.
  const py::object data = interface.attr("get")("data")[py::int_(0)];
  py::object shape = interface.attr("get")("shape");
  py::object strides = interface.attr("get")("strides");
  const py::object typestr = interface.attr("get")("typestr");
  const py::object element =
      m.attr("dtype_from_numpy")(py::module_::import("numpy").attr("dtype")(typestr));
  // In the array interface, missing strides mean a packed row-major array. They are computed from
  // the full shape, before any inner dimensions are split off.
  if (strides.is_none()) strides = strides_from_shape(shape, element, m);
  if (!dtype.is_none()) {
    const std::string prefix = "Could not convert array interface with ";
    const std::string target = " to Ruzu array with dtype=" + format_text(dtype);
    // A composite type has a shape of its own. With a 3-element float type, a source of shape (10,
    // 3) and strides (12, 4) becomes shape (10) with stride (12).
    if (py::hasattr(dtype, "_shape_")) {
      if (element.not_equal(dtype.attr("_rz_scalar_type_")))
        raise(PyExc_RuntimeError, prefix + "typestr='" + format_text(typestr) + "'" + target);
      const py::tuple inner = dtype.attr("_shape_");
      const std::size_t k = inner.size(), n = py::len(shape);
      // The byte size of one scalar component, the unit of the stride checks below.
      const py::object c = state_ctypes_sizeof(dtype.attr("_type_"));
      const py::tuple shape_t = py::tuple(shape), strides_t = py::tuple(strides);
      // The test k > n has to come first: the sizes are unsigned, and n - k is meaningful only
      // when the source has at least as many dimensions as the element.
      if (k > n ||
          py::tuple(
              shape_t[py::slice(static_cast<py::ssize_t>(n - k), static_cast<py::ssize_t>(n), 1)])
              .not_equal(inner))
        raise(PyExc_RuntimeError, prefix + "shape " + format_text(shape) + target +
                                      ", ensure that source inner shape is " + format_text(inner));
      // The components must lie packed in row order. For a 3 by 3 matrix of 4-byte floats the last
      // stride has to be 4 and the one before it 4 * 3 = 12.
      if (py::object(strides_t[n - 1]).not_equal(c) ||
          (k > 1 && py::object(strides_t[n - 2]).not_equal(c * inner[k - 1])))
        raise(PyExc_RuntimeError, prefix + "shape " + format_text(shape) + target +
                                      ", because the source inner strides are not contiguous");
      // Keeps the outer dimensions only; the inner ones are now part of the element type.
      shape = py::tuple(shape_t[py::slice(0, static_cast<py::ssize_t>(n - k), 1)]);
      strides = py::tuple(strides_t[py::slice(0, static_cast<py::ssize_t>(n - k), 1)]);
      // A source that is just one composite value, such as shape (3) for a 3-element vector,
      // becomes an array of one element.
      if (py::len(shape) == 0) {
        shape = py::make_tuple(1);
        strides = py::make_tuple(c);
      }
    } else if (element.not_equal(dtype)) {
      raise(PyExc_RuntimeError, prefix + "typestr='" + format_text(typestr) + "'" + target);
    }
  }
  // The gradient address is 0. The constructor also enforces the dimension limit and the 32-bit
  // range of extents and strides.
  py::object record = m.attr("array_t")(data, 0, py::len(shape), shape, strides);
  // The record stores a bare address, so this reference is what keeps the memory's owner alive as
  // long as the record.
  if (!owner.is_none()) record.attr("_ref") = owner;
  return record;
}

}  // namespace

// Adds the constants, records and helper functions to the module. The helpers look up
// type_size_in_bytes and dtype_from_numpy on the module when they are called, so those need not
// exist yet at this point.
void bind_argument_records(py::module_& m) {
  m.attr("ARRAY_MAX_DIMS") = kArrayMaxDims;
  m.attr("LAUNCH_MAX_DIMS") = kLaunchMaxDims;
  m.attr("ARRAY_TYPE_REGULAR") = static_cast<int>(rz::kRegularArray);
  m.attr("ARRAY_TYPE_INDEXED") = static_cast<int>(rz::kIndexedArray);
  m.attr("ARRAY_TYPE_FABRIC") = static_cast<int>(rz::kFabricArray);
  m.attr("ARRAY_TYPE_FABRIC_INDEXED") = static_cast<int>(rz::kIndexedFabricArray);
  m.attr("ARRAY_FLAG_RETAIN_GRAD") = 1;
  // The functions below capture this dictionary and share it with the module attribute, so it is
  // filled before it is published.
  py::dict classes;
  bind_launch_bounds<1>(m, classes);
  bind_launch_bounds<2>(m, classes);
  bind_launch_bounds<3>(m, classes);
  bind_launch_bounds<4>(m, classes);
  m.attr("_launch_bounds_classes") = classes;
  // Built from the dictionary's values, so the annotation covers exactly the classes bound above.
  m.attr("LaunchBounds") =
      py::module_::import("typing").attr("Union")[py::tuple(classes.attr("values")())];
  m.def(
      "_make_launch_bounds_class",
      [classes](int ndim) -> py::object {
        // Each call gives a class of its own over the record of that dimension count.
        const py::object base = classes.attr("get")(ndim);
        if (base.is_none())
          throw py::value_error("Unsupported launch bounds dimensionality: " +
                                std::to_string(ndim));
        // Calling Python's type with a name, a tuple of bases and a dictionary creates a new
        // subclass; it inherits the record's constructor and memory access.
        const py::object type(
            py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type)));
        return type(base.attr("__name__"), py::make_tuple(base), py::dict());
      },
      py::arg("ndim"));
  m.def(
      "launch_bounds_t",
      [classes](py::object dim) {
        // The length of the value selects the class, so an integer is wrapped first: 5 gives the
        // 1-dimensional record and [4, 5] the 2-dimensional one.
        if (PyLong_Check(dim.ptr()))
          dim = py::make_tuple(dim);
        else if (PyList_Check(dim.ptr()))
          dim = py::tuple(dim);
        const py::object cls = classes.attr("get")(py::len(dim));
        // Reached for an empty shape and for more than four dimensions.
        if (cls.is_none())
          throw py::value_error("Unsupported launch bounds dimensionality: " +
                                std::to_string(py::len(dim)));
        return cls(dim);
      },
      py::arg("dim"), "Create a launch bounds struct sized for ``dim``.");
  m.attr("INT_WIDTH") = static_cast<int>(sizeof(int) * 8);
  m.attr("SLICE_BEGIN") = kSliceBegin;
  m.attr("SLICE_END") = kSliceEnd;
  // Binds the fabric records too, as its last step.
  bind_array_records(m);
  bind_codegen_classes(m);
  m.def(
      "strides_from_shape",
      [m](py::object shape, py::object dtype) { return strides_from_shape(shape, dtype, m); },
      py::arg("shape"), py::arg("dtype"));
  m.def("check_array_shape", &check_array_shape, py::arg("shape"));
  m.def(
      "array_ctype_from_interface",
      [m](py::dict interface, py::object dtype, py::object owner) {
        return array_ctype_from_interface(interface, dtype, owner, m);
      },
      py::arg("interface"), py::arg("dtype") = py::none(), py::arg("owner") = py::none());
}

}  // namespace rz::types
