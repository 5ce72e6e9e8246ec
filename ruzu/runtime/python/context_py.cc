// ruzu._src.context: devices, arrays, creation, copies and launches of registered kernels for
// Python callers. NumPy interchange goes through the array interface and the buffer protocol.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "array_operators_py.h"
#include "base/python_errors.h"
#include "capture_py.h"
#include "devices_py.h"
#include "kernel_model_py.h"
#include "ruzu/fixed_hashes.h"
#include "ruzu/logger.h"
#include "ruzu/native/bfloat16.h"
#include "ruzu/native/device_entries.h"
#include "ruzu/native/scalar_names.h"
#include "ruzu/ruzu.h"

namespace py = pybind11;

namespace {

// ---- element types ----

// The element type left open: typing.Any or None.
bool is_any(const py::object& dtype) {
  // The test is by identity with typing.Any, so the text "Any" does not count as open and goes on
  // to resolve_dtype like another name.
  return dtype.is_none() || dtype.is(py::module_::import("typing").attr("Any"));
}

// The element type of annotation arrays whose type is left open.
const rz::DType& any_dtype() {
  // One object serves the whole process and is handed out by reference, because dtype_class
  // recognises the open type by this address. A copy with the same name and zero sizes would miss
  // that test and be looked up as an ordinary type.
  static const rz::DType any{"Any", "Any", 0, 0, 0, 0, 0};
  return any;
}

// Tests for an instance of the generator's Struct, which describes a user class and holds it as
// `cls`. Passing the user class itself gives false here.
bool is_struct_type(const py::object& dtype) {
  return py::isinstance(dtype, py::module_::import("ruzu._src.codegen").attr("Struct"));
}

// The record element type of a struct type of the code generator: its C record's size and
// alignment under the struct's module-qualified name.
const rz::DType& struct_dtype(const py::object& dtype) {
  // Size and alignment are asked of ctypes, so they include the padding of the C record. Calling
  // this again for the same struct registers the same name again and leaves the reference counts
  // as they are.
  py::module_ ctypes = py::module_::import("ctypes");
  const py::object layout = dtype.attr("ctype");
  // The module prefix keeps equal keys apart: a struct with key `Body` whose class lives in module
  // `sim.parts` is registered as `sim.parts.Body`.
  const std::string name = py::str(dtype.attr("cls").attr("__module__")).cast<std::string>() + "." +
                           py::str(dtype.attr("key")).cast<std::string>();
  const rz::DType& d =
      rz::register_record_dtype(name, ctypes.attr("sizeof")(layout).cast<int32_t>(),
                                ctypes.attr("alignment")(layout).cast<int32_t>());
  // The runtime keeps a reference to the struct type; the one it replaces is released.
  if (rz::record_host_type(d) != dtype.ptr()) {
    // The runtime stores a bare pointer, so the new reference is taken before the pointer is
    // handed over, and the old one is dropped only once it has been replaced. The test above skips
    // both steps for an unchanged type; without it each call would add a reference.
    const void* previous = rz::bind_record_host_type(d, dtype.inc_ref().ptr());
    if (previous) py::handle(static_cast<PyObject*>(const_cast<void*>(previous))).dec_ref();
  }
  return d;
}

// Gives back the Python struct type bound by struct_dtype. The returned object takes a reference
// of its own beside the runtime's, and a record type that has no Python type bound to it is
// refused with a RuntimeFailure.
py::object record_type(const rz::DType& d) {
  const void* type = rz::record_host_type(d);
  if (!type) throw rz::RuntimeFailure("Unknown record type " + d.name);
  return py::reinterpret_borrow<py::object>(static_cast<PyObject*>(const_cast<void*>(type)));
}

// A dtype from a name, a class with a catalogue name, a struct type, or Python's float, int and
// bool.
const rz::DType& resolve_dtype(const py::object& dtype) {
  // Callers that accept an open type test is_any before they come here, since this function ends
  // in WrongType when no concrete type is found. The returned reference is to a catalogue entry,
  // so callers may keep its address.
  py::module_ builtins = py::module_::import("builtins");
  // Python's float is a double, yet it selects the C++ float here, and int selects int32_t. Array
  // creation with the default dtype therefore makes single precision arrays.
  if (dtype.is(builtins.attr("float"))) return rz::dtype_of<float>();
  if (dtype.is(builtins.attr("int"))) return rz::dtype_of<int32_t>();
  if (dtype.is(builtins.attr("bool"))) return rz::dtype_of<bool>();
  // A struct is registered under its module and key together, so it takes its own path before the
  // lookups by bare name.
  if (is_struct_type(dtype)) return struct_dtype(dtype);
  std::string name;
  if (py::isinstance<py::str>(dtype)) {
    name = dtype.cast<std::string>();
  } else if (py::hasattr(dtype, "__name__")) {
    // `__name__` is tried before `name`: the class numpy.float32 answers to the first, while the
    // object numpy.dtype("float32") has just the second. Both arrive at the text "float32".
    name = py::str(dtype.attr("__name__")).cast<std::string>();
  } else if (py::hasattr(dtype, "name")) {  // a NumPy dtype
    name = py::str(dtype.attr("name")).cast<std::string>();
  }
  if (const rz::DType* d = rz::find_dtype(name)) return *d;
  // Classes made by a type constructor (quat_t, transform_t, ...) share their class name: their
  // catalogue text names them.
  if (PyType_Check(dtype.ptr()) && py::hasattr(dtype, "_rz_scalar_type_")) {
    const auto text =
        py::module_::import("ruzu._src.types").attr("type_repr")(dtype).cast<std::string>();
    if (const rz::DType* d = rz::find_dtype(text)) return *d;
  }
  throw rz::WrongType("A concrete type is required");
}

const std::string& scalar_name(const rz::DType& d) { return d.scalar; }

// NumPy type string and buffer format of a component.
std::string typestr(const std::string& scalar) {
  // A scalar with no type string of its own falls back to little-endian float32 instead of
  // failing, so a new scalar type needs an entry in numpy_typestr before NumPy reads it correctly.
  const char* text = rz::numpy_typestr(scalar);
  return text ? text : "<f4";
}

py::dtype numpy_dtype(const std::string& scalar) {
  return py::dtype(scalar == "bool" ? std::string("bool") : typestr(scalar));
}

// NumPy's element type of an array element: the struct's structured type for records.
py::dtype element_numpy_dtype(const rz::DType& d) {
  // The struct type builds its structured type in Python on each call, with one named field per
  // member, so a record array needs its struct type bound to be seen through NumPy.
  if (d.record) return record_type(d).attr("numpy_dtype")();
  return numpy_dtype(d.scalar);
}

// Maps a component to its format letter in the buffer protocol. bfloat16 is given as "H", an
// unsigned 16-bit integer, so readers see raw bit patterns just as numpy() returns them. A scalar
// missing from the table is described as "f".
std::string buffer_format(const std::string& scalar) {
  static const std::vector<std::pair<std::string, std::string>> map = {
      {"bool", "?"},     {"int8", "b"},    {"uint8", "B"},  {"int16", "h"},  {"uint16", "H"},
      {"int32", "i"},    {"uint32", "I"},  {"int64", "q"},  {"uint64", "Q"}, {"float16", "e"},
      {"bfloat16", "H"}, {"float32", "f"}, {"float64", "d"}};
  for (const auto& [s, f] : map) {
    if (s == scalar) return f;
  }
  return "f";
}

// Extents and byte strides of the array as NumPy sees it: the element's inner extents appended.
void numpy_layout(const rz::array_base& a, std::vector<py::ssize_t>& shape,
                  std::vector<py::ssize_t>& strides) {
  // Appends to the two vectors, which callers pass in empty. Ten 3x3 float32 matrices stored
  // densely have shape (10) and stride 36, and come out as shape (10, 3, 3) with strides (36, 12,
  // 4). Ten float32 3-vectors come out as (10, 3) with strides (12, 4).
  for (int i = 0; i < a.ndim(); ++i) {
    shape.push_back(a.shape()[i]);
    strides.push_back(a.strides()[i]);
  }
  const rz::DType& d = a.dtype();
  // A matrix has both rows and cols while a vector has rows alone, so cols must be tested first.
  // An element with neither adds no axis.
  if (d.cols > 0) {
    shape.push_back(d.rows);
    shape.push_back(d.cols);
    strides.push_back(static_cast<py::ssize_t>(d.cols) * d.scalar_size);
    strides.push_back(d.scalar_size);
  } else if (d.rows > 0) {
    shape.push_back(d.rows);
    strides.push_back(d.scalar_size);
  }
}

// The catalogue's type class of the element type (ruzu._src.types), or its name when that module is
// absent.
py::object dtype_class(const rz::DType& d) {
  // The result is not bound to be a class: it can be typing.Any, a struct type or plain text. Code
  // that calls it or tests instances against it checks first, as value_class and array_list do.
  if (&d == &any_dtype()) return py::module_::import("typing").attr("Any");
  if (d.record) return record_type(d);
  // A failed import is swallowed so that arrays can still describe their element type by name when
  // the Python catalogue cannot be loaded.
  try {
    py::module_ types = py::module_::import("ruzu._src.types");
    if (py::hasattr(types, d.name.c_str())) return types.attr(d.name.c_str());
  } catch (const py::error_already_set&) {
  }
  return py::str(d.name);
}

py::object dtype_object(const rz::array_base& a) { return dtype_class(a.dtype()); }

// ---- devices ----

std::vector<int64_t> to_shape(const py::object& shape) {
  // A single integer stands for one extent, so 5 gives {5} and (2, 3) gives {2, 3}. Items of a
  // sequence go through Python's int(), which lets NumPy integers in. The same conversion serves
  // strides.
  std::vector<int64_t> out;
  if (py::isinstance<py::int_>(shape)) {
    out.push_back(shape.cast<int64_t>());
    return out;
  }
  for (py::handle item : shape)
    out.push_back(py::int_(py::reinterpret_borrow<py::object>(item)).cast<int64_t>());
  return out;
}

rz::Dims dims_of(const std::vector<int64_t>& s) { return rz::Dims(s); }

py::tuple to_tuple(const rz::Dims& d) {
  py::tuple t(d.ndim());
  for (int i = 0; i < d.ndim(); ++i) t[i] = d[i];
  return t;
}

// ---- values ----

// One record of a struct type: an instance of the struct, or 0 for a default-constructed one.
std::vector<unsigned char> record_bytes(const py::handle& value, const rz::DType& dtype) {
  // The struct is turned into bytes by way of ctypes: the instance builds its C record, and that
  // record's memory is copied out whole, padding included. The result has dtype.size bytes, as the
  // fill and argument packing code expects.
  const py::object layout = record_type(dtype);
  py::object instance;
  if (py::isinstance(value, layout.attr("cls"))) {
    instance = py::reinterpret_borrow<py::object>(value);
  } else if (value.equal(py::int_(0))) {
    // Calling the struct type with no arguments gives a default instance, whose fields need not be
    // zero. This is why 0 is turned into an instance and not into a block of zero bytes.
    instance = layout();
  } else {
    throw rz::InvalidValue("Invalid initializer value for struct " +
                           py::str(layout.attr("cls").attr("__name__")).cast<std::string>() +
                           ", expected struct instance or 0");
  }
  py::module_ ctypes = py::module_::import("ctypes");
  // `record` has to stay alive until string_at has copied from it, because addressof yields a bare
  // number that holds no reference. Nesting the call and dropping this local would leave the
  // address dangling.
  const py::object record = instance.attr("__ctype__")();
  // string_at is given an explicit length, so zero bytes inside the record do not end the copy
  // early.
  const std::string raw =
      ctypes.attr("string_at")(ctypes.attr("addressof")(record), dtype.size).cast<std::string>();
  return std::vector<unsigned char>(raw.begin(), raw.end());
}

// Writes a Python value into an element of `dtype`.
std::vector<unsigned char> element_bytes(const py::handle& value, const rz::DType& dtype) {
  // Turns one Python value into the dtype.size bytes of one element; fill_, full, ones and kernel
  // arguments all go through here. The count of numbers must equal the element's components and
  // their nesting is not checked, so a 3x3 matrix takes nine numbers flat or as three rows.
  if (dtype.record) return record_bytes(value, dtype);
  std::vector<unsigned char> bytes(dtype.size);
  const std::string scalar = scalar_name(dtype);
  if (scalar == "bfloat16") {
    // NumPy has no bfloat16: round float32 values to their bit patterns.
    py::array_t<float, py::array::c_style | py::array::forcecast> values(
        py::module_::import("numpy").attr("asarray")(value, "float32"));
    // A wrong count is refused before the loop, which writes two bytes per number into a buffer
    // sized for the element's own count.
    if (values.size() != dtype.components) {
      throw rz::InvalidValue("Failed to convert the value to " + dtype.name);
    }
    for (py::ssize_t i = 0; i < values.size(); ++i) {
      // Each value takes two bytes, so number 2 of a vector goes to byte offset 4. memcpy is used
      // because the byte buffer has no type of its own.
      const uint16_t bits = rz::float_to_bfloat16_bits(values.data()[i]);
      std::memcpy(bytes.data() + 2 * i, &bits, 2);
    }
    return bytes;
  }
  // asarray raises its own Python error for a value it cannot convert, while a wrong count gives
  // an InvalidValue. The argument packers catch the two kinds separately for this reason.
  py::array flat =
      py::array::ensure(py::module_::import("numpy").attr("asarray")(value, numpy_dtype(scalar)));
  if (!flat || flat.size() != dtype.components) {
    throw rz::InvalidValue("Failed to convert the value to " + dtype.name);
  }
  // The source may be strided, for instance a transposed matrix, and then its memory order differs
  // from its row order. Copying into C order first makes the single memcpy below correct.
  py::array dense = py::array::ensure(flat, py::array::c_style | py::array::forcecast);
  std::memcpy(bytes.data(), dense.data(), bytes.size());
  return bytes;
}

// ---- arrays ----

// Wraps `source` (a NumPy array) as an array of `dtype` whose trailing extents are the element's.
rz::array_base wrap_numpy(py::array source, const rz::DType& dtype, const rz::Device& device,
                          bool copy) {
  // Number of trailing axes that belong to one element: two for a matrix, one for a vector, none
  // for a scalar. A (10, 3) source read as 3-vectors has one outer axis and gives ten elements.
  const int inner = dtype.cols > 0 ? 2 : (dtype.rows > 0 ? 1 : 0);
  // Together the two tests refuse just a source with fewer axes than one element needs, such as
  // shape (3) read as 3x3 matrices. A source with exactly the element's axes passes and becomes
  // one element further down.
  if (source.ndim() - inner < 1 && !(source.ndim() == inner)) {
    throw rz::RuntimeFailure("The shape of the NumPy array does not fit the dtype " + dtype.name);
  }
  std::vector<int64_t> shape;
  std::vector<int64_t> strides;
  const int outer = static_cast<int>(source.ndim()) - inner;
  for (int i = 0; i < outer; ++i) {
    shape.push_back(source.shape(i));
    strides.push_back(source.strides(i));
  }
  // A source that is a single element, such as a 0-d array or shape (3) read as a 3-vector,
  // becomes an array of one element. The stride has no axis to come from, so it is the element
  // size.
  if (outer == 0) {
    shape.push_back(1);
    strides.push_back(dtype.size);
  }
  // The inner extents must match the element exactly. The test on `inner` comes first because the
  // source has no such axis when the element is a scalar.
  if (inner >= 1 && source.shape(outer) != dtype.rows) {
    throw rz::RuntimeFailure("The shape of the NumPy array does not fit the dtype " + dtype.name);
  }
  if (inner == 2 && source.shape(outer + 1) != dtype.cols) {
    throw rz::RuntimeFailure("The shape of the NumPy array does not fit the dtype " + dtype.name);
  }
  const rz::Dims dims = dims_of(shape);
  const rz::Dims stride_dims = dims_of(strides);
  // The array holds a reference to the NumPy object for as long as its memory is in use. The last
  // release can come from a thread that does not hold the GIL, so the deleter acquires it before
  // it touches the reference count.
  auto* keep = new py::object(source);
  std::shared_ptr<const void> owner(keep, [](const void* p) {
    py::gil_scoped_acquire gil;
    delete static_cast<const py::object*>(p);
  });
  // The view is made on the CPU device over NumPy's own memory, with no copy yet. The strides of
  // the outer axes are passed on, so a source that skips elements can be wrapped as it is.
  rz::array_base view =
      rz::array_base::wrap(source.mutable_data(), dtype, dims, rz::runtime().cpu_device(),
                           &stride_dims, 0, {}, std::move(owner));
  // Sharing needs both a request for no copy and a CPU target. For another device the data is
  // cloned even when `copy` is false, and the view then gives up its reference to the NumPy object
  // on return.
  if (!copy && device.is_cpu()) return view;
  return view.clone(&device);
}

// bfloat16 bit patterns of `data`: a uint16 NumPy array is taken as bit patterns already, other
// data is converted to float32 and rounded to nearest even.
py::array bfloat16_bits(const py::object& data) {
  // A uint16 array is handed back untouched, so its value 16256 (0x3F80) means 1.0 and not
  // 16256.0. element_bytes has no such rule: there a uint16 value is a number to be rounded.
  py::module_ np = py::module_::import("numpy");
  if (py::isinstance<py::array>(data) &&
      py::str(data.attr("dtype").attr("name")).cast<std::string>() == "uint16") {
    return data;
  }
  py::array_t<float, py::array::c_style | py::array::forcecast> values(
      np.attr("asarray")(data, "float32"));
  // The result keeps the shape of the data while the loop runs over one flat index. This works
  // because both arrays are dense and in C order.
  std::vector<py::ssize_t> shape(values.shape(), values.shape() + values.ndim());
  py::array_t<uint16_t> bits(shape);
  for (py::ssize_t i = 0; i < values.size(); ++i) {
    bits.mutable_data()[i] = rz::float_to_bfloat16_bits(values.data()[i]);
  }
  return bits;
}

rz::array_base from_numpy(py::object data, py::object dtype, py::object shape, py::object device,
                          bool copy) {
  // The steps are to settle the element type, bring the data to that type in NumPy, apply the
  // requested shape and then wrap. Each NumPy step may hand back the caller's own array, so
  // whether the result shares memory is decided by these conversions and by `copy` together.
  py::module_ np = py::module_::import("numpy");
  const rz::DType* target = nullptr;
  py::array source;
  if (!is_any(dtype)) {
    target = &resolve_dtype(dtype);
    // Records are tested before the scalar name is looked at, since a struct is converted field by
    // field in Python.
    if (target->record) {
      source = py::module_::import("ruzu._src.types").attr("_records_to_numpy")(data, dtype);
    } else if (scalar_name(*target) == "bfloat16") {
      source = bfloat16_bits(data);
    } else {
      // asarray returns its input unchanged when the type already fits. With `copy` false on the
      // CPU, writes to the result then reach the caller's array; data of another type is converted
      // into a new array instead.
      source = np.attr("asarray")(data, numpy_dtype(scalar_name(*target)));
    }
  } else {
    source = np.attr("asarray")(data);
    const std::string name = py::str(source.dtype().attr("name")).cast<std::string>();
    // With the type left open the NumPy type decides: a list of Python floats becomes float64
    // there and stays float64, although the dtype `float` would select single precision.
    target = rz::find_dtype(name);
    if (target == nullptr) throw rz::RuntimeFailure("Unsupported input data dtype: " + name);
  }
  if (!shape.is_none()) {
    // `shape` counts elements, while NumPy needs the components too. Shape 4 with a 3-vector type
    // asks NumPy for (4, 3), so the data must hold twelve numbers or reshape raises.
    std::vector<int64_t> s = to_shape(shape);
    const int inner = target->cols > 0 ? 2 : (target->rows > 0 ? 1 : 0);
    if (inner >= 1) s.push_back(target->rows);
    if (inner == 2) s.push_back(target->cols);
    source = source.attr("reshape")(py::tuple(py::cast(s)));
  }
  return wrap_numpy(source, *target, rz::python::resolve_device(device), copy);
}

py::object numpy_view(const rz::array_base& a, py::object self);

constexpr const char* kBfloat16Warning =
    "bfloat16 arrays are returned as np.uint16 (raw bit representation) because NumPy does not "
    "natively support bfloat16. Use rz.to_torch() or rz.to_jax() for frameworks that support "
    "bfloat16 natively, or install ml-dtypes for a NumPy bfloat16 dtype.";

// numpy(): a view of the array's memory where the layout allows, else of a host copy; bfloat16
// elements come back as their 16-bit patterns, with a warning once per process.
py::object numpy_result(py::object self, bool suppress_bfloat16_warning) {
  // A suppressed call leaves the flag alone, so a later call without suppression still gives the
  // one warning. The GIL, held here, guards the flag.
  const rz::array_base& a = self.cast<const rz::array_base&>();
  if (scalar_name(a.dtype()) == "bfloat16" && !suppress_bfloat16_warning) {
    static bool warned = false;
    if (!warned) rz::log_warning(kBfloat16Warning);
    warned = true;
  }
  return numpy_view(a, self);
}

// Builds a NumPy array over the array's own memory, with `self` as its base object so that the
// memory outlives the Python handle. In two cases the result is not a view: no memory at all, and
// a strided array on Metal. Writes to the result do not reach the array then.
py::object numpy_view(const rz::array_base& a, py::object self) {
  std::vector<py::ssize_t> shape;
  std::vector<py::ssize_t> strides;
  numpy_layout(a, shape, strides);
  const py::dtype dt = element_numpy_dtype(a.dtype());
  // Given a null pointer, NumPy allocates memory of its own. This comes before the device is asked
  // for, because an array without memory may have no device.
  if (a.ptr() == nullptr) return py::array(dt, shape, strides, nullptr);
  // Waits for the device's outstanding work, since a kernel still running could write to the
  // memory after Python has begun to read it.
  a.device().synchronize();
  if (a.device().is_metal() && !a.is_contiguous()) {
    // The strided array is gathered into a dense one, and the call repeats with the dense array as
    // owner in place of `self`. It recurses no deeper, because the new array is contiguous.
    const rz::array_base dense = a.contiguous();
    return numpy_view(dense, py::cast(dense));
  }
  return py::array(dt, shape, strides, a.ptr(), self);
}

// One entry per element in row-major order: value objects for vectors and matrices, plain
// numbers for scalars.
py::list array_list(py::object self) {
  // The data is taken through numpy_view, not numpy_result, so listing a bfloat16 array gives no
  // warning. Multi-dimensional arrays come out flat, with one entry per element and not per
  // component.
  const rz::array_base& a = self.cast<const rz::array_base&>();
  py::module_ np = py::module_::import("numpy");
  const py::object host = numpy_view(a, self);
  const py::object dtype = dtype_object(a);
  // bfloat16 needs its own path because the host view holds bit patterns: 0x3F80 has to be turned
  // back into 1.0 before it is returned.
  if (a.dtype().name == "bfloat16") {
    py::list out;
    const py::array_t<uint16_t> bits =
        np.attr("ascontiguousarray")(host.attr("flatten")(), "uint16");
    for (py::ssize_t i = 0; i < bits.size(); ++i) {
      const float value = rz::bfloat16_bits_to_float(bits.data()[i]);
      // The element type is text when the catalogue module could not be loaded. It cannot be
      // called then, and plain Python floats are returned instead.
      out.append(py::isinstance<py::str>(dtype) ? py::float_(value) : dtype(value));
    }
    return out;
  }
  // Scalars take NumPy's own conversion to Python numbers. A vector type whose class cannot be
  // built from an address also ends here, and then the list has one number per component.
  if (!a.dtype().record && (a.dtype().components == 1 || !py::hasattr(dtype, "from_ptr"))) {
    return host.attr("flatten")().attr("tolist")();
  }
  py::list shape;
  // The outer axes are folded into one: a (2, 5) array of 3-vectors is reshaped to (10, 3), and an
  // array of records to (10).
  shape.append(a.size());
  if (!a.dtype().record) {
    for (const py::handle extent : dtype.attr("_shape_")) shape.append(extent);
  }
  // A dense copy where the host view is strided, so element i sits at i element sizes.
  const py::object dense = np.attr("ascontiguousarray")(host.attr("reshape")(py::tuple(shape)));
  // `dense` must live through the loop, since from_ptr is given bare addresses. With float32
  // 3-vectors of 12 bytes, entry 2 is read at the base address plus 24.
  const uintptr_t address = dense.attr("ctypes").attr("data").cast<uintptr_t>();
  py::list out;
  for (int64_t i = 0; i < a.size(); ++i)
    out.append(dtype.attr("from_ptr")(address + static_cast<uintptr_t>(i * a.dtype().size)));
  return out;
}

py::dict array_interface(const rz::array_base& a) {
  std::vector<py::ssize_t> shape;
  std::vector<py::ssize_t> strides;
  numpy_layout(a, shape, strides);
  // An array that only describes a type has no device to wait for; any other has to finish its
  // outstanding work before its address is given away.
  if (a.has_device()) a.device().synchronize();
  py::dict d;
  d["version"] = 3;
  d["shape"] = py::tuple(py::cast(shape));
  // None means C order without gaps in this protocol, so strides are spelled out just where the
  // layout has gaps or another order.
  d["strides"] =
      a.is_contiguous() ? py::object(py::none()) : py::object(py::tuple(py::cast(strides)));
  // The pair is the address and a read-only flag. False lets NumPy write straight into the array's
  // memory.
  d["data"] = py::make_tuple(reinterpret_cast<uintptr_t>(a.ptr()), false);
  if (a.dtype().record) {
    // A record is described as opaque bytes of its full size, such as "|V24" for 24 bytes, and
    // `descr` then names the fields inside.
    d["typestr"] = "|V" + std::to_string(a.dtype().size);
    d["descr"] = element_numpy_dtype(a.dtype()).attr("descr");
    return d;
  }
  d["typestr"] = typestr(scalar_name(a.dtype()));
  d["descr"] = py::list(py::make_tuple(py::make_tuple("", typestr(scalar_name(a.dtype())))));
  return d;
}

// Applies the index entries from left to right to a view that gets narrower at each step. A slice
// keeps its axis and an integer drops it. No elements are gathered here by a list or mask: other
// kinds of key are refused.
py::object getitem(const rz::array_base& a, py::object key) {
  // A lone integer goes straight to the array's own operator[], so the range check and wrap-around
  // in the loop below do not apply to it.
  if (py::isinstance<py::int_>(key)) return py::cast(a[key.cast<int64_t>()]);
  std::vector<py::object> entries;
  if (py::isinstance<py::tuple>(key)) {
    for (py::handle k : key) entries.push_back(py::reinterpret_borrow<py::object>(k));
  } else if (py::isinstance<py::slice>(key)) {
    entries.push_back(key);
  } else {
    throw rz::RuntimeFailure("Invalid index: " + py::str(key).cast<std::string>());
  }
  rz::array_base view = a;
  // `dim` is the axis the next entry applies to. It moves on after a slice and stays put after an
  // integer, since the axes behind the dropped one shift down by one.
  int dim = 0;
  for (const py::object& entry : entries) {
    if (py::isinstance<py::slice>(entry)) {
      py::slice s = entry.cast<py::slice>();
      py::object step_obj = entry.attr("step");
      const int64_t step = step_obj.is_none() ? 1 : step_obj.cast<int64_t>();
      if (step == 0) throw rz::InvalidValue("slice step cannot be zero");
      py::object start_obj = entry.attr("start");
      py::object stop_obj = entry.attr("stop");
      const int64_t extent = view.shape()[dim];
      // A start or stop that is given is passed on as it stands, negative values included. The
      // defaults cover the full extent of the axis as narrowed so far.
      const int64_t start = start_obj.is_none() ? 0 : start_obj.cast<int64_t>();
      const int64_t stop = stop_obj.is_none() ? extent : stop_obj.cast<int64_t>();
      view = view.slice(dim, start, stop, step);
      ++dim;
    } else if (py::isinstance<py::int_>(entry)) {
      // An integer may not remove the last axis, because the result has to remain an array. On a
      // 2-D array, a[0, 0] fails at its second entry for this reason.
      if (view.ndim() == 1)
        throw rz::RuntimeFailure("Item indexing is not supported on rz.array objects");
      const int64_t i = entry.cast<int64_t>();
      // Negative indices count from the end: with extent 5, -1 becomes 4, while -6 becomes -1 and
      // is refused. The message quotes the index as the caller wrote it.
      const int64_t index = i < 0 ? i + view.shape()[dim] : i;
      if (index < 0 || index >= view.shape()[dim]) {
        throw rz::RuntimeFailure("Invalid indexing in slice: " + std::to_string(i));
      }
      // Move the indexed dimension first, then take the sub-array: the rest keep their order.
      std::vector<int> order{dim};
      for (int d = 0; d < view.ndim(); ++d) {
        if (d != dim) order.push_back(d);
      }
      // For shape (4, 5, 6) and key [1:3, 2], the slice leaves (2, 5, 6) and `dim` 1. The order
      // {1, 0, 2} gives (5, 2, 6), and taking entry 2 leaves (2, 6). On axis 0 the transpose is
      // not needed.
      view = dim == 0 ? view[index] : view.transpose(order)[index];
    } else {
      throw rz::RuntimeFailure("Invalid index: " + py::str(key).cast<std::string>());
    }
  }
  return py::cast(view);
}

// ---- construction over addresses ----

// A caller's deleter, called once with (address, byte count) when the memory is released. Errors
// of kind TypeError and AttributeError are dropped; others are reported as unraisable, since
// release cannot raise.
struct PythonDeleter {
  // Held through a shared pointer so that copies of the deleter share one Python reference.
  // Copying it then leaves the Python reference count alone and can be done without the GIL.
  std::shared_ptr<py::object> function;

