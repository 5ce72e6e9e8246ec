// ruzu._src.geometry: the geometry handles for Python, over the arrays and devices of
// ruzu._src.context (imported first, so that its array and device classes and its error
// translation are registered).
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <cstring>
#include <memory>

#include "kernel_type_py.h"
#include "ruzu/geometry/bvh.h"
#include "ruzu/geometry/hash_grid.h"
#include "ruzu/geometry/mesh.h"
#include "ruzu/geometry/volume.h"
#include "ruzu/runtime.h"

namespace py = pybind11;
using rz::array_base;
using namespace rz::geometry;

namespace {

// The pointer returned is borrowed, never owned by the caller. None takes whatever get_device()
// gives without a name, a string is looked up by name, and anything else must already be a
// registered Device, or the cast throws.
const rz::Device* resolve_device(const py::object& device) {
  if (device.is_none()) return &rz::get_device();
  if (py::isinstance<py::str>(device)) return &rz::get_device(device.cast<std::string>());
  // This is the address of the C++ device behind the Python object, not a copy.
  return &device.cast<const rz::Device&>();
}

// None becomes nullopt, so the native side can tell "not chosen" from a choice. A string is passed
// on unparsed. Any other type gets the AttributeError that Python itself would raise for
// value.upper(); 5, for example, gives "'int' object has no attribute 'upper'".
std::optional<BvhConstructorArg> constructor_arg(const py::object& value) {
  if (value.is_none()) return std::nullopt;
  if (py::isinstance<BvhConstructor>(value)) return value.cast<BvhConstructor>();
  if (py::isinstance<py::str>(value)) return value.cast<std::string>();
  throw py::attribute_error("'" +
                            py::str(py::type::of(value).attr("__name__")).cast<std::string>() +
                            "' object has no attribute 'upper'");
}

std::optional<array_base> optional_array(const py::object& value) {
  if (value.is_none()) return std::nullopt;
  return value.cast<array_base>();
}

// Coordinate dtypes of hash grids by the name of the type object.
std::optional<rz::DType> grid_dtype(const py::object& dtype) {
  // None stays nullopt and is passed on to the HashGrid constructor as "no dtype given".
  if (dtype.is_none()) return std::nullopt;
  // Matching goes by name and not by identity, so any type object called float32 fits, and so does
  // the plain string "float32", which has no __name__ and goes through str().
  const std::string name = py::hasattr(dtype, "__name__")
                               ? py::str(dtype.attr("__name__")).cast<std::string>()
                               : py::str(dtype).cast<std::string>();
  if (name == "float16") return rz::dtype_of<rz::half>();
  if (name == "float32") return rz::dtype_of<float>();
  if (name == "float64") return rz::dtype_of<double>();
  // An unknown name is not refused here. It travels back in a DType where only the name is filled
  // in, so that the HashGrid initializer can quote it; int32, for instance, ends up in
  // "Unsupported dtype int32 for HashGrid".
  rz::DType other;
  other.name = name;
  return other;
}

// The algorithm can be given from Python as an enum value or as a string. Both the initializer and
// rebuild send it through constructor_arg, so the two accept the same forms and fail alike.
void bind_bvh(py::module_& m) {
  py::enum_<BvhConstructor>(m, "BvhConstructor", "BVH construction algorithm selection.")
      .value("SAH", BvhConstructor::SAH)
      .value("MEDIAN", BvhConstructor::MEDIAN)
      .value("LBVH", BvhConstructor::LBVH)
      .value("CUBQL", BvhConstructor::CUBQL)
      .def_static("from_str", [](const py::object& value) {
        py::getattr(value, "upper");  // a value without it fails as a name lookup does
        return bvh_constructor_from_str(py::str(value).cast<std::string>());
      });

  // No holder is named, so pybind11 uses its default unique_ptr: the Python object is the sole
  // owner and deletes the Bvh when it dies. The device property is returned by reference because
  // the Bvh wrapper must not take ownership of a device.
  py::class_<Bvh>(m, "Bvh", "Bounding Volume Hierarchy (BVH) for accelerated spatial queries.")
      .def(py::init([](const array_base& lowers, const array_base& uppers,
                       const py::object& constructor, const py::object& groups, int leaf_size) {
             // Constructor and groups are taken as plain Python objects so that None can pass; the
             // helpers turn None into nullopt. The two coordinate arrays are typed, so pybind11
             // refuses other objects before this body runs.
             return new Bvh(lowers, uppers, constructor_arg(constructor), optional_array(groups),
                            leaf_size);
           }),
           py::arg("lowers"), py::arg("uppers"), py::arg("constructor") = py::none(),
           py::arg("groups") = py::none(), py::arg("leaf_size") = 1)
      .def_property_readonly("id", &Bvh::id)
      .def_property_readonly("device", &Bvh::device, py::return_value_policy::reference)
      .def_property_readonly("lowers", &Bvh::lowers)
      .def_property_readonly("uppers", &Bvh::uppers)
      .def_property_readonly("groups", &Bvh::groups)
      .def_property_readonly("_constructor", &Bvh::constructor)
      .def("refit", &Bvh::refit)
      .def(
          "rebuild",
          [](Bvh& bvh, const py::object& constructor) {
            // With None the native rebuild gets nullopt and decides by itself which algorithm to
            // use.
            bvh.rebuild(constructor_arg(constructor));
          },
          py::arg("constructor") = py::none());
}

// Besides the class itself, this attaches class attributes that describe a mesh to the kernel code
// generator. It creates arrays through the Python array class, so ruzu._src.context has to be
// loaded before it runs.
void bind_mesh(py::module_& m) {
  // Shared holder: the physics library's meshes and models hold the same native meshes.
  py::class_<Mesh, std::shared_ptr<Mesh>>(
      m, "Mesh", "Triangle mesh for collision detection, ray casting, and spatial queries.")
      .def(py::init([](const array_base& points, const array_base& indices,
                       const py::object& velocities, bool support_winding_number,
                       const py::object& bvh_constructor, std::optional<int32_t> bvh_leaf_size,
                       const py::object& groups) {
             // The leaf size stays optional here, whereas Bvh takes a plain int with default 1:
             // None reaches Mesh as nullopt, and the native class settles the value.
             return new Mesh(points, indices, optional_array(velocities), support_winding_number,
                             constructor_arg(bvh_constructor), bvh_leaf_size,
                             optional_array(groups));
           }),
           py::arg("points"), py::arg("indices"), py::arg("velocities") = py::none(),
           py::arg("support_winding_number") = false, py::arg("bvh_constructor") = py::none(),
           py::arg("bvh_leaf_size") = py::none(), py::arg("groups") = py::none())
      .def_property_readonly("id", &Mesh::id)
      .def_property_readonly("device", &Mesh::device, py::return_value_policy::reference)
      .def_property_readonly("indices", &Mesh::indices)
      .def_property_readonly("groups", &Mesh::groups)
      .def_property_readonly("support_winding_number", &Mesh::support_winding_number)
      .def_property("points", &Mesh::points, &Mesh::set_points)
      .def_property("velocities", &Mesh::velocities, &Mesh::set_velocities)
      .def("refit", &Mesh::refit);
  // The kernel-side variables of a mesh argument, over arrays that own no memory.
  const py::object var = py::module_::import("ruzu._src.codegen").attr("Var");
  // The array class is called with a dtype alone. The results serve as type descriptions: each
  // entry below ties a field name to an element type, vec3f for points and velocities and int32
  // for indices.
  const py::object array = py::module_::import("ruzu._src.context").attr("array");
  const py::module_ types = py::module_::import("ruzu._src.types");
  py::dict vars;
  vars["points"] = var("points", array(py::arg("dtype") = types.attr("vec3f")));
  vars["velocities"] = var("velocities", array(py::arg("dtype") = types.attr("vec3f")));
  vars["indices"] = var("indices", array(py::arg("dtype") = types.attr("int32")));
  // These attributes are set on the type object, so all Mesh instances share them and they can be
  // read without creating a mesh.
  py::type::of<Mesh>().attr("_Var") = var;
  py::type::of<Mesh>().attr("vars") = vars;
  py::dict annotations;
  // The annotation is a string and is not evaluated here. The _Var it mentions is the class
  // attribute set just above.
  annotations["vars"] = "ClassVar[dict[str, _Var]]";
  py::type::of<Mesh>().attr("__annotations__") = annotations;
}

// None becomes nullopt, which the tile and voxel allocations pass on, while allocate and
// load_from_numpy turn it into a TypeError themselves.
std::optional<Volume::VoxelSize> voxel_size_arg(const py::object& value) {
  if (value.is_none()) return std::nullopt;
  // Python's bool is a subclass of int, so True is accepted here as 1.0.
  if (py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value)) {
    return Volume::VoxelSize(value.cast<double>());
  }
  // Only real lists and tuples count as sequences; other containers reach the TypeError below.
  if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
    std::vector<double> sizes;
    // Each item goes through Python's float(), so (1, 2, 3) works as well as (1.0, 2.0, 3.0). The
    // number of items is not checked at this point; the vector is handed to VoxelSize at whatever
    // length it has.
    for (const py::handle item : value)
      sizes.push_back(py::float_(py::reinterpret_borrow<py::object>(item)).cast<double>());
    return Volume::VoxelSize(sizes);
  }
  throw py::type_error("voxel_size must be a numeric scalar or a sequence of 3 floats, got " +
                       py::str(py::type::of(value).attr("__name__")).cast<std::string>());
}

