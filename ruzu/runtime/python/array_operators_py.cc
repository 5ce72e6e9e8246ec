/*
 * Gives the Python array classes their operators, the element-wise map function and the
 * fixed-dimension aliases. An operator such as `a + b` looks up map and the named function on the
 * ruzu package; map turns the operands into native values, runs rz::map, and returns a new array
 * or fills `out`. The binding functions depend on order: bind_array_operators makes the `Array`
 * base that the array classes derive from, bind_elementwise needs `array` on the module, and
 * bind_array_annotations needs both.
 */
#include "array_operators_py.h"

#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "ruzu/ruzu.h"

namespace py = pybind11;

namespace rz::python {

namespace {

struct ElementwiseFunction {
  rz::Elementwise op;
};

py::object package() { return py::module_::import("ruzu"); }

// Both names are looked up at every call, so a replaced attribute takes effect at once.
py::object call_map(const char* function, const py::args& operands, py::object out = py::none()) {
  py::object map = package().attr("map");
  py::object f = package().attr(function);
  // The keyword is left out when there is no output, so `a + b` makes the plain call map(add, a,
  // b).
  if (out.is_none()) return map(f, *operands);
  return map(f, *operands, py::arg("out") = out);
}

// A function that binds as a method when stored in a class body.
py::object method(py::cpp_function f) {
  // A bare C function object does not bind `self` when read from an instance; this wrapper does.
  // PyInstanceMethod_New returns a new reference, which steal takes over.
  return py::reinterpret_steal<py::object>(PyInstanceMethod_New(f.ptr()));
}

// The lambdas keep the `function` pointer, not a copy of the text, so it must outlive the class.
// String literals do.
void bind_binary(py::dict& ns, const char* name, const char* reflected, const char* in_place,
                 const char* function) {
  ns[name] = method([function](py::object self, py::object other) {
    return call_map(function, py::make_tuple(self, other));
  });
  // Python calls this on the right operand: `2 - a` becomes a.__rsub__(2), so the two are swapped
  // back and map receives (2, a).
  ns[reflected] = method([function](py::object self, py::object other) {
    return call_map(function, py::make_tuple(other, self));
  });
  ns[in_place] = method([function](py::object self, py::object other) {
    // `self` is both first operand and output. It must also be returned, because `a += b` rebinds
    // `a` to the result.
    call_map(function, py::make_tuple(self, other), self);
    return self;
  });
}

// Asks the Python predicate first, as it can know array kinds without a compiled base. A Python
// error in the import, the lookup or the predicate itself leads to the native type test.
bool is_array(const py::handle& x) {
  try {
    return py::module_::import("ruzu._src.types").attr("is_array")(x).cast<bool>();
  } catch (const py::error_already_set&) {
    return py::isinstance<rz::array_base>(x);
  }
}

py::object refuse_matmul(py::object, py::object other) {
  if (is_array(other)) {
    throw rz::WrongType(
        "Matrix multiplication (@) is not supported for rz.array objects. Use tile primitives "
        "instead.");
  }
  // NotImplemented lets Python try the other operand's method before it raises its own TypeError.
  // The singleton is borrowed, so a reference is added for the caller.
  return py::reinterpret_borrow<py::object>(Py_NotImplemented);
}

std::string type_name(const py::handle& x) {
  return py::str(py::type::handle_of(x).attr("__name__")).cast<std::string>();
}

// Arrays of other kinds take part through their dense copy.
rz::array_base array_operand(const py::handle& x) {
  if (py::isinstance<rz::array_base>(x)) return x.cast<rz::array_base>();
  // The object contiguous() returns is released when this statement ends, so the operand is
  // returned by value, not as a reference into it.
  return py::reinterpret_borrow<py::object>(x).attr("contiguous")().cast<rz::array_base>();
}

py::object map(const ElementwiseFunction& f, const py::args& operands, const py::object& out) {
  const std::string head = std::string("rz.map(") + rz::elementwise_name(f.op) + ")";
  std::vector<rz::array_base> arrays;
  // With room for every operand, push_back never reallocates, so each `arrays.back()` given to a
  // MapOperand keeps its address while later arrays are added.
  arrays.reserve(operands.size());
  std::vector<rz::MapOperand> values;
  for (const py::handle x : operands) {
    // Whole numbers and floats stay apart: 2 is passed as int64 and 2.0 as double, while True
    // becomes 1. An integer beyond 64 bits makes the cast throw.
    if (py::isinstance<py::bool_>(x) || py::isinstance<py::int_>(x)) {
      values.emplace_back(x.cast<int64_t>());
    } else if (py::isinstance<py::float_>(x)) {
      values.emplace_back(x.cast<double>());
    } else if (is_array(x) && py::hasattr(x, "contiguous")) {
      arrays.push_back(array_operand(x));
      values.emplace_back(arrays.back());
    } else {
      throw rz::WrongType(head + " does not accept operands of type " + type_name(x));
    }
  }
  if (out.is_none()) return py::cast(rz::map(f.op, values));
  if (py::isinstance<rz::array_base>(out)) {
    const rz::array_base target = out.cast<rz::array_base>();
    rz::map(f.op, values, &target);
  } else if (is_array(out) && py::hasattr(out, "assign")) {
    // The result goes into a new array first, so when `out` is also an operand, as in `x += y`, it
    // is not written before rz::map has returned.
    out.attr("assign")(py::cast(rz::map(f.op, values)));
  } else {
    throw rz::WrongType(head + ": out must be an array, got " + type_name(out));
  }
  return out;
}

}  // namespace

py::object bind_array_operators(py::module_& m) {
  py::dict ns;
  ns["__doc__"] = "The arithmetic operators of every array class, through rz.map.";
  // No instance dictionary: the array classes' instances keep the compiled layout.
  ns["__slots__"] = py::tuple();
  ns["__module__"] = m.attr("__name__");
  bind_binary(ns, "__add__", "__radd__", "__iadd__", "add");
  bind_binary(ns, "__sub__", "__rsub__", "__isub__", "sub");
  bind_binary(ns, "__mul__", "__rmul__", "__imul__", "mul");
  bind_binary(ns, "__truediv__", "__rtruediv__", "__itruediv__", "div");
  bind_binary(ns, "__floordiv__", "__rfloordiv__", "__ifloordiv__", "floordiv");
  bind_binary(ns, "__mod__", "__rmod__", "__imod__", "mod");
  bind_binary(ns, "__pow__", "__rpow__", "__ipow__", "pow");
  ns["__neg__"] = method([](py::object self) { return call_map("neg", py::make_tuple(self)); });
  ns["__pos__"] = method([](py::object self) { return call_map("pos", py::make_tuple(self)); });
  // The common base of pybind11 instances gives `Array` the same layout as the compiled classes,
  // so they can derive from both.
  const py::handle object_base(
      reinterpret_cast<PyObject*>(py::detail::get_internals().instance_base));
  py::object types;
  try {
    types = py::module_::import("ruzu._src.types");
  } catch (const py::error_already_set&) {
    // Without the types module there is no catalogue declaration to follow.
  }
  py::tuple bases = py::make_tuple(object_base);
  if (types) {
    // The catalogue declares Array, generic over element type and dimension count; this class
    // takes its place with the same declaration.
    const py::object declared = types.attr("Array");
    ns["__annotations__"] = declared.attr("__annotations__");
    ns["__module__"] = declared.attr("__module__");
    bases = py::make_tuple(object_base, declared.attr("__orig_bases__")[py::int_(0)]);
  }
  const auto body = [ns](py::dict target) {
    for (const auto& kv : ns) target[kv.first] = kv.second;
  };
  // new_class resolves generic bases such as Generic[...], which a direct call of type() rejects.
  // It also picks the metaclass from the bases and calls `body` to fill the namespace.
  py::object cls = py::module_::import("types").attr("new_class")("Array", bases, py::dict(),
                                                                  py::cpp_function(body));
  m.attr("Array") = cls;
  if (types) types.attr("Array") = cls;
  return cls;
}

void bind_elementwise(py::module_& m) {
  py::class_<ElementwiseFunction>(m, "ElementwiseFunction")
      .def_property_readonly(
          "key", [](const ElementwiseFunction& f) { return rz::elementwise_name(f.op); })
      .def("__repr__", [](const ElementwiseFunction& f) {
        return std::string("<built-in element-wise function ") + rz::elementwise_name(f.op) + ">";
      });
  for (const rz::Elementwise op :
       {rz::Elementwise::add, rz::Elementwise::sub, rz::Elementwise::mul, rz::Elementwise::div,
        rz::Elementwise::floordiv, rz::Elementwise::mod, rz::Elementwise::pow, rz::Elementwise::neg,
        rz::Elementwise::pos}) {
    m.attr(rz::elementwise_name(op)) = ElementwiseFunction{op};
  }
  // `out` follows the variadic operands, so it is keyword-only: in map(add, a, b, c), c is a third
  // operand.
  m.def(
      "map",
      [](const py::object& function, const py::args& operands, const py::object& out) {
        if (!py::isinstance<ElementwiseFunction>(function)) {
          throw rz::WrongType("rz.map expects a built-in element-wise function, got " +
                              type_name(function));
        }
        return map(function.cast<const ElementwiseFunction&>(), operands, out);
      },
      py::arg("function"), py::arg("out") = py::none(),
      "Apply a built-in element-wise function to arrays and numbers.");
  py::object array = m.attr("array");
  array.attr("__matmul__") = py::cpp_function(&refuse_matmul, py::is_method(array));
  array.attr("__rmatmul__") = py::cpp_function(&refuse_matmul, py::is_method(array));
}

namespace {

// A fixed-size array on a kernel's stack: a type description only, with no storage or device.
struct FixedArray : rz::array_base {
  py::object dtype;
  py::object shape;
  py::object strides;
  int ndim = 1;
  int64_t size = 0;
};

FixedArray make_fixed_array(py::object dtype, py::object shape) {
  const py::object builtins = py::module_::import("builtins");
  const py::module_ types = py::module_::import("ruzu._src.types");
  // The builtin types are matched by identity and replaced before the strides are computed, so int
  // is measured as int32. Other dtypes pass through unchanged.
  if (dtype.is(builtins.attr("int"))) {
    dtype = types.attr("int32");
  } else if (dtype.is(builtins.attr("float"))) {
    dtype = types.attr("float32");
  } else if (dtype.is(builtins.attr("bool"))) {
    dtype = types.attr("bool");
  }
  FixedArray a;
  a.dtype = dtype;
  // Without a shape the result is an empty one-dimensional description: shape (0,), strides (0,),
  // and the defaults ndim 1 and size 0.
  if (shape.is_none()) {
    a.shape = py::make_tuple(0);
    a.strides = py::make_tuple(0);
    return a;
  }
  // A single number is shorthand for one dimension: 3 becomes (3,). A shape of (2, 3) then gives
  // ndim 2 and size 6.
  if (py::isinstance<py::int_>(shape)) shape = py::make_tuple(shape);
  types.attr("check_array_shape")(shape);
  a.ndim = static_cast<int>(py::len(shape));
  a.size = py::module_::import("math").attr("prod")(shape).cast<int64_t>();
  a.shape = shape;
  a.strides = types.attr("strides_from_shape")(shape, dtype);
  return a;
}

}  // namespace

void bind_array_annotations(py::module_& m) {
  py::object array = m.attr("array");
  py::class_<FixedArray, rz::array_base>(
      m, "fixedarray",
      "A fixed-size array allocated on a kernel's stack.\n\n    Used only during code generation "
      "and for type hints; it is not meant to be used at the Python level.\n    ")
      .def(py::init(&make_fixed_array),
           py::arg("dtype") = py::module_::import("typing").attr("Any"),
           py::arg("shape") = py::none())
      .def_readonly("dtype", &FixedArray::dtype)
      .def_readonly("shape", &FixedArray::shape)
      .def_readonly("strides", &FixedArray::strides)
      .def_readonly("ndim", &FixedArray::ndim)
      .def_readonly("size", &FixedArray::size);
  bind_fabric_arrays(m);
  bind_array_families(m);
  const py::object builtins = py::module_::import("builtins");
  const py::object base = m.attr("Array");
  for (int n = 1; n <= rz::ARRAY_MAX_DIMS; ++n) {
    const std::string name = "array" + std::to_string(n) + "d";
    py::dict ns;
    ns["__doc__"] =
        "Create or annotate a " + std::to_string(n) + "-dimensional :class:`ruzu.array`.";
    ns["__module__"] = m.attr("__name__");
    // array2d(data) calls array(data, ndim=2), replacing an `ndim` the caller gave. The result is
    // an `array`, not an array2d, so Python does not run __init__ on it again.
    const py::cpp_function create([n, array](py::object, py::args args, py::kwargs kwargs) {
      kwargs["ndim"] = n;
      return array(*args, **kwargs);
    });
    // Python wraps __new__ as a static method by itself only for functions written in Python, so
    // it is done by hand here, as is the class method below.
    ns["__new__"] = py::reinterpret_steal<py::object>(PyStaticMethod_New(create.ptr()));
    const py::cpp_function annotate([n, m](py::object cls, py::object dtype) {
      // array2d[float] becomes an annotation with dtype float and ndim 2. Python passes
      // array2d[float, int] as one tuple, which is refused with the count 2.
      if (py::isinstance<py::tuple>(dtype)) {
        throw rz::WrongType("rz." + py::str(cls.attr("__name__")).cast<std::string>() +
                            " expects a single type parameter (dtype), got " +
                            std::to_string(py::len(dtype)));
      }
      return m.attr("_ArrayAnnotation")(py::arg("dtype") = dtype, py::arg("ndim") = n);
    });
    ns["__class_getitem__"] = py::reinterpret_steal<py::object>(PyClassMethod_New(annotate.ptr()));
    m.attr(name.c_str()) = builtins.attr("type")(name, py::make_tuple(base), ns);
  }
}

}  // namespace rz::python