  explicit PythonDeleter(py::object f)
      : function(new py::object(std::move(f)), [](py::object* p) {
          // The last copy can go away on a thread without the GIL, and deleting the object lowers
          // a Python reference count.
          py::gil_scoped_acquire gil;
          delete p;
        }) {}
  void operator()(void* ptr, size_t capacity) const {
    // Memory may be released from code that runs without the GIL. It is taken before the try block
    // so that the caught Python error is also handled and destroyed while it is held.
    py::gil_scoped_acquire gil;
    try {
      (*function)(reinterpret_cast<uintptr_t>(ptr), capacity);
    } catch (py::error_already_set& e) {
      if (e.matches(PyExc_TypeError) || e.matches(PyExc_AttributeError)) return;
      e.discard_as_unraisable("releasing a Ruzu array");
    }
  }
};

// Callers pass a pointer to the value inside the returned optional, so they keep it in a local
// that outlives the call. None stays distinct from given strides and reaches the runtime as a null
// pointer.
std::optional<rz::Dims> optional_dims(const py::object& values) {
  if (values.is_none()) return std::nullopt;
  return dims_of(to_shape(values));
}

// array(ptr=...): memory at an address, owned only with a deleter.
rz::array_base wrap_address(const py::object& ptr, const py::object& dtype, const py::object& shape,
                            const py::object& strides, const py::object& capacity,
                            const py::object& device, bool pinned, const py::object& deleter) {
  if (shape.is_none()) throw rz::WrongType("An array over an address needs a shape");
  const rz::DType& type = resolve_dtype(dtype);
  const std::optional<rz::Dims> layout = optional_dims(strides);
  rz::Deleter release;
  // The callable is stored as a PythonDeleter, and the `deleter` property looks for exactly this
  // type to hand the same Python object back.
  if (!deleter.is_none()) release = PythonDeleter(deleter);
  // No owner is recorded beyond the optional deleter. Without one the array borrows the memory,
  // and the caller must keep it valid for as long as the array or a view of it is used.
  return rz::array_base::wrap(
      reinterpret_cast<void*>(ptr.cast<uintptr_t>()), type, dims_of(to_shape(shape)),
      rz::python::resolve_device(device), layout ? &*layout : nullptr,
      capacity.is_none() ? 0 : capacity.cast<size_t>(), std::move(release), {}, pinned);
}

// The array constructor: from data, over an address, new memory, or a type description only.
rz::array_base construct_array(py::object data, py::object dtype, py::object shape,
                               py::object strides, py::object ptr, py::object capacity,
                               py::object device, bool pinned, bool copy, py::object deleter,
                               py::object ndim, py::object grad, py::object requires_grad,
                               bool retain_grad) {
  // The extents are built and thrown away, so a shape the runtime refuses fails before data is
  // converted or memory allocated.
  if (!shape.is_none()) dims_of(to_shape(shape));  // at most four extents
  rz::array_base a;
  // The sources are tried in a fixed order: data, address, shape, and last a bare description. An
  // address of 0 is not None, so it still takes the address path and wraps null memory.
  if (!data.is_none()) {
    if (!ptr.is_none()) {
      throw rz::RuntimeFailure(
          "Can only construct arrays with either `data` or `ptr` arguments, not both");
    }
    a = from_numpy(data, dtype, shape, device, copy);
  } else if (!ptr.is_none()) {
    a = wrap_address(ptr, dtype, shape, strides, capacity, device, pinned, deleter);
  } else if (!shape.is_none()) {
    const std::optional<rz::Dims> layout = optional_dims(strides);
    a = rz::array_base::allocate(resolve_dtype(dtype), dims_of(to_shape(shape)),
                                 rz::python::resolve_device(device), pinned,
                                 layout ? &*layout : nullptr);
    // New memory from the constructor is cleared, unlike that from `empty`.
    a.zero_();
  } else {
    // None and 0 are both false in Python, so either one selects a single dimension. A negative
    // count gets past this and is refused by the range check.
    const int n = py::bool_(ndim) ? ndim.cast<int>() : 1;
    if (n < 1 || n > rz::ARRAY_MAX_DIMS) {
      throw rz::RuntimeFailure("Arrays have one to " + std::to_string(rz::ARRAY_MAX_DIMS) +
                               " dimensions, got ndim=" + std::to_string(n));
    }
    // The result has an element type and a number of dimensions but no memory or device. Kernel
    // signatures use such arrays, and here alone the element type may stay open.
    a = rz::array_base::annotation(is_any(dtype) ? any_dtype() : resolve_dtype(dtype), n);
  }
  // A description has no device and takes no gradient, so both settings are skipped for it. When a
  // gradient array is given it takes precedence and `requires_grad` is not looked at.
  if (a.has_device()) {
    if (!grad.is_none()) {
      a.set_grad(grad.cast<const rz::array_base&>());
    } else {
      a.set_requires_grad(py::bool_(requires_grad));
    }
  }
  if (retain_grad) a.set_retain_grad(true);
  return a;
}

// rz.from_ptr: `ptr` is the address of a 64-bit word holding the data address (0: none).
rz::array_base array_from_ptr(uintptr_t ptr, int64_t length, const py::object& dtype,
                              const py::object& shape, const py::object& device) {
  rz::log_warning(
      "This version of rz.from_ptr() is deprecated. OmniGraph\n"
      "    applications should use from_omni_graph_ptr() instead. To create an array\n"
      "    from a C pointer, use the array constructor and pass the ptr argument as a\n"
      "    uint64 value representing the start address in memory where the existing\n"
      "    array resides. For example, if using ctypes, pass\n"
      "    ptr=ctypes.cast(pointer, ctypes.POINTER(ctypes.c_size_t)).contents.value.\n"
      "    Be sure to also specify the dtype and shape parameters.",
      rz::WarningCategory::DeprecationWarning);
  if (dtype.is_none()) throw rz::WrongType("Invalid data type: None");
  const rz::DType& type = resolve_dtype(dtype);
  uintptr_t data = 0;
  // Reads the data address out of the word that `ptr` points to, so the caller passes the address
  // of a pointer and not the pointer itself. With `ptr` 0 nothing is read and the array has no
  // memory.
  if (ptr != 0) std::memcpy(&data, reinterpret_cast<const void*>(ptr), sizeof(data));
  // Without a shape the array holds `length` elements.
  const rz::Dims dims = shape.is_none() ? rz::Dims{length} : dims_of(to_shape(shape));
  // The capacity follows `length` even when a shape is given: ten elements of 12 bytes make 120
  // bytes. There is no deleter or owner, so the memory remains the caller's.
  return rz::array_base::wrap(reinterpret_cast<void*>(data), type, dims,
                              rz::python::resolve_device(device), nullptr,
                              static_cast<size_t>(length) * static_cast<size_t>(type.size));
}

// The enumeration is fetched from the module at each call and indexed by the native code, so its
// members have to stay in the order of the native kinds.
py::object memory_kind_object(rz::MemoryKind kind) {
  return py::module_::import("ruzu._src.context").attr("MemoryKind")(static_cast<int>(kind));
}

// mark_write's message keys, as the texts of their values.
rz::WriteSite write_site(const py::kwargs& kwargs) {
  // Keys that are absent leave their field unset, which is distinct from empty text. Values of
  // other types are taken as their text, so a line number 12 is stored as "12".
  rz::WriteSite site;
  const auto take = [&kwargs](const char* key, std::optional<std::string>& into) {
    if (kwargs.contains(key)) into = py::str(kwargs[key]).cast<std::string>();
  };
  take("arg_name", site.arg_name);
  take("kernel_name", site.kernel_name);
  take("operation", site.operation);
  take("filename", site.filename);
  take("lineno", site.lineno);
  return site;
}

// The file and line of the Python code that called into this module, when there is one.
rz::WriteSite python_caller() {
  rz::WriteSite site;
  // A native function has no Python frame of its own, so the current frame is that of its caller.
  // The frame is borrowed and is null when no Python code is running; both fields stay unset then.
  PyFrameObject* frame = PyEval_GetFrame();
  if (frame == nullptr) return site;
  const py::object f = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(frame));
  site.filename = py::str(f.attr("f_code").attr("co_filename")).cast<std::string>();
  site.lineno = py::str(f.attr("f_lineno")).cast<std::string>();
  return site;
}

