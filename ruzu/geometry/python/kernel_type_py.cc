// The type codes, signatures and template matching for Python: the type objects of
// ruzu._src.types (classes, annotations, arrays, references) read into the kernel type model.
#include "kernel_type_py.h"

#include <pybind11/stl.h>

#include "ruzu/geometry/kernel_type.h"

namespace py = pybind11;
using rz::geometry::ArrayFamily;
using rz::geometry::KernelType;

namespace {

py::object types_module() { return py::module_::import("ruzu._src.types"); }

bool is_type(py::handle t, PyTypeObject* type) {
  return t.ptr() == reinterpret_cast<PyObject*>(type);
}

bool is_any(py::handle t) { return t.is(types_module().attr("Any")); }

std::optional<ArrayFamily> array_family(const std::string& name) {
  static const std::pair<const char*, ArrayFamily> families[] = {
      {"array", ArrayFamily::array},
      {"fixedarray", ArrayFamily::fixedarray},
      {"indexedarray", ArrayFamily::indexedarray},
      {"fabricarray", ArrayFamily::fabricarray},
      {"indexedfabricarray", ArrayFamily::indexedfabricarray},
  };
  for (const auto& [family_name, family] : families)
    if (name == family_name) return family;
  return std::nullopt;
}

// The runtime's fixed classes by the names the type model codes them under.
std::optional<std::string> named_class(const py::module_& types, py::handle t) {
  if (is_type(t, &PyUnicode_Type)) return "str";
  for (const char* name :
       {"handle", "shape_t", "range_t", "MeshQuery", "MeshQueryAABB", "_MeshQuerySphere",
        "MeshQueryPoint", "MeshQueryRay", "BvhQuery", "_BvhQueryAabb", "_BvhQueryRay",
        "_BvhQueryCapsule", "_BvhQuerySphere", "Texture1D", "Texture2D", "Texture3D"})
    if (t.is(py::getattr(types, name, py::none()))) return std::string(name);
  for (const auto& item : py::dict(types.attr("_launch_bounds_classes")))
    if (t.is(item.second)) return "launch_bounds_" + py::str(item.first).cast<std::string>();
  const py::object query = types.attr("hash_grid_query_type");
  for (const auto& [scalar, name] :
       {std::pair{"float16", "hash_grid_query_h"}, std::pair{"float32", "hash_grid_query"},
        std::pair{"float64", "hash_grid_query_d"}})
    if (t.is(query(types.attr(scalar)))) return std::string(name);
  return std::nullopt;
}

KernelType scalar_class(py::handle t) {
  if (is_type(t, &PyLong_Type)) return KernelType::scalar("int32");
  if (is_type(t, &PyFloat_Type)) return KernelType::scalar("float32");
  if (is_type(t, &PyBool_Type)) return KernelType::scalar("bool");
  return KernelType::scalar(py::str(t.attr("__name__")).cast<std::string>());
}

bool is_scalar_class(const py::module_& types, py::handle t) {
  if (is_type(t, &PyLong_Type) || is_type(t, &PyFloat_Type) || is_type(t, &PyBool_Type))
    return true;
  for (const py::handle s : py::tuple(types.attr("scalar_and_bool_types")))
    if (t.is(s)) return true;
  return false;
}

KernelType value_class(py::handle t) {
  const KernelType scalar = kernel_type_of(t.attr("_rz_scalar_type_"));
  const std::string generic = py::str(py::getattr(t, "_rz_generic_type_str_", py::str("")));
  if (generic == "quat_t") return KernelType::quat(scalar);
  if (generic == "transform_t") return KernelType::transform(scalar);
  const py::tuple shape(t.attr("_shape_"));
  if (shape.size() == 1) return KernelType::vector(shape[0].cast<int>(), scalar);
  if (shape.size() == 2)
    return KernelType::matrix(shape[0].cast<int>(), shape[1].cast<int>(), scalar);
  throw py::type_error("Invalid vector/matrix dimensionality");
}

KernelType of_class(const py::module_& types, py::handle t) {
  if (py::cast<bool>(types.attr("is_native_type")(t)))
    return KernelType::native(py::str(t.attr("_rz_native_type_").attr("type_code")));
  if (py::hasattr(t, "_rz_scalar_type_")) return value_class(t);
  if (is_scalar_class(types, t)) return scalar_class(t);
  if (const auto name = named_class(types, t)) return KernelType::named(*name);
  return KernelType::unrecognized(py::str(t));
}

std::vector<KernelType> of_each(py::handle items) {
  std::vector<KernelType> out;
  for (const py::handle item : py::iter(items)) out.push_back(kernel_type_of(item));
  return out;
}

KernelType of_array(const py::module_& types, py::handle t) {
  const py::object ndim = t.attr("ndim");
  const py::object dtype = t.attr("dtype");
  const py::object cls = types.attr("concrete_array_type")(t);
  const auto family = array_family(py::str(cls.attr("__name__")));
  if (!family) throw py::key_error(py::str(cls));
  return KernelType::array(is_any(dtype) ? KernelType::any() : kernel_type_of(dtype),
                           is_any(ndim) ? std::nullopt : std::optional<int>(ndim.cast<int>()),
                           *family);
}

// A kernel-language struct: an instance of the code generator's struct class, when it is built.
std::optional<std::string> struct_name(py::handle t) {
  const py::object package = py::module_::import("ruzu._src");
  const py::object codegen = py::getattr(package, "codegen", py::none());
  if (codegen.is_none()) return std::nullopt;
  if (!py::isinstance(t, codegen.attr("Struct"))) return std::nullopt;
  return py::str(t.attr("native_name")).cast<std::string>();
}

bool is_instance_of(const py::module_& types, py::handle t, const char* name) {
  const py::object cls = py::getattr(types, name, py::none());
  return !cls.is_none() && py::isinstance(t, cls);
}

KernelType of_tile(py::handle t) {
  const py::object shape = t.attr("shape");
  std::optional<std::vector<int>> dims;
  if (!is_any(shape)) dims = shape.cast<std::vector<int>>();
  const py::object dtype = t.attr("dtype");
  return KernelType::tile(is_any(dtype) ? KernelType::any() : kernel_type_of(dtype), dims,
                          py::str(t.attr("storage")));
}

}  // namespace

