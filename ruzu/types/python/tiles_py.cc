// Tile and tile-stack descriptors: block-shaped kernel values described by element type, shape,
// storage and layout, with the native type and initialiser texts of the kernel tile header.
#include <string>

#include "ruzu/types/module_state.h"
#include "ruzu/types/value_classes.h"
#include "types_py.h"

namespace rz::types {

namespace {

// Published as tile.alignment by make_tile. round_up reads the class attribute rather than this
// constant, so the value on the Python class is the one that takes effect.
constexpr int kTileAlignment = 16;

// Looks the name up on the module at each call, so a name bound after these functions are
// registered is still found. A missing name throws the pending AttributeError.
py::object attr(const char* name) { return state().module.attr(name); }
std::string text(const py::handle& x) { return py::str(x).cast<std::string>(); }

// A pybind11 function is a builtin function and does not bind to an instance when it sits in a
// class namespace. The instance-method wrapper makes Python pass self as the first argument. The
// wrapper call returns a new reference, which is why it is stolen and not borrowed.
py::object method(py::cpp_function f) {
  return py::reinterpret_steal<py::object>(PyInstanceMethod_New(f.ptr()));
}
py::object static_method(py::cpp_function f) {
  return py::reinterpret_steal<py::object>(PyStaticMethod_New(f.ptr()));
}
// Python turns __class_getitem__ into a class method by itself only for functions written in
// Python, so a native one has to be wrapped explicitly to receive cls.
py::object class_method(py::cpp_function f) {
  return py::reinterpret_steal<py::object>(PyClassMethod_New(f.ptr()));
}

// Accepts only lists, tuples and their subclasses. Other shapes, such as the any marker, give
// false, and init_tile then skips the size and stride work.
bool is_sequence(const py::handle& x) { return PyList_Check(x.ptr()) || PyTuple_Check(x.ptr()); }

// The element type's native name, from the code generator.
std::string native_name(const py::handle& dtype) {
  // Imported when a name is needed, so creating the classes does not itself load the code
  // generator.
  const py::object var = py::module_::import("ruzu._src.codegen").attr("Var");
  return text(var.attr("type_to_ctype")(dtype));
}

// Builds a template argument list without spaces: (4, 8) becomes "4,8" and an empty sequence gives
// an empty string.
std::string joined(const py::handle& items) {
  std::string out;
  for (const py::handle item : py::iter(items)) out += (out.empty() ? "" : ",") + text(item);
  return out;
}

py::object tile_class() { return attr("tile"); }

// Rounds up to a multiple of the tile alignment, using Python integers so that large sizes do not
// overflow. With alignment 16, 70 becomes (70 + 15) // 16 * 16 = 80, while 64 stays 64 and 0 stays
// 0.
py::object round_up(const py::object& bytes) {
  const py::object a = tile_class().attr("alignment");
  return ((bytes + a - py::int_(1)).attr("__floordiv__")(a)) * a;
}

void init_tile(py::object self, py::object dtype, py::object shape, py::object storage,
               py::object layout, py::object strides, py::object owner) {
  self.attr("dtype") = attr("type_to_ruzu")(dtype);
  self.attr("shape") = shape;
  self.attr("storage") = storage;
  self.attr("layout") = layout;
  self.attr("strides") = strides;
  // size is set only for a list or tuple shape. With another shape, such as any, the tile has no
  // size attribute and its strides stay as passed, so code that needs either must work on a
  // concrete shape.
  if (is_sequence(shape)) {
    const py::sequence dims = py::reinterpret_borrow<py::sequence>(shape);
    const py::ssize_t n = static_cast<py::ssize_t>(dims.size());
    if (n == 0) raise(PyExc_RuntimeError, "Empty shape specified, must have at least 1 dimension");
    py::object size = py::int_(1);
    for (const py::handle d : dims) size = size * py::reinterpret_borrow<py::object>(d);
    self.attr("size") = size;
    // Strides count elements, not bytes, and explicit ones are kept unchecked. For shape (2, 3,
    // 4), row-major fills from the back and gives [12, 4, 1], while the other branch fills from
    // the front and gives [1, 2, 6]. A layout text other than "rowmajor" takes that second branch.
    if (strides.is_none()) {
      py::list derived;
      for (py::ssize_t i = 0; i < n; ++i) derived.append(1);
      if (layout.equal(py::str("rowmajor"))) {
        for (py::ssize_t i = n - 2; i >= 0; --i)
          derived[i] = py::object(derived[i + 1]) * py::object(dims[i + 1]);
      } else {
        for (py::ssize_t i = 1; i < n; ++i)
          derived[i] = py::object(derived[i - 1]) * py::object(dims[i - 1]);
      }
      self.attr("strides") = derived;
    }
  }
  self.attr("owner") = owner;
}

// Turns the subscript into a constructor call with only dtype and shape, so storage, layout,
// strides and owner take the defaults of __init__. A subscript without dimensions gives a tile
// whose shape is any.
py::object subscript_tile(py::object cls, py::object params) {
  const py::object any = state().any;
  if (!PyTuple_Check(params.ptr())) return cls(py::arg("dtype") = params, py::arg("shape") = any);
  const py::tuple p = py::reinterpret_borrow<py::tuple>(params);
  if (p.empty()) raise(PyExc_TypeError, "rz.tile requires at least a dtype parameter");
  const py::object dtype = p[0];
  py::tuple dims = py::reinterpret_borrow<py::tuple>(p[py::slice(1, p.size(), 1)]);
  if (dims.empty()) return cls(py::arg("dtype") = dtype, py::arg("shape") = any);
  // tile[dtype, (M, N)] arrives as one nested tuple. Unpacking it here lets both spellings share
  // the checks below.
  if (dims.size() == 1 && PyTuple_Check(py::object(dims[0]).ptr())) dims = dims[0];
  py::tuple shape(dims.size());
  // Unwrapping runs before the checks, so they and the finished tile see the unwrapped dimensions.
  for (std::size_t i = 0; i < dims.size(); ++i) shape[i] = attr("_unwrap_literal")(dims[i]);
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const py::object d = shape[i];
    // The integer test comes first, so a value that cannot be compared with 0 gets the message
    // below and not a comparison error. The index in the message counts dimensions from 0, leaving
    // out the dtype.
    if (!PyLong_Check(d.ptr()) || !(d > py::int_(0)))
      raise(PyExc_TypeError, "Tile dimension " + std::to_string(i) +
                                 " must be a positive integer, got " + text(py::repr(d)));
  }
  return cls(py::arg("dtype") = dtype, py::arg("shape") = shape);
}

// Builds the C++ type text of the tile. With T as the element's native name and shape (4, 4),
// register storage gives rz::tile_register_t<T,rz::tile_layout_register_t<rz::tile_shape_t<4,4>>>.
std::string tile_ctype(const py::object& self) {
  const std::string t = native_name(self.attr("dtype"));
  const py::object storage = self.attr("storage");
  const std::string dims = joined(self.attr("shape"));
  if (storage.equal(py::str("register")))
    return "rz::tile_register_t<" + t + ",rz::tile_layout_register_t<rz::tile_shape_t<" + dims +
           ">>>";
  // Strides and ownership are part of the shared type only, so two shared tiles that differ in
  // just one of these have different native types.
  if (storage.equal(py::str("shared"))) {
    const std::string owner = py::bool_(self.attr("owner")) ? "true" : "false";
    return "rz::tile_shared_t<" + t + ",rz::tile_layout_strided_t<rz::tile_shape_t<" + dims +
           ">, rz::tile_stride_t<" + joined(self.attr("strides")) + ">>, " + owner + ">";
  }
  raise(PyExc_RuntimeError, "Unrecognized tile storage type " + text(storage));
}

// Gives the initialiser that goes with tile_ctype: empty braces for register storage, nullptr for
// a shared tile that does not own its data, and an arena allocation for one that does. Unknown
// storage yields None here, where tile_ctype raises.
py::object tile_cinit(const py::object& self, const py::object& requires_grad) {
  const std::string t = native_name(self.attr("dtype"));
  const py::object storage = self.attr("storage");
  // Calls ctype through the Python object, so an override in a subclass also reaches the
  // initialiser.
  if (storage.equal(py::str("register"))) return py::str(text(self.attr("ctype")()) + "{}");
  if (storage.equal(py::str("shared"))) {
    if (!py::bool_(self.attr("owner"))) return py::str("nullptr");
    return py::str("rz::tile_alloc_empty<" + t + ",rz::tile_shape_t<" + joined(self.attr("shape")) +
                   ">,rz::tile_stride_t<" + joined(self.attr("strides")) + ">," +
                   (py::bool_(requires_grad) ? "true" : "false") + ">(RZ_TILE_ARENA_ARG0)");
  }
  return py::none();
}

// Creates a Python class through types.new_class, which calls the body with the fresh namespace
// and derives the metaclass from the base. The entries are copied in before the class exists, so
// __init__ and __class_getitem__ are there from the start.
py::object make_class(py::module_& m, const char* name, const py::object& base, py::dict entries) {
  entries["__module__"] = "ruzu._src.types";
  entries["__qualname__"] = name;
  const auto body = [entries](py::dict ns) {
    for (const auto& kv : entries) ns[kv.first] = kv.second;
  };
  py::object cls = py::module_::import("types").attr("new_class")(
      name, py::make_tuple(base), py::dict(), py::cpp_function(body));
  m.attr(name) = cls;
  return cls;
}

// Needs m.Tile to exist already, since it becomes the base class.
void make_tile(py::module_& m) {
  py::dict ns;
  ns["__doc__"] =
      "A Ruzu tile object.\n\n    Attributes:\n        dtype (DType): The data type of the tile.\n"
      "        shape (Shape): Dimensions of the tile.\n        storage (str): 'register' or "
      "'shared' memory storage.\n        layout (str): 'rowmajor' or 'colmajor' layout.\n"
      "        strides (tuple[int]): Number of tile elements between successive tile entries in "
      "each dimension.\n        size (int): Total number of tile elements.\n        owner "
      "(bool): Whether the tile aliases or owns its data.\n    ";
  ns["alignment"] = kTileAlignment;
  ns["__init__"] =
      method(py::cpp_function(&init_tile, py::arg("self"), py::arg("dtype"), py::arg("shape"),
                              py::arg("storage") = "register", py::arg("layout") = "rowmajor",
                              py::arg("strides") = py::none(), py::arg("owner") = true));
  ns["__class_getitem__"] = class_method(py::cpp_function(
      &subscript_tile, py::name("__class_getitem__"), py::arg("cls"), py::arg("params"),
      "Support ``rz.tile[dtype]``, ``rz.tile[dtype, M, N]``, and ``rz.tile[dtype, (M, N)]`` "
      "syntax."));
  ns["ctype"] = method(py::cpp_function(&tile_ctype, py::name("ctype"), py::arg("self")));
  ns["cinit"] = method(py::cpp_function(&tile_cinit, py::name("cinit"), py::arg("self"),
                                        py::arg("requires_grad") = false));
  // Needs size, hence a list or tuple shape. Nine elements of 4 bytes take 36 bytes, which align
  // raises to 48.
  ns["size_in_bytes"] = method(py::cpp_function(
      [](py::object self) {
        return self.attr("align")(attr("type_size_in_bytes")(self.attr("dtype")) *
                                  self.attr("size"));
      },
      py::name("size_in_bytes"), py::arg("self")));
  ns["round_up"] =
      static_method(py::cpp_function(&round_up, py::name("round_up"), py::arg("bytes")));
  ns["align"] = method(py::cpp_function(
      [](py::object, py::object bytes) { return tile_class().attr("round_up")(bytes); },
      py::name("align"), py::arg("self"), py::arg("bytes")));
  make_class(m, "tile", m.attr("Tile"), ns);
}

[[noreturn]] void refuse_capacity(const py::handle& capacity) {
  raise(PyExc_ValueError, "capacity must be a positive integer, got " + text(capacity));
}

void init_tile_stack(py::object self, py::object dtype, py::object capacity) {
  if (!capacity.is(state().any)) {
    // These types are refused before the conversion because PyNumber_Long would accept many of
    // them: 2.5 would turn into 2, "8" into 8 and True into 1.
    if (py::isinstance(capacity, state().bool_type) || PyFloat_Check(capacity.ptr()) ||
        PyUnicode_Check(capacity.ptr()))
      refuse_capacity(capacity);
    PyObject* converted = PyNumber_Long(capacity.ptr());
    if (converted == nullptr) {
      // Only a TypeError or ValueError means that the value is no integer. Other errors raised
      // during the conversion are passed on unchanged.
      if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError))
        throw py::error_already_set();
      // The error must be cleared first, since refuse_capacity runs Python code to format the
      // value.
      PyErr_Clear();
      refuse_capacity(capacity);
    }
    // Stores the converted integer in place of the caller's object, so the generated texts show a
    // plain number.
    capacity = py::reinterpret_steal<py::object>(converted);
    if (!(capacity > py::int_(0))) refuse_capacity(capacity);
  }
  self.attr("dtype") = attr("type_to_ruzu")(dtype);
  self.attr("capacity") = capacity;
}