// ruzu.config.cpu_threads: a positive integer (more than kMaxCpuThreads counts as that many), or
// None for the machine's cores.
int32_t cpu_threads_setting(const py::object& config) {
  const py::object value = py::getattr(config, "cpu_threads", py::none());
  if (value.is_none()) return rz::machine_cores();
  const auto refuse = [&value] {
    return rz::InvalidValue("ruzu.config.cpu_threads must be a positive integer, got " +
                            py::repr(value).cast<std::string>());
  };
  // bool is a kind of int in Python, so True would otherwise count as one thread. The index test
  // lets NumPy integers in and keeps floats such as 4.0 out.
  if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr())) throw refuse();
  const Py_ssize_t threads = PyNumber_AsSsize_t(value.ptr(), nullptr);  // clamps on overflow
  // -1 is both a possible value and the sign of an error, so the pending error decides. A real -1
  // goes on to the range check and is refused there.
  if (threads == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (threads < 1) throw refuse();
  // Python integers have no upper bound: 10**30 is first clamped to the largest Py_ssize_t and
  // then to kMaxCpuThreads, so the cast to 32 bits loses nothing.
  return static_cast<int32_t>(std::min<Py_ssize_t>(threads, rz::kMaxCpuThreads));
}

// The settings of ruzu.config that copies and launches read, at every call.
void sync_config() {
  // Copies the Python settings into native globals, which code running without the GIL can read.
  // It reads Python attributes itself, so callers run it before they release the GIL. A missing
  // setting takes its default, and a bad cpu_threads value makes the launch or copy fail.
  const py::object context = py::module_::import("ruzu._src.context");
  const py::object config = py::getattr(context, "config", py::none());
  if (config.is_none()) return;
  rz::config::verify_autograd_array_access =
      py::bool_(py::getattr(config, "verify_autograd_array_access", py::bool_(false)));
  rz::config::launch_array_access_mode = static_cast<rz::LaunchArrayAccessMode>(
      py::int_(py::getattr(config, "launch_array_access_mode", py::int_(0))).cast<int32_t>());
  rz::config::enable_cpu_blocks =
      py::bool_(py::getattr(config, "enable_cpu_blocks", py::bool_(false)));
  rz::config::cpu_threads = cpu_threads_setting(config);
}

