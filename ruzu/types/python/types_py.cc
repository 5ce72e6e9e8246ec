// The extension module ruzu._src.types: scalar classes, reduced-precision conversions, the
// composite factories, the type catalogue, NumPy dtype maps and the type utilities.
//
// Sections: module state · type text · conversions · catalogue · NumPy maps ·
// type utilities · module.
#include "types_py.h"

#include <pybind11/pybind11.h>

#include <deque>

#include "ruzu/native/bfloat16.h"
#include "ruzu/native/half.h"
#include "ruzu/native/scalar_names.h"
#include "ruzu/types/module_state.h"
#include "ruzu/types/value_classes.h"

namespace rz::types {

// --- module state ------------------------------------------------------------------------

namespace {

py::object attr(const char* name) { return state().module.attr(name); }

}  // namespace

namespace {

// Members are compared by identity, so a subclass of a listed type does not count and no Python
// equality code runs.
bool in_tuple(py::handle t, const char* tuple_name) {
  const py::tuple members = attr(tuple_name);
  for (const py::handle m : members)
    if (m.is(t)) return true;
  return false;
}

// Python's float, int and bool become the module's float32, int32 and bool; anything else passes
// through unchanged, without a check that it is a type. Python sees this function as type_to_ruzu.
py::object canonical_scalar(py::handle t) {
  if (t.is(py::handle(reinterpret_cast<PyObject*>(&PyFloat_Type)))) return attr("float32");
  if (t.is(py::handle(reinterpret_cast<PyObject*>(&PyLong_Type)))) return attr("int32");
  if (t.is(py::handle(reinterpret_cast<PyObject*>(&PyBool_Type)))) return state().bool_type;
  return py::reinterpret_borrow<py::object>(t);
}

// A type without the hint attribute reads as None and so matches none of the hint classes that
// make_annotation_classes stores in the state.
bool hint_is(py::handle t, const py::object& hint) {
  const py::object h = py::getattr(t, "_rz_generic_type_hint_", py::none());
  return h.is(hint);
}

}  // namespace

// --- type text ---------------------------------------------------------------------------

namespace {

struct ShortName {
  const char* type;
  const char* short_name;
};
// The suffixes used in names such as vec3f. The module's bool and handle have no entry, so
// scalar_short_name returns None for them and type_repr falls back to its long form.
constexpr ShortName kShortNames[] = {
    {"float16", "h"}, {"bfloat16", "bf"}, {"float32", "f"}, {"float64", "d"},
    {"int8", "b"},    {"int16", "s"},     {"int32", "i"},   {"int64", "l"},
    {"uint8", "ub"},  {"uint16", "us"},   {"uint32", "ui"}, {"uint64", "ul"},
};

// The match is by identity, so handle, although a subclass of uint64, does not get "ul".
py::object scalar_short_name(py::handle t) {
  for (const ShortName& s : kShortNames)
    if (attr(s.type).is(t)) return py::str(s.short_name);
  return py::none();
}

py::str type_typestr(py::handle dtype) {
  for (const ScalarName& s : kScalarNames)
    if (attr(s.name).is(dtype)) return py::str(s.typestr);
  if (attr("handle").is(dtype)) return py::str(numpy_typestr("uint64"));  // an object address
  // A composite has the type string of its components, so a float32 vector answers as float32
  // does; its length is not part of the result.
  if (PyType_Check(dtype.ptr()) && class_info(dtype))
    return type_typestr(dtype.attr("_rz_scalar_type_"));
  raise(PyExc_Exception, "Unknown ctype");
}

}  // namespace

namespace {

// An empty sequence gives an empty string. Each item goes back through type_repr, so nested
// containers are spelled out in full.
std::string joined_reprs(py::handle items) {
  std::string out;
  for (const py::handle item : py::iter(items))
    out += (out.empty() ? "" : ", ") + type_repr(item).cast<std::string>();
  return out;
}

// Arrays, annotations, tuples, tiles and structs; None for every other kind.
py::object container_repr(py::handle t) {
  const auto text = [](py::handle x) { return py::str(x).cast<std::string>(); };
  if (py::cast<bool>(attr("is_array")(t))) {
    // The annotation base is fetched with a None default, so arrays can still be described when
    // the module has no such class.
    const py::object base = py::getattr(state().module, "_ArrayAnnotationBase", py::none());
    const bool annotation = !base.is_none() && py::isinstance(t, base);
    const std::string name = text(annotation ? t.attr("_concrete_cls").attr("__name__")
                                             : py::type::handle_of(t).attr("__name__"));
    const std::string dtype = type_repr(t.attr("dtype"));
    // An annotation, or an array whose device is None, is described by its number of dimensions;
    // other arrays show their actual shape. An unspecified ndim is printed as Any.
    if (annotation || (py::hasattr(t, "device") && t.attr("device").is_none())) {
      const py::object ndim = t.attr("ndim");
      return py::str(name + "(ndim=" + (ndim.is(state().any) ? "Any" : text(ndim)) +
                     ", dtype=" + dtype + ")");
    }
    return py::str(name + "(shape=" + text(t.attr("shape")) + ", dtype=" + dtype + ")");
  }
  if (py::cast<bool>(attr("is_tuple")(t)))
    return py::str("tuple(" + joined_reprs(t.attr("types")) + ")");
  const py::module_ typing = py::module_::import("typing");
  if (typing.attr("get_origin")(t).is(py::handle(reinterpret_cast<PyObject*>(&PyTuple_Type)))) {
    const py::tuple args = typing.attr("get_args")(t);
    // tuple[int, float] gives "tuple(int, float)", while a tuple hint without arguments gives just
    // "tuple".
    return py::str(args.empty() ? std::string("tuple") : "tuple(" + joined_reprs(args) + ")");
  }
  const py::object is_tile = py::getattr(state().module, "is_tile", py::none());
  if (!is_tile.is_none() && py::cast<bool>(is_tile(t)))
    return py::str("tile(shape=" + text(t.attr("shape")) +
                   ", dtype=" + type_repr(t.attr("dtype")).cast<std::string>() + ")");
  // A struct can exist only once codegen is loaded, so checking sys.modules is enough and avoids
  // importing codegen just to print a type.
  const py::dict modules = py::module_::import("sys").attr("modules");
  if (modules.contains("ruzu._src.codegen") &&
      py::isinstance(t, modules["ruzu._src.codegen"].attr("Struct")))
    return type_repr(t.attr("cls"));
  return py::none();
}

}  // namespace

// Specific kinds are tried before general ones: Any, containers, composites recognised by their
// hint class, scalars, Python builtins, and last a module-qualified name. Container and composite
// branches call back into this function for their element types.
py::str type_repr(py::handle t) {
  if (t.is(state().any)) return py::str("Any");
  const py::object container = container_repr(t);
  if (!container.is_none()) return container;
  py::object short_name = py::none();
  const bool has_scalar = py::hasattr(t, "_rz_scalar_type_");
  if (has_scalar) short_name = scalar_short_name(t.attr("_rz_scalar_type_"));
  // Kept as a lambda so that the scalar's own text is built only when a long form needs it.
  const auto scalar = [&] { return type_repr(t.attr("_rz_scalar_type_")).cast<std::string>(); };
  // An empty string stands for "no short name" and sends each composite branch below to its long
  // form.
  const std::string s = short_name.is_none() ? "" : short_name.cast<std::string>();
  if (has_scalar && hint_is(t, state().transformation_hint))
    return py::str(s.empty() ? "transform(dtype=" + scalar() + ")" : "transform" + s);
  if (has_scalar && hint_is(t, state().quaternion_hint))
    return py::str(s.empty() ? "quat(dtype=" + scalar() + ")" : "quat" + s);
  if (has_scalar && hint_is(t, state().vector_hint)) {
    const std::string n = py::str(py::tuple(t.attr("_shape_"))[0]);
    // The compact form stops at length 4: three float32 components give "vec3f", six give
    // "vector(length=6, dtype=float32)".
    if (!s.empty() && py::tuple(t.attr("_shape_"))[0].cast<long long>() <= 4)
      return py::str("vec" + n + s);
    return py::str("vector(length=" + n + ", dtype=" + scalar() + ")");
  }
  if (has_scalar && hint_is(t, state().matrix_hint)) {
    const py::tuple shape = t.attr("_shape_");
    const std::string r = py::str(shape[0]), c = py::str(shape[1]);
    // Both dimensions must be at most 4, which keeps each to one digit: 2 by 3 of float32 reads
    // "mat23f", and 6 by 6 reads "matrix(shape=(6, 6), dtype=float32)".
    if (!s.empty() && shape[0].cast<long long>() <= 4 && shape[1].cast<long long>() <= 4)
      return py::str("mat" + r + c + s);
    return py::str("matrix(shape=(" + r + ", " + c + "), dtype=" + scalar() + ")");
  }
  // Scalars print their bare name; without this branch they would reach the last return and carry
  // the module prefix.
  if (in_tuple(t, "scalar_types")) return t.attr("__name__");
  // Python's own scalar types are caught here, since the last return would print them as
  // "builtins.bool" and the like.
  if (t.is(py::handle(reinterpret_cast<PyObject*>(&PyBool_Type)))) return py::str("bool");
  if (t.is(py::handle(reinterpret_cast<PyObject*>(&PyFloat_Type)))) return py::str("float");
  if (t.is(py::handle(reinterpret_cast<PyObject*>(&PyLong_Type)))) return py::str("int");
  // Something without a __name__, such as an ordinary instance, is shown by its Python repr rather
  // than failing on the attribute.
  if (!py::hasattr(t, "__name__")) return py::repr(t);
  // The qualified name is preferred because it keeps the enclosing class of a nested one.
  const py::object name =
      py::hasattr(t, "__qualname__") ? t.attr("__qualname__") : t.attr("__name__");
  return py::str(py::str(t.attr("__module__")).cast<std::string>() + "." +
                 py::str(name).cast<std::string>());
}

namespace {

// --- conversions -------------------------------------------------------------------------

float as_float32(py::handle value) {
  return static_cast<float>(py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>());
}
// Only the low 16 bits are kept and no overflow error is raised: 0x1FFFF and -1 both become
// 0xFFFF.
std::uint16_t as_bits(py::handle value) {
  return static_cast<std::uint16_t>(
      PyLong_AsUnsignedLongLongMask(py::int_(py::reinterpret_borrow<py::object>(value)).ptr()));
}

void bind_conversions(py::module_& m) {
  m.def(
      "float_to_half_bits", [](py::object v) { return rz::float_to_half_bits(as_float32(v)); },
      py::arg("value"));
  // Widening from float to double is exact, so the Python float holds precisely the decoded value.
  m.def(
      "half_bits_to_float", [](py::object v) { return double{rz::half_bits_to_float(as_bits(v))}; },
      py::arg("value"));
  m.def(
      "float_to_bfloat16_bits",
      [](py::object v) { return rz::float_to_bfloat16_bits(as_float32(v)); }, py::arg("value"));
  m.def(
      "bfloat16_bits_to_float",
      [](py::object v) { return double{rz::bfloat16_bits_to_float(as_bits(v))}; },
      py::arg("value"));
  // These two formats are held as uint16 bit patterns, so their values need encoding and decoding
  // instead of a plain numeric cast.
  m.def(
      "_is_bit_converted_float",
      [](py::object dtype) { return dtype.is(attr("float16")) || dtype.is(attr("bfloat16")); },
      py::arg("dtype"));
  m.def(
      "_np_float32_to_bfloat16_bits",
      [](py::object arr) {
        const py::module_ np = py::module_::import("numpy");
        // The loop below walks the data as one flat run, so the input must be contiguous float32;
        // a sliced or transposed array would otherwise be read in the wrong order. NumPy returns
        // at least one dimension here, so a scalar input gives a result of shape (1,).
        const py::object f =
            np.attr("ascontiguousarray")(arr, py::arg("dtype") = np.attr("float32"));
        const py::buffer_info in = py::buffer(f).request();
        py::object out = np.attr("empty")(f.attr("shape"), py::arg("dtype") = np.attr("uint16"));
        // Requests a writable view of the new array; the shape was taken from f, so both buffers
        // have the same element count.
        const py::buffer_info o = py::buffer(out).request(true);
        for (py::ssize_t i = 0; i < in.size; ++i)
          static_cast<std::uint16_t*>(o.ptr)[i] =
              rz::float_to_bfloat16_bits(static_cast<const float*>(in.ptr)[i]);
        return out;
      },
      py::arg("arr_f32"));
  m.def(
      "_np_bfloat16_bits_to_float32",
      [](py::object arr) {
        const py::module_ np = py::module_::import("numpy");
        const py::object u = np.attr("asarray")(arr, py::arg("dtype") = np.attr("uint16"));
        // A bfloat16 is the upper half of a float32, so shifting left by 16 restores it: 0x3F80
        // becomes 0x3F800000, which is 1.0. Widening to uint32 comes first to make room for the
        // shifted bits, and view then reinterprets them without converting the number.
        return (u.attr("astype")(np.attr("uint32")).attr("__lshift__")(16))
            .attr("view")(np.attr("float32"));
      },
      py::arg("arr_u16"));
}

// --- catalogue ---------------------------------------------------------------------------

py::object make_type(const char* name, py::handle base, py::dict ns) {
  ns["__module__"] = "ruzu._src.types";
  ns["__qualname__"] = name;
  const py::object type(
      py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type)));
  return type(name, py::make_tuple(base), ns);
}

