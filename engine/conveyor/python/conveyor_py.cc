// yarvel_conveyor: roller directions and belt-path sampling for the engine's conveyor forces.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>

#include "conveyor/path_sampling.h"
#include "conveyor/roller_orientation.h"

namespace py = pybind11;
namespace cv = yarvel::engine::conveyor;

namespace {

using Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

// The first N columns of each row of a two-dimensional array; `required` rows need them all.
template <size_t N>
std::vector<std::array<double, N>> rows(const py::handle& value, const char* what, bool required) {
  // numpy does the conversion, so nested lists and other numeric types are accepted, and its own
  // exceptions pass through to the caller. The result is contiguous float64 in row order.
  const Array a = Array::ensure(py::module_::import("numpy").attr("asarray")(value, "float64"));
  // A plain empty list has one dimension and is refused here; an array of shape (0, 3) passes.
  if (!a || a.ndim() != 2) throw py::value_error(std::string(what) + " must be a two-dimensional array");
  const auto n = size_t(a.shape(0)), cols = size_t(a.shape(1));
  // Without `required`, too few columns are tolerated for zero or one row, because orient_rollers
  // reads no centre in that case.
  if (cols < N && (required || n >= 2))
    throw py::value_error(std::string(what) + " needs " + std::to_string(N) + " columns");
  // Rows start as zeros, so columns missing from a tolerated narrow array read as 0; columns past
  // N are ignored.
  std::vector<std::array<double, N>> out(n, std::array<double, N>{});
  for (size_t i = 0; i < n; ++i)
    for (size_t c = 0; c < std::min(N, cols); ++c) out[i][c] = a.at(i, c);
  return out;
}

cv::Vec2 pair_of(const py::handle& value, const char* what) {
  const Array a = Array::ensure(py::module_::import("numpy").attr("asarray")(value, "float64"));
  // Only the element count matters, so shapes (2,), (1, 2) and (2, 1) all pass.
  if (!a || a.size() != 2) throw py::value_error(std::string(what) + " must be two numbers");
  return {a.data()[0], a.data()[1]};
}

py::array_t<double> to_array(const std::vector<cv::Vec2>& v) {
  // No rollers still give shape (0, 2), so column indexing keeps working in Python.
  py::array_t<double> out({py::ssize_t(v.size()), py::ssize_t(2)});
  // This accessor skips bounds checks; the loop stays within the shape allocated just above.
  auto w = out.mutable_unchecked<2>();
  for (size_t i = 0; i < v.size(); ++i) {
    w(i, 0) = v[i][0];
    w(i, 1) = v[i][1];
  }
  return out;
}

py::array_t<double> to_array(const cv::Vec2& v) {
  py::array_t<double> out(2);
  out.mutable_data()[0] = v[0];
  out.mutable_data()[1] = v[1];
  return out;
}

}  // namespace

PYBIND11_MODULE(yarvel_conveyor, m) {
  m.doc() = "Roller directions and belt-path sampling of roller conveyors.";
  // std::invalid_argument and std::out_of_range reach Python as ValueError and IndexError.

  m.def("orient_rollers", [](const py::object& centres, const py::object& axes, const py::object& forward) {
    // Centres may be narrow for a lone roller, but axes need both columns at any row count, since
    // a perpendicular is computed for each of them.
    const auto c = rows<3>(centres, "centres", false);
    const auto a = rows<2>(axes, "axes", true);
    return to_array(cv::orient_rollers(c, a, pair_of(forward, "forward")));
  }, py::arg("centres"), py::arg("axes"), py::arg("forward") = py::make_tuple(1.0, 0.0));

  m.def("sample_path", [](const py::object& centres, const py::object& directions, const py::object& xy,
                          double height) {
    // Both arrays must have their full width here even when empty. An empty pair of the right
    // widths gets through to sample_path and raises IndexError there.
    const auto [d, side] = cv::sample_path(rows<3>(centres, "centres", true),
                                           rows<2>(directions, "directions", true), pair_of(xy, "xy"), height);
    return py::make_tuple(to_array(d), to_array(side));
  }, py::arg("centres"), py::arg("directions"), py::arg("xy"), py::arg("height"));

  // Looked up by name at each call, as callers that replace sample_path expect.
  py::object module = m;
  // Arguments stay Python objects, height included, so a replaced sample_path receives just what
  // the caller passed.
  m.def("sample_direction", [module](const py::object& centres, const py::object& directions,
                                     const py::object& xy, const py::object& height) {
    const py::object result = module.attr("sample_path")(centres, directions, xy, height);
    // Only item 0 is read, so a replacement may return a list or another indexable object instead
    // of a tuple.
    return py::object(result[py::int_(0)]);
  }, py::arg("centres"), py::arg("directions"), py::arg("xy"), py::arg("height"));
}