// The array and launch settings of ruzu.config, beside the device settings bound there.
void bind_array_settings(py::module_& m) {
  // Needs `config` to be on the module already, so the module's set-up calls bind_devices before
  // this.
  py::object config = m.attr("config");
  // Numbering starts at 0, giving RELAXED 0, CHECKED 1 and STRICT 2. sync_config casts the number
  // directly to the native mode, so a new member must be added on both sides in the same place.
  const py::object modes = py::module_::import("enum").attr("IntEnum")(
      "LaunchArrayAccessMode", py::make_tuple("RELAXED", "CHECKED", "STRICT"), py::arg("start") = 0,
      py::arg("module") = config.attr("__name__"));
  config.attr("LaunchArrayAccessMode") = modes;
  config.attr("launch_array_access_mode") = modes.attr("RELAXED");
  config.attr("verify_autograd_array_access") = false;
  config.attr("enable_cpu_blocks") = false;
  config.attr("cpu_threads") = rz::machine_cores();
}

// ---- launch ----

std::string type_name(const py::handle& value) {
  return py::str(py::type::of(value).attr("__name__")).cast<std::string>();
}

// Raises a Python exception of `kind`, so it can become the cause of another.
[[noreturn]] void throw_python(PyObject* kind, const std::string& message) {
  // The error is set in Python and picked up again as a C++ exception. A catch clause for
  // error_already_set can then chain it, which it could not do with one of the runtime's own
  // errors.
  PyErr_SetString(kind, message.c_str());
  throw py::error_already_set();
}

// Makes the caught error the `__cause__` of a new one, so a traceback shows the failed conversion
// beneath the message about the kernel parameter.
[[noreturn]] void raise_with_cause(py::error_already_set& cause, PyObject* kind,
                                   const std::string& message) {
  py::raise_from(cause, kind, message.c_str());
  throw py::error_already_set();
}

// Works by exclusion, so bool counts as integral, as would a new scalar type that is not added to
// this list.
bool is_integral(const rz::DType& d) {
  return d.scalar != "float16" && d.scalar != "bfloat16" && d.scalar != "float32" &&
         d.scalar != "float64";
}

// The declared value type's class in the catalogue, when it is one.
std::optional<py::object> value_class(const rz::DType& d) {
  // dtype_class may return text or typing.Any. Using either for an instance test would raise, so
  // they are reported as no class.
  py::object c = dtype_class(d);
  if (!PyType_Check(c.ptr())) return std::nullopt;
  return c;
}

// A NumPy array, or an object offering the NumPy array interface or __array__, for a plain
// array parameter: an array over the same memory (kept in `keep` for the launch).
std::optional<rz::Arg> foreign_array(const rz::Kernel& k, const py::handle& value,
                                     const rz::ArgSignature& sig,
                                     std::deque<rz::array_base>& keep) {
  // Takes in arrays of other libraries without copying where the interface allows. An empty result
  // means the value is no array at all, and the caller words that error. A value that is an array
  // of the wrong type throws here instead.
  py::object source;
  if (py::hasattr(value, "__array_interface__")) {
    source = py::module_::import("numpy").attr("asarray")(value);
  } else if (py::hasattr(value, "__array__")) {
    // `__array__` may build a new array that nothing else refers to. It stays alive because
    // wrap_numpy keeps a reference to it inside the array stored in `keep`.
    source = value.attr("__array__")();
    if (!py::hasattr(source, "__array_interface__")) return std::nullopt;
    source = py::module_::import("numpy").attr("asarray")(source);
  } else {
    return std::nullopt;
  }
  const std::string scalar = py::str(source.attr("dtype").attr("name")).cast<std::string>();
  // The scalar types must match exactly and nothing is converted. A conversion would give the
  // kernel a copy, and what it writes would not reach the caller's array.
  if (scalar != sig.dtype.scalar) {
    throw rz::RuntimeFailure("Error launching kernel '" + k.key + "', argument '" + sig.name +
                             "' expects an array with dtype=" + sig.dtype.name +
                             " but passed array has dtype=" + scalar + ".");
  }
  // A deque leaves its existing entries in place when it grows, so arguments made from earlier
  // entries are not disturbed by later ones, as they could be with a vector.
  keep.push_back(wrap_numpy(source, sig.dtype, rz::runtime().cpu_device(), false));
  return rz::Arg(keep.back());
}