KernelType kernel_type_of(py::handle t) {
  const py::module_ types = types_module();
  const py::module_ typing = py::module_::import("typing");
  if (is_any(t)) return KernelType::any();
  if (py::cast<bool>(types.attr("is_ruzu_function_annotation")(t))) return KernelType::function();
  const py::object origin = typing.attr("get_origin")(t);
  if (origin.is(typing.attr("Union")) ||
      py::isinstance(t, py::module_::import("types").attr("UnionType")))
    return KernelType::union_of({});
  if (PyType_Check(t.ptr())) return of_class(types, t);
  if (py::cast<bool>(types.attr("is_array")(t))) return of_array(types, t);
  if (is_type(origin, &PyTuple_Type)) return KernelType::tuple(of_each(typing.attr("get_args")(t)));
  if (is_instance_of(types, t, "tuple_t")) return KernelType::tuple_value(of_each(t.attr("types")));
  if (const auto name = struct_name(t)) return KernelType::structure(*name);
  if (is_instance_of(types, t, "tile")) return of_tile(t);
  if (is_instance_of(types, t, "tile_stack"))
    return KernelType::tile_stack(kernel_type_of(t.attr("dtype")), t.attr("capacity").cast<int>());
  if (t.equal(types.attr("Scalar"))) return KernelType::scalar_any();
  if (t.equal(types.attr("Float"))) return KernelType::float_any();
  if (t.equal(types.attr("Int"))) return KernelType::int_any();
  if (t.ptr() == Py_Ellipsis) return KernelType::ellipsis();
  if (is_instance_of(types, t, "Reference"))
    return KernelType::reference(kernel_type_of(t.attr("dtype")));
  return KernelType::unrecognized(py::str(t));
}

void bind_kernel_types(py::module_& m) {
  m.def(
      "get_type_code",
      [](py::object arg_type) { return rz::geometry::get_type_code(kernel_type_of(arg_type)); },
      py::arg("arg_type"));
  m.def(
      "get_signature",
      [](py::object arg_types, std::optional<std::string> func_name, py::object arg_names) {
        std::vector<std::string> names;
        if (!arg_names.is_none()) names = arg_names.cast<std::vector<std::string>>();
        return rz::geometry::get_signature(of_each(arg_types), func_name,
                                           arg_names.is_none() ? nullptr : &names);
      },
      py::arg("arg_types"), py::arg("func_name") = py::none(), py::arg("arg_names") = py::none());
  m.def("is_generic_signature", &rz::geometry::is_generic_signature, py::arg("sig"));
  m.def(
      "type_matches_template",
      [](py::object arg_type, py::object template_type) {
        return rz::geometry::type_matches_template(kernel_type_of(arg_type),
                                                   kernel_type_of(template_type));
      },
      py::arg("arg_type"), py::arg("template_type"),
      "Check if an argument type matches a template.");
}
