// Query handle types: data-free classes that name the native query records of BVH, mesh and
// hash-grid traversal, with the erased parents of the concrete kinds.
#include "ruzu/types/module_state.h"
#include "ruzu/types/value_classes.h"
#include "types_py.h"

namespace rz::types {

namespace {

// Creates the Python classes that name query handles by calling `type` while the module is bound,
// so they carry class attributes and no C++ data. Each parent is made before its concrete kinds,
// which take the parent object both as base class and as `_rz_erase_to_`. Hash-grid queries are
// picked by dtype from a dict stored on the module; subscripting HashGridQuery and calling
// hash_grid_query_type run the same lookup. The result records of the point and ray queries are
// added last, as classes whose `vars` describe the fields.
constexpr const char* kErasedParagraph =
    "\n\n    When the concrete query kind cannot be tracked (a branch that merges two kinds, or a\n"
    "    parameter annotated with this type), the query decays to this type and iteration\n"
    "    dispatches on the kind stored in the query when it was made.\n    ";

// Does what a `class` statement does, through type(name, (base,), ns), then publishes the class on
// the module. The caller's dict gets the two extra keys; `type` copies the namespace, so later
// changes to `ns` do not reach the class. `__module__` has to be given, because `type` would
// otherwise take it from whichever Python frame is running the import.
py::object make_class(py::module_& m, const char* name, py::object base, py::dict ns) {
  ns["__module__"] = "ruzu._src.types";
  ns["__qualname__"] = name;
  // PyType_Type is a static object this code does not own, so borrowing takes a reference for the
  // wrapper to give back. Stealing would release one that was never taken.
  const py::object type(
      py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type)));
  py::object cls = type(name, py::make_tuple(base), ns);
  m.attr(name) = cls;
  return cls;
}

// Returns a fresh dict on each call, which is why make_class may add its own keys to it. A
// repeated key keeps the last value.
py::dict entries(std::initializer_list<std::pair<const char*, py::object>> items) {
  py::dict ns;
  for (const auto& [key, value] : items) ns[key] = value;
  return ns;
}

// Maps a coordinate dtype to its query class: float32 gives HashGridQuery itself, float64 gives
// `_HashGridQueryD`. The lookup succeeds if what type_to_ruzu returns equals one of the dict's
// three keys. Both module attributes are read at call time, so they need to exist by the first
// call rather than when the function is bound.
py::object hash_grid_query_type(py::object dtype) {
  const py::object normalised = state().module.attr("type_to_ruzu")(dtype);
  // `get` yields None for an unknown dtype where indexing would raise KeyError, which leaves room
  // for the TypeError below that lists the supported types.
  const py::object found =
      py::dict(state().module.attr("_hash_grid_query_types")).attr("get")(normalised);
  if (!found.is_none()) return found;
  // The Python error must be set before the throw, since error_already_set picks up the pending
  // error when it is constructed.
  PyErr_SetString(
      PyExc_TypeError,
      ("Unsupported dtype " +
       py::module_::import("builtins").attr("format")(normalised, "").cast<std::string>() +
       " for HashGridQuery. Supported types: float16, float32, float64")
          .c_str());
  throw py::error_already_set();
}

