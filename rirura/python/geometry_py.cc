// rirura._src.geometry._geometry: meshes, heightfields and tetrahedral meshes, shape mass
// properties and convex hulls, which the package rirura._src.geometry re-exports. Vertex and
// index data cross as NumPy arrays (copies: the C++ objects own their geometry); mass properties
// as ruzu value types. The submodules types (GeoType, Mesh, Heightfield, TetMesh), utils
// (remesh_convex_hull, compute_inertia_obb), inertia (_inverse_inertia) and flags (ShapeFlags,
// MeshProperties) are registered under their dotted names in the package.
//
// Sections: conversion; Mesh; Heightfield and TetMesh; mass properties and hulls.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rirura/geometry/convex_hull.h"
#include "rirura/geometry/gaussian.h"
#include "rirura/geometry/heightfield.h"
#include "rirura/geometry/inertia.h"
#include "rirura/geometry/mesh.h"
#include "rirura/geometry/oriented_box.h"
#include "rirura/geometry/tet_mesh.h"
#include "ruzu/errors.h"

namespace py = pybind11;

namespace rirura {
namespace {

// ---- conversion ----

using FloatRows = py::array_t<float, py::array::c_style | py::array::forcecast>;
using IntArray = py::array_t<int32_t, py::array::c_style | py::array::forcecast>;
using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Goes through Python's import system on each call. After the first import this is only a lookup
// in sys.modules, and no Python reference is held in a C++ static that could outlive the
// interpreter.
py::module_ ruzu_module() { return py::module_::import("ruzu"); }

// Rows of N floats from anything NumPy reads as numbers (N x n, or flat).
template <int N>
std::vector<rz::vec_t<N, float>> rows_from(const py::handle& value, const char* what) {
  // ensure() gives an empty handle instead of throwing when NumPy cannot convert the value, so the
  // null test has to come before any use of a. The array flags also make the result contiguous,
  // row-major float32, which the single memcpy below depends on.
  const FloatRows a = FloatRows::ensure(value);
  if (!a) throw rz::WrongType(std::string(what) + " must be an array of numbers.");
  // With N = 3, a 4 x 3 array and a flat array of 12 both give four rows. A 3 x 4 array also holds
  // 12 numbers but is refused, because its columns are not the components. The shape(1) test is
  // guarded by ndim() == 2, and an empty flat array passes as zero rows.
  if (a.size() % N != 0 || (a.ndim() == 2 && a.shape(1) != N) || a.ndim() > 2) {
    throw rz::InvalidValue(std::string(what) + " must have " + std::to_string(N) +
                           " components per row.");
  }
  std::vector<rz::vec_t<N, float>> out(static_cast<std::size_t>(a.size() / N));
  // Copies the whole block at once, which holds only while vec_t<N, float> is exactly N packed
  // floats: four rows of three are 48 bytes on both sides. The cast to void* tells the compiler
  // that the raw write over a class type is intended.
  std::memcpy(static_cast<void*>(out.data()), a.data(), out.size() * sizeof(out[0]));
  return out;
}

// The inverse of rows_from: a new rows x N float32 array that shares no memory with the vector.
// Zero rows still give a 0 x N array, so callers can rely on the second dimension.
template <int N>
py::array rows_to(const std::vector<rz::vec_t<N, float>>& rows) {
  py::array_t<float> out({static_cast<py::ssize_t>(rows.size()), static_cast<py::ssize_t>(N)});
  std::memcpy(out.mutable_data(), rows.data(), rows.size() * sizeof(rows[0]));
  return out;
}

// The flat integer indices of any integer array or nested sequence.
std::vector<int32_t> indices_from(const py::handle& value) {
  // The first conversion keeps the caller's own dtype so that its kind can be checked. Going
  // straight to IntArray would let forcecast turn 1.5 into 1 without an error.
  const py::array raw = py::array::ensure(value);
  if (!raw) throw rz::WrongType("Mesh indices must be an array of integers.");
  // NumPy makes an empty list a float64 array, so the kind is tested only when there are elements;
  // otherwise [] would be refused as non-integer. Booleans have kind 'b' and are rejected.
  if (raw.size() > 0 && raw.dtype().kind() != 'i' && raw.dtype().kind() != 'u') {
    throw rz::WrongType("Mesh indices must be integers, got an array of " +
                        py::str(raw.dtype()).cast<std::string>() + ".");
  }
  // Converts to contiguous int32 in row-major order. The shape is dropped here, so a T x 3 array
  // and a flat list of 3T numbers give the same vector.
  const IntArray a = IntArray::ensure(raw);
  return std::vector<int32_t>(a.data(), a.data() + a.size());
}

// Returns a one-dimensional copy. Callers that want rows reshape it themselves.
py::array int_array(const std::vector<int32_t>& values) {
  py::array_t<int32_t> out(static_cast<py::ssize_t>(values.size()));
  std::memcpy(out.mutable_data(), values.data(), values.size() * sizeof(int32_t));
  return out;
}

// Pairs of indices as an E x 2 array.
py::object pair_array(const std::vector<std::pair<int32_t, int32_t>>& pairs) {
  std::vector<int32_t> flat;
  flat.reserve(pairs.size() * 2);
  for (const auto& [a, b] : pairs) flat.insert(flat.end(), {a, b});
  // The -1 lets NumPy work out the row count: six values become 3 x 2, and no values become 0 x 2,
  // not a flat empty array.
  return int_array(flat).attr("reshape")(-1, 2);
}

// Reads exactly count numbers and backs the small fixed-size conversions below. Only the total is
// checked, not the shape, so nine numbers may come flat or as 3 x 3.
std::vector<double> numbers(const py::handle& value, std::size_t count, const char* what) {
  // asarray raises its own Python error for input it cannot turn into an array, while a failed
  // conversion to double leaves a empty and falls into the check below.
  const DoubleArray a = DoubleArray::ensure(py::module_::import("numpy").attr("asarray")(value));
  if (!a || static_cast<std::size_t>(a.size()) != count) {
    throw rz::InvalidValue(std::string(what) + " must have " + std::to_string(count) +
                           " components.");
  }
  return std::vector<double>(a.data(), a.data() + a.size());
}

rz::vec3f vec3_from(const py::handle& value, const char* what) {
  const auto n = numbers(value, 3, what);
  return rz::vec3f(n[0], n[1], n[2]);
}

rz::mat33f mat33_from(const py::handle& value, const char* what) {
  const auto n = numbers(value, 9, what);
  rz::mat33f m;
  // The nine numbers are read row by row: n[5] lands in m(1, 2), since 1 * 3 + 2 = 5. mat33_to
  // writes in the same order, so a matrix survives the round trip.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m(i, j) = static_cast<float>(n[i * 3 + j]);
  return m;
}

py::object vec3_to(const rz::vec3f& v) { return ruzu_module().attr("vec3")(v[0], v[1], v[2]); }

py::object mat33_to(const rz::mat33f& m) {
  // Unpacked below into nine scalar arguments in row-major order. Index 5 reads m(5 / 3, 5 % 3) =
  // m(1, 2), matching mat33_from.
  py::tuple args(9);
  for (int i = 0; i < 9; ++i) args[std::size_t(i)] = m(i / 3, i % 3);
  return ruzu_module().attr("mat33")(*args);
}

// Accepts the raw integer value as well as the enumeration. The integer test comes first, so int
// subclasses take that path too; anything else must be a GeoType or the cast throws.
GeoType geo_type_from(const py::handle& value) {
  return py::isinstance<py::int_>(value) ? static_cast<GeoType>(value.cast<int32_t>())
                                         : value.cast<GeoType>();
}

// Takes an axis as a string, an integer or an Axis. The string and integer forms are tested first
// because the final cast accepts only the bound enumeration.
Axis axis_from(const py::handle& value) {
  if (py::isinstance<py::str>(value)) return axis_from_string(value.cast<std::string>());
  if (py::isinstance<py::int_>(value)) return axis_from_int(value.cast<int64_t>());
  return value.cast<Axis>();
}

// None becomes a null pointer, meaning a shape without a source. Callers keep the returned
// shared_ptr in a local variable, because they pass the raw pointer on and it must stay valid for
// the whole call.
std::shared_ptr<GeometrySource> source_from(const py::handle& value) {
  return value.is_none() ? nullptr : value.cast<std::shared_ptr<GeometrySource>>();
}

// ---- Mesh ----

void bind_mesh(py::module_& m) {
  // The shared_ptr holder lets Python objects and C++ code own the same mesh. Naming
  // GeometrySource as base requires that class to be registered already, which the module
  // initialiser ensures by importing rirura._src.sim before it calls this function.
  py::class_<Mesh, GeometrySource, std::shared_ptr<Mesh>>(
      m, "Mesh", "A triangle mesh with its mass properties; finalize() builds its native mesh.")
      .def(py::init([](const py::object& vertices, const py::object& indices,
                       const py::object& normals, const py::object& uvs, bool compute_inertia,
                       bool is_solid, int32_t maxhullvert, const py::object& color,
                       std::optional<float> opacity, const py::object& sdf) {
             // Tested before any array is converted, so a mesh with a field is refused without
             // further work. The sdf property correspondingly reports None.
             if (!sdf.is_none()) {
               throw rz::NotSupported("Mesh signed-distance fields are not available yet.");
             }
             // Arguments left as None keep the defaults of MeshOptions. For normals and uvs this
             // binding checks only the number of components per row, not that there is one row per
             // vertex.
             MeshOptions o;
             if (!normals.is_none()) o.normals = rows_from<3>(normals, "Mesh normals");
             if (!uvs.is_none()) o.uvs = rows_from<2>(uvs, "Mesh uvs");
             o.compute_inertia = compute_inertia;
             o.is_solid = is_solid;
             o.maxhullvert = maxhullvert;
             if (!color.is_none()) o.color = vec3_from(color, "Mesh color");
             o.opacity = opacity;
             return std::make_shared<Mesh>(rows_from<3>(vertices, "Mesh vertices"),
                                           indices_from(indices), std::move(o));
           }),
           py::arg("vertices"), py::arg("indices"), py::arg("normals") = py::none(),
           py::arg("uvs") = py::none(), py::arg("compute_inertia") = true,
           py::arg("is_solid") = true, py::arg("maxhullvert") = MESH_MAXHULLVERT,
           py::arg("color") = py::none(), py::arg("opacity") = py::none(),
           py::arg("sdf") = py::none())
      .def_property(
          "vertices", [](const Mesh& self) { return rows_to<3>(self.vertices()); },
          [](Mesh& self, const py::object& v) {
            // The getter returns a copy, so mesh.vertices[0] = ... in Python changes only that
            // copy. To change the mesh, the whole array has to be assigned, which ends up here.
            // The same goes for indices.
            self.set_vertices(rows_from<3>(v, "Mesh vertices"));
          })
      .def_property(
          "indices", [](const Mesh& self) { return int_array(self.indices()); },
          [](Mesh& self, const py::object& v) { self.set_indices(indices_from(v)); })
      .def_property_readonly("normals",
                             [](const Mesh& self) -> py::object {
                               // Python sees None for a mesh without normals, not a 0 x 3 array,
                               // so callers test against None. The uvs property follows the same
                               // rule.
                               if (self.normals().empty()) return py::none();
                               return rows_to<3>(self.normals());
                             })
      .def_property_readonly("uvs",
                             [](const Mesh& self) -> py::object {
                               if (self.uvs().empty()) return py::none();
                               return rows_to<2>(self.uvs());
                             })
      .def_readwrite("is_solid", &Mesh::is_solid)
      .def_readwrite("maxhullvert", &Mesh::maxhullvert)
      .def_property(
          "color",
          [](const Mesh& self) -> py::object {
            return self.color ? vec3_to(*self.color) : py::none();
          },
          [](Mesh& self, const py::object& v) {
            // None clears the colour. A value without three components makes vec3_from throw
            // before the assignment, so the old colour stays in place.
            self.color =
                v.is_none() ? std::nullopt : std::optional<rz::vec3f>(vec3_from(v, "Mesh color"));
          })
      .def_readwrite("opacity", &Mesh::opacity)
      .def_readwrite("roughness", &Mesh::roughness)
      .def_readwrite("metallic", &Mesh::metallic)
      .def_readwrite("texture", &Mesh::texture)
      .def_readwrite("texture_transform", &Mesh::texture_transform)
      .def_readwrite("enable_surface_velocity", &Mesh::enable_surface_velocity)
      .def_readwrite("has_inertia", &Mesh::has_inertia)
      .def_readwrite("mass", &Mesh::mass)
      .def_property(
          "com", [](const Mesh& self) { return vec3_to(self.com); },
          [](Mesh& self, const py::object& v) { self.com = vec3_from(v, "Mesh com"); })
      .def_property(
          "inertia", [](const Mesh& self) { return mat33_to(self.inertia); },
          [](Mesh& self, const py::object& v) { self.inertia = mat33_from(v, "Mesh inertia"); })
      .def_property_readonly("sdf", [](const Mesh&) { return py::none(); })
      .def_property_readonly("is_watertight", &Mesh::is_watertight)
      .def_property_readonly("edges",
                             [](const Mesh& self) {
                               std::vector<int32_t> flat;
                               for (const auto& [a, b] : self.edges())
                                 flat.insert(flat.end(), {a, b});
                               py::array out = int_array(flat);
                               // The same E x 2 layout as pair_array, including 0 x 2 when there
                               // are no edges.
                               return out.attr("reshape")(-1, 2);
                             })
      .def_property(
          "_collision_edges",
          [](const Mesh& self) -> py::object {
            // None means that no collision edges are set, which is different from a set but empty
            // list: that one comes back as a 0 x 2 array.
            if (!self.collision_edges) return py::none();
            return pair_array(*self.collision_edges);
          },
          [](Mesh& self, const py::object& edges) {
            // Returns the mesh to the unset state, not to an empty list of edges.
            if (edges.is_none()) {
              self.collision_edges.reset();
              return;
            }
            const std::vector<int32_t> flat = indices_from(edges);
            // indices_from has flattened the input, so an E x 2 array and a flat list both work.
            // The even count also keeps the loop below in range: with five values, i = 4 would
            // read flat[5].
            if (flat.size() % 2 != 0) {
              throw rz::InvalidValue("Collision edges must be pairs of vertex indices.");
            }
            std::vector<std::pair<int32_t, int32_t>> pairs;
            for (std::size_t i = 0; i < flat.size(); i += 2)
              pairs.emplace_back(flat[i], flat[i + 1]);
            // Stored only once all pairs are built, so an error above leaves the previous edges
            // untouched.
            self.collision_edges = std::move(pairs);
          })
      .def("_build_collision_edges", &Mesh::build_collision_edges,
           py::arg("lower_angle_threshold_rad"), py::arg("upper_angle_threshold_rad"),
           py::arg("enable_box_absorption") = false, py::arg("half_normal") = 0.0f,
           py::arg("half_lateral") = 0.0f)
      .def("_canonical_vertex_ids",
           [](const Mesh& self) { return int_array(self.canonical_vertex_ids()); })
      // The native mesh of the last finalize (shared with whoever else holds it), or None.
      .def_property_readonly("mesh",
                             [](const Mesh& self) -> py::object {
                               if (!self.mesh()) return py::none();
                               return py::cast(self.mesh());
                             })
      .def(
          "finalize",
          [](Mesh& self, const py::object& device, const py::object& bvh_constructor) {
            // ruzu's own get_device resolves whatever was passed, None included. The reference
            // points into the object it returned, whose temporary handle is released at the end of
            // this statement, so the device has to be kept alive on ruzu's side while finalize
            // uses it.
            const rz::Device& d =
                ruzu_module().attr("get_device")(device).cast<const rz::Device&>();
            // Stays empty when the caller names no constructor, so finalize can tell "not given"
            // from an explicit choice.
            std::optional<rz::geometry::BvhConstructorArg> constructor;
            if (!bvh_constructor.is_none()) {
              // A string is passed on as a name, anything else must be a BvhConstructor. Wrapping
              // both in BvhConstructorArg gives the two branches of the conditional a common type.
              constructor =
                  py::isinstance<py::str>(bvh_constructor)
                      ? rz::geometry::BvhConstructorArg(bvh_constructor.cast<std::string>())
                      : rz::geometry::BvhConstructorArg(
                            bvh_constructor.cast<rz::geometry::BvhConstructor>());
            }
            return self.finalize(&d, constructor);
          },
          py::arg("device") = py::none(), py::arg("bvh_constructor") = py::none())
      .def(
          "copy",
          [](const Mesh& self, const py::object& vertices, const py::object& indices,
             bool recompute_inertia) {
            // An empty optional tells Mesh::copy that no replacement was given, which is not the
            // same as replacing the data with an empty vector.
            std::optional<std::vector<rz::vec3f>> v;
            std::optional<std::vector<int32_t>> i;
            if (!vertices.is_none()) v = rows_from<3>(vertices, "Mesh vertices");
            if (!indices.is_none()) i = indices_from(indices);
            return self.copy(std::move(v), std::move(i), recompute_inertia);
          },
          py::arg("vertices") = py::none(), py::arg("indices") = py::none(),
          py::arg("recompute_inertia") = false)
      .def("__hash__", [](const Mesh& self) { return static_cast<py::ssize_t>(self.hash()); })
      .def_static(
          "create_box",
          [](float hx, float hy, float hz, bool duplicate_vertices, bool compute_normals,
             bool compute_uvs, bool compute_inertia) {
            return Mesh::create_box(hx, hy, hz, duplicate_vertices, compute_normals, compute_uvs,
                                    compute_inertia);
          },
          py::arg("hx"), py::arg("hy"), py::arg("hz"), py::arg("duplicate_vertices") = true,
          py::arg("compute_normals") = true, py::arg("compute_uvs") = true,
          py::arg("compute_inertia") = true)
      .def_static(
          "create_cone",
          [](float radius, float half_height, const py::object& up_axis, int32_t segments,
             bool compute_normals, bool compute_uvs, bool compute_inertia) {
            // axis_from allows up_axis to be a string, an integer or an Axis. The Axis::Z default
            // is converted to a Python object when the method is defined, so the enumeration must
            // be registered before bind_mesh runs.
            return Mesh::create_cone(radius, half_height, axis_from(up_axis), segments,
                                     compute_normals, compute_uvs, compute_inertia);
          },
          py::arg("radius"), py::arg("half_height"), py::arg("up_axis") = Axis::Z,
          py::arg("segments") = 32, py::arg("compute_normals") = true,
          py::arg("compute_uvs") = true, py::arg("compute_inertia") = true)
      .def_static(
          "create_heightfield",
          [](const py::object& heightfield, float extent_x, float extent_y, float ground_z,
             bool compute_inertia) {
            const py::array_t<float, py::array::c_style | py::array::forcecast> h =
                py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(heightfield);
            // The row and column counts come from the shape, so a flat array is not enough here,
            // unlike in the Heightfield constructor. The null test must stay first, as ndim()
            // needs a valid array.
            if (!h || h.ndim() != 2) {
              throw rz::InvalidValue("heightfield must be a two-dimensional array of heights.");
            }
            // The span only views the buffer of h and is valid until this lambda returns. The
            // heights are row-major: in a 2 x 3 grid, the element at row 1, column 2 is
            // h.data()[5].
            return Mesh::create_heightfield(
                std::span<const float>(h.data(), static_cast<std::size_t>(h.size())),
                static_cast<int32_t>(h.shape(0)), static_cast<int32_t>(h.shape(1)), extent_x,
                extent_y, ground_z, compute_inertia);
          },
          py::arg("heightfield"), py::arg("extent_x"), py::arg("extent_y"),
          py::arg("ground_z") = 0.0f, py::arg("compute_inertia") = true)
      .def_static(
          "_normalize_indices",
          [](const py::object& indices) { return int_array(indices_from(indices)); },
          py::arg("indices"))
      .def_static(
          "_validate_indices",
          [](const py::object& vertices, const py::object& indices) {
            // The vertices are converted only to count them, so 12 flat numbers count as four
            // vertices. Nothing is returned; the call matters for the error it may raise.
            Mesh::validate_indices(rows_from<3>(vertices, "Mesh vertices").size(),
                                   indices_from(indices));
          },
          py::arg("vertices"), py::arg("indices"));
}

// ---- Heightfield and TetMesh ----

void bind_types(py::module_& types) {
  py::class_<Heightfield, GeometrySource, std::shared_ptr<Heightfield>>(
      types, "Heightfield", "A grid of elevations, rows along y and columns along x.")
      .def(py::init([](const py::object& data, std::optional<int32_t> nrow,
                       std::optional<int32_t> ncol, float hx, float hy, std::optional<float> min_z,
                       std::optional<float> max_z) {
             // Accepts any shape, since the values are flattened row by row. The grid size is
             // settled separately below.
             const FloatRows a = FloatRows::ensure(data);
             if (!a) throw rz::WrongType("Heightfield data must be an array of numbers.");
             // An explicit nrow or ncol wins over the shape. A 4 x 5 array gives 4 and 5 by
             // itself, and 20 flat numbers need nrow=4 and ncol=5. Without them a flat array
             // passes 0 to the constructor. value_or evaluates its argument even when nrow is set,
             // so the ndim() test is needed to protect shape().
             const int32_t rows = nrow.value_or(a.ndim() == 2 ? int32_t(a.shape(0)) : 0);
             const int32_t cols = ncol.value_or(a.ndim() == 2 ? int32_t(a.shape(1)) : 0);
             return std::make_shared<Heightfield>(std::vector<float>(a.data(), a.data() + a.size()),
                                                  rows, cols, hx, hy, min_z, max_z);
           }),
           py::arg("data"), py::arg("nrow") = py::none(), py::arg("ncol") = py::none(),
           py::arg("hx") = 1.0f, py::arg("hy") = 1.0f, py::arg("min_z") = py::none(),
           py::arg("max_z") = py::none())
      .def_property_readonly("data",
                             [](const Heightfield& self) {
                               // The array is sized from nrow and ncol but the copy length comes
                               // from data, so data must hold exactly nrow * ncol values. More
                               // would write past the array, and fewer would leave elements unset.
                               py::array_t<float> out({self.nrow, self.ncol});
                               std::memcpy(out.mutable_data(), self.data.data(),
                                           self.data.size() * sizeof(float));
                               return out;
                             })
      .def_readonly("nrow", &Heightfield::nrow)
      .def_readonly("ncol", &Heightfield::ncol)
      .def_readonly("hx", &Heightfield::hx)
      .def_readonly("hy", &Heightfield::hy)
      .def_readonly("min_z", &Heightfield::min_z)
      .def_readonly("max_z", &Heightfield::max_z)
      .def("__hash__",
           [](const Heightfield& self) { return static_cast<py::ssize_t>(self.hash()); });

  py::class_<Gaussian, GeometrySource, std::shared_ptr<Gaussian>>(
      types, "Gaussian",
      "3-D Gaussians (centres, x-y-z-w orientations, standard deviations, opacities, colours).")
      .def(py::init([](const py::object& positions, const py::object& rotations,
                       const py::object& scales, const py::object& opacities,
                       const py::object& colors) {
             const std::vector<rz::vec4f> q = rows_from<4>(rotations, "Gaussian rotations");
             std::vector<rz::quatf> quats;
             // Converted component by component in x, y, z, w order, so the identity rotation is
             // the row (0, 0, 0, 1). The rotations getter writes the same order back.
             for (const rz::vec4f& r : q) quats.emplace_back(r[0], r[1], r[2], r[3]);
             std::vector<float> alpha;
             if (!opacities.is_none()) {
               // Reading rows of one component accepts both a flat array of n values and an n x 1
               // array. When opacities is None, alpha stays empty.
               for (const rz::vec_t<1, float>& o : rows_from<1>(opacities, "Gaussian opacities")) {
                 alpha.push_back(o[0]);
               }
             }
             // Only row widths have been checked so far; whether the arrays have matching lengths
             // is not compared here. Colours left as None are passed as an empty vector.
             return std::make_shared<Gaussian>(
                 rows_from<3>(positions, "Gaussian positions"), std::move(quats),
                 rows_from<3>(scales, "Gaussian scales"), std::move(alpha),
                 colors.is_none() ? std::vector<rz::vec3f>{}
                                  : rows_from<3>(colors, "Gaussian colors"));
           }),
           py::arg("positions"), py::arg("rotations"), py::arg("scales"),
           py::arg("opacities") = py::none(), py::arg("colors") = py::none())
      .def_property_readonly("count", &Gaussian::count)
      .def_property_readonly("positions",
                             [](const Gaussian& self) { return rows_to<3>(self.positions()); })
      .def_property_readonly("rotations",
                             [](const Gaussian& self) {
                               // Rebuilds plain four-component rows with x, y, z, w named
                               // explicitly, so the result does not depend on how quatf lays out
                               // its members.
                               std::vector<rz::vec4f> rows;
                               for (const rz::quatf& q : self.rotations()) {
                                 rows.emplace_back(q.x, q.y, q.z, q.w);
                               }
                               return rows_to<4>(rows);
                             })
      .def_property_readonly("scales",
                             [](const Gaussian& self) { return rows_to<3>(self.scales()); })
      .def_property_readonly("opacities",
                             [](const Gaussian& self) {
                               // One-dimensional, unlike the other per-Gaussian arrays, and
                               // accepted as it is by the constructor's opacities argument.
                               py::array_t<float> out(py::ssize_t(self.opacities().size()));
                               std::memcpy(out.mutable_data(), self.opacities().data(),
                                           self.opacities().size() * sizeof(float));
                               return out;
                             })
      .def_property_readonly("colors",
                             [](const Gaussian& self) { return rows_to<3>(self.colors()); })
      .def("bounds",
           [](const Gaussian& self) {
             const auto [lower, upper] = self.bounds();
             // rows_to makes a 1 x 3 array from each corner and [0] takes its only row, so Python
             // receives two flat arrays of three numbers.
             return py::make_tuple(rows_to<3>({lower})[py::int_(0)], rows_to<3>({upper})[py::int_(0)]);
           })
      .def("compute_proxy_mesh", &Gaussian::compute_proxy_mesh, py::arg("method") = "convex_hull")
      .def("__hash__", [](const Gaussian& self) { return static_cast<py::ssize_t>(self.hash()); });

  py::class_<TetMesh, GeometrySource, std::shared_ptr<TetMesh>>(
      types, "TetMesh", "A tetrahedral mesh with the material of the soft body made from it.")
      .def(py::init([](const py::object& vertices, const py::object& tet_indices,
                       std::optional<float> density, std::optional<float> k_mu,
                       std::optional<float> k_lambda, std::optional<float> k_damp,
                       const py::object& custom_attributes) {
             // The material values are passed on as optionals, so one that was not given stays
             // distinguishable from zero.
             TetMeshOptions o;
             o.density = density;
             o.k_mu = k_mu;
             o.k_lambda = k_lambda;
             o.k_damp = k_damp;
             if (!custom_attributes.is_none()) {
               // Each entry maps a name to a pair (values, frequency), which is also the form the
               // custom_attributes getter returns.
               for (const auto& [key, entry] : custom_attributes.cast<py::dict>()) {
                 const py::tuple pair = entry.cast<py::tuple>();
                 // Checked before pair[0] and pair[1] are read, so a wrong entry is reported with
                 // its attribute name and not as an index error.
                 if (pair.size() != 2) {
                   throw rz::InvalidValue("TetMesh custom attribute '" + key.cast<std::string>() +
                                          "' must be a pair (values, frequency).");
                 }
                 std::vector<AttributeValue> values;
                 for (const py::handle v : pair[0]) {
                   // Numbers travel as doubles, with a flag telling whether Python passed an int.
                   // The getter uses the integral mark to give the same kind back: 3 returns as 3
                   // and 3.5 as 3.5.
                   values.push_back(
                       AttributeValue::number(v.cast<double>(), py::isinstance<py::int_>(v)));
                 }
                 // The key must convert to a string and the second member of the pair must be an
                 // AttributeFrequency; otherwise the cast throws and no TetMesh is created.
                 o.custom_attributes[key.cast<std::string>()] = {
                     std::move(values), pair[1].cast<AttributeFrequency>()};
               }
             }
             // indices_from flattens, so the tetrahedra may come as a T x 4 array or as one flat
             // list.
             return std::make_shared<TetMesh>(rows_from<3>(vertices, "TetMesh vertices"),
                                              indices_from(tet_indices), std::move(o));
           }),
           py::arg("vertices"), py::arg("tet_indices"), py::arg("density") = py::none(),
           py::arg("k_mu") = py::none(), py::arg("k_lambda") = py::none(),
           py::arg("k_damp") = py::none(), py::arg("custom_attributes") = py::none())
      .def_property_readonly("vertices",
                             [](const TetMesh& self) { return rows_to<3>(self.vertices); })
      .def_property_readonly("tet_indices",
                             [](const TetMesh& self) { return int_array(self.tet_indices); })
      .def_property_readonly(
          "surface_tri_indices",
          [](const TetMesh& self) { return int_array(self.surface_tri_indices); })
      .def_static(
          "compute_surface_triangles",
          [](const py::object& tet_indices) {
            // Static, so the surface can be computed from indices alone, without vertices or a
            // TetMesh. The triangles come back as a flat array.
            return int_array(TetMesh::compute_surface_triangles(indices_from(tet_indices)));
          },
          py::arg("tet_indices"))
      .def_property_readonly("density", [](const TetMesh& self) { return self.properties.density; })
      .def_property_readonly("k_mu", [](const TetMesh& self) { return self.properties.k_mu; })
      .def_property_readonly("k_lambda",
                             [](const TetMesh& self) { return self.properties.k_lambda; })
      .def_property_readonly("k_damp", [](const TetMesh& self) { return self.properties.k_damp; })
      .def_property_readonly("custom_attributes", [](const TetMesh& self) {
        // Built anew on each access, so editing the returned dictionary does not change the mesh.
        py::dict out;
        for (const auto& [name, entry] : self.properties.custom_attributes) {
          py::list values;
          for (const AttributeValue& v : entry.first) {
            // Only the first component is read, as the constructor stores one number per value.
            // The py::object wrappers give the int and float branches a common type.
            values.append(v.integral ? py::object(py::int_(int64_t(v.numbers[0])))
                                     : py::object(py::float_(v.numbers[0])));
          }
          out[py::str(name)] = py::make_tuple(values, py::cast(entry.second));
        }
        return out;
      });
}

// ---- mass properties and hulls ----

void bind_functions(py::module_& m, py::module_& utils, py::module_& inertia_module) {
  m.def(
      "compute_inertia_shape",
      [](const py::object& type, const py::object& scale, const py::object& src, float density,
         bool is_solid, float margin) {
        // Kept in a named variable so that the shared ownership lasts until the properties are
        // computed; compute_inertia_shape receives only the raw pointer, which is null for None.
        const auto source = source_from(src);
        const MassProperties p =
            compute_inertia_shape(geo_type_from(type), vec3_from(scale, "scale"), source.get(),
                                  density, is_solid, margin);
        // Python gets the tuple (mass, centre of mass, inertia), with the last two as ruzu vec3
        // and mat33 values.
        return py::make_tuple(p.mass, vec3_to(p.com), mat33_to(p.inertia));
      },
      py::arg("type"), py::arg("scale"), py::arg("src"), py::arg("density"),
      py::arg("is_solid") = true, py::arg("margin") = 0.0f);
  m.def(
      "compute_shape_radius",
      [](const py::object& type, const py::object& scale, const py::object& src) {
        const auto source = source_from(src);
        return compute_shape_radius(geo_type_from(type), vec3_from(scale, "scale"), source.get());
      },
      py::arg("type"), py::arg("scale"), py::arg("src"));
  m.def(
      "transform_inertia",
      [](float mass, const py::object& inertia, const py::object& p, const py::object& q) {
        // Four components in x, y, z, w order, passed on as given: nothing here normalises them.
        // Python callers use the keyword names m, I, p and q, not the C++ parameter names.
        const auto quat = numbers(q, 4, "q");
        return mat33_to(transform_inertia(mass, mat33_from(inertia, "inertia"), vec3_from(p, "p"),
                                          rz::quatf(quat[0], quat[1], quat[2], quat[3])));
      },
      py::arg("m"), py::arg("I"), py::arg("p"), py::arg("q"));
  inertia_module.def(
      "_inverse_inertia",
      [](const py::object& inertia) { return mat33_to(inverse_inertia(mat33_from(inertia, "I"))); },
      py::arg("I"));
  utils.def(
      "remesh_convex_hull",
      [](const py::object& vertices, int32_t maxhullvert) {
        const ConvexHull hull = remesh_convex_hull(rows_from<3>(vertices, "vertices"), maxhullvert);
        // The hull's indices are flat, three per triangle. The reshape below returns them as F x
        // 3, whereas the Mesh.indices property stays flat.
        py::array faces = int_array(hull.indices);
        return py::make_tuple(rows_to<3>(hull.vertices), faces.attr("reshape")(-1, 3));
      },
      py::arg("vertices"), py::arg("maxhullvert") = 0);
  utils.def(
      "compute_inertia_obb",
      [](const py::object& vertices) {
        const OrientedBox box = compute_inertia_obb(rows_from<3>(vertices, "vertices"));
        const rz::transformf& t = box.transform;
        // ruzu's transform is called with seven numbers, the position first and then the rotation
        // as x, y, z, w.
        const py::object transform =
            ruzu_module().attr("transform")(t.p[0], t.p[1], t.p[2], t.q.x, t.q.y, t.q.z, t.q.w);
        // The box is returned as its transform and its half extents, so the full side lengths are
        // twice the second value.
        return py::make_tuple(transform, vec3_to(box.half_extents));
      },
      py::arg("vertices"));
}

}  // namespace
}  // namespace rirura

