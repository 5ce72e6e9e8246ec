// ruzu._src.context: devices, arrays, creation, copies and launches of registered kernels for
// Python callers. NumPy interchange goes through the array interface and the buffer protocol.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <vector>

#include "array_operators_py.h"
#include "devices_py.h"
#include "ruzu/ruzu.h"

namespace py = pybind11;

namespace {

// ---- element types ----

// A dtype from a name, a class with a catalogue name, or Python's float, int and bool.
const rz::DType& resolve_dtype(const py::object& dtype) {
  // Python's own classes are matched by identity before any name is looked up, and they map to
  // 32-bit types: float to float32 and int to int32, though Python's float is a double.
  py::module_ builtins = py::module_::import("builtins");
  if (dtype.is(builtins.attr("float"))) return rz::dtype_of<float>();
  if (dtype.is(builtins.attr("int"))) return rz::dtype_of<int32_t>();
  if (dtype.is(builtins.attr("bool"))) return rz::dtype_of<bool>();
  std::string name;
  if (py::isinstance<py::str>(dtype)) {
    name = dtype.cast<std::string>();
  } else if (py::hasattr(dtype, "__name__")) {
    // This covers the catalogue's classes and NumPy scalar classes such as numpy.float32. A NumPy
    // dtype object has no __name__ and falls through to its name attribute.
    name = py::str(dtype.attr("__name__")).cast<std::string>();
  } else if (py::hasattr(dtype, "name")) {  // a NumPy dtype
    name = py::str(dtype.attr("name")).cast<std::string>();
  }
  if (const rz::DType* d = rz::find_dtype(name)) return *d;
  throw rz::TypeError("A concrete type is required");
}

const std::string& scalar_name(const rz::DType& d) { return d.scalar; }

// NumPy type string and buffer format of a component.
std::string typestr(const std::string& scalar) {
  // NumPy has no bfloat16, so such arrays appear as uint16 with the raw bits. The leading sign
  // gives the byte order: little-endian, or a bar where single bytes have none.
  static const std::vector<std::pair<std::string, std::string>> map = {
      {"bool", "|b1"},   {"int8", "|i1"},    {"uint8", "|u1"},    {"int16", "<i2"},
      {"uint16", "<u2"}, {"int32", "<i4"},   {"uint32", "<u4"},   {"int64", "<i8"},
      {"uint64", "<u8"}, {"float16", "<f2"}, {"bfloat16", "<u2"}, {"float32", "<f4"},
      {"float64", "<f8"}};
  for (const auto& [s, t] : map) {
    if (s == scalar) return t;
  }
  // A component name outside the table is described as float32.
  return "<f4";
}

py::dtype numpy_dtype(const std::string& scalar) {
  return py::dtype(scalar == "bool" ? std::string("bool") : typestr(scalar));
}

// The same table as in typestr, in the one-letter codes of Python's struct module that the buffer
// protocol uses. The two must agree, bfloat16 as unsigned 16-bit included, or an array would look
// different through each route.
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
  // Strides are already in bytes, as NumPy wants them, so they are passed on unchanged.
  for (int i = 0; i < a.ndim(); ++i) {
    shape.push_back(a.shape()[i]);
    strides.push_back(a.strides()[i]);
  }
  const rz::DType& d = a.dtype();
  // A matrix type has cols > 0 and a vector type only rows > 0; a scalar adds nothing. Five packed
  // 3x3 float32 matrices give shape (5, 3, 3) and strides (36, 12, 4), the inner two being 3 * 4
  // and 4 bytes.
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
py::object dtype_object(const rz::array_base& a) {
  // A failed import arrives as error_already_set and is swallowed on purpose, so dtype still works
  // without the catalogue and gives the plain name.
  try {
    py::module_ types = py::module_::import("ruzu._src.types");
    if (py::hasattr(types, a.dtype().name.c_str())) return types.attr(a.dtype().name.c_str());
  } catch (const py::error_already_set&) {
  }
  return py::str(a.dtype().name);
}

// ---- devices ----

std::vector<int64_t> to_shape(const py::object& shape) {
  // A single integer is a one-dimensional shape: 5 and (5,) give the same result. Anything else is
  // iterated, and each item goes through Python's int conversion, which also takes NumPy integers.
  std::vector<int64_t> out;
  if (py::isinstance<py::int_>(shape)) {
    out.push_back(shape.cast<int64_t>());
    return out;
  }
  for (py::handle item : shape)
    out.push_back(py::int_(py::reinterpret_borrow<py::object>(item)).cast<int64_t>());
  return out;
}

// Refuses more than four dimensions and quotes the whole shape in the message. An empty shape
// gives a Dims without dimensions. It serves for byte strides in wrap_numpy as well.
rz::Dims dims_of(const std::vector<int64_t>& s) {
  if (s.size() > 4) {
    std::string text = "(";
    for (size_t i = 0; i < s.size(); ++i) text += (i ? ", " : "") + std::to_string(s[i]);
    throw rz::RuntimeError("Failed to create array with shape " + text +
                           "), the maximum number of dimensions is 4");
  }
  switch (s.size()) {
    case 0:
      return rz::Dims{};
    case 1:
      return rz::Dims{s[0]};
    case 2:
      return rz::Dims{s[0], s[1]};
    case 3:
      return rz::Dims{s[0], s[1], s[2]};
    default:
      return rz::Dims{s[0], s[1], s[2], s[3]};
  }
}

py::tuple to_tuple(const rz::Dims& d) {
  py::tuple t(d.ndim());
  for (int i = 0; i < d.ndim(); ++i) t[i] = d[i];
  return t;
}

// ---- values ----

// Writes a Python value into an element of `dtype`.
std::vector<unsigned char> element_bytes(const py::handle& value, const rz::DType& dtype) {
  // Returns exactly dtype.size bytes. NumPy converts the value to the component type, so lists,
  // tuples, arrays and plain numbers are all accepted.
  std::vector<unsigned char> bytes(dtype.size);
  const std::string scalar = scalar_name(dtype);
  py::array flat =
      py::array::ensure(py::module_::import("numpy").attr("asarray")(value, numpy_dtype(scalar)));
  // Only the number of components is compared, not the shape: a 2x2 matrix takes [1, 2, 3, 4] as
  // well as [[1, 2], [3, 4]]. A single number for a three-component vector is refused, as it is
  // not repeated.
  if (!flat || flat.size() != dtype.components) {
    throw rz::ValueError("Failed to convert the value to " + dtype.name);
  }
  // The memcpy needs components packed in row-major order, which a transposed or strided NumPy
  // array does not have; such an array is copied into that layout here.
  py::array dense = py::array::ensure(flat, py::array::c_style | py::array::forcecast);
  std::memcpy(bytes.data(), dense.data(), bytes.size());
  return bytes;
}

// ---- arrays ----

// Wraps `source` (a NumPy array) as an array of `dtype` whose trailing extents are the element's.
rz::array_base wrap_numpy(py::array source, const rz::DType& dtype, const rz::Device& device,
                          bool copy) {
  // The number of trailing NumPy dimensions that belong to one element: 2 for matrices, 1 for
  // vectors, 0 for scalars.
  const int inner = dtype.cols > 0 ? 2 : (dtype.rows > 0 ? 1 : 0);
  // This refuses an array with fewer dimensions than one element has. Exactly as many is allowed
  // and means a single element, handled below.
  if (source.ndim() - inner < 1 && !(source.ndim() == inner)) {
    throw rz::RuntimeError("The shape of the NumPy array does not fit the dtype " + dtype.name);
  }
  std::vector<int64_t> shape;
  std::vector<int64_t> strides;
  const int outer = static_cast<int>(source.ndim()) - inner;
  for (int i = 0; i < outer; ++i) {
    shape.push_back(source.shape(i));
    strides.push_back(source.strides(i));
  }
  // A lone element becomes an array of length 1. For a three-component vector type, a NumPy array
  // of shape (3,) turns into shape (1,).
  if (outer == 0) {
    shape.push_back(1);
    strides.push_back(dtype.size);
  }
  // The trailing extents must match the element exactly: shape (10, 4) cannot be read as ten
  // vectors of three.
  if (inner >= 1 && source.shape(outer) != dtype.rows) {
    throw rz::RuntimeError("The shape of the NumPy array does not fit the dtype " + dtype.name);
  }
  if (inner == 2 && source.shape(outer + 1) != dtype.cols) {
    throw rz::RuntimeError("The shape of the NumPy array does not fit the dtype " + dtype.name);
  }
  const rz::Dims dims = dims_of(shape);
  const rz::Dims stride_dims = dims_of(strides);
  // The view points into NumPy's memory, so a heap-held reference keeps that array alive as long
  // as the view does. The deleter takes the GIL itself, because the last holder may let go on a
  // thread that does not have it.
  auto* keep = new py::object(source);
  std::shared_ptr<const void> owner(keep, [](const void* p) {
    py::gil_scoped_acquire gil;
    delete static_cast<const py::object*>(p);
  });
  rz::array_base view =
      rz::array_base::wrap(source.mutable_data(), dtype, dims, rz::runtime().cpu_device(),
                           &stride_dims, 0, {}, std::move(owner));
  // Only this path shares memory with NumPy, so writes on one side show on the other. In all other
  // cases the data is cloned to the device, and the reference to the NumPy array goes away with
  // the view.
  if (!copy && device.is_cpu()) return view;
  return view.clone(&device);
}

rz::array_base from_numpy(py::object data, py::object dtype, py::object shape, py::object device,
                          bool copy) {
  py::module_ np = py::module_::import("numpy");
  const rz::DType* target = nullptr;
  py::array source;
  if (!dtype.is_none()) {
    target = &resolve_dtype(dtype);
    // asarray returns the same array when the component type already matches, and a converted copy
    // otherwise. Sharing memory with the caller's array therefore depends on a matching type even
    // when copy is false.
    source = np.attr("asarray")(data, numpy_dtype(scalar_name(*target)));
  } else {
    // Without a dtype NumPy chooses: a list of Python floats becomes float64, not the float32 that
    // passing Python's float as dtype would give.
    source = np.attr("asarray")(data);
    const std::string name = py::str(source.dtype().attr("name")).cast<std::string>();
    target = rz::find_dtype(name);
    if (target == nullptr) {
      throw rz::TypeError("Unsupported NumPy dtype " + name);
    }
  }
  // The caller's shape counts elements, so the element's own extents are appended before the
  // reshape: shape 4 with a three-component vector type becomes (4, 3).
  if (!shape.is_none()) {
    std::vector<int64_t> s = to_shape(shape);
    const int inner = target->cols > 0 ? 2 : (target->rows > 0 ? 1 : 0);
    if (inner >= 1) s.push_back(target->rows);
    if (inner == 2) s.push_back(target->cols);
    source = source.attr("reshape")(py::tuple(py::cast(s)));
  }
  return wrap_numpy(source, *target, ruzu_py::resolve_device(device), copy);
}

// Returns a NumPy array over the memory of a, with self as its base object, so the memory stays
// alive while NumPy uses it. The exception is a strided Metal array, which comes back as a dense
// copy.
py::object numpy_view(const rz::array_base& a, py::object self) {
  std::vector<py::ssize_t> shape;
  std::vector<py::ssize_t> strides;
  numpy_layout(a, shape, strides);
  const py::dtype dt = numpy_dtype(scalar_name(a.dtype()));
  // With no memory to point at, NumPy allocates its own for the given shape. This comes before the
  // device calls, which an array without data may not support.
  if (a.ptr() == nullptr) return py::array(dt, shape, strides, nullptr);
  // Work already queued on the device has to finish before the host reads the memory.
  a.device().synchronize();
  if (a.device().is_metal() && !a.is_contiguous()) {
    // Writes to the result do not reach a in this case. The recursion ends after one step because
    // dense is contiguous, and the new Python object for dense takes over as the base that keeps
    // the memory alive.
    const rz::array_base dense = a.contiguous();
    return numpy_view(dense, py::cast(dense));
  }
  return py::array(dt, shape, strides, a.ptr(), self);
}

// One entry per element in row-major order: value objects for vectors and matrices, plain
// numbers for scalars.
py::list array_list(py::object self) {
  const rz::array_base& a = self.cast<const rz::array_base&>();
  py::module_ np = py::module_::import("numpy");
  const py::object host = numpy_view(a, self);
  const py::object dtype = dtype_object(a);
  // Scalars, and types whose class cannot be built from an address, come back as plain numbers; a
  // vector type without from_ptr is thus flattened into its components.
  if (a.dtype().components == 1 || !py::hasattr(dtype, "from_ptr")) {
    return host.attr("flatten")().attr("tolist")();
  }
  // One leading extent for all elements, then the extents of one element: a 2x5 array of
  // three-component vectors becomes (10, 3).
  py::list shape;
  shape.append(a.size());
  for (const py::handle extent : dtype.attr("_shape_")) shape.append(extent);
  // A dense copy where the host view is strided, so element i sits at i element sizes.
  const py::object dense = np.attr("ascontiguousarray")(host.attr("reshape")(py::tuple(shape)));
  // dense must stay in scope through the loop below, which hands out addresses inside its buffer.
  // Element i starts at i * dtype.size, so with three float32 components element 2 is 24 bytes in.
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
  // A fixed array has no device, so there is nothing to wait for and device() must not be asked.
  if (a.has_device()) a.device().synchronize();
  py::dict d;
  d["version"] = 3;
  d["shape"] = py::tuple(py::cast(shape));
  // In the array interface, strides of None mean packed row-major data; only other layouts spell
  // them out.
  d["strides"] =
      a.is_contiguous() ? py::object(py::none()) : py::object(py::tuple(py::cast(strides)));
  d["typestr"] = typestr(scalar_name(a.dtype()));
  // The second item is the read-only flag; false lets NumPy write into the array.
  d["data"] = py::make_tuple(reinterpret_cast<uintptr_t>(a.ptr()), false);
  d["descr"] = py::list(py::make_tuple(py::make_tuple("", typestr(scalar_name(a.dtype())))));
  return d;
}

// A single integer goes straight to the array's own operator. A slice or a tuple is worked through
// entry by entry, each one narrowing view. Other keys are refused.
py::object getitem(const rz::array_base& a, py::object key) {
  if (py::isinstance<py::int_>(key)) return py::cast(a[key.cast<int64_t>()]);
  std::vector<py::object> entries;
  if (py::isinstance<py::tuple>(key)) {
    for (py::handle k : key) entries.push_back(py::reinterpret_borrow<py::object>(k));
  } else if (py::isinstance<py::slice>(key)) {
    entries.push_back(key);
  } else {
    throw rz::RuntimeError("Invalid index: " + py::str(key).cast<std::string>());
  }
  // dim is the dimension of view that the next entry applies to. A slice keeps its dimension, so
  // dim moves on; an integer removes it, so the following dimension slides into the same place and
  // dim stays.
  rz::array_base view = a;
  int dim = 0;
  for (const py::object& entry : entries) {
    if (py::isinstance<py::slice>(entry)) {
      py::slice s = entry.cast<py::slice>();
      py::object step_obj = entry.attr("step");
      const int64_t step = step_obj.is_none() ? 1 : step_obj.cast<int64_t>();
      if (step == 0) throw rz::ValueError("slice step cannot be zero");
      py::object start_obj = entry.attr("start");
      py::object stop_obj = entry.attr("stop");
      const int64_t extent = view.shape()[dim];
      // An omitted start depends on the direction: the first element going forward, the last going
      // backward.
      const int64_t start =
          start_obj.is_none() ? (step > 0 ? 0 : extent - 1) : start_obj.cast<int64_t>();
      // Going backward, an omitted stop cannot be written as -1, since that names the last element
      // in Python. With extent 4 it is -5, which is still -1 after adding the extent, just before
      // the first element.
      const int64_t stop =
          stop_obj.is_none() ? (step > 0 ? extent : -extent - 1) : stop_obj.cast<int64_t>();
      view = view.slice(dim, start, stop, step);
      ++dim;
    } else if (py::isinstance<py::int_>(entry)) {
      // An integer may not take away the last dimension: on a two-dimensional array, a[1, 2] is
      // refused at its second entry, while a[1, 0:2] works.
      if (view.ndim() == 1)
        throw rz::RuntimeError("Item indexing is not supported on rz.array objects");
      const int64_t i = entry.cast<int64_t>();
      // Negative indices count from the end: -1 with extent 5 is 4. The message below quotes the
      // index as the caller wrote it.
      const int64_t index = i < 0 ? i + view.shape()[dim] : i;
      if (index < 0 || index >= view.shape()[dim]) {
        throw rz::RuntimeError("Invalid indexing in slice: " + std::to_string(i));
      }
      // Move the indexed dimension first, then take the sub-array: the rest keep their order.
      std::vector<int> order{dim};
      for (int d = 0; d < view.ndim(); ++d) {
        if (d != dim) order.push_back(d);
      }
      // With shape (4, 5, 6) and key (1:3, 2), the slice leaves (2, 5, 6) and dim 1. The order {1,
      // 0, 2} then gives (5, 2, 6), and taking index 2 leaves (2, 6).
      view = dim == 0 ? view[index] : view.transpose(order)[index];
    } else {
      throw rz::RuntimeError("Invalid index: " + py::str(key).cast<std::string>());
    }
  }
  return py::cast(view);
}

// ---- launch ----

rz::Arg to_arg(const py::handle& value, const rz::ArgSignature& sig) {
  // An array is passed on whatever the signature says; its type is not compared at this point.
  if (py::isinstance<rz::array_base>(value)) return rz::Arg(value.cast<const rz::array_base&>());
  if (sig.is_array) {
    // None for an array parameter becomes an array without data, so a kernel can be launched with
    // an argument left out.
    if (value.is_none()) return rz::Arg(rz::array_base());
    throw rz::RuntimeError("Error launching kernel, argument '" + sig.name +
                           "' expects an array of type " + sig.type_text() +
                           ", but passed value has type " +
                           py::str(py::type::of(value).attr("__name__")).cast<std::string>() + ".");
  }
  // Plain values are converted to the declared type of the parameter, so a Python float given for
  // an int32 parameter arrives as int32 bytes.
  const std::vector<unsigned char> bytes = element_bytes(value, sig.dtype);
  return rz::Arg::from_bytes(sig.dtype, bytes.data());
}

// rz.launch, and rz.launch_tiled when `tiled` (the grid then gains the block dimension).
void launch_kernel(const py::object& kernel_obj, const py::object& dim, const py::list& inputs,
                   const py::list& outputs, const py::list& adj_inputs, const py::list& adj_outputs,
                   const py::object& device, int32_t block_dim, bool adjoint, bool tiled) {
  // Checked by hand so that passing an ordinary Python function gives this message and not a cast
  // error.
  if (!py::isinstance<rz::Kernel>(kernel_obj)) {
    throw rz::RuntimeError(
        "Error launching kernel, can only launch functions decorated with @rz.kernel.");
  }
  const rz::Kernel& kernel = kernel_obj.cast<const rz::Kernel&>();
  // Inputs and outputs form one list in the order of the kernel's parameters; the split only
  // matters to the caller.
  std::vector<py::object> forward;
  for (py::handle v : inputs) forward.push_back(py::reinterpret_borrow<py::object>(v));
  for (py::handle v : outputs) forward.push_back(py::reinterpret_borrow<py::object>(v));
  // The counts must agree before the loop below indexes kernel.args with the position in forward.
  if (forward.size() != kernel.args.size()) {
    throw rz::RuntimeError("Error launching kernel '" + kernel.key + "', passed " +
                           std::to_string(forward.size()) + " arguments but kernel requires " +
                           std::to_string(kernel.args.size()) + ".");
  }
  std::vector<rz::Arg> args;
  for (size_t i = 0; i < forward.size(); ++i) args.push_back(to_arg(forward[i], kernel.args[i]));
  rz::LaunchOptions options;
  options.device = &ruzu_py::resolve_device(device);
  options.block_dim = block_dim;
  options.adjoint = adjoint;
  if (adjoint) {
    std::vector<py::object> adj;
    for (py::handle v : adj_inputs) adj.push_back(py::reinterpret_borrow<py::object>(v));
    for (py::handle v : adj_outputs) adj.push_back(py::reinterpret_borrow<py::object>(v));
    // Adjoints are matched to parameters by position. The list may be shorter than the parameter
    // list, and entries beyond it are dropped.
    for (size_t i = 0; i < adj.size() && i < kernel.args.size(); ++i) {
      options.adj_inputs.push_back(to_arg(adj[i], kernel.args[i]));
    }
  }
  rz::LaunchDim grid;
  if (py::isinstance<py::int_>(dim)) {
    grid.push_back(dim.cast<int64_t>());
  } else {
    for (py::handle d : dim)
      grid.push_back(py::int_(py::reinterpret_borrow<py::object>(d)).cast<int64_t>());
  }
  // Other Python threads can run during the launch. All Python values have been converted by now,
  // and nothing below may touch a Python object. The vectors holding Python references were
  // declared earlier, so they are destroyed after the GIL has been taken back.
  py::gil_scoped_release release;
  if (tiled) {
    rz::launch_tiled(kernel, grid, block_dim, args, options);
  } else {
    rz::launch(kernel, grid, args, options);
  }
}

// rz.copy with an indexed array on either side: whole arrays only, through a dense copy.
void copy_indexed(const py::object& dest, const py::object& src,
                  const rz::indexedarray* indexed_dest, const rz::indexedarray* indexed_src,
                  int64_t dest_offset, int64_t src_offset, int64_t count) {
  // Zero offsets and a zero count are the defaults of copy and stand for the whole array here;
  // anything else is refused before data moves.
  if (dest_offset != 0 || src_offset != 0 || count != 0) {
    throw rz::RuntimeError(
        "Copies of indexed arrays take whole arrays: offsets and counts are "
        "not supported");
  }
  if (!indexed_src && !py::isinstance<rz::array_base>(src))
    throw rz::RuntimeError("Copy source and destination must be arrays");
  if (!indexed_dest && !py::isinstance<rz::array_base>(dest))
    throw rz::RuntimeError("Copy source and destination must be arrays");
  // An indexed source is first gathered into a dense array; a plain one is used as it is. Either
  // way one dense source remains for the two kinds of destination below.
  const rz::array_base dense = indexed_src ? indexed_src->contiguous() : src.cast<rz::array_base>();
  if (indexed_dest) {
    // The pointer is const because one lookup serves source and destination alike; as a
    // destination, the array has to be written to.
    const_cast<rz::indexedarray*>(indexed_dest)->assign(dense);
  } else {
    rz::copy(dest.cast<const rz::array_base&>(), dense);
  }
}

}  // namespace

