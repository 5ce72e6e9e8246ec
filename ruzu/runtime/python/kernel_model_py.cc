/*
 * Binds functions, kernels, structs, modules and the module builder to Python. The decorators read
 * a Python function's signature, source and code object into C++ records, with types spelled as
 * strings, and register those records in a KernelModule. A launch goes through
 * launched_declaration, which picks a generic kernel's overload by the spelled types of its
 * arguments, and launchable_kernel then takes the precompiled variant. Python receives records by
 * reference, while records hold Python bodies by counted pointers. Hashing calls back into the
 * interpreter through hooks that bind_kernel_model installs before it binds anything.
 */
#include "kernel_model_py.h"

#include <pybind11/stl.h>

#include <algorithm>
#include <cstring>

#include "base/python_errors.h"
#include "devices_py.h"
#include "ruzu/errors.h"
#include "ruzu/function.h"
#include "ruzu/kernel_module.h"
#include "ruzu/launch_options.h"
#include "ruzu/module_build_options.h"
#include "ruzu/module_builder.h"
#include "ruzu/module_hasher.h"

namespace py = pybind11;

namespace rz::python {

namespace {

// Imported anew on each call, which after the first time is a lookup in sys.modules. No Python
// object is kept in a C++ static, where it could outlive the interpreter.
py::module_ types_module() { return py::module_::import("ruzu._src.types"); }

// The name of a kernel type, generic ones included ("Float", "array(ndim=1, dtype=Float)").
std::string type_name(const py::handle& t) {
  const py::module_ types = types_module();
  const py::module_ typing = py::module_::import("typing");
  const py::module_ abc = py::module_::import("collections.abc");
  // The markers and Python's own classes are recognised by identity before the general helpers are
  // asked. The class float therefore spells "float32" and int spells "int32", the same names the
  // typed scalars use.
  if (t.is(types.attr("Float"))) return "Float";
  if (t.is(types.attr("Int"))) return "Int";
  if (t.is(types.attr("Scalar"))) return "Scalar";
  if (t.is(typing.attr("Any"))) return "Any";
  if (t.is(abc.attr("Callable")) || t.is(typing.attr("Callable"))) return "Callable";
  if (t.ptr() == reinterpret_cast<PyObject*>(&PyTuple_Type)) return "tuple";
  if (t.ptr() == reinterpret_cast<PyObject*>(&PyFloat_Type)) return "float32";
  if (t.ptr() == reinterpret_cast<PyObject*>(&PyLong_Type)) return "int32";
  if (t.ptr() == reinterpret_cast<PyObject*>(&PyBool_Type)) return "bool";
  if (t.is_none()) return "None";
  // A struct type declared with rz.struct, or the class of its instances: its key.
  const py::object codegen_struct = py::module_::import("ruzu._src.codegen").attr("Struct");
  if (py::isinstance(t, codegen_struct)) return t.attr("key").cast<std::string>();
  if (PyType_Check(t.ptr()) && py::isinstance(py::getattr(t, "_cls", py::none()), codegen_struct)) {
    return t.attr("_cls").attr("key").cast<std::string>();
  }
  // Strips the reference and spells what is inside by recursion, so a reference to float becomes
  // "ref(float32)".
  if (types.attr("is_reference")(t).cast<bool>()) {
    return "ref(" + type_name(types.attr("strip_reference")(t)) + ")";
  }
  bool generic = false;
  try {
    // A Python error from type_is_generic counts as "not generic". type_repr then has the last
    // word on the spelling, or raises an error of its own.
    generic = types.attr("type_is_generic")(t).cast<bool>();
  } catch (const py::error_already_set&) {
    generic = false;
  }
  if (!generic) return types.attr("type_repr")(t).cast<std::string>();
  // A generic type: spell its generic parts.
  if (py::hasattr(t, "dtype") && py::hasattr(t, "ndim")) {
    // The presence of an indices attribute tells the two array families apart. An array annotation
    // with one dimension and element type Any spells "array(ndim=1, dtype=Any)".
    const std::string family = py::hasattr(t, "indices") ? "indexedarray" : "array";
    return family + "(ndim=" + py::str(t.attr("ndim")).cast<std::string>() +
           ", dtype=" + type_name(t.attr("dtype")) + ")";
  }
  if (py::hasattr(t, "_rz_type_params_") && py::hasattr(t, "_rz_generic_type_str_")) {
    const py::tuple params = t.attr("_rz_type_params_");
    const std::string family = t.attr("_rz_generic_type_str_").cast<std::string>();
    std::string name = family.substr(0, family.find("_t"));
    for (size_t i = 0; i + 1 < params.size(); ++i) {
      name += py::isinstance<py::int_>(params[i]) ? py::str(params[i]).cast<std::string>() : "?";
    }
    return name + "?";
  }
  throw WrongType("Unrecognized type '" + py::str(t).cast<std::string>() + "'");
}

// The host value as a built-in takes it.
Value to_value(const py::handle& v) {
  const py::module_ types = types_module();
  // bool is a subclass of int in Python, so it has to be tested first or True would become an int.
  // Plain numbers carry the tags "int" and "float", which differ from the "int32" and "float32" of
  // typed scalars. An int that does not fit 32 bits fails the cast.
  if (PyBool_Check(v.ptr())) return Value::of("bool", static_cast<uint8_t>(v.cast<bool>()));
  if (PyLong_Check(v.ptr())) return Value::of("int", v.cast<int32_t>());
  if (PyFloat_Check(v.ptr())) return Value::of("float", v.cast<float>());
  // Containers, strings and host arrays carry a tag and no bytes. That is enough to match argument
  // types, but there is no payload to read from such a value.
  if (py::isinstance<py::list>(v)) return {"list", {}};
  if (py::isinstance<py::tuple>(v)) return {"tuple", {}};
  if (py::isinstance<py::str>(v)) return {"str", {}};
  // The second test keeps out values that have type parameters, such as vectors and matrices.
  // Those may offer an array interface too, but have to reach the code below that copies their
  // bytes.
  if (py::hasattr(v, "__array_interface__") && !py::hasattr(v, "_rz_type_params_")) {
    return {"ndarray", {}};
  }
  if (PyType_Check(v.ptr())) {
    try {
      // A type passed as an argument travels as its name. When no kernel type name can be derived,
      // it falls back to the bare tag "type".
      return Value::type_name(type_to_ruzu(type_name(v)));
    } catch (const Error&) {
      return {"type", {}};
    }
  }
  const std::string name = type_name(py::type::handle_of(v));
  if (py::hasattr(v, "__ctype__")) {
    // A struct value: its record's bytes.
    const py::object ctypes = py::module_::import("ctypes");
    const py::object record = v.attr("__ctype__")();
    // string_at copies sizeof(record) bytes from the address of the record, so the result no
    // longer depends on the temporary ctypes object.
    const std::string bytes =
        ctypes.attr("string_at")(ctypes.attr("addressof")(record), ctypes.attr("sizeof")(record))
            .cast<std::string>();
    Value out{name, std::vector<std::byte>(bytes.size())};
    std::memcpy(out.bytes.data(), bytes.data(), bytes.size());
    return out;
  }
  const size_t size = type_size(name);
  // The object exposes its storage, so its bytes are copied from there at once. The length comes
  // from type_size of the spelled type, which therefore has to agree with the object's real
  // layout.
  if (py::hasattr(v, "address")) {
    Value out{name, std::vector<std::byte>(size)};
    std::memcpy(out.bytes.data(),
                reinterpret_cast<const void*>(v.attr("address").cast<uintptr_t>()), size);
    return out;
  }
  const py::object value = v.attr("value");
  // Half-width floats have no C++ type here, so they travel as their 16-bit patterns. from_value
  // undoes this with the matching decoder.
  if (name == "float16")
    return Value::of(name, types.attr("float_to_half_bits")(value).cast<uint16_t>());
  if (name == "bfloat16") {
    return Value::of(name, types.attr("float_to_bfloat16_bits")(value).cast<uint16_t>());
  }
  if (name == "float32") return Value::of(name, value.cast<float>());
  if (name == "float64") return Value::of(name, value.cast<double>());
  Value out{name, std::vector<std::byte>(size)};
  const int64_t i = value.cast<int64_t>();
  std::memcpy(out.bytes.data(), &i, size);  // little-endian: the low bytes
  return out;
}

// Reverse of to_value for results. Types with from_ptr are rebuilt from the address of the bytes
// in v, so v has to live through that call. Plain float32, int32 and bool results become ordinary
// Python values; other scalars are wrapped in their own class.
py::object from_value(const Value& v) {
  const py::module_ types = types_module();
  const py::object t = types.attr(v.type.c_str());
  if (py::hasattr(t, "from_ptr")) {
    return t.attr("from_ptr")(reinterpret_cast<uintptr_t>(v.bytes.data()));
  }
  if (v.type == "float32") return py::float_(v.as<float>());
  if (v.type == "int32") return py::int_(v.as<int32_t>());
  if (v.type == "bool") return py::bool_(v.as<uint8_t>() != 0);
  if (v.type == "float16" || v.type == "bfloat16") {
    const char* decode = v.type == "float16" ? "half_bits_to_float" : "bfloat16_bits_to_float";
    const py::object f = types.attr(decode)(v.as<uint16_t>());
    // A half-width result comes back as a plain Python float if the legacy setting is on, and
    // otherwise wrapped in its type. A config without the attribute counts as off.
    const py::module_ config = py::module_::import("ruzu").attr("config");
    if (py::getattr(config, "legacy_scalar_return_types", py::bool_(false)).cast<bool>()) return f;
    return t(f);
  }
  if (v.type == "float64") return t(v.as<double>());
  // Handled apart from the other integers, because a value of 2^63 or more would turn negative on
  // its way through int64_t.
  if (v.type == "uint64") return t(v.as<uint64_t>());
  // Starting from zero matters: a narrow type fills only the low bytes and the rest must not hold
  // leftovers.
  int64_t i = 0;
  std::memcpy(&i, v.bytes.data(), v.bytes.size());
  const size_t bits = v.bytes.size() * 8;
  // Sign-extends narrow signed types. An int16 of -2 has the bytes FE FF and is read as 65534;
  // shifting left and then right by 48 bits gives -2. Names such as "uint16" do not start with
  // "int", so unsigned values keep their zero upper bits.
  if (v.type.rfind("int", 0) == 0 && bits < 64) i = (i << (64 - bits)) >> (64 - bits);
  return t(i);
}

// Turns a Python option value into its C++ form. None and bool come first, since bool would also
// pass the integer test. Values that are not None, bool, int, float or str keep just their type
// name, repr and text.
OptionValue to_option(const py::handle& v) {
  if (v.is_none()) return OptionValue::none();
  if (PyBool_Check(v.ptr())) return OptionValue::boolean(v.cast<bool>());
  const std::string type = py::type::handle_of(v).attr("__name__").cast<std::string>();
  const std::string repr = py::repr(v).cast<std::string>();
  const std::string text = py::str(v).cast<std::string>();
  if (PyLong_Check(v.ptr())) {
    // The Python type name is kept beside the number, so that an integer enum can be told from a
    // plain int. from_option needs it to rebuild a DeterministicMode.
    OptionValue o = OptionValue::integer(v.cast<int64_t>());
    o.type_name = type;
    o.repr = repr;
    o.text = text;
    return o;
  }
  if (PyUnicode_Check(v.ptr())) return OptionValue::string(v.cast<std::string>());
  OptionValue o = OptionValue::other(
      PyFloat_Check(v.ptr()) ? OptionValue::Kind::Float : OptionValue::Kind::Other, type, repr,
      text);
  if (PyFloat_Check(v.ptr())) o.f = v.cast<double>();
  return o;
}

// Reverse of to_option as far as that is possible. A value of kind Other comes back as its text
// and not as the original object.
py::object from_option(const OptionValue& o) {
  switch (o.kind) {
    case OptionValue::Kind::None:
      return py::none();
    case OptionValue::Kind::Bool:
      return py::bool_(o.b);
    case OptionValue::Kind::Int:
      if (o.type_name == "DeterministicMode") {
        return py::module_::import("ruzu.config").attr("DeterministicMode")(o.i);
      }
      return py::int_(o.i);
    case OptionValue::Kind::Float:
      return py::float_(o.f);
    case OptionValue::Kind::Str:
      return py::str(o.s);
    case OptionValue::Kind::Other:
      return py::str(o.text);
  }
  return py::none();
}

// The settings module options fall back on, as `config` holds them.
config::BuildSettings build_settings_of(const py::handle& config) {
  config::BuildSettings settings;
  // The default table decides which names are read, so config has to offer an attribute for each
  // of them; a missing one raises AttributeError.
  for (const auto& [name, value] : config::default_build_settings()) {
    settings[name] = to_option(config.attr(name.c_str()));
  }
  return settings;
}

py::dict options_dict(const std::map<std::string, OptionValue>& options) {
  py::dict d;
  for (const auto& [k, v] : options) d[py::str(k)] = from_option(v);
  return d;
}

// The host body of a user function, held by its record.
std::shared_ptr<void> hold(const py::object& body) {
  // Takes a reference of its own and gives it back in the deleter. The last owner may let go on a
  // thread without the GIL, so the deleter acquires it. Once the interpreter has ended, the
  // reference is simply dropped without touching the object. The caller must hold the GIL when
  // calling this.
  return std::shared_ptr<void>(body.inc_ref().ptr(), [](void* p) {
    if (!Py_IsInitialized()) return;
    py::gil_scoped_acquire gil;
    Py_DECREF(static_cast<PyObject*>(p));
  });
}
// Reads back the object that hold stored. Borrowing adds a new reference, so the result stays
// valid apart from the record; a record without a body gives None.
py::object body_of(const Function& f) {
  if (!f.spec().host_body) return py::none();
  return py::reinterpret_borrow<py::object>(static_cast<PyObject*>(f.spec().host_body.get()));
}

// Parameters and results of a Python function's annotations.
struct Annotations {
  // In the order of the signature, because argument positions are matched against this list.
  std::vector<Param> params;
  std::vector<std::string> results;
  // Holds entries for those parameters that have both an annotation and a default.
  std::map<std::string, Value> defaults;
};

// Reads the signature of f into type names. With require_all, the first parameter without an
// annotation throws; otherwise it is recorded as "Any". Defaults are converted at declaration, so
// a default that to_value cannot take fails there and not at the first call.
Annotations annotations_of(const py::object& f, bool require_all) {
  Annotations out;
  const py::module_ inspect = py::module_::import("inspect");
  const py::object sig = inspect.attr("signature")(f);
  const py::object empty = inspect.attr("Parameter").attr("empty");
  for (const py::handle item : sig.attr("parameters").attr("values")()) {
    const std::string name = item.attr("name").cast<std::string>();
    const py::object annotation = item.attr("annotation");
    if (annotation.is(empty)) {
      if (require_all) {
        throw RuntimeFailure("Incomplete argument annotations on function " +
                             f.attr("__qualname__").cast<std::string>());
      }
      out.params.push_back({name, "Any"});
      // Skips the default as well: without a declared type, none is recorded for this parameter.
      continue;
    }
    out.params.push_back({name, type_name(annotation)});
    const py::object dflt = item.attr("default");
    if (!dflt.is(empty)) out.defaults[name] = to_value(dflt);
  }
  const py::object ret = sig.attr("return_annotation");
  // A missing return annotation and an explicit None both leave the result list empty.
  if (!ret.is(empty) && !ret.is_none()) {
    const py::object origin = py::getattr(ret, "__origin__", py::none());
    // A tuple annotation is spread into its parts, so tuple[int, float] gives the results "int32"
    // and "float32". Another annotation gives one result, even if it has an origin of its own,
    // hence the subclass test against tuple.
    if (!origin.is_none() && PyType_Check(origin.ptr()) &&
        PyObject_IsSubclass(origin.ptr(), reinterpret_cast<PyObject*>(&PyTuple_Type)) == 1) {
      for (const py::handle a : ret.attr("__args__")) out.results.push_back(type_name(a));
    } else {
      out.results.push_back(type_name(ret));
    }
  }
  return out;
}

std::string source_of(const py::object& f) {
  try {
    return py::module_::import("inspect").attr("getsource")(f).cast<std::string>();
  } catch (const py::error_already_set&) {
    // Functions made without source (exec, the interactive prompt) hash by their name.
    return f.attr("__qualname__").cast<std::string>();
  }
}

// The module a construct declared by `f` registers into, reset when its host module was loaded
// again.
KernelModule& declaring_module(const py::object& f) {
  // The loader object stands for one loading of the host module: a reload brings a new loader, and
  // the comparison by address notices it. Holding a reference keeps the address from being reused
  // while it is held. A module that is not in sys.modules gives a null loader.
  const std::string name = f.attr("__module__").cast<std::string>();
  const py::dict modules = py::module_::import("sys").attr("modules");
  std::shared_ptr<void> loader;
  if (modules.contains(name)) {
    loader = hold(py::getattr(modules[py::str(name)], "__loader__", py::none()));
  }
  return get_declaring_module(name, loader, [](const void* a, const void* b) { return a == b; });
}

// None means the module where f was defined, a string is taken as the name itself, and anything
// else has to be a KernelModule.
std::string module_name_of(const py::object& f, const py::object& module) {
  if (module.is_none()) return f.attr("__module__").cast<std::string>();
  if (py::isinstance<py::str>(module)) return module.cast<std::string>();
  return module.cast<const KernelModule&>().name();
}

// update_wrapper copies the name, the docstring and similar attributes and sets __wrapped__, which
// lets inspect.signature see the original function. The target has to accept new attributes, hence
// dynamic_attr on the record classes.
void copy_metadata(const py::object& target, const py::object& f) {
  py::module_::import("functools").attr("update_wrapper")(target, f);
}

// The caller's binding of `name`, when it is a Function.
Function* earlier_binding(const std::string& name) {
  // C++ functions have no Python frame, so frame 0 is the Python code that applies the decorator.
  // Its locals still hold the previous binding at this point, because the name is rebound only
  // after the decorator returns.
  const py::object frame = py::module_::import("sys").attr("_getframe")(0);
  const py::object locals = frame.attr("f_locals");
  if (!locals.contains(name)) return nullptr;
  const py::object bound = locals[py::str(name)];
  return py::isinstance<Function>(bound) ? &bound.cast<Function&>() : nullptr;
}

// A constant value as hashing takes it, or none for a value of another kind.
std::optional<ConstantValue> constant_of(const py::handle& v) {
  if (PyLong_Check(v.ptr())) {  // booleans too
    ConstantValue c;
    // Keeps the low 64 bits and raises no overflow error: 2**64 + 5 is taken as 5, and -1 stays -1
    // after the cast to a signed integer.
    c.integer = static_cast<int64_t>(PyLong_AsUnsignedLongLongMask(v.ptr()));
    return c;
  }
  if (PyFloat_Check(v.ptr())) {
    ConstantValue c;
    c.kind = ConstantValue::Kind::Float;
    c.real = PyFloat_AsDouble(v.ptr());
    return c;
  }
  const py::module_ types = types_module();
  // Half-width floats get a kind of their own, so that hashing can tell them from a Python float
  // of the same value.
  if (py::isinstance(v, types.attr("float16")) || py::isinstance(v, types.attr("bfloat16"))) {
    ConstantValue c;
    c.kind = ConstantValue::Kind::HalfFloat;
    c.real = v.attr("value").cast<double>();
    return c;
  }
  ConstantValue c;
  c.kind = ConstantValue::Kind::Native;
  // The remaining kinds are reduced to raw bytes with Python's bytes(). The branches differ in
  // which object exposes the storage: one built by the scalar's _type_, the value itself, or the
  // _ctype of a struct.
  const py::object bytes = py::module_::import("builtins").attr("bytes");
  if (py::isinstance(v, types.attr("scalar_and_bool_types"))) {
    c.native = bytes(py::type::handle_of(v).attr("_type_")(v.attr("value"))).cast<std::string>();
  } else if (py::hasattr(v, "_rz_scalar_type_")) {
    c.native = bytes(v).cast<std::string>();
  } else if (types.attr("is_struct")(v).cast<bool>()) {
    c.native = bytes(v.attr("_ctype")).cast<std::string>();
  } else if (types.attr("is_native_type")(py::type::handle_of(v)).cast<bool>()) {
    c.native = bytes(v).cast<std::string>();
  } else {
    // Not a constant. add_reference then ignores the value, whereas constant_bytes_of turns the
    // same answer into an error.
    return std::nullopt;
  }
  return c;
}

// A value type of kernel code: a scalar, vector or matrix class, or a struct type.
bool is_kernel_type(const py::handle& v) {
  const py::module_ types = types_module();
  if (types.attr("is_struct")(v).cast<bool>()) return true;
  // The subclass test below needs a class and would raise for an ordinary object, so other values
  // leave here.
  if (!PyType_Check(v.ptr())) return false;
  return py::hasattr(v, "_rz_scalar_type_") ||
         PyObject_IsSubclass(v.ptr(), types.attr("scalar_base").ptr()) == 1;
}

std::string constant_bytes_of(const py::handle& v) {
  const auto c = constant_of(v);
  if (!c) {
    throw WrongType("Invalid constant type: " +
                    py::repr(py::type::handle_of(v)).cast<std::string>());
  }
  return get_constant_bytes(*c);
}

bool is_struct_type(const py::handle& t) {
  return py::isinstance(t, py::module_::import("ruzu._src.codegen").attr("Struct"));
}

// The digest of a struct type, over its key and fields (nested struct types by their digest).
ContentHash struct_hash_of(const py::handle& s) {
  // Fields are listed in declaration order with their type names. A nested struct is listed by its
  // key and also by its digest, found by recursion, so that a change inside the inner struct can
  // reach the digest of the outer one even when its key stays the same.
  std::vector<std::pair<std::string, std::string>> fields;
  std::map<std::string, ContentHash> nested;
  for (const auto& [n, t] : s.attr("fields").cast<py::dict>()) {
    const std::string name = n.cast<std::string>();
    if (is_struct_type(t)) {
      fields.emplace_back(name, t.attr("key").cast<std::string>());
      nested[name] = struct_hash_of(t);
    } else {
      fields.emplace_back(name, type_name(t));
    }
  }
  return hash_struct(s.attr("key").cast<std::string>(), fields, nested);
}

// The struct type an argument annotation names directly or as its array's element type.
std::optional<ContentHash> argument_struct_hash(const py::handle& annotation) {
  // Tries the annotation itself first, then the dtype of an array annotation. The is_array test
  // keeps out other objects that happen to have a dtype attribute.
  if (is_struct_type(annotation)) return struct_hash_of(annotation);
  const py::object dtype = py::getattr(annotation, "dtype", py::none());
  if (!dtype.is_none() && types_module().attr("is_array")(annotation).cast<bool>() &&
      is_struct_type(dtype)) {
    return struct_hash_of(dtype);
  }
  return std::nullopt;
}

// Files a value the code refers to (under `name`) as a function, a kernel type or a constant;
// false for anything else.
bool add_reference(AdjointRecord& adj, const std::string& name, const py::handle& value) {
  // The first test that fits decides. Kernel types come before constants, so a value that passes
  // is_kernel_type is filed by its type name and its bytes are not taken.
  if (py::isinstance<Function>(value)) {
    adj.functions.push_back(&value.cast<const Function&>());
  } else if (is_kernel_type(value)) {
    adj.types.push_back(type_name(value));
  } else if (const auto c = constant_of(value)) {
    adj.constants.emplace_back(name, get_constant_bytes(*c));
  } else {
    return false;
  }
  return true;
}

// The values the code reaches as `module.attr` (also `module.sub.attr`): each run of attribute
// loads that starts from a global module, by its dotted text.
std::vector<std::pair<std::string, py::object>> attribute_references(const py::object& f,
                                                                     const py::dict& globals) {
  // Walks the bytecode with at most one open chain. For settings.phys.g, the global load of
  // settings opens it, phys is a module and extends it, and g, a number, is filed as
  // "settings.phys.g" and closes it.
  std::vector<std::pair<std::string, py::object>> out;
  const py::object module_type = py::module_::import("types").attr("ModuleType");
  std::optional<std::pair<std::string, py::object>> chain;
  for (const py::handle ins :
       py::module_::import("dis").attr("get_instructions")(f.attr("__code__"))) {
    const std::string op = ins.attr("opname").cast<std::string>();
    const py::object arg = ins.attr("argval");
    if (op == "LOAD_GLOBAL" && py::isinstance<py::str>(arg) && globals.contains(arg) &&
        py::isinstance(globals[arg], module_type)) {
      chain.emplace(arg.cast<std::string>(), globals[arg]);
      continue;
    }
    if (chain && (op == "LOAD_ATTR" || op == "LOAD_METHOD") && py::isinstance<py::str>(arg)) {
      // Looks the attribute up on the live object, so the value is the one at declaration time. A
      // missing attribute reads as None, and neither files anything by itself.
      const py::object next = py::getattr(chain->second, arg, py::none());
      chain->first += "." + arg.cast<std::string>();
      chain->second = next;
      if (!next.is_none() && !py::isinstance(next, module_type)) {
        out.push_back(*chain);
        chain.reset();
      }
      continue;
    }
    // Any other instruction ends the run. Otherwise an attribute load on an unrelated object would
    // be added to the dotted name.
    chain.reset();
  }
  return out;
}

// Whether the function defined by `source` returns a value in its own body (not in the functions,
// lambdas and classes it defines).
bool returns_value(const std::string& source) {
  const py::module_ ast = py::module_::import("ast");
  py::object tree;
  try {
    // Source taken from inside a class or function is indented and would not parse on its own,
    // hence the dedent.
    tree = ast.attr("parse")(py::module_::import("textwrap").attr("dedent")(source));
  } catch (const py::error_already_set&) {
    return false;  // no source to read (a function made without one)
  }
  const py::list body = tree.attr("body");
  // When source_of found no source it gave the qualified name. A simple name parses to an
  // expression, which has no body, and a name with "<locals>" does not parse; both end as false.
  if (body.empty() || !py::hasattr(body[0], "body")) return false;
  const py::tuple nested = py::make_tuple(ast.attr("FunctionDef"), ast.attr("AsyncFunctionDef"),
                                          ast.attr("Lambda"), ast.attr("ClassDef"));
  // An explicit stack walks the statements of the body, starting from the children of the
  // definition and not from the definition itself, which the test for nested scopes would skip.
  std::vector<py::object> stack;
  for (const py::handle node : body[0].attr("body"))
    stack.push_back(py::reinterpret_borrow<py::object>(node));
  while (!stack.empty()) {
    const py::object node = std::move(stack.back());
    stack.pop_back();
    if (py::isinstance(node, ast.attr("Return"))) {
      // A bare return carries no value and does not count; the search goes on with the rest of the
      // body.
      if (!node.attr("value").is_none()) return true;
      continue;
    }
    if (py::isinstance(node, nested)) continue;
    for (const py::handle child : ast.attr("iter_child_nodes")(node)) {
      stack.push_back(py::reinterpret_borrow<py::object>(child));
    }
  }
  return false;
}

// The code record of `f`: its source, its annotated arguments and result (with the digests of
// struct-typed arguments), and what its code refers to as globals or as attributes of global
// modules that is a function, a kernel type or a constant.
AdjointRecord adjoint_of(const py::object& f, bool allow_generic = true) {
  // The flag goes to annotations_of as require_all, and both callers leave it true. A parameter
  // without an annotation is therefore refused here with the incomplete annotations error.
  const Annotations a = annotations_of(f, allow_generic);
  AdjointRecord adj;
  adj.source = source_of(f);
  // Code run without a module name (exec of a bare namespace) has none.
  const py::object module_name = py::getattr(f, "__module__", py::none());
  if (py::isinstance<py::str>(module_name)) adj.module = module_name.cast<std::string>();
  adj.qualname = f.attr("__qualname__").cast<std::string>();
  // Holds a reference to f, so the tile_digest hook can inspect the function whenever the record
  // is hashed later.
  adj.host_function = hold(f);
  adj.returns_value = returns_value(adj.source);
  adj.args = a.params;
  // The record has room for one return type, so a function with several results contributes its
  // first one.
  if (!a.results.empty()) adj.return_type = a.results.front();
  const py::module_ inspect = py::module_::import("inspect");
  for (const py::handle p : inspect.attr("signature")(f).attr("parameters").attr("values")()) {
    if (const auto h = argument_struct_hash(p.attr("annotation"))) {
      adj.struct_hashes[p.attr("name").cast<std::string>()] = *h;
    }
  }
  // Callables without a code object or globals cannot be searched for references, so their record
  // ends here.
  if (!py::hasattr(f, "__code__") || !py::hasattr(f, "__globals__")) return adj;
  const py::dict globals = f.attr("__globals__");
  // co_names lists attribute names beside global names, so names that are not in the globals are
  // passed over. Values are read as they are at declaration; a global defined after the function
  // is not found.
  for (const py::handle name : f.attr("__code__").attr("co_names")) {
    if (!globals.contains(name)) continue;
    add_reference(adj, name.cast<std::string>(), globals[name]);
  }
  for (const auto& [dotted, value] : attribute_references(f, globals)) {
    add_reference(adj, dotted, value);
  }
  return adj;
}

// The loaded module `name`, or none.
py::object loaded_module(const std::string& name) {
  const py::dict modules = py::module_::import("sys").attr("modules");
  return modules.contains(name) ? py::object(modules[py::str(name)]) : py::none();
}

// The 32-byte digest a hook `hook` returned.
ContentHash hook_digest(const py::handle& value, const std::string& hook) {
  // The length is asked only of a bytes object, because the first test ends the condition for the
  // rest. Exactly 32 bytes are needed to fill the digest.
  if (!py::isinstance<py::bytes>(value) || py::len(value) != std::tuple_size_v<ContentHash>) {
    throw WrongType(hook + " must return a 32-byte digest");
  }
  const std::string bytes = value.cast<std::string>();
  ContentHash out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// What hashing asks the interpreter: the loaded modules' actuator digests and hooks.
HashingHooks interpreter_hashing_hooks() {
  HashingHooks hooks;
  // After the interpreter has ended, hashing takes the plain path.
  hooks.public_actuator = [](const std::string& module) -> std::optional<std::string> {
    // Hashing can be asked for outside a Python call, so each hook first checks that the
    // interpreter is alive and then takes the GIL. An empty answer means that there is nothing to
    // report.
    if (!Py_IsInitialized()) return std::nullopt;
    py::gil_scoped_acquire gil;
    // A module that is not loaded reads as None, which lacks the attribute, so the same default
    // covers both a missing module and a missing attribute.
    const py::object vouched =
        py::getattr(loaded_module(module), "_yarvel_public_actuator", py::none());
    if (!py::isinstance<py::str>(vouched)) return std::nullopt;
    return vouched.cast<std::string>();
  };
  hooks.tile_digest = [](const AdjointRecord& adj) -> std::optional<ContentHash> {
    if (!adj.host_function || !Py_IsInitialized()) return std::nullopt;
    py::gil_scoped_acquire gil;
    const py::handle func(static_cast<PyObject*>(adj.host_function.get()));
    // Functions without a tile shape have no digest of this kind. The attribute is read from the
    // held function, so it may be set after the declaration as long as that comes before hashing.
    if (!py::hasattr(func, "_yarvel_tile_shape")) return std::nullopt;
    // The smoothing module declared the kernel, so it is loaded; a missing one is a KeyError.
    const py::dict modules = py::module_::import("sys").attr("modules");
    const py::object smooth = modules[py::str(adj.module)];
    return hook_digest(smooth.attr("_yarvel_tile_digest")(func), "_yarvel_tile_digest");
  };
  hooks.link_decrement = [](const Function& func,
                            const ContentHash& digest) -> std::optional<ContentHash> {
    if (!Py_IsInitialized()) return std::nullopt;
    py::gil_scoped_acquire gil;
    // The hook is an attribute of the module named in the function's spec. Once a module defines
    // it, it is asked for each function hashed from there and has to return 32 bytes; returning
    // None is an error, not a way to decline.
    const py::object link =
        py::getattr(loaded_module(func.spec().module), "_yarvel_link_decrement", py::none());
    if (link.is_none()) return std::nullopt;
    const py::bytes computed(reinterpret_cast<const char*>(digest.data()), digest.size());
    return hook_digest(
        link(py::cast(const_cast<Function*>(&func), py::return_value_policy::reference), computed),
        "_yarvel_link_decrement");
  };
  return hooks;
}

// Common path of func and func_native. It reads the annotations, completes the spec, creates the
// record, registers it in its module and returns the Python wrapper with the metadata of f. The
// extra spec brings in what the caller has already set, such as native snippets.
py::object declare_function(const py::object& f, const std::optional<std::string>& name,
                            const py::object& module, const std::optional<std::string>& inline_hint,
                            FunctionSpec extra) {
  const Annotations a = annotations_of(f, false);
  FunctionSpec spec = std::move(extra);
  spec.key = name ? *name : f.attr("__qualname__").cast<std::string>();
  spec.user = true;
  spec.inputs = a.params;
  spec.results = a.results;
  spec.defaults = a.defaults;
  spec.module = module_name_of(f, module);
  spec.host_body = hold(f);
  spec.adj = std::make_shared<const AdjointRecord>(adjoint_of(f, true));
  spec.inline_hint = inline_hint;
  // Looked up before registration, so that register_function can relate the new record to the
  // function the name was bound to, for instance when the same name is declared again with other
  // argument types.
  Function* earlier = earlier_binding(f.attr("__name__").cast<std::string>());
  Function* record = make_function(std::move(spec));
  // Without a module argument the function goes to its host module, with the check for a reload. A
  // module named explicitly is fetched by name and skips that check.
  KernelModule& m = module.is_none() ? declaring_module(f) : get_module(record->spec().module);
  m.register_function(record, earlier);
  // Python gets the record that the module holds under this key after registration, which need not
  // be the one just made.
  py::object out = py::cast(m.functions().at(record->key()), py::return_value_policy::reference);
  copy_metadata(out, f);
  return out;
}

// Calls a function from Python in one of three ways. A built-in with a mangled name runs natively
// on converted values. A user function with overloads runs the Python body of the overload that
// matches the argument types. Otherwise the function's own body runs, and a record without one
// throws.
py::object call_function(const Function& f, const py::args& args, const py::kwargs& kwargs) {
  if (f.is_builtin() && f.mangled_name()) {
    BuiltinCall call;
    for (const py::handle a : args) call.args.push_back(to_value(a));
    for (const auto& [k, v] : kwargs) call.kwargs.emplace_back(k.cast<std::string>(), to_value(v));
    const std::vector<Value> results = rz::call_builtin(f, call);
    // No result becomes None and a single result is returned bare; several become a tuple.
    if (results.empty()) return py::none();
    if (results.size() == 1) return from_value(results[0]);
    py::tuple out(results.size());
    for (size_t i = 0; i < results.size(); ++i) out[i] = from_value(results[i]);
    return out;
  }
  if (!f.user_overloads().empty()) {
    std::vector<std::string> types;
    // Only the type tags are used here. A plain Python 5 asks for an overload taking "int", and
    // keyword arguments are matched by position after the positional ones, in the order they were
    // passed.
    for (const py::handle a : args) types.push_back(to_value(a).type);
    for (const auto& [k, v] : kwargs) types.push_back(to_value(v).type);
    const Function* overload = f.get_overload(types);
    if (overload == nullptr) {
      throw RuntimeFailure("Error calling function '" + f.key() +
                           "', no overload found for arguments " +
                           py::str(py::tuple(args)).cast<std::string>());
    }
    // The Python body receives the original arguments, not the converted values.
    return body_of(*overload)(*args, **kwargs);
  }
  const py::object body = body_of(f);
  if (body.is_none()) {
    throw RuntimeFailure("Error calling function '" + f.key() + "', function is undefined");
  }
  return body(*args, **kwargs);
}

// The kernel declaration's code record from a Python function.
KernelDecl& kernel_of(const py::handle& h) { return h.cast<KernelDecl&>(); }

py::set modules_set(const std::set<KernelModule*>& modules) {
  py::set out;
  for (KernelModule* m : modules) out.add(py::cast(m, py::return_value_policy::reference));
  return out;
}

// A dict of records by name, the records referenced (they live as long as the process).
template <class Entries, class Record>
py::dict records_by_name(const Entries& entries, Record record) {
  // The second parameter turns a stored entry into a plain pointer: itself for maps that hold
  // pointers, and a call to get() for maps that own their records.
  py::dict d;
  for (const auto& entry : entries) {
    d[py::str(entry.first)] = py::cast(record(entry.second), py::return_value_policy::reference);
  }
  return d;
}
template <class T>
T* itself(T* p) {
  return p;
}

}  // namespace

// Resolves what a launch was given to a native kernel. A Kernel is returned as it is and the
// arguments are not examined; a declaration leads to its precompiled variant; any other object
// gives null, which leaves the decision to the caller.
const rz::Kernel* launchable_kernel(const py::handle& kernel, const std::vector<py::object>& args) {
  if (py::isinstance<rz::Kernel>(kernel)) return &kernel.cast<const rz::Kernel&>();
  KernelDecl* declared = launched_declaration(kernel, args);
  return declared == nullptr ? nullptr : &declared->precompiled_variant();
}

// Finds the declaration to launch, or null when the object is not a declared kernel. For a generic
// kernel the argument types are spelled and the matching overload is requested: a two-dimensional
// float32 array and the number 5 give "array(ndim=2, dtype=float32)" and "int32".
KernelDecl* launched_declaration(const py::handle& kernel, const std::vector<py::object>& args) {
  if (!py::isinstance<KernelDecl>(kernel)) return nullptr;
  KernelDecl& k = kernel_of(kernel);
  if (!k.is_generic()) return &k;
  // A generic kernel launches the overload of the arguments' types.
  if (args.size() != k.adj().args.size()) {
    throw RuntimeFailure("Invalid number of arguments for kernel " + k.key());
  }
  std::vector<std::string> types;
  for (size_t i = 0; i < args.size(); ++i) {
    const py::handle v = args[i];
    // Here plain numbers take the concrete kernel types, unlike to_value, which tags them "int"
    // and "float". bool again comes before int, of which it is a subclass.
    if (PyBool_Check(v.ptr())) {
      types.push_back("bool");
    } else if (PyLong_Check(v.ptr())) {
      types.push_back("int32");
    } else if (PyFloat_Check(v.ptr())) {
      types.push_back("float32");
    } else if (py::hasattr(v, "dtype") && py::hasattr(v, "ndim")) {
      // The family is told by the class name, and the text is put together exactly as type_name
      // writes it, so that both spellings can be compared as strings.
      const std::string cls = py::type::handle_of(v).attr("__name__").cast<std::string>();
      types.push_back(
          std::string(cls.find("indexed") != std::string::npos ? "indexedarray" : "array") +
          "(ndim=" + py::str(v.attr("ndim")).cast<std::string>() +
          ", dtype=" + type_name(v.attr("dtype")) + ")");
    } else {
      types.push_back(type_name(py::type::handle_of(v)));
    }
    // Checked argument by argument against the declared template, so the error can name the
    // parameter that does not fit before an overload is requested.
    if (!type_matches_template(types.back(), k.adj().args[i].type)) {
      throw WrongType("Error launching kernel '" + k.key() +
                      "': Unable to infer the type of argument '" + k.adj().args[i].name +
                      "' for value of type " + types.back());
    }
  }
  return k.add_overload(types);
}

namespace {

// The builder of one module variant, with the Python side of a function's build (its
// result-type rule) run before the builder records the function.
void bind_module_builder(py::module_& m) {
  // Lets Python code catch the C++ codegen error under the class that ruzu._src.codegen defines.
  yarvel::python::map_error<CodegenTypeError>(
      py::module_::import("ruzu._src.codegen").attr("RuzuCodegenTypeError").ptr());
  // Dynamic attributes are needed because Python code sets values such as metal_skipped and
  // metal_cuda_native on the builder, and _metal_unsupported_reason reads them back.
  py::class_<ModuleBuilder>(m, "ModuleBuilder", py::dynamic_attr())
      .def(py::init([](KernelModule& module, const py::dict& options, const ModuleHasher* hasher,
                       const std::string& device, const std::optional<std::string>& target) {
             // Options are converted once, at construction, so later changes to the Python
             // dictionary do not reach the builder. A hasher of None arrives as a null pointer.
             std::map<std::string, OptionValue> values;
             for (const auto& [k, v] : options) values[k.cast<std::string>()] = to_option(v);
             return std::make_unique<ModuleBuilder>(module, std::move(values), hasher, device,
                                                    target);
           }),
           py::arg("module"), py::arg("options"), py::arg("hasher") = py::none(),
           py::arg("device") = "cpu", py::kw_only(), py::arg("target") = py::none(),
           py::keep_alive<1, 2>())
      .def_property_readonly("module", &ModuleBuilder::module, py::return_value_policy::reference)
      .def_property_readonly("options",
                             [](const ModuleBuilder& b) { return options_dict(b.options()); })
      .def_property_readonly("device", &ModuleBuilder::device)
      .def_property_readonly("target", &ModuleBuilder::target)
      .def_property_readonly("kernels",
                             [](const ModuleBuilder& b) {
                               py::list out;
                               for (KernelDecl* k : b.kernels()) {
                                 out.append(py::cast(k, py::return_value_policy::reference));
                               }
                               return out;
                             })
      .def_property_readonly(
          "functions",
          [](const ModuleBuilder& b) {
            py::dict out;
            // A dictionary with None values serves as an ordered set: membership tests are quick
            // and iteration follows the builder's order.
            for (const Function* f : b.functions()) {
              out[py::cast(const_cast<Function*>(f), py::return_value_policy::reference)] =
                  py::none();
            }
            return out;
          })
      .def("build_kernel", &ModuleBuilder::build_kernel, py::arg("kernel"))
      .def(
          "build_function",
          [](const py::object& self, const py::object& func) {
            ModuleBuilder& b = self.cast<ModuleBuilder&>();
            const Function& f = func.cast<const Function&>();
            const auto& built = b.functions();
            // A function that is already recorded is left alone, so its Python build step does not
            // run twice for one builder.
            if (std::find(built.begin(), built.end(), &f) != built.end()) return;
            // Must come before build_function: it gives the function its result-type rule, which
            // has to be in place when the builder records the function.
            func.attr("build")(self);
            b.build_function(f);
          },
          py::arg("func"))
      .def_static("_kernel_has_invalid_return_annotation",
                  &ModuleBuilder::kernel_has_invalid_return_annotation, py::arg("kernel"))
      .def_static("_kernel_has_value_return", &ModuleBuilder::kernel_has_value_return,
                  py::arg("kernel"))
      .def("codegen", &ModuleBuilder::codegen, py::arg("device"))
      .def(
          "_codegen_functions",
          [](const ModuleBuilder& b, const py::object&, const std::string& device, bool, bool) {
            b.codegen_functions(device);
          },
          py::arg("functions"), py::arg("device"), py::arg("forward_only") = false,
          py::arg("reverse_only") = false)
      .def(
          "_metal_unsupported_reason",
          [](const py::object& self, const std::string& source) {
            // metal_skipped has to exist on the builder by now, or the attribute lookup raises.
            // metal_cuda_native may be missing and then counts as empty.
            std::vector<std::string> skipped;
            for (const py::handle name : self.attr("metal_skipped")) {
              skipped.push_back(name.cast<std::string>());
            }
            const py::object cuda_native = py::getattr(self, "metal_cuda_native", py::tuple());
            return metal_unsupported_reason(source, skipped, [&](const std::string& name) {
              return cuda_native.contains(py::str(name));
            });
          },
          py::arg("source"));
}

}  // namespace

void bind_kernel_model(py::module_& m) {
  // Installed before the classes and decorators are bound, so nothing can be declared or hashed
  // from Python without the hooks.
  set_hashing_hooks(interpreter_hashing_hooks());
  // The nodelete holder leaves the records to C++: when a Python wrapper goes away, the record
  // stays. Dynamic attributes are needed by copy_metadata and for value_func.
  py::class_<Function, std::unique_ptr<Function, py::nodelete>>(
      m, "Function", py::dynamic_attr(),
      "Represents a Ruzu function decorated with :func:`@rz.func <ruzu.func>`.\n\nFunctions can be "
      "called from kernels or other Ruzu functions.")
      .def_property_readonly("key", &Function::key)
      .def_property_readonly("namespace", [](const Function& f) { return f.spec().namespace_name; })
      .def_property_readonly("func", [](const Function& f) { return body_of(f); })
      .def_property_readonly("input_types",
                             [](const Function& f) {
                               py::dict d;
                               for (const Param& p : f.input_types()) d[py::str(p.name)] = p.type;
                               return d;
                             })
      .def_property_readonly("value_types", &Function::value_types)
      .def_property_readonly("native_func", &Function::native_func)
      .def_property_readonly("mangled_name", &Function::mangled_name)
      .def_property_readonly("export", [](const Function& f) { return f.spec().exported; })
      .def_property_readonly("variadic", [](const Function& f) { return f.spec().variadic; })
      .def_property_readonly("generic", [](const Function& f) { return f.spec().generic; })
      .def_property_readonly("group", [](const Function& f) { return f.spec().group; })
      .def_property_readonly("hidden", [](const Function& f) { return f.spec().hidden; })
      .def_property_readonly("native_snippet",
                             [](const Function& f) { return f.spec().native_snippet; })
      .def_property_readonly("adj_native_snippet",
                             [](const Function& f) { return f.spec().adj_native_snippet; })
      .def_property_readonly("replay_snippet",
                             [](const Function& f) { return f.spec().replay_snippet; })
      .def_property_readonly("template_scalar_default", &Function::template_scalar_default)
      .def_property_readonly("generic_parent", &Function::generic_parent,
                             py::return_value_policy::reference)
      .def_property_readonly("custom_grad_func", &Function::custom_grad_func,
                             py::return_value_policy::reference)
      .def_property_readonly("custom_replay_func", &Function::custom_replay_func,
                             py::return_value_policy::reference)
      .def_property_readonly("overloads", &Function::overloads, py::return_value_policy::reference)
      .def_property_readonly(
          "user_overloads",
          [](const Function& f) { return records_by_name(f.user_overloads(), itself<Function>); })
      .def_property_readonly(
          "user_templates",
          [](const Function& f) { return records_by_name(f.user_templates(), itself<Function>); })
      .def("add_overload", &Function::add_overload, py::arg("f"))
      .def(
          "get_overload",
          [](const Function& f, const py::sequence& arg_types, const py::object& kwarg_types) {
            // Types are reduced to their spelled names. Keyword types follow the positional ones
            // in dictionary order and their names are dropped, as in call_function.
            std::vector<std::string> names;
            for (const py::handle t : arg_types) names.push_back(type_name(t));
            if (!kwarg_types.is_none()) {
              for (const auto& [k, t] : kwarg_types.cast<py::dict>()) names.push_back(type_name(t));
            }
            return f.get_overload(names);
          },
          py::arg("arg_types"), py::arg("kwarg_types") = py::none(),
          py::return_value_policy::reference)
      .def("is_builtin", &Function::is_builtin)
      .def("is_simple", &Function::is_simple)
      .def("mangle",
           [](const Function& f, const py::args& template_args) {
             std::vector<std::string> names;
             for (const py::handle t : template_args) names.push_back(type_name(t));
             return f.mangle(names);
           })
      .def("__call__", &call_function, "Call this function from the CPython interpreter.")
      .def(
          "build",
          [](const py::object& self, const py::object&, const py::object&) {
            // Nothing is generated: the code record was made when the function was declared. A
            // function without a result-type rule gets one from the record's results.
            if (py::bool_(py::getattr(self, "value_func", py::none()))) return;
            const Function& f = self.cast<const Function&>();
            // The rule ignores the call's argument types and reports the recorded results: None
            // without results, one name for a single result, a list for several. It captures the
            // record by reference, which works because Python does not delete records.
            self.attr("value_func") = py::cpp_function(
                [&f](const py::object&, const py::object&) -> py::object {
                  const std::vector<std::string>& results = f.value_types();
                  if (results.empty()) return py::none();
                  if (results.size() == 1) return py::str(results.front());
                  return py::cast(results);
                },
                py::arg("arg_types"), py::arg("arg_values"));
          },
          py::arg("builder"), py::arg("default_builder_options") = py::none())
      .def("__repr__", &Function::repr);

  m.def("get_builtin_function", &get_builtin_function, py::arg("key"),
        py::return_value_policy::reference);
  m.def("_builtin_functions",
        [] { return records_by_name(builtin_functions(), itself<Function>); });
  m.def(
      "add_builtin",
      [](const std::string& key, const py::object& input_types, const py::object& value_type,
         const std::string& doc, const std::string& group, bool hidden, bool exported,
         bool variadic, bool is_differentiable, const std::optional<std::string>& native_func) {
        FunctionSpec spec;
        spec.key = key;
        if (!input_types.is_none()) {
          for (const auto& [name, t] : input_types.cast<py::dict>()) {
            // Spelled names go through type_to_ruzu, the same conversion to_value uses for types
            // passed as arguments, so that declared and actual types share one form.
            spec.inputs.push_back({name.cast<std::string>(), type_to_ruzu(type_name(t))});
          }
        }
        if (!value_type.is_none()) spec.results.push_back(type_to_ruzu(type_name(value_type)));
        spec.doc = doc;
        spec.group = group;
        spec.hidden = hidden;
        spec.exported = exported;
        spec.variadic = variadic;
        spec.is_differentiable = is_differentiable;
        spec.native_func = native_func;
        // Asked before add_builtin, since afterwards the key is present in any case. A further
        // overload of an existing key is thus not new and leaves the package attribute alone.
        const bool is_new = builtin_functions().count(key) == 0;
        Function* f = add_builtin(std::move(spec));
        if (is_new && exported) {
          // A new exported built-in becomes an attribute of the ruzu package.
          const py::object package = py::module_::import("ruzu");
          if (py::hasattr(package, key.c_str())) {
            const py::object existing = package.attr(key.c_str());
            // A name already in the package may be replaced only if it is the placeholder that
            // typing.overload leaves behind, whose __name__ is "_overload_dummy". An object with
            // another name, or without one, is an error.
            if (py::getattr(existing, "__name__", py::none()).is(py::none()) ||
                py::str(existing.attr("__name__")).cast<std::string>() != "_overload_dummy") {
              throw RuntimeFailure("Trying to register builtin function '" + key +
                                   "' that would overwrite existing object.");
            }
          }
          package.attr(key.c_str()) = py::cast(f, py::return_value_policy::reference);
        }
        return f;
      },
      py::arg("key"), py::arg("input_types") = py::none(), py::arg("value_type") = py::none(),
      py::kw_only(), py::arg("doc") = "", py::arg("group") = "Other", py::arg("hidden") = false,
      py::arg("export") = true, py::arg("variadic") = false, py::arg("is_differentiable") = true,
      py::arg("native_func") = py::none(), py::return_value_policy::reference);
  m.def(
      "register_api_function",
      [](Function& function, const std::optional<std::string>& group, bool hidden,
         const std::optional<std::string>& module, std::optional<bool> python_callable,
         std::optional<bool> differentiable) {
        register_api_function(function, group, hidden, module, python_callable, differentiable);
      },
      py::arg("function"), py::arg("group") = py::none(), py::arg("hidden") = false, py::kw_only(),
      py::arg("module") = py::none(), py::arg("python_callable") = py::none(),
      py::arg("differentiable") = py::none());
  m.def("_api_functions", [] {
    py::dict d;
    const py::object record =
        py::module_::import("collections")
            .attr("namedtuple")("ApiFunctionRegistration",
                                std::vector<std::string>{"public_name", "function", "module",
                                                         "python_callable", "differentiable"});
    for (const auto& [k, r] : api_functions()) {
      d[py::str(k)] =
          record(r.public_name, py::cast(r.function, py::return_value_policy::reference), r.module,
                 r.python_callable, r.differentiable);
    }
    return d;
  });

  m.def(
      "func",
      [](const py::object& f, const std::optional<std::string>& name, const py::object& module,
         const py::object& inline_) -> py::object {
        // Three states: inline=None leaves the hint unset, True asks for "forceinline" and False
        // for "noinline".
        std::optional<std::string> hint;
        if (!inline_.is_none()) hint = inline_.cast<bool>() ? "forceinline" : "noinline";
        // Used with parentheses, as in func(name="f"), there is no function yet, so a decorator is
        // returned that remembers the options. Used bare, the function is declared at once.
        if (f.is_none()) {
          return py::cpp_function([name, module, hint](const py::object& g) {
            return declare_function(g, name, module, hint, {});
          });
        }
        return declare_function(f, name, module, hint, {});
      },
      py::arg("f") = py::none(), py::kw_only(), py::arg("name") = py::none(),
      py::arg("module") = py::none(), py::arg("inline") = py::none());
  m.def(
      "func_native",
      [](const std::string& snippet, const std::optional<std::string>& adj_snippet,
         const std::optional<std::string>& replay_snippet) {
        // The snippets are captured by value, because the decorator runs after this call has
        // returned.
        return py::cpp_function([snippet, adj_snippet, replay_snippet](const py::object& f) {
          FunctionSpec extra;
          extra.native_snippet = snippet;
          extra.adj_native_snippet = adj_snippet;
          extra.replay_snippet = replay_snippet;
          py::object out = declare_function(f, std::nullopt, py::none(), std::nullopt, extra);
          return out;
        });
      },
      py::arg("snippet"), py::arg("adj_snippet") = py::none(),
      py::arg("replay_snippet") = py::none());
  // Hand-written gradient and replay functions of an overload.
  auto companion_spec = [](const py::object& g) {
    FunctionSpec spec;
    spec.inputs =
        annotations_of(g, false).params;  // unannotated ones refused after the forward's checks
    spec.host_body = hold(g);
    return spec;
  };
  using Attach = void (*)(Function&, FunctionSpec, const std::string&);
  // One loop binds both decorators, since they differ only in the function that attaches the
  // record. The forward record is captured by reference, which holds because records are not
  // deleted from Python. The decorated function is returned unchanged, so its name stays an
  // ordinary Python function and is not registered as a kernel function.
  for (const auto& [name, attach] :
       {std::pair<const char*, Attach>{"func_grad", &add_custom_grad},
        std::pair<const char*, Attach>{"func_replay", &add_custom_replay}}) {
    m.def(
        name,
        [companion_spec, attach = attach](Function& forward) {
          return py::cpp_function([&forward, companion_spec, attach](const py::object& g) {
            attach(forward, companion_spec(g), g.attr("__qualname__").cast<std::string>());
            return g;
          });
        },
        py::arg("forward_fn"));
  }

  // Modules are owned by C++ like the function records, so the wrapper does not delete them.
  py::class_<KernelModule, std::unique_ptr<KernelModule, py::nodelete>>(m, "Module")
      .def_property_readonly("name", &KernelModule::name)
      .def_property_readonly("options",
                             [](const KernelModule& km) { return options_dict(km.options()); })
      .def_property_readonly("kernels",
                             [](const KernelModule& km) {
                               py::dict d;
                               for (KernelDecl* k : km.kernels())
                                 d[py::str(k->key())] =
                                     py::cast(k, py::return_value_policy::reference);
                               return d;
                             })
      .def_property_readonly(
          "functions",
          [](const KernelModule& km) { return records_by_name(km.functions(), itself<Function>); })
      .def_property_readonly("structs",
                             [](const KernelModule& km) {
                               py::list l;
                               // Only the keys are listed; the stored struct declarations stay on
                               // the C++ side.
                               for (const auto& [k, s] : km.structs()) l.append(k);
                               return l;
                             })
      .def(
          "get_module_hash",
          [](KernelModule& km, std::optional<int64_t> block_dim) {
            // The digest is copied into a bytes object, so the caller may keep it after the module
            // changes.
            const ContentHash h = km.get_module_hash(block_dim);
            return py::bytes(reinterpret_cast<const char*>(h.data()), h.size());
          },
          py::arg("block_dim") = py::none())
      .def(
          "load",
          [](KernelModule& km, const py::object& device, std::optional<int64_t> block_dim) {
            return km.load(resolve_device(device), block_dim);
          },
          py::arg("device"), py::arg("block_dim") = py::none())
      .def_property_readonly("references",
                             [](const KernelModule& km) { return modules_set(km.references()); })
      .def_property_readonly("dependents",
                             [](const KernelModule& km) { return modules_set(km.dependents()); })
      .def(
          "resolve_options",
          [](const KernelModule& km, const py::object& config, std::optional<int64_t> block_dim) {
            // The settings are read from the config passed in at this moment, so the result
            // reflects its current values and not those at declaration.
            return options_dict(km.resolve_options(build_settings_of(config), block_dim));
          },
          py::arg("config"), py::arg("block_dim") = py::none())
      .def("_detach_references", &KernelModule::detach_references)
      .def("unload", &KernelModule::unload)
      .def("get_module_identifier", &KernelModule::get_module_identifier,
           py::arg("block_dim") = py::none())
      .def("_set_strip_hash", &KernelModule::set_strip_hash, py::arg("strip_hash"))
      .def("__repr__", [](const KernelModule& km) { return "<Module " + km.name() + ">"; });
  // The hashing of code records' constants and built-ins, for callers that compose hashes.
  py::class_<ModuleHasher, std::unique_ptr<ModuleHasher, py::nodelete>>(m, "ModuleHasher")
      .def_static(
          "get_constant_bytes",
          [](const py::handle& value) { return py::bytes(constant_bytes_of(value)); },
          py::arg("value"))
      .def_static(
          "hash_builtin_function",
          [](const Function& f) {
            const ContentHash h = ModuleHasher::hash_builtin_function(f);
            return py::bytes(reinterpret_cast<const char*>(h.data()), h.size());
          },
          py::arg("func"));
  m.def(
      "_sync_build_setting",
      [](const std::string& name, const py::handle& value) {
        // Names that are not build settings are ignored without an error, so the Python side can
        // pass on an assignment without checking the name first.
        if (!config::is_build_setting(name)) return;
        config::set_build_setting(name, to_option(value));
      },
      py::arg("name"), py::arg("value"),
      "Stores an assignment to ruzu.config where C++ reads the settings module options use.");
  m.def(
      "get_module", [](const std::string& name) -> KernelModule& { return get_module(name); },
      py::arg("name"), py::return_value_policy::reference);
  m.def(
      "set_module_options",
      [](const py::dict& options, const py::object& module) {
        // Without a module argument, the calling Python frame decides: its __name__ global names
        // the module. This works because C++ code adds no frame of its own. A string is a module
        // name, and anything else has to be a module object.
        KernelModule& km = module.is_none() ? get_module(py::module_::import("sys")
                                                             .attr("_getframe")(0)
                                                             .attr("f_globals")["__name__"]
                                                             .cast<std::string>())
                                            : (py::isinstance<py::str>(module)
                                                   ? get_module(module.cast<std::string>())
                                                   : module.cast<KernelModule&>());
        std::map<std::string, OptionValue> values;
        for (const auto& [k, v] : options) {
          const std::string key = k.cast<std::string>();
          // Build options are a structured object and not a plain option value, so they take their
          // own path to the module. With None the key stays in the ordinary options.
          if (key == "extra_build_options" && !v.is_none()) {
            km.set_build_options(v.cast<ModuleBuildOptions>());
            continue;
          }
          values[key] = to_option(v);
        }
        // When build options were the sole entry there is nothing left to set, and set_options is
        // not called.
        if (!values.empty()) km.set_options(values, "");
      },
      py::arg("options"), py::arg("module") = py::none());

  // Declared kernels belong to C++ as well. Dynamic attributes let copy_metadata put the name and
  // docstring of the Python function on the wrapper.
  py::class_<KernelDecl, std::unique_ptr<KernelDecl, py::nodelete>>(m, "DeclaredKernel",
                                                                    py::dynamic_attr())
      .def_property_readonly("key", &KernelDecl::key)
      .def_property_readonly("module", &KernelDecl::module, py::return_value_policy::reference)
      .def_property_readonly("options",
                             [](const KernelDecl& k) { return options_dict(k.options()); })
      .def_property_readonly("is_generic", &KernelDecl::is_generic)
      .def_property_readonly("sig", &KernelDecl::sig)
      .def_property_readonly("arg_indices", &KernelDecl::arg_indices)
      .def_property_readonly("uses_ruzu_entry_point_abi", &KernelDecl::uses_ruzu_entry_point_abi)
      .def_property_readonly("return_annotation", &KernelDecl::return_annotation)
      .def_property_readonly("generic_parent", &KernelDecl::generic_parent,
                             py::return_value_policy::reference)
      .def_property_readonly("overloads",
                             [](const KernelDecl& k) {
                               return records_by_name(k.overloads(),
                                                      [](const auto& o) { return o.get(); });
                             })
      .def_property(
          "hash",
          [](const KernelDecl& k) -> py::object {
            if (!k.hash()) return py::none();
            return py::bytes(reinterpret_cast<const char*>(k.hash()->data()), k.hash()->size());
          },
          [](KernelDecl& k, const py::object& value) {
            if (value.is_none()) return k.set_hash(std::nullopt);
            const std::string bytes = value.cast<std::string>();
            // The fixed length is checked before the copy, which reads exactly 32 bytes. None
            // clears the stored hash instead.
            if (bytes.size() != 32) throw InvalidValue("A kernel hash is 32 bytes");
            ContentHash h{};
            std::memcpy(h.data(), bytes.data(), 32);
            k.set_hash(h);
          })
      .def(
          "get_mangled_name",
          [](KernelDecl& k, const py::object& kernel_hash) {
            if (kernel_hash.is_none()) return k.get_mangled_name();
            const std::string bytes = kernel_hash.cast<std::string>();
            ContentHash h{};
            // A shorter hash is padded with zero bytes and a longer one is cut: 4 bytes fill the
            // first 4 places and leave 28 zeros. The setter of hash, by contrast, insists on 32
            // bytes.
            std::memcpy(h.data(), bytes.data(), std::min<size_t>(bytes.size(), 32));
            return k.get_mangled_name(h);
          },
          py::kw_only(), py::arg("kernel_hash") = py::none())
      .def(
          "add_overload",
          [](KernelDecl& k, const py::sequence& arg_types) {
            std::vector<std::string> names;
            for (const py::handle t : arg_types) names.push_back(type_name(t));
            return k.add_overload(names);
          },
          py::arg("arg_types"), py::return_value_policy::reference)
      .def(
          "get_overload",
          [](const KernelDecl& k, const py::sequence& arg_types) {
            std::vector<std::string> names;
            for (const py::handle t : arg_types) names.push_back(type_name(t));
            return k.get_overload(names);
          },
          py::arg("arg_types"), py::return_value_policy::reference)
      .def("precompiled_variant", &KernelDecl::precompiled_variant,
           py::return_value_policy::reference)
      .def("__call__",
           [](const KernelDecl&, const py::args&, const py::kwargs&) {
             throw NotSupported(
                 "Kernel.__call__() is not implemented, please use rz.launch() instead");
           })
      .def("__repr__", [](const KernelDecl& k) { return "<Kernel " + k.key() + ">"; });

  m.def(
      "kernel",
      [](const py::object& f, const py::object& name, const py::object& enable_backward,
         const py::object& launch_bounds, const py::object& cuda_max_registers,
         const py::object& enable_cuda_smem_spilling, const py::object& cluster_dim,
         const py::object& module, const py::object& module_options,
         const py::object& entry_point_abi, const py::object& grid_stride) -> py::object {
        // Captures the arguments by value, because in the form with parentheses it runs after this
        // call has returned. Each use builds fresh options, so one decorator can serve several
        // functions.
        auto apply = [=](const py::object& g) -> py::object {
          KernelDeclOptions o;
          if (!name.is_none()) {
            if (!py::isinstance<py::str>(name)) {
              throw WrongType("name must be a str, got " +
                              py::str(py::type::handle_of(name)).cast<std::string>());
            }
            o.name = name.cast<std::string>();
          }
          o.enable_backward = to_option(enable_backward);
          o.launch_bounds = to_option(launch_bounds);
          o.cuda_max_registers = to_option(cuda_max_registers);
          o.enable_cuda_smem_spilling = to_option(enable_cuda_smem_spilling);
          o.cluster_dim = to_option(cluster_dim);
          o.entry_point_abi = to_option(entry_point_abi);
          o.grid_stride = to_option(grid_stride);
          // Four cases: no module means the host module of the function, with the reload check;
          // the string "unique" is reserved for a module of the kernel's own; another string names
          // a module; anything else must be a module object.
          if (module.is_none()) {
            o.module.kind = ModuleChoice::Kind::Given;
            o.module.given = &declaring_module(g);
          } else if (py::isinstance<py::str>(module) && module.cast<std::string>() == "unique") {
            o.module.kind = ModuleChoice::Kind::Unique;
          } else if (py::isinstance<py::str>(module)) {
            o.module.kind = ModuleChoice::Kind::Named;
            o.module.name = module.cast<std::string>();
          } else {
            o.module.kind = ModuleChoice::Kind::Given;
            o.module.given = &module.cast<KernelModule&>();
          }
          const std::string func_name = g.attr("__name__").cast<std::string>();
          if (!module_options.is_none()) {
            // Checked here because the error should name the decorated function, which is known
            // only once the decorator is applied.
            if (!py::isinstance<py::dict>(module_options)) {
              throw WrongType(
                  "@rz.kernel for '" + func_name + "': module_options must be a dict, got " +
                  py::type::handle_of(module_options).attr("__name__").cast<std::string>() + ".");
            }
            std::map<std::string, OptionValue> values;
            for (const auto& [k, v] : module_options.cast<py::dict>())
              values[k.cast<std::string>()] = to_option(v);
            o.module_options = values;
          }
          // adjoint_of runs with its default, so a kernel parameter without an annotation is
          // refused before declare_kernel is reached.
          KernelDecl& k = declare_kernel(func_name, g.attr("__qualname__").cast<std::string>(),
                                         adjoint_of(g), o);
          py::object out = py::cast(&k, py::return_value_policy::reference);
          copy_metadata(out, g);
          return out;
        };
        // Without a function this was a call with options, and the returned decorator applies them
        // to the function it receives.
        if (f.is_none()) {
          return py::cpp_function([apply](const py::object& g, const py::args&, const py::kwargs&) {
            return apply(g);
          });
        }
        return apply(f);
      },
      py::arg("f") = py::none(), py::kw_only(), py::arg("name") = py::none(),
      py::arg("enable_backward") = py::none(), py::arg("launch_bounds") = py::none(),
      py::arg("cuda_max_registers") = py::none(), py::arg("enable_cuda_smem_spilling") = py::none(),
      py::arg("cluster_dim") = py::none(), py::arg("module") = py::none(),
      py::arg("module_options") = py::none(), py::arg("entry_point_abi") = py::none(),
      py::arg("grid_stride") = py::none());
  m.def(
      "overload",
      [](const py::object& kernel, const py::object& arg_types) -> py::object {
        if (py::isinstance<KernelDecl>(kernel)) {
          KernelDecl& k = kernel_of(kernel);
          if (!k.is_generic()) {
            throw RuntimeFailure("rz.overload() is only applicable to generic kernels");
          }
          // Sized to the declared arguments for the dictionary form, which fills it by position.
          // The list form clears it and takes its own length.
          std::vector<std::string> names(k.adj().args.size());
          if (py::isinstance<py::dict>(arg_types)) {
            const auto indices = k.arg_indices();
            // Starts from the declared types and replaces those named in the dictionary. For a
            // kernel with x: Any and s: Float, {"s": float} changes the second entry to "float32"
            // and leaves the first at "Any".
            for (size_t i = 0; i < names.size(); ++i) names[i] = k.adj().args[i].type;
            for (const auto& [n, t] : arg_types.cast<py::dict>()) {
              const auto at = indices.find(n.cast<std::string>());
              if (at == indices.end()) {
                throw RuntimeFailure("Invalid argument name '" + n.cast<std::string>() +
                                     "' for kernel " + k.key());
              }
              names[static_cast<size_t>(at->second)] = type_name(t);
            }
          } else if (py::isinstance<py::list>(arg_types) || py::isinstance<py::tuple>(arg_types)) {
            names.clear();
            for (const py::handle t : arg_types) names.push_back(type_name(t));
          } else {
            throw RuntimeFailure("rz.overload() argument types must be given as a list or dict");
          }
          return py::cast(k.add_overload(names), py::return_value_policy::reference);
        }
        // A plain function here means that overload was used as a decorator on a stub.
        if (PyFunction_Check(kernel.ptr())) {
          // The stub form: the stub names the generic kernel and carries the concrete types.
          KernelModule& km = get_module(kernel.attr("__module__").cast<std::string>());
          // The kernel is searched by the qualified name of the stub, in the module named like the
          // stub's host module. The generic kernel therefore has to be declared there first, under
          // the same key.
          KernelDecl* k = km.find_kernel(kernel.attr("__qualname__").cast<std::string>());
          if (k == nullptr) {
            throw RuntimeFailure("Failed to find a kernel named '" +
                                 kernel.attr("__name__").cast<std::string>() + "' in module " +
                                 km.name());
          }
          std::vector<std::string> names;
          // Each parameter of the stub needs an annotation, since a concrete overload cannot be
          // formed from a missing type. The overload is returned, so the name of the stub ends up
          // bound to it.
          for (const Param& p : annotations_of(kernel, true).params) names.push_back(p.type);
          return py::cast(k->add_overload(names), py::return_value_policy::reference);
        }
        throw RuntimeFailure("rz.overload() called with invalid argument!");
      },
      py::arg("kernel"), py::arg("arg_types") = py::none());
  m.def(
      "struct",
      [](const py::object& c, const py::object& module) {
        // The Python helper builds the struct type with its ctypes layout; the rest copies key,
        // size, alignment and fields from it, so that the C++ declaration agrees with the layout
        // used on the Python side.
        const py::object s = py::module_::import("ruzu._src.codegen").attr("struct")(c);
        StructDecl decl;
        decl.key = s.attr("key").cast<std::string>();
        const py::object ctypes = py::module_::import("ctypes");
        decl.size = ctypes.attr("sizeof")(s.attr("ctype")).cast<int32_t>();
        decl.alignment = ctypes.attr("alignment")(s.attr("ctype")).cast<int32_t>();
        for (const auto& [n, t] : s.attr("fields").cast<py::dict>()) {
          // s.get_type() is the class of struct types, so a field that is itself a struct is
          // recorded by its key and others by their spelled type.
          decl.fields.push_back({n.cast<std::string>(), py::isinstance(t, s.get_type())
                                                            ? t.attr("key").cast<std::string>()
                                                            : type_name(t)});
        }
        KernelModule& km =
            module.is_none() ? declaring_module(c) : get_module(module_name_of(c, module));
        km.register_struct(std::move(decl));
        const ContentHash digest = struct_hash_of(s);
        // Stored on the struct type itself, where Python code can read the digest without
        // computing it again.
        s.attr("hash") = py::bytes(reinterpret_cast<const char*>(digest.data()), digest.size());
        return s;
      },
      py::arg("c"), py::kw_only(), py::arg("module") = py::none());
  m.def(
      "grad",
      [](const py::object& f) -> py::object {
        throw NotSupported("rz.grad(" +
                           py::str(py::getattr(f, "key", py::str(""))).cast<std::string>() +
                           ") needs generated adjoint code; This Yarvel app requires a precompiled "
                           "kernel variant.");
      },
      py::arg("f"));

  py::class_<ModuleBuildOptions>(m, "ModuleBuildOptions")
      .def(py::init([](const py::object& cuda_dirs, const py::object& cpu_dirs,
                       const py::object& cuda_preamble, const py::object& cpu_preamble,
                       const py::object& deps) {
             // fspath accepts both strings and path objects, so either may be listed. None gives
             // an empty list.
             auto paths = [](const py::object& list) {
               std::vector<std::string> out;
               if (list.is_none()) return out;
               const py::object fspath = py::module_::import("os").attr("fspath");
               for (const py::handle p : list)
                 out.push_back(py::str(fspath(p)).cast<std::string>());
               return out;
             };
             auto preamble = [](const py::object& v, const char* name) {
               if (!py::isinstance<py::str>(v)) {
                 throw WrongType(std::string(name) + " must be a str, got " +
                                 py::type::handle_of(v).attr("__name__").cast<std::string>());
               }
               return v.cast<std::string>();
             };
             // Both preambles are checked before the options are built, and the error names the
             // keyword that was wrong.
             const std::string cuda = preamble(cuda_preamble, "extra_cuda_preamble");
             const std::string cpu = preamble(cpu_preamble, "extra_cpu_preamble");
             return ModuleBuildOptions{paths(cuda_dirs), paths(cpu_dirs), cuda, cpu, paths(deps)};
           }),
           py::kw_only(), py::arg("extra_cuda_include_dirs") = py::none(),
           py::arg("extra_cpu_include_dirs") = py::none(), py::arg("extra_cuda_preamble") = "",
           py::arg("extra_cpu_preamble") = "", py::arg("extra_build_dependencies") = py::none())
      .def_readwrite("extra_cuda_include_dirs", &ModuleBuildOptions::extra_cuda_include_dirs)
      .def_readwrite("extra_cpu_include_dirs", &ModuleBuildOptions::extra_cpu_include_dirs)
      .def_readwrite("extra_cuda_preamble", &ModuleBuildOptions::extra_cuda_preamble)
      .def_readwrite("extra_cpu_preamble", &ModuleBuildOptions::extra_cpu_preamble)
      .def_readwrite("extra_build_dependencies", &ModuleBuildOptions::extra_build_dependencies)
      .def("merged", [](const ModuleBuildOptions& self, const py::args& others) {
        std::vector<const ModuleBuildOptions*> list;
        for (const py::handle o : others) {
          if (!py::isinstance<ModuleBuildOptions>(o)) {
            throw WrongType("others must contain ModuleBuildOptions instances, got " +
                            py::type::handle_of(o).attr("__name__").cast<std::string>());
          }
          // The pointers lead into objects that the argument tuple keeps alive for the length of
          // this call, which is as long as they are needed.
          list.push_back(&o.cast<const ModuleBuildOptions&>());
        }
        return self.merged(list);
      });
  m.def("_normalize_extra_preamble", &normalize_extra_preamble, py::arg("preamble"));
  m.def("native_headers_digest", [] {
    const auto& d = native_headers_digest();
    return py::bytes(reinterpret_cast<const char*>(d.data()), d.size());
  });

  m.attr("_MAX_CLUSTER_SIZE") = kMaxClusterSize;
  // The caller's own object is returned and the outcome of normalize_cluster_dim is not passed on,
  // so from Python this serves to find out whether the value is accepted. The two functions after
  // it follow the same pattern.
  m.def(
      "_normalize_cluster_dim",
      [](const py::object& v) {
        normalize_cluster_dim(to_option(v));
        return v;
      },
      py::arg("value"));
  m.def(
      "_normalize_cuda_max_registers",
      [](const py::object& v) {
        normalize_cuda_max_registers(to_option(v));
        return v;
      },
      py::arg("value"));
  m.def(
      "_normalize_enable_cuda_smem_spilling",
      [](const py::object& v) {
        normalize_enable_cuda_smem_spilling(to_option(v));
        return v;
      },
      py::arg("value"));
  m.def("_cluster_dim_target_status", &cluster_dim_target_status, py::arg("device_arch"),
        py::arg("compile_arch"));
  m.def("_validate_cluster_launch", &validate_cluster_launch, py::arg("cluster_dim"),
        py::arg("dim"), py::arg("block_dim"), py::arg("max_blocks"));
  m.def("_smem_shortfall_clause", &smem_shortfall_clause, py::arg("block_dim"),
        py::arg("requested"), py::arg("static"), py::arg("device_max"));
  py::class_<KernelHooks>(m, "KernelHooks")
      .def(py::init([](uintptr_t forward, std::optional<uintptr_t> backward, int64_t fs, int64_t bs,
                       int64_t cluster_dim, const py::object&, std::optional<std::string> fshort,
                       std::optional<std::string> bshort, std::optional<std::string> metal) {
             // The values are matched to the fields of KernelHooks by position, so their order
             // here must follow the order of the fields. Entry points arrive as integer addresses,
             // and a backward address of None is stored as a null pointer.
             return KernelHooks{reinterpret_cast<void*>(forward),
                                reinterpret_cast<void*>(backward.value_or(0)),
                                fs,
                                bs,
                                cluster_dim,
                                nullptr,
                                fshort,
                                bshort,
                                metal};
           }),
           py::arg("forward"), py::arg("backward"), py::arg("forward_smem_bytes") = 0,
           py::arg("backward_smem_bytes") = 0, py::arg("cluster_dim") = 1,
           py::arg("det_launch_meta") = py::none(), py::arg("forward_smem_shortfall") = py::none(),
           py::arg("backward_smem_shortfall") = py::none(),
           py::arg("metal_unsupported") = py::none())
      .def_property_readonly(
          "forward", [](const KernelHooks& h) { return reinterpret_cast<uintptr_t>(h.forward); })
      .def_property_readonly("backward",
                             [](const KernelHooks& h) -> py::object {
                               // Restores the None that the constructor turned into a null
                               // pointer.
                               if (h.backward == nullptr) return py::none();
                               return py::int_(reinterpret_cast<uintptr_t>(h.backward));
                             })
      .def_readonly("forward_smem_bytes", &KernelHooks::forward_smem_bytes)
      .def_readonly("backward_smem_bytes", &KernelHooks::backward_smem_bytes)
      .def_readonly("cluster_dim", &KernelHooks::cluster_dim)
      .def_readonly("forward_smem_shortfall", &KernelHooks::forward_smem_shortfall)
      .def_readonly("backward_smem_shortfall", &KernelHooks::backward_smem_shortfall)
      .def_readonly("metal_unsupported", &KernelHooks::metal_unsupported);
  // The catalogue's vector-like types by generic family and parameters, computed once.
  m.def("get_generic_vtypes", [] {
    const py::object types = types_module();
    py::dict typedict;
    for (const py::handle t : types.attr("vector_types")) {
      if (!py::hasattr(t, "_rz_generic_type_str_")) continue;
      // The parameters are turned into text because the keys are sorted below, and parameter
      // tuples can hold classes, which Python cannot order. When two types share a key, the later
      // one replaces the earlier.
      typedict[py::make_tuple(t.attr("_rz_generic_type_str_"),
                              py::str(t.attr("_rz_type_params_")))] = t;
    }
    py::list keys = py::module_::import("builtins").attr("sorted")(typedict);
    py::list out;
    // Sorting makes the order independent of how the catalogue lists its types. It is an order of
    // strings, so a size of 10 would come before 2.
    for (const py::handle k : keys) out.append(typedict[k]);
    return py::tuple(out);
  });
  m.def(
      "get_generic_vtypes_by_params",
      [](const py::iterable& vtypes) {
        py::dict out;
        for (const py::handle t : vtypes) {
          const py::object key = py::make_tuple(t.attr("_rz_generic_type_hint_"),
                                                py::tuple(t.attr("_rz_type_params_")));
          // The first type with a given hint and parameters is kept, so the order of the input
          // decides between duplicates.
          if (!out.contains(key)) out[key] = t;
        }
        return out;
      },
      py::arg("vtypes"));
  // Runs while the module is being set up and calls the two functions just bound, so it has to
  // stay after their definitions. Later lookups use these stored tables.
  m.attr("generic_vtypes") = m.attr("get_generic_vtypes")();
  m.attr("generic_vtypes_by_params") =
      m.attr("get_generic_vtypes_by_params")(m.attr("generic_vtypes"));
  m.def(
      "get_builtin_type",
      [](const py::object& return_type) -> py::object {
        // Scalars and other types that are not composite are returned as they are. For vector-like
        // types, the catalogue class with the same hint and parameters is returned.
        if (!types_module().attr("type_is_composite")(return_type).cast<bool>()) return return_type;
        const py::dict table =
            py::module_::import("ruzu._src.context").attr("generic_vtypes_by_params");
        const py::object key = py::make_tuple(return_type.attr("_rz_generic_type_hint_"),
                                              py::tuple(return_type.attr("_rz_type_params_")));
        // A composite type outside the catalogue, such as one with an unusual size, has no entry
        // and is an error.
        if (!table.contains(key)) throw RuntimeFailure("No match");
        return table[key];
      },
      py::arg("return_type"));
  m.def(
      "bind_precompiled_variant",
      [](const std::string& module, const std::string& mangled_name, const rz::Kernel& kernel) {
        bind_precompiled_variant(module, mangled_name, kernel);
      },
      py::arg("module"), py::arg("mangled_name"), py::arg("kernel"));
  // Comes last because the builder's signatures mention modules, kernels, functions and the
  // hasher, and pybind11 can write their Python names only for classes that are already
  // registered.
  bind_module_builder(m);
}

}  // namespace rz::python