// One row describes one scalar class: its name, the native element kind it is registered under,
// its ctypes storage and, where there is one, its NumPy equivalent.
struct ScalarRow {
  const char* name;
  ElemKind kind;
  const char* ctype;
  const char* numpy;  // null: no NumPy dtype
  const char* doc;
};

// The two 16-bit formats are stored as c_uint16, as bits rather than numbers. Row order becomes
// the order of float_types.
constexpr ScalarRow kFloatRows[] = {
    {"float16", ElemKind::f16, "c_uint16", "float16",
     "16-bit half-precision floating-point scalar type."},
    {"bfloat16", ElemKind::bf16, "c_uint16", nullptr, "16-bit brain floating-point scalar type."},
    {"float32", ElemKind::f32, "c_float", "float32",
     "32-bit single-precision floating-point scalar type."},
    {"float64", ElemKind::f64, "c_double", "float64",
     "64-bit double-precision floating-point scalar type."},
};
constexpr ScalarRow kIntRows[] = {
    {"int8", ElemKind::i8, "c_int8", "int8", "8-bit signed integer scalar type."},
    {"uint8", ElemKind::u8, "c_uint8", "uint8", "8-bit unsigned integer scalar type."},
    {"int16", ElemKind::i16, "c_int16", "int16", "16-bit signed integer scalar type."},
    {"uint16", ElemKind::u16, "c_uint16", "uint16", "16-bit unsigned integer scalar type."},
    {"int32", ElemKind::i32, "c_int32", "int32", "32-bit signed integer scalar type."},
    {"uint32", ElemKind::u32, "c_uint32", "uint32", "32-bit unsigned integer scalar type."},
    {"int64", ElemKind::i64, "c_int64", "int64", "64-bit signed integer scalar type."},
    {"uint64", ElemKind::u64, "c_uint64", "uint64", "64-bit unsigned integer scalar type."},
};

