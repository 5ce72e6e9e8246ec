// ruzu._src.fem.utils: node-index compression of finite elements.
#include <pybind11/pybind11.h>

#include "ruzu/primitives/fem_utils.h"

namespace py = pybind11;

namespace {

// None becomes a null pointer, which the native call receives as an array that was not supplied.
// Otherwise the pointer refers to the array inside the Python object, so it holds only while the
// caller keeps that object alive; an object of another type raises.
const rz::array_base* optional_array(const py::handle& a) {
  return a.is_none() ? nullptr : &py::cast<const rz::array_base&>(a);
}

}  // namespace

PYBIND11_MODULE(utils, m) {
  m.doc() = "Finite-element utilities: node-index compression.";
  m.attr("rz") = py::module_::import("ruzu");
  m.attr("NULL_NODE_INDEX") = rz::fem::NULL_NODE_INDEX;
  const py::module_ utils = py::module_::import("ruzu._src.utils");
  // These functions are taken from ruzu._src.utils as they stand at import time: a later rebinding
  // there is not seen here, and a missing name makes this import fail.
  for (const char* name : {"array_scan", "radix_sort_pairs", "runlength_encode"}) {
    m.attr(name) = utils.attr(name);
  }
  m.def(
      "compress_node_indices",
      [](int32_t node_count, const py::object& node_indices, const py::object& return_unique_nodes,
         const py::object& node_offsets, const py::object& sorted_array_indices,
         const py::object& unique_node_count, const py::object& unique_node_indices,
         const py::object& /*temporary_store: results are plain arrays here*/) -> py::tuple {
        const auto given = [](const py::object& a) { return optional_array(a); };
        // The four optional arrays go to the native call even when return_unique_nodes is false;
        // in this wrapper the flag decides only the length of the returned tuple.
        const rz::fem::NodeIndexTable t = rz::fem::compress_node_indices(
            node_count, py::cast<const rz::array_base&>(node_indices), given(node_offsets),
            given(sorted_array_indices), given(unique_node_count), given(unique_node_indices));
        // A caller's array that was filled in place comes back as that same object.
        const auto same = [](const py::object& mine, const rz::array_base& result) {
          // The test compares data pointers, because t holds C++ arrays and not the Python objects
          // passed in. If the pointers differ, or None was passed, the result gets a Python object
          // of its own.
          const rz::array_base* a = optional_array(mine);
          return a != nullptr && a->ptr() == result.ptr() ? mine : py::cast(result);
        };
        py::object offsets = same(node_offsets, t.node_offsets);
        py::object sorted = same(sorted_array_indices, t.sorted_array_indices);
        // The flag is read by Python truthiness, so None or 0 also gives the pair. A true flag
        // appends the unique count and the unique indices, making four items.
        if (!py::bool_(return_unique_nodes)) return py::make_tuple(offsets, sorted);
        return py::make_tuple(offsets, sorted, same(unique_node_count, t.unique_node_count),
                              same(unique_node_indices, t.unique_node_indices));
      },
      py::arg("node_count"), py::arg("node_indices"), py::arg("return_unique_nodes") = false,
      py::arg("node_offsets") = py::none(), py::arg("sorted_array_indices") = py::none(),
      py::arg("unique_node_count") = py::none(), py::arg("unique_node_indices") = py::none(),
      py::arg("temporary_store") = py::none(),
      "Compress an unsorted list of node indices into a node_offsets array (for each node, the\n"
      "start offset of its indices in sorted_array_indices) and a sorted_array_indices array (the\n"
      "indices in the input array corresponding to each node). If return_unique_nodes is true,\n"
      "also return the unique_node_count array (the number of unique node indices) and the\n"
      "unique_node_indices array (the sorted list of indices i for which\n"
      "node_offsets[i] < node_offsets[i+1]). Node indices equal to NULL_NODE_INDEX, and all other\n"
      "indices outside [0, node_count), are ignored. Supplied node_offsets, sorted_array_indices,\n"
      "unique_node_count and unique_node_indices arrays that are adequately shaped are used to\n"
      "store the results instead of new arrays.");
}
