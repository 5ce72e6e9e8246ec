// ruzu._src.sparse: the native paths of block-sparse-row matrices (compression in place, assembly
// from triplets, the transposed topology) and the gate that runs or records host routines. A
// matrix is any object with the members a BSR matrix has (nrow, ncol, block_size, scalar_type,
// device, nnz, offsets, row_counts, columns, scalar_values).
#include <pybind11/pybind11.h>

#include <functional>
#include <string>

#include "ruzu/dtype.h"
#include "ruzu/errors.h"
#include "ruzu/primitives/bsr_matrix.h"
#include "ruzu/primitives/sparse.h"

namespace py = pybind11;
namespace sp = rz::sparse;

namespace {

// Returns null for None. The pointer does not keep the Python object alive, so whoever calls this
// must hold that object for as long as the pointer is used.
const rz::array_base* optional_array(const py::handle& a) {
  return a.is_none() ? nullptr : &py::cast<const rz::array_base&>(a);
}

// Reads __name__, so it needs a type object such as ruzu.float32; a plain string has no such
// attribute and raises. A name without a native type raises WrongType.
const rz::DType& dtype_of(const py::handle& type) {
  const std::string name = py::str(type.attr("__name__"));
  const rz::DType* d = rz::find_dtype(name);
  if (d == nullptr) throw rz::WrongType("Unsupported scalar type: " + name);
  return *d;
}

// The members the native routines read; the returned holder keeps the arrays it points at.
struct Matrix {
  py::object row_counts;
  py::object scalar_values;
  // Its row_counts and scalar_values are raw pointers into the two Python objects above, so a copy
  // of the topology must not outlive this holder.
  sp::BsrTopology topology;
};

// Takes a snapshot through Python attributes, which is why any object with these members will do.
// With with_values false, scalar_values is not even read and the topology keeps its default for
// it.
Matrix read_matrix(const py::object& m, bool with_values) {
  Matrix out;
  sp::BsrTopology& t = out.topology;
  t.device = &py::cast<const rz::Device&>(m.attr("device"));
  t.nrow = m.attr("nrow").cast<int32_t>();
  t.ncol = m.attr("ncol").cast<int32_t>();
  t.block_size = m.attr("block_size").cast<int32_t>();
  t.scalar_type = &dtype_of(m.attr("scalar_type"));
  t.nnz = m.attr("nnz").cast<int64_t>();
  t.offsets = py::cast<const rz::array_base&>(m.attr("offsets"));
  t.columns = py::cast<const rz::array_base&>(m.attr("columns"));
  // The object is stored in the holder before its pointer is taken. A property may build a new
  // Python object on each access, and a pointer into such a temporary would dangle as soon as the
  // statement ended.
  out.row_counts = m.attr("row_counts");
  t.row_counts = optional_array(out.row_counts);
  if (with_values) {
    out.scalar_values = m.attr("scalar_values");
    t.scalar_values = optional_array(out.scalar_values);
  }
  return out;
}

// The method is optional on the matrix object. The BsrMatrix class bound below does not define it,
// so for that class this does nothing.
void refresh_nnz(const py::object& m) {
  if (py::hasattr(m, "_refresh_nnz_transfer_if_pending")) {
    m.attr("_refresh_nnz_transfer_if_pending")();
  }
}

// Turns a native answer into the Python convention: None means the native path did the work, a
// string says why it declined.
py::object result_of(const std::optional<std::string>& decline) {
  return decline ? py::object(py::str(*decline)) : py::object(py::none());
}

// A matrix times a factor, as `2.0 * matrix` writes it.
struct Scaled {
  // Holds the Python object itself, so the matrix stays alive as long as the product does. Nothing
  // is multiplied yet; bsr_set_transpose passes the factor on.
  py::object matrix;
  double scale = 1.0;
};

void bind_matrix(py::module_& m, const py::module_& rz_module) {
  py::class_<Scaled>(m, "_BsrScaled")
      .def_readonly("matrix", &Scaled::matrix)
      .def_readonly("scale", &Scaled::scale);
  // One function serves both operand orders, so matrix * 2.0 and 2.0 * matrix give equal results.
  // The product defines no multiplication itself, so scaling it a second time raises a TypeError.
  const auto scaled = [](const py::object& self, double scale) { return Scaled{self, scale}; };
  py::class_<sp::BsrMatrix>(m, "BsrMatrix", "A block-sparse-row matrix on one device.")
      .def(py::init([rz_module](int32_t nrow, int32_t ncol, std::pair<int32_t, int32_t> shape,
                                const py::object& scalar_type, const py::object& device) {
             // The device goes through ruzu.get_device, so None and whatever else that function
             // accepts can be passed, and the result must be a native device.
             const auto& d = py::cast<const rz::Device&>(rz_module.attr("get_device")(device));
             return std::make_unique<sp::BsrMatrix>(nrow, ncol, shape, dtype_of(scalar_type), d);
           }),
           py::arg("rows_of_blocks"), py::arg("cols_of_blocks"), py::arg("block_shape"),
           py::arg("scalar_type"), py::arg("device") = py::none())
      .def_property_readonly("nrow", &sp::BsrMatrix::nrow)
      .def_property_readonly("ncol", &sp::BsrMatrix::ncol)
      .def_property_readonly("nnz", &sp::BsrMatrix::nnz)
      .def_property_readonly("block_shape", &sp::BsrMatrix::block_shape)
      .def_property_readonly("block_size", &sp::BsrMatrix::block_size)
      .def_property_readonly("scalar_type",
                             [rz_module](const sp::BsrMatrix& a) {
                               // Looks the type up by name in the ruzu module, so callers get the
                               // same object as ruzu.float32 and can use it as a key in the type
                               // tables of this module.
                               return rz_module.attr(a.scalar_type().name.c_str());
                             })
      .def_property_readonly(
          "device", [](const sp::BsrMatrix& a) -> const rz::Device& { return a.device(); },
          py::return_value_policy::reference)
      .def_property_readonly("offsets", &sp::BsrMatrix::offsets)
      .def_property_readonly("row_counts",
                             [](const sp::BsrMatrix& a) -> py::object {
                               // Absent row counts show up as None, which read_matrix turns back
                               // into a null pointer.
                               if (!a.row_counts()) return py::none();
                               return py::cast(*a.row_counts());
                             })
      .def_property_readonly("columns", &sp::BsrMatrix::columns)
      .def_property_readonly("scalar_values", &sp::BsrMatrix::scalar_values)
      .def("status_sync", &sp::BsrMatrix::status_sync)
      .def("_ensure_fits", &sp::BsrMatrix::ensure_fits, py::arg("nnz"))
      .def("__mul__", scaled, py::is_operator())
      .def("__rmul__", scaled, py::is_operator());
  // Unlike the underscored functions of this module, which accept any object with the right
  // members, this one needs real BsrMatrix objects on both sides.
  m.def(
      "bsr_set_transpose",
      [](sp::BsrMatrix& dest, const py::object& src, const py::object& topology) {
        double scale = 1.0;
        py::object matrix = src;
        // Unwraps a product into its matrix and factor; a bare matrix keeps the factor 1.0. Only
        // one level is removed, which is enough because products cannot be nested by
        // multiplication.
        if (py::isinstance<Scaled>(src)) {
          scale = src.cast<const Scaled&>().scale;
          matrix = src.cast<const Scaled&>().matrix;
        }
        std::optional<std::string> policy;
        // An empty policy tells the native code that none was named; other values are passed on as
        // their text.
        if (!topology.is_none()) policy = py::str(topology).cast<std::string>();
        sp::bsr_set_transpose(dest, matrix.cast<const sp::BsrMatrix&>(), scale, policy);
      },
      py::arg("dest"), py::arg("src"), py::arg("topology") = py::none(),
      "Writes the (scaled) transpose of `src` into `dest` under the compact, masked or padded\n"
      "topology policy.");
}

}  // namespace