// Turns each row into a class on the module, registers it with the native side and returns the
// classes in row order. The base named by base must already be on the module.
py::tuple make_scalar_group(py::module_& m, const char* base, const ScalarRow* rows,
                            std::size_t n) {
  const py::module_ np = py::module_::import("numpy");
  py::tuple group(n);
  for (std::size_t i = 0; i < n; ++i) {
    const ScalarRow& r = rows[i];
    py::dict ns;
    ns["__doc__"] = r.doc;
    // _length_ and _type_ are what the size helpers read, so a scalar is treated as a single
    // component of its ctypes type.
    ns["_length_"] = 1;
    ns["_type_"] = state().ctypes.attr(r.ctype);
    // bfloat16 has no NumPy counterpart, so this step adds neither the attribute nor its
    // annotation to that class.
    if (r.numpy) {
      py::dict annotations;
      annotations["__numpy_dtype__"] = "ClassVar[np.dtype[np." + std::string(r.numpy) + "]]";
      ns["__annotations__"] = annotations;
      ns["__numpy_dtype__"] = np.attr("dtype")(np.attr(r.numpy));
    }
    const py::object cls = make_type(r.name, m.attr(base), ns);
    m.attr(r.name) = cls;
    register_scalar_class(r.kind, cls);
    group[i] = cls;
  }
  return group;
}

