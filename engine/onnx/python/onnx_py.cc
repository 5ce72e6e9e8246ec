// yarvel_onnx: the project's own ONNX runtime for policy graphs, over the C++ graph engine.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>

#include "base/python_errors.h"
#include "onnx/decoders.h"
#include "onnx/errors.h"
#include "onnx/model.h"
#include "onnx/operators.h"
#include "onnx/protobuf_reader.h"

namespace py = pybind11;
namespace onnx = yarvel::engine::onnx;

namespace {

// A Python bytes-like object held for as long as a view of it lives.
struct Buffer {
  py::buffer owner;
  onnx::Bytes bytes;
  explicit Buffer(const py::buffer& object) : owner(object) {
    const py::buffer_info info = owner.request();
    // info.size counts items, not bytes, hence the multiplication: a buffer of 3 four-byte
    // integers gives a 12-byte view.
    bytes = onnx::Bytes(static_cast<const std::uint8_t*>(info.ptr),
                        static_cast<std::size_t>(info.size * info.itemsize));
  }
};

// Reads the bounds from anything that can be indexed with 0 and 1. They stay signed until checked,
// because -1 cast to size_t would become a huge offset. An empty span such as (4, 4) passes; (0,
// 10) over 8 bytes raises IndexError.
onnx::Span span_of(const py::object& span, const Buffer& buffer) {
  const auto start = py::cast<std::int64_t>(span[py::int_(0)]);
  const auto stop = py::cast<std::int64_t>(span[py::int_(1)]);
  const auto size = static_cast<std::int64_t>(buffer.bytes.size());
  if (start < 0 || stop < start || stop > size) {
    throw py::index_error("span (" + std::to_string(start) + ", " + std::to_string(stop) +
                          ") outside a buffer of " + std::to_string(size) + " bytes");
  }
  return {static_cast<std::size_t>(start), static_cast<std::size_t>(stop)};
}

// buffer_ must stay declared before walker_, because members are initialised in declaration order
// and walker_ is built from buffer_.bytes. The walker views the exporter's memory and holds no
// pointer to buffer_, so moving the iterator does not disturb it.
class FieldIterator {
 public:
  // Negative bounds become 0 before the cast to an unsigned type, and an end of None means the
  // whole buffer. The walker itself clamps an end that lies beyond it.
  FieldIterator(const py::buffer& buf, std::int64_t start, std::optional<std::int64_t> end)
      : buffer_(buf),
        walker_(buffer_.bytes, static_cast<std::size_t>(std::max<std::int64_t>(0, start)),
                end ? static_cast<std::size_t>(std::max<std::int64_t>(0, *end))
                    : buffer_.bytes.size()) {}

  py::tuple next() {
    const auto field = walker_.next();
    if (!field) throw py::stop_iteration();
    py::object value;
    if (field->wire_type == onnx::kWireLengthDelimited) {
      value = py::make_tuple(field->span.start, field->span.stop);
    } else {
      // Fixed-width values arrive as their raw bits, not as floats: a 32-bit 1.0 is delivered as
      // 1065353216. Negative varints are unsigned here too and need _signed.
      value = py::int_(field->value);
    }
    return py::make_tuple(field->number, field->wire_type, value);
  }

