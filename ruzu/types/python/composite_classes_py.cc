// Vector, matrix, quaternion and transformation classes: the factories, construction, element
// access, operators through the built-in evaluators, text forms, equality and from_ptr.
//
// Sections: helpers · construction · vector access · matrix access · operators · text and
// equality · transformation · factories · bindings.
#include <pybind11/stl.h>

#include <cstring>
#include <string>

#include "ruzu/types/module_state.h"
#include "ruzu/types/value_classes.h"
#include "types_py.h"

namespace rz::types {

namespace {

// --- helpers -----------------------------------------------------------------------------

std::string type_name(py::handle obj) {
  // The name comes from the object's type, not the object itself, so it can be used in error
  // messages for values of unknown kind.
  return py::type::handle_of(obj).attr("__name__").cast<std::string>();
}

std::string scalar_name(const ClassInfo& info) {
  return info.scalar_type.attr("__name__").cast<std::string>();
}

// Looks the layout up by the exact Python type of self and turns a missing entry into a TypeError.
// The returned reference carries no ownership, so the ClassInfo must be kept alive by something
// other than this function while a caller uses it.
const ClassInfo& info_of(py::handle self) {
  const auto info = class_info(py::type::handle_of(self));
  if (!info) raise(PyExc_TypeError, "not a composite value");
  return *info;
}

// Yields the native value behind a Python object by reference, so writes through it change the
// object itself. It needs an object whose value has already been constructed. Code that runs
// during construction gets the CompositeValue passed in instead.
CompositeValue& storage_of(py::handle self) { return self.cast<CompositeValue&>(); }

bool has_len(py::handle obj) { return py::hasattr(obj, "__len__"); }

// Stores one value (not yet imported) at flat position i.
void import_store(const ClassInfo& info, CompositeValue& v, std::size_t i, py::handle value) {
  // The value is converted before store_raw is entered, so a value that scalar_import rejects
  // leaves element i as it was.
  store_raw(info.elem, v.at(i), scalar_import(info.elem, value));
}

// Wraps a negative index once and then checks the range. With length 3, -1 becomes 2, while -4
// becomes -1 and raises IndexError.
std::size_t checked_index(py::handle key, std::size_t length) {
  Py_ssize_t i = PyLong_AsSsize_t(key.ptr());
  // -1 is both a legal index and the error result of PyLong_AsSsize_t, so the error indicator has
  // to be asked which of the two it is.
  if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (i < 0) i += static_cast<Py_ssize_t>(length);
  if (i < 0 || i >= static_cast<Py_ssize_t>(length)) raise(PyExc_IndexError, "invalid index");
  return static_cast<std::size_t>(i);
}

// Turns a slice into the concrete positions it selects. Bounds are clipped as Python does it: with
// length 4, 1:10 gives 1, 2, 3 and ::-1 gives 3, 2, 1, 0. A selection of nothing gives an empty
// vector, and a step of zero throws.
std::vector<std::size_t> slice_positions(py::handle key, std::size_t length) {
  Py_ssize_t start, stop, step, count;
  if (PySlice_GetIndicesEx(key.ptr(), static_cast<Py_ssize_t>(length), &start, &stop, &step,
                           &count) < 0)
    throw py::error_already_set();
  std::vector<std::size_t> positions;
  // The loop is driven by count and not by stop, so it works the same way for negative steps.
  for (Py_ssize_t k = 0, i = start; k < count; ++k, i += step)
    positions.push_back(static_cast<std::size_t>(i));
  return positions;
}

// Same generic kind, shape and scalar type: a value of this very composite type.
bool same_type(const ClassInfo& a, const ClassInfo& b) {
  // Compares the fields and not the class objects, because the factories can create two classes
  // for the same type when it is spelled in two ways. Rows and columns are needed beside length: a
  // 2x3 and a 3x2 matrix both have length 6.
  return a.kind == b.kind && a.length == b.length && a.rows == b.rows && a.cols == b.cols &&
         a.scalar_type.is(b.scalar_type);
}

// The kind takes part in the comparison, so a quaternion is not taken for a vector of length 4,
// although both hold four elements.
bool value_of_type(py::handle value, const ClassInfo& info) {
  const auto other = class_info(py::type::handle_of(value));
  return other && same_type(*other, info);
}

// The interpreter's format(obj, "").
std::string format_text(py::handle obj) {
  return py::module_::import("builtins").attr("format")(obj, "").cast<std::string>();
}

// A value that already is a tuple is passed through as the same object. Other iterables are read
// to their end into a new tuple.
py::tuple as_tuple(py::handle seq) { return py::tuple(py::reinterpret_borrow<py::object>(seq)); }

// --- construction ------------------------------------------------------------------------

void fill_vector(const ClassInfo& info, CompositeValue& v, py::tuple args) {
  // Accepts no arguments, one value, or exactly info.length values. No arguments leave the
  // elements as CompositeValue created them. A single sequence is unpacked and handled as if its
  // items had been passed one by one, so a length 3 vector treats ((1, 2, 3)) and (1, 2, 3) alike.
  const std::size_t n = args.size();
  if (n == 0) return;
  if (n == 1) {
    py::object a = args[0];
    // A value of the same type is read through its own subscript and imported again element by
    // element. This test has to come before the length test, since vectors have a length too.
    if (value_of_type(a, info)) {
      for (std::size_t i = 0; i < info.length; ++i) import_store(info, v, i, a[py::int_(i)]);
    } else if (has_len(a)) {
      fill_vector(info, v, as_tuple(a));
    } else {
      // The scalar is converted once, before the first store, and then repeated over the elements:
      // 2.0 on a length 3 vector gives 2, 2, 2.
      const py::object value = scalar_import(info.elem, a);
      for (std::size_t i = 0; i < info.length; ++i) store_raw(info.elem, v.at(i), value);
    }
    return;
  }
  if (n == info.length) {
    for (std::size_t i = 0; i < n; ++i) import_store(info, v, i, args[i]);
    return;
  }
  raise(PyExc_ValueError, "Invalid number of arguments in vector constructor, expected " +
                              std::to_string(info.length) + " elements, got " + std::to_string(n));
}

// Takes no arguments, one value, a flat row-major list of elements, or one sequence for each row.
// Element (i, j) lands at i * cols + j, so in a 2x3 matrix (1, 0) is flat position 3.
void fill_matrix(const ClassInfo& info, CompositeValue& v, py::tuple args) {
  const std::size_t n = args.size();
  if (n == 0) return;
  if (n == 1) {
    py::object a = args[0];
    if (value_of_type(a, info)) {
      for (std::size_t i = 0; i < info.rows; ++i)
        for (std::size_t j = 0; j < info.cols; ++j)
          import_store(info, v, i * info.cols + j, a[py::make_tuple(i, j)]);
    } else if (has_len(a)) {
      fill_matrix(info, v, as_tuple(a));
    } else {
      const py::object value = scalar_import(info.elem, a);
      for (std::size_t i = 0; i < info.length; ++i) store_raw(info.elem, v.at(i), value);
    }
    return;
  }
  // Tested before the row count because the two can be equal: a 3x1 matrix has both 3 elements and
  // 3 rows, and its three arguments are then read as plain elements.
  if (n == info.length) {
    for (std::size_t k = 0; k < n; ++k) import_store(info, v, k, args[k]);
    return;
  }
  if (n == info.rows) {
    for (const py::handle a : args) {
      const auto row_info = PyType_Check(a.ptr()) ? class_info(a) : nullptr;
      if (row_info && row_info->kind == CompositeKind::vector)
        raise(PyExc_TypeError,
              "Passing vectors to `rz.matrix()` isn't supported, use `rz.matrix_from_rows()` or "
              "`rz.matrix_from_cols()` instead.");
    }
    for (std::size_t i = 0; i < n; ++i) {
      py::object row = args[i];
      // A row without a length, or with a length other than the column count, stops the
      // construction. Earlier rows have been stored by then, but init_value discards the
      // half-filled value.
      if (!has_len(row) || py::len(row) != info.cols)
        raise(PyExc_TypeError, "Invalid argument in matrix constructor, expected row of length " +
                                   std::to_string(info.cols) + ", got " + format_text(row));
      for (std::size_t j = 0; j < info.cols; ++j)
        import_store(info, v, i * info.cols + j, row[py::int_(j)]);
    }
    return;
  }
  raise(PyExc_ValueError, "Invalid number of arguments in matrix constructor, expected " +
                              std::to_string(info.length) + " elements, got " + std::to_string(n));
}

void fill_transformation(const ClassInfo& info, CompositeValue& v, py::tuple args, py::dict kwargs);

// Shared constructor for the generated classes. The class being built is read from the instance,
// because vectors, matrices, quaternions and transformations inherit this one __init__ and differ
// just in their registered layout.
void init_value(py::detail::value_and_holder& vh, py::args args, py::kwargs kwargs) {
  const py::handle type(reinterpret_cast<PyObject*>(Py_TYPE(vh.inst)));
  const auto info = class_info(type);
  if (!info)
    raise(PyExc_TypeError,
          "cannot create '" + type.attr("__name__").cast<std::string>() + "' instances");
  // The value stays owned here while it is being filled. If a fill function throws, it is freed
  // and the Python object never receives a half-initialised value.
  auto value = std::make_unique<CompositeValue>(info);
  if (info->kind == CompositeKind::transformation) {
    fill_transformation(*info, *value, args, kwargs);
  } else {
    // Only transformations understand keywords (p and q), so the other kinds refuse them before
    // looking at the positional arguments.
    if (kwargs.size())
      raise(PyExc_TypeError,
            type.attr("__name__").cast<std::string>() + "() takes no keyword arguments");
    if (info->kind == CompositeKind::matrix)
      fill_matrix(*info, *value, args);
    else
      fill_vector(*info, *value, args);
  }
  // From here on the Python instance owns the value. This has to be the last step, after the
  // filling has succeeded.
  vh.value_ptr() = value.release();
}

// --- vector access -----------------------------------------------------------------------

py::object export_at(const ClassInfo& info, const CompositeValue& v, std::size_t i) {
  // Single-element reads have two forms. In legacy mode the raw element is loaded and converted by
  // scalar_export. Otherwise element_value builds the result from the layout, the value and the
  // position.
  if (legacy_scalar_returns()) return scalar_export(info.elem, load_raw(info.elem, v.at(i)));
  return element_value(info, v, i);
}

// An integer gives one element and a slice gives a new vector with its own storage. The slice
// result is a plain vector class sized to the selection, even when self is a quaternion or
// transformation: 0:3 on a transformation gives a vector of length 3.
py::object vector_getitem(py::object self, py::object key) {
  const ClassInfo& info = info_of(self);
  const CompositeValue& v = storage_of(self);
  // Python's bool is a subclass of int, so True and False pass this test and act as 1 and 0.
  if (PyLong_Check(key.ptr())) return export_at(info, v, checked_index(key, info.length));
  if (PySlice_Check(key.ptr())) {
    py::list values;
    // Slices export plain values whatever legacy_scalar_returns() says, since the values go
    // straight into the constructor of the new vector.
    for (const std::size_t i : slice_positions(key, info.length))
      values.append(scalar_export(info.elem, load_raw(info.elem, v.at(i))));
    return vector_class(py::int_(values.size()), info.scalar_type)(*values);
  }
  raise(PyExc_KeyError,
        "Invalid key " + py::str(key).cast<std::string>() + ", expected int or slice");
}

// Raises a TypeError worded for the assignment that failed, after dropping an error that may still
// be set in the interpreter. It can also be called where no error is pending.
[[noreturn]] void raise_suppressed(const std::string& message) {
  PyErr_Clear();
  raise(PyExc_TypeError, message);
}

// Sorts errors for the assignment code: a TypeError is replaced by a message about the assignment,
// while others, such as an overflow, travel on unchanged.
bool is_conversion_error(const py::error_already_set& e) { return e.matches(PyExc_TypeError); }

// Works on the layout and the native value, not on a Python object. That lets write_parts use it
// during construction, when the instance has no value attached yet.
void vector_setitem_on(const ClassInfo& info, CompositeValue& v, py::handle key, py::handle value) {
  if (PyLong_Check(key.ptr())) {
    const std::size_t i = checked_index(key, info.length);
    try {
      import_store(info, v, i, value);
    } catch (py::error_already_set& e) {
      if (!is_conversion_error(e)) throw;
      raise_suppressed("Expected to assign a `" + scalar_name(info) + "` value but got `" +
                       type_name(value) + "` instead");
    }
    return;
  }
  if (!PySlice_Check(key.ptr()))
    raise(PyExc_KeyError,
          "Invalid key " + py::str(key).cast<std::string>() + ", expected int or slice");
  const std::vector<std::size_t> positions = slice_positions(key, info.length);
  // A scalar is written to each selected position. It is tested first because it has no items to
  // iterate over.
  if (is_scalar_value(value)) {
    for (const std::size_t i : positions) import_store(info, v, i, value);
    return;
  }
  if (!PyObject_HasAttrString(value.ptr(), "__iter__") &&
      !PyObject_HasAttrString(value.ptr(), "__getitem__"))
    raise_suppressed("Expected to assign a slice from a sequence of values but got `" +
                     type_name(value) + "` instead");
  // Gather the elements first so that a wrong count writes nothing.
  std::vector<py::object> items;
  // Remembers the item being converted. If it is still null when an error arrives, iteration
  // failed before giving an item, and the message blames the whole value instead of one item.
  py::object last;
  try {
    for (const py::handle x : py::iter(value)) {
      last = py::reinterpret_borrow<py::object>(x);
      // The converted items are collected, not stored, so an item that cannot be converted leaves
      // the vector unchanged.
      items.push_back(scalar_import(info.elem, x));
    }
  } catch (py::error_already_set& e) {
    if (!is_conversion_error(e)) throw;
    if (!last)
      raise_suppressed("Expected to assign a slice from a sequence of values but got `" +
                       type_name(value) + "` instead");
    raise_suppressed("Expected to assign a slice from a sequence of `" + scalar_name(info) +
                     "` values but got `" + type_name(last) + "` instead");
  }
  // The counts must match exactly. On a length 4 vector, 0:4:2 selects positions 0 and 2, so it
  // takes two values; three raise ValueError.
  if (items.size() != positions.size())
    raise(PyExc_ValueError, "Can only assign sequence of same size");
  // Items go to their positions in slice order, so with ::-1 the first item lands in the last
  // element. Should store_raw reject an item here, the positions before it have already been
  // written.
  for (std::size_t k = 0; k < items.size(); ++k) {
    try {
      store_raw(info.elem, v.at(positions[k]), items[k]);
    } catch (py::error_already_set& e) {
      if (!is_conversion_error(e)) throw;
      raise_suppressed("Expected to assign a slice from a sequence of `" + scalar_name(info) +
                       "` values but got `" + type_name(items[k]) + "` instead");
    }
  }
}

void vector_setitem(py::object self, py::object key, py::object value) {
  vector_setitem_on(info_of(self), storage_of(self), key, value);
}

// True for one or more letters from x, y, z and w, in any order and with repeats, such as "x",
// "zx" or "xx".
bool only_component_letters(const std::string& name) {
  return !name.empty() && name.find_first_not_of("xyzw") == std::string::npos;
}

// Python calls __getattr__ after the normal lookup has failed, so real attributes and methods win
// over component names. The read goes through the object's own __getitem__, which gives v.x the
// same result form as v[0].
py::object vector_getattr(py::object self, const std::string& name) {
  const ClassInfo& info = info_of(self);
  const auto it = info.components.find(name);
  if (it != info.components.end()) return self.attr("__getitem__")(it->second);
  raise(PyExc_AttributeError, "'" + type_name(self) + "' object has no attribute '" + name + "'");
}

// Stores through the default mechanism of the object type. Using setattr here would call the
// class's own __setattr__ again and recurse without end.
void generic_setattr(py::handle self, py::handle name, py::handle value) {
  if (PyObject_GenericSetAttr(self.ptr(), name.ptr(), value.ptr()) < 0)
    throw py::error_already_set();
}

// Component names are written through __setitem__, so v.x = 1 converts and reports errors just
// like v[0] = 1. Other names become ordinary instance attributes.
void vector_setattr(py::object self, py::str name, py::object value) {
  const ClassInfo& info = info_of(self);
  const std::string text = name;
  const auto it = info.components.find(text);
  if (it != info.components.end()) {
    self.attr("__setitem__")(it->second, value);
    return;
  }
  // Refuses names that look like components but are not in the layout, such as z on a length 2
  // vector or xy on a longer one. Without this test they would silently become instance attributes
  // and the elements would stay unchanged.
  if (only_component_letters(text))
    raise(PyExc_AttributeError, "'" + type_name(self) + "' object has no attribute '" + text + "'");
  generic_setattr(self, name, value);
}

// --- matrix access -----------------------------------------------------------------------

std::size_t axis_index(py::handle index, std::size_t length, const char* message) {
  // The bounds are compared as Python objects before the type is checked. With length 3, the float
  // 5.0 therefore gives IndexError and 1.0 gives TypeError, while text fails in the comparison
  // itself.
  const py::int_ n(length);
  const py::object i = py::reinterpret_borrow<py::object>(index);
  if (i < -n || i >= n) raise(PyExc_IndexError, message);
  if (!PyLong_Check(i.ptr())) raise(PyExc_TypeError, "indices must be integers");
  const long long k = i.cast<long long>();
  // The range test has limited the index to -length up to length - 1, so adding length once is
  // enough: with length 3, -3 becomes 0.
  return static_cast<std::size_t>(k < 0 ? k + static_cast<long long>(length) : k);
}

// Collects count elements starting at start, step apart, and builds a new object of cls from them.
// The result has its own storage, so changing it does not change the matrix.
py::object span_vector(const ClassInfo& info, const CompositeValue& v, py::handle cls,
                       std::size_t start, std::size_t count, std::size_t step) {
  py::list values;
  for (std::size_t k = 0; k < count; ++k)
    values.append(scalar_export(info.elem, load_raw(info.elem, v.at(start + k * step))));
  return cls(*values);
}

py::object get_row_of(const ClassInfo& info, const CompositeValue& v, py::handle r) {
  const std::size_t i = axis_index(r, info.rows, "Invalid row index");
  // Elements are stored row by row, so a row is a contiguous run: row 1 of a 2x3 matrix covers
  // positions 3, 4 and 5. The class comes from the attribute that build_matrix put on the matrix
  // class.
  return span_vector(info, v, info.cls.attr("_rz_row_type_"), i * info.cols, info.cols, 1);
}

py::object get_col_of(const ClassInfo& info, const CompositeValue& v, py::handle c) {
  const std::size_t j = axis_index(c, info.cols, "Invalid column index");
  // The next element of a column is one full row further on: column 1 of a 2x3 matrix is read at
  // positions 1 and 4.
  return span_vector(info, v, info.cls.attr("_rz_col_type_"), j, info.rows, info.cols);
}

// Writes a row or a column using the same start, count and step scheme as span_vector. A scalar is
// repeated over the span; a sequence is converted completely before the first store.
void set_span(const ClassInfo& info, CompositeValue& v, std::size_t start, std::size_t count,
              std::size_t step, py::handle value) {
  if (is_scalar_value(value)) {
    for (std::size_t k = 0; k < count; ++k) import_store(info, v, start + k * step, value);
    return;
  }
  py::object items;
  try {
    items = py::reinterpret_borrow<py::object>(value).attr("__iter__")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_AttributeError)) throw;
    raise_suppressed("Expected to assign a slice from a sequence of values but got `" +
                     type_name(value) + "` instead");
  }
  std::vector<py::object> imported;
  // Still null if the iteration fails before it gives an item; the message then names the type of
  // the whole value.
  py::object last;
  try {
    for (const py::handle x : py::iter(value)) {
      last = py::reinterpret_borrow<py::object>(x);
      imported.push_back(scalar_import(info.elem, x));
    }
  } catch (py::error_already_set& e) {
    if (!is_conversion_error(e)) throw;
    raise_suppressed("Expected to assign a slice from a sequence of `" + scalar_name(info) +
                     "` values but got `" + (last ? type_name(last) : type_name(value)) +
                     "` instead");
  }
  // Checked after the conversion and before the first store, so a sequence of the wrong size
  // changes nothing.
  if (imported.size() != count) raise(PyExc_ValueError, "Can only assign sequence of same size");
  for (std::size_t k = 0; k < count; ++k) store_raw(info.elem, v.at(start + k * step), imported[k]);
}

