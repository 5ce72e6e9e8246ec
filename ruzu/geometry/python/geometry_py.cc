// ruzu._src.geometry: the geometry handles for Python, over the arrays and devices of
// ruzu._src.context (imported first, so that its array and device classes and its error
// translation are registered).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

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

const rz::Device* resolve_device(const py::object& device) {
  if (device.is_none()) return &rz::get_device();
  if (py::isinstance<py::str>(device)) return &rz::get_device(device.cast<std::string>());
  return &device.cast<const rz::Device&>();
}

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
  if (dtype.is_none()) return std::nullopt;
  const std::string name = py::hasattr(dtype, "__name__")
                               ? py::str(dtype.attr("__name__")).cast<std::string>()
                               : py::str(dtype).cast<std::string>();
  if (name == "float16") return rz::dtype_of<rz::half>();
  if (name == "float32") return rz::dtype_of<float>();
  if (name == "float64") return rz::dtype_of<double>();
  rz::DType other;
  other.name = name;
  return other;
}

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

  py::class_<Bvh>(m, "Bvh", "Bounding Volume Hierarchy (BVH) for accelerated spatial queries.")
      .def(py::init([](const array_base& lowers, const array_base& uppers,
                       const py::object& constructor, const py::object& groups, int leaf_size) {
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
            bvh.rebuild(constructor_arg(constructor));
          },
          py::arg("constructor") = py::none());
}