 private:
  Buffer buffer_;
  onnx::FieldWalker walker_;
};

// Builds a flat array of the tensor's own element type, fills it with the raw bytes and reshapes
// it last. An empty shape makes reshape return a zero-dimensional array.
py::array decoded_to_numpy(const onnx::DecodedTensor& tensor) {
  py::array flat(py::dtype(yarvel::engine::common::dtype_name(tensor.dtype)),
                 std::vector<py::ssize_t>{static_cast<py::ssize_t>(tensor.count())});
  // The byte count comes from the data and not from the array, so the two must agree;
  // decode_tensor ensures this by refusing a tensor whose elements don't fill its shape.
  std::memcpy(flat.mutable_data(), tensor.data.data(), tensor.data.size());
  std::vector<py::ssize_t> shape(tensor.shape.begin(), tensor.shape.end());
  return flat.attr("reshape")(shape).cast<py::array>();
}

py::array tensor_to_numpy(const onnx::Tensor& t) {
  std::vector<py::ssize_t> shape;
  for (int k = 0; k < t.dims.rank; ++k) shape.push_back(static_cast<py::ssize_t>(t.dims[k]));
  if (t.kind == onnx::ElementKind::kFloat32) {
    py::array_t<float> out(shape);
    std::copy(t.f.begin(), t.f.begin() + t.count(), out.mutable_data());
    return out;
  }
  if (t.kind == onnx::ElementKind::kBool) {
    py::array_t<bool> out(shape);
    for (std::int64_t k = 0; k < t.count(); ++k) out.mutable_data()[k] = t.i[static_cast<std::size_t>(k)] != 0;
    return out;
  }
  py::array_t<std::int64_t> out(shape);
  std::copy(t.i.begin(), t.i.begin() + t.count(), out.mutable_data());
  return out;
}

// NumPy's value as an engine tensor: floats as float32, integers as int64, booleans as bool.
onnx::Tensor numpy_to_tensor(const py::handle& value) {
  py::module_ np = py::module_::import("numpy");
  py::array array = np.attr("asarray")(value);
  const char kind = array.dtype().kind();
  onnx::Tensor t;
  // The shape is taken before ascontiguousarray runs, because that function returns at least one
  // dimension. The scalar 2.0 thus keeps rank 0 instead of becoming a tensor of shape [1].
  std::vector<std::int64_t> dims(array.shape(), array.shape() + array.ndim());
  if (kind == 'b') {
    // The elements are read below as one linear run, so the array must be contiguous in row order;
    // a transposed or sliced view is copied into that layout first.
    auto a = np.attr("ascontiguousarray")(array).cast<py::array_t<bool>>();
    t.reset(onnx::ElementKind::kBool, onnx::Dims::of(dims));
    for (std::int64_t k = 0; k < t.count(); ++k) t.i[static_cast<std::size_t>(k)] = a.data()[k];
  } else if (kind == 'i' || kind == 'u') {
    auto a = np.attr("ascontiguousarray")(array, "int64").cast<py::array_t<std::int64_t>>();
    t.reset(onnx::ElementKind::kInt64, onnx::Dims::of(dims));
    std::copy(a.data(), a.data() + t.count(), t.i.begin());
  } else {
    // Every kind not matched above ends here, so float64 input is rounded to float32 and input
    // that can't be converted raises from NumPy.
    auto a = np.attr("ascontiguousarray")(array, "float32").cast<py::array_t<float>>();
    t.reset(onnx::ElementKind::kFloat32, onnx::Dims::of(dims));
    std::copy(a.data(), a.data() + t.count(), t.f.begin());
  }
  return t;
}

// Picks the Python type at compile time from the alternative held. The last branch has no test of
// its own: an alternative added to AttributeValue without a branch lands there and is looped over
// as int64 values.
py::object attribute_to_python(const onnx::AttributeValue& value) {
  return std::visit(
      [](const auto& v) -> py::object {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, onnx::NoValue>) {
          return py::none();
        } else if constexpr (std::is_same_v<T, float>) {
          return py::float_(static_cast<double>(v));
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return py::int_(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return py::str(v);
        } else if constexpr (std::is_same_v<T, onnx::DecodedTensor>) {
          return decoded_to_numpy(v);
        } else if constexpr (std::is_same_v<T, std::vector<float>>) {
          py::list out;
          for (float f : v) out.append(py::float_(static_cast<double>(f)));
          return out;
        } else {
          py::list out;
          for (std::int64_t i : v) out.append(py::int_(i));
          return out;
        }
      },
      value);
}

// The list keeps one entry per dimension, known or not: a named size N followed by a fixed 48
// gives ['N', 48], and a size with neither gives None.
py::list dims_to_python(const std::vector<onnx::DimEntry>& dims) {
  py::list out;
  for (const auto& entry : dims) {
    if (const auto* d = std::get_if<std::int64_t>(&entry)) {
      out.append(py::int_(*d));
    } else if (const auto* s = std::get_if<std::string>(&entry)) {
      out.append(py::str(*s));
    } else {
      out.append(py::none());
    }
  }
  return out;
}

// Falls back when there is no mapping, no such name, or a name set to None. The mapping is tested
// for None first, since None can't be asked what it contains.
float attribute_float(const py::object& at, const char* name, double fallback) {
  if (at.is_none() || !at.contains(name) || at[name].is_none()) return static_cast<float>(fallback);
  return py::cast<float>(at[name]);
}

py::object optional_size(std::optional<std::int64_t> size) {
  return size ? py::object(py::int_(*size)) : py::object(py::none());
}

}  // namespace

