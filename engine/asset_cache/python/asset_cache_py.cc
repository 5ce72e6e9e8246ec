// yarvel_asset_cache: mesh content keys and the source stamps of loaded assets.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "asset_cache/asset_store.h"
#include "asset_cache/resource_key.h"

namespace py = pybind11;
namespace ac = yarvel::engine::asset_cache;

namespace {

// Python sees a stamp as a tuple of five integers, or None where the file's status could not be
// read.
py::object stamp_of(const ac::Stamp& s) {
  if (!s) return py::none();
  return py::make_tuple((*s)[0], (*s)[1], (*s)[2], (*s)[3], (*s)[4]);
}

// os.fspath takes plain strings and path objects alike and raises TypeError for something like a
// number.
std::string path_text(const py::object& path) {
  return py::module_::import("os").attr("fspath")(path).cast<std::string>();
}

}  // namespace

PYBIND11_MODULE(yarvel_asset_cache, m) {
  m.doc() = "Content keys of meshes and the source stamps of loaded assets.";
  m.attr("MAX_ITEMS") = ac::MAX_ITEMS;
  m.attr("MAX_MESH_BYTES") = ac::MAX_MESH_BYTES;

  // The digest is kept on the mesh object, so it is computed once per object.
  m.def("resource_key", [](const py::object& mesh, const py::object& needs) {
    // A mesh that already carries the attribute is not read again, so replacing its arrays later
    // leaves the key as it was.
    if (!py::hasattr(mesh, "_yarvel_geometry_digest")) {
      const py::module_ np = py::module_::import("numpy");
      std::vector<ac::DigestField> fields;
      for (const auto& [name, dtype] : {std::pair{"vertices", "float32"}, {"indices", "int32"},
                                        {"normals", "float32"}, {"uvs", "float32"}}) {
        ac::DigestField f{name, std::nullopt};
        const py::object value = py::getattr(mesh, name, py::none());
        if (!value.is_none()) {
          // The digest is taken over raw bytes, so the array is first brought to a fixed dtype and
          // to row-major order without gaps. A strided view then gives the same digest as its
          // packed copy.
          const py::array a = np.attr("ascontiguousarray")(value, dtype);
          ac::DigestField::Array out;
          for (py::ssize_t d = 0; d < a.ndim(); ++d) out.shape.push_back(size_t(a.shape(d)));
          out.bytes.assign(static_cast<const char*>(a.data()), size_t(a.nbytes()));
          f.value = std::move(out);
        }
        fields.push_back(std::move(f));
      }
      py::setattr(mesh, "_yarvel_geometry_digest", py::str(ac::geometry_digest(fields)));
    }
    // repr turns the needs into text, for example {'uv': True}, so one mesh asked for with
    // different needs gets different keys.
    return py::str(mesh.attr("_yarvel_geometry_digest")) + py::repr(needs);
  }, py::arg("mesh"), py::arg("needs"));

  m.def("_stamp", [](const py::object& path) { return stamp_of(ac::_stamp(path_text(path))); }, py::arg("path"));

  m.def("source_stamps", [](const py::object& path, const py::iterable& dependencies) {
    std::vector<std::string> deps;
    for (const py::handle d : dependencies) deps.push_back(path_text(py::reinterpret_borrow<py::object>(d)));
    py::dict out;
    // The dictionary is filled in path order, because the stamps come from a std::map.
    for (const auto& [p, s] : ac::source_stamps(path_text(path), deps)) out[py::str(p)] = stamp_of(s);
    return out;
  }, py::arg("path"), py::arg("dependencies"));
}
