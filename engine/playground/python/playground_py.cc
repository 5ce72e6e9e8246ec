// yarvel_playground: the playground's platform, props and meshes.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstring>

#include "common/json_py.h"
#include "playground/playground.h"

namespace py = pybind11;
namespace pg = yarvel::engine::playground;
using yarvel::engine::common::to_python;

namespace {

// Both arrays are freshly allocated with shape (n, 3) and own their data, so the mesh may be a
// temporary. The memcpy relies on a vector of std::array<T, 3> being contiguous rows of three
// values; the default platform gives shapes (98, 3) and (192, 3).
py::tuple mesh_arrays(const pg::Mesh& m) {
  py::array_t<float> v({py::ssize_t(m.vertices.size()), py::ssize_t(3)});
  std::memcpy(v.mutable_data(), m.vertices.data(), m.vertices.size() * sizeof(m.vertices[0]));
  py::array_t<int32_t> f({py::ssize_t(m.faces.size()), py::ssize_t(3)});
  std::memcpy(f.mutable_data(), m.faces.data(), m.faces.size() * sizeof(m.faces[0]));
  return py::make_tuple(v, f);
}

// Builds a new list on each call, so no two module colours share one list.
py::list colour(const pg::Colour& c) {
  py::list out;
  for (const double v : c) out.append(v);
  return out;
}

}  // namespace

PYBIND11_MODULE(yarvel_playground, m) {
  m.doc() = "The playground platform, its props and its meshes.";
  // One shared dictionary: the mesh default and the engine see changes made to it.
  const py::object platform = to_python(pg::PLATFORM);
  m.attr("PLATFORM") = platform;
  m.attr("WOOD") = colour(pg::WOOD);
  m.attr("WOOD_DARK") = colour(pg::WOOD_DARK);
  m.attr("CREAM") = colour(pg::CREAM);
  m.attr("SAND") = colour(pg::SAND);
  m.attr("ORANGE") = colour(pg::ORANGE);
  m.attr("PEACH") = colour(pg::PEACH);
  m.attr("TEAL") = colour(pg::TEAL);
  m.attr("SAGE") = colour(pg::SAGE);
  m.attr("STEEL") = colour(pg::STEEL);
  m.attr("CHARCOAL") = colour(pg::CHARCOAL);

  // A box part whose bottom lies at z0; the values are stored as given (the colour unchanged).
  m.def("_box", [](const py::object& x, const py::object& y, const py::object& z0, const py::object& sx,
                   const py::object& sy, const py::object& sz, const py::object& color, const py::object& mat,
                   const py::object& collide, const py::object& yaw) {
    py::dict part;
    part["kind"] = "box";
    // The centre lies half a height above the bottom: z0 = 0.04 and sz = 0.2 store 0.14. The
    // arithmetic runs on Python objects, so the number types follow Python's rules.
    part["p"] = py::list(py::make_tuple(x, y, z0 + sz / py::int_(2)));
    part["size"] = py::list(py::make_tuple(sx, sy, sz));
    part["yaw"] = yaw;
    part["color"] = color;
    part["mat"] = mat;
    part["collide"] = collide;
    return part;
  }, py::arg("x"), py::arg("y"), py::arg("z0"), py::arg("sx"), py::arg("sy"), py::arg("sz"), py::arg("color"),
     py::arg("mat") = "paint", py::arg("collide") = true, py::arg("yaw") = 0.0);

  // The lambdas below hold the module, not the dictionary, and look PLATFORM up on each call. They
  // therefore follow both a changed entry and a replaced attribute.
  py::object module = m;
  m.def("layout", [module]() {
    const py::object height = module.attr("PLATFORM")["height"];
    // Only the height is passed on, because it is the one key that layout reads.
    auto [parts, props] = pg::layout(pg::Json{{"height", height.cast<double>()}});
    return py::make_tuple(to_python(parts), to_python(props));
  });

  // The default argument is the shared dictionary itself: a changed entry affects later calls,
  // while replacing the module's PLATFORM attribute does not. Each value is converted separately,
  // and a missing key raises Python's KeyError.
  m.def("platform_mesh", [](const py::object& p) {
    pg::Json platform = {{"segments", p["segments"].cast<int>()}, {"radius", p["radius"].cast<double>()},
                         {"height", p["height"].cast<double>()}, {"bevel", p["bevel"].cast<double>()}};
    return mesh_arrays(pg::platform_mesh(platform));
  }, py::arg("p") = platform);

  m.def("wedge_mesh", [](double run, double width, double rise) { return mesh_arrays(pg::wedge_mesh(run, width, rise)); },
        py::arg("run"), py::arg("width"), py::arg("rise"));

  m.def("on_platform", [module](double x, double y) {
    const py::object p = module.attr("PLATFORM");
    // The foot radius needs only these two keys.
    return pg::on_platform(x, y, pg::Json{{"radius", p["radius"].cast<double>()}, {"bevel", p["bevel"].cast<double>()}});
  }, py::arg("x"), py::arg("y"));
}