PYBIND11_MODULE(yarvel_onnx, m) {
  m.doc() = "Yarvel's own ONNX runtime for policy graphs";

  static py::exception<onnx::OnnxError> onnx_error(m, "OnnxError", PyExc_ValueError);
  yarvel::python::map_error<onnx::InvalidTensorData>(PyExc_ValueError);
  yarvel::python::map_error<onnx::UnreadablePayload>(PyExc_ValueError);
  yarvel::python::map_error<onnx::ValueTooWide>(PyExc_OverflowError);
  yarvel::python::map_error<onnx::ReadPastEnd>(PyExc_IndexError);
  yarvel::python::map_error<onnx::FileUnreadable>(PyExc_OSError);
  yarvel::python::map_error<onnx::OnnxError>(onnx_error);

  py::list ops;
  for (const std::string& name : onnx::OPS()) ops.append(name);
  m.attr("OPS") = ops;

  py::module_ np = py::module_::import("numpy");
  py::dict dtypes;
  // The optional from data_type_of is dereferenced without a test, so a code added to this list
  // must be one that function accepts.
  for (int code : {1, 2, 3, 5, 6, 7, 9, 10, 11}) {
    dtypes[py::int_(code)] =
        np.attr("dtype")(yarvel::engine::common::dtype_name(*onnx::data_type_of(static_cast<std::uint64_t>(code))));
  }
  m.attr("_DTYPES") = dtypes;

  py::class_<FieldIterator>(m, "_FieldIterator")
      .def("__iter__", [](FieldIterator& self) -> FieldIterator& { return self; })
      .def("__next__", &FieldIterator::next);
  m.def(
      "_fields",
      [](const py::buffer& buf, std::int64_t start, std::optional<std::int64_t> end) {
        return FieldIterator(buf, start, end);
      },
      py::arg("buf"), py::arg("start") = 0, py::arg("end") = py::none());
  // The helpers that take a span count it from the beginning of the buffer, so a pair yielded by
  // _fields can be passed back with that same buffer.
  m.def(
      "_str",
      [](const py::buffer& buf, const py::object& span) {
        const Buffer buffer(buf);
        return py::str(onnx::read_string(buffer.bytes, span_of(span, buffer)));
      },
      py::arg("buf"), py::arg("span"));
  // Works on Python integers because 2^63 and 2^64 don't fit in int64_t. Values below 2^63 come
  // back unchanged; for 2^64 - 1, 2^64 is subtracted and the result is -1.
  m.def(
      "_signed",
      [](const py::int_& v) {
        py::object value = v;
        py::int_ half(py::int_(1).attr("__lshift__")(63));
        if (value.attr("__ge__")(half).cast<bool>()) {
          return py::int_(value.attr("__sub__")(py::int_(1).attr("__lshift__")(64)));
        }
        return v;
      },
      py::arg("v"));
  m.def(
      "_varints",
      [](const py::buffer& buf, const py::object& span) {
        const Buffer buffer(buf);
        return onnx::read_varints(buffer.bytes, span_of(span, buffer));
      },
      py::arg("buf"), py::arg("span"));
  m.def(
      "_tensor",
      [](const py::buffer& buf, const py::object& span) {
        const Buffer buffer(buf);
        auto [name, tensor] = onnx::decode_tensor(buffer.bytes, span_of(span, buffer));
        return py::make_tuple(name, decoded_to_numpy(tensor));
      },
      py::arg("buf"), py::arg("span"));
  m.def(
      "_attribute",
      [](const py::buffer& buf, const py::object& span) {
        const Buffer buffer(buf);
        auto [name, value] = onnx::decode_attribute(buffer.bytes, span_of(span, buffer));
        return py::make_tuple(name, attribute_to_python(value));
      },
      py::arg("buf"), py::arg("span"));
  m.def("_value_info", [](const py::buffer& buf, const py::object& span) {
    const Buffer buffer(buf);
    auto [name, dims] = onnx::decode_value_info(buffer.bytes, span_of(span, buffer));
    return py::make_tuple(name, dims_to_python(dims));
  });

  // The array functions of the graph compiler, over NumPy arrays.
  m.def("_elu", [](const py::object& x, double a) {
    onnx::Tensor out;
    onnx::unary(onnx::UnaryOp::kElu, numpy_to_tensor(x), static_cast<float>(a), 0.0f, out);
    return tensor_to_numpy(out);
  });
  m.def("_clip", [](const py::object& x, const py::object& lo, const py::object& hi) {
    const onnx::Tensor t = numpy_to_tensor(x);
    // clip receives pointers into these optionals, so they have to live until it returns; a bound
    // given as None is passed as a null pointer.
    std::optional<onnx::Tensor> low, high;
    if (!lo.is_none()) low = numpy_to_tensor(lo);
    if (!hi.is_none()) high = numpy_to_tensor(hi);
    onnx::Tensor out;
    onnx::clip(t, low ? &*low : nullptr, high ? &*high : nullptr, out);
    return tensor_to_numpy(out);
  });
  m.def("_reshape", [](const py::object& x, const py::object& shape) {
    const onnx::Tensor t = numpy_to_tensor(x);
    onnx::Tensor out;
    onnx::copy_reshaped(t, onnx::reshape_dims(t.dims, numpy_to_tensor(shape).as_integers()), out);
    return tensor_to_numpy(out);
  });
  m.def("_axes", [](int n, const std::vector<std::int64_t>& ax) {
    py::tuple out(ax.size());
    const std::vector<int> axes = onnx::normalise_axes(n, ax);
    for (std::size_t k = 0; k < axes.size(); ++k) out[k] = py::int_(axes[k]);
    return out;
  });

  struct UnaryEntry {
    // first and second name the attributes that supply the operator's two parameters; a null name
    // means the parameter is passed as 0 without a lookup.
    const char* name;
    onnx::UnaryOp op;
    const char* first;
    double first_default;
    const char* second;
    double second_default;
  };
  // The names stand in the order of the parameters they feed: Selu passes gamma first and alpha
  // second. The array is static because the functions built below hold references to its rows
  // after module initialisation has returned.
  static const UnaryEntry kUnary[] = {
      {"Relu", onnx::UnaryOp::kRelu, nullptr, 0, nullptr, 0},
      {"Elu", onnx::UnaryOp::kElu, "alpha", onnx::kEluAlpha, nullptr, 0},
      {"Selu", onnx::UnaryOp::kSelu, "gamma", onnx::kSeluGamma, "alpha", onnx::kSeluAlpha},
      {"LeakyRelu", onnx::UnaryOp::kLeakyRelu, "alpha", onnx::kLeakyReluAlpha, nullptr, 0},
      {"Tanh", onnx::UnaryOp::kTanh, nullptr, 0, nullptr, 0},
      {"Sigmoid", onnx::UnaryOp::kSigmoid, nullptr, 0, nullptr, 0},
      {"Softplus", onnx::UnaryOp::kSoftplus, nullptr, 0, nullptr, 0},
      {"Softsign", onnx::UnaryOp::kSoftsign, nullptr, 0, nullptr, 0},
      {"HardSigmoid", onnx::UnaryOp::kHardSigmoid, "alpha", onnx::kHardSigmoidAlpha, "beta",
       onnx::kHardSigmoidBeta},
      {"Neg", onnx::UnaryOp::kNeg, nullptr, 0, nullptr, 0},
      {"Abs", onnx::UnaryOp::kAbs, nullptr, 0, nullptr, 0},
      {"Exp", onnx::UnaryOp::kExp, nullptr, 0, nullptr, 0},
      {"Sqrt", onnx::UnaryOp::kSqrt, nullptr, 0, nullptr, 0},
  };
  py::dict unary_table;
  for (const UnaryEntry& entry : kUnary) {
    unary_table[entry.name] = py::cpp_function([&entry](const py::object& x, const py::object& at) {
      const float a = entry.first ? attribute_float(at, entry.first, entry.first_default) : 0.0f;
      const float b = entry.second ? attribute_float(at, entry.second, entry.second_default) : 0.0f;
      onnx::Tensor out;
      onnx::unary(entry.op, numpy_to_tensor(x), a, b, out);
      return tensor_to_numpy(out);
    });
  }
  // Returns the very object it was given, with its element type untouched, whereas the other
  // entries go through numpy_to_tensor. The unused second argument keeps the call the same for the
  // whole table.
  unary_table["Identity"] = py::cpp_function([](const py::object& x, const py::object&) { return x; });
  m.attr("_UNARY") = unary_table;
  // These are NumPy's own functions, so broadcasting and type promotion follow NumPy and not the
  // engine's three element types.
  py::dict binary_table;
  binary_table["Add"] = np.attr("add");
  binary_table["Sub"] = np.attr("subtract");
  binary_table["Mul"] = np.attr("multiply");
  binary_table["Div"] = np.attr("divide");
  binary_table["Pow"] = np.attr("power");
  m.attr("_BINARY") = binary_table;

  // The model is shared with evaluations that run without the interpreter lock.
  struct PyModel {
    std::shared_ptr<const onnx::Model> model;
  };
  auto load = [](const std::string& path) {
    return PyModel{onnx::Model::load(path, onnx::Face::kYarvelOnnx)};
  };
  py::class_<PyModel>(m, "Model")
      .def(py::init(load), py::arg("path"))
      .def_property_readonly("path", [](const PyModel& self) { return self.model->path(); })
      .def_property_readonly("opset", [](const PyModel& self) { return self.model->opset(); })
      .def_property_readonly("input", [](const PyModel& self) { return self.model->input(); })
      .def_property_readonly("output", [](const PyModel& self) { return self.model->output(); })
      .def_property_readonly("obs_size",
                             [](const PyModel& self) { return optional_size(self.model->obs_size()); })
      .def_property_readonly(
          "action_size", [](const PyModel& self) { return optional_size(self.model->action_size()); })
      .def_property_readonly("ops", [](const PyModel& self) { return self.model->ops(); })
      .def("_c",
           [](const PyModel& self, const std::string& name) -> py::object {
             const onnx::Tensor* t = self.model->constant(name);
             return t ? py::object(tensor_to_numpy(*t)) : py::object(py::none());
           })
      .def(
          "__call__",
          [](const PyModel& self, const py::object& x) {
            // Converting to float32 up front sends integer and boolean input down the float branch
            // of numpy_to_tensor; otherwise it would reach the model as int64 or bool. This needs
            // the interpreter lock, so it comes before the release.
            const onnx::Tensor input =
                numpy_to_tensor(py::module_::import("numpy").attr("asarray")(x, "float32"));
            onnx::Tensor output;
            {
              // Nothing in this scope may touch a Python object. output is declared outside it so
              // that the lock is held again before the result becomes an array; an exception also
              // retakes the lock on its way out.
              py::gil_scoped_release release;
              output = self.model->evaluate(input);
            }
            return tensor_to_numpy(output);
          },
          py::arg("x"));
  m.def("load", load, py::arg("path"));
}