// Requires the bool, float_base and int_base classes to be on the module already. The existing
// bool is completed in place with the attributes that the other scalars receive at creation.
void make_scalar_classes(py::module_& m) {
  const py::module_ np = py::module_::import("numpy");
  const py::object kernel_bool = m.attr("bool");
  kernel_bool.attr("__numpy_dtype__") = np.attr("dtype")(np.attr("bool_"));
  kernel_bool.attr("_length_") = 1;
  kernel_bool.attr("_type_") = state().ctypes.attr("c_bool");
  // canonical_scalar and type_ctype compare against or return this object, so it has to be set
  // before either is used.
  state().bool_type = kernel_bool;
  register_scalar_class(ElemKind::boolean, kernel_bool);
  const py::tuple floats = make_scalar_group(m, "float_base", kFloatRows, std::size(kFloatRows));
  m.attr("float_cmp_types") =
      py::make_tuple(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyFloat_Type)),
                     m.attr("float_base"), np.attr("floating"));
  const py::tuple ints = make_scalar_group(m, "int_base", kIntRows, std::size(kIntRows));
  m.attr("int_types") = ints;
  m.attr("float_types") = floats;
  // Integers come before floats, and bool is left out; code that wants bool as well uses
  // scalar_and_bool_types.
  m.attr("scalar_types") = ints + floats;
  m.attr("scalar_and_bool_types") = ints + floats + py::make_tuple(kernel_bool);
  m.attr("native_scalar_types") = py::make_tuple(m.attr("int32"), m.attr("float32"), kernel_bool);
}

// Reads the scalar classes from the module, so it runs after make_scalar_classes. The typing names
// are re-exported and the markers for Scalar, Float and Int are saved in the state.
void make_type_variables(py::module_& m) {
  const py::module_ typing = py::module_::import("typing");
  for (const char* name :
       {"Any", "ClassVar", "Generic", "Literal", "TypeVar", "get_args", "get_origin"})
    m.attr(name) = typing.attr(name);
  state().any = typing.attr("Any");
  const py::object type_var = typing.attr("TypeVar");
  const py::object builtins_int(
      py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyLong_Type)));
  const py::object builtins_float(
      py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyFloat_Type)));
  // Sizes are type variables bound to int, whereas Float, Scalar and Int below list the exact
  // types they may stand for.
  for (const char* name : {"Length", "Rows", "Cols"})
    m.attr(name) = type_var(name, py::arg("bound") = builtins_int);
  m.attr("Float") = type_var("Float", builtins_float, m.attr("float16"), m.attr("bfloat16"),
                             m.attr("float32"), m.attr("float64"));
  m.attr("Scalar") = type_var(
      "Scalar", builtins_int, builtins_float, m.attr("int8"), m.attr("uint8"), m.attr("int16"),
      m.attr("uint16"), m.attr("int32"), m.attr("uint32"), m.attr("int64"), m.attr("uint64"),
      m.attr("float16"), m.attr("bfloat16"), m.attr("float32"), m.attr("float64"));
  m.attr("Int") = type_var("Int", builtins_int, m.attr("int8"), m.attr("uint8"), m.attr("int16"),
                           m.attr("uint16"), m.attr("int32"), m.attr("uint32"), m.attr("int64"),
                           m.attr("uint64"));
  state().scalar_marker = m.attr("Scalar");
  state().float_marker = m.attr("Float");
  state().int_marker = m.attr("Int");
}

// _unwrap_literal: Literal[3] reads as 3.
py::object unwrap_literal(py::object value) {
  const py::module_ typing = py::module_::import("typing");
  // A value that is not a Literal is handed back untouched, so callers accept 3 and Literal[3]
  // alike.
  if (!typing.attr("get_origin")(value).is(typing.attr("Literal"))) return value;
  const py::tuple args = typing.attr("get_args")(value);
  // Literal[2, 3] names two values and raises, because a dimension needs exactly one.
  if (args.size() == 1) return args[0];
  raise(PyExc_TypeError, "Expected a single Literal value, got Literal" +
                             py::str(py::list(args)).cast<std::string>());
}

bool is_type_var(py::handle p) {
  return py::isinstance(p, py::module_::import("typing").attr("TypeVar"));
}

// Accepts a lone parameter or a tuple of them and looks at the top level only. Vector[Scalar,
// Length] answers true, Vector[float, 3] false.
bool holds_type_var(py::handle params) {
  if (!PyTuple_Check(params.ptr())) return is_type_var(params);
  for (const py::handle p : py::reinterpret_borrow<py::tuple>(params))
    if (is_type_var(p)) return true;
  return false;
}

// The generic base's own subscription (an ordinary generic alias).
py::object generic_alias(py::object cls, py::object params) {
  // The hint classes replace __class_getitem__, so writing cls[params] here would call straight
  // back into the subscript function without end. Taking the raw function out of Generic's
  // classmethod allows cls to be passed in its place.
  const py::object generic = py::module_::import("typing").attr("Generic");
  return generic.attr("__dict__")["__class_getitem__"].attr("__func__")(cls, params);
}

py::object positive_size(py::object value, const std::string& what) {
  // The type test comes first and short-circuits, so the comparison with 0 never runs on a string
  // or another non-integer.
  const bool ok = PyLong_Check(value.ptr()) && value > py::int_(0);
  if (!ok)
    raise(PyExc_TypeError,
          what + " must be a positive integer, got " + py::repr(value).cast<std::string>());
  return value;
}