void set_row_of(const ClassInfo& info, CompositeValue& v, py::handle r, py::handle value) {
  const std::size_t i = axis_index(r, info.rows, "Invalid row index");
  set_span(info, v, i * info.cols, info.cols, 1, value);
}

void set_col_of(const ClassInfo& info, CompositeValue& v, py::handle c, py::handle value) {
  const std::size_t j = axis_index(c, info.cols, "Invalid col index");
  set_span(info, v, j, info.rows, info.cols, value);
}

// Wraps a negative index but does not check the range; flat_position does that. With length 3, -1
// becomes 2. An index of -5 becomes -2, which turns into a huge unsigned number and is then
// refused as out of range.
std::size_t pair_item(py::handle item, std::size_t length) {
  const py::object i = py::reinterpret_borrow<py::object>(item);
  if (!PyLong_Check(i.ptr())) {
    (void)(i < py::int_(0));  // the comparison's own TypeError for text, Ellipsis, None
    // Reached by types that do compare with an integer, such as float. For the others the
    // comparison above has already thrown.
    raise(PyExc_TypeError, "indices must be integers");
  }
  long long k = i.cast<long long>();
  if (k < 0) k += static_cast<long long>(length);
  return static_cast<std::size_t>(k);
}

// Row and column are tested separately because the flat number alone can hide a mistake: in a 2x3
// matrix, (0, 4) gives 4, which is a valid position but belongs to element (1, 1).
std::size_t flat_position(const ClassInfo& info, std::size_t r, std::size_t c) {
  const std::size_t k = r * info.cols + c;
  if (r >= info.rows || c >= info.cols || k >= info.length)
    raise(PyExc_IndexError, "invalid index");
  return k;
}