PYBIND11_MODULE(context, m) {
  m.doc() = "Devices, arrays, copies and kernel launches of the Ruzu kernel runtime.";
  // Maps the runtime's exceptions to Python's built-in ones, keeping the message. An exception
  // that matches no clause leaves this function and goes on to the other registered translators.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const rz::ValueError& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const rz::TypeError& e) {
      PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const rz::NotImplementedError& e) {
      PyErr_SetString(PyExc_NotImplementedError, e.what());
    } catch (const rz::RuntimeError& e) {
      PyErr_SetString(PyExc_RuntimeError, e.what());
    }
  });

  ruzu_py::bind_devices(m);

  // The operator base class has to exist first, because the array class below is created with it
  // as its base.
  const py::object array_operators = ruzu_py::bind_array_operators(m);
  py::class_<rz::array_base>(m, "array", ruzu_py::python_base{array_operators},
                             py::buffer_protocol())
      .def(py::init([](py::object data, py::object dtype, py::object shape, py::object device,
                       bool copy, bool requires_grad, py::object /*ndim*/) {
             rz::array_base a;
             // Data takes precedence: a shape given with it reshapes the data, and only a shape
             // without data allocates a new zeroed array.
             if (!data.is_none()) {
               a = from_numpy(data, dtype, shape, device, copy);
             } else if (!shape.is_none()) {
               a = rz::array_base::allocate(resolve_dtype(dtype), dims_of(to_shape(shape)),
                                            ruzu_py::resolve_device(device));
               a.zero_();
             } else {
               throw rz::RuntimeError("An array needs data or a shape");
             }
             a.set_requires_grad(requires_grad);
             return a;
           }),
           py::arg("data") = py::none(), py::arg("dtype") = py::none(),
           py::arg("shape") = py::none(), py::arg("device") = py::none(), py::arg("copy") = true,
           py::arg("requires_grad") = false, py::arg("ndim") = py::none())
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
            // Python sees the address as an integer, and None for an array without memory.
            return a.ptr() ? py::object(py::int_(reinterpret_cast<uintptr_t>(a.ptr())))
                           : py::object(py::none());
          })
      .def_property_readonly("device",
                             [](const rz::array_base& a) -> py::object {
                               if (!a.has_device()) return py::none();  // a fixed array
                               // The device belongs to the runtime, so Python gets a reference
                               // that it never deletes.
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
        // The buffer protocol reports the same layout as the array interface: the item is one
        // component, and the inner extents of the element are extra dimensions.
        std::vector<py::ssize_t> shape;
        std::vector<py::ssize_t> strides;
        numpy_layout(a, shape, strides);
        if (a.has_device()) a.device().synchronize();
        const std::string scalar = scalar_name(a.dtype());
        return py::buffer_info(a.ptr(), a.dtype().scalar_size, buffer_format(scalar),
                               static_cast<py::ssize_t>(shape.size()), shape, strides);
      })
      .def("numpy",
           [](py::object self) { return numpy_view(self.cast<const rz::array_base&>(), self); })
      .def("list", &array_list, "Return a flattened list of items in the array as a Python list.")
      .def("zero_", &rz::array_base::zero_)
      .def(
          "fill_",
          [](rz::array_base& a, py::object value) {
            // The value must supply every component of the element type: fill_(0) works for
            // scalars, but a three-component vector needs three numbers.
            const std::vector<unsigned char> bytes = element_bytes(value, a.dtype());
            a.fill_bytes_(bytes.data(), bytes.size());
          },
          py::arg("value") = 0)
      .def(
          "assign",
          [](rz::array_base& a, py::object src) {
            if (py::isinstance<rz::array_base>(src)) {
              rz::copy(a, src.cast<const rz::array_base&>());
            } else {
              // Anything but an array is first converted to this array's element type on this
              // array's device and then copied in, so lists and NumPy arrays are accepted too.
              rz::copy(a,
                       from_numpy(src, py::str(a.dtype().name), py::none(),
                                  py::cast(a.device(), py::return_value_policy::reference), true));
            }
          },
          py::arg("src"))
      .def(
          "reshape",
          [](const rz::array_base& a, py::object shape) {
            if (shape.is_none()) throw rz::RuntimeError("shape parameter is required.");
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
            return a.to(ruzu_py::resolve_device(device));
          },
          py::arg("device"))
      .def("__len__", [](const rz::array_base& a) { return a.ndim() ? a.shape()[0] : 0; })
      .def("__getitem__", &getitem)
      .def("__str__",
           [](py::object self) {
             // Printing goes through the NumPy view, so it waits for the device and shows the
             // current contents.
             return py::str(numpy_view(self.cast<const rz::array_base&>(), self));
           })
      .def("__repr__", &rz::array_base::str);

  // Registers zeros and empty from one body. fill_zero is captured by value because the inner
  // function outlives this call, while m is only used during it. The default shape of 0 makes an
  // array with no elements.
  auto creation = [&m](const char* name, bool fill_zero) {
    m.def(
        name,
        [fill_zero](py::object shape, py::object dtype, py::object device, bool requires_grad,
                    bool pinned) {
          rz::array_base a =
              rz::array_base::allocate(resolve_dtype(dtype), dims_of(to_shape(shape)),
                                       ruzu_py::resolve_device(device), pinned);
          // empty skips this step, so its contents must be written before they are read.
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
        rz::array_base a = rz::array_base::allocate(resolve_dtype(dtype), dims_of(to_shape(shape)),
                                                    ruzu_py::resolve_device(device));
        // The value is converted once to the bytes of one element, which then fill the array. As
        // in fill_, it needs as many components as the element type.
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
          // An indexed array has no memory of its own to imitate, so the result is an ordinary
          // array of its type and shape. Gradients are off unless asked for.
          if (const rz::indexedarray* indexed = ruzu_py::as_indexed(like)) {
            rz::array_base a = rz::array_base::allocate(
                indexed->dtype(), indexed->shape(),
                device.is_none() ? indexed->device() : ruzu_py::resolve_device(device));
            if (fill_zero) a.zero_();
            a.set_requires_grad(!requires_grad.is_none() && requires_grad.cast<bool>());
            return a;
          }
          const rz::array_base& src = like.cast<const rz::array_base&>();
          // A plain source also passes on whether its memory is pinned, and below its
          // requires_grad setting; an explicit argument overrides the latter.
          rz::array_base a = rz::array_base::allocate(
              src.dtype(), src.shape(),
              device.is_none() ? src.device() : ruzu_py::resolve_device(device), src.pinned());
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
                                                    ruzu_py::resolve_device(device));
        // Builds as many ones as the element has components, so a vector or matrix type is filled
        // throughout, with no value needed from the caller.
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
        const rz::Device* target = device.is_none() ? nullptr : &ruzu_py::resolve_device(device);
        // The selected elements are gathered into a dense array first, so the clone is an ordinary
        // array and no longer indexed.
        if (const rz::indexedarray* indexed = ruzu_py::as_indexed(src))
          return indexed->contiguous().clone(target);
        return src.cast<const rz::array_base&>().clone(target);
      },
      py::arg("src"), py::arg("device") = py::none());
  m.def(
      "from_numpy",
      [](py::object arr, py::object dtype, py::object shape, py::object device) {
        // Asks for no copy: on the CPU the result shares the caller's memory if the component type
        // already matches. On other devices the data is cloned all the same.
        return from_numpy(arr, dtype, shape, device, false);
      },
      py::arg("arr"), py::arg("dtype") = py::none(), py::arg("shape") = py::none(),
      py::arg("device") = py::none());
  m.def(
      "copy",
      [](py::object dest, py::object src, int64_t dest_offset, int64_t src_offset, int64_t count) {
        const rz::indexedarray* indexed_dest = ruzu_py::as_indexed(dest);
        const rz::indexedarray* indexed_src = ruzu_py::as_indexed(src);
        // One indexed side is enough to take the whole-array path, where nonzero offsets or counts
        // are refused.
        if (indexed_dest || indexed_src) {
          copy_indexed(dest, src, indexed_dest, indexed_src, dest_offset, src_offset, count);
          return;
        }
        // Checked before the casts so that the caller gets this message instead of a cast error.
        if (!py::isinstance<rz::array_base>(dest) || !py::isinstance<rz::array_base>(src)) {
          throw rz::RuntimeError("Copy source and destination must be arrays");
        }
        rz::copy(dest.cast<const rz::array_base&>(), src.cast<const rz::array_base&>(), dest_offset,
                 src_offset, count);
      },
      py::arg("dest"), py::arg("src"), py::arg("dest_offset") = 0, py::arg("src_offset") = 0,
      py::arg("count") = 0);

  // Kernels belong to the registry, so the holder does not delete them when the Python object goes
  // away.
  py::class_<rz::Kernel, std::unique_ptr<rz::Kernel, py::nodelete>>(m, "Kernel")
      .def_property_readonly("key", [](const rz::Kernel& k) { return k.key; })
      .def_property_readonly("module", [](const rz::Kernel& k) { return k.module; })
      .def_property_readonly("arg_names",
                             [](const rz::Kernel& k) {
                               std::vector<std::string> names;
                               for (const auto& a : k.args) names.push_back(a.name);
                               return names;
                             })
      .def("__repr__",
           [](const rz::Kernel& k) { return "<Kernel " + k.module + "." + k.key + ">"; });
  m.def(
      "get_kernel",
      [](const std::string& module, const std::string& key) -> const rz::Kernel& {
        const rz::Kernel* k = rz::find_kernel(module, key);
        // An unknown name must raise here, since the function returns a reference and cannot
        // express a missing kernel.
        if (k == nullptr)
          throw rz::ValueError("No kernel '" + key + "' is registered in module '" + module + "'");
        return *k;
      },
      py::arg("module"), py::arg("key"), py::return_value_policy::reference);
  m.def(
      "launch",
      [](const py::object& kernel, const py::object& dim, const py::list& inputs,
         const py::list& outputs, const py::list& adj_inputs, const py::list& adj_outputs,
         const py::object& device, int32_t block_dim, bool adjoint) {
        // The final false selects the plain launch; block_dim still reaches it through the
        // options.
        launch_kernel(kernel, dim, inputs, outputs, adj_inputs, adj_outputs, device, block_dim,
                      adjoint, false);
      },
      py::arg("kernel"), py::arg("dim"), py::arg("inputs") = py::list(),
      py::arg("outputs") = py::list(), py::arg("adj_inputs") = py::list(),
      py::arg("adj_outputs") = py::list(), py::arg("device") = py::none(), py::arg("block_dim") = 1,
      py::arg("adjoint") = false);
  m.def(
      "launch_tiled",
      [](const py::object& kernel, const py::object& dim, int32_t block_dim, const py::list& inputs,
         const py::list& outputs, const py::object& device) {
        // Tiled launches offer no adjoint from Python, so both adjoint lists are empty. Everything
        // after the kernel must be passed by keyword, and dim and block_dim have no defaults.
        launch_kernel(kernel, dim, inputs, outputs, py::list(), py::list(), device, block_dim,
                      false, true);
      },
      py::arg("kernel"), py::kw_only(), py::arg("dim"), py::arg("block_dim"),
      py::arg("inputs") = py::list(), py::arg("outputs") = py::list(),
      py::arg("device") = py::none());

  ruzu_py::bind_elementwise(m);
  ruzu_py::bind_indexed_arrays(m);
  ruzu_py::bind_array_annotations(m);
}
