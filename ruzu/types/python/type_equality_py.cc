// Type equality, generic matching and type erasure: types_equal(_generic), scalars_equal(_generic),
// seq_match_ellipsis, type_erased_parent and type_erasure_join.
#include "ruzu/types/module_state.h"
#include "ruzu/types/value_classes.h"
#include "types_py.h"

namespace rz::types {

namespace {

py::object attr(const char* name) { return state().module.attr(name); }
py::handle builtin(PyTypeObject* type) { return py::handle(reinterpret_cast<PyObject*>(type)); }

// Applies Python truth, which may run the object's own __bool__ or __len__. A failure there is
// thrown and not read as true or false.
bool truth(py::handle x) {
  const int t = PyObject_IsTrue(x.ptr());
  if (t < 0) throw py::error_already_set();
  return t == 1;
}

// Uses the container's own "in" test, where an item matches by identity or by ==.
bool contains(py::handle seq, py::handle x) {
  const int r = PySequence_Contains(seq.ptr(), x.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// A predicate that is absent from the module counts as false. The lookup happens at each call, so
// these functions can be bound before the predicates are.
bool call_predicate(const char* name, py::handle x) {
  const py::object f = py::getattr(state().module, name, py::none());
  return !f.is_none() && truth(f(x));
}

// Maps the Python builtins to their Ruzu types, so float and float32 compare as equal in every
// mode. Other objects pass through unchanged.
py::object literal_default(py::handle t) {
  if (t.is(builtin(&PyFloat_Type))) return attr("float32");
  if (t.is(builtin(&PyLong_Type))) return attr("int32");
  if (t.is(builtin(&PyBool_Type))) return attr("bool");
  return py::reinterpret_borrow<py::object>(t);
}

// True when one side is the marker and the other is listed in its group, in either order, or when
// both sides are the marker. Int therefore matches a member of int_types and also itself.
bool generic_scalar_match(const py::object& a, const py::object& b, const char* marker,
                          const char* group) {
  const py::object m = attr(marker), g = attr(group);
  return (a.is(m) && contains(g, b)) || (b.is(m) && contains(g, a)) || (a.is(m) && b.is(m));
}

// With match_generic false, the markers and any get no special treatment and equal only
// themselves.
bool scalars_equal_generic(py::handle a_in, py::handle b_in, bool match_generic) {
  const py::object a = literal_default(a_in), b = literal_default(b_in);
  if (match_generic) {
    if (a.is(state().any) || b.is(state().any)) return true;
    if (generic_scalar_match(a, b, "Int", "int_types")) return true;
    if (generic_scalar_match(a, b, "Scalar", "scalar_types")) return true;
    if (generic_scalar_match(a, b, "Float", "float_types")) return true;
  }
  // handle and uint64 are interchangeable even in an exact comparison.
  const py::object handle = attr("handle"), uint64 = attr("uint64");
  if ((a.is(handle) && b.is(uint64)) || (a.is(uint64) && b.is(handle))) return true;
  return a.is(b);
}

// Declared ahead because seq_match_ellipsis and types_equal_generic call each other.
bool types_equal_generic(py::object a, py::object b, bool mg);

// The first argument is the pattern (T, ...) and the second the sequence to test. (float, ...)
// matches (float32, float32), and an empty sequence matches because no element fails. Elements are
// compared in generic mode.
bool seq_match_ellipsis(py::object a, py::object b) {
  // The truth test guards the index -1, which would raise on an empty pattern.
  const bool valid = truth(a) && py::object(a[py::int_(-1)]).is(py::ellipsis()) && py::len(a) == 2;
  if (!valid)
    throw py::type_error(
        "An ellipsis sequence pattern must contain one type followed by Ellipsis, got " +
        py::repr(a).cast<std::string>());
  const py::object t = a[py::int_(0)];
  for (const py::handle x : py::iter(b))
    if (!types_equal_generic(py::reinterpret_borrow<py::object>(x), t, true)) return false;
  return true;
}

// A tuple form gives its element list; `sequence` tells whether the operand is a sequence at all.
py::object classify(py::object x, bool* tuple_form, bool* sequence) {
  const py::module_ typing = py::module_::import("typing");
  *tuple_form = true;
  *sequence = true;
  // A Ruzu tuple gives its element types, tuple[int, float] gives (int, float), and bare tuple
  // gives an empty tuple, which the caller treats as a wildcard.
  if (call_predicate("is_tuple", x)) return py::tuple(x.attr("types"));
  if (typing.attr("get_origin")(x).is(builtin(&PyTuple_Type))) return typing.attr("get_args")(x);
  if (x.is(builtin(&PyTuple_Type))) return py::tuple();
  *tuple_form = false;
  *sequence = py::isinstance(x, py::module_::import("collections.abc").attr("Sequence"));
  return x;
}

bool ends_with_ellipsis(const py::object& s) {
  return truth(s) && py::object(s[py::int_(-1)]).is(py::ellipsis());
}

bool types_equal_generic(py::object a, py::object b, bool mg) {
  // Only generic matching looks inside sequences. An exact comparison starts at the scalar
  // defaults below.
  if (mg) {
    bool a_tuple, a_seq, b_tuple, b_seq;
    a = classify(a, &a_tuple, &a_seq);
    b = classify(b, &b_tuple, &b_seq);
    if (a_seq && b_seq) {
      // An empty tuple form matches whatever sequence stands opposite. An empty list is not a
      // tuple form, so it goes on to the length check.
      if ((!truth(a) && a_tuple) || (!truth(b) && b_tuple)) return true;
      const bool ea = ends_with_ellipsis(a), eb = ends_with_ellipsis(b);
      // The side with the ellipsis must be passed first, as the pattern. If both sides end in one,
      // they are compared element by element like ordinary sequences.
      if (ea && !eb) return seq_match_ellipsis(a, b);
      if (eb && !ea) return seq_match_ellipsis(b, a);
      if (py::len(a) != py::len(b)) return false;
      for (std::size_t i = 0; i < py::len(a); ++i)
        if (!types_equal_generic(a[py::int_(i)], b[py::int_(i)], mg)) return false;
      return true;
    }
    // A sequence never matches a non-sequence, not even any, because this returns before the
    // scalar rules are reached.
    if (a_seq != b_seq) return false;
  }
  a = literal_default(a);
  b = literal_default(b);
  // The two different fallback strings keep types without a hint from looking alike: if both lack
  // it, "a" and "b" are still distinct objects and the branch is skipped.
  const py::object ha = py::getattr(a, "_rz_generic_type_hint_", py::str("a"));
  const py::object hb = py::getattr(b, "_rz_generic_type_hint_", py::str("b"));
  if (ha.is(hb)) {
    if (!PyType_Check(a.ptr()) || !PyType_Check(b.ptr())) return false;
    const py::object pa = a.attr("_rz_type_params_"), pb = b.attr("_rz_type_params_");
    if (py::len(pa) != py::len(pb))
      throw py::value_error("zip() argument 2 is shorter than argument 1");
    // Parameters follow the scalar rules, so a float parameter equals float32, and in generic mode
    // a marker can stand for a concrete type.
    for (std::size_t i = 0; i < py::len(pa); ++i)
      if (!scalars_equal_generic(pa[py::int_(i)], pb[py::int_(i)], mg)) return false;
    return true;
  }
  // Only a is tested. For a non-array b, concrete_array_type gives its Python type, so the family
  // check can reject b before its dtype is read.
  if (call_predicate("is_array", a)) {
    const py::object family = attr("concrete_array_type");
    if (!family(a).is(family(b))) return false;
    return types_equal_generic(a.attr("dtype"), b.attr("dtype"), mg);
  }
  // The Python types must be identical before b's dtype is read. Beyond that, the element type
  // alone decides.
  if (call_predicate("is_tile", a)) {
    if (!py::type::handle_of(a).is(py::type::handle_of(b))) return false;
    return types_equal_generic(a.attr("dtype"), b.attr("dtype"), mg);
  }
  // Capacities are compared with == even in generic mode, so a stack with capacity any does not
  // act as a wildcard by this rule.
  if (call_predicate("is_tile_stack", a)) {
    if (!call_predicate("is_tile_stack", b)) return false;
    if (!a.attr("capacity").equal(b.attr("capacity"))) return false;
    return types_equal_generic(a.attr("dtype"), b.attr("dtype"), mg);
  }
  if (call_predicate("is_slice", a)) return py::type::handle_of(a).is(py::type::handle_of(b));
  return scalars_equal_generic(a, b, mg);
}

// Gives None both for objects that are not types and for types without an erasure target, so
// callers need no check beforehand.
py::object type_erased_parent(py::object t) {
  if (!PyType_Check(t.ptr())) return py::none();
  return py::getattr(t, "_rz_erase_to_", py::none());
}

bool type_is_generic_scalar(py::handle t) {
  return t.is(attr("Scalar")) || t.is(attr("Float")) || t.is(attr("Int"));
}

// Recurses through array element types and composite scalar types until it meets a marker. A 0 in
// a composite's shape also makes it generic, even when its scalar type is concrete.
bool type_is_generic(py::object t) {
  if (contains(attr("generic_types"), t)) return true;
  if (call_predicate("is_array", t)) return type_is_generic(t.attr("dtype"));
  if (!py::hasattr(t, "_rz_scalar_type_")) return false;
  return type_is_generic(t.attr("_rz_scalar_type_")) || contains(t.attr("_shape_"), py::int_(0));
}

// Compares parameters exactly, so a marker equals only itself. Two types without a hint are
// unequal here, and differing parameter counts give false where types_equal_generic throws.
bool type_generic_equal(py::object a, py::object b) {
  const py::object ha = py::getattr(a, "_rz_generic_type_hint_", py::none());
  if (ha.is_none() || !ha.is(py::getattr(b, "_rz_generic_type_hint_", py::none()))) return false;
  const py::object pa = a.attr("_rz_type_params_"), pb = b.attr("_rz_type_params_");
  if (py::len(pa) != py::len(pb)) return false;
  for (std::size_t i = 0; i < py::len(pa); ++i)
    if (!scalars_equal_generic(pa[py::int_(i)], pb[py::int_(i)], false)) return false;
  return true;
}

// The short codes of the simple types in kernel signatures.
py::dict simple_type_codes(const py::module_& m) {
  py::dict codes;
  // Types that compare as equal share a code: int and int32 are both i4, and handle and uint64 are
  // both u8.
  const std::pair<py::object, const char*> fixed[] = {
      {py::reinterpret_borrow<py::object>(builtin(&PyLong_Type)), "i4"},
      {py::reinterpret_borrow<py::object>(builtin(&PyFloat_Type)), "f4"},
      {py::reinterpret_borrow<py::object>(builtin(&PyBool_Type)), "b"},
      {m.attr("bool"), "b"},
      {py::reinterpret_borrow<py::object>(builtin(&PyUnicode_Type)), "str"},
      {m.attr("int8"), "i1"},
      {m.attr("int16"), "i2"},
      {m.attr("int32"), "i4"},
      {m.attr("int64"), "i8"},
      {m.attr("uint8"), "u1"},
      {m.attr("uint16"), "u2"},
      {m.attr("uint32"), "u4"},
      {m.attr("uint64"), "u8"},
      {m.attr("handle"), "u8"},
      {m.attr("float16"), "f2"},
      {m.attr("bfloat16"), "bf2"},
      {m.attr("float32"), "f4"},
      {m.attr("float64"), "f8"},
      {m.attr("shape_t"), "sh"},
      {m.attr("range_t"), "rg"},
  };
  for (const auto& [type, code] : fixed) codes[type] = code;
  // Each key is appended to "lb", so a key of 2 gives lb2 for its class.
  for (const auto& item : py::dict(m.attr("_launch_bounds_classes")))
    codes[item.second] = "lb" + py::str(item.first).cast<std::string>();
  const py::object query = m.attr("hash_grid_query_type");
  codes[query(m.attr("float16"))] = "hgqh";
  codes[query(m.attr("float32"))] = "hgq";
  codes[query(m.attr("float64"))] = "hgqd";
  const std::pair<const char*, const char*> queries[] = {
      {"MeshQuery", "mqa"},         {"MeshQueryAABB", "mqab"}, {"_MeshQuerySphere", "mqs"},
      {"MeshQueryPoint", "mqp"},    {"MeshQueryRay", "mqr"},   {"BvhQuery", "bvhq"},
      {"_BvhQueryAabb", "bvhqa"},   {"_BvhQueryRay", "bvhqr"}, {"_BvhQueryCapsule", "bvhqc"},
      {"_BvhQuerySphere", "bvhqs"},
  };
  for (const auto& [name, code] : queries) codes[m.attr(name)] = code;
  return codes;
}

}  // namespace

// Scalar, Float, Int and the types named in simple_type_codes must already be on m, or reading
// them throws during binding.
void bind_generic_types(py::module_& m) {
  m.attr("generic_types") =
      py::make_tuple(state().any, m.attr("Scalar"), m.attr("Float"), m.attr("Int"));
  m.def("type_is_generic", &type_is_generic, py::arg("t"));
  m.def(
      "type_is_generic_scalar", [](py::object t) { return type_is_generic_scalar(t); },
      py::arg("t"));
  m.def("type_generic_equal", &type_generic_equal, py::arg("a"), py::arg("b"));
  py::dict codes = simple_type_codes(m);
  // The module and this function hold the same dict, so the texture codes added below also appear
  // in the published one.
  m.attr("simple_type_codes") = codes;
  // The texture kinds come last, from the runtime's texture module.
  const py::module_ texture = py::module_::import("ruzu._src.texture");
  for (const auto& [name, code] :
       {std::pair{"Texture1D", "t1"}, std::pair{"Texture2D", "t2"}, std::pair{"Texture3D", "t3"}}) {
    m.attr(name) = texture.attr(name);
    codes[m.attr(name)] = code;
  }
}

void bind_type_equality(py::module_& m) {
  m.def(
      "scalars_equal_generic",
      [](py::object a, py::object b, py::object mg) {
        return scalars_equal_generic(a, b, truth(mg));
      },
      py::arg("a"), py::arg("b"), py::arg("match_generic") = true);
  m.def(
      "scalars_equal",
      [](py::object a, py::object b) { return scalars_equal_generic(a, b, false); }, py::arg("a"),
      py::arg("b"));
  m.def("seq_match_ellipsis", &seq_match_ellipsis, py::arg("a"), py::arg("b"));
  m.def(
      "types_equal_generic",
      [](py::object a, py::object b, py::object mg) {
        return types_equal_generic(a, b, truth(mg));
      },
      py::arg("a"), py::arg("b"), py::arg("match_generic") = true);
  // An object equals itself at once, without being inspected. This settles the case for sequences
  // too, which the exact comparison does not look into.
  m.def(
      "types_equal",
      [](py::object a, py::object b) { return a.is(b) || types_equal_generic(a, b, false); },
      py::arg("a"), py::arg("b"), "Return ``True`` if two Ruzu types are equal.");
  m.def("type_erased_parent", &type_erased_parent, py::arg("t"));
  // Replaces each type by its erasure target if it has one, then returns the common result or
  // None. Two types that both erase to P join to P, and a type without a target joins with itself.
  // Only one erasure step is taken per side.
  m.def(
      "type_erasure_join",
      [](py::object a, py::object b) -> py::object {
        const py::object ea = type_erased_parent(a);
        const py::object pa = truth(ea) ? ea : a;
        const py::object eb = type_erased_parent(b);
        const py::object pb = truth(eb) ? eb : b;
        return pa.is(pb) ? pa : py::object(py::none());
      },
      py::arg("a"), py::arg("b"));
}

}  // namespace rz::types