[[noreturn]] void invalid_matrix_key(py::handle key) {
  raise(PyExc_KeyError, "Invalid key " + format_text(key) + ", expected int or pair of ints");
}

// Has to run before the tuple items are read, because the callers fetch items 0 and 1 without a
// size check. Keys that are not tuples pass and are sorted out later.
void check_pair(py::handle key) {
  if (PyTuple_Check(key.ptr()) && PyTuple_Size(key.ptr()) != 2)
    raise(PyExc_KeyError, "Invalid key, expected one or two indices, got " +
                              std::to_string(PyTuple_Size(key.ptr())));
}

bool exact_slice(py::handle item) { return Py_TYPE(item.ptr()) == &PySlice_Type; }

py::object matrix_from_rows_impl(py::args args);

// Handles two integers, an integer with a slice, two slices, one integer and one slice. Two
// integers give an element, one integer gives a row, and the forms with a slice build new vectors
// or matrices that do not share storage with this one.
py::object matrix_getitem(py::object self, py::object key) {
  const ClassInfo& info = info_of(self);
  const CompositeValue& v = storage_of(self);
  check_pair(key);
  if (PyTuple_Check(key.ptr())) {
    const py::handle a = PyTuple_GET_ITEM(key.ptr(), 0), b = PyTuple_GET_ITEM(key.ptr(), 1);
    if (!exact_slice(a) && !exact_slice(b))
      return export_at(info, v,
                       flat_position(info, pair_item(a, info.rows), pair_item(b, info.cols)));
    // Integer row and column slice: the row is copied out first, then the wanted columns are
    // picked from it. The resulting vector is as long as the selection.
    if (!exact_slice(a)) {
      const py::object row = get_row_of(info, v, a);
      py::list out;
      for (const std::size_t c : slice_positions(b, info.cols)) out.append(row[py::int_(c)]);
      return vector_class(py::int_(out.size()), info.scalar_type)(*out);
    }
    // The mirror case, with a row slice and an integer column, goes through the column vector in
    // the same way.
    if (!exact_slice(b)) {
      const py::object col = get_col_of(info, v, b);
      py::list out;
      for (const std::size_t r : slice_positions(a, info.rows)) out.append(col[py::int_(r)]);
      return vector_class(py::int_(out.size()), info.scalar_type)(*out);
    }
    // With two slices the elements are gathered row by row, which is the order the flat matrix
    // constructor expects. On a 3x3 matrix, [0:2, 1:3] gathers positions 1, 2, 4 and 5 into a 2x2
    // matrix.
    const auto rows = slice_positions(a, info.rows), cols = slice_positions(b, info.cols);
    py::list out;
    for (const std::size_t r : rows) {
      const py::object row = get_row_of(info, v, py::int_(r));
      for (const std::size_t c : cols) out.append(row[py::int_(c)]);
    }
    return matrix_class(py::int_(rows.size()), py::int_(cols.size()), info.scalar_type)(*out);
  }
  // The row is a copy, so an assignment such as m[0][1] = 5 changes the temporary row and not the
  // matrix. The pair form m[0, 1] = 5 writes to the matrix.
  if (PyLong_Check(key.ptr())) return get_row_of(info, v, key);
  if (PySlice_Check(key.ptr())) {
    py::list rows;
    for (const std::size_t r : slice_positions(key, info.rows))
      rows.append(get_row_of(info, v, py::int_(r)));
    // matrix_from_rows refuses an empty argument list, so an empty selection takes the next line
    // and gets a matrix class with zero rows.
    if (rows.size()) return matrix_from_rows_impl(py::args(py::tuple(rows)));
    return matrix_class(py::int_(0), py::int_(info.cols), info.scalar_type)();
  }
  invalid_matrix_key(key);
}

std::string shape_text(py::handle shape) { return py::repr(shape).cast<std::string>(); }

// Writes a scalar or a 1D value along one row or one column. With along_row the positions are
// columns in row r0, otherwise they are rows in column c0. In a 3x3 matrix, [1, 0:2] = (5, 6)
// writes flat positions 3 and 4.
void write_run(const ClassInfo& info, CompositeValue& v, py::handle value, py::tuple shape,
               const std::vector<std::size_t>& positions, std::size_t r0, std::size_t c0,
               bool along_row) {
  // An empty shape stands for a scalar and passes both shape tests. They run before the first
  // store, so a value of the wrong shape changes nothing.
  if (shape.size() && shape.size() != 1)
    raise(PyExc_RuntimeError,
          "The provided value is expected to be a 1D vector but got an object of shape " +
              shape_text(shape) + " instead");
  if (shape.size() && shape[0].cast<std::size_t>() != positions.size())
    raise(PyExc_RuntimeError, "The length of the provided vector (" +
                                  py::str(shape[0]).cast<std::string>() +
                                  ") isn't compatible with the given slice (expected " +
                                  std::to_string(positions.size()) + ")");
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const std::size_t r = along_row ? r0 : positions[i], c = along_row ? positions[i] : c0;
    const py::object item = shape.size() ? py::reinterpret_borrow<py::object>(value)[py::int_(i)]
                                         : py::reinterpret_borrow<py::object>(value);
    // flat_position checks the fixed index here as well, since pair_item passes an out-of-range
    // index on unchecked.
    import_store(info, v, flat_position(info, r, c), item);
  }
}

