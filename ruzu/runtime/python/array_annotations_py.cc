// The storage-free array type annotations, the native array families with their tables, and the
// subscripts and code-generation variables of the array classes. They belong to the catalogue of
// ruzu._src.types; they are made here because the array classes they name are made here.
//
// Sections: tables · family rules · annotation classes · array-class members · binding.
#include <string>
#include <vector>

#include "array_operators_py.h"
#include "ruzu/ruzu.h"

namespace py = pybind11;

namespace rz::python {

namespace {

// --- tables --------------------------------------------------------------------------------

// The family classes and tables, fixed once the classes exist.
struct Families {
  // The five classes are set by bind_array_families from the native module; until then these
  // handles are null. `fixed` counts as a family but has no entry in either map below, and several
  // functions use that missing entry to recognise it.
  py::object array, indexed, fabric, indexed_fabric, fixed;
  // Common base of the annotation classes, set before they are made. It marks a value that
  // describes an array without being one.
  py::object annotation_base;
  py::dict annotation_map;  // family class -> annotation class
  py::dict ctype_map;       // family class -> descriptor record type
  std::vector<py::object> all() const { return {array, indexed, fabric, indexed_fabric, fixed}; }
};

// The instance is made on the first call rather than at library load, because its two dictionaries
// are Python objects and need a running interpreter.
Families& families() {
  static auto* f = new Families();  // never destroyed: the classes live for the process
  return *f;
}

py::module_ types() { return py::module_::import("ruzu._src.types"); }
py::object any() { return py::module_::import("typing").attr("Any"); }
std::string text(const py::handle& x) { return py::str(x).cast<std::string>(); }
std::string name_of(const py::handle& cls) { return text(cls.attr("__name__")); }
std::string qualname_of(const py::handle& cls) { return text(cls.attr("__qualname__")); }

PyTypeObject* as_type(const py::handle& cls) { return reinterpret_cast<PyTypeObject*>(cls.ptr()); }
// Walks the type's real inheritance chain, so neither an overridden `__class__` nor a
// `__subclasscheck__` hook can sway it. `base` must be a class, since as_type casts the pointer
// without a check.
bool derives(PyTypeObject* t, const py::handle& base) {
  return PyType_IsSubtype(t, as_type(base)) != 0;
}

// Identity, never equality: a class cannot pose as a family.
bool is_family(const py::handle& cls) {
  for (const py::object& f : families().all())
    if (f.is(cls)) return true;
  return false;
}

// The Python error must be set before the throw: py::error_already_set takes the pending error
// from the interpreter when it is constructed.
[[noreturn]] void raise(PyObject* kind, const std::string& message) {
  PyErr_SetString(kind, message.c_str());
  throw py::error_already_set();
}

// A pybind11 function is a builtin callable, which Python does not bind to an instance on
// attribute access. The wrapper adds that binding, so `self` arrives as the first argument. The
// call returns a new reference, hence the steal.
py::object method(const py::object& f) {
  return py::reinterpret_steal<py::object>(PyInstanceMethod_New(f.ptr()));
}
// Makes the class that is subscripted, which may be a subclass, arrive as the first argument.
py::object class_method(const py::object& f) {
  return py::reinterpret_steal<py::object>(PyClassMethod_New(f.ptr()));
}
py::object property(const py::object& getter) {
  return py::module_::import("builtins").attr("property")(getter);
}

py::object new_var(const char* label, const py::object& type) {
  return py::module_::import("ruzu._src.codegen").attr("Var")(label, type);
}

// --- family rules ----------------------------------------------------------------------------

py::object resolve_array_family(const py::object& value) {
  // Works on the value's real type in three stages: an exact family class returns at once, a type
  // touching only `array` or nothing is settled by one subtype test, and the rest have their whole
  // inheritance order searched. A value without a family gives None; unrelated families raise
  // TypeError.
  const Families& f = families();
  PyTypeObject* t = Py_TYPE(value.ptr());
  const py::handle cls(reinterpret_cast<PyObject*>(t));
  if (is_family(cls)) return py::reinterpret_borrow<py::object>(cls);
  bool other_family = false;
  for (const py::object& base : {f.indexed, f.fabric, f.indexed_fabric, f.fixed, f.annotation_base})
    other_family = other_family || derives(t, base);
  if (!other_family) return derives(t, f.array) ? f.array : py::object(py::none());
  // Candidates are gathered in method resolution order and matched by identity, so mixins and
  // intermediate subclasses are skipped. An annotation instance that has no family ancestor ends
  // with an empty list and so gives None.
  std::vector<py::handle> candidates;
  for (const py::handle c : py::reinterpret_borrow<py::tuple>(t->tp_mro))
    if (is_family(c)) candidates.push_back(c);
  if (candidates.size() >= 2) {
    // Drops each candidate that is a base of another candidate. With candidates D and B where D
    // derives from B, only D stays and the value belongs to D; with two unrelated ones both stay,
    // and the type is refused because it has no single descriptor layout.
    std::vector<py::handle> kept;
    for (const py::handle c : candidates) {
      bool dropped = false;
      for (const py::handle d : candidates)
        dropped = dropped || (!d.is(c) && derives(as_type(d), c));
      if (!dropped) kept.push_back(c);
    }
    if (kept.size() >= 2) {
      std::string list;
      for (const py::handle c : kept) list += (list.empty() ? "rz." : ", rz.") + name_of(c);
      raise(PyExc_TypeError, "Array subclass '" + qualname_of(cls) +
                                 "' derives from unrelated Ruzu array families (" + list +
                                 "); exactly one native array family is required");
    }
    candidates = kept;
  }
  if (candidates.empty()) return py::none();
  return py::reinterpret_borrow<py::object>(candidates.front());
}

py::object normalize_array_argument_type(const py::object& value) {
  PyTypeObject* t = Py_TYPE(value.ptr());
  // Plain numbers, classes passed as values and existing annotations go back untouched before the
  // costlier family search. The first four tests match exact types; an instance of an int subclass
  // takes the longer way and still comes back unchanged, having no family.
  if (t == &PyFloat_Type || t == &PyType_Type || t == &PyLong_Type || t == &PyBool_Type ||
      derives(t, families().annotation_base))
    return value;
  const py::object family = resolve_array_family(value);
  // This test must come before the map lookup: fixedarray has no annotation, so it would otherwise
  // be returned as if it were an ordinary non-array value.
  if (family.is(families().fixed)) {
    raise(PyExc_TypeError,
          "Cannot use rz.fixedarray as a host argument or kernel overload type; it is a "
          "compiler-only stack array");
  }
  // A value without a family looks up None, which is not a key, and is returned as it is.
  const py::object annotation = families().annotation_map.attr("get")(family);
  if (annotation.is_none()) return value;
  const py::object dtype = value.attr("dtype");
  const py::object ndim = value.attr("ndim");
  // The annotation takes only the element type and dimension count, so what the caller keeps does
  // not hold the array or its memory alive.
  return annotation(dtype, ndim);
}

py::object validate_array_subclass_descriptor(const py::object& value, py::object descriptor,
                                              const py::object& expected_family,
                                              const py::object& ndim) {
  const py::handle cls(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())));
  // Only subclasses are checked, since they may override `__ctype__`. An instance of the exact
  // family class passes its descriptor through unexamined.
  if (cls.is(expected_family)) return descriptor;
  const std::string q = qualname_of(cls);
  // `expected_family` must be a key of the record map, that is, one of the four families other
  // than fixedarray; another value makes this lookup raise KeyError.
  const py::object record = families().ctype_map[expected_family];
  PyTypeObject* descriptor_type = Py_TYPE(descriptor.ptr());
  const std::string record_name = name_of(record);
  if (!derives(descriptor_type, record)) {
    raise(PyExc_TypeError, "Array subclass '" + q + "' must return " + record_name +
                               " from __ctype__(), got " +
                               name_of(py::handle(reinterpret_cast<PyObject*>(descriptor_type))));
  }
  // A record's byte size is its __sizeof__: the native size unless a subclass says otherwise.
  if (descriptor.attr("__sizeof__")().not_equal(record.attr("__sizeof__")(descriptor))) {
    raise(PyExc_TypeError,
          "Array subclass '" + q + "' returned an incompatible " + record_name + " size");
  }
  // A descriptor of a derived record type is reduced to the plain record by copying its bytes. The
  // copy holds no references of its own to what those bytes point at, so `_ref` keeps the original
  // descriptor, and whatever it owns, alive as long as the copy.
  if (!py::handle(reinterpret_cast<PyObject*>(descriptor_type)).is(record)) {
    py::object copy = record.attr("from_buffer_copy")(descriptor);
    copy.attr("_ref") = descriptor;
    descriptor = copy;
  }
  py::object actual;
  // A regular record carries its own dimension count, while an indexed one carries it in the
  // nested `data` record. The fabric families are not checked for dimensions and return here.
  if (expected_family.is(families().array)) {
    actual = descriptor.attr("ndim");
  } else if (expected_family.is(families().indexed)) {
    actual = descriptor.attr("data").attr("ndim");
  } else {
    return descriptor;
  }
  // With `ndim` given as Any, the value's own count is the expected one. If 2 is expected and the
  // descriptor says 1, the error reads "returned a descriptor with 1 dimension(s), expected 2".
  const py::object expected = ndim.is(any()) ? py::object(value.attr("ndim")) : ndim;
  if (actual.not_equal(expected)) {
    raise(PyExc_ValueError, "Array subclass '" + q + "' returned a descriptor with " +
                                text(actual) + " dimension(s), expected " + text(expected));
  }
  return descriptor;
}