// Subscription either stays generic or yields a concrete type. Vector[float, Literal[3]] maps
// float to float32, unwraps 3 and returns vector(3, float32); note that the hint takes the dtype
// first and the factory takes it last.
py::object subscript_vector(py::object cls, py::object params) {
  if (holds_type_var(params)) return generic_alias(cls, params);
  // Python passes a single subscript as the bare object, not as a tuple of one, so Vector[float]
  // is reported here as one parameter.
  if (!PyTuple_Check(params.ptr()))
    raise(PyExc_TypeError, "Vector requires 2 parameters (dtype, length), got 1");
  const py::tuple p = params;
  if (p.size() != 2)
    raise(PyExc_TypeError,
          "Vector requires 2 parameters (dtype, length), got " + std::to_string(p.size()));
  const py::object dtype = attr("type_to_ruzu")(p[0]);
  const py::object length = positive_size(unwrap_literal(p[1]), "Vector length");
  return attr("vector")(length, dtype);
}

// Follows the same path as subscript_vector with two sizes: Matrix[float, 2, 3] returns matrix((2,
// 3), float32).
py::object subscript_matrix(py::object cls, py::object params) {
  if (holds_type_var(params)) return generic_alias(cls, params);
  if (!PyTuple_Check(params.ptr()))
    raise(PyExc_TypeError, "Matrix requires 3 parameters (dtype, rows, cols), got 1");
  const py::tuple p = params;
  if (p.size() != 3)
    raise(PyExc_TypeError,
          "Matrix requires 3 parameters (dtype, rows, cols), got " + std::to_string(p.size()));
  const py::object dtype = attr("type_to_ruzu")(p[0]);
  py::object rows = unwrap_literal(p[1]), cols = unwrap_literal(p[2]);
  // Called for its exception alone; rows and cols are already unwrapped and are used as they are.
  positive_size(rows, "Matrix rows");
  positive_size(cols, "Matrix cols");
  return attr("matrix")(py::make_tuple(rows, cols), dtype);
}

// A class over Generic[...] with the given docstring and namespace entries.
py::object generic_class(py::module_& m, const char* name, py::object bases, py::dict entries) {
  // The bases are subscripted generics such as Generic[T], which are not real classes.
  // types.new_class resolves them into proper bases; a direct call to type, as in make_type, would
  // refuse them.
  const py::module_ types = py::module_::import("types");
  entries["__module__"] = "ruzu._src.types";
  entries["__qualname__"] = name;
  // new_class hands this callback an empty namespace to fill before the class is created. The
  // capture holds its own reference to the entries dictionary.
  const auto body = [entries](py::dict ns) {
    for (const auto& kv : entries) ns[kv.first] = kv.second;
  };
  py::object cls = types.attr("new_class")(name, bases, py::dict(), py::cpp_function(body));
  m.attr(name) = cls;
  return cls;
}

// Python turns __class_getitem__ into a classmethod by itself only for functions written in
// Python, so a native function needs the explicit wrapper to receive cls. PyClassMethod_New
// returns a new reference, which is why it is stolen, not borrowed.
py::object class_method(py::object f) {
  return py::reinterpret_steal<py::object>(PyClassMethod_New(f.ptr()));
}

// Needs the type variables Scalar, Float, Length, Rows and Cols from make_type_variables. The four
// hint classes it stores in the state are the objects that type_repr later compares against to
// tell composites apart.
void make_annotation_classes(py::module_& m) {
  const py::module_ typing = py::module_::import("typing");
  const py::object generic = typing.attr("Generic");
  const py::object type_var = typing.attr("TypeVar");
  const py::object builtins_int(
      py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyLong_Type)));
  m.attr("TYPE_CHECKING") = typing.attr("TYPE_CHECKING");
  m.attr("T") = type_var("T");
  m.attr("Capacity") = type_var("Capacity", py::arg("bound") = builtins_int);
  m.attr("DType") = type_var("DType");
  const py::object builtins_tuple(
      py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyTuple_Type)));
  // The bound is tuple[int, ...], a tuple of integers of whatever length.
  m.attr("Shape") = type_var(
      "Shape", py::arg("bound") = builtins_tuple[py::make_tuple(builtins_int, py::ellipsis())]);
  m.attr("NDim") = type_var("NDim", py::arg("bound") = builtins_int);
  m.def("_unwrap_literal", &unwrap_literal, py::arg("value"),
        "Extract value from Literal[x] if applicable, otherwise return as-is.");

  // Common recipe for the four hint classes: a class over Generic with the given parameters, whose
  // subscription is replaced by the given function.
  const auto hint = [&](const char* name, py::tuple params, const char* doc, auto&& subscript) {
    py::dict ns;
    ns["__doc__"] = doc;
    ns["__class_getitem__"] = class_method(py::cpp_function(
        subscript, py::name("__class_getitem__"), py::arg("cls"), py::arg("params")));
    return generic_class(m, name, py::make_tuple(generic[params]), ns);
  };
  state().vector_hint =
      hint("Vector", py::make_tuple(m.attr("Scalar"), m.attr("Length")),
           "Type hint class for vector types.\n\n    Use ``Vector[dtype, Literal[length]]`` for "
           "subscript-style hints, or\n    ``rz.types.vector(length, dtype)`` for the runtime "
           "type.\n    ",
           &subscript_vector);
  state().matrix_hint =
      hint("Matrix", py::make_tuple(m.attr("Scalar"), m.attr("Rows"), m.attr("Cols")),
           "Type hint class for matrix types.\n\n    Use ``Matrix[dtype, Literal[rows], "
           "Literal[cols]]`` "
           "for subscript-style hints, or\n    ``rz.types.matrix((rows, cols), dtype)`` for the "
           "runtime type.\n    ",
           &subscript_matrix);
  // Serves the hints that take a dtype and no size. The factory and type_to_ruzu are looked up
  // when the hint is subscripted, which matters because bind_utilities adds type_to_ruzu after
  // these classes are built. The captured pointer refers to a string literal and so stays valid.
  const auto single = [](const char* factory) {
    return [factory](py::object cls, py::object params) {
      if (is_type_var(params)) return generic_alias(cls, params);
      return attr(factory)(attr("type_to_ruzu")(params));
    };
  };
  state().quaternion_hint = hint(
      "Quaternion", py::make_tuple(m.attr("Float")),
      "Type hint class for quaternion types.\n\n    Use ``Quaternion[dtype]`` for "
      "subscript-style hints, or\n    ``rz.types.quaternion(dtype)`` for the runtime type.\n    ",
      single("quaternion"));
  state().transformation_hint =
      hint("Transformation", py::make_tuple(m.attr("Float")),
           "Type hint class for transformation types.\n\n    Use ``Transformation[dtype]`` for "
           "subscript-style hints, or\n    ``rz.types.transformation(dtype)`` for the runtime "
           "type.\n    ",
           single("transformation"));
}