// Sorts the key the same way as matrix_getitem. Except for a single integer key, the value goes
// through flatten first, whose second item is the shape; the shape decides between repeating a
// scalar and copying element by element.
void matrix_setitem(py::object self, py::object key, py::object value) {
  const ClassInfo& info = info_of(self);
  CompositeValue& v = storage_of(self);
  check_pair(key);
  if (PyTuple_Check(key.ptr())) {
    const py::handle a = PyTuple_GET_ITEM(key.ptr(), 0), b = PyTuple_GET_ITEM(key.ptr(), 1);
    if (!exact_slice(a) && !exact_slice(b)) {
      py::tuple analysed;
      // flatten reports a value it cannot analyse with a TypeError; it is replaced by one that
      // names the expected scalar type. The conversion further down is wrapped for the same
      // reason.
      try {
        analysed = flatten(value);
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        raise_suppressed("Expected to assign a `" +
                         type_repr(info.scalar_type).cast<std::string>() + "` value but got `" +
                         type_name(value) + "` instead");
      }
      const py::tuple shape = analysed[1];
      // A single element takes only a value with an empty shape. This is tested before the
      // position is computed, so a wrong shape is reported ahead of a wrong index.
      if (shape.size())
        raise(PyExc_RuntimeError,
              "The provided value is expected to be a scalar but got an object of shape " +
                  shape_text(shape) + " instead");
      const std::size_t k = flat_position(info, pair_item(a, info.rows), pair_item(b, info.cols));
      try {
        import_store(info, v, k, value);
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        raise_suppressed("Expected to assign a `" +
                         type_repr(info.scalar_type).cast<std::string>() + "` value but got `" +
                         type_name(value) + "` instead");
      }
      return;
    }
    const py::tuple shape = flatten(value)[1];
    if (!exact_slice(a)) {
      const auto cols = slice_positions(b, info.cols);
      // Checks the row index even when the column slice is empty, a case in which write_run stores
      // nothing and so would not notice it. The check is skipped when the shape is wrong, which
      // leaves the shape error of write_run as the one reported.
      if (!(shape.size() && shape.size() != 1) &&
          !(shape.size() && shape[0].cast<std::size_t>() != cols.size()))
        axis_index(py::int_(pair_item(a, info.rows)), info.rows, "Invalid row index");
      write_run(info, v, value, shape, cols, pair_item(a, info.rows), 0, true);
      return;
    }
    if (!exact_slice(b)) {
      const auto rows = slice_positions(a, info.rows);
      // Column case: the selected rows are the moving index and the column stays fixed.
      write_run(info, v, value, shape, rows, 0, pair_item(b, info.cols), false);
      return;
    }
    if (shape.size() && shape.size() != 2)
      raise(PyExc_RuntimeError,
            "The provided value is expected to be a 2D matrix but got an object of shape " +
                shape_text(shape) + " instead");
    const auto rows = slice_positions(a, info.rows), cols = slice_positions(b, info.cols);
    // Both dimensions must match the number of selected rows and columns, so a 2x3 value does not
    // fit a 3x2 selection although the element counts agree. A scalar has an empty shape and skips
    // the test.
    if (shape.size() && (shape[0].cast<std::size_t>() != rows.size() ||
                         shape[1].cast<std::size_t>() != cols.size()))
      raise(PyExc_RuntimeError, "The shape of the provided matrix (" + shape_text(shape) +
                                    ") isn't compatible with the given slice (expected (" +
                                    std::to_string(rows.size()) + ", " +
                                    std::to_string(cols.size()) + "))");
    for (std::size_t i = 0; i < rows.size(); ++i)
      for (std::size_t j = 0; j < cols.size(); ++j) {
        const py::object item = shape.size() ? value[py::make_tuple(i, j)] : value;
        import_store(info, v, flat_position(info, rows[i], cols[j]), item);
      }
    return;
  }
  if (PyLong_Check(key.ptr())) {
    // A single integer addresses a whole row. set_row_of converts the value itself, so flatten is
    // not needed here.
    set_row_of(info, v, key, value);
    return;
  }
  // A slice of rows takes a scalar or a 2D value with one row for each selected row and the full
  // column count.
  if (PySlice_Check(key.ptr())) {
    const py::tuple analysed = flatten(value);
    const py::list values = analysed[0];
    const py::tuple shape = analysed[1];
    const auto rows = slice_positions(key, info.rows);
    if (shape.size() && (shape.size() != 2 || shape[0].cast<std::size_t>() != rows.size() ||
                         shape[1].cast<std::size_t>() != info.cols))
      raise(PyExc_RuntimeError, "The shape of the provided matrix (" + shape_text(shape) +
                                    ") isn't compatible with the given slice (expected (" +
                                    std::to_string(rows.size()) + ", " + std::to_string(info.cols) +
                                    "))");
    // The flat values are cut into rows of info.cols. With three columns, the second selected row
    // takes values 3, 4 and 5. A scalar is repeated over the row. Each row is passed on as a list,
    // so set_span converts it completely before storing it.
    for (std::size_t i = 0; i < rows.size(); ++i) {
      py::list row;
      for (std::size_t j = 0; j < info.cols; ++j)
        row.append(shape.size() ? values[i * info.cols + j] : value);
      set_row_of(info, v, py::int_(rows[i]), row);
    }
    return;
  }
  invalid_matrix_key(key);
}

// --- operators ---------------------------------------------------------------------------

// The elements of a vector or the rows of a matrix, as iteration gives them.
std::vector<py::object> parts_of(py::handle value) {
  std::vector<py::object> parts;
  for (const py::handle p : py::iter(value)) parts.push_back(py::reinterpret_borrow<py::object>(p));
  return parts;
}

// Calls the class with the parts as separate arguments. For a matrix the parts are row vectors,
// which brings them into the row form of fill_matrix.
py::object rebuild(py::handle cls, const std::vector<py::object>& parts) {
  py::tuple args(parts.size());
  for (std::size_t i = 0; i < parts.size(); ++i) args[i] = parts[i];
  return cls(*args);
}

// How an operator evaluates its built-in; the first successful resolution of a key decides.
enum class DispatchKind { direct = 1, broadcast_scalar = 2, component_wise = 3 };

// The kind's number is the index into the names, so entry 0 is just a filler. The numbers and
// names must agree with the BuiltinOpDispatchKind enum made in bind_composite_classes.
py::object dispatch_member(DispatchKind kind) {
  static const char* names[] = {"", "DIRECT", "BROADCAST_SCALAR", "COMPONENT_WISE"};
  return state().module.attr("BuiltinOpDispatchKind").attr(names[static_cast<int>(kind)]);
}

// The cached kind for key, if any; the cache holds (built-in key, kind) pairs.
bool cached_kind(const char* cache_name, const py::tuple& key, DispatchKind* kind) {
  // py::dict() around an object that already is a dict gives the same dict and not a copy. The
  // cache is looked up on the module at each call, so a dict that replaces the attribute is picked
  // up at once.
  const py::object hit = py::dict(state().module.attr(cache_name)).attr("get")(key);
  if (hit.is_none()) return false;
  *kind = static_cast<DispatchKind>(py::tuple(hit)[1].attr("value").cast<int>());
  return true;
}

void remember(const char* cache_name, const py::tuple& key, const std::string& op,
              DispatchKind kind) {
  // The store reaches the module's own dict for the same reason: wrapping an existing dict does
  // not copy it.
  py::dict(state().module.attr(cache_name))[key] = py::make_tuple(op, dispatch_member(kind));
}

// Evaluates the built-in once per pair of parts and rebuilds a value of class t from the results.
// When reflected, the other operand goes first: 10 - v evaluates (10, v[i]) and not (v[i], 10).
py::object evaluate_parts(const std::string& key, const std::vector<py::object>& mine,
                          const std::vector<py::object>& theirs, py::handle t, bool reflected) {
  if (mine.size() != theirs.size())
    raise(PyExc_ValueError, "zip() argument 2 is shorter than argument 1");
  std::vector<py::object> results;
  for (std::size_t i = 0; i < mine.size(); ++i)
    results.push_back(evaluate_builtin(key, reflected
                                                ? std::vector<py::object>{theirs[i], mine[i]}
                                                : std::vector<py::object>{mine[i], theirs[i]}));
  return rebuild(t, results);
}

py::object evaluate_kind(DispatchKind kind, const std::string& key, const py::object& s,
                         const py::object& o, py::handle t, bool reflected) {
  switch (kind) {
    case DispatchKind::direct:
      return evaluate_builtin(
          key, reflected ? std::vector<py::object>{o, s} : std::vector<py::object>{s, o});
    case DispatchKind::broadcast_scalar: {
      const auto mine = parts_of(s);
      // The scalar is repeated to the number of parts, so broadcasting runs through the same
      // pairing code as the component-wise case.
      return evaluate_parts(key, mine, std::vector<py::object>(mine.size(), o), t, reflected);
    }
    case DispatchKind::component_wise:
      return evaluate_parts(key, parts_of(s), parts_of(o), t, reflected);
  }
  return py::none();
}

// Evaluates key on (self, x), or (x, self) when reflected; where no evaluator takes the pair,
// broadcasts a scalar over the parts of self or, with cw, pairs the parts of two like values.
py::object binary_op(py::handle self, const std::string& key, py::handle x, py::handle t, bool cw,
                     bool reflected) {
  const py::object s = py::reinterpret_borrow<py::object>(self);
  const py::object o = py::reinterpret_borrow<py::object>(x);
  // Left and reflected calls have separate caches, because (self, x) and (x, self) may resolve
  // differently for the same key and types.
  const char* cache = reflected ? "_rbinary_builtin_cache" : "_binary_builtin_cache";
  // The decision depends on the operator, the class and the type of the other operand. The value
  // of that operand plays no part, so one entry serves later calls with the same types.
  const py::tuple cache_key = py::make_tuple(key, t, py::type::handle_of(o));
  DispatchKind kind;
  // A cached kind is followed directly, without trying the direct form again. An error raised
  // there goes to the caller and does not start a new search.
  if (cached_kind(cache, cache_key, &kind)) return evaluate_kind(kind, key, s, o, t, reflected);
  py::object result;
  try {
    result = evaluate_kind(DispatchKind::direct, key, s, o, t, reflected);
    kind = DispatchKind::direct;
  } catch (py::error_already_set& e) {
    // The fallbacks apply just when no evaluator accepts the argument types. An error from inside
    // a matching evaluator is passed on.
    if (!is_no_overload(e)) throw;
    const auto t_info = class_info(t);
    // If nothing takes a length 3 vector with 2.0 directly, the operator is applied to each
    // element and 2.0. Pairing two values part by part needs both cw and an operand of the same
    // composite type as t.
    if (is_scalar_value(o))
      kind = DispatchKind::broadcast_scalar;
    else if (cw && t_info && value_of_type(o, *t_info))
      kind = DispatchKind::component_wise;
    else
      throw;
    // When the fallback evaluation throws as well, the function is left before the result is
    // remembered, so failed attempts are not cached.
    result = evaluate_kind(kind, key, s, o, t, reflected);
  }
  remember(cache, cache_key, key, kind);
  return result;
}