py::object parse_array_subscript(const py::object& cls, const py::object& params) {
  // Subclasses inherit the subscript but are not keys of the map, so subscripting a subclass of
  // `array` raises TypeError here rather than yielding an annotation that forgets the subclass.
  const py::object annotation = families().annotation_map.attr("get")(cls);
  if (annotation.is_none())
    raise(PyExc_TypeError, "Subscript syntax not supported for " + name_of(cls));
  // A lone parameter is the element type and means one dimension: `rz.array[float]` is the same as
  // `rz.array[float, Literal[1]]`.
  if (!PyTuple_Check(params.ptr()))
    return annotation(py::arg("dtype") = params, py::arg("ndim") = 1);
  const py::tuple p = py::reinterpret_borrow<py::tuple>(params);
  if (p.size() != 2) {
    raise(PyExc_TypeError, "rz." + name_of(cls) + " expects 1 or 2 type parameters, got " +
                               std::to_string(p.size()));
  }
  const py::object n = types().attr("_unwrap_literal")(p[1]);
  // Any stands for every dimension count, so it is accepted before the integer and range checks,
  // which it would fail.
  if (n.is(any())) return annotation(py::arg("dtype") = p[0], py::arg("ndim") = any());
  if (!PyLong_Check(n.ptr()))
    raise(PyExc_TypeError, "ndim must be an integer, got " + text(py::repr(n)));
  // Both ends of the range are allowed. The comparison is made between Python integers, so a value
  // too large for a C integer is reported as out of range instead of overflowing in a conversion.
  if (n < py::int_(1) || n > py::int_(rz::ARRAY_MAX_DIMS)) {
    raise(PyExc_ValueError,
          "ndim must be between 1 and " + std::to_string(rz::ARRAY_MAX_DIMS) + ", got " + text(n));
  }
  return annotation(py::arg("dtype") = p[0], py::arg("ndim") = n);
}