// A value for a vector, matrix, quaternion or transform parameter.
rz::Arg composite_arg(const rz::Kernel& k, py::object value, const rz::ArgSignature& sig,
                      bool adjoint) {
  const std::string head = "Error launching kernel '" + k.key + "', argument '" + sig.name + "'";
  if (value.is_none() && adjoint) value = py::int_(0);
  py::module_ np = py::module_::import("numpy");
  // numpy.float64 is also a Python float, so NumPy numbers are identified by NumPy's own base
  // classes and not by the Python type.
  const bool numpy_scalar = py::isinstance(value, np.attr("bool_")) ||
                            py::isinstance(value, np.attr("integer")) ||
                            py::isinstance(value, np.attr("floating"));
  if (py::isinstance<py::bool_>(value) || numpy_scalar) {
    rz::log_warning("Implicit conversion from a value of type `" + type_name(value) +
                        "` to the composite type `" + sig.dtype.name + "` for kernel parameter '" +
                        sig.name + "' is deprecated. Construct the value explicitly, e.g.: `" +
                        sig.dtype.name + "(...)`.",
                    rz::WarningCategory::DeprecationWarning);
    // From here on the value is a plain Python number, which is spread over every component below.
    // True becomes 1.
    value = py::isinstance(value, np.attr("floating")) ? py::object(py::float_(value))
                                                       : py::object(py::int_(value));
  } else if (!value.is_none() && !py::hasattr(value, "__len__")) {
    // A value without a length cannot supply several components. Python numbers end here too, so a
    // vector parameter takes a sequence or one of the deprecated forms handled above.
    throw rz::RuntimeFailure(
        head + " expects " + sig.dtype.name + " but got a single value of type " +
        type_name(value) + ". Construct the value explicitly, e.g.: " + sig.dtype.name + "(...).");
  }
  try {
    // Thrown inside the try block so that a missing value is reported like other failed
    // conversions: a ValueError with this TypeError as its cause.
    if (value.is_none()) throw_python(PyExc_TypeError, "a value is required");
    // A single number fills every component.
    const py::object components =
        py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value)
            ? np.attr("full")(sig.dtype.components, value)
            : value;
    const std::vector<unsigned char> bytes = element_bytes(components, sig.dtype);
    return rz::Arg::from_bytes(sig.dtype, bytes.data());
  } catch (py::error_already_set& e) {
    // Both handlers end in a Python ValueError with the same message. They differ in that a Python
    // error can be attached as the cause and an error of the runtime cannot.
    raise_with_cause(e, PyExc_ValueError,
                     "Failed to convert argument for param " + sig.name + " to " + sig.dtype.name);
  } catch (const rz::Error&) {
    throw rz::InvalidValue("Failed to convert argument for param " + sig.name + " to " +
                           sig.dtype.name);
  }
}

// A value for a scalar parameter, held in the parameter's storage type.
rz::Arg scalar_arg(py::object value, const rz::ArgSignature& sig, bool adjoint) {
  // An instance of the catalogue's own scalar class carries its number in `value`. It is unwrapped
  // first, because NumPy would see an object and not a number.
  if (const auto cls = value_class(sig.dtype); cls && py::isinstance(value, *cls)) {
    value = value.attr("value");
  }
  // An adjoint that is left out counts as zero. In the forward direction None stays and is refused
  // below.
  if (value.is_none() && adjoint) value = py::int_(0);
  const std::string message = "Error launching kernel, unable to pack kernel parameter type " +
                              py::str(py::type::of(value)).cast<std::string>() + " for param " +
                              sig.name + ", expected " +
                              py::str(dtype_class(sig.dtype)).cast<std::string>();
  py::module_ np = py::module_::import("numpy");
  // NumPy converts more freely than a kernel parameter should: it would read the text "3" as 3.0,
  // turn None into nan, and cut 2.7 down to 2 for an integer. Such values are refused before
  // element_bytes sees them.
  try {
    // As the storage types convert: no text, no None, and no real number for an integer.
    if (value.is_none() || py::isinstance<py::str>(value) || py::isinstance<py::bytes>(value) ||
        (is_integral(sig.dtype) &&
         (py::isinstance<py::float_>(value) || py::isinstance(value, np.attr("floating"))))) {
      throw_python(PyExc_TypeError, "cannot convert a value of type " + type_name(value));
    }
    const std::vector<unsigned char> bytes = element_bytes(value, sig.dtype);
    return rz::Arg::from_bytes(sig.dtype, bytes.data());
  } catch (py::error_already_set& e) {
    // Scalars report a RuntimeError, while vectors and matrices report a ValueError for the same
    // kind of failure. Callers that catch these errors can see the difference.
    raise_with_cause(e, PyExc_RuntimeError, message);
  } catch (const rz::Error&) {
    throw rz::RuntimeFailure(message);
  }
}

// One launch argument for `sig` from a Python value. Arrays over foreign memory made here are
// kept in `keep` for as long as the argument is used.
rz::Arg to_arg(const rz::Kernel& k, const py::handle& value, const rz::ArgSignature& sig,
               bool adjoint, std::deque<rz::array_base>& keep) {
  // A single empty array with static lifetime stands for None, so the argument made from it can
  // outlast this call.
  static const rz::array_base kNoArray{};
  // A Ruzu array is passed on before the signature is consulted, even for a value parameter.
  // Whether it fits is left to the launch.
  if (py::isinstance<rz::array_base>(value)) return rz::Arg(value.cast<const rz::array_base&>());
  if (sig.is_array) {
    if (value.is_none()) return rz::Arg(kNoArray);
    // Indexed arrays are tested before the NumPy interfaces, so the kernel receives the indices as
    // well as the data and no dense copy is made.
    if (const rz::indexedarray* indexed = rz::python::as_indexed(value)) return rz::Arg(*indexed);
    if (std::optional<rz::Arg> arg = foreign_array(k, value, sig, keep)) return *arg;
    throw rz::RuntimeFailure("Error launching kernel '" + k.key + "', " +
                             (adjoint ? "adjoint " : "") + "argument '" + sig.name +
                             "' expects an array of type " + sig.type_text() +
                             ", but passed value has type " + type_name(value) + ".");
  }
  const py::object v = py::reinterpret_borrow<py::object>(value);
  return sig.dtype.components > 1 ? composite_arg(k, v, sig, adjoint) : scalar_arg(v, sig, adjoint);
}

// 8 gives a one-dimensional grid {8}, and (4, 2) gives {4, 2}.
rz::LaunchDim to_grid(const py::object& dim) {
  rz::LaunchDim grid;
  if (py::isinstance<py::int_>(dim)) {
    grid.push_back(dim.cast<int64_t>());
  } else {
    for (py::handle d : dim)
      grid.push_back(py::int_(py::reinterpret_borrow<py::object>(d)).cast<int64_t>());
  }
  return grid;
}

// rz.launch, and rz.launch_tiled when `tiled` (the grid then gains the block dimension). With
// `record_cmd` the checked and packed launch comes back as a Launch instead of running.
py::object launch_kernel(const py::object& kernel_obj, const py::object& dim,
                         const py::list& inputs, const py::list& outputs,
                         const py::list& adj_inputs, const py::list& adj_outputs,
                         const py::object& device, int32_t block_dim, bool adjoint, bool tiled,
                         bool record_cmd, int32_t max_blocks = 0) {
  // Parameters are matched by position over inputs followed by outputs: with two inputs and one
  // output, the output fills parameter 2. The split between the two lists has no further effect
  // here.
  std::vector<py::object> forward;
  for (py::handle v : inputs) forward.push_back(py::reinterpret_borrow<py::object>(v));
  for (py::handle v : outputs) forward.push_back(py::reinterpret_borrow<py::object>(v));
  const rz::Kernel* compiled = nullptr;
  // Two kinds of kernel object are accepted: one declared in Python, which is loaded through its
  // module, and one that is already registered natively. Both branches leave a pointer to the
  // native kernel in `compiled`.
  if (rz::KernelDecl* declared = rz::python::launched_declaration(kernel_obj, forward)) {
    // The declared kernel's module gives its code on the device, as for every launch: its load
    // and hook lookup refuse what the module cannot run.
    sync_config();
    const rz::Device& target = rz::python::resolve_device(device);
    // The result of the hook lookup is not used. The call is made for the errors that the load and
    // the lookup raise, before an argument is converted.
    declared->module()
        ->load(target, rz::resolve_launch_block_dim(target, block_dim))
        ->get_kernel_hooks(*declared);
    compiled = &declared->precompiled_variant();
  } else {
    compiled = rz::python::launchable_kernel(kernel_obj, forward);
  }
  if (compiled == nullptr) {
    throw rz::RuntimeFailure(
        "Error launching kernel, can only launch functions decorated with @rz.kernel.");
  }
  const rz::Kernel& kernel = *compiled;
  // The count is checked ahead of the conversions, which index the kernel's parameters with the
  // position of each value.
  if (forward.size() != kernel.args.size()) {
    throw rz::RuntimeFailure("Error launching kernel '" + kernel.key + "', passed " +
                             std::to_string(forward.size()) + " arguments but kernel requires " +
                             std::to_string(kernel.args.size()) + ".");
  }
  // Declared ahead of `args` and `options`, and so destroyed after them. The wrapped foreign
  // arrays then outlive the arguments made from them.
  std::deque<rz::array_base> keep;
  std::vector<rz::Arg> args;
  for (size_t i = 0; i < forward.size(); ++i)
    args.push_back(to_arg(kernel, forward[i], kernel.args[i], false, keep));
  rz::LaunchOptions options;
  options.device = &rz::python::resolve_device(device);
  options.block_dim = block_dim;
  options.adjoint = adjoint;
  if (adjoint) {
    std::vector<py::object> adj;
    for (py::handle v : adj_inputs) adj.push_back(py::reinterpret_borrow<py::object>(v));
    for (py::handle v : adj_outputs) adj.push_back(py::reinterpret_borrow<py::object>(v));
    // Adjoints of inputs and outputs share one list, in parameter order. The list may be shorter
    // than the parameters, in which case the rest is left to the launch, and entries beyond the
    // parameters are dropped.
    for (size_t i = 0; i < adj.size() && i < kernel.args.size(); ++i) {
      options.adj_inputs.push_back(to_arg(kernel, adj[i], kernel.args[i], true, keep));
    }
  }
  rz::LaunchDim grid = to_grid(dim);
  // Registered kernels did not pass through the branch above that copies the settings, so it is
  // done here for both kinds, before the grid is resolved or launched.
  sync_config();
  if (record_cmd) {
    // A recorded launch has to hold its final grid, so the block dimension is resolved and
    // appended here. For a direct tiled launch, launch_tiled takes the block dimension as an
    // argument.
    if (tiled) grid.push_back(rz::resolve_launch_block_dim(*options.device, block_dim));
    int64_t threads = 1;
    for (int64_t extent : grid) threads *= extent;
    // An empty grid has nothing to record: (4, 0) multiplies to 0 threads and gives None. Callers
    // that ask for a command must be ready for that.
    if (threads <= 0) return py::none();
    auto command = std::make_unique<rz::Launch>(kernel, grid, args, options);
    command->set_max_blocks(max_blocks);
    return py::cast(std::move(command));
  }
  // The kernel runs without the GIL so that other Python threads can go on. Argument conversion
  // and sync_config use Python objects and therefore come before this line.
  py::gil_scoped_release release;
  if (tiled) {
    rz::launch_tiled(kernel, grid, block_dim, args, options);
  } else {
    rz::launch(kernel, grid, args, options);
  }
  return py::none();
}