// Array, Tile and TileStack: generic bases whose behaviour belongs to the array classes.
void make_array_bases(py::module_& m) {
  const py::object generic = py::module_::import("typing").attr("Generic");
  py::dict array_ns;
  py::dict annotations;
  // Annotations are stored as strings, so the Device class need not be loaded at this point.
  annotations["device"] = "ruzu._src.context.Device | None";
  annotations["dtype"] = "type";
  annotations["ndim"] = "int";
  annotations["size"] = "int";
  array_ns["__annotations__"] = annotations;
  generic_class(m, "Array",
                py::make_tuple(generic[py::make_tuple(m.attr("DType"), m.attr("NDim"))]), array_ns);
  generic_class(m, "Tile",
                py::make_tuple(generic[py::make_tuple(m.attr("DType"), m.attr("Shape"))]),
                py::dict());
  generic_class(m, "TileStack",
                py::make_tuple(generic[py::make_tuple(m.attr("DType"), m.attr("Capacity"))]),
                py::dict());
}

// Being a subclass of uint64, handle inherits its storage type, length and NumPy dtype, yet
// remains a separate class that identity tests can tell apart. It is created after the scalar
// tuples and is not a member of them.
void make_handle(py::module_& m) {
  py::dict ns;
  ns["__doc__"] =
      "Type for object handles (Mesh, Volume, BVH) in kernel parameters, struct fields, and "
      "arrays.\n\n"
      "    Behaves identically to ``uint64``, but lets the API-capture recorder detect which "
      "values\n"
      "    need pointer remapping during graph replay.\n    ";
  // The native name stays "uint64" even though the Python class is called handle.
  ns["_rz_native_name_"] = "uint64";
  m.attr("handle") = make_type("handle", m.attr("uint64"), ns);
}

struct NamedScalar {
  const char* scalar;
  const char* suffix;
  const char* description;
};
// Drives the named vectors and, for the floating-point rows, the named matrices. The suffixes
// agree with kShortNames; bfloat16 has no row, so it gets no named vector or matrix.
constexpr NamedScalar kVectorScalars[] = {
    {"float16", "h", "half-precision"},   {"float32", "f", "single-precision"},
    {"float64", "d", "double-precision"}, {"int8", "b", "signed byte"},
    {"uint8", "ub", "unsigned byte"},     {"int16", "s", "signed short"},
    {"uint16", "us", "unsigned short"},   {"int32", "i", "signed integer"},
    {"uint32", "ui", "unsigned integer"}, {"int64", "l", "signed long"},
    {"uint64", "ul", "unsigned long"},
};

// The result is a subclass of the factory's type, not that type itself: vec3f derives from
// vector(3, float32) and has its own name and docstring. It is also registered by name for the
// native side.
py::object named(py::module_& m, const std::string& name, py::object base, const std::string& doc) {
  py::dict ns;
  ns["__doc__"] = doc;
  py::object cls = make_type(name.c_str(), base, ns);
  m.attr(name.c_str()) = cls;
  register_result_class(name, cls);
  return cls;
}