py::object array_type_id(const py::object& a) {
  const Families& f = families();
  const py::module_ t = types();
  // The argument is first reduced to its family class, then matched by identity. A fixedarray
  // shares the regular array's id.
  const py::object c = t.attr("concrete_array_type")(a);
  if (c.is(f.array) || c.is(f.fixed)) return t.attr("ARRAY_TYPE_REGULAR");
  if (c.is(f.indexed)) return t.attr("ARRAY_TYPE_INDEXED");
  if (c.is(f.fabric)) return t.attr("ARRAY_TYPE_FABRIC");
  if (c.is(f.indexed_fabric)) return t.attr("ARRAY_TYPE_FABRIC_INDEXED");
  raise(PyExc_ValueError, "Invalid array type");
}

// --- argument type inference ---------------------------------------------------------------

std::string format_text(const py::handle& x) {
  // Formats as an f-string would, honouring a type's own `__format__`, which str() would bypass.
  return py::module_::import("builtins").attr("format")(x, "").cast<std::string>();
}

// `rest` must begin with the quote that closes the name: name "x" with rest "', got None" gives
// "Unable to infer the type of argument 'x', got None".
[[noreturn]] void raise_uninferable(const std::string& name, const std::string& rest) {
  raise(PyExc_TypeError, "Unable to infer the type of argument '" + name + rest);
}

