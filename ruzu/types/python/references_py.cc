// Pass-by-reference annotations: Reference, ref[T], is_reference, strip_reference, address_of.
#include "ruzu/types/module_state.h"
#include "ruzu/types/value_classes.h"
#include "types_py.h"

namespace rz::types {

namespace {

// Implements ref[T] annotations: subscripting `ref` builds a Reference that carries T, and
// strip_reference takes T out again. Annotation values pass through Python as ordinary objects, so
// is_reference recognises them by an instance check against the class published on the module.
// `address_of` exists as a name for kernel code, and calling it from Python raises.
struct Reference {
  py::object value_type;
};

// Reads the class from the module on each call, so it works once bind_references has run;
// instances of Python subclasses count too.
bool is_reference(py::handle t) { return py::isinstance(t, state().module.attr("Reference")); }

py::object strip_reference(py::object arg) {
  // A string is itself a Sequence whose items are strings, so without this early return the
  // recursion below would not end.
  if (PyUnicode_Check(arg.ptr())) return arg;
  if (is_reference(arg)) return arg.attr("value_type");
  // Other sequences are stripped item by item, nested ones included, and come back as tuples:
  // [ref[A], B] becomes (A, B).
  if (py::isinstance(arg, py::module_::import("collections.abc").attr("Sequence"))) {
    py::list items;
    for (const py::handle item : py::iter(arg))
      items.append(strip_reference(py::reinterpret_borrow<py::object>(item)));
    return py::tuple(items);
  }
  return arg;
}

}  // namespace

void bind_references(py::module_& m) {
  py::class_<Reference>(
      m, "Reference", py::dynamic_attr(),
      "Carrier of a pass-by-reference value type, for ``ref[T]`` annotations and for "
      "the code generator's lvalues (array elements, struct fields).\n\n"
      "Args:\n    dtype: the referenced value type T.")
      .def(py::init([](py::object dtype) { return Reference{dtype}; }), py::arg("dtype"))
      .def_readwrite("value_type", &Reference::value_type)
      .def_property_readonly("dtype", [](Reference& r) { return r.value_type; })
      .def("__repr__",
           [](Reference& r) {
             const py::str text = py::repr(r.value_type);
             // Types print by their short name, as in rz.ref[float32]; a value type without
             // `__name__` falls back to its repr.
             const py::object name = py::getattr(r.value_type, "__name__", text);
             return "rz.ref[" + py::str(name).cast<std::string>() + "]";
           })
      .def(
          "__eq__",
          [](Reference& r, py::object other) {
            // Value types are compared by identity, and an operand that is not a Reference gives
            // False.
            return is_reference(other) && py::object(other.attr("value_type")).is(r.value_type);
          },
          py::arg("other"))
      .def("__hash__", [m](Reference& r) {
        // Agrees with `__eq__`, as equal references share the same value type object. `value_type`
        // is writable and feeds the hash, so it must not be reassigned while the reference is a
        // dict key or set member.
        return py::hash(py::make_tuple(m.attr("Reference"), r.value_type));
      });

  // An empty local type that gives pybind11 something to register the class under. No constructor
  // is bound, so `ref` can be subscripted but not called.
  struct RefAnnotation {};
  py::class_<RefAnnotation> ref(
      m, "ref",
      "Annotation for parameters passed by reference to kernel-language and native "
      "functions: ``ref[T]``. Literals, arithmetic temporaries and call results are "
      "rejected at compile time; local variables, reference parameters, array elements, "
      "struct fields and components of vectors, matrices, quaternions and transforms "
      "are accepted. ``ref[T]`` is not allowed in kernel signatures.");
  // The wrapper supplies the class argument that Python would not pass to a built-in function
  // here; the lambda ignores it.
  ref.attr("__class_getitem__") = py::reinterpret_steal<py::object>(PyClassMethod_New(
      py::cpp_function([m](py::object, py::object dtype) { return m.attr("Reference")(dtype); },
                       py::name("__class_getitem__"), py::arg("cls"), py::arg("dtype"))
          .ptr()));
  m.def("is_reference", &is_reference, py::arg("t"),
        "Return True if t is a ``Reference`` instance.");
  m.def("strip_reference", &strip_reference, py::arg("arg"));
  m.def(
      "address_of",
      [](py::object) -> py::object {
        PyErr_SetString(PyExc_RuntimeError,
                        "rz.address_of() can only be called inside a @rz.kernel or @rz.func body");
        throw py::error_already_set();
      },
      py::arg("expr"),
      "Return the address of an addressable expression's storage as a ``uint64`` inside a kernel "
      "or "
      "kernel function; a whole array's base pointer is its ``ptr``.");
}

}  // namespace rz::types