// The grid value type of a background value: Python int and float make int32 and float grids, a
// sequence of 3 or 4 numbers a Vec3f or Vec4f grid, kernel values their own type's grid.
Volume::BgValue bg_value_arg(const py::object& value) {
  // Kernel scalars and vectors are recognised by the name of their Python type, so this function
  // needs no C++ type for them.
  const std::string type_name = py::str(py::type::of(value).attr("__name__")).cast<std::string>();
  const auto components = [&] { return value.cast<std::vector<double>>(); };
  // bool is kept out first because it is a subclass of int: without this test True would select an
  // int32 grid with background 1. As it is, True falls through to the TypeError, which reports
  // "bool".
  if (!py::isinstance<py::bool_>(value)) {
    // The Python type decides the grid type, so 0 makes an int32 grid and 0.0 a float grid. An int
    // that does not fit 32 bits makes the cast throw; it is not wrapped.
    if (py::isinstance<py::int_>(value) || type_name == "int32") return value.cast<int32_t>();
    if (py::isinstance<py::float_>(value) || type_name == "float32") return value.cast<float>();
    if (type_name == "uint32") return value.cast<uint32_t>();
    if (type_name == "int64") return value.cast<int64_t>();
    if (type_name == "float64") return value.cast<double>();
    // The double vectors are tested by name ahead of the general sequence case. They would
    // otherwise risk being taken there for three or four plain numbers and narrowed to a float
    // vector.
    if (type_name == "vec3d") {
      const auto v = components();
      return rz::vec3d(v[0], v[1], v[2]);
    }
    if (type_name == "vec4d") {
      const auto v = components();
      return rz::vec4d(v[0], v[1], v[2], v[3]);
    }
    // The length test comes before value[0], since indexing an empty sequence would raise an error
    // of its own. Only the first item decides whether this counts as a numeric sequence; the rest
    // are converted in components().
    if (py::hasattr(value, "__len__") && py::len(value) > 0 &&
        (py::isinstance<py::int_>(value[py::int_(0)]) ||
         py::isinstance<py::float_>(value[py::int_(0)]))) {
      const auto v = components();
      // Only lengths 3 and 4 return. A sequence such as (1, 2) leaves this block and ends in the
      // error below.
      if (v.size() == 3) return rz::vec3f(float(v[0]), float(v[1]), float(v[2]));
      if (v.size() == 4) return rz::vec4f(float(v[0]), float(v[1]), float(v[2]), float(v[3]));
    }
  }
  std::string shown = type_name;
  // For the message, a value with a length is described as a vector: (1, 2) is shown as "vec2f"
  // and an empty list as "vec0f". Strings have a length too, but keep their type name "str".
  if (py::hasattr(value, "__len__") && !py::isinstance<py::str>(value)) {
    shown = "vec" + std::to_string(py::len(value)) + "f";
  }
  throw py::type_error("Unsupported bg_value type for volume allocation " + shown +
                       ". Supported volume types are int32, uint32, int64, float, double, Vec3f, "
                       "Vec3d, Vec4f, Vec4d.");
}