// Tries the built-in on the whole value and falls back to applying it to the parts. There is no
// second operand, so the cache key is just the operator and the class.
py::object unary_op(py::handle self, const std::string& key, py::handle t) {
  const py::object s = py::reinterpret_borrow<py::object>(self);
  const py::tuple cache_key = py::make_tuple(key, t);
  // Starting from direct means a successful first attempt is recorded correctly without a further
  // assignment.
  DispatchKind kind = DispatchKind::direct;
  const bool cached = cached_kind("_unary_builtin_cache", cache_key, &kind);
  py::object result;
  if (!cached) {
    try {
      result = evaluate_builtin(key, {s});
    } catch (py::error_already_set& e) {
      if (!is_no_overload(e)) throw;
      kind = DispatchKind::component_wise;
    }
  }
  if (kind == DispatchKind::component_wise) {
    std::vector<py::object> results;
    for (const py::object& part : parts_of(s)) results.push_back(evaluate_builtin(key, {part}));
    // For a matrix the parts are rows, so the built-in is applied to row vectors and the matrix is
    // assembled from the resulting rows.
    result = rebuild(t, results);
  } else if (cached) {
    // Only a cached direct kind needs an evaluation here; in the uncached case the first attempt
    // has already produced the result.
    result = evaluate_builtin(key, {s});
  }
  if (!cached) remember("_unary_builtin_cache", cache_key, key, kind);
  return result;
}

// --- text and equality -------------------------------------------------------------------

std::string joined(const std::vector<py::object>& parts, bool use_repr) {
  // Joins the texts of the parts with a comma and a space, using repr or str. An empty list gives
  // an empty string.
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) text += ", ";
    text += (use_repr ? py::repr(parts[i]) : py::str(parts[i])).cast<std::string>();
  }
  return text;
}

std::string vector_str(py::object self) { return "[" + joined(parts_of(self), false) + "]"; }

// Puts the type's text in front of the elements and uses repr for them, while vector_str prints
// the bracketed elements alone with str.
std::string vector_repr(py::object self) {
  return type_repr(py::type::handle_of(self)).cast<std::string>() + "([" +
         joined(parts_of(self), true) + "])";
}

std::string matrix_str(py::object self) {
  const ClassInfo& info = info_of(self);
  const CompositeValue& v = storage_of(self);
  std::string text = "[";
  for (std::size_t r = 0; r < info.rows; ++r) {
    // The newline is followed by one space, which lines later rows up under the first one, behind
    // the outer bracket.
    if (r) text += ",\n ";
    text += "[" + joined(parts_of(get_row_of(info, v, py::int_(r))), false) + "]";
  }
  return text + "]";
}

// Compares with anything that has the same length and can be indexed, so a vector equals a tuple
// with equal elements. A different length gives false and no error. The cast keeps the comparison
// signed, like the result of safe_len.
bool vector_eq(py::object self, py::object other) {
  const ClassInfo& info = info_of(self);
  if (static_cast<Py_ssize_t>(info.length) != safe_len(other)) return false;
  for (std::size_t i = 0; i < info.length; ++i) {
    const py::object mine = self[py::int_(i)], theirs = other[py::int_(i)];
    if (mine.not_equal(theirs)) return false;
  }
  return true;
}

// The other side needs the same number of rows, and each of its rows the same number of columns,
// so a nested list of matching shape can be equal. The row length is tested before the elements of
// that row are read.
bool matrix_eq(py::object self, py::object other) {
  const ClassInfo& info = info_of(self);
  if (static_cast<Py_ssize_t>(info.rows) != safe_len(other)) return false;
  for (std::size_t i = 0; i < info.rows; ++i) {
    const py::object theirs = other[py::int_(i)];
    if (static_cast<Py_ssize_t>(info.cols) != safe_len(theirs)) return false;
    const py::object row = self[py::int_(i)];
    for (std::size_t j = 0; j < info.cols; ++j)
      if (py::object(row[py::int_(j)]).not_equal(theirs[py::int_(j)])) return false;
  }
  return true;
}

// An integer is taken as the address itself. Other pointer objects are cast to c_void_p through
// ctypes, and the address is read from the result.
std::uintptr_t address_of(py::handle ptr) {
  if (PyLong_Check(ptr.ptr())) return ptr.cast<std::uintptr_t>();
  const py::object cast = state().ctypes.attr("cast")(ptr, state().ctypes.attr("c_void_p"));
  return cast.attr("value").cast<std::uintptr_t>();
}

// Copies the native bytes at ptr into a new value of class cls. The result does not depend on the
// source memory afterwards. The caller must supply an address with at least nbytes() readable
// bytes in the element format of the class, as nothing here can check that.
py::object from_ptr(py::object cls, py::object ptr) {
  // Null has to be refused before the copy reads from it. Both the integer 0 and a null ctypes
  // pointer count as false.
  if (!PyObject_IsTrue(ptr.ptr())) raise(PyExc_RuntimeError, "NULL pointer exception");
  py::object value = cls();
  CompositeValue& v = storage_of(value);
  std::memcpy(v.data(), reinterpret_cast<const void*>(address_of(ptr)), v.info->nbytes());
  return value;
}

// --- transformation ----------------------------------------------------------------------

void write_parts(const ClassInfo& info, CompositeValue& v, py::handle p, py::handle q) {
  // When neither argument has a length, the message names p, because p is tested first.
  if (!has_len(p) || !has_len(q)) {
    const bool name_p = !has_len(p);
    raise(PyExc_TypeError, std::string("Invalid argument '") + (name_p ? "p" : "q") +
                               "' in transformation constructor: expected a sequence, got " +
                               type_name(name_p ? p : q));
  }
  // The seven elements are laid out as p in 0 to 2 and q in 3 to 6. The slice assignments check
  // the counts too: p must supply three elements and q four, otherwise ValueError is raised.
  vector_setitem_on(info, v, py::slice(0, 3, 1), p);
  vector_setitem_on(info, v, py::slice(3, 7, 1), q);
}

// Decides by the form of the call: keywords, separate elements, p with q, another transformation,
// a scalar, or p alone. The order of the tests matters, because a transformation also has a length
// and would otherwise be taken for p.
void fill_transformation(const ClassInfo& info, CompositeValue& v, py::tuple args,
                         py::dict kwargs) {
  const std::size_t n = args.size();
  const py::object identity_q = py::make_tuple(0.0, 0.0, 0.0, 1.0);
  if (kwargs.size()) {
    // Unknown keywords are rejected first, so a misspelt name is reported ahead of a wrong
    // argument count.
    for (const auto& kw : kwargs) {
      const std::string key = py::str(kw.first);
      if (key != "p" && key != "q")
        raise(PyExc_TypeError, "got an unexpected keyword argument '" + key + "'");
    }
    if (n > 2) raise(PyExc_TypeError, "too many positional arguments");
    // An omitted part gets its neutral value: p is zero and q is (0, 0, 0, 1). Giving just q
    // therefore yields a pure rotation.
    py::object p = n > 0 ? py::object(args[0]) : py::object(py::make_tuple(0.0, 0.0, 0.0));
    py::object q = n > 1 ? py::object(args[1]) : identity_q;
    if (kwargs.contains("p")) {
      // A part given both by position and by name is refused, as Python does for ordinary
      // functions.
      if (n > 0) raise(PyExc_TypeError, "multiple values for argument 'p'");
      p = kwargs["p"];
    }
    if (kwargs.contains("q")) {
      if (n > 1) raise(PyExc_TypeError, "multiple values for argument 'q'");
      q = kwargs["q"];
    }
    write_parts(info, v, p, q);
    return;
  }
  // More than two arguments must be the seven elements in storage order. Other counts end in the
  // ValueError of fill_vector.
  if (n > 2) return fill_vector(info, v, args);
  if (n == 0) {
    // With no arguments just element 6, the last one of q, is set to 1. The other elements keep
    // what CompositeValue gave them.
    store_raw(info.elem, v.at(6), scalar_import(info.elem, py::float_(1.0)));
    return;
  }
  if (n == 2) return write_parts(info, v, args[0], args[1]);
  const py::object a = args[0];
  // A lone scalar fills the seven elements alike, so it does not give an identity rotation.
  if (is_scalar_value(a)) return fill_vector(info, v, args);
  const auto a_info = class_info(py::type::handle_of(a));
  if (a_info && a_info->kind == CompositeKind::transformation) {
    // For the same class or the same layout object the bytes can be copied as they are. A
    // transformation with another layout is converted element by element further down.
    if (py::type::handle_of(a).is(info.cls) || a_info.get() == &info) {
      std::memcpy(v.data(), storage_of(a).data(), info.nbytes());
      return;
    }
    return fill_vector(info, v, as_tuple(a));
  }
  if (!has_len(a)) {
    // What is left has no length and is not recognised as a scalar. The conversion is still tried,
    // and a TypeError from it becomes a message about the constructor.
    try {
      fill_vector(info, v, args);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_TypeError)) throw;
      raise_suppressed(
          "Invalid argument in transformation constructor: expected a scalar value, got " +
          type_name(a));
    }
    return;
  }
  // A single sequence is read as p and paired with the identity rotation, so it must have three
  // elements. A list of seven values fails here; they have to be passed as separate arguments.
  write_parts(info, v, a, identity_q);
}

// Builds p from elements 0 to 2 and q from elements 3 to 6. The results are new values, so t.p[0]
// = 1 changes a temporary and not the transformation; assigning to t.p writes it back.
py::object transformation_getattr(py::object self, const std::string& name) {
  if (name == "p" || name == "q") {
    const py::object part = self[name == "p" ? py::slice(0, 3, 1) : py::slice(3, 7, 1)];
    return state().module.attr(name == "p" ? "vec3" : "quat")(part);
  }
  raise(PyExc_AttributeError, "'" + type_name(self) + "' object has no attribute '" + name + "'");
}