void make_tile_stack(py::module_& m) {
  py::dict ns;
  ns["__doc__"] =
      "A Ruzu tile stack object.\n\n    Attributes:\n        dtype: The element type.\n        "
      "capacity: The maximum number of elements the stack holds.\n    ";
  ns["__init__"] = method(
      py::cpp_function(&init_tile_stack, py::arg("self"), py::arg("dtype"), py::arg("capacity")));
  // Shared by ctype and cinit so that the type and its allocation carry the same template
  // arguments. Both lambdas copy it because they outlive this function.
  const auto params = [](const py::object& self) {
    return native_name(self.attr("dtype")) + ", " + text(self.attr("capacity"));
  };
  ns["ctype"] = method(py::cpp_function(
      [params](py::object self) { return "rz::tile_stack_t<" + params(self) + ">"; },
      py::name("ctype"), py::arg("self")));
  ns["cinit"] = method(py::cpp_function(
      [params](py::object self) {
        return "rz::tile_stack_alloc<" + params(self) + ">(RZ_TILE_ARENA_ARG0)";
      },
      py::name("cinit"), py::arg("self")));
  ns["__repr__"] = method(py::cpp_function(
      [](py::object self) {
        return "tile_stack(dtype=" + text(self.attr("dtype")) +
               ", capacity=" + text(self.attr("capacity")) + ")";
      },
      py::name("__repr__"), py::arg("self")));
  ns["size_in_bytes"] = method(py::cpp_function(
      [](py::object self) {
        const py::object elements =
            attr("type_size_in_bytes")(self.attr("dtype")) * self.attr("capacity");
        // The two parts are rounded separately. With alignment 16, ten elements of 4 bytes give
        // 40, rounded to 48, and the second term adds 16, for 64 in total.
        return round_up(elements) + round_up(py::int_(4));
      },
      py::name("size_in_bytes"), py::arg("self")));
  make_class(m, "tile_stack", m.attr("TileStack"), ns);
}

}  // namespace

void bind_tiles(py::module_& m) {
  make_tile(m);
  make_tile_stack(m);
  // Compares by identity, so a subclass of tile is not a tile type here, whereas is_tile accepts
  // instances of subclasses.
  m.def(
      "type_is_tile", [](py::object t) { return t.is(tile_class()); }, py::arg("t"),
      "Return ``True`` if the type is a tile type.");
  m.def(
      "is_tile", [](py::object t) { return py::isinstance(t, tile_class()); }, py::arg("t"),
      "Return ``True`` if the value is a tile instance.");
  m.def(
      "is_tile_stack", [](py::object t) { return py::isinstance(t, attr("tile_stack")); },
      py::arg("t"), "Return ``True`` if the value is a tile_stack instance.");
}

}  // namespace rz::types