// Here None means that no background was given. load_from_numpy calls bg_value_arg directly
// instead, so None is refused there with a TypeError naming NoneType.
std::optional<Volume::BgValue> optional_bg_value_arg(const py::object& value) {
  if (value.is_none()) return std::nullopt;
  return bg_value_arg(value);
}

// int() of a capacity, a TypeError "<name> must be an integer" (caused by int()'s error) when it
// has none.
py::int_ capacity_int(const py::object& value, const std::string& name) {
  // An exact int is returned as it is. Everything else goes through int() semantics below, so 2.7
  // becomes 2 and the string "12" becomes 12.
  if (py::type::of(value).is(py::type::of(py::int_(0)))) return value;
  try {
    return py::int_(value);
  } catch (py::error_already_set& e) {
    // int() reports a wrong type as TypeError and unreadable text as ValueError; both get the
    // uniform message. Other errors pass unchanged, such as the OverflowError for an infinite
    // float.
    if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
    // raise_from sets the new TypeError as Python's current error with the old one as its cause.
    // The error_already_set built next picks up that current error, so the two statements have to
    // stay in this order.
    py::raise_from(e, PyExc_TypeError, (name + " must be an integer").c_str());
    throw py::error_already_set();
  }
}

// A capacity as the allocations take it: none, or int() of it (numbers far beyond 32 bits are
// refused here, with their own text).
std::optional<int64_t> capacity_arg(const py::object& value, const std::string& name) {
  if (value.is_none()) return std::nullopt;
  const py::int_ n = capacity_int(value, name);
  // The bound is 2^40, or 1099511627776. It is held as a Python int because Python integers have
  // no size limit: comparing there is possible for numbers that a cast to int64_t would reject
  // with a less helpful error.
  const py::int_ limit(int64_t(1) << 40);
  if (n.attr("__lt__")(py::int_(-limit)).cast<bool>() || n.attr("__gt__")(limit).cast<bool>()) {
    // Only the sign and the excessive size matter to the native check, so the number is replaced
    // by one that fits and its real digits travel along as text. 10**30 is sent as 2^40 and
    // -10**30 as -1, each with its full decimal form for the message.
    const int64_t clamped = n.attr("__lt__")(py::int_(0)).cast<bool>() ? -1 : int64_t(1) << 40;
    Volume::rebuild_capacity(clamped, std::nullopt, name,
                             py::str(py::object(n)).cast<std::string>());
  }
  // Here the value lies between -2^40 and 2^40, so the cast cannot overflow. Values that are too
  // large for 32 bits, such as 5000000000, or negative, such as -1, still pass and are left to the
  // native capacity check.
  return n.cast<int64_t>();
}