// Tries the kinds of argument in turn: builtin number, array, scalar type, struct instance, native
// type, and last None, the only case that reads `declared`. The order matters, as the first match
// decides.
py::object infer_one(const py::object& arg, const std::string& name, const py::object& declared) {
  const Families& f = families();
  const py::module_ t = types();
  PyTypeObject* type = Py_TYPE(arg.ptr());
  const py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(type));
  if (type == &PyLong_Type || type == &PyFloat_Type || type == &PyBool_Type)
    return t.attr("type_to_ruzu")(cls);
  py::object family = py::none();
  // An annotation instance has no native array behind it, so the family search is skipped and the
  // later tests judge it.
  if (!derives(type, f.annotation_base)) {
    try {
      family = resolve_array_family(arg);
    } catch (py::error_already_set& e) {
      // Only the TypeError for unrelated families is reworded, to name the argument; other
      // exceptions pass through. The message is built first, then the original error is put back
      // as the pending one, because raise_from chains the new error to whatever is pending.
      if (!e.matches(PyExc_TypeError)) throw;
      const std::string message =
          "Unable to infer the type of argument '" + name + "': " + text(e.value());
      e.restore();
      py::raise_from(PyExc_TypeError, message.c_str());
      throw py::error_already_set();
    }
  }
  if (!family.is_none()) {
    // The family is known here, so a missing entry can only mean fixedarray.
    const py::object annotation = f.annotation_map.attr("get")(family);
    if (annotation.is_none())
      raise_uninferable(name,
                        "', got a rz.fixedarray, a compiler-only type for stack arrays "
                        "inside kernels");
    return annotation(arg.attr("dtype"), arg.attr("ndim"));
  }
  for (const py::handle s : py::tuple(t.attr("scalar_and_bool_types")))
    if (s.is(cls)) return cls;
  if (py::hasattr(cls, "_rz_scalar_type_")) return cls;
  const py::object codegen = py::module_::import("ruzu._src.codegen");
  // A struct instance is typed by the struct description it holds in `_cls`, not by its Python
  // class.
  if (derives(type, codegen.attr("StructInstance"))) return arg.attr("_cls");
  if (py::cast<bool>(t.attr("is_native_type")(cls))) return cls;
  // Past this line the argument is None, which has no type of its own; the declared type must then
  // be an array, or inference fails.
  if (!arg.is_none()) raise_uninferable(name, "', got " + format_text(cls));
  if (!py::cast<bool>(t.attr("is_array")(declared))) raise_uninferable(name, "', got None");
  // A None array argument takes its type from the declaration: an annotation with the declared
  // dtype and ndim. Where the family has no annotation, the family class itself is built with the
  // declared dtype and shape.
  const py::object declared_family = t.attr("concrete_array_type")(declared);
  const py::object annotation = f.annotation_map.attr("get")(declared_family);
  if (!annotation.is_none()) return annotation(declared.attr("dtype"), declared.attr("ndim"));
  return declared_family(py::arg("dtype") = declared.attr("dtype"),
                         py::arg("shape") = declared.attr("shape"));
}

py::list infer_argument_types(const py::object& args, const py::object& template_types,
                              const py::object& arg_names) {
  const py::ssize_t n = py::len(args);
  if (n != static_cast<py::ssize_t>(py::len(template_types)))
    raise(PyExc_RuntimeError, "Number of arguments must match number of template types.");
  // Without names, or with an empty sequence of them, messages use the position, so the first
  // argument is called '0'. When names are given there must be one for each argument, as they are
  // read by the same index.
  const bool named = py::bool_(arg_names);
  py::list out;
  for (py::ssize_t i = 0; i < n; ++i) {
    const py::object arg = args[py::int_(i)];
    const std::string name = named ? format_text(arg_names[py::int_(i)]) : std::to_string(i);
    // The template is read only for None arguments; for the others the value alone decides, and a
    // mismatch with the declared type is not noticed here.
    const py::object declared =
        arg.is_none() ? py::object(template_types[py::int_(i)]) : py::object(py::none());
    out.append(infer_one(arg, name, declared));
  }
  return out;
}

// --- annotation classes ----------------------------------------------------------------------

py::object make_class(const char* name, const py::object& base, py::dict ns) {
  // The class claims the types module as its home, so printing and lookup by name point there;
  // bind_array_families then publishes it under the same name. The caller's dictionary is changed
  // in place.
  ns["__module__"] = "ruzu._src.types";
  ns["__qualname__"] = name;
  return py::module_::import("builtins").attr("type")(name, py::make_tuple(base), ns);
}