void transformation_setattr(py::object self, py::str name, py::object value) {
  const ClassInfo& info = info_of(self);
  const std::string text = name;
  if (text == "p" || text == "q") {
    // The part is first built as a vector or quaternion with this transformation's scalar type.
    // Bad elements therefore fail in that constructor, before the transformation is touched.
    const py::object cls =
        text == "p" ? state().module.attr("vector")(py::arg("length") = 3,
                                                    py::arg("dtype") = info.scalar_type)
                    : state().module.attr("quaternion")(py::arg("dtype") = info.scalar_type);
    const py::object part = cls(*py::tuple(value));
    self.attr("__setitem__")(text == "p" ? py::slice(0, 3, 1) : py::slice(3, 7, 1), part);
    return;
  }
  // find() matches contiguous pieces of "xyzw", such as x or yz. Other letter combinations, such
  // as xz, go on to vector_setattr, which refuses them with an AttributeError because a
  // transformation has no component names.
  if (std::string("xyzw").find(text) != std::string::npos)
    raise(PyExc_RuntimeError, "Cannot set attribute " + text + " of transformation");
  vector_setattr(self, name, value);
}

// --- factories ---------------------------------------------------------------------------

template <class F>
void add_method(py::object cls, const char* name, F&& f) {
  // is_method makes the function bind to an instance when read through one, as a function defined
  // in a class body would. Setting a special name on a finished class also updates the type's
  // slots, so syntax such as v[0] finds it.
  cls.attr(name) = py::cpp_function(std::forward<F>(f), py::name(name), py::is_method(cls));
}

// A plain function stored on a class so that, like a function of a class body, it binds to
// an instance when read through one.
py::object as_class_function(py::object f) {
  return py::reinterpret_steal<py::object>(PyInstanceMethod_New(f.ptr()));
}

// Maps Python's int, float and bool to the types used for storage. The comparison is by identity,
// so subclasses and other dtypes come back unchanged.
py::object canonical_dtype(py::handle dtype) {
  const py::handle builtins_int(reinterpret_cast<PyObject*>(&PyLong_Type));
  const py::handle builtins_float(reinterpret_cast<PyObject*>(&PyFloat_Type));
  const py::handle builtins_bool(reinterpret_cast<PyObject*>(&PyBool_Type));
  if (dtype.is(builtins_int)) return state().module.attr("int32");
  if (dtype.is(builtins_float)) return state().module.attr("float32");
  if (dtype.is(builtins_bool)) return state().bool_type;
  return py::reinterpret_borrow<py::object>(dtype);
}

// Element kind and native type of a (canonical) dtype; generic markers store float32 or int32.
ElemKind element_kind(py::handle dtype, bool* generic, py::object* native_type) {
  *generic = false;
  ElemKind kind;
  if (dtype.is(state().bool_type)) {
    *native_type = state().ctypes.attr("c_bool");
    return ElemKind::boolean;
  }
  // Both markers use the same storage. The generic flag keeps the resulting class from getting a
  // short code.
  if (dtype.equal(state().scalar_marker) || dtype.equal(state().float_marker)) {
    *generic = true;
    *native_type = state().ctypes.attr("c_float");
    return ElemKind::f32;
  }
  if (dtype.is(state().int_marker)) {
    *generic = true;
    *native_type = state().ctypes.attr("c_int");
    return ElemKind::i32;
  }
  *native_type = dtype.attr("_type_");
  // A dtype without a _type_ attribute has already failed on the line above. This catches one that
  // has the attribute but no known storage kind.
  if (!scalar_kind_of(dtype, &kind)) raise(PyExc_TypeError, "_type_ must have storage info");
  return kind;
}

// Gives the short name of common types and an empty string for the rest. With suffix f, a length 3
// vector gives vec3f, a 3x3 matrix mat33f and a 6x6 matrix spatial_matrixf. Kind, element kind,
// sizes and the generic flag must be set before the call.
std::string short_code(const ClassInfo& info) {
  if (info.generic) return "";
  const std::string s = elem_suffix(info.elem);
  if (s.empty()) return "";
  // Quaternions, transformations, matrices and spatial vectors have codes for the suffixes h, f
  // and d alone. Vectors of length 2 to 4 have one for each non-empty suffix.
  const bool real = s == "h" || s == "f" || s == "d";
  switch (info.kind) {
    case CompositeKind::vector:
      if (info.length >= 2 && info.length <= 4) return "vec" + std::to_string(info.length) + s;
      return real && info.length == 6 ? "spatial_vector" + s : "";
    case CompositeKind::quaternion:
      return real ? "quat" + s : "";
    case CompositeKind::transformation:
      return real ? "transform" + s : "";
    case CompositeKind::matrix:
      if (!real) return "";
      if (info.rows == info.cols && info.rows >= 2 && info.rows <= 4)
        return "mat" + std::to_string(info.rows) + std::to_string(info.cols) + s;
      return info.rows == 6 && info.cols == 6 ? "spatial_matrix" + s : "";
  }
  return "";
}

py::object make_class(const char* name, py::object base, py::dict ns) {
  ns["__module__"] = "ruzu._src.types";
  const py::object type(
      py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type)));
  // Calling type with a name, bases and a namespace lets Python choose the metaclass from the
  // base, so the new class gets the metaclass that the pybind11 storage class needs.
  return type(name, py::make_tuple(base), ns);
}

// The 16-bit float kinds are held as bit patterns and need real conversion functions; the other
// kinds get functions that return their argument. Must be called before make_class, because it
// adds to the namespace the class is created from.
void set_converters(py::dict ns, ElemKind kind) {
  const char* import_name = kind == ElemKind::f16    ? "float_to_half_bits"
                            : kind == ElemKind::bf16 ? "float_to_bfloat16_bits"
                                                     : nullptr;
  const char* export_name = kind == ElemKind::f16    ? "half_bits_to_float"
                            : kind == ElemKind::bf16 ? "bfloat16_bits_to_float"
                                                     : nullptr;
  if (import_name) {
    ns["scalar_import"] = as_class_function(state().module.attr(import_name));
    ns["scalar_export"] = as_class_function(state().module.attr(export_name));
  } else {
    const auto pass = [](py::object x) { return x; };
    ns["scalar_import"] =
        as_class_function(py::cpp_function(pass, py::name("scalar_import"), py::arg("x")));
    ns["scalar_export"] =
        as_class_function(py::cpp_function(pass, py::name("scalar_export"), py::arg("x")));
  }
  ns["_rz_is_bit_converted_"] = py::bool_(kind == ElemKind::f16 || kind == ElemKind::bf16);
}

py::object storage_base() { return state().module.attr("_composite_storage"); }

void add_operators(py::object cls, bool matrix) {
  // The closures hold their own reference to the class and use it as the result type. The
  // quaternion and transformation classes inherit these methods with C still being their vector
  // base.
  const py::object C = cls;
  struct Op {
    const char* name;
    const char* key;
    bool reflected, cw;
  };
  // The cw flag allows part-by-part evaluation of two like values. It is off for multiplication
  // and division, so two vectors are not multiplied element by element when no evaluator takes the
  // pair.
  static constexpr Op kOps[] = {
      {"__add__", "add", false, true},      {"__radd__", "add", true, true},
      {"__sub__", "sub", false, true},      {"__rsub__", "sub", true, true},
      {"__mul__", "mul", false, false},     {"__rmul__", "mul", true, false},
      {"__truediv__", "div", false, false}, {"__rtruediv__", "div", true, false},
      {"__mod__", "mod", false, true},      {"__rmod__", "mod", true, true},
  };
  for (const Op& op : kOps)
    add_method(cls, op.name, [C, op](py::object self, py::object other) {
      return binary_op(self, op.key, other, C, op.cw, op.reflected);
    });
  add_method(cls, "__pos__", [C](py::object self) { return unary_op(self, "pos", C); });
  add_method(cls, "__neg__", [C](py::object self) { return unary_op(self, "neg", C); });
  if (matrix) {
    // Matrix multiplication goes straight to the evaluators, without cache or fallback, so a pair
    // that no evaluator takes raises an error.
    add_method(cls, "__matmul__", [](py::object self, py::object y) {
      return evaluate_builtin("mul", {self, y});
    });
    add_method(cls, "__rmatmul__", [](py::object self, py::object x) {
      return evaluate_builtin("mul", {x, self});
    });
  }
}

void add_common(py::object cls) {
  // Wrapped as a class method so that from_ptr receives the class it is called on; a derived class
  // thus creates its own type.
  cls.attr("from_ptr") = py::reinterpret_steal<py::object>(PyClassMethod_New(
      py::cpp_function(&from_ptr, py::name("from_ptr"), py::arg("cls"), py::arg("ptr")).ptr()));
  // Python clears __hash__ by itself just when __eq__ is in the namespace at class creation. Here
  // __eq__ is added afterwards, so these mutable values have to be marked unhashable explicitly.
  cls.attr("__hash__") = py::none();
}

std::shared_ptr<ClassInfo> base_info(CompositeKind kind, py::handle dtype, ElemKind elem,
                                     bool generic) {
  // Fills the fields that vectors and matrices share. The caller still has to set the sizes, the
  // class and the code before registering the layout.
  auto info = std::make_shared<ClassInfo>();
  info->kind = kind;
  info->elem = elem;
  info->generic = generic;
  info->scalar_type = py::reinterpret_borrow<py::object>(dtype);
  // True for exactly the three types to which canonical_dtype maps Python's bool, int and float.
  info->native_scalar = dtype.is(state().bool_type) || dtype.is(state().module.attr("int32")) ||
                        dtype.is(state().module.attr("float32"));
  return info;
}

std::size_t size_or_zero(py::handle size) {
  // The wildcard size becomes 0; callers remember separately that the class is generic. Other
  // sizes must support the index protocol, so 3 is accepted and 3.0 raises TypeError.
  if (size.is(state().any)) return 0;
  const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(size.ptr()));
  if (!index) throw py::error_already_set();
  const long long n = index.cast<long long>();
  if (n < 0) raise(PyExc_ValueError, "_length_ must not be negative");
  return static_cast<std::size_t>(n);
}