// The capacity check on a Python value, its default and its name.
uint32_t rebuild_capacity_arg(const py::object& value, const py::object& fallback,
                              const std::string& name) {
  // The default replaces the value only when that is None; an explicit 0 is kept and checked.
  const py::object chosen = value.is_none() ? fallback : value;
  // This call is made for its exception. If both value and default are None, capacity_arg would
  // return nullopt, and the caller would not get the "must be an integer" error.
  if (chosen.is_none()) capacity_int(chosen, name);  // int(None) fails, and is the cause
  return Volume::rebuild_capacity(capacity_arg(chosen, name), std::nullopt, name);
}

// An array argument; anything else as an array without storage, which every form check refuses.
array_base array_arg(const py::object& value) {
  return py::isinstance<array_base>(value) ? value.cast<array_base>() : array_base();
}

// None means that no status array was given. A wrong object must not look the same, so array_arg
// turns it into an empty array, which stays present in the optional and reaches the native form
// check.
std::optional<array_base> status_arg(const py::object& status) {
  if (status.is_none()) return std::nullopt;
  return array_arg(status);
}

// As with status_arg, a mask of the wrong type stays distinguishable from no mask, so it is not
// silently ignored.
std::optional<array_base> mask_arg(const py::object& mask) {
  if (mask.is_none()) return std::nullopt;
  return array_arg(mask);
}

// A transform as the mat33f constructor of the types module converts it.
std::optional<rz::mat33f> transform_arg(const py::object& value) {
  if (value.is_none()) return std::nullopt;
  // The Python constructor does the conversion, so a transform takes the same forms here as mat33f
  // does in Python, and its exceptions come through unchanged.
  const py::object m = py::module_::import("ruzu._src.types").attr("mat33f")(value);
  const std::string bytes = py::bytes(m);
  rz::mat33f out;
  std::memcpy(&out, bytes.data(), sizeof(out));
  return out;
}

rz::vec3f vec3_arg(const py::object& value) {
  // Components are narrowed to float here, since the result is a vec3f. Those after the third are
  // dropped, so (1, 2, 3, 4) gives (1, 2, 3); fewer than three raise an IndexError.
  const std::vector<float> v = value.cast<std::vector<float>>();
  if (v.size() < 3) throw py::index_error("translation needs three components");
  return rz::vec3f(v[0], v[1], v[2]);
}

// The corners stay in double on their way to Volume::allocate, unlike the translation, which
// vec3_arg narrows to float.
std::array<double, 3> corner_arg(const py::object& value) {
  const std::vector<double> v = value.cast<std::vector<double>>();
  if (v.size() < 3) throw py::index_error("a corner needs three components");
  return {v[0], v[1], v[2]};
}

// Volume.RebuildInfo, a named tuple of the reserved capacities.
py::object rebuild_info_class() {
  py::dict scope;
  // The class is built by running Python source because typing.NamedTuple needs real class syntax
  // with annotations. The private scope keeps helper names such as typing out of the module. The
  // __future__ import leaves "str | None" unevaluated, so it also loads where types do not support
  // that operator. Setting __qualname__ and __module__ matches the place where bind_volume
  // attaches the class, which is where pickle looks for it.
  py::exec(R"(
from __future__ import annotations
import typing
class RebuildInfo(typing.NamedTuple):
    """Capacity metadata for a :class:`Volume` allocated with rebuild support.

    The counts describe reserved storage, not the currently active topology.
    Use :meth:`Volume.get_active_stats` to query the current grid metadata.
    """
    kind: str | None
    max_voxel_count: int
    max_leaf_node_count: int
    max_lower_node_count: int
    max_upper_node_count: int
RebuildInfo.__qualname__ = "Volume.RebuildInfo"
RebuildInfo.__module__ = "ruzu._src.geometry"
)",
           scope);
  return scope["RebuildInfo"];
}

// The rebuild argument checks as module functions.
void bind_rebuild_checks(py::module_& m) {
  m.def(
      "_is_contiguous_vec_like_array",
      [](const py::object& array, int64_t vec_length, const py::iterable& scalar_types) {
        // A value that is not an array gets the answer False, with no exception, so callers can
        // use this as a plain test.
        if (!py::isinstance<array_base>(array)) return false;
        std::vector<std::string> names;
        // Scalar types may be given as type objects, which contribute their __name__, or as
        // strings, which stand for themselves.
        for (const py::handle t : scalar_types) {
          names.push_back(
              py::str(py::hasattr(t, "__name__") ? t.attr("__name__") : t).cast<std::string>());
        }
        return Volume::is_contiguous_vec_like_array(array.cast<array_base>(), vec_length, names);
      },
      py::arg("array"), py::arg("vec_length"), py::arg("scalar_types"));
  // The Python parameter "default" is the fallback of rebuild_capacity_arg. It has to be passed
  // explicitly but may be None, in which case a value of None is an error.
  m.def("_volume_rebuild_capacity", &rebuild_capacity_arg, py::arg("value"), py::arg("default"),
        py::arg("name"));
  m.def(
      "_volume_rebuild_status_array",
      [](const py::object& status, const rz::Device& device) -> py::object {
        Volume::rebuild_status_array(*status_arg(status), device);
        // The caller gets back the very object it passed in, not a new wrapper around the same
        // array.
        return status;
      },
      py::arg("status"), py::arg("device"));
  m.def(
      "_volume_point_mask_array",
      [](const py::object& point_mask, int64_t point_count,
         const rz::Device& device) -> py::object {
        const std::optional<array_base> mask =
            Volume::point_mask_array(mask_arg(point_mask), point_count, device);
        // A missing mask has to be handled before the next line, because None cannot be cast to an
        // array.
        if (!mask) return py::none();
        // If the check returned an array with the same data pointer, the original Python object
        // goes back, so its identity is kept. Only a different array is wrapped anew.
        if (mask->ptr() == point_mask.cast<array_base>().ptr()) return point_mask;
        return py::cast(*mask);
      },
      py::arg("point_mask"), py::arg("point_count"), py::arg("device"));
}