// Calls the vector, matrix, quaternion and transformation factories, so those must be bound first.
// Each group is put on the module before the aliases and the vector_types tuple read it back by
// name.
void make_catalogue(py::module_& m) {
  for (const char* s : {"float16", "float32", "float64"}) {
    // Wrapping one side in std::string compares the text; two plain char pointers would be
    // compared by address.
    const std::string suffix = s == std::string("float16")   ? "h"
                               : s == std::string("float32") ? "f"
                                                             : "d";
    // Quaternions and transformations are published as the factory returns them, without the
    // subclass that named would add.
    const py::object q = attr("quaternion")(py::arg("dtype") = attr(s));
    m.attr(("quat" + suffix).c_str()) = q;
    register_result_class("quat" + suffix, q);
    const py::object t = attr("transformation")(py::arg("dtype") = attr(s));
    m.attr(("transform" + suffix).c_str()) = t;
    register_result_class("transform" + suffix, t);
  }
  // Eleven scalars times lengths 2, 3 and 4 give 33 classes, from vec2h to vec4ul.
  for (const NamedScalar& s : kVectorScalars)
    for (int n = 2; n <= 4; ++n)
      named(
          m, "vec" + std::to_string(n) + s.suffix,
          attr("vector")(py::arg("length") = n, py::arg("dtype") = attr(s.scalar)),
          std::to_string(n) + "D vector with " + s.scalar + " (" + s.description + ") components.");
  for (const NamedScalar& s : kVectorScalars) {
    // Keeps the h, f and d rows. The length test guards the search, since find would also accept a
    // longer piece of "hfd" such as "hf". Three scalars times three square sizes give nine
    // matrices.
    if (std::string(s.suffix).size() != 1 || std::string("hfd").find(s.suffix) == std::string::npos)
      continue;
    for (int n = 2; n <= 4; ++n)
      named(m, "mat" + std::to_string(n) + std::to_string(n) + s.suffix,
            attr("matrix")(py::arg("shape") = py::make_tuple(n, n),
                           py::arg("dtype") = attr(s.scalar)),
            std::to_string(n) + "x" + std::to_string(n) + " matrix with " + s.scalar + " (" +
                s.description + ") components.");
  }
  for (const char* s : {"float16", "float32", "float64"}) {
    const std::string suffix = s == std::string("float16")   ? "h"
                               : s == std::string("float32") ? "f"
                                                             : "d";
    named(m, "spatial_vector" + suffix,
          attr("vector")(py::arg("length") = 6, py::arg("dtype") = attr(s)),
          std::string("6D spatial vector with ") + s + " components for rigid-body dynamics.");
  }
  for (const char* s : {"float16", "float32", "float64"}) {
    const std::string suffix = s == std::string("float16")   ? "h"
                               : s == std::string("float32") ? "f"
                                                             : "d";
    named(m, "spatial_matrix" + suffix,
          attr("matrix")(py::arg("shape") = py::make_tuple(6, 6), py::arg("dtype") = attr(s)),
          std::string("6x6 spatial matrix with ") + s + " components for rigid-body dynamics.");
  }
  // A name without a suffix is the very same object as its float32 version, so vec3 is vec3f and
  // identity tests treat them as one type.
  for (const char* alias : {"vec2", "vec3", "vec4", "mat22", "mat33", "mat44", "quat", "transform",
                            "spatial_vector", "spatial_matrix"})
    m.attr(alias) = attr((std::string(alias) + "f").c_str());
  // Collects 33 vectors, 9 matrices and 12 quaternion, transformation and spatial types, 54 in
  // total. The aliases are left out because they would only repeat the float32 entries.
  py::list types;
  for (int n = 2; n <= 4; ++n)
    for (const char* s : {"b", "ub", "s", "us", "i", "ui", "l", "ul", "h", "f", "d"})
      types.append(attr(("vec" + std::to_string(n) + s).c_str()));
  for (int n = 2; n <= 4; ++n)
    for (const char* s : {"h", "f", "d"})
      types.append(attr(("mat" + std::to_string(n) + std::to_string(n) + s).c_str()));
  for (const char* name : {"quath", "quatf", "quatd", "transformh", "transformf", "transformd",
                           "spatial_vectorh", "spatial_vectorf", "spatial_vectord",
                           "spatial_matrixh", "spatial_matrixf", "spatial_matrixd"})
    types.append(attr(name));
  m.attr("vector_types") = py::tuple(types);
}

// --- NumPy maps --------------------------------------------------------------------------

void make_numpy_maps(py::module_& m) {
  const py::module_ np = py::module_::import("numpy");
  static constexpr std::pair<const char*, const char*> to_ruzu[] = {
      {"bool_", "bool"},      {"int8", "int8"},       {"uint8", "uint8"}, {"int16", "int16"},
      {"uint16", "uint16"},   {"int32", "int32"},     {"int64", "int64"}, {"uint32", "uint32"},
      {"uint64", "uint64"},   {"byte", "int8"},       {"ubyte", "uint8"}, {"float16", "float16"},
      {"float32", "float32"}, {"float64", "float64"},
  };
  py::dict np_to_ruzu;
  for (const auto& [np_name, name] : to_ruzu) np_to_ruzu[np.attr(np_name)] = attr(name);
  // A second pass adds dtype instances beside the scalar classes. np.dtype("float32") and
  // np.float32 compare equal but hash differently, so one key would not find the other.
  for (const auto& [np_name, name] : to_ruzu)
    np_to_ruzu[np.attr("dtype")(np.attr(np_name))] = attr(name);
  m.attr("np_dtype_to_ruzu_type") = np_to_ruzu;
  // This direction is not the inverse of the first map: bfloat16 goes to uint16 and handle to
  // uint64, but those NumPy types map back to the module's uint16 and uint64.
  static constexpr std::pair<const char*, const char*> to_numpy[] = {
      {"bool", "bool_"},      {"int8", "int8"},       {"int16", "int16"},
      {"int32", "int32"},     {"int64", "int64"},     {"uint8", "uint8"},
      {"uint16", "uint16"},   {"uint32", "uint32"},   {"uint64", "uint64"},
      {"handle", "uint64"},   {"float16", "float16"}, {"bfloat16", "uint16"},
      {"float32", "float32"}, {"float64", "float64"},
  };
  py::dict ruzu_to_np;
  for (const auto& [name, np_name] : to_numpy) ruzu_to_np[attr(name)] = np.attr(np_name);
  m.attr("ruzu_type_to_np_dtype") = ruzu_to_np;
  m.attr("non_atomic_types") =
      py::make_tuple(attr("int8"), attr("uint8"), attr("int16"), attr("uint16"));
  // Integers match others of the same width whatever their sign, and floats match only themselves.
  // Row order matters: np.byte and np.int8 produce equal dtypes, as do np.ubyte and np.uint8, so
  // the later rows replace the earlier sets and those two dtypes also accept bool.
  const std::pair<const char*, std::vector<const char*>> compatible[] = {
      {"bool_", {"bool", "int8", "uint8"}},
      {"int8", {"int8", "uint8"}},
      {"uint8", {"int8", "uint8"}},
      {"int16", {"int16", "uint16"}},
      {"uint16", {"int16", "uint16"}},
      {"int32", {"int32", "uint32"}},
      {"int64", {"int64", "uint64"}},
      {"uint32", {"int32", "uint32"}},
      {"uint64", {"int64", "uint64"}},
      {"byte", {"bool", "int8", "uint8"}},
      {"ubyte", {"bool", "int8", "uint8"}},
      {"float16", {"float16"}},
      {"float32", {"float32"}},
      {"float64", {"float64"}},
  };
  py::dict compatible_sets;
  for (const auto& [np_name, members] : compatible) {
    py::set set;
    for (const char* member : members) set.add(attr(member));
    compatible_sets[np.attr("dtype")(np.attr(np_name))] = set;
  }
  m.attr("np_dtype_compatible_sets") = compatible_sets;
  m.def(
      "dtype_from_numpy",
      [](py::object numpy_dtype) {
        const py::dict map = attr("np_dtype_to_ruzu_type");
        // Both a scalar class and a dtype instance are found, since the map holds keys of each
        // kind.
        if (map.contains(numpy_dtype)) return py::object(map[numpy_dtype]);
        raise(PyExc_TypeError,
              "Cannot convert " + py::str(numpy_dtype).cast<std::string>() + " to a Ruzu type");
      },
      py::arg("numpy_dtype"), "Return the Ruzu dtype corresponding to a NumPy dtype.");
  m.def(
      "dtype_to_numpy",
      [](py::object ruzu_dtype) {
        const py::dict map = attr("ruzu_type_to_np_dtype");
        if (map.contains(ruzu_dtype)) return py::object(map[ruzu_dtype]);
        raise(PyExc_TypeError,
              "Cannot convert " + py::str(ruzu_dtype).cast<std::string>() + " to a NumPy type");
      },
      py::arg("ruzu_dtype"), "Return the NumPy dtype corresponding to a Ruzu dtype.");
  m.def(
      "np_dtype_is_compatible",
      [](py::object numpy_dtype, py::object ruzu_dtype) {
        const py::object set = py::dict(attr("np_dtype_compatible_sets")).attr("get")(numpy_dtype);
        // An unknown NumPy dtype answers false instead of raising, unlike the two conversion
        // functions above. The keys here are dtype instances, so that is the form to pass.
        if (set.is_none()) return false;
        if (set.contains(ruzu_dtype)) return true;
        // A composite is judged by its component type, so a float32 vector is compatible with a
        // float32 array; its shape is not considered.
        return py::hasattr(ruzu_dtype, "_rz_scalar_type_") &&
               set.contains(ruzu_dtype.attr("_rz_scalar_type_"));
      },
      py::arg("numpy_dtype"), py::arg("ruzu_dtype"),
      "Evaluate whether the given NumPy dtype is compatible with the given Ruzu dtype.");
}