void bind_mesh(py::module_& m) {
  py::class_<Mesh>(m, "Mesh",
                   "Triangle mesh for collision detection, ray casting, and spatial queries.")
      .def(py::init([](const array_base& points, const array_base& indices,
                       const py::object& velocities, bool support_winding_number,
                       const py::object& bvh_constructor, std::optional<int32_t> bvh_leaf_size,
                       const py::object& groups) {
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
}

std::optional<Volume::VoxelSize> voxel_size_arg(const py::object& value) {
  if (value.is_none()) return std::nullopt;
  if (py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value)) {
    return Volume::VoxelSize(value.cast<double>());
  }
  if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
    std::vector<double> sizes;
    for (const py::handle item : value)
      sizes.push_back(py::float_(py::reinterpret_borrow<py::object>(item)).cast<double>());
    return Volume::VoxelSize(sizes);
  }
  throw py::type_error("voxel_size must be a numeric scalar or a sequence of 3 floats, got " +
                       py::str(py::type::of(value).attr("__name__")).cast<std::string>());
}

// float, int and three numbers make float, int32 and Vec3f grids.
Volume::BgValue bg_value_arg(const py::object& value) {
  if (py::isinstance<py::bool_>(value)) {
    throw py::type_error("Unsupported bg_value type for volume allocation bool");
  }
  if (py::isinstance<py::int_>(value)) return value.cast<int32_t>();
  if (py::isinstance<py::float_>(value)) return value.cast<float>();
  const std::vector<float> v = value.cast<std::vector<float>>();
  if (v.size() == 3) return rz::vec3f(v[0], v[1], v[2]);
  if (v.size() == 4) return rz::vec4f(v[0], v[1], v[2], v[3]);
  throw py::type_error("Unsupported bg_value type for volume allocation of length " +
                       std::to_string(v.size()));
}

rz::vec3f vec3_arg(const py::object& value) {
  const std::vector<float> v = value.cast<std::vector<float>>();
  if (v.size() < 3) throw py::index_error("translation needs three components");
  return rz::vec3f(v[0], v[1], v[2]);
}

std::array<double, 3> corner_arg(const py::object& value) {
  const std::vector<double> v = value.cast<std::vector<double>>();
  if (v.size() < 3) throw py::index_error("a corner needs three components");
  return {v[0], v[1], v[2]};
}

void bind_volume(py::module_& m) {
  py::class_<Volume, std::shared_ptr<Volume>> volume(
      m, "Volume", "Sparse volumetric data structure based on NanoVDB for efficient 3D sampling.");
  py::class_<Volume::GridInfo>(volume, "GridInfo", "Grid metadata")
      .def_readonly("name", &Volume::GridInfo::name)
      .def_readonly("size_in_bytes", &Volume::GridInfo::size_in_bytes)
      .def_readonly("grid_index", &Volume::GridInfo::grid_index)
      .def_readonly("grid_count", &Volume::GridInfo::grid_count)
      .def_readonly("type_str", &Volume::GridInfo::type_str);
  py::class_<Volume::ActiveStats>(volume, "ActiveStats")
      .def_readonly("voxel_count", &Volume::ActiveStats::voxel_count)
      .def_readonly("leaf_node_count", &Volume::ActiveStats::leaf_node_count)
      .def_readonly("lower_node_count", &Volume::ActiveStats::lower_node_count)
      .def_readonly("upper_node_count", &Volume::ActiveStats::upper_node_count);
  volume.attr("CLOSEST") = Volume::CLOSEST;
  volume.attr("LINEAR") = Volume::LINEAR;
  volume
      .def(py::init([](const py::object& data, bool copy) {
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
          [](const array_base& tile_points, const py::object& voxel_size, const py::object& bg,
             const py::object& translation, const py::object& device,
             const py::object& point_mask) {
            return Volume::allocate_by_tiles(
                tile_points, voxel_size_arg(voxel_size), bg_value_arg(bg), vec3_arg(translation),
                resolve_device(device), std::nullopt, optional_array(point_mask));
          },
          py::arg("tile_points"), py::arg("voxel_size") = py::none(), py::arg("bg_value") = 0.0,
          py::arg("translation") = py::make_tuple(0.0, 0.0, 0.0), py::arg("device") = py::none(),
          py::arg("point_mask") = py::none())
      .def_static(
          "allocate",
          [](const py::object& min, const py::object& max, const py::object& voxel_size,
             const py::object& bg, const py::object& translation, bool points_in_world_space,
             const py::object& device) {
            const auto size = voxel_size_arg(voxel_size);
            if (!size)
              throw py::type_error(
                  "voxel_size must be a numeric scalar or a sequence of 3 floats, got NoneType");
            return Volume::allocate(corner_arg(min), corner_arg(max), *size, bg_value_arg(bg),
                                    vec3_arg(translation), points_in_world_space,
                                    resolve_device(device));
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
            const char* dtype = std::holds_alternative<int32_t>(value) ? "int32" : "float32";
            const py::object data = py::module_::import("numpy").attr("ascontiguousarray")(
                ndarray, py::arg("dtype") = dtype);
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
            py::object data = py::hasattr(file_or_buffer, "read") ? file_or_buffer.attr("read")()
                                                                  : file_or_buffer;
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
             if (type && type->name != "float16" && type->name != "float32" &&
                 type->name != "float64") {
               throw rz::TypeError("Unsupported dtype " + type->name +
                                   " for HashGrid. Supported types: float16, float32, float64");
             }
             const rz::Device* d = resolve_device(device);
             int64_t dims[3];
             const py::object given[3] = {dim_x, dim_y, dim_z};
             for (int i = 0; i < 3; ++i) {
               try {
                 dims[i] = py::module_::import("operator").attr("index")(given[i]).cast<int64_t>();
               } catch (const py::error_already_set& e) {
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
  py::dict dtype_map;
  dtype_map[types.attr("float16")] = py::make_tuple(types.attr("vec3h"), HashGrid::TYPE_FLOAT16);
  dtype_map[types.attr("float32")] = py::make_tuple(types.attr("vec3f"), HashGrid::TYPE_FLOAT32);
  dtype_map[types.attr("float64")] = py::make_tuple(types.attr("vec3d"), HashGrid::TYPE_FLOAT64);
  grid.attr("_dtype_map") = dtype_map;
}

}  // namespace

PYBIND11_MODULE(geometry, m) {
  py::module_::import("ruzu._src.context");
  bind_bvh(m);
  bind_mesh(m);
  bind_volume(m);
  bind_hash_grid(m);
  bind_kernel_types(m);
}