// A descriptor of a record that a mesh query built-in returns: its native name and its fields
// with their types, in the record's order.
void make_query_result(py::module_& m, const char* name, const std::string& doc,
                       const char* native_name,
                       std::initializer_list<std::pair<const char*, const char*>> fields) {
  // The annotation is a plain string and is not evaluated here; `_Var` in it refers to the class
  // attribute added below.
  py::dict annotations;
  annotations["vars"] = "ClassVar[dict[str, _Var]]";
  // codegen is imported while the types module is still being bound, so it must be importable at
  // that point; a failure there ends the binding.
  const py::object var = py::module_::import("ruzu._src.codegen").attr("Var");
  py::dict vars;
  // Each type string is an attribute name on the module: "float32" fetches m.float32, and a name
  // not yet set raises AttributeError. Dicts keep insertion order, so the order of the list
  // becomes the order of `vars`.
  for (const auto& [field, type] : fields) vars[field] = var(field, m.attr(type));
  const py::object object_type(
      py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
  make_class(m, name, object_type,
             entries({{"__doc__", py::str(doc)},
                      {"__annotations__", annotations},
                      {"_Var", var},
                      {"_rz_native_name_", py::str(native_name)},
                      {"vars", vars}}));
}

void bind_mesh_query_results(py::module_& m) {
  // Nothing ties the attribute list in the doc string to the field list after it, so a change to
  // one has to be made in the other by hand.
  make_query_result(
      m, "MeshQueryPoint",
      "Output for the mesh query point functions.\n\n"
      "    Attributes:\n"
      "        result (bool): Whether a point is found within the given constraints.\n"
      "        sign (float32): A value < 0 if query point is inside the mesh, >=0 otherwise.\n"
      "                        Note that mesh must be watertight for this to be robust\n"
      "        face (int32): Index of the closest face.\n"
      "        u (float32): Barycentric u coordinate of the closest point.\n"
      "        v (float32): Barycentric v coordinate of the closest point.\n\n"
      "    See Also:\n"
      "        :func:`mesh_query_point`, :func:`mesh_query_point_no_sign`,\n"
      "        :func:`mesh_query_furthest_point_no_sign`,\n"
      "        :func:`mesh_query_point_sign_normal`,\n"
      "        and :func:`mesh_query_point_sign_winding_number`.\n    ",
      "mesh_query_point_t",
      {{"result", "bool"},
       {"sign", "float32"},
       {"face", "int32"},
       {"u", "float32"},
       {"v", "float32"}});
  make_query_result(
      m, "MeshQueryRay",
      "Output for the mesh query ray functions.\n\n"
      "    Attributes:\n"
      "        result (bool): Whether a hit is found within the given constraints.\n"
      "        sign (float32): A value > 0 if the ray hit in front of the face, returns < 0 "
      "otherwise.\n"
      "        face (int32): Index of the closest face.\n"
      "        t (float32): Distance of the closest hit along the ray.\n"
      "        u (float32): Barycentric u coordinate of the closest hit.\n"
      "        v (float32): Barycentric v coordinate of the closest hit.\n"
      "        normal (vec3f): Face normal.\n\n"
      "    See Also:\n"
      "        :func:`mesh_query_ray`.\n    ",
      "mesh_query_ray_t",
      {{"result", "bool"},
       {"sign", "float32"},
       {"face", "int32"},
       {"t", "float32"},
       {"u", "float32"},
       {"v", "float32"},
       {"normal", "vec3"}});
}

}  // namespace

