// fabricarray and indexedfabricarray: the array kinds over bucketed scene-data storage. Without a
// scene-data source here they exist as empty arrays, so kernels can name the kinds and the type
// system can tell them apart.
#include <string>

#include "array_operators_py.h"
#include "ruzu/ruzu.h"

namespace py = pybind11;

namespace rz::python {

namespace {

// Holds just the dtype and dimension count the caller asked for; the other properties are
// constants that bind_kind supplies.
struct FabricArray {
  py::object dtype;
  int ndim = 1;
};

// Adds no state. It has to be its own C++ type because pybind11 registers one Python class per C++
// type.
struct IndexedFabricArray : FabricArray {};

// Builds either kind. A data or source argument other than None throws, so an instance that exists
// is empty.
template <class Kind>
Kind make_fabric(const py::object& data, const py::object& source, const py::object& dtype,
                 const py::object& ndim) {
  if (!data.is_none() || !source.is_none()) {
    throw rz::RuntimeFailure("Fabric data sources are not available in this runtime");
  }
  Kind a;
  a.dtype = dtype;
  // None and 0 both fall back to one dimension; ndim=3 is kept as 3.
  a.ndim = ndim.is_none() || !py::bool_(ndim) ? 1 : ndim.cast<int>();
  return a;
}

// The kinds differ in name, type id, record and the keyword of the second constructor argument:
// "attrib" for fabricarray, "indices" for indexedfabricarray. The record is looked up by name in
// ruzu._src.types when __ctype__ is called.
template <class Kind>
void bind_kind(py::module_& m, const py::object& base, const char* name, const char* doc,
               int type_id, const char* record, const char* source_arg) {
  const py::object any = py::module_::import("typing").attr("Any");
  py::class_<Kind>(m, name, python_base{base}, doc)
      .def(py::init(&make_fabric<Kind>), py::arg("data") = py::none(),
           py::arg(source_arg) = py::none(), py::arg("dtype") = any, py::arg("ndim") = py::none())
      .def_property_readonly("type_id", [type_id](const Kind&) { return type_id; })
      .def_property_readonly("is_contiguous", [](const Kind&) { return false; })
      .def_readonly("dtype", &Kind::dtype)
      .def_readonly("ndim", &Kind::ndim)
      .def_property_readonly("size", [](const Kind&) { return 0; })
      .def_property_readonly("shape", [](const Kind&) { return py::make_tuple(0); })
      .def_property_readonly("device", [](const Kind&) { return py::none(); })
      .def("__len__", [](const Kind&) { return 0; })
      // Without elements a fill converts and writes nothing.
      .def(
          "fill_", [](const Kind&, const py::object&) {}, py::arg("value"))
      .def("__ctype__",
           [record](const Kind&) { return py::module_::import("ruzu._src.types").attr(record)(); });
}

}  // namespace

// Needs noncontiguous_array_base on the module already, so bind_indexed_arrays, which creates it,
// has to run first.
void bind_fabric_arrays(py::module_& m) {
  const py::object base = m.attr("noncontiguous_array_base");
  bind_kind<FabricArray>(m, base, "fabricarray", "Array over bucketed scene-data storage.",
                         int(rz::kFabricArray), "fabricarray_t", "attrib");
  bind_kind<IndexedFabricArray>(m, base, "indexedfabricarray",
                                "Array providing indexed access to a :class:`ruzu.fabricarray`.",
                                int(rz::kIndexedFabricArray), "indexedfabricarray_t", "indices");
}

}  // namespace rz::python
