// Scalar classes: scalar_base, float_base, int_base and the kernel bool. An instance boxes one
// value unchanged; arithmetic evaluates the built-ins, comparisons are numeric.
#include <cmath>

#include "ruzu/types/value_classes.h"
#include "types_py.h"

namespace rz::types {

namespace {

// Defines the Python base classes of the scalar types, each instance holding the object it was
// given. Float and integer classes inherit conversions and arithmetic from scalar_base, while the
// kernel bool stands apart and has no arithmetic. Methods take `self` as a Python object so that
// they can see the concrete subclass, which decides the integer width and the class of results.
// Integers keep their original value and are wrapped when they are printed or used as an index.
// Comparisons go through float() or int() of both sides.
struct ScalarBox {
  py::object value;
};

// These add no data; pybind11 ties one Python class to each C++ type, so the two families need
// types of their own.
struct FloatBox : ScalarBox {};
struct IntBox : ScalarBox {};

struct BoolBox {
  py::object value;
};

// Going through the Python attribute lets one helper serve both ScalarBox and BoolBox, which share
// no C++ base.
py::object value_of(py::handle self) { return self.attr("value"); }

// float() and int() dispatch to the object's own `__float__` or `__int__`, so calling this on
// `self` lands in the methods bound below, not in a loop.
py::object builtins_call(const char* name, py::handle arg) {
  return py::module_::import("builtins").attr(name)(arg);
}

py::object self_type(py::handle self) {
  return py::reinterpret_borrow<py::object>(py::type::handle_of(self));
}

// The wrap of an integer value to the type's width, through the type's element store.
py::object wrapped(py::handle self) {
  ElemKind kind;
  const py::object cls = self_type(self);
  const py::tuple mro = cls.attr("__mro__");
  // A user's subclass has no element kind of its own, so the method resolution order is searched
  // and the nearest base with a kind sets the width.
  for (const py::handle base : mro)
    if (scalar_kind_of(base, &kind)) {
      // The value is written in the type's storage form and read back, which drops the excess
      // bits: 300 in an unsigned 8-bit type comes back as 44. The buffer has room for elements of
      // up to eight bytes.
      unsigned char bytes[8] = {};
      store_raw(kind, bytes, value_of(self));
      return load_raw(kind, bytes);
    }
  // Reached when no class in the chain has an element kind; the value is then converted without
  // any wrap.
  return builtins_call("int", value_of(self));
}

// Tests `value != 0` and not Python truthiness, so None and an empty string count as true, 0.0 as
// false.
py::object truth_of(py::handle value) {
  return py::reinterpret_steal<py::object>(
      PyObject_RichCompare(value.ptr(), py::int_(0).ptr(), Py_NE));
}

bool is_float_operand(py::handle x) {
  // Checked first because it needs no import; it also covers numpy.float64, which derives from
  // Python's float. The narrower NumPy floats are caught by the last test.
  if (PyFloat_Check(x.ptr())) return true;
  const py::module_ types = py::module_::import("ruzu._src.types");
  if (py::isinstance(x, types.attr("float_base"))) return true;
  const py::object numpy = py::module_::import("numpy");
  return py::isinstance(x, numpy.attr("floating"));
}

// NotImplemented when either side does not convert, as the interpreter's comparisons expect.
py::object compare(py::handle self, py::handle other, int op, bool as_float) {
  try {
    if (as_float) {
      // The boxed value is compared at double precision without rounding to the type's width, so a
      // 32-bit float class holding 0.1 equals Python's 0.1.
      const double a = builtins_call("float", self).cast<double>();
      const double b = builtins_call("float", other).cast<double>();
      switch (op) {
        case Py_EQ:
          return py::bool_(a == b);
        case Py_NE:
          return py::bool_(a != b);
        case Py_LT:
          return py::bool_(a < b);
        case Py_LE:
          return py::bool_(a <= b);
        case Py_GT:
          return py::bool_(a > b);
        default:
          return py::bool_(a >= b);
      }
    }
    const py::object a = builtins_call("int", self), b = builtins_call("int", other);
    return py::reinterpret_steal<py::object>(PyObject_RichCompare(a.ptr(), b.ptr(), op));
  } catch (py::error_already_set& e) {
    // With NotImplemented, Python tries the other operand and finally falls back to identity for
    // ==, so comparing with "abc" gives False instead of an error. Other failures, such as the
    // OverflowError from converting a huge integer to float, still propagate.
    if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
    return py::reinterpret_borrow<py::object>(Py_NotImplemented);
  }
}

template <class Class>
void add_comparisons(Class& cls, bool float_family) {
  struct Cmp {
    const char* name;
    int op;
  };
  static constexpr Cmp kComparisons[] = {{"__eq__", Py_EQ}, {"__ne__", Py_NE}, {"__ge__", Py_GE},
                                         {"__gt__", Py_GT}, {"__le__", Py_LE}, {"__lt__", Py_LT}};
  for (const Cmp& c : kComparisons)
    cls.def(
        c.name,
        [c, float_family](py::object self, py::object x) {
          // One float operand is enough to switch an integer class to float comparison. Otherwise
          // 2 < 2.5 would truncate to 2 < 2 and come out False.
          return compare(self, x, c.op, float_family || is_float_operand(x));
        },
        py::arg("x"));
}

bool is_array_operand(py::handle x) {
  const py::module_ types = py::module_::import("ruzu._src.types");
  return py::cast<bool>(types.attr("is_array")(x));
}

void bind_arithmetic(py::class_<ScalarBox>& cls) {
  struct Op {
    const char* name;
    const char* key;
    bool reflected;
    const char* param;
  };
  // `param` becomes the keyword name visible from Python, so changing an entry changes the
  // callable interface.
  static constexpr Op kOps[] = {
      {"__add__", "add", false, "y"},     {"__radd__", "add", true, "y"},
      {"__sub__", "sub", false, "y"},     {"__rsub__", "sub", true, "y"},
      {"__mul__", "mul", false, "y"},     {"__rmul__", "mul", true, "x"},
      {"__truediv__", "div", false, "y"}, {"__rtruediv__", "div", true, "x"},
      {"__mod__", "mod", false, "x"},     {"__rmod__", "mod", true, "x"},
  };
  for (const Op& op : kOps)
    cls.def(
        op.name,
        [op](py::object self, py::object other) -> py::object {
          // Python calls the reflected form on the right operand, so the order is swapped back: 5
          // - x arrives as x.__rsub__(5) and evaluates sub(5, x).
          if (op.reflected) return evaluate_builtin(op.key, {other, self});
          // Declining lets Python call the array's own reflected operator, so a scalar on the left
          // of an array is handled by the array class.
          if (is_array_operand(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
          return evaluate_builtin(op.key, {self, other});
        },
        py::arg(op.param));
  cls.def("__pos__", [](py::object self) { return evaluate_builtin("pos", {self}); });
  cls.def("__neg__", [](py::object self) { return evaluate_builtin("neg", {self}); });
}

// str() runs the class's own `__str__`, so an integer class shows its wrapped value here as well.
std::string text_form(py::handle self) {
  return self_type(self).attr("__name__").cast<std::string>() + "(" +
         py::str(self).cast<std::string>() + ")";
}

}  // namespace

void bind_scalar_classes(py::module_& m) {
  // scalar_base has to be registered before float_base and int_base, because pybind11 needs a
  // known base class.
  py::class_<ScalarBox> scalar_base(m, "scalar_base", py::dynamic_attr());
  scalar_base.def(py::init([](py::object x) { return ScalarBox{x}; }), py::arg("x") = 0)
      .def_readwrite("value", &ScalarBox::value)
      .def("__bool__", [](py::object self) { return truth_of(value_of(self)); })
      .def("__float__", [](py::object self) { return builtins_call("float", value_of(self)); })
      .def("__int__", [](py::object self) { return builtins_call("int", value_of(self)); });
  bind_arithmetic(scalar_base);

  const py::object builtins = py::module_::import("builtins");
  // Rebuilds a result in the concrete class of the operand, so subclasses must accept a single
  // positional argument.
  const auto same_class = [](py::object self, py::object value) { return self_type(self)(value); };

  py::class_<FloatBox, ScalarBox> float_base(m, "float_base");
  float_base.def(py::init([](py::object x) { return FloatBox{{x}}; }), py::arg("x") = 0);
  // Prints the boxed object as given, so a float class holding the integer 1 shows "1" and not
  // "1.0".
  float_base.def("__str__", [](py::object self) { return py::str(value_of(self)); })
      .def("__repr__", &text_form)
      .def("__abs__",
           [same_class](py::object self) {
             return same_class(self,
                               py::float_(std::fabs(builtins_call("float", self).cast<double>())));
           })
      .def(
          "__round__",
          [same_class, builtins](py::object self, py::object ndigits) {
            // Without `ndigits`, round() returns an int, which is then boxed: 2.5 gives an
            // instance holding 2.
            return same_class(self, builtins.attr("round")(builtins_call("float", self), ndigits));
          },
          py::arg("ndigits") = py::none())
      .def("__hash__", [](py::object self) { return py::hash(builtins_call("float", self)); })
      .def(
          "__pow__",
          [](py::object self, py::object x) -> py::object {
            if (is_array_operand(x)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
            return evaluate_builtin("pow", {self, x});
          },
          py::arg("x"))
      .def(
          "__rpow__",
          [](py::object self, py::object x) {
            return evaluate_builtin("pow", {x, self});
          },
          py::arg("x"));
  // pybind11 sets `__hash__` to None on a class that gets `__eq__` without having one, so the hash
  // is bound first. It hashes the float value, in line with the float comparison.
  add_comparisons(float_base, true);

  py::class_<IntBox, ScalarBox> int_base(m, "int_base");
  int_base.def(py::init([](py::object x) { return IntBox{{x}}; }), py::arg("x") = 0);
  // Lets instances serve directly as indices and range bounds. `__int__` is inherited from
  // scalar_base and returns the value without the wrap.
  int_base.def("__index__", &wrapped)
      .def("__str__", [](py::object self) { return py::str(wrapped(self)); })
      .def("__repr__", &text_form)
      .def("__abs__",
           [same_class, builtins](py::object self) {
             return same_class(self, builtins.attr("abs")(builtins_call("int", self)));
           })
      .def("__hash__", [](py::object self) { return py::hash(builtins_call("int", self)); });
  add_comparisons(int_base, false);

  // The given object stays in `value`, and its truth is worked out at each use: a bool made from 5
  // prints True and converts to 1, while `value` is still 5.
  py::class_<BoolBox>(m, "bool", py::dynamic_attr(),
                      "Boolean scalar type for use in Ruzu kernels and arrays.")
      .def(py::init([](py::object x) { return BoolBox{x}; }), py::arg("x") = false)
      .def_readwrite("value", &BoolBox::value)
      .def("__bool__", [](py::object self) { return truth_of(value_of(self)); })
      .def("__float__",
           [](py::object self) { return builtins_call("float", truth_of(value_of(self))); })
      .def("__int__",
           [](py::object self) { return builtins_call("int", truth_of(value_of(self))); })
      .def("__str__", [](py::object self) { return py::str(truth_of(value_of(self))); })
      .def("__repr__", &text_form);
}

}  // namespace rz::types