PYBIND11_MODULE(sparse, m) {
  m.doc() = "Native paths of block-sparse-row matrices.";
  const py::module_ rz_module = py::module_::import("ruzu");
  m.attr("rz") = rz_module;
  py::module_::import("ruzu._src.utils");
  bind_matrix(m, rz_module);
  m.attr("BSR_STATUS_SUCCESS") = sp::BSR_STATUS_SUCCESS;
  m.attr("BSR_STATUS_ROW_CAPACITY_EXCEEDED") = sp::BSR_STATUS_ROW_CAPACITY_EXCEEDED;
  // The two status codes are published a second time with a leading underscore, and both spellings
  // carry the same value.
  m.attr("_BSR_STATUS_SUCCESS") = sp::BSR_STATUS_SUCCESS;
  m.attr("_BSR_STATUS_ROW_CAPACITY_EXCEEDED") = sp::BSR_STATUS_ROW_CAPACITY_EXCEEDED;
  py::dict codes;
  py::dict masks;
  for (const char* name : {"float16", "bfloat16", "float32", "float64", "int8", "uint8", "int16",
                           "uint16", "int32", "uint32", "int64", "uint64"}) {
    const rz::DType* d = rz::find_dtype(name);
    // A name is skipped if either the native type table or the ruzu module lacks it, so the tables
    // hold only types known to both.
    if (d == nullptr || !py::hasattr(rz_module, name)) continue;
    const py::object type = rz_module.attr(name);
    // The native functions may have no code or mask for a type. Such a type is left out of that
    // table, so a lookup must allow for a missing key.
    if (const auto code = sp::scalar_type_code(*d)) codes[type] = *code;
    if (const auto mask = sp::zero_value_mask(*d)) masks[type] = *mask;
  }
  m.attr("_bsr_scalar_type_codes") = codes;
  m.attr("_zero_value_masks") = masks;

  // Runs native_func at once and returns its result, unless a Metal device is capturing. In that
  // case the call is recorded for replay, and the caller gets None because there is no result yet.
  m.def(
      "_bsr_host_call",
      [](const py::object& device, const py::object& native_func, const py::args& args) {
        const rz::Device& d = py::cast<const rz::Device&>(device);
        if (!d.is_metal() || !d.is_capturing()) return native_func(*args);
        // Recorded steps live for the process and re-enter the interpreter when replayed.
        auto* call = new std::pair<py::object, py::tuple>(native_func, args);
        // The lambda captures only a raw pointer. Copying or destroying it therefore touches no
        // Python reference count, which would need the interpreter lock.
        sp::host_call(d, [call] {
          // The replay may come from code that does not hold the interpreter lock, and the Python
          // call below needs it. The result of that call is dropped.
          py::gil_scoped_acquire gil;
          call->first(*call->second);
        });
        return py::object(py::none());
      },
      py::arg("device"), py::arg("native_func"));
  m.def(
      "_bsr_try_native_compress_inplace",
      [](const py::object& src, const py::object& prune, const py::object& compact) {
        Matrix matrix = read_matrix(src, true);
        const auto decline =
            sp::try_native_compress_inplace(matrix.topology, py::bool_(prune), py::bool_(compact));
        // The nonzero count is refreshed only if the native path did the work and compaction was
        // asked for; after a decline the matrix object is left as it was.
        if (!decline && py::bool_(compact)) refresh_nnz(src);
        return result_of(decline);
      },
      py::arg("src"), py::arg("prune_numerical_zeros"), py::arg("compact") = false);
  // Differs from the function above in where the values come from: the caller passes them, or None
  // for no values, and the matrix's own scalar_values are not read.
  m.def(
      "_bsr_try_native_compress_indices_inplace",
      [](const py::object& src, const py::object& values, const py::object& prune,
         const py::object& compact) {
        Matrix matrix = read_matrix(src, false);
        const auto decline = sp::try_native_compress_indices_inplace(
            matrix.topology, py::bool_(prune), optional_array(values), py::bool_(compact));
        if (!decline && py::bool_(compact)) refresh_nnz(src);
        return result_of(decline);
      },
      py::arg("src"), py::arg("values").none(true), py::arg("prune_numerical_zeros"),
      py::arg("compact") = false);
  m.def(
      "_bsr_set_from_triplets_native",
      [](const py::object& dest, const py::object& rows, const py::object& columns,
         const py::object& values, const py::object& count, int64_t nnz, uint64_t zero_value_mask,
         const py::object& masked, const py::object& summed_triplet_offsets,
         const py::object& summed_triplet_indices, const py::object& dest_offsets,
         const py::object& dest_row_counts, const py::object& dest_columns) {
        const bool is_masked = py::bool_(masked);
        // The nonzero count belongs to dest only when the new offsets are written into its own
        // offsets array. The test is Python object identity, so an equal array, or another object
        // over the same memory, does not count. Masked assembly does not refresh.
        const bool refresh = !is_masked && dest_offsets.is(dest.attr("offsets"));
        // A masked assembly with no triplets returns before dest is read any further. An unmasked
        // one goes on even with nnz 0, so the native code still gets the chance to write the
        // offsets.
        if (nnz == 0 && is_masked) return;
        Matrix matrix = read_matrix(dest, false);
        // Gathers the arguments as plain pointers, with null for None. They stay valid because the
        // caller's Python objects are held until this function returns.
        sp::TripletAssembly a;
        a.rows = optional_array(rows);
        a.columns = optional_array(columns);
        a.values = optional_array(values);
        a.count = optional_array(count);
        a.nnz = nnz;
        a.zero_value_mask = zero_value_mask;
        a.masked = is_masked;
        a.summed_triplet_offsets = optional_array(summed_triplet_offsets);
        a.summed_triplet_indices = optional_array(summed_triplet_indices);
        a.dest_offsets = optional_array(dest_offsets);
        a.dest_row_counts = optional_array(dest_row_counts);
        a.dest_columns = optional_array(dest_columns);
        sp::set_from_triplets_native(matrix.topology, a);
        // Comes after the native assembly because the refresh concerns the offsets that it has
        // just written.
        if (refresh) refresh_nnz(dest);
      },
      py::arg("dest"), py::arg("rows"), py::arg("columns"), py::arg("values").none(true),
      py::arg("count").none(true), py::arg("nnz"), py::arg("zero_value_mask"), py::arg("masked"),
      py::arg("summed_triplet_offsets").none(true), py::arg("summed_triplet_indices").none(true),
      py::arg("dest_offsets"), py::arg("dest_row_counts").none(true), py::arg("dest_columns"));
  m.def(
      "_bsr_transpose_topology",
      [](const py::object& src, const py::object& t_offsets, const py::object& t_row_counts,
         const py::object& t_columns, const py::object& block_map, const py::object& status) {
        // Read without values, since only the structure is transposed. The block_map and the two
        // transposed index arrays are required, while t_row_counts and status may be None.
        Matrix matrix = read_matrix(src, false);
        sp::transpose_topology(matrix.topology, py::cast<const rz::array_base&>(t_offsets),
                               optional_array(t_row_counts),
                               py::cast<const rz::array_base&>(t_columns),
                               py::cast<const rz::array_base&>(block_map), optional_array(status));
      },
      py::arg("src"), py::arg("t_offsets"), py::arg("t_row_counts").none(true),
      py::arg("t_columns"), py::arg("block_map"), py::arg("status") = py::none(),
      "The topology of the transpose of `src`: compact without transposed row counts, padded\n"
      "into the existing row slots with them (rows that do not fit raise the status word).");
}