py::object build_vector(py::handle length, py::handle dtype_in) {
  const py::object dtype = canonical_dtype(dtype_in);
  const std::size_t n = size_or_zero(length);
  bool generic;
  py::object native_type;
  const ElemKind elem = element_kind(dtype, &generic, &native_type);
  auto info = base_info(CompositeKind::vector, dtype, elem, generic || length.is(state().any));
  info->length = n;
  // Names up to four leading elements: length 2 gets x and y, and length 6 gets x, y, z and w for
  // elements 0 to 3. A wildcard length gets no names.
  if (!length.is(state().any))
    for (std::size_t i = 0; i < std::min<std::size_t>(n, 4); ++i)
      info->components[std::string(1, "xyzw"[i])] = i;
  py::dict ns;
  py::dict annotations;
  annotations["_rz_type_args_"] = "ClassVar[dict[str, Any]]";
  ns["__annotations__"] = annotations;
  ns["__qualname__"] = "vector.<locals>.vec_t";
  ns["_length_"] = n;
  ns["_shape_"] = py::make_tuple(n);
  ns["_type_"] = native_type;
  ns["_rz_scalar_type_"] = dtype;
  // The parameters keep the length as it was given, including the wildcard, while _length_ holds
  // the number.
  ns["_rz_type_params_"] = py::make_tuple(length, dtype);
  py::dict args;
  args["length"] = length;
  args["dtype"] = dtype;
  ns["_rz_type_args_"] = args;
  ns["_rz_generic_type_str_"] = "vec_t";
  ns["_rz_generic_type_hint_"] = state().vector_hint;
  ns["_rz_constructor_"] = "vector";
  set_converters(ns, elem);
  py::object cls = make_class("vec_t", storage_base(), ns);
  // The layout needs the finished class, and the class can create values only once the layout is
  // registered, because init_value looks it up by type. short_code comes after the sizes are set.
  info->cls = cls;
  info->code = short_code(*info);
  register_class(cls, info);
  add_method(cls, "__getitem__", &vector_getitem);
  add_method(cls, "__setitem__", &vector_setitem);
  add_method(cls, "__getattr__", &vector_getattr);
  add_method(cls, "__setattr__", &vector_setattr);
  add_operators(cls, false);
  add_method(cls, "__str__", &vector_str);
  add_method(cls, "__repr__", &vector_repr);
  add_method(cls, "__eq__", &vector_eq);
  add_method(cls, "__len__", [](py::object self) { return info_of(self).length; });
  add_common(cls);
  return cls;
}

py::object build_matrix(py::handle shape, py::handle dtype_in) {
  const Py_ssize_t dims = py::len(shape);
  // Exactly two dimensions are required. They are read by index afterwards.
  if (dims != 2)
    raise(PyExc_ValueError, "Matrix shape must have exactly two dimensions, got " +
                                std::to_string(dims) + (dims == 1 ? " dimension" : " dimensions") +
                                " in shape " + py::repr(shape).cast<std::string>());
  const py::object r = py::reinterpret_borrow<py::object>(shape)[py::int_(0)];
  const py::object c = py::reinterpret_borrow<py::object>(shape)[py::int_(1)];
  const py::object dtype = canonical_dtype(dtype_in);
  // One wildcard dimension is enough to make the whole matrix generic, with length 0.
  const bool any_size = r.is(state().any) || c.is(state().any);
  const std::size_t rows = size_or_zero(r), cols = size_or_zero(c);
  const std::size_t length = any_size ? 0 : rows * cols;
  bool generic;
  py::object native_type;
  const ElemKind elem = element_kind(dtype, &generic, &native_type);
  auto info = base_info(CompositeKind::matrix, dtype, elem, generic || any_size);
  info->length = length;
  // An empty matrix reports zero for both dimensions, even if one was given as non-zero: shape (0,
  // 3) has rows and cols 0. The requested sizes survive in _rz_type_params_.
  info->rows = length ? rows : 0;
  info->cols = length ? cols : 0;
  py::dict ns;
  py::dict annotations;
  annotations["_rz_type_args_"] = "ClassVar[dict[str, Any]]";
  ns["__annotations__"] = annotations;
  ns["__qualname__"] = "matrix.<locals>.mat_t";
  ns["_length_"] = length;
  ns["_shape_"] =
      length ? py::reinterpret_borrow<py::object>(shape) : py::object(py::make_tuple(0, 0));
  ns["_type_"] = native_type;
  ns["_rz_scalar_type_"] = dtype;
  ns["_rz_type_params_"] = py::make_tuple(r, c, dtype);
  py::dict args;
  args["shape"] = py::make_tuple(r, c);
  args["dtype"] = dtype;
  ns["_rz_type_args_"] = args;
  ns["_rz_generic_type_str_"] = "mat_t";
  ns["_rz_generic_type_hint_"] = state().matrix_hint;
  ns["_rz_constructor_"] = "matrix";
  // A row is as long as the number of columns and a column as long as the number of rows. Both
  // classes are made before the matrix class because get_row_of and get_col_of read them from it.
  ns["_rz_row_type_"] = vector_class(c.is(state().any) ? py::int_(0) : c, dtype);
  ns["_rz_col_type_"] = vector_class(r.is(state().any) ? py::int_(0) : r, dtype);
  set_converters(ns, elem);
  py::object cls = make_class("mat_t", storage_base(), ns);
  info->cls = cls;
  info->code = short_code(*info);
  register_class(cls, info);
  // The length of a matrix is its number of rows, which is what matrix_eq compares and what a
  // nested sequence reports.
  add_method(cls, "__len__", [](py::object self) { return info_of(self).rows; });
  add_operators(cls, true);
  add_method(cls, "__str__", &matrix_str);
  add_method(cls, "__eq__", &matrix_eq);
  add_method(cls, "get_row", [](py::object self, py::object r) {
    return get_row_of(info_of(self), storage_of(self), r);
  });
  add_method(cls, "get_col", [](py::object self, py::object c) {
    return get_col_of(info_of(self), storage_of(self), c);
  });
  add_method(cls, "set_row", [](py::object self, py::object r, py::object v) {
    set_row_of(info_of(self), storage_of(self), r, v);
  });
  add_method(cls, "set_col", [](py::object self, py::object c, py::object v) {
    set_col_of(info_of(self), storage_of(self), c, v);
  });
  add_method(cls, "__getitem__", &matrix_getitem);
  add_method(cls, "__setitem__", &matrix_setitem);
  add_common(cls);
  return cls;
}

// Quaternion and transformation classes derive from the keyword-made vector class.
py::object derived_class(CompositeKind kind, py::handle dtype, std::size_t length) {
  // The factory cache depends on how the call is written, so this keyword form can give another
  // class object than the positional call in vector_class.
  const py::object base =
      state().module.attr("vector")(py::arg("length") = length, py::arg("dtype") = dtype);
  const auto base_layout = class_info(base);
  // The layout is copied so that changing the kind, class and names here leaves the vector base
  // untouched.
  auto info = std::make_shared<ClassInfo>(*base_layout);
  info->kind = kind;
  const bool quat = kind == CompositeKind::quaternion;
  py::dict ns;
  ns["__qualname__"] = quat ? "quaternion.<locals>.quat_t" : "transformation.<locals>.transform_t";
  if (quat) {
    py::list params;
    params.append(dtype);
    ns["_rz_type_params_"] = params;
  } else {
    ns["_rz_type_params_"] = py::make_tuple(dtype);
  }
  py::dict args;
  args["dtype"] = dtype;
  ns["_rz_type_args_"] = args;
  ns["_rz_generic_type_str_"] = quat ? "quat_t" : "transform_t";
  ns["_rz_generic_type_hint_"] = quat ? state().quaternion_hint : state().transformation_hint;
  ns["_rz_constructor_"] = quat ? "quaternion" : "transformation";
  py::object cls = make_class(quat ? "quat_t" : "transform_t", base, ns);
  info->cls = cls;
  // A quaternion keeps x, y, z and w. A transformation drops the names inherited from its vector
  // base, where they would refer to the first four of its seven elements.
  info->components = quat ? base_layout->components : std::map<std::string, std::size_t>{};
  info->code = short_code(*info);
  register_class(cls, info);
  // Transformations replace attribute access to provide p and q. The rest, such as subscripts,
  // operators and text, is inherited from the vector base.
  if (!quat) {
    add_method(cls, "__getattr__", &transformation_getattr);
    add_method(cls, "__setattr__", &transformation_setattr);
  }
  return cls;
}

// functools.cache semantics: the key is the call as written; a failed call caches nothing.
py::object memoised(py::dict cache, py::args args, py::kwargs kwargs,
                    const std::function<py::object()>& make) {
  // Positional and keyword forms of one call make different keys, so vector(3, float) and
  // vector(length=3, dtype=float) create two classes. same_type treats their values as alike in
  // spite of that.
  py::list key_parts;
  for (const py::handle a : args) key_parts.append(a);
  if (kwargs.size()) {
    // The marker separates the two groups, so a positional argument that happens to be a (name,
    // value) tuple is not taken for a keyword.
    key_parts.append(py::str("\x01kwd"));
    for (const auto& kw : kwargs) key_parts.append(py::make_tuple(kw.first, kw.second));
  }
  const py::tuple key(key_parts);
  // Returns a borrowed reference, or null both for a miss and for an error. The error case arises
  // for unhashable arguments, such as a list as shape, and is thrown below.
  PyObject* hit = PyDict_GetItemWithError(cache.ptr(), key.ptr());
  if (hit) return py::reinterpret_borrow<py::object>(hit);
  if (PyErr_Occurred()) throw py::error_already_set();
  // The result is stored only after make() has returned, so an exception leaves the cache as it
  // was.
  py::object made = make();
  cache[key] = made;
  return made;
}