// The element type as written inside a representation: the package's "rz." alias where it has
// one.
std::string dtype_repr(const py::object& self) {
  const py::object dtype = self.attr("dtype");
  if (dtype.is(any())) return "Any";
  if (py::hasattr(dtype, "key")) return text(dtype.attr("key"));
  const py::object package = py::module_::import("ruzu");
  const py::object name_obj = py::getattr(dtype, "__name__", py::none());
  const std::string name = name_obj.is_none() ? "" : text(name_obj);
  // The alias is used only when the package attribute is this very type, so an unrelated type that
  // shares a name with a package member is not shown as `rz.`.
  if (!name.empty() && py::getattr(package, name.c_str(), py::none()).is(dtype))
    return "rz." + name;
  const std::string repr = text(types().attr("type_repr")(dtype));
  if (!py::getattr(package, repr.c_str(), py::none()).is_none()) return "rz." + repr;
  // Vector, quaternion, matrix and transformation types without an alias keep the generated
  // spelling; others fall back to the class name where they have one.
  for (const char* predicate :
       {"type_is_vector", "type_is_quaternion", "type_is_matrix", "type_is_transformation"})
    if (py::cast<bool>(types().attr(predicate)(dtype))) return repr;
  return name.empty() ? repr : name;
}

std::string annotation_repr(const py::object& self) {
  const std::string d = dtype_repr(self);
  const std::string family = name_of(self.attr("_concrete_cls"));
  const py::object n = self.attr("ndim");
  if (n.is(any())) return "rz." + family + "[" + d + ", Any]";
  // Regular arrays put the count in the name: two dimensions of `rz.float32` print as
  // `rz.array2d[rz.float32]`. Other families use the subscript form, as in
  // `rz.indexedarray[rz.float32, Literal[2]]`, and one dimension is left out for both.
  if (family == "array") {
    if (n >= py::int_(2)) return "rz.array" + text(n) + "d[" + d + "]";
    return "rz.array[" + d + "]";
  }
  if (n.equal(py::int_(1))) return "rz." + family + "[" + d + "]";
  return "rz." + family + "[" + d + ", Literal[" + text(n) + "]]";
}

void set_fields(py::object self, py::object dtype, const py::object& ndim) {
  // Converting here means two spellings of one element type, once mapped to the same type, compare
  // and hash alike. Any is kept as a wildcard and is not converted.
  if (!dtype.is(any())) dtype = types().attr("type_to_ruzu")(dtype);
  self.attr("dtype") = dtype;
  self.attr("ndim") = ndim;
}