// Launch(kernel, device, ...): every argument starts as zero or as an array without memory. The
// hooks, parameter lists and bounds of a compiled module's launch have no counterpart here: the
// launch packs its own.
std::unique_ptr<rz::Launch> make_launch(const rz::Kernel& kernel, const py::object& device,
                                        const py::object& hooks, const py::object& params,
                                        const py::object& params_addr, const py::object& bounds,
                                        int32_t max_blocks, const py::object& block_dim,
                                        bool adjoint, const py::object& fwd_args,
                                        const py::object& adj_args) {
  // Each argument is paired with its name so that the error can say which one was given. If
  // several are given, the first in this table is reported.
  const std::pair<const char*, const py::object*> given[] = {
      {"hooks", &hooks},   {"params", &params},     {"params_addr", &params_addr},
      {"bounds", &bounds}, {"fwd_args", &fwd_args}, {"adj_args", &adj_args}};
  for (const auto& [name, value] : given) {
    if (!value->is_none()) {
      throw rz::NotSupported(std::string("Launch(") + name +
                             "=...) is not supported: a Launch packs its own parameters");
    }
  }
  std::vector<rz::Arg> defaults;
  // Every parameter gets a placeholder so that the command can be packed at once. Real values are
  // set later, by index or by name.
  for (const rz::ArgSignature& sig : kernel.args) defaults.push_back(rz::default_arg(sig));
  rz::LaunchOptions options;
  options.device = &rz::python::resolve_device(device);
  options.block_dim = block_dim.is_none() ? 0 : block_dim.cast<int32_t>();
  options.adjoint = adjoint;
  // The adjoint side starts from the same placeholders, so it has as many entries as the kernel
  // has parameters.
  if (adjoint) options.adj_inputs = defaults;
  // The grid starts with one zero extent per kernel dimension, {0, 0} for a two-dimensional
  // kernel. set_dim has to give the real extents before a launch covers any thread.
  auto command = std::make_unique<rz::Launch>(
      kernel, rz::LaunchDim(static_cast<size_t>(kernel.kernel_dim), 0), defaults, options);
  command->set_max_blocks(max_blocks);
  return command;
}

void set_launch_param(rz::Launch& command, size_t index, const py::object& value, bool adjoint) {
  const rz::Kernel& kernel = command.kernel();
  // This depends on the call below throwing. If it returned, the line that reads
  // kernel.args[index] would run past the end.
  if (index >= kernel.args.size()) {
    command.set_param_at_index(index, rz::Arg(int32_t(0)));  // refuses with the range message
  }
  std::deque<rz::array_base> keep;
  command.set_param_at_index(index, to_arg(kernel, value, kernel.args[index], adjoint, keep),
                             adjoint);
}

// The kernel and device properties return references that Python does not own, since both belong
// to the runtime and not to the command. Changes made through the setters stay in the command and
// apply to its later launches.
void bind_launch(py::module_& m) {
  py::class_<rz::Launch>(m, "Launch",
                         "A kernel launch command: checked and packed once, launched any number "
                         "of times.")
      .def(py::init(&make_launch), py::arg("kernel"), py::arg("device"),
           py::arg("hooks") = py::none(), py::arg("params") = py::none(),
           py::arg("params_addr") = py::none(), py::arg("bounds") = py::none(),
           py::arg("max_blocks") = 0, py::arg("block_dim") = py::none(), py::arg("adjoint") = false,
           py::arg("fwd_args") = py::none(), py::arg("adj_args") = py::none())
      .def_property_readonly(
          "kernel", [](const rz::Launch& l) -> const rz::Kernel& { return l.kernel(); },
          py::return_value_policy::reference)
      .def_property_readonly(
          "device", [](const rz::Launch& l) -> const rz::Device& { return l.device(); },
          py::return_value_policy::reference)
      .def_property("block_dim", &rz::Launch::block_dim, &rz::Launch::set_block_dim)
      .def_property("adjoint", &rz::Launch::adjoint, &rz::Launch::set_adjoint)
      .def_property("max_blocks", &rz::Launch::max_blocks, &rz::Launch::set_max_blocks)
      .def_property_readonly("module_exec", &rz::Launch::module_exec)
      .def_property_readonly("hooks", &rz::Launch::hooks)
      .def(
          "set_dim", [](rz::Launch& l, const py::object& dim) { l.set_dim(to_grid(dim)); },
          py::arg("dim"))
      .def("set_param_at_index", &set_launch_param, py::arg("index"), py::arg("value"),
           py::arg("adjoint") = false)
      .def(
          "set_param_by_name",
          [](rz::Launch& l, const std::string& name, const py::object& value, bool adjoint) {
            const std::vector<rz::ArgSignature>& args = l.kernel().args;
            // Names are searched in parameter order, then the work is passed on by index, so
            // setting by name and by position follow the same conversion rules.
            for (size_t i = 0; i < args.size(); ++i) {
              if (args[i].name == name) return set_launch_param(l, i, value, adjoint);
            }
            throw rz::RuntimeFailure("Argument '" + name + "' not found in kernel '" +
                                     l.kernel().key + "'");
          },
          py::arg("name"), py::arg("value"), py::arg("adjoint") = false)
      .def(
          "set_params",
          [](rz::Launch& l, const py::sequence& values) {
            // Values are matched by position and set the forward parameters alone. A shorter
            // sequence leaves the remaining parameters as they were; a longer one fails at the
            // first surplus value, after the earlier ones have been set.
            for (size_t i = 0; i < values.size(); ++i) set_launch_param(l, i, values[i], false);
          },
          py::arg("values"))
      .def(
          "launch",
          [](rz::Launch& l, const py::object&) {
            // The settings are read at each launch and not when the command is made, so a change
            // to ruzu.config applies to commands recorded before it. This must happen while the
            // GIL is still held.
            sync_config();
            py::gil_scoped_release release;
            l.launch();
          },
          py::arg("stream") = py::none());
  m.def(
      "_resolve_launch_block_dim",
      [](const py::object& device, const py::object& block_dim) {
        // The settings are copied first, as launch_kernel does before it resolves a block
        // dimension. None is passed on as 0.
        sync_config();
        return rz::resolve_launch_block_dim(rz::python::resolve_device(device),
                                            block_dim.is_none() ? 0 : block_dim.cast<int32_t>());
      },
      py::arg("device"), py::arg("block_dim"));
  m.def(
      "_build_launch_bounds_from_tuple",
      [](const py::object& dim, int32_t kernel_dim) {
        const rz::LaunchBounds fitted =
            rz::build_launch_bounds_from_tuple(to_grid(dim), kernel_dim);
        // The Python object is built from the fitted shape, then its size and multipliers are
        // overwritten with the native results, so both sides use the same numbers.
        py::object bounds = py::module_::import("ruzu._src.types")
                                .attr("launch_bounds_t")(py::tuple(py::cast(fitted.shape)));
        bounds.attr("size") = fitted.size;
        bounds.attr("coord_mult") = fitted.coord_mult;
        return bounds;
      },
      py::arg("dim"), py::arg("kernel_dim"));
}

// rz.copy with an indexed array on either side: whole arrays only, through a dense copy.
void copy_indexed(const py::object& dest, const py::object& src,
                  const rz::indexedarray* indexed_dest, const rz::indexedarray* indexed_src,
                  int64_t dest_offset, int64_t src_offset, int64_t count) {
  // Defaults of 0 mean the whole array. A part of an indexed array would need the offsets applied
  // to its indices, which the dense copy below does not do.
  if (dest_offset != 0 || src_offset != 0 || count != 0) {
    throw rz::RuntimeFailure(
        "Copies of indexed arrays take whole arrays: offsets and counts are "
        "not supported");
  }
  if (!indexed_src && !py::isinstance<rz::array_base>(src))
    throw rz::RuntimeFailure("Copy source and destination must be arrays");
  if (!indexed_dest && !py::isinstance<rz::array_base>(dest))
    throw rz::RuntimeFailure("Copy source and destination must be arrays");
  // An indexed source is gathered into a dense array first. An indexed destination is then written
  // through its indices, so a copy between two indexed arrays passes through one dense array.
  const rz::array_base dense = indexed_src ? indexed_src->contiguous() : src.cast<rz::array_base>();
  if (indexed_dest) {
    // as_indexed returns a const pointer, although the destination is to be written through it.
    const_cast<rz::indexedarray*>(indexed_dest)->assign(dense);
  } else {
    rz::copy(dest.cast<const rz::array_base&>(), dense);
  }
}

// The public actuator declaration modules by name, with the digest of the source each loader
// accepts.
void bind_actuator_sources(py::module_& m) {
  py::dict table;
  for (const rz::ActuatorSource& entry : rz::actuator_sources()) {
    table[py::str(entry.module)] = py::str(entry.digest);
  }
  m.attr("_yarvel_actuator_sources") = table;
}

}  // namespace