// Binds (args, kwargs) to the named parameters; the count message of the interpreter.
std::vector<py::object> bind_exactly(const char* function, const std::vector<const char*>& names,
                                     py::args args, py::kwargs kwargs) {
  // A null object marks a parameter that has not been bound yet; the duplicate and the missing
  // argument tests both rely on this.
  std::vector<py::object> bound(names.size());
  if (args.size() > names.size())
    raise(PyExc_TypeError, std::string(function) + "() takes " +
                               (names.size() == 1 ? "exactly 1 positional argument"
                                                  : "exactly " + std::to_string(names.size()) +
                                                        " positional arguments") +
                               " (" + std::to_string(args.size()) + " given)");
  for (std::size_t i = 0; i < args.size(); ++i) bound[i] = args[i];
  for (const auto& kw : kwargs) {
    const std::string key = py::str(kw.first);
    bool found = false;
    for (std::size_t i = 0; i < names.size(); ++i)
      if (key == names[i]) {
        // Catches a parameter that was already filled by position and is now given by name as
        // well.
        if (bound[i])
          raise(PyExc_TypeError,
                std::string(function) + "() got multiple values for argument '" + key + "'");
        bound[i] = py::reinterpret_borrow<py::object>(kw.second);
        found = true;
      }
    if (!found)
      raise(PyExc_TypeError,
            std::string(function) + "() got an unexpected keyword argument '" + key + "'");
  }
  for (std::size_t i = 0; i < names.size(); ++i)
    if (!bound[i]) {
      if (names.size() == 1) {
        bound[i] = state().any;  // an omitted dtype is Any, which no element type fits
        continue;
      }
      raise(PyExc_TypeError, std::string(function) + "() takes exactly " +
                                 std::to_string(names.size()) + " positional arguments (" +
                                 std::to_string(args.size() + kwargs.size()) + " given)");
    }
  return bound;
}

py::object vector_factory(py::args args, py::kwargs kwargs) {
  // The lambda refers to args and kwargs by reference, which works because memoised calls it
  // before returning. The arguments are checked just on a cache miss; repeated calls return the
  // same class object.
  return memoised(state().vector_cache, args, kwargs, [&] {
    const auto a = bind_exactly("vector", {"length", "dtype"}, args, kwargs);
    return build_vector(a[0], a[1]);
  });
}

py::object matrix_factory(py::args args, py::kwargs kwargs) {
  return memoised(state().matrix_cache, args, kwargs, [&] {
    const auto a = bind_exactly("matrix", {"shape", "dtype"}, args, kwargs);
    return build_matrix(a[0], a[1]);
  });
}

py::object quaternion_factory(py::args args, py::kwargs kwargs) {
  return memoised(state().quaternion_cache, args, kwargs, [&] {
    const auto a = bind_exactly("quaternion", {"dtype"}, args, kwargs);
    // Four elements, in the order x, y, z, w.
    return derived_class(CompositeKind::quaternion, a[0], 4);
  });
}

py::object transformation_factory(py::args args, py::kwargs kwargs) {
  return memoised(state().transformation_cache, args, kwargs, [&] {
    const auto a = bind_exactly("transformation", {"dtype"}, args, kwargs);
    // Seven elements: three for p followed by four for q.
    return derived_class(CompositeKind::transformation, a[0], 7);
  });
}

// Builds a matrix whose rows or columns are the given vectors. Kind, length and dtype are checked
// over all arguments before the matrix is created. Vector classes, as opposed to vector values,
// are refused, and so are quaternions and transformations.
py::object matrix_from_vectors(py::args args, bool columns) {
  for (const py::handle a : args) {
    const auto info = PyType_Check(a.ptr()) ? nullptr : class_info(py::type::handle_of(a));
    if (!info || info->kind != CompositeKind::vector)
      raise(PyExc_RuntimeError, "all arguments are expected to be vectors");
  }
  // Checked before the first argument is read, since the shape and dtype are taken from it.
  if (args.size() == 0) raise(PyExc_IndexError, "tuple index out of range");
  const ClassInfo& first = info_of(args[0]);
  for (const py::handle a : args)
    if (info_of(a).length != first.length)
      raise(PyExc_RuntimeError, "all vectors are expected to have the same length");
  for (const py::handle a : args)
    if (!info_of(a).scalar_type.equal(first.scalar_type))
      raise(PyExc_RuntimeError, "all vectors are expected to have the same dtype");
  const std::size_t n = args.size(), length = first.length;
  const py::tuple shape = columns ? py::make_tuple(length, n) : py::make_tuple(n, length);
  py::object m = state().module.attr("matrix")(py::arg("shape") = shape,
                                               py::arg("dtype") = first.scalar_type)();
  const ClassInfo& info = info_of(m);
  CompositeValue& storage = storage_of(m);
  for (std::size_t k = 0; k < n; ++k) {
    const py::object v = args[k];
    for (std::size_t e = 0; e < length; ++e) {
      // The target is stored row by row in both cases. For two vectors of length 3, element 0 of
      // the second goes to position 1 as a column (3x2) and to position 3 as a row (2x3).
      const std::size_t pos = columns ? n * e + k : length * k + e;
      import_store(info, storage, pos, v[py::int_(e)]);
    }
  }
  return m;
}

py::object matrix_from_rows_impl(py::args args) { return matrix_from_vectors(args, false); }

// Describes the value's own storage and copies nothing, so writes through a view change the value.
// For a 2x3 matrix with 4-byte elements the strides are 12 and 4. Quaternions and transformations
// are exposed as one-dimensional.
py::buffer_info buffer_of(CompositeValue& v) {
  const ClassInfo& info = *v.info;
  const auto size = static_cast<py::ssize_t>(elem_size(info.elem));
  if (info.kind == CompositeKind::matrix)
    return py::buffer_info(
        v.data(), size, elem_format(info.elem), 2,
        {static_cast<py::ssize_t>(info.rows), static_cast<py::ssize_t>(info.cols)},
        {size * static_cast<py::ssize_t>(info.cols), size});
  return py::buffer_info(v.data(), size, elem_format(info.elem), 1,
                         {static_cast<py::ssize_t>(info.length)}, {size});
}

}  // namespace

py::object vector_class(py::handle length, py::handle dtype) {
  // Goes through the factory with positional arguments, so repeated requests for the same length
  // and dtype return one cached class.
  return vector_factory(py::args(py::make_tuple(length, dtype)), py::kwargs());
}

py::object matrix_class(py::handle rows, py::handle cols, py::handle dtype) {
  // The shape is passed as a tuple, which keeps the cache key hashable.
  return matrix_factory(py::args(py::make_tuple(py::make_tuple(rows, cols), dtype)), py::kwargs());
}

// Registers the storage class, the factories and the operator entry points. The factories and
// operators look up module attributes when they are called, so _composite_storage, the enum and
// the caches must exist before the first class is made or the first operator runs.
void bind_composite_classes(py::module_& m) {
  // The numbers must stay equal to those of the C++ DispatchKind, because cached_kind casts the
  // member's value straight back to it.
  m.attr("BuiltinOpDispatchKind") = py::module_::import("enum").attr("Enum")(
      "BuiltinOpDispatchKind",
      py::make_tuple(py::make_tuple("DIRECT", 1), py::make_tuple("BROADCAST_SCALAR", 2),
                     py::make_tuple("COMPONENT_WISE", 3)));
  m.attr("BuiltinOpDispatchKind").attr("__module__") = "ruzu._src.types";
  // The operator caches are plain dicts on the module, filled by remember and shared by the
  // composite classes.
  m.attr("_unary_builtin_cache") = py::dict();
  m.attr("_binary_builtin_cache") = py::dict();
  m.attr("_rbinary_builtin_cache") = py::dict();
  // Common base of the generated classes. dynamic_attr gives instances a __dict__, which
  // generic_setattr needs to store attributes that are not components. The constructor is marked
  // as new-style so that init_value receives the instance slot and can attach the value itself.
  py::class_<CompositeValue>(m, "_composite_storage", py::buffer_protocol(), py::dynamic_attr())
      .def("__init__", &init_value, py::detail::is_new_style_constructor())
      .def_buffer(&buffer_of)
      .def_property_readonly(
          "address", [](CompositeValue& v) { return reinterpret_cast<std::uintptr_t>(v.data()); },
          "Address of the value's native storage.")
      .def("__sizeof__", [](CompositeValue& v) { return v.info->nbytes(); });
  m.def("vector", &vector_factory, "Create a vector type with the given length and data type.");
  m.def("matrix", &matrix_factory, "Create a matrix type with the given shape and data type.");
  m.def("quaternion", &quaternion_factory);
  m.def("transformation", &transformation_factory,
        "Create a rigid-body transformation type with the given data type.");
  m.def("matrix_from_cols", [](py::args args) { return matrix_from_vectors(args, true); });
  m.def("matrix_from_rows", &matrix_from_rows_impl);
  // op is a built-in function object (its key names the evaluators) or the key itself.
  const auto key_of = [](py::object op) {
    return PyUnicode_Check(op.ptr()) ? op.cast<std::string>() : op.attr("key").cast<std::string>();
  };
  // Takes the result class t from the caller, unlike the class operators, which pass their own.
  // The cw argument defaults to true here, so part-by-part evaluation is available unless the
  // caller turns it off.
  m.def(
      "_binary_op",
      [key_of](py::object self, py::object op, py::object x, py::object t, bool cw) {
        return binary_op(self, key_of(op), x, t, cw, false);
      },
      py::arg("self"), py::arg("op"), py::arg("x"), py::arg("t"), py::arg("cw") = true);
  m.def(
      "_rbinary_op",
      [key_of](py::object self, py::object op, py::object x, py::object t, bool cw) {
        // Same arguments as _binary_op, but x becomes the left operand of the evaluation.
        return binary_op(self, key_of(op), x, t, cw, true);
      },
      py::arg("self"), py::arg("op"), py::arg("x"), py::arg("t"), py::arg("cw") = true);
  m.def(
      "_unary_op",
      [key_of](py::object self, py::object op, py::object t) {
        return unary_op(self, key_of(op), t);
      },
      py::arg("self"), py::arg("op"), py::arg("t"));
}

}  // namespace rz::types