py::object make_base_class() {
  py::dict ns;
  ns["__doc__"] =
      "Lightweight descriptor for array type annotations.\n\n    Unlike full arrays, annotations "
      "carry only the metadata that code generation needs\n    (``dtype``, ``ndim``, ``vars`` and "
      "``__ctype__()``), with no device management overhead.\n    ";
  // Subclasses declare slots as well, so instances carry no attribute dictionary. Representation,
  // equality and hash read `_concrete_cls`, which the base does not define, so they work only on
  // the family subclasses.
  ns["__slots__"] = py::make_tuple("dtype", "ndim");
  ns["__init__"] =
      method(py::cpp_function(&set_fields, py::arg("self"), py::arg("dtype"), py::arg("ndim") = 1));
  ns["_dtype_repr"] = method(py::cpp_function(
      &dtype_repr, py::name("_dtype_repr"),
      "Render ``self.dtype`` for the annotation subscript, preferring a ``rz.`` alias when one "
      "exists."));
  ns["__repr__"] = method(py::cpp_function(&annotation_repr, py::name("__repr__")));
  ns["__eq__"] = method(py::cpp_function(
      [](const py::object& self, const py::object& other) -> py::object {
        // NotImplemented lets Python try the other operand before settling on unequal. It is a
        // shared singleton, so the reference is borrowed, not stolen.
        if (!py::isinstance(other, families().annotation_base))
          return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        return py::bool_(py::object(self.attr("_concrete_cls")).is(other.attr("_concrete_cls")) &&
                         py::object(self.attr("dtype")).equal(other.attr("dtype")) &&
                         py::object(self.attr("ndim")).equal(other.attr("ndim")));
      },
      py::name("__eq__")));
  ns["__hash__"] = method(py::cpp_function(
      [](const py::object& self) {
        // Hashes the same three values that equality compares, as equal annotations must have
        // equal hashes to work as dictionary keys.
        return py::hash(
            py::make_tuple(self.attr("_concrete_cls"), self.attr("dtype"), self.attr("ndim")));
      },
      py::name("__hash__")));
  const py::object union_type = py::module_::import("typing").attr("Union");
  ns["__or__"] = method(py::cpp_function(
      [union_type](const py::object& self, const py::object& other) {
        return union_type[py::make_tuple(self, other)];
      },
      py::name("__or__")));
  // Serves the case where the annotation is on the right, and keeps the written order: `None | a`
  // becomes `Union[None, a]`.
  ns["__ror__"] = method(py::cpp_function(
      [union_type](const py::object& self, const py::object& other) {
        return union_type[py::make_tuple(other, self)];
      },
      py::name("__ror__")));
  const py::object object_type(
      py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
  return make_class("_ArrayAnnotationBase", object_type, ns);
}

py::dict shape_vars() {
  py::dict vars;
  vars["shape"] = new_var("shape", types().attr("shape_t"));
  return vars;
}

py::dict regular_vars(const py::object& dtype) {
  py::dict vars = shape_vars();
  // The key users look up is `ptr`, while the variable itself is labelled `data`. Its type depends
  // on the element type, so this table cannot be shared across a whole class as the other two are.
  vars["ptr"] = new_var("data", types().attr("pointer_t")(dtype));
  return vars;
}

// The table lives in `owner`'s `_vars`, built on the first read.
py::object shared_vars(const py::object& owner, py::dict (*build)()) {
  // The read may find an inherited `_vars`, but the write below lands on `owner` itself. Every
  // reader gets the same dictionary, so a change to it is seen by all of them.
  const py::object stored = owner.attr("_vars");
  if (!stored.is_none()) return stored;
  py::dict table = build();
  owner.attr("_vars") = table;
  return table;
}

py::dict fabric_vars() {
  py::dict vars;
  vars["size"] = new_var("size", types().attr("uint64"));
  return vars;
}

// The family classes must already be set, because each annotation class stores its family in
// `_concrete_cls`. The maps are filled at the end, once the classes exist.
void make_annotation_classes(const py::object& base) {
  Families& f = families();
  f.annotation_base = base;
  // Fetched from the class, the function is unbound, so the derived initialiser has to pass `self`
  // itself.
  const py::object base_init = base.attr("__init__");

  py::dict regular;
  regular["__doc__"] = "Annotation for :class:`ruzu.array` parameters.";
  regular["__slots__"] = py::make_tuple("_vars_cache");
  regular["_concrete_cls"] = f.array;
  regular["__init__"] = method(py::cpp_function(
      [base_init](py::object self, py::object dtype, py::object ndim) {
        base_init(self, dtype, ndim);
        // An unset slot raises AttributeError when read, so the cache must start as None for the
        // `vars` getter to test it.
        self.attr("_vars_cache") = py::none();
      },
      py::arg("self"), py::arg("dtype"), py::arg("ndim") = 1));
  regular["vars"] = property(py::cpp_function([](py::object self) {
    py::object cache = self.attr("_vars_cache");
    if (cache.is_none()) {
      cache = regular_vars(self.attr("dtype"));
      self.attr("_vars_cache") = cache;
    }
    return cache;
  }));
  regular["__ctype__"] = method(py::cpp_function(
      [](py::object) { return types().attr("array_t")(); }, py::name("__ctype__")));
  const py::object regular_cls = make_class("_ArrayAnnotation", base, regular);

  py::dict indexed;
  indexed["__doc__"] = "Annotation for :class:`ruzu.indexedarray` parameters.";
  indexed["__slots__"] = py::tuple();
  indexed["_concrete_cls"] = f.indexed;
  indexed["_vars"] = py::none();
  indexed["__ctype__"] = method(py::cpp_function(
      [](py::object self) {
        const py::object ndim = self.attr("ndim");
        // The placeholder record needs a definite shape, so Any is treated as one dimension. With
        // ndim 2 the shape is (0, 0); the index list is filled with None up to ARRAY_MAX_DIMS
        // whatever the count.
        const py::ssize_t k = ndim.is(any()) ? 1 : ndim.cast<py::ssize_t>();
        py::list indices;
        for (int i = 0; i < rz::ARRAY_MAX_DIMS; ++i) indices.append(py::none());
        py::tuple shape(k);
        for (py::ssize_t i = 0; i < k; ++i) shape[i] = 0;
        return types().attr("indexedarray_t")(py::none(), indices, shape);
      },
      py::name("__ctype__")));
  const py::object indexed_cls = make_class("_IndexedArrayAnnotation", base, indexed);
  // Added after the class is made, because the getter captures the class as the owner of the
  // shared table.
  indexed_cls.attr("vars") = property(py::cpp_function(
      [indexed_cls](py::object) { return shared_vars(indexed_cls, &shape_vars); }));

  py::dict fabric_base_ns;
  fabric_base_ns["__doc__"] =
      "Shared base for fabric array annotation classes.\n\n    Both fabric kinds expose only a "
      "``size`` variable, unlike regular arrays, which also\n    expose ``shape`` and ``ptr``.\n  "
      "  ";
  fabric_base_ns["__slots__"] = py::tuple();
  fabric_base_ns["_vars"] = py::none();
  // The owner is the instance's own class. It first sees the None inherited from this base, then
  // stores a table on itself, so the two fabric kinds do not share one.
  fabric_base_ns["vars"] = property(py::cpp_function([](py::object self) {
    return shared_vars(py::reinterpret_borrow<py::object>(py::type::handle_of(self)), &fabric_vars);
  }));
  const py::object fabric_base = make_class("_FabricAnnotationBase", base, fabric_base_ns);

  const auto fabric_leaf = [&](const char* name, const char* doc, const py::object& family,
                               const char* record) {
    py::dict ns;
    ns["__doc__"] = doc;
    ns["__slots__"] = py::tuple();
    ns["_concrete_cls"] = family;
    // `record` is captured as a bare pointer, so it must outlive the class; the callers pass
    // string literals. The record type is looked up by name on each call.
    ns["__ctype__"] = method(py::cpp_function(
        [record](py::object) { return types().attr(record)(); }, py::name("__ctype__")));
    return make_class(name, fabric_base, ns);
  };
  const py::object fabric_cls =
      fabric_leaf("_FabricArrayAnnotation", "Annotation for :class:`ruzu.fabricarray` parameters.",
                  f.fabric, "fabricarray_t");
  const py::object indexed_fabric_cls =
      fabric_leaf("_IndexedFabricArrayAnnotation",
                  "Annotation for :class:`ruzu.indexedfabricarray` parameters.", f.indexed_fabric,
                  "indexedfabricarray_t");

  // fixedarray is left out of both maps on purpose of the lookups above, which treat a missing
  // entry as "no annotation".
  f.annotation_map[f.array] = regular_cls;
  f.annotation_map[f.indexed] = indexed_cls;
  f.annotation_map[f.fabric] = fabric_cls;
  f.annotation_map[f.indexed_fabric] = indexed_fabric_cls;
  const py::module_ t = types();
  f.ctype_map[f.array] = t.attr("array_t");
  f.ctype_map[f.indexed] = t.attr("indexedarray_t");
  f.ctype_map[f.fabric] = t.attr("fabricarray_t");
  f.ctype_map[f.indexed_fabric] = t.attr("indexedfabricarray_t");
}

// --- array-class members ---------------------------------------------------------------------

void add_subscript(const py::object& cls, const std::string& doc) {
  py::cpp_function subscript(&parse_array_subscript, py::name("__class_getitem__"), py::arg("cls"),
                             py::arg("params"), doc.c_str());
  cls.attr("__class_getitem__") = class_method(subscript);
}

void add_array_members(const Families& f) {
  add_subscript(f.array,
                "Support ``rz.array[dtype]`` and ``rz.array[dtype, Literal[ndim]]`` syntax.");
  add_subscript(f.indexed,
                "Support ``rz.indexedarray[dtype]`` and ``rz.indexedarray[dtype, "
                "Literal[ndim]]`` syntax.");
  // A new table on every read: the element type is the array's own.
  f.array.attr("vars") =
      property(py::cpp_function([](py::object self) { return regular_vars(self.attr("dtype")); }));
  // Must be set before the first read of `vars`, since shared_vars reads the attribute without a
  // default. The getter captures the family class, so subclasses share its table.
  f.indexed.attr("_vars") = py::none();
  const py::object indexed = f.indexed;
  f.indexed.attr("vars") = property(
      py::cpp_function([indexed](py::object) { return shared_vars(indexed, &shape_vars); }));
  // Builds a new record from the array's current data, indices and shape on each call, unlike the
  // annotation's version, which holds only placeholders.
  f.indexed.attr("__ctype__") = method(py::cpp_function(
      [](py::object self) {
        return types().attr("indexedarray_t")(self.attr("data"), self.attr("indices"),
                                              self.attr("shape"));
      },
      py::name("__ctype__")));
}

void bind_functions(py::module_& t) {
  // The setting applies to functions defined while `options` is in scope; the earlier one returns
  // when this function ends.
  py::options options;  // the types module's functions show their own docstrings only
  options.disable_function_signatures();
  t.def(
      "_resolve_array_family", &resolve_array_family, py::arg("value"),
      "Resolve a real array ancestor without consulting a spoofable ``__class__``.\n\n    "
      "Unrelated native families cannot share a descriptor layout, while mixins and\n    diamonds "
      "within one family are valid. The fixed-size array keeps its separate\n    compiler type, "
      "and "
      "lightweight annotations describe arrays but have no native\n    array ancestor, so they "
      "resolve to ``None``.\n    ");
  t.def("_normalize_array_argument_type", &normalize_array_argument_type, py::arg("value"),
        "Describe host array values with storage-free native annotations.");
  t.def("_validate_array_subclass_descriptor", &validate_array_subclass_descriptor,
        py::arg("value"), py::arg("descriptor"), py::arg("expected_family"), py::arg("ndim"),
        "Validate a subclass descriptor's layout before passing it to native code.\n\n    This "
        "checks representation, not pointer validity or allocation ownership.\n    Exact built-in "
        "arrays retain their existing trusted descriptor path.\n    ");
  t.def("_parse_array_subscript", &parse_array_subscript, py::arg("cls"), py::arg("params"),
        "Parse subscript parameters for array-like types.\n\n    Supports ``cls[dtype]`` and "
        "``cls[dtype, Literal[ndim]]``.\n    The result is a lightweight annotation object, not a "
        "full instance of ``cls``.\n    ");
  t.def("array_type_id", &array_type_id, py::arg("a"));
  t.def("infer_argument_types", &infer_argument_types, py::arg("args"), py::arg("template_types"),
        py::arg("arg_names") = py::none(),
        "Resolve argument types with the given list of template types.\n\n    Args:\n        "
        "args: The argument values.\n        template_types: The declared parameter types, used "
        "for arguments passed as ``None``.\n        arg_names: The argument names for error "
        "messages, or ``None``.\n\n    Raises:\n        RuntimeError: When the number of "
        "arguments differs from the number of template types.\n        TypeError: When the type "
        "of an argument cannot be inferred.\n    ");
}

}  // namespace