// --- type utilities ----------------------------------------------------------------------

void bind_utilities(py::module_& m) {
  m.def("safe_len", &safe_len, py::arg("obj"));
  m.def("flatten", &flatten, py::arg("value"),
        "Flatten an arbitrarily-nested, rectangular iterable.");
  m.def("type_repr", &type_repr, py::arg("t"),
        "Convert a Ruzu type to a human-readable string representation.");
  m.def("type_typestr", &type_typestr, py::arg("dtype"));
  m.def("scalar_short_name", &scalar_short_name, py::arg("t"));
  m.def("type_to_ruzu", &canonical_scalar, py::arg("dtype"));
  // Arrays belong to the runtime's array classes; they register themselves in array_types.
  m.attr("array_types") = py::tuple();
  m.attr("_native_value_types") = py::set();
  bind_type_predicates(m);
  bind_type_equality(m);
  bind_references(m);
  bind_type_sizes(m);
  // Python's int, float and bool followed by the module's scalars and bool. It reads
  // scalar_and_bool_types, so make_scalar_classes must have run.
  m.attr("value_types") =
      py::make_tuple(
          py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyLong_Type)),
          py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyFloat_Type)),
          py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBool_Type))) +
      py::tuple(attr("scalar_and_bool_types"));
  m.def(
      "constant",
      [](py::object x) {
        // An accepted value is returned as the same object, with no conversion; anything else
        // raises a TypeError that names its type.
        if (py::cast<bool>(attr("is_value")(x))) return x;
        raise(PyExc_TypeError,
              "Invalid constant type: " + py::str(py::type::handle_of(x)).cast<std::string>());
      },
      py::arg("x"));
  struct VoidValue {};
  // The native struct is empty; dynamic_attr gives instances a dictionary, so Python code can
  // still set attributes on them.
  py::class_<VoidValue>(m, "void", py::dynamic_attr()).def(py::init<>());
}

}  // namespace

}  // namespace rz::types

// --- module ------------------------------------------------------------------------------

PYBIND11_MODULE(types, m) {
  using namespace rz::types;
  py::options options;
  // Holds for as long as the options object lives, here the whole module body, so docstrings show
  // the written text without generated signatures.
  options.disable_function_signatures();
  // The module and ctypes go into the state first, because the attr helpers and the scalar
  // builders below read them from there.
  state().module = m;
  state().ctypes = py::module_::import("ctypes");
  // The order from here on follows the dependencies: base classes, scalars, type variables over
  // those scalars, then handle, which derives from uint64, and the hint classes, which need the
  // type variables.
  bind_scalar_classes(m);
  make_scalar_classes(m);
  make_type_variables(m);
  make_handle(m);
  make_annotation_classes(m);
  make_array_bases(m);
  bind_conversions(m);
  bind_composite_classes(m);
  // Follows the composite bindings because it calls their factories while the module is still
  // loading.
  make_catalogue(m);
  // Looks up handle and the scalar classes by name as it builds its tables, so they must exist by
  // now.
  make_numpy_maps(m);
  bind_query_types(m);
  bind_argument_records(m);
  bind_utilities(m);
  bind_tiles(m);
  bind_record_data(m);
  bind_generic_types(m);
}
