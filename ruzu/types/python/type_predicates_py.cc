// Type classification predicates: type_is_<kind>(t) on type objects, is_<kind>(x) on values,
// and the array-class matching helpers. Every answer reads the module's names at call time.
#include "ruzu/types/module_state.h"
#include "ruzu/types/value_classes.h"
#include "types_py.h"

namespace rz::types {

namespace {

py::object attr(const char* name) { return state().module.attr(name); }

bool is_class(py::handle t) { return PyType_Check(t.ptr()); }

// Uses the collection's own "in" test and throws if that fails, so an error is not mistaken for
// absence.
bool member_of(py::handle t, py::handle collection) {
  const int found = PySequence_Contains(collection.ptr(), t.ptr());
  if (found < 0) throw py::error_already_set();
  return found == 1;
}

py::handle builtin(PyTypeObject* type) { return py::handle(reinterpret_cast<PyObject*>(type)); }

// The builtin int is looked up as int32, so it counts as an integer type without being listed
// itself.
bool type_is_int(py::handle t) {
  return member_of(
      t.is(builtin(&PyLong_Type)) ? attr("int32") : py::reinterpret_borrow<py::object>(t),
      attr("int_types"));
}

bool type_is_float(py::handle t) {
  return member_of(
      t.is(builtin(&PyFloat_Type)) ? attr("float32") : py::reinterpret_borrow<py::object>(t),
      attr("float_types"));
}

bool type_is_scalar(py::handle t) { return type_is_int(t) || type_is_float(t); }

// Compares the hint by identity with the module's class of that name. An object without a hint
// yields None and so does not match.
bool hint_of_is(py::handle x, const char* hint) {
  return py::getattr(x, "_rz_generic_type_hint_", py::none()).is(attr(hint));
}

// The module of struct types, when the code generator has been loaded.
py::object codegen_class(const char* name) {
  // Reads sys.modules and does not import, so asking about a struct never loads the code
  // generator. Until it is loaded the result is None, which instance_of turns into false.
  const py::dict modules = py::module_::import("sys").attr("modules");
  if (!modules.contains("ruzu._src.codegen")) return py::none();
  return py::getattr(modules["ruzu._src.codegen"], name, py::none());
}

// An attribute of a loaded module, None when the module or the attribute is missing.
py::object loaded_attr(const char* module, const char* name) {
  const py::dict modules = py::module_::import("sys").attr("modules");
  if (!modules.contains(module)) return py::none();
  return py::getattr(modules[module], name, py::none());
}

// Function classes are told apart by identity: an instance or a subclass is no annotation.
bool is_ruzu_function_annotation(py::handle annotation) {
  // Function is looked for in the package and in its context module, and a match with either is
  // enough. A module not yet loaded is simply skipped.
  const py::object package = loaded_attr("ruzu", "Function");
  if (!package.is_none() && annotation.is(package)) return true;
  const py::object context = loaded_attr("ruzu._src.context", "Function");
  return !context.is_none() && annotation.is(context);
}

bool is_builtin_callable_annotation(py::handle annotation) {
  // The identity test covers the bare class, and get_origin covers subscripted forms such as
  // Callable[[int], int], whose origin is that same class.
  const py::object callable = py::module_::import("collections.abc").attr("Callable");
  return annotation.is(callable) ||
         py::module_::import("typing").attr("get_origin")(annotation).is(callable);
}

// A None class gives false, so the optional lookups codegen_class and annotation_base can be
// passed straight in. As with isinstance, cls may also be a tuple of classes.
bool instance_of(py::handle x, py::handle cls) {
  if (cls.is_none()) return false;
  const int r = PyObject_IsInstance(x.ptr(), cls.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// None while the module has no such class. Callers must allow for that, either through instance_of
// or with a check of their own.
py::object annotation_base() {
  return py::getattr(state().module, "_ArrayAnnotationBase", py::none());
}

// One row per predicate bound to Python. test is a plain function pointer, so the lambdas in the
// table must not capture anything.
struct Predicate {
  const char* name;
  const char* param;
  const char* doc;
  bool (*test)(py::handle);
};

// The generic hint is visible on a class and on its instances alike. The type_is_ rows therefore
// require a class and the is_ rows refuse one, otherwise a vector type would also pass as a vector
// value.
const Predicate kPredicates[] = {
    {"type_is_int", "t", "Return ``True`` if the type is an integer type.", &type_is_int},
    {"type_is_float", "t", "Return ``True`` if the type is a floating-point type.", &type_is_float},
    {"type_is_scalar", "t", "Return ``True`` if the type is a scalar (integer or floating-point).",
     &type_is_scalar},
    {"type_is_vector", "t", "Return ``True`` if the type is a vector type.",
     [](py::handle t) { return is_class(t) && hint_of_is(t, "Vector"); }},
    {"type_is_quaternion", "t", "Return ``True`` if the type is a quaternion type.",
     [](py::handle t) { return is_class(t) && hint_of_is(t, "Quaternion"); }},
    {"type_is_matrix", "t", "Return ``True`` if the type is a matrix type.",
     [](py::handle t) { return is_class(t) && hint_of_is(t, "Matrix"); }},
    {"type_is_transformation", "t", "Return ``True`` if the type is a transformation type.",
     [](py::handle t) { return is_class(t) && hint_of_is(t, "Transformation"); }},
    {"type_is_composite", "t",
     "Return ``True`` if the type is a composite type (vector, matrix, quaternion, or "
     "transformation).",
     [](py::handle t) { return is_class(t) && py::hasattr(t, "_rz_generic_type_hint_"); }},
    {"is_native_type", "t",
     "Return whether ``t`` is a native value type registered through ``ruzu.build_experimental``.",
     [](py::handle t) { return is_class(t) && member_of(t, attr("_native_value_types")); }},
    {"type_is_value", "t",
     "Return ``True`` if the type is a value type (scalar, vector, matrix, quaternion, or "
     "transformation).",
     [](py::handle t) {
       // A type passes by being listed or by carrying the hint, so composite types need no entry
       // in value_types. The class test keeps composite instances from passing through the hint.
       return member_of(t, attr("value_types")) ||
              (is_class(t) && py::hasattr(t, "_rz_generic_type_hint_"));
     }},
    {"type_is_struct", "t", "Return ``True`` if the type is a Ruzu struct type.",
     [](py::handle t) { return instance_of(t, codegen_class("Struct")); }},
    {"type_is_array", "t", "Return ``True`` if the type is one of the Ruzu array types.",
     [](py::handle t) { return member_of(t, attr("array_types")); }},
    {"type_is_tuple", "t", "Return ``True`` if the type is a Ruzu tuple type.",
     [](py::handle t) { return t.is(attr("tuple_t")); }},
    {"type_is_slice", "t", "Return ``True`` if the type is a Ruzu slice type.",
     [](py::handle t) { return t.is(attr("slice_t")); }},
    {"is_int", "x", "Return ``True`` if the value is an integer type instance.",
     [](py::handle x) { return type_is_int(py::type::handle_of(x)); }},
    {"is_float", "x", "Return ``True`` if the value is a floating-point type instance.",
     [](py::handle x) { return type_is_float(py::type::handle_of(x)); }},
    {"is_scalar", "x", "Return ``True`` if the value is a scalar type instance.",
     [](py::handle x) { return type_is_scalar(py::type::handle_of(x)); }},
    {"is_vector", "x", "Return ``True`` if the value is a vector instance.",
     [](py::handle x) { return !is_class(x) && hint_of_is(x, "Vector"); }},
    {"is_quaternion", "x", "Return ``True`` if the value is a quaternion instance.",
     [](py::handle x) { return !is_class(x) && hint_of_is(x, "Quaternion"); }},
    {"is_matrix", "x", "Return ``True`` if the value is a matrix instance.",
     [](py::handle x) { return !is_class(x) && hint_of_is(x, "Matrix"); }},
    {"is_transformation", "x", "Return ``True`` if the value is a transformation instance.",
     [](py::handle x) { return !is_class(x) && hint_of_is(x, "Transformation"); }},
    {"is_composite", "x",
     "Return ``True`` if the value is a composite type instance (vector, matrix, quaternion, or "
     "transformation).",
     [](py::handle x) { return !is_class(x) && py::hasattr(x, "_rz_generic_type_hint_"); }},
    {"is_value", "x",
     "Return ``True`` if the value is a value type instance (scalar, vector, matrix, quaternion, "
     "or "
     "transformation).",
     [](py::handle x) {
       // Three routes lead to true: an instance of a listed type, subclasses included; a composite
       // instance, known by its hint; or an object whose exact type is a registered native one.
       return instance_of(x, attr("value_types")) ||
              (!is_class(x) && py::hasattr(x, "_rz_generic_type_hint_")) ||
              member_of(py::type::handle_of(x), attr("_native_value_types"));
     }},
    {"is_struct", "x", "Return ``True`` if the value is a Ruzu struct instance.",
     [](py::handle x) { return instance_of(x, codegen_class("StructInstance")); }},
    {"is_array", "x",
     "Return ``True`` if the value is one of the Ruzu array type instances or annotations.",
     [](py::handle x) {
       // Annotations stand for arrays in signatures and count as arrays here. While there is no
       // annotation class, only the first test can succeed.
       return instance_of(x, attr("array_types")) || instance_of(x, annotation_base());
     }},
    {"is_tuple", "x", "Return ``True`` if the value is a Ruzu tuple instance.",
     [](py::handle x) { return instance_of(x, attr("tuple_t")); }},
    {"is_slice", "x", "Return ``True`` if the value is a Ruzu slice instance.",
     [](py::handle x) { return instance_of(x, attr("slice_t")); }},
};

}  // namespace

// Lies outside the unnamed namespace, so other sources can link to it. It judges the value's exact
// type: for 3 that is int, which is looked up as int32.
bool is_scalar_value(py::handle x) { return type_is_scalar(py::type::handle_of(x)); }

void bind_type_predicates(py::module_& m) {
  // Each binding copies the function pointer out of its row, so the stored callable does not refer
  // to the loop variable.
  for (const Predicate& p : kPredicates)
    m.def(
        p.name, [test = p.test](py::object v) { return test(v); }, py::arg(p.param), p.doc);
  m.def(
      "is_ruzu_function_annotation",
      [](py::object annotation) { return is_ruzu_function_annotation(annotation); },
      py::arg("annotation"), "Return whether an annotation denotes a type-erased Ruzu function.");
  m.def(
      "is_builtin_callable_annotation",
      [](py::object annotation) { return is_builtin_callable_annotation(annotation); },
      py::arg("annotation"),
      "Return whether a built-in signature uses ``Callable`` for a function slot.");
  m.def(
      "matches_array_class",
      [](py::object t, py::object cls) {
        // An annotation is compared through the class it stands for, by identity, so one for a
        // subclass of cls does not match. A real instance follows isinstance, where a subclass
        // does.
        if (instance_of(t, annotation_base())) return py::object(t.attr("_concrete_cls")).is(cls);
        return instance_of(t, cls);
      },
      py::arg("t"), py::arg("cls"),
      "True if ``t`` is an instance of ``cls`` or an annotation for ``cls``.");
  // Tries four answers in order: the class an annotation stands for, an exact array type, the
  // module's resolver, and finally the object's own type. types_equal_generic relies on the result
  // to compare array families by identity.
  m.def(
      "concrete_array_type",
      [](py::object t) -> py::object {
        // The handle to the type is borrowed, so a reference of its own is taken before it is kept
        // and returned.
        const py::object cls = py::reinterpret_borrow<py::object>(py::type::handle_of(t));
        const py::object annotation = annotation_base();
        // The None check must come first, because PyObject_IsSubclass raises a TypeError when its
        // second argument is not a class.
        if (!annotation.is_none() && PyObject_IsSubclass(cls.ptr(), annotation.ptr()) == 1)
          return t.attr("_concrete_cls");
        // Matches by identity only, so an instance of a subclass of an array type goes on to the
        // resolver.
        for (const py::handle family : py::tuple(attr("array_types")))
          if (family.is(cls)) return cls;
        // The resolver is optional. If it is absent or returns a false value, the object's own
        // type is the answer.
        const py::object resolve = py::getattr(state().module, "_resolve_array_family", py::none());
        if (!resolve.is_none()) {
          const py::object found = resolve(t);
          if (py::bool_(found)) return found;
        }
        return cls;
      },
      py::arg("t"), "Return an array's native family, preserving ``type(t)`` for non-arrays.");
}

}  // namespace rz::types