// Some steps depend on earlier ones. bind_devices comes before bind_array_settings, which extends
// the `config` object it finds on the module, and the operator base must exist before the array
// class that inherits from it.
PYBIND11_MODULE(context, m) {
  m.doc() = "Devices, arrays, copies and kernel launches of the Ruzu kernel runtime.";
  // The runtime's errors as the Python exceptions its callers catch. The geometry module imports
  // this one, so these mappings serve its handles too.
  yarvel::python::map_error<rz::RuntimeFailure>(PyExc_RuntimeError);
  yarvel::python::map_error<rz::InvalidValue>(PyExc_ValueError);
  yarvel::python::map_error<rz::WrongType>(PyExc_TypeError);
  yarvel::python::map_error<rz::NotSupported>(PyExc_NotImplementedError);
  yarvel::python::map_error<rz::NotFound>(PyExc_KeyError);

  rz::python::bind_devices(m);
  bind_array_settings(m);
  bind_actuator_sources(m);

  // The arithmetic and comparison operators live in a Python type that becomes the base of
  // `array`. It is passed to the class definition, so it cannot be bound afterwards.
  const py::object array_operators = rz::python::bind_array_operators(m);
  // The constructor copies its data by default, whereas the module's from_numpy shares memory
  // where it can. The default dtype is typing.Any, so the element type is taken from the data
  // unless one is named.
  py::class_<rz::array_base>(m, "array", rz::python::python_base{array_operators},
                             py::buffer_protocol())
      .def(py::init(&construct_array), py::arg("data") = py::none(),
           py::arg("dtype") = py::module_::import("typing").attr("Any"),
           py::arg("shape") = py::none(), py::arg("strides") = py::none(),
           py::arg("ptr") = py::none(), py::arg("capacity") = py::none(),
           py::arg("device") = py::none(), py::arg("pinned") = false, py::arg("copy") = true,
           py::arg("deleter") = py::none(), py::arg("ndim") = py::none(),
           py::arg("grad") = py::none(), py::arg("requires_grad") = false,
           py::arg("retain_grad") = false)
      .def_property_readonly(
          "deleter",
          [](const rz::array_base& a) -> py::object {
            if (!a.owns_memory()) return py::none();
            const rz::Storage& st = *a.storage();
            // Memory that came with a Python deleter gives back the caller's own callable. Other
            // owned memory gets a new function built around the runtime's deleter.
            if (const auto* d = st.deleter.target<PythonDeleter>()) return *d->function;
            // Frees this array's memory once, and only that: the array's
            // own release then has nothing left to free.
            std::weak_ptr<rz::Storage> owner = a.storage();
            // The function holds a weak reference, so keeping it does not keep the memory. The
            // storage is looked up again when the function is called.
            return py::cpp_function(
                [owner](uintptr_t ptr, size_t /*size*/) {
                  const auto st = owner.lock();
                  // A call does nothing when the storage is gone, when it was already freed, or
                  // when the address belongs to another array. A second call therefore has no
                  // effect.
                  if (!st || !st->deleter || reinterpret_cast<uintptr_t>(st->ptr) != ptr) return;
                  // The deleter is taken out of the storage before it runs, so no later release
                  // can find it. It is then set to null explicitly, because a moved-from
                  // std::function need not be empty. The stored address is left as it is, so the
                  // array must not be used after this.
                  const rz::Deleter release = std::move(st->deleter);
                  st->deleter = nullptr;
                  release(st->ptr, st->capacity);
                },
                py::name("deallocate"));
          })
      .def_property_readonly("_memory_kind",
                             [](const rz::array_base& a) -> py::object {
                               // Reports just what is recorded in the storage: views, arrays
                               // without storage and storage with no recorded kind give None. The
                               // public `memory_kind` asks the array instead and has an answer in
                               // place of None.
                               if (a.is_view() || !a.storage() || !a.storage()->memory_kind)
                                 return py::none();
                               return memory_kind_object(*a.storage()->memory_kind);
                             })
      .def_property_readonly(
          "memory_kind",
          [](const rz::array_base& a) { return memory_kind_object(a.memory_kind()); })
      .def_property_readonly("_is_read", &rz::array_base::is_read)
      .def("mark_init", &rz::array_base::mark_init)
      .def("mark_read", &rz::array_base::mark_read)
      .def("mark_write",
           [](py::object self, py::kwargs kwargs) {
             const rz::array_base& a = self.cast<const rz::array_base&>();
             // A write matters only after a read has been recorded. Returning early also avoids
             // the text of the whole array, which the message below includes and which takes a
             // host view to build.
             if (!a.is_read()) return;
             rz::log_warning(rz::write_after_read_message(py::str(self), write_site(kwargs)));
           })
      // API capture is a CUDA feature; no capture here tracks arrays.
      .def("_apic_ensure_tracked", [](const rz::array_base&) {})
      .def("ipc_handle", [](const rz::array_base& a) { return py::bytes(a.ipc_handle()); })
      .def_property_readonly("dtype", &dtype_object)
      .def_property_readonly("shape", [](const rz::array_base& a) { return to_tuple(a.shape()); })
      .def_property_readonly("strides",
                             [](const rz::array_base& a) { return to_tuple(a.strides()); })
      .def_property_readonly("ndim", &rz::array_base::ndim)
      .def_property_readonly("size", &rz::array_base::size)
      .def_property_readonly("capacity", &rz::array_base::capacity)
      .def_property_readonly(
          "ptr",
          [](const rz::array_base& a) -> py::object {
            // Missing memory is shown as None and not as address 0.
            return a.ptr() ? py::object(py::int_(reinterpret_cast<uintptr_t>(a.ptr())))
                           : py::object(py::none());
          })
      .def_property_readonly("device",
                             [](const rz::array_base& a) -> py::object {
                               if (!a.has_device()) return py::none();  // a fixed array
                               return py::cast(a.device(), py::return_value_policy::reference);
                             })
      .def_property_readonly("pinned", &rz::array_base::pinned)
      .def_property_readonly("is_contiguous", &rz::array_base::is_contiguous)
      .def_property("requires_grad", &rz::array_base::requires_grad,
                    &rz::array_base::set_requires_grad)
      .def_property_readonly("grad",
                             [](const rz::array_base& a) -> py::object {
                               return a.grad() ? py::cast(*a.grad()) : py::object(py::none());
                             })
      .def_property_readonly("__array_interface__", &array_interface)
      .def_buffer([](rz::array_base& a) {
        std::vector<py::ssize_t> shape;
        std::vector<py::ssize_t> strides;
        numpy_layout(a, shape, strides);
        // As for the array interface, outstanding work is finished before the memory is exposed,
        // and arrays without a device are passed over.
        if (a.has_device()) a.device().synchronize();
        if (a.dtype().record) {
          // The structured element's format, as NumPy spells it for the buffer protocol.
          const py::object probe =
              py::module_::import("numpy").attr("empty")(0, element_numpy_dtype(a.dtype()));
          const std::string format = py::str(py::memoryview(probe).attr("format"));
          // One buffer item is a whole record here, so the item size is that of the element.
          return py::buffer_info(a.ptr(), a.dtype().size, format,
                                 static_cast<py::ssize_t>(shape.size()), shape, strides);
        }
        const std::string scalar = scalar_name(a.dtype());
        // One buffer item is a component, not an element: ten float32 3-vectors are described as a
        // 10 by 3 buffer of 4-byte items. The axes added by numpy_layout make up the difference.
        return py::buffer_info(a.ptr(), a.dtype().scalar_size, buffer_format(scalar),
                               static_cast<py::ssize_t>(shape.size()), shape, strides);
      })
      .def("numpy", &numpy_result, py::kw_only(), py::arg("_suppress_bfloat16_warning") = false)
      .def("list", &array_list, "Return a flattened list of items in the array as a Python list.")
      .def("zero_", &rz::array_base::zero_)
      .def(
          "fill_",
          [](rz::array_base& a, py::object value) {
            // The value is converted once and its bytes are repeated over the array. It must
            // supply as many numbers as the element has components.
            const std::vector<unsigned char> bytes = element_bytes(value, a.dtype());
            a.fill_bytes_(bytes.data(), bytes.size());
          },
          py::arg("value") = 0)
      .def(
          "assign",
          [](rz::array_base& a, py::object src) {
            // An array source is copied directly. Other data is first converted to this array's
            // element type and placed on its device, then copied in, so the memory of this array
            // stays the same.
            if (py::isinstance<rz::array_base>(src)) {
              rz::copy(a, src.cast<const rz::array_base&>());
            } else {
              rz::copy(a,
                       from_numpy(src, py::str(a.dtype().name), py::none(),
                                  py::cast(a.device(), py::return_value_policy::reference), true));
            }
          },
          py::arg("src"))
      .def(
          "reshape",
          [](const rz::array_base& a, py::object shape) {
            if (shape.is_none()) throw rz::RuntimeFailure("shape parameter is required.");
            return a.reshape(to_shape(shape));
          },
          py::arg("shape"))
      .def("flatten", &rz::array_base::flatten)
      .def(
          "transpose",
          [](const rz::array_base& a, py::object axes) {
            return a.transpose(axes.is_none() ? std::vector<int>{} : axes.cast<std::vector<int>>());
          },
          py::arg("axes") = py::none())
      .def("contiguous", &rz::array_base::contiguous)
      .def(
          "to",
          [](const rz::array_base& a, py::object device) {
            return a.to(rz::python::resolve_device(device));
          },
          py::arg("device"))
      .def("__len__", [](const rz::array_base& a) { return a.ndim() ? a.shape()[0] : 0; })
      .def("__getitem__", &getitem)
      .def("__str__",
           [](py::object self) {
             // Uses numpy_view directly, so printing a bfloat16 array shows bit patterns without
             // using up the warning that numpy() gives once.
             return py::str(numpy_view(self.cast<const rz::array_base&>(), self));
           })
      .def("__repr__", &rz::array_base::str);

  // Defines a creation function under the given name. The flag is captured by value because the
  // bound function outlives this set-up code. The default shape 0 means one dimension of extent 0.
  auto creation = [&m](const char* name, bool fill_zero) {
    m.def(
        name,
        [fill_zero](py::object shape, py::object dtype, py::object device, bool requires_grad,
                    bool pinned) {
          rz::array_base a =
              rz::array_base::allocate(resolve_dtype(dtype), dims_of(to_shape(shape)),
                                       rz::python::resolve_device(device), pinned);
          // With `empty` this step is left out, and the contents stay unspecified until something
          // writes them.
          if (fill_zero) a.zero_();
          a.set_requires_grad(requires_grad);
          return a;
        },
        py::arg("shape") = 0, py::arg("dtype") = py::module_::import("builtins").attr("float"),
        py::arg("device") = py::none(), py::arg("requires_grad") = false,
        py::arg("pinned") = false);
  };
  creation("zeros", true);
  creation("empty", false);
  m.def(
      "full",
      [](py::object shape, py::object value, py::object dtype, py::object device) {
        // The default type is single precision float whatever the value's own type, so full(4, 3)
        // holds 3.0 four times.
        rz::array_base a = rz::array_base::allocate(resolve_dtype(dtype), dims_of(to_shape(shape)),
                                                    rz::python::resolve_device(device));
        const std::vector<unsigned char> bytes = element_bytes(value, a.dtype());
        a.fill_bytes_(bytes.data(), bytes.size());
        return a;
      },
      py::arg("shape") = 0, py::arg("value") = 0,
      py::arg("dtype") = py::module_::import("builtins").attr("float"),
      py::arg("device") = py::none());
  auto like = [&m](const char* name, bool fill_zero) {
    m.def(
        name,
        [fill_zero](py::object like, py::object device, py::object requires_grad) {
          // An indexed source lends its type and shape, and the result is a plain dense array
          // without indices. It is tested first because the cast further down accepts plain arrays
          // alone.
          if (const rz::indexedarray* indexed = rz::python::as_indexed(like)) {
            rz::array_base a = rz::array_base::allocate(
                indexed->dtype(), indexed->shape(),
                device.is_none() ? indexed->device() : rz::python::resolve_device(device));
            if (fill_zero) a.zero_();
            // For an indexed source, None means no gradient. For a plain array, below, None takes
            // over the setting of the source.
            a.set_requires_grad(!requires_grad.is_none() && requires_grad.cast<bool>());
            return a;
          }
          const rz::array_base& src = like.cast<const rz::array_base&>();
          // Whether the memory is pinned follows the source, also when another device is named.
          rz::array_base a = rz::array_base::allocate(
              src.dtype(), src.shape(),
              device.is_none() ? src.device() : rz::python::resolve_device(device), src.pinned());
          if (fill_zero) a.zero_();
          a.set_requires_grad(requires_grad.is_none() ? src.requires_grad()
                                                      : requires_grad.cast<bool>());
          return a;
        },
        py::arg("src"), py::arg("device") = py::none(), py::arg("requires_grad") = py::none());
  };
  like("zeros_like", true);
  like("empty_like", false);
  m.def(
      "ones",
      [](py::object shape, py::object dtype, py::object device) {
        rz::array_base a = rz::array_base::allocate(resolve_dtype(dtype), dims_of(to_shape(shape)),
                                                    rz::python::resolve_device(device));
        // One 1 per component is supplied, so a matrix element is filled with ones throughout and
        // does not become an identity.
        const std::vector<unsigned char> bytes = element_bytes(
            py::module_::import("numpy").attr("ones")(a.dtype().components), a.dtype());
        a.fill_bytes_(bytes.data(), bytes.size());
        return a;
      },
      py::arg("shape") = 0, py::arg("dtype") = py::module_::import("builtins").attr("float"),
      py::arg("device") = py::none());
  m.def(
      "clone",
      [](py::object src, py::object device) {
        // A missing device is passed on as null, while resolve_device, which the creation
        // functions use, would choose one for None.
        const rz::Device* target = device.is_none() ? nullptr : &rz::python::resolve_device(device);
        if (const rz::indexedarray* indexed = rz::python::as_indexed(src))
          return indexed->contiguous().clone(target);
        return src.cast<const rz::array_base&>().clone(target);
      },
      py::arg("src"), py::arg("device") = py::none());
  m.def(
      "from_numpy",
      [](py::object arr, py::object dtype, py::object shape, py::object device) {
        // `copy` is false: a NumPy array whose type already fits shares its memory with the result
        // on the CPU, so writes on either side show on the other. Another device or another
        // element type leads to a copy.
        return from_numpy(arr, dtype, shape, device, false);
      },
      py::arg("arr"), py::arg("dtype") = py::none(), py::arg("shape") = py::none(),
      py::arg("device") = py::none());
  // An integer enumeration, so members compare equal to the native memory-kind codes.
  m.attr("MemoryKind") = py::module_::import("enum").attr("IntEnum")(
      "MemoryKind",
      py::make_tuple("UNKNOWN", "HOST", "PINNED", "CUDA_DEVICE", "CUDA_MEMPOOL", "CUDA_MANAGED"),
      py::arg("start") = 0, py::arg("module") = m.attr("__name__"));
  m.def("from_ptr", &array_from_ptr, py::arg("ptr"), py::arg("length"),
        py::arg("dtype") = py::none(), py::arg("shape") = py::none(),
        py::arg("device") = py::none());
  m.def(
      "from_ipc_handle",
      [](const py::bytes& handle, const py::object& dtype, const py::object& shape,
         const py::object& strides, const py::object& device) {
        // The optional stays alive through the call below, which is given a pointer into it or
        // null when no strides were passed.
        const std::optional<rz::Dims> layout = optional_dims(strides);
        return rz::from_ipc_handle(handle, resolve_dtype(dtype), dims_of(to_shape(shape)),
                                   layout ? &*layout : nullptr, rz::python::resolve_device(device));
      },
      py::arg("handle"), py::arg("dtype"), py::arg("shape"), py::arg("strides") = py::none(),
      py::arg("device") = py::none());
  m.def(
      "_close_cuda_ipc_handle",
      [](uintptr_t ptr, py::object /*size*/) {
        rz_cuda_ipc_close_mem_handle(reinterpret_cast<void*>(ptr));
      },
      py::arg("ptr"), py::arg("size"));
  m.def(
      "copy",
      // Streams queue CUDA work only; copies between the CPU and Metal devices run in the call.
      [](py::object dest, py::object src, int64_t dest_offset, int64_t src_offset, int64_t count,
         const py::object& /*stream*/) {
        const rz::indexedarray* indexed_dest = rz::python::as_indexed(dest);
        const rz::indexedarray* indexed_src = rz::python::as_indexed(src);
        // One indexed side is enough to take the path through a dense copy. It has to be decided
        // before the type check below, which would refuse indexed arrays.
        if (indexed_dest || indexed_src) {
          copy_indexed(dest, src, indexed_dest, indexed_src, dest_offset, src_offset, count);
          return;
        }
        if (!py::isinstance<rz::array_base>(dest) || !py::isinstance<rz::array_base>(src)) {
          throw rz::RuntimeFailure("Copy source and destination must be arrays");
        }
        // Comes before the copy because the flag tested in its last argument is one of the
        // settings copied here.
        sync_config();
        rz::copy(dest.cast<const rz::array_base&>(), src.cast<const rz::array_base&>(), dest_offset,
                 src_offset, count,
                 rz::config::verify_autograd_array_access ? python_caller() : rz::WriteSite{});
      },
      py::arg("dest"), py::arg("src"), py::arg("dest_offset") = 0, py::arg("src_offset") = 0,
      py::arg("count") = 0, py::arg("stream") = py::none());

  m.def(
      "can_access",
      [](const py::object& device, const py::object& resource) {
        const rz::Device& target = rz::python::resolve_device(device);
        const auto* a = py::isinstance<rz::array_base>(resource)
                            ? &resource.cast<const rz::array_base&>()
                            : nullptr;
        // An array that only describes a type has no device to compare with, so it is refused in
        // the same way as an object that is no array.
        if (a == nullptr || !a->has_device()) {
          throw rz::WrongType("rz.can_access() only supports concrete Ruzu arrays in this release");
        }
        return rz::can_access(target, *a);
      },
      py::arg("device"), py::arg("resource"));
  m.def(
      "adj_copy",
      [](const rz::array_base& adj_dest, const rz::array_base& adj_src, int64_t dest_offset,
         int64_t src_offset, int64_t count, const py::object& /*stream: CUDA only*/,
         bool dest_retain_grad) {
        rz::adj_copy(adj_dest, adj_src, dest_offset, src_offset, count, dest_retain_grad);
      },
      py::arg("adj_dest"), py::arg("adj_src"), py::arg("dest_offset"), py::arg("src_offset"),
      py::arg("count"), py::arg("stream") = py::none(), py::arg("dest_retain_grad") = false);

  // Kernels belong to the runtime's registry. The nodelete holder lets Python handles come and go
  // without destroying the kernel they refer to.
  py::class_<rz::Kernel, std::unique_ptr<rz::Kernel, py::nodelete>>(m, "Kernel")
      .def_property_readonly("key", [](const rz::Kernel& k) { return k.key; })
      .def_property_readonly("module", [](const rz::Kernel& k) { return k.module; })
      .def_property_readonly("arg_names",
                             [](const rz::Kernel& k) {
                               std::vector<std::string> names;
                               for (const auto& a : k.args) names.push_back(a.name);
                               return names;
                             })
      .def_property_readonly("hash",
                             [](const rz::Kernel& k) {
                               // The hash is handed over with an explicit length as bytes, since
                               // it is not text and may contain zeros.
                               return py::bytes(reinterpret_cast<const char*>(k.hash.data()),
                                                k.hash.size());
                             })
      .def("get_mangled_name", &rz::Kernel::mangled_name)
      .def("__repr__",
           [](const rz::Kernel& k) { return "<Kernel " + k.module + "." + k.key + ">"; });
  m.def(
      "get_kernel",
      [](const std::string& module, const std::string& key) -> const rz::Kernel& {
        // The search needs module and key together. An unknown kernel raises a ValueError naming
        // both, and a known one is returned as a reference that Python does not own.
        const rz::Kernel* k = rz::find_kernel(module, key);
        if (k == nullptr)
          throw rz::InvalidValue("No kernel '" + key + "' is registered in module '" + module +
                                 "'");
        return *k;
      },
      py::arg("module"), py::arg("key"), py::return_value_policy::reference);
  m.def(
      "launch",
      [](const py::object& kernel, const py::object& dim, const py::list& inputs,
         const py::list& outputs, const py::list& adj_inputs, const py::list& adj_outputs,
         const py::object& device, const py::object& stream, bool adjoint,
         bool /*record_tape: there is no tape*/, bool record_cmd, int32_t max_blocks,
         const py::object& block_dim) {
        // A stream fixes the device it belongs to.
        const py::object target = stream.is_none() ? device : stream.attr("device");
        // A missing block dimension is passed as 0, as in the other entry points. `tiled` is
        // false, so the grid reaches the kernel with the dimensions the caller gave.
        return launch_kernel(kernel, dim, inputs, outputs, adj_inputs, adj_outputs, target,
                             block_dim.is_none() ? 0 : block_dim.cast<int32_t>(), adjoint, false,
                             record_cmd, max_blocks);
      },
      py::arg("kernel"), py::arg("dim"), py::arg("inputs") = py::list(),
      py::arg("outputs") = py::list(), py::arg("adj_inputs") = py::list(),
      py::arg("adj_outputs") = py::list(), py::arg("device") = py::none(),
      py::arg("stream") = py::none(), py::arg("adjoint") = false, py::arg("record_tape") = true,
      py::arg("record_cmd") = false, py::arg("max_blocks") = 0, py::arg("block_dim") = py::none());
  m.def(
      "launch_tiled",
      [](const py::object& kernel, const py::object& dim, int32_t block_dim, const py::list& inputs,
         const py::list& outputs, const py::object& device) {
        // Tiled launches from here run forward and at once: the adjoint lists are empty, and
        // neither adjoint nor recording is requested. All arguments after the kernel must be given
        // by keyword.
        launch_kernel(kernel, dim, inputs, outputs, py::list(), py::list(), device, block_dim,
                      false, true, false);
      },
      py::arg("kernel"), py::kw_only(), py::arg("dim"), py::arg("block_dim"),
      py::arg("inputs") = py::list(), py::arg("outputs") = py::list(),
      py::arg("device") = py::none());
  bind_launch(m);

  rz::python::bind_elementwise(m);
  rz::python::bind_indexed_arrays(m);
  rz::python::bind_capture(m);
  rz::python::bind_array_annotations(m);
  rz::python::bind_kernel_model(m);
}