// The order matters: rirura._src.sim is imported first so that the base class and enumerations
// exist, then the submodules are created, and only then are classes and functions bound into them.
PYBIND11_MODULE(_geometry, m) {
  m.doc() = "The physics library's geometry: meshes, heightfields, mass properties and hulls.";
  // The shape-source base, the enumerations and ruzu's value types and devices.
  const py::module_ sim = py::module_::import("rirura._src.sim");
  // The package's submodules, under their dotted names.
  const py::object modules = py::module_::import("sys").attr("modules");
  // Creates a submodule as an attribute of this module and also enters it in sys.modules under its
  // public name.
  const auto submodule = [&](const char* name, const char* doc) {
    py::module_ sub = m.def_submodule(name, doc);
    // For "types" the key is "rirura._src.geometry.types". Python's import looks in sys.modules
    // first, so that name can be imported without a source file of its own, but only once this
    // module has been loaded.
    modules[py::str(std::string("rirura._src.geometry.") + name)] = sub;
    return sub;
  };
  py::module_ types = submodule("types", "Shape types and geometry sources.");
  py::module_ utils = submodule("utils", "Convex hull remeshing and oriented bounding boxes.");
  py::module_ inertia = submodule("inertia", "Inertia helpers.");
  py::module_ flags = submodule("flags", "Shape and mesh flag sets.");
  rirura::bind_mesh(types);
  rirura::bind_types(types);
  // The same class object as in rirura._src.sim, not a second registration, so values from either
  // place are interchangeable. The two flag sets below are shared in the same way.
  types.attr("GeoType") = sim.attr("GeoType");
  flags.attr("ShapeFlags") = sim.attr("ShapeFlags");
  flags.attr("MeshProperties") = sim.attr("MeshProperties");
  // Shape mass properties go directly on the main module, while the hull, box and inverse inertia
  // helpers go into their submodules.
  rirura::bind_functions(m, utils, inertia);
  // Exposes the same constant that Mesh uses as its default maxhullvert, so Python code can refer
  // to it without repeating the number.
  m.attr("MESH_MAXHULLVERT") = rirura::MESH_MAXHULLVERT;
}