// Must run after the scalar types and vec3 have been set on the module, because they are looked up
// by name here and in bind_mesh_query_results. A missing one throws midway, with the earlier
// classes already published.
void bind_query_types(py::module_& m) {
  const py::object object_type(
      py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
  // Gets no native name and no erased parent, just the module and name entries that make_class
  // adds.
  make_class(m, "range_t", object_type, py::dict());
  // The native name is stated once, on the parent. The four kinds below find it by inheritance, so
  // `_BvhQueryRay._rz_native_name_` is also "bvh_query_t".
  const py::object bvh = make_class(
      m, "BvhQuery", object_type,
      entries({{"__doc__", py::str(std::string("Object used to track state during BVH traversal.") +
                                   kErasedParagraph)},
               {"_rz_native_name_", py::str("bvh_query_t")}}));
  // std::pair deduces const char* for both members, which gives the four entries one common type
  // although the literals differ in length. `_rz_erase_to_` is set on the kinds and not on
  // BvhQuery, so its presence tells a concrete kind from the erased parent.
  for (const auto& [name, kind] :
       {std::pair{"_BvhQueryAabb", "AABB"}, std::pair{"_BvhQueryRay", "ray"},
        std::pair{"_BvhQueryCapsule", "capsule"}, std::pair{"_BvhQuerySphere", "sphere"}})
    make_class(m, name, bvh,
               entries({{"__doc__", py::str(std::string("Internal dispatch type for ") + kind +
                                            " queries. Users see BvhQuery.")},
                        {"_rz_erase_to_", bvh}}));
  // Derives from object and not from BvhQuery, so a subclass test against BvhQuery fails for it
  // and it has no parent to decay to.
  make_class(
      m, "BvhQueryTiled", object_type,
      entries({{"__doc__",
                py::str("Object used to track state during thread-block parallel BVH traversal.")},
               {"_rz_native_name_", py::str("bvh_query_thread_block_t")}}));
  // Both mesh kinds below inherit this native name, the sphere kind included, so the name alone
  // does not tell them apart.
  const py::object mesh = make_class(
      m, "MeshQuery", object_type,
      entries(
          {{"__doc__", py::str(std::string("Object used to track state during mesh traversal.") +
                               kErasedParagraph)},
           {"_rz_native_name_", py::str("mesh_query_aabb_t")}}));
  make_class(
      m, "MeshQueryAABB", mesh,
      entries({{"__doc__",
                py::str("Object used to track state during a mesh AABB query.\n\n"
                        "    The concrete AABB query kind, kept public for code annotated against\n"
                        "    the type name used before release 1.17.\n    ")},
               {"_rz_erase_to_", mesh}}));
  make_class(
      m, "_MeshQuerySphere", mesh,
      entries({{"__doc__",
                py::str("Internal dispatch type for sphere mesh queries. Users see MeshQuery.")},
               {"_rz_erase_to_", mesh}}));
  make_class(
      m, "MeshQueryAABBTiled", object_type,
      entries({{"__doc__",
                py::str("Object used to track state during thread-block parallel mesh traversal.")},
               {"_rz_native_name_", py::str("mesh_query_aabb_thread_block_t")}}));
  // Python turns `__class_getitem__` into a class method by itself just for functions written in
  // Python. This one is a built-in function object, so without the explicit wrapper a subscript
  // would pass the dtype alone and miss the `cls` argument. The class is ignored: subscripting a
  // derived class searches the same dict. PyClassMethod_New returns a new reference, hence the
  // steal.
  const py::object subscript = py::reinterpret_steal<py::object>(PyClassMethod_New(
      py::cpp_function([](py::object, py::object dtype) { return hash_grid_query_type(dtype); },
                       py::name("__class_getitem__"), py::arg("cls"), py::arg("dtype"))
          .ptr()));
  // Serves both as the float32 query and as the base of the other two precisions. They inherit its
  // subscript and `_rz_public_name_`, so a subclass test against HashGridQuery accepts all three.
  const py::object grid = make_class(
      m, "HashGridQuery", object_type,
      entries(
          {{"__doc__",
            py::str(
                "Object used to track state during :class:`ruzu.HashGrid` neighbor traversal.\n\n"
                "    Queries are returned by ``ruzu.hash_grid_query``; annotations write\n"
                "    ``ruzu.HashGridQuery[dtype]`` (for example ``ruzu.float64``) when the\n"
                "    coordinate precision must be explicit.\n    ")},
           {"_rz_native_name_", py::str("hash_grid_query_f")},
           {"_rz_public_name_", py::str("HashGridQuery")},
           {"_rz_query_dtype_", m.attr("float32")},
           {"__class_getitem__", subscript}}));
  // Overrides just the native name and the dtype; whatever else is read from it comes from
  // HashGridQuery.
  const py::object half = make_class(m, "_HashGridQueryH", grid,
                                     entries({{"_rz_native_name_", py::str("hash_grid_query_h")},
                                              {"_rz_query_dtype_", m.attr("float16")}}));
  const py::object twice = make_class(m, "_HashGridQueryD", grid,
                                      entries({{"_rz_native_name_", py::str("hash_grid_query_d")},
                                               {"_rz_query_dtype_", m.attr("float64")}}));
  // The keys have to agree with each class's `_rz_query_dtype_` and with the types listed in the
  // error text of hash_grid_query_type. A new precision needs all three places changed.
  py::dict by_dtype;
  by_dtype[m.attr("float16")] = half;
  by_dtype[m.attr("float32")] = grid;
  by_dtype[m.attr("float64")] = twice;
  m.attr("_hash_grid_query_types") = by_dtype;
  m.def("hash_grid_query_type", &hash_grid_query_type, py::arg("dtype"));
  m.def(
      "type_is_hash_grid_query",
      [](py::object t) {
        // The type check comes first, so an instance of a query class gives False although it
        // would find the attribute through its class. The None default makes unrelated classes
        // give False instead of raising, and inheritance makes the float16 and float64 classes
        // match.
        return PyType_Check(t.ptr()) &&
               py::getattr(t, "_rz_public_name_", py::none()).equal(py::str("HashGridQuery"));
      },
      py::arg("t"));
  bind_mesh_query_results(m);
}

}  // namespace rz::types
