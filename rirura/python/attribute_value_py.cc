#include "attribute_value_py.h"

#include <pybind11/stl.h>

namespace py = pybind11;

namespace rirura {

AttributeValue value_from_python(const py::handle& v) {
  if (v.is_none()) return AttributeValue::none();
  if (py::isinstance<py::bool_>(v)) return AttributeValue::number(v.cast<bool>() ? 1 : 0, true);
  if (py::isinstance<py::int_>(v)) return AttributeValue::number(v.cast<double>(), true);
  if (py::isinstance<py::float_>(v)) return AttributeValue::number(v.cast<double>());
  if (py::isinstance<py::str>(v)) return AttributeValue::of_text(v.cast<std::string>());
  if (py::isinstance<py::list>(v) || py::isinstance<py::tuple>(v)) {
    std::vector<AttributeValue> items;
    for (const py::handle item : v) items.push_back(value_from_python(item));
    return AttributeValue::list(std::move(items));
  }
  const py::module_ np = py::module_::import("numpy");
  if (py::isinstance(v, np.attr("integer"))) return AttributeValue::number(v.cast<double>(), true);
  if (py::isinstance(v, np.attr("floating"))) return AttributeValue::number(v.cast<double>());
  if (py::isinstance(v, np.attr("ndarray"))) {
    if (v.attr("ndim").cast<int>() == 0) return value_from_python(v.attr("item")());
    return value_from_python(v.attr("tolist")());
  }
  // Kernel value types and anything else NumPy reads as numbers.
  const py::object flat =
      np.attr("asarray")(v, py::arg("dtype") = np.attr("float64")).attr("ravel")();
  return AttributeValue::components(flat.cast<std::vector<double>>());
}

py::object value_to_python(const AttributeValue& v) {
  switch (v.kind) {
    case AttributeValue::Kind::NONE:
      return py::none();
    case AttributeValue::Kind::NUMBER:
      return v.integral ? py::object(py::int_(static_cast<long long>(v.numbers[0])))
                        : py::object(py::float_(v.numbers[0]));
    case AttributeValue::Kind::TEXT:
      return py::str(v.text);
    case AttributeValue::Kind::COMPONENTS:
      return py::cast(v.numbers);
    case AttributeValue::Kind::LIST: {
      py::list out;
      for (const AttributeValue& item : v.items) out.append(value_to_python(item));
      return out;
    }
  }
  return py::none();
}

}  // namespace rirura
