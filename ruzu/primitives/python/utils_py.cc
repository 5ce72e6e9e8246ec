// ruzu._src.utils: array scan, radix sort of key-value pairs and run-length encoding.
#include <pybind11/pybind11.h>

#include <optional>

#include "ruzu/primitives/array_utils.h"

namespace py = pybind11;
namespace au = rz::array_utils;

namespace {

// The result refers to the array object held by the Python handle, without copying it, so the
// handle must outlive each use. A handle that holds another type, or None, makes the cast throw,
// and Python sees an exception.
const rz::array_base& as_array(const py::handle& a) { return py::cast<const rz::array_base&>(a); }

}  // namespace

PYBIND11_MODULE(utils, m) {
  m.doc() = "Scan, radix sort and run-length encoding of kernel arrays.";
  m.attr("rz") = py::module_::import("ruzu");
  m.attr("map_cache") = py::dict();
  m.attr("_APIC_REDUCTION_INT_MAX") = 2147483647;
  // The five flags before TIMING_ALL own one bit each, so they combine with bitwise or: kernel
  // plus memcpy is 1 | 4 = 5. TIMING_ALL sets 32 bits, more than the 31 that the five give
  // together.
  m.attr("TIMING_KERNEL") = 1;
  m.attr("TIMING_KERNEL_BUILTIN") = 2;
  m.attr("TIMING_MEMCPY") = 4;
  m.attr("TIMING_MEMSET") = 8;
  m.attr("TIMING_GRAPH") = 16;
  m.attr("TIMING_ALL") = 0xFFFFFFFFu;

  m.def(
      "_runs_on_host",
      [](const py::object& device) {
        return au::runs_on_host(py::cast<const rz::Device&>(device));
      },
      py::arg("device"));
  m.def(
      "_host_call",
      [](const py::object&, const py::object& entry_point, const py::args& args) {
        // The device only fills its place in the signature. The remaining positional arguments go
        // to entry_point unchanged, and its result or exception reaches the caller.
        return entry_point(*args);
      },
      py::arg("device"), py::arg("entry_point"));
  m.def(
      "array_scan",
      [](const py::object& in_array, const py::object& out_array, const py::object& inclusive) {
        // Truthiness picks the mode, so 1 means inclusive while 0 and an explicit None mean
        // exclusive; the True default applies only when the argument is left out.
        au::array_scan(as_array(in_array), as_array(out_array), py::bool_(inclusive));
      },
      py::arg("in_array"), py::arg("out_array"), py::arg("inclusive") = true,
      "Perform a scan (prefix sum) operation on an array.\n\n"
      "The scan is inclusive (element k holds the sum of elements 0 to k) or exclusive (the sum\n"
      "of the elements before k). Vector types are scanned component-wise. During CPU graph\n"
      "capture, scans of int32, float32, int64 and float64 scalars and vectors, "
      "positively-strided\n"
      "one-dimensional arrays included, are recorded into the API capture operation stream;\n"
      "non-empty negatively-strided arrays then raise NotImplementedError and must be scanned\n"
      "outside the captured region.\n\n"
      "Args:\n"
      "    in_array: input array of scalar type int32, int64, float32 or float64.\n"
      "    out_array: output array matching the input's type and size.\n"
      "    inclusive: inclusive (True) or exclusive (False) scan.\n\n"
      "Raises:\n"
      "    RuntimeError: mismatched devices, insufficient size or unsupported types.\n"
      "    NotImplementedError: negatively-strided arrays during API capture.");
  m.def(
      "radix_sort_pairs",
      [](const py::object& keys, const py::object& values, const py::object& count,
         const py::object& begin_bit, const py::object& end_bit) {
        au::SortBits bits;
        const auto is_int = [](const py::object& v) { return py::isinstance<py::int_>(v); };
        // A bit bound that is not an integer does not raise here. It is only noted in this flag,
        // so the sort can report a device or storage problem first, and a count of zero never
        // looks at the bounds. Python's bool passes the test, being a subclass of int.
        bits.integers = is_int(begin_bit) && (end_bit.is_none() || is_int(end_bit));
        if (is_int(begin_bit)) bits.begin = begin_bit.cast<int64_t>();
        // With None, bits.end stays empty and the sort puts the key width in its place.
        if (!end_bit.is_none() && is_int(end_bit)) bits.end = end_bit.cast<int64_t>();
        // The conversion to int truncates, so a count of 3.9 sorts 3 pairs.
        au::radix_sort_pairs(as_array(keys), as_array(values), py::int_(count), bits);
      },
      py::arg("keys"), py::arg("values"), py::arg("count"), py::arg("begin_bit") = 0,
      py::arg("end_bit") = py::none(),
      "Sort key-value pairs using radix sort.\n\n"
      "The sort is stable and linear in time. Both arrays must be large enough for 2*count\n"
      "elements: the second halves are working storage.\n\n"
      "Args:\n"
      "    keys: keys of type int32, uint32, float32, int64, uint64 or float64.\n"
      "    values: values whose elements are 4 or 8 bytes wide.\n"
      "    count: number of pairs to sort.\n"
      "    begin_bit: lowest key bit that takes part in the sort.\n"
      "    end_bit: key bit at which the sort stops (exclusive); None means the key width.\n\n"
      "Raises:\n"
      "    RuntimeError: mismatched devices, insufficient storage or unsupported data types.");
  m.def(
      "runlength_encode",
      [](const py::object& values, const py::object& run_values, const py::object& run_lengths,
         const py::object& run_count, const py::object& value_count) -> py::object {
        std::optional<int64_t> count;
        // An empty optional asks for the whole values array, whereas an explicit 0 asks for no
        // elements, so None must not be turned into 0.
        if (!value_count.is_none()) count = py::int_(value_count).cast<int64_t>();
        const std::optional<int64_t> runs =
            au::runlength_encode(as_array(values), as_array(run_values), as_array(run_lengths),
                                 run_count.is_none() ? nullptr : &as_array(run_count), count);
        // A number comes back only when no run_count was passed. Otherwise the caller gets its own
        // Python object back, not a new wrapper around the same array.
        if (runs) return py::int_(*runs);
        return run_count;
      },
      py::arg("values"), py::arg("run_values"), py::arg("run_lengths"),
      py::arg("run_count") = py::none(), py::arg("value_count") = py::none(),
      "Run-length encode an array of int32 values.\n\n"
      "Writes the value and length of each run of equal neighbours from element 0 on. Returns the\n"
      "number of runs, or the run_count array (element 0: the number of runs) when one is given.");
}
