// yarvel_mesh_cache: the physics library's convex-part cache folder and its byte budget.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "mesh_cache/corner_split.h"
#include "mesh_cache/mesh_cache.h"

namespace py = pybind11;
namespace mc = yarvel::engine::mesh_cache;

namespace {

using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Expects rows of at least three columns; at() checks the bounds and throws on a narrower array.
// An empty array gives no rows, and its second dimension is never read.
std::vector<mc::Direction> rows3(const py::object& value) {
  const auto a = Doubles::ensure(py::module_::import("numpy").attr("asarray")(value, "float64"));
  std::vector<mc::Direction> out(size_t(a.shape(0)));
  for (size_t i = 0; i < out.size(); ++i)
    for (size_t c = 0; c < 3; ++c) out[i][c] = a.at(py::ssize_t(i), py::ssize_t(c));
  return out;
}

std::vector<mc::Uv> rows(const py::object& value) {
  const auto a = Doubles::ensure(py::module_::import("numpy").attr("asarray")(value, "float64"));
  // A one-dimensional array has no columns to read, so each of its rows becomes an empty list.
  std::vector<mc::Uv> out(size_t(a.shape(0)), mc::Uv(size_t(a.ndim() > 1 ? a.shape(1) : 0)));
  for (size_t i = 0; i < out.size(); ++i)
    for (size_t c = 0; c < out[i].size(); ++c) out[i][c] = a.at(py::ssize_t(i), py::ssize_t(c));
  return out;
}

// The batched corner splitting over NumPy arrays; `original` serves the large points.
py::object split_usd_corners(const py::object& points, const py::object& indices, const py::object& corner_dirs,
                             const py::object& corner_uvs, const py::object& angle_threshold_deg,
                             const py::object& original) {
  const py::module_ np = py::module_::import("numpy");
  // `idx` keeps the caller's integer type, which the returned ids take on again at the end.
  const py::array idx = np.attr("asarray")(indices);
  // Without corners the caller's function answers directly, and its result is returned unchanged.
  if (py::len(idx) == 0) return original(points, indices, corner_dirs, corner_uvs, angle_threshold_deg);
  const std::vector<int64_t> index_values = np.attr("asarray")(idx, "int64").attr("tolist")().cast<std::vector<int64_t>>();
  const bool with_uvs = !corner_uvs.is_none();
  // Normals are float32 unless `original` returns a wider type for some large point: one float64
  // answer makes the whole result float64.
  py::object normal_dtype = np.attr("dtype")("float32");
  // Runs only inside the call below, so capturing by reference holds. It passes all points but
  // only the chosen corners, which keeps the returned sources valid as indices into the full point
  // array. Items 1 to 4 of the answer are ids, normals, texture coordinates and sources; item 0 is
  // not read, because the points are picked again from the sources.
  const mc::OriginalSplit local = [&](const std::vector<size_t>& corners) {
    const py::object at = np.attr("asarray")(corners, "int64");
    const py::object dirs = np.attr("asarray")(corner_dirs);
    const py::object result = original(points, idx[at], dirs[at],
                                       with_uvs ? py::object(np.attr("asarray")(corner_uvs)[at]) : py::none(),
                                       angle_threshold_deg);
    mc::CornerVertices out;
    out.ids = np.attr("asarray")(result[py::int_(1)], "int64").attr("tolist")().cast<std::vector<int64_t>>();
    const py::object normals = np.attr("asarray")(result[py::int_(2)]);
    normal_dtype = np.attr("result_type")(normal_dtype, normals.attr("dtype"));
    out.normals = rows3(normals);
    if (with_uvs) out.uvs = rows(result[py::int_(3)]);
    out.sources = np.attr("asarray")(result[py::int_(4)], "int64").attr("tolist")().cast<std::vector<int64_t>>();
    return out;
  };
  // The interpreter lock stays held during the split, since `local` calls back into Python.
  const mc::CornerVertices v = mc::_split_usd_corners(
      index_values, rows3(corner_dirs), with_uvs ? std::optional(rows(corner_uvs)) : std::nullopt,
      angle_threshold_deg.cast<double>(), local);
  const py::object sources = np.attr("asarray")(v.sources, "int64");
  py::list normals;
  for (const auto& n : v.normals) normals.append(py::make_tuple(n[0], n[1], n[2]));
  py::object uvs = py::none();
  if (with_uvs) {
    const py::object in = np.attr("asarray")(corner_uvs);
    // The reshape fixes the column count to that of the input, and the type follows the input as
    // well.
    uvs = np.attr("asarray")(v.uvs, in.attr("dtype")).attr("reshape")(v.uvs.size(), in.attr("shape")[py::int_(1)]);
  }
  // Positions are taken from the input by source index, so they are never recomputed or rounded
  // here.
  return py::make_tuple(np.attr("asarray")(points)[sources], np.attr("asarray")(v.ids, idx.attr("dtype")),
                        np.attr("asarray")(normals, normal_dtype).attr("reshape")(v.normals.size(), 3), uvs, sources);
}

}  // namespace

PYBIND11_MODULE(yarvel_mesh_cache, m) {
  m.doc() = "The convex mesh-part cache: folder, last-use stamps and pruning.";
  // The constants are copied once, when the module is imported.
  m.attr("MAX_BYTES") = mc::MAX_BYTES;
  m.attr("_SUFFIX") = mc::_SUFFIX;
  m.attr("_STALE_TMP_S") = mc::_STALE_TMP_S;
  // The two state values are read live.
  m.def("__getattr__", [](const std::string& name) -> py::object {
    // Python calls a module's __getattr__ only for names it does not find otherwise, so the
    // constants and functions never pass through here. None stands for a cache that is off or not
    // configured.
    if (name == "_dir") return mc::_dir() ? py::object(py::str(*mc::_dir())) : py::object(py::none());
    if (name == "_last_prune") return py::float_(mc::_last_prune());
    // It has to be an AttributeError, or hasattr and getattr with a default would fail on unknown
    // names.
    throw py::attribute_error("module 'yarvel_mesh_cache' has no attribute '" + name + "'");
  });
  m.def("default_dir", &mc::default_dir);
  // None converts to an empty optional, which selects the default folder.
  m.def("configure", &mc::configure, py::arg("path") = py::none());
  m.def("prune", &mc::prune, py::arg("max_bytes") = mc::MAX_BYTES, py::arg("force") = false);
  m.def("_touch_on_hit", &mc::_touch_on_hit);
  m.def("optimize_usd_mesh_loading", &mc::optimize_usd_mesh_loading);
  m.def("_split_usd_corners", &split_usd_corners, py::arg("points"), py::arg("indices"), py::arg("corner_dirs"),
        py::arg("corner_uvs"), py::arg("angle_threshold_deg"), py::arg("original"));
}