// The native module must already hold the five array classes. The steps depend on each other:
// families first, then the annotation base, the annotation classes and maps, the array members,
// and last the names published in the types module.
void bind_array_families(py::module_& m) {
  Families& f = families();
  f.array = m.attr("array");
  f.indexed = m.attr("indexedarray");
  f.fabric = m.attr("fabricarray");
  f.indexed_fabric = m.attr("indexedfabricarray");
  f.fixed = m.attr("fixedarray");
  py::module_ t = types();
  const py::object base = make_base_class();
  make_annotation_classes(base);
  add_array_members(f);
  const py::tuple array_types =
      py::make_tuple(f.array, f.indexed, f.fabric, f.indexed_fabric, f.fixed);
  // The ids are the class objects' addresses, which is what Python's `id()` returns in CPython.
  // They stay valid because Families keeps the classes alive for the whole process.
  py::list ids;
  for (const py::handle cls : array_types)
    ids.append(py::int_(reinterpret_cast<uintptr_t>(cls.ptr())));
  t.attr("array_types") = array_types;
  t.attr("_ARRAY_FAMILY_IDS") = py::module_::import("builtins").attr("frozenset")(ids);
  // Python receives these same dictionaries, not copies, so an entry changed there also changes
  // what the native lookups find.
  t.attr("_ARRAY_ANNOTATION_MAP") = f.annotation_map;
  t.attr("_ARRAY_CTYPE_MAP") = f.ctype_map;
  t.attr("_ArrayAnnotationBase") = base;
  for (const auto& item : f.annotation_map) {
    const py::object cls = py::reinterpret_borrow<py::object>(item.second);
    t.attr(py::str(cls.attr("__name__"))) = cls;
  }
  // make_class gives each class exactly one base, so the first base of a fabric annotation is the
  // shared fabric base.
  t.attr("_FabricAnnotationBase") = f.annotation_map[f.fabric].attr("__bases__")[py::int_(0)];
  for (const char* name : {"fabricarray", "indexedfabricarray"}) t.attr(name) = m.attr(name);
  bind_functions(t);
  m.attr("_ArrayAnnotation") = f.annotation_map[f.array];
}

}  // namespace rz::python
