// Element kinds, stored forms, class registries and host evaluation of the built-ins.
#include <cstring>
#include <unordered_map>

#include "ruzu/native/bfloat16.h"
#include "ruzu/native/half.h"
#include "ruzu/types/builtin_dispatch.h"
#include "ruzu/types/value_classes.h"

namespace rz::types {

namespace {

struct KindRow {
  ElemKind kind;
  std::size_t size;
  const char* name;
  const char* suffix;
  const char* format;
};

constexpr KindRow kKinds[] = {
    {ElemKind::f16, 2, "float16", "h", "H"}, {ElemKind::bf16, 2, "bfloat16", "", "H"},
    {ElemKind::f32, 4, "float32", "f", "f"}, {ElemKind::f64, 8, "float64", "d", "d"},
    {ElemKind::i8, 1, "int8", "b", "b"},     {ElemKind::u8, 1, "uint8", "ub", "B"},
    {ElemKind::i16, 2, "int16", "s", "h"},   {ElemKind::u16, 2, "uint16", "us", "H"},
    {ElemKind::i32, 4, "int32", "i", "i"},   {ElemKind::u32, 4, "uint32", "ui", "I"},
    {ElemKind::i64, 8, "int64", "l", "q"},   {ElemKind::u64, 8, "uint64", "ul", "Q"},
    {ElemKind::boolean, 1, "bool", "", "?"},
};

const KindRow& row(ElemKind kind) { return kKinds[static_cast<int>(kind)]; }

double as_double(py::handle value) {
  const double d = PyFloat_AsDouble(value.ptr());
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return d;
}

unsigned long long as_wrapped_integer(py::handle value) {
  if (PyFloat_Check(value.ptr())) throw py::type_error("int expected instead of float");
  const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!index) throw py::error_already_set();
  const unsigned long long bits = PyLong_AsUnsignedLongLongMask(index.ptr());
  if (PyErr_Occurred()) throw py::error_already_set();
  return bits;
}

template <class T>
void put(void* p, T v) {
  std::memcpy(p, &v, sizeof(T));
}
template <class T>
T get(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

std::unordered_map<PyTypeObject*, std::shared_ptr<ClassInfo>>& class_registry() {
  static auto* registry = new std::unordered_map<PyTypeObject*, std::shared_ptr<ClassInfo>>();
  return *registry;
}
std::unordered_map<std::string, py::object>& result_registry() {
  static auto* registry = new std::unordered_map<std::string, py::object>();
  return *registry;
}
std::vector<py::object>& scalar_registry() {
  static auto* registry = new std::vector<py::object>(std::size(kKinds));
  return *registry;
}

}  // namespace

void raise(PyObject* kind, const std::string& message) {
  PyErr_SetString(kind, message.c_str());
  throw py::error_already_set();
}

std::size_t elem_size(ElemKind kind) { return row(kind).size; }
const char* elem_name(ElemKind kind) { return row(kind).name; }
const char* elem_suffix(ElemKind kind) { return row(kind).suffix; }
const char* elem_format(ElemKind kind) { return row(kind).format; }

void store_raw(ElemKind kind, void* p, py::handle value) {
  switch (kind) {
    case ElemKind::f32:
      return put(p, static_cast<float>(as_double(value)));
    case ElemKind::f64:
      return put(p, as_double(value));
    case ElemKind::boolean: {
      const int truth = PyObject_IsTrue(value.ptr());
      if (truth < 0) throw py::error_already_set();
      return put(p, static_cast<unsigned char>(truth));
    }
    default:
      break;
  }
  const unsigned long long bits = as_wrapped_integer(value);
  switch (row(kind).size) {
    case 1:
      return put(p, static_cast<std::uint8_t>(bits));
    case 2:
      return put(p, static_cast<std::uint16_t>(bits));
    case 4:
      return put(p, static_cast<std::uint32_t>(bits));
    default:
      return put(p, static_cast<std::uint64_t>(bits));
  }
}

py::object load_raw(ElemKind kind, const void* p) {
  switch (kind) {
    case ElemKind::f16:
    case ElemKind::bf16:
    case ElemKind::u16:
      return py::int_(get<std::uint16_t>(p));
    case ElemKind::f32:
      return py::float_(get<float>(p));
    case ElemKind::f64:
      return py::float_(get<double>(p));
    case ElemKind::i8:
      return py::int_(get<std::int8_t>(p));
    case ElemKind::u8:
      return py::int_(get<std::uint8_t>(p));
    case ElemKind::i16:
      return py::int_(get<std::int16_t>(p));
    case ElemKind::i32:
      return py::int_(get<std::int32_t>(p));
    case ElemKind::u32:
      return py::int_(get<std::uint32_t>(p));
    case ElemKind::i64:
      return py::int_(get<std::int64_t>(p));
    case ElemKind::u64:
      return py::int_(get<std::uint64_t>(p));
    case ElemKind::boolean:
      return py::bool_(get<unsigned char>(p) != 0);
  }
  return py::none();
}

py::object scalar_import(ElemKind kind, py::handle value) {
  if (kind == ElemKind::f16)
    return py::int_(rz::float_to_half_bits(static_cast<float>(as_double(value))));
  if (kind == ElemKind::bf16)
    return py::int_(rz::float_to_bfloat16_bits(static_cast<float>(as_double(value))));
  return py::reinterpret_borrow<py::object>(value);
}

py::object scalar_export(ElemKind kind, py::handle stored) {
  if (kind == ElemKind::f16)
    return py::float_(
        rz::half_bits_to_float(static_cast<std::uint16_t>(as_wrapped_integer(stored))));
  if (kind == ElemKind::bf16)
    return py::float_(
        rz::bfloat16_bits_to_float(static_cast<std::uint16_t>(as_wrapped_integer(stored))));
  return py::reinterpret_borrow<py::object>(stored);
}

std::shared_ptr<const ClassInfo> class_info(py::handle type) {
  auto& registry = class_registry();
  if (!PyType_Check(type.ptr())) return nullptr;
  const py::tuple mro = py::reinterpret_borrow<py::object>(type).attr("__mro__");
  for (const py::handle base : mro) {
    const auto it = registry.find(reinterpret_cast<PyTypeObject*>(base.ptr()));
    if (it != registry.end()) return it->second;
  }
  return nullptr;
}

void register_class(py::handle cls, std::shared_ptr<ClassInfo> info) {
  class_registry()[reinterpret_cast<PyTypeObject*>(cls.ptr())] = std::move(info);
}

void register_result_class(const std::string& code, py::handle cls) {
  result_registry()[code] = py::reinterpret_borrow<py::object>(cls);
}

py::object result_class(const std::string& code) {
  const auto it = result_registry().find(code);
  return it == result_registry().end() ? py::object() : it->second;
}

void register_scalar_class(ElemKind kind, py::handle cls) {
  scalar_registry()[static_cast<int>(kind)] = py::reinterpret_borrow<py::object>(cls);
}

py::object scalar_class(ElemKind kind) { return scalar_registry()[static_cast<int>(kind)]; }

bool scalar_kind_of(py::handle cls, ElemKind* kind) {
  for (const KindRow& r : kKinds) {
    const py::object& c = scalar_class(r.kind);
    if (c && c.is(cls)) {
      *kind = r.kind;
      return true;
    }
  }
  return false;
}

py::object element_value(const ClassInfo& info, const CompositeValue& v, std::size_t i) {
  py::object value = scalar_export(info.elem, load_raw(info.elem, v.at(i)));
  if (info.native_scalar) return value;
  return info.scalar_type(value);
}

// --- host evaluation ---------------------------------------------------------------------

namespace {

// A native operand or result: its type code and its bytes.
struct NativeValue {
  std::string code;
  std::vector<std::uint64_t> words = std::vector<std::uint64_t>(40, 0);
  void* data() { return words.data(); }
};

bool kind_of_code(const std::string& code, ElemKind* kind) {
  for (const KindRow& r : kKinds)
    if (code == r.name) {
      *kind = r.kind;
      return true;
    }
  return false;
}

// Converts a Python operand to its evaluator form; false when no evaluator type fits it.
bool to_native(py::handle arg, NativeValue* out) {
  if (PyBool_Check(arg.ptr())) {
    out->code = "bool";
    store_raw(ElemKind::boolean, out->data(), arg);
    return true;
  }
  if (PyLong_CheckExact(arg.ptr())) {
    out->code = "int32";
    store_raw(ElemKind::i32, out->data(), arg);
    return true;
  }
  if (PyFloat_CheckExact(arg.ptr())) {
    out->code = "float32";
    store_raw(ElemKind::f32, out->data(), arg);
    return true;
  }
  const py::handle type = py::type::handle_of(arg);
  ElemKind kind;
  if (scalar_kind_of(type, &kind)) {
    out->code = elem_name(kind);
    const py::object value = kind == ElemKind::boolean
                                 ? py::object(py::bool_(py::reinterpret_borrow<py::object>(arg)))
                                 : arg.attr("value");
    store_raw(kind, out->data(), scalar_import(kind, value));
    return true;
  }
  if (const auto info = class_info(type); info && !info->code.empty()) {
    const CompositeValue& v = arg.cast<CompositeValue&>();
    out->code = info->code;
    std::memcpy(out->data(), v.data(), info->nbytes());
    return true;
  }
  return false;
}

py::object from_native(NativeValue& value) {
  ElemKind kind;
  if (kind_of_code(value.code, &kind)) {
    py::object exported = scalar_export(kind, load_raw(kind, value.data()));
    if (kind == ElemKind::i32 || kind == ElemKind::f32 || kind == ElemKind::boolean)
      return exported;
    return scalar_class(kind)(exported);
  }
  const py::object cls = result_class(value.code);
  if (!cls) throw py::type_error("no host type for the built-in result type " + value.code);
  py::object result = cls();
  CompositeValue& v = result.cast<CompositeValue&>();
  std::memcpy(v.data(), value.data(), v.info->nbytes());
  return result;
}

std::vector<std::string> split_codes(const char* text) {
  std::vector<std::string> codes;
  std::string current;
  for (const char* c = text; *c; ++c) {
    if (*c == ',') {
      codes.push_back(current);
      current.clear();
    } else {
      current += *c;
    }
  }
  if (!current.empty()) codes.push_back(current);
  return codes;
}

}  // namespace

bool is_no_overload(const py::error_already_set& e) {
  if (!e.matches(PyExc_RuntimeError)) return false;
  return std::string(py::str(e.value())).rfind("Couldn't find a function '", 0) == 0;
}

py::object evaluate_builtin(const std::string& key, const std::vector<py::object>& args) {
  std::vector<NativeValue> natives(args.size());
  std::string params;
  bool convertible = true;
  for (std::size_t i = 0; i < args.size() && convertible; ++i) {
    convertible = to_native(args[i], &natives[i]);
    if (i) params += ",";
    params += natives[i].code;
  }
  const BuiltinEntry* entry = convertible ? find_builtin(key, params) : nullptr;
  if (!entry) {
    std::string names;
    for (const py::object& a : args) {
      if (!names.empty()) names += ", ";
      names += py::type::handle_of(a).attr("__name__").cast<std::string>();
    }
    PyErr_SetString(PyExc_RuntimeError, ("Couldn't find a function '" + key +
                                         "' compatible with the arguments '" + names + "'")
                                            .c_str());
    throw py::error_already_set();
  }
  std::vector<void*> arg_ptrs;
  for (NativeValue& n : natives) arg_ptrs.push_back(n.data());
  std::vector<NativeValue> results;
  for (const std::string& code : split_codes(entry->results)) results.push_back({code});
  std::vector<void*> result_ptrs;
  for (NativeValue& r : results) result_ptrs.push_back(r.data());
  entry->call(arg_ptrs.data(), result_ptrs.data());
  if (results.empty()) return py::none();
  if (results.size() == 1) return from_native(results[0]);
  py::tuple out(results.size());
  for (std::size_t i = 0; i < results.size(); ++i) out[i] = from_native(results[i]);
  return py::object(out);
}

}  // namespace rz::types