// The class object is created first so that GridInfo and ActiveStats can be nested in it. Both are
// registered before the methods that return them, which lets the generated signatures show their
// Python names. Volumes use a shared_ptr holder, matching the make_shared in the initializer.
void bind_volume(py::module_& m) {
  py::class_<Volume, std::shared_ptr<Volume>> volume(
      m, "Volume", "Sparse volumetric data structure based on NanoVDB for efficient 3D sampling.");
  py::class_<Volume::GridInfo>(volume, "GridInfo", "Grid metadata")
      .def_readonly("name", &Volume::GridInfo::name)
      .def_readonly("size_in_bytes", &Volume::GridInfo::size_in_bytes)
      .def_readonly("grid_index", &Volume::GridInfo::grid_index)
      .def_readonly("grid_count", &Volume::GridInfo::grid_count)
      .def_readonly("type_str", &Volume::GridInfo::type_str)
      .def_property_readonly(
          "translation",
          [](const Volume::GridInfo& g) {
            const rz::vec3f& t = g.translation;
            // Each read builds a new Python vec3f, so changing the result does not change the
            // GridInfo.
            return py::module_::import("ruzu._src.types").attr("vec3f")(t[0], t[1], t[2]);
          })
      .def_property_readonly("transform_matrix", [](const Volume::GridInfo& g) {
        // The matrix is read as nine consecutive floats and passed to the Python mat33f as nine
        // separate arguments in storage order, so this depends on the native type being laid out
        // that way.
        const float* m = reinterpret_cast<const float*>(&g.transform_matrix);
        py::list values;
        for (int i = 0; i < 9; ++i) values.append(m[i]);
        return py::module_::import("ruzu._src.types").attr("mat33f")(*values);
      });
  py::class_<Volume::ActiveStats>(volume, "ActiveStats")
      .def_readonly("voxel_count", &Volume::ActiveStats::voxel_count)
      .def_readonly("leaf_node_count", &Volume::ActiveStats::leaf_node_count)
      .def_readonly("lower_node_count", &Volume::ActiveStats::lower_node_count)
      .def_readonly("upper_node_count", &Volume::ActiveStats::upper_node_count);
  volume.attr("CLOSEST") = Volume::CLOSEST;
  volume.attr("REBUILD_SUCCESS") = Volume::REBUILD_SUCCESS;
  volume.attr("REBUILD_LEAF_CAPACITY_EXCEEDED") = Volume::REBUILD_LEAF_CAPACITY_EXCEEDED;
  volume.attr("REBUILD_LOWER_CAPACITY_EXCEEDED") = Volume::REBUILD_LOWER_CAPACITY_EXCEEDED;
  volume.attr("REBUILD_UPPER_CAPACITY_EXCEEDED") = Volume::REBUILD_UPPER_CAPACITY_EXCEEDED;
  volume.attr("REBUILD_VOXEL_CAPACITY_EXCEEDED") = Volume::REBUILD_VOXEL_CAPACITY_EXCEEDED;
  volume.attr("REBUILD_INVALID_INPUT") = Volume::REBUILD_INVALID_INPUT;
  volume.attr("_NANOVDB_LEAF_TABLE_COUNT") = Volume::NANOVDB_LEAF_TABLE_COUNT;
  // These are the names used in the error text of bg_value_arg, with "float" and "double" where
  // the dtypes are called float32 and float64. A type added to one place needs adding to the
  // other.
  volume.attr("_supported_allocation_types") = py::make_tuple(
      "int32", "uint32", "int64", "float", "double", "Vec3f", "Vec3d", "Vec4f", "Vec4d");
  // get_rebuild_info looks this attribute up on the class at each call, so it must stay present
  // under this name.
  volume.attr("RebuildInfo") = rebuild_info_class();
  volume.attr("LINEAR") = Volume::LINEAR;
  volume
      .def(py::init([](const py::object& data, bool copy) {
             // Without data a default-constructed volume results and the copy flag has no effect.
             if (data.is_none()) return std::make_shared<Volume>();
             return std::make_shared<Volume>(data.cast<array_base>(), copy);
           }),
           py::arg("data") = py::none(), py::arg("copy") = true)
      .def_property_readonly("id", [](const Volume& v) { return v.id(); })
      .def_property_readonly("device", &Volume::device, py::return_value_policy::reference)
      .def("array", [](const Volume& v) -> array_base { return v.array(); })
      .def("get_tile_count", &Volume::get_tile_count)
      .def("get_voxel_count", &Volume::get_voxel_count)
      .def(
          "get_tiles",
          [](const Volume& v, const py::object& out) {
            // The optional owns the array_base for the length of the call, and the native method
            // gets only a pointer to it. A null pointer tells it that no output array was
            // supplied.
            const std::optional<array_base> o = optional_array(out);
            return v.get_tiles(o ? &*o : nullptr);
          },
          py::arg("out") = py::none())
      .def(
          "get_voxels",
          [](const Volume& v, const py::object& out) {
            const std::optional<array_base> o = optional_array(out);
            return v.get_voxels(o ? &*o : nullptr);
          },
          py::arg("out") = py::none())
      .def("get_active_stats", &Volume::get_active_stats)
      .def("get_voxel_size",
           [](const Volume& v) {
             // The voxel size leaves as a plain Python tuple of three numbers, so callers need no
             // kernel vector type.
             const auto s = v.get_voxel_size();
             return py::make_tuple(s[0], s[1], s[2]);
           })
      .def("get_grid_info", &Volume::get_grid_info)
      .def_property_readonly("is_index", &Volume::is_index)
      .def("is_rebuildable", &Volume::is_rebuildable)
      .def("get_feature_array_count", &Volume::get_feature_array_count)
      .def_static(
          "load_from_address",
          [](uint64_t grid_ptr, uint64_t buffer_size, const py::object& device) {
            return Volume::load_from_address(grid_ptr, buffer_size, resolve_device(device));
          },
          py::arg("grid_ptr"), py::arg("buffer_size") = 0, py::arg("device") = py::none())
      .def("load_next_grid", &Volume::load_next_grid)
      .def_static(
          "allocate_by_tiles",
          [](const py::object& tile_points, const py::object& voxel_size, const py::object& bg,
             const py::object& translation, const py::object& device, const py::object& transform,
             bool rebuildable, const py::object& max_tiles, const py::object& max_lower_nodes,
             const py::object& max_upper_nodes, const py::object& status,
             const py::object& point_mask) {
            // The fields are filled by position, so their order must follow the struct. Tiles have
            // no voxel limit, hence the nullopt, and max_tiles takes the slot that max_leaf_nodes
            // has in allocate_by_voxels. The capacities are converted even if rebuildable is
            // false, from left to right, so the first bad one is the one reported.
            Volume::RebuildRequest request{rebuildable,
                                           std::nullopt,
                                           capacity_arg(max_tiles, "max_tiles"),
                                           capacity_arg(max_lower_nodes, "max_lower_nodes"),
                                           capacity_arg(max_upper_nodes, "max_upper_nodes"),
                                           status_arg(status)};
            // C++ does not fix the order in which these arguments are converted, so with several
            // bad ones the error raised may be for any of them. Capacity errors still come first,
            // since the request is already built.
            return Volume::allocate_by_tiles(array_arg(tile_points), voxel_size_arg(voxel_size),
                                             optional_bg_value_arg(bg), vec3_arg(translation),
                                             resolve_device(device), transform_arg(transform),
                                             mask_arg(point_mask), request);
          },
          py::arg("tile_points"), py::arg("voxel_size") = py::none(), py::arg("bg_value") = 0.0,
          py::arg("translation") = py::make_tuple(0.0, 0.0, 0.0), py::arg("device") = py::none(),
          py::arg("transform") = py::none(), py::arg("rebuildable") = false,
          py::arg("max_tiles") = py::none(), py::arg("max_lower_nodes") = py::none(),
          py::arg("max_upper_nodes") = py::none(), py::arg("status") = py::none(),
          py::arg("point_mask") = py::none())
      .def_static(
          "allocate_by_voxels",
          [](const py::object& voxel_points, const py::object& voxel_size,
             const py::object& translation, const py::object& device, const py::object& transform,
             bool rebuildable, const py::object& max_active_voxels,
             const py::object& max_leaf_nodes, const py::object& max_lower_nodes,
             const py::object& max_upper_nodes, const py::object& status,
             const py::object& point_mask) {
            // Here all four limits can be given, in the order active voxels, leaf, lower and upper
            // nodes. Keep them aligned with the request in allocate_by_tiles, which fills the same
            // struct.
            Volume::RebuildRequest request{rebuildable,
                                           capacity_arg(max_active_voxels, "max_active_voxels"),
                                           capacity_arg(max_leaf_nodes, "max_leaf_nodes"),
                                           capacity_arg(max_lower_nodes, "max_lower_nodes"),
                                           capacity_arg(max_upper_nodes, "max_upper_nodes"),
                                           status_arg(status)};
            return Volume::allocate_by_voxels(
                array_arg(voxel_points), voxel_size_arg(voxel_size), vec3_arg(translation),
                resolve_device(device), transform_arg(transform), mask_arg(point_mask), request);
          },
          py::arg("voxel_points"), py::arg("voxel_size") = py::none(),
          py::arg("translation") = py::make_tuple(0.0, 0.0, 0.0), py::arg("device") = py::none(),
          py::arg("transform") = py::none(), py::arg("rebuildable") = false,
          py::arg("max_active_voxels") = py::none(), py::arg("max_leaf_nodes") = py::none(),
          py::arg("max_lower_nodes") = py::none(), py::arg("max_upper_nodes") = py::none(),
          py::arg("status") = py::none(), py::arg("point_mask") = py::none())
      .def(
          "rebuild",
          [](Volume& v, const py::object& points, const py::object& status,
             const py::object& point_mask) {
            // Wrong argument types are not refused in this binding: array_arg makes them empty
            // arrays, and the native rebuild has to reject those.
            v.rebuild(array_arg(points), status_arg(status), mask_arg(point_mask));
            return status;  // the caller's own array
          },
          py::arg("points"), py::arg("status") = py::none(), py::arg("point_mask") = py::none())
      .def(
          "_rebuild_tiles",
          [](Volume& v, const py::object& points, const py::object& status,
             const py::object& point_mask) {
            v.rebuild_tiles(array_arg(points), status_arg(status), mask_arg(point_mask));
            return status;  // the caller's own array
          },
          py::arg("tile_points"), py::arg("status") = py::none(),
          py::arg("point_mask") = py::none())
      .def(
          "_rebuild_voxels",
          [](Volume& v, const py::object& points, const py::object& status,
             const py::object& point_mask) {
            v.rebuild_voxels(array_arg(points), status_arg(status), mask_arg(point_mask));
            return status;  // the caller's own array
          },
          py::arg("voxel_points"), py::arg("status") = py::none(),
          py::arg("point_mask") = py::none())
      .def("get_rebuild_info",
           [](const Volume& v) {
             const Volume::RebuildInfo& r = v.get_rebuild_info();
             // The values are passed by position, so they must follow the field order of the
             // RebuildInfo tuple: kind, voxels, leaf, lower, upper. An unset kind becomes None.
             return py::type::of<Volume>().attr("RebuildInfo")(
                 r.kind ? py::object(py::str(*r.kind)) : py::object(py::none()), r.max_voxel_count,
                 r.max_leaf_node_count, r.max_lower_node_count, r.max_upper_node_count);
           })
      .def_static(
          "allocate",
          [](const py::object& min, const py::object& max, const py::object& voxel_size,
             const py::object& bg, const py::object& translation, bool points_in_world_space,
             const py::object& device) {
            const auto size = voxel_size_arg(voxel_size);
            // voxel_size has no default here, but an explicit None still comes through
            // voxel_size_arg as nullopt. It is refused with the text that function uses for other
            // wrong types.
            if (!size)
              throw py::type_error(
                  "voxel_size must be a numeric scalar or a sequence of 3 floats, got NoneType");
            // The default background is the float 0.0, which makes a float grid. Passing the int 0
            // instead makes an int32 grid.
            return Volume::allocate(corner_arg(min), corner_arg(max), *size,
                                    optional_bg_value_arg(bg), vec3_arg(translation),
                                    points_in_world_space, resolve_device(device));
          },
          py::arg("min"), py::arg("max"), py::arg("voxel_size"), py::arg("bg_value") = 0.0,
          py::arg("translation") = py::make_tuple(0.0, 0.0, 0.0),
          py::arg("points_in_world_space") = false, py::arg("device") = py::none())
      .def_static(
          "load_from_numpy",
          [](const py::object& ndarray, const py::object& min_world, const py::object& voxel_size,
             const py::object& bg, const py::object& device) {
            const auto size = voxel_size_arg(voxel_size);
            if (!size)
              throw py::type_error(
                  "voxel_size must be a numeric scalar or a sequence of 3 floats, got NoneType");
            const Volume::BgValue value = bg_value_arg(bg);
            // The background value also decides how the data is read: an int32 background converts
            // the array to int32, and every other kind converts it to float32. With a background
            // of 0 an element 1.7 is cut to 1, while with 0.0 it stays a float.
            const char* dtype = std::holds_alternative<int32_t>(value) ? "int32" : "float32";
            // numpy delivers the data in C order without gaps and copies only if the layout or
            // dtype differs from what is asked.
            const py::object data = py::module_::import("numpy").attr("ascontiguousarray")(
                ndarray, py::arg("dtype") = dtype);
            // The dense array is always wrapped on the CPU, where numpy's memory lies. The target
            // device is a separate argument of the load call below.
            const array_base dense = py::module_::import("ruzu._src.context")
                                         .attr("from_numpy")(data, py::arg("device") = "cpu")
                                         .cast<array_base>();
            return Volume::load_from_numpy(dense, vec3_arg(min_world), *size, value,
                                           resolve_device(device));
          },
          py::arg("ndarray"), py::arg("min_world") = py::make_tuple(0.0, 0.0, 0.0),
          py::arg("voxel_size") = 1.0, py::arg("bg_value") = 0.0, py::arg("device") = py::none())
      .def_static(
          "load_from_nvdb",
          [](const py::object& file_or_buffer, const py::object& device) {
            // Anything with a read method is treated as an open file: it is read from its current
            // position and left open. A path string is not opened here.
            py::object data = py::hasattr(file_or_buffer, "read") ? file_or_buffer.attr("read")()
                                                                  : file_or_buffer;
            // The local string holds its own copy of the data with its full length, so zero bytes
            // inside are kept. The span below refers to this string, which dies on return, so the
            // loader has to copy whatever it keeps.
            const std::string bytes = py::bytes(data);
            return Volume::load_from_nvdb(
                std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()),
                                         bytes.size()),
                resolve_device(device));
          },
          py::arg("file_or_buffer"), py::arg("device") = py::none())
      .def(
          "save_to_nvdb",
          [](const Volume& v, const py::object& path, const std::string& codec) {
            // str() lets pathlib paths work as well as strings. The caller gets its original path
            // object back, not the converted text.
            v.save_to_nvdb(py::str(path).cast<std::string>(), codec);
            return path;
          },
          py::arg("path"), py::arg("codec") = "none");
}

