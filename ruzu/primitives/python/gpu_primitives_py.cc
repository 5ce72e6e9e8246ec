// ruzu._src.gpu_primitives: the GPU primitives, their 18 kernels and the scratch cache.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>

#include "ruzu/dtype.h"
#include "ruzu/errors.h"
#include "ruzu/primitives/gpu_primitives.h"
#include "ruzu/runtime.h"

namespace py = pybind11;
namespace prim = rz::primitives;

namespace {

// For required arrays: None or an object of another type raises here, before the native call
// starts. The reference points into the Python object, which must stay alive while it is used.
const rz::array_base& as_array(const py::handle& a) { return py::cast<const rz::array_base&>(a); }

// For arrays a caller may leave out: None becomes a null pointer, and anything else must pass the
// same check as a required array.
const rz::array_base* optional_array(const py::object& a) {
  return a.is_none() ? nullptr : &as_array(a);
}

// A string is resolved by rz::get_device; anything else must already be a device object, and the
// reference then points into that object.
const rz::Device& as_device(const py::handle& device) {
  if (py::isinstance<py::str>(device)) {
    return rz::get_device(py::cast<std::string>(device));
  }
  return py::cast<const rz::Device&>(device);
}

// A string is taken as the type name and any other object is asked for its __name__, so "int32"
// and ruzu.int32 find the same entry. A name that rz::find_dtype does not know raises instead of
// yielding a null reference.
const rz::DType& as_dtype(const py::handle& dtype) {
  const std::string name = py::isinstance<py::str>(dtype)
                               ? py::cast<std::string>(dtype)
                               : py::cast<std::string>(dtype.attr("__name__"));
  const rz::DType* d = rz::find_dtype(name);
  if (d == nullptr) throw rz::WrongType("Unsupported scratch element type: " + name);
  return *d;
}

// A device object with an ordinal is keyed by it, anything else by its text.
std::string device_key(const py::handle& device) {
  // A device object with ordinal 0 gives "#0", while a Python string has no ordinal and is its own
  // key. The same device named by text and passed as an object therefore has two different keys.
  if (py::hasattr(device, "ordinal"))
    return "#" + py::str(device.attr("ordinal")).cast<std::string>();
  return py::str(device).cast<std::string>();
}

// Builds the Python description of one kernel. The same symbol name is stored under both "cpu" and
// "metal", and "unsupported" is None.
py::dict symbols_of(const prim::KernelEntry& e) {
  py::dict s;
  s["cpu"] = e.symbol;
  s["hash"] = e.hash;
  py::list access;
  // One (False, False) pair is added per kernel argument, so the list has the length of the
  // argument list: three arguments give three pairs.
  for (size_t i = 0; i < e.kernel->args.size(); ++i) access.append(py::make_tuple(false, false));
  s["access"] = access;
  s["dim"] = 1;
  s["uses_tid"] = true;
  s["grid_stride"] = true;
  s["backward"] = true;
  s["metal"] = e.symbol;
  s["unsupported"] = py::none();
  s["metal_backward"] = true;
  return s;
}

}  // namespace