void bind_hash_grid(py::module_& m) {
  py::class_<HashGrid> grid(
      m, "HashGrid", "Hash-based spatial grid for accelerated neighbor queries on point data.");
  grid.def(py::init([](const py::object& dim_x, const py::object& dim_y, const py::object& dim_z,
                       const py::object& device, const py::object& dtype) {
             const std::optional<rz::DType> type = grid_dtype(dtype);
             // The dtype is checked before the device and the dimensions, so its error comes
             // first. A missing dtype passes.
             if (type && type->name != "float16" && type->name != "float32" &&
                 type->name != "float64") {
               throw rz::WrongType("Unsupported dtype " + type->name +
                                   " for HashGrid. Supported types: float16, float32, float64");
             }
             const rz::Device* d = resolve_device(device);
             int64_t dims[3];
             const py::object given[3] = {dim_x, dim_y, dim_z};
             for (int i = 0; i < 3; ++i) {
               try {
                 // operator.index accepts true integers, including numpy's, but refuses 64.0,
                 // which int() would have taken. This is stricter than the capacity handling for
                 // volumes.
                 dims[i] = py::module_::import("operator").attr("index")(given[i]).cast<int64_t>();
               } catch (const py::error_already_set& e) {
                 // Only the TypeError for a non-integer is reworded; an exception of another kind
                 // raised by the object's own __index__ goes through as it is.
                 if (!e.matches(PyExc_TypeError)) throw;
                 throw py::type_error("HashGrid dimensions must be integers");
               }
             }
             return new HashGrid(dims[0], dims[1], dims[2], d, type);
           }),
           py::arg("dim_x"), py::arg("dim_y"), py::arg("dim_z"), py::arg("device") = py::none(),
           py::arg("dtype") = py::none())
      .def_property_readonly("id", &HashGrid::id)
      .def_property_readonly("device", &HashGrid::device, py::return_value_policy::reference)
      .def_property_readonly("reserved", &HashGrid::reserved)
      .def_property_readonly("groups", &HashGrid::groups)
      .def_property_readonly("_type_id", &HashGrid::type_id)
      .def(
          "build",
          [](HashGrid& g, const array_base& points, double radius, const py::object& groups) {
            // Groups are optional for each build; None reaches the grid as nullopt, while an
            // object that is not an array throws in optional_array.
            g.build(points, radius, optional_array(groups));
          },
          py::arg("points"), py::arg("radius"), py::arg("groups") = py::none())
      .def("reserve", &HashGrid::reserve, py::arg("num_points"), py::arg("with_groups") = false)
      .def_static("_validate_cell_count", &HashGrid::validate_cell_count);
  grid.attr("_TYPE_FLOAT16") = HashGrid::TYPE_FLOAT16;
  grid.attr("_TYPE_FLOAT32") = HashGrid::TYPE_FLOAT32;
  grid.attr("_TYPE_FLOAT64") = HashGrid::TYPE_FLOAT64;
  grid.attr("_MAX_CELL_COUNT") = HashGrid::MAX_CELL_COUNT;
  // Coordinate scalar type to (point vector type, native scalar-type id).
  const py::module_ types = py::module_::import("ruzu._src.types");
  // The keys are the scalar type objects themselves, so a lookup with the string "float32" finds
  // nothing, although the HashGrid initializer accepts that string as a dtype.
  py::dict dtype_map;
  dtype_map[types.attr("float16")] = py::make_tuple(types.attr("vec3h"), HashGrid::TYPE_FLOAT16);
  dtype_map[types.attr("float32")] = py::make_tuple(types.attr("vec3f"), HashGrid::TYPE_FLOAT32);
  dtype_map[types.attr("float64")] = py::make_tuple(types.attr("vec3d"), HashGrid::TYPE_FLOAT64);
  grid.attr("_dtype_map") = dtype_map;
}

}  // namespace

// An exception thrown by any of these steps makes the import of the module fail, so Python code
// never sees it half bound.
PYBIND11_MODULE(geometry, m) {
  py::module_::import("ruzu._src.context");
  // The kernel types are bound last, when the four handle classes are already registered.
  bind_bvh(m);
  bind_mesh(m);
  bind_volume(m);
  bind_rebuild_checks(m);
  bind_hash_grid(m);
  bind_kernel_types(m);
}