PYBIND11_MODULE(gpu_primitives, m) {
  m.doc() = "Prefix scan, radix sort, run-length encoding and block-sparse structure on the GPU.";
  py::module_ rz_module = py::module_::import("ruzu");
  m.attr("rz") = rz_module;
  m.attr("Any") = py::module_::import("typing").attr("Any");
  m.attr("_RADIX_BITS") = prim::kRadixBits;
  m.attr("_RADIX") = prim::kRadix;
  m.attr("_INT_MIN") = prim::kIntMin;
  // This is the value at import time. The enabled function below asks prim::disabled() again on
  // each call, so it does not depend on this attribute.
  m.attr("_DISABLED") = prim::disabled();
  m.attr("_SIMD") = prim::kSimd;
  m.attr("_ITEMS") = prim::kItems;
  m.attr("_GROUP") = prim::kGroup;

  m.def(
      "enabled",
      [](const py::object& device) -> py::object {
        // A false is_metal is handed back as it is, not converted to bool; only a true one leads
        // to the check of the disabled switch.
        py::object is_metal = device.attr("is_metal");
        if (!py::bool_(is_metal)) return is_metal;
        return py::bool_(!prim::disabled());
      },
      py::arg("device"));
  // One Python array per cached scratch array, so a key answers with the same object.
  py::dict handed_out;
  // The native cache decides which array serves a request, and handed_out only remembers the
  // Python object made for it. The lambda captures the dict by value, but that copies a reference,
  // so all calls share one dict.
  m.def(
      "_tmp",
      [handed_out](const py::object& device, const py::object& tag, const py::object& n,
                   const py::object& dtype) -> py::object {
        const std::string key = device_key(device);
        const std::string tag_text = py::str(tag);
        const rz::DType& type = as_dtype(dtype);
        const rz::array_base& a =
            prim::scratch(as_device(device), key, tag_text, py::int_(n), type);
        // The size n is left out of the key, so requests that differ only in n share one entry.
        // The data pointer then tells whether the remembered object is still the right one.
        const py::tuple id = py::make_tuple(key, tag_text, type.name);
        const py::object known = handed_out.attr("get")(id);
        // When the native cache answers with other memory than before, the pointers differ and the
        // old Python object must not be reused; a fresh one replaces it in the dict.
        if (!known.is_none() && py::cast<const rz::array_base&>(known).ptr() == a.ptr()) {
          return known;
        }
        py::object fresh = py::cast(a);
        handed_out[id] = fresh;
        return fresh;
      },
      py::arg("device"), py::arg("tag"), py::arg("n"), py::arg("dtype") = rz_module.attr("int32"));
  // The scratch cache and the arrays it retired, read live.
  m.def("__getattr__", [](const std::string& name) -> py::object {
    // Python calls a module's __getattr__ only for names missing from the module. Neither _scratch
    // nor _retired may therefore be set as a normal attribute, as that would hide the live view.
    if (name == "_scratch") {
      py::dict out;
      for (const auto& [key, array] : prim::scratch_entries()) {
        // The dict is built anew for each access, so adding or removing keys in it does not change
        // the native cache.
        out[py::make_tuple(key.device, key.tag, key.dtype)] = array;
      }
      return out;
    }
    if (name == "_retired") return py::cast(prim::retired_scratch());
    // An AttributeError is what hasattr and getattr with a default expect for an unknown name;
    // another exception type would escape from them.
    throw py::attribute_error("module 'ruzu._src.gpu_primitives' has no attribute '" + name + "'");
  });

  py::dict kernel_symbols;
  for (const auto& e : prim::kernels()) {
    // The reference policy asks pybind11 neither to copy the kernel nor to take over its
    // ownership, so the native table has to keep it alive while Python can reach it.
    m.attr(e.name.c_str()) = py::cast(e.kernel, py::return_value_policy::reference);
    kernel_symbols[e.name.c_str()] = symbols_of(e);
  }
  m.attr("_kernel_symbols") = kernel_symbols;
  m.attr("_module_hash") = prim::module_hash();
  // Must follow the loop over prim::kernels(), which sets the four attributes read here; a missing
  // one stops the import. Each element type maps to an (up, down) pair.
  py::dict scan_kernels;
  scan_kernels[rz_module.attr("int32")] =
      py::make_tuple(m.attr("_scan_up_int32"), m.attr("_scan_down_int32"));
  scan_kernels[rz_module.attr("float32")] =
      py::make_tuple(m.attr("_scan_up_float32"), m.attr("_scan_down_float32"));
  m.attr("_scan_kernels") = scan_kernels;

  m.def(
      "scan_supported", [](const py::object& a) { return prim::scan_supported(as_array(a)); },
      py::arg("a"));
  m.def("_simd_round", &prim::simd_round, py::arg("n"));
  m.def(
      "scan",
      [](const py::object& src, const py::object& dst, const py::object& inclusive,
         const py::object& n, int32_t level) {
        // None leaves the count empty, which is different from 0: the native scan can tell "no
        // count given" from "count of zero". Other values go through int().
        std::optional<int64_t> count;
        if (!n.is_none()) count = py::int_(n).cast<int64_t>();
        prim::scan(as_array(src), as_array(dst), py::bool_(inclusive), count, level);
      },
      py::arg("src"), py::arg("dst"), py::arg("inclusive"), py::arg("n") = py::none(),
      py::arg("_level") = 0);
  m.def(
      "sort_supported",
      [](const py::object& keys, const py::object& values) {
        return prim::sort_supported(as_array(keys), as_array(values));
      },
      py::arg("keys"), py::arg("values").none(true));
  // The default bit range runs from 0 to 32. The count goes through int(), so a Python object that
  // converts to an integer serves as well as a plain int.
  m.def(
      "radix_sort_pairs",
      [](const py::object& keys, const py::object& values, const py::object& count,
         int32_t begin_bit, int32_t end_bit, int32_t clamp) {
        prim::radix_sort_pairs(as_array(keys), as_array(values), py::int_(count), begin_bit,
                               end_bit, clamp);
      },
      py::arg("keys"), py::arg("values").none(true), py::arg("count").none(true),
      py::arg("begin_bit") = 0, py::arg("end_bit") = 32, py::arg("clamp") = -1);
  m.def(
      "runlength_encode",
      [](const py::object& values, const py::object& run_values, const py::object& run_lengths,
         const py::object& run_count, const py::object& n) {
        prim::runlength_encode(as_array(values), as_array(run_values), as_array(run_lengths),
                               as_array(run_count), py::int_(n));
      },
      py::arg("values").none(true), py::arg("run_values"), py::arg("run_lengths"),
      py::arg("run_count"), py::arg("n"));
  // The check takes sizes and flags but no arrays, so it can be asked before any array exists.
  m.def("bsr_from_triplets_supported", &prim::bsr_from_triplets_supported, py::arg("nrow"),
        py::arg("ncol"), py::arg("masked"), py::arg("scalar_size"), py::arg("zero_value_mask"));
  m.def(
      "bsr_from_triplets",
      [](const py::object& device, int32_t block_size, int32_t scalar_size, int32_t nrow,
         int32_t ncol, const py::object& cap, const py::object& count, const py::object& rows,
         const py::object& columns, const py::object& values, uint64_t zero_value_mask,
         const py::object& tpl_block_offsets, const py::object& tpl_block_indices,
         const py::object& dest_offsets, const py::object& dest_columns) {
        // A None for count, values, tpl_block_offsets or tpl_block_indices arrives as a null
        // pointer. The triplet rows and columns and both destination arrays are required, and None
        // raises for them.
        prim::bsr_from_triplets(
            as_device(device), block_size, scalar_size, nrow, ncol, py::int_(cap),
            optional_array(count), as_array(rows), as_array(columns), optional_array(values),
            zero_value_mask, optional_array(tpl_block_offsets), optional_array(tpl_block_indices),
            as_array(dest_offsets), as_array(dest_columns));
      },
      py::arg("device"), py::arg("block_size"), py::arg("scalar_size"), py::arg("nrow"),
      py::arg("ncol"), py::arg("cap"), py::arg("count").none(true), py::arg("rows"),
      py::arg("columns"), py::arg("values").none(true), py::arg("zero_value_mask"),
      py::arg("tpl_block_offsets").none(true), py::arg("tpl_block_indices").none(true),
      py::arg("dest_offsets"), py::arg("dest_columns"));
  m.def("bsr_transpose_supported", &prim::bsr_transpose_supported, py::arg("nrow"), py::arg("ncol"),
        py::arg("padded"));
  m.def(
      "bsr_transpose",
      [](const py::object& device, int32_t nrow, int32_t ncol, const py::object& cap,
         const py::object& offsets, const py::object& row_counts, const py::object& columns,
         const py::object& t_offsets, const py::object& t_columns,
         const py::object& block_indices) {
        // Only row_counts may be None here. The other six arrays are converted first, so a wrong
        // type raises before the native transpose begins.
        prim::bsr_transpose(as_device(device), nrow, ncol, py::int_(cap), as_array(offsets),
                            optional_array(row_counts), as_array(columns), as_array(t_offsets),
                            as_array(t_columns), as_array(block_indices));
      },
      py::arg("device"), py::arg("nrow"), py::arg("ncol"), py::arg("cap"), py::arg("offsets"),
      py::arg("row_counts").none(true), py::arg("columns"), py::arg("t_offsets"),
      py::arg("t_columns"), py::arg("block_indices"));
}
