/*
 * Two recursive templates mirror each other: one walks a Python value by isinstance tests and
 * builds a JSON tree, the other switches on the tree's type tag and builds Python objects. A third
 * entry point checks that the outermost value is a dict before handing it to the first. A round
 * trip isn't exact: a tuple returns as a list, and a dict key that isn't text returns as its
 * str().
 */
#pragma once
// Conversion between Python values and nlohmann::json at the engine modules' bindings.

#include <pybind11/pybind11.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace yarvel::engine::common {

// A JSON-shaped Python value as nlohmann::json or nlohmann::ordered_json (None, bool, int, float, str, bytes, dict, list, tuple).
template <class Json = nlohmann::json>
Json to_json(const pybind11::handle& value) {
  namespace py = pybind11;
  if (value.is_none()) return nullptr;
  // Python's bool is a subclass of int, so this test must come before the int one; otherwise True
  // would be stored as the number 1.
  if (py::isinstance<py::bool_>(value)) return value.cast<bool>();
  if (py::isinstance<py::int_>(value)) {
    // Signed is tried first, so an int takes the unsigned form only from 2**63 up to 2**64 - 1.
    // Outside both ranges the second cast throws cast_error to the caller.
    try {
      return value.cast<long long>();
    } catch (const py::cast_error&) {
      return value.cast<unsigned long long>();
    }
  }
  if (py::isinstance<py::float_>(value)) return value.cast<double>();
  if (py::isinstance<py::str>(value)) return value.cast<std::string>();
  if (py::isinstance<py::dict>(value)) {
    Json out = Json::object();
    // Keys go through str(), so 1 and "1" land on the same key and the later item wins.
    for (const auto& [key, item] : value.cast<py::dict>())
      out[py::str(key).cast<std::string>()] = to_json<Json>(item);
    return out;
  }
  if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(to_json<Json>(item));
    return out;
  }
  if (py::isinstance<py::bytes>(value)) {
    const std::string bytes = value.cast<std::string>();
    return Json::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }
  throw py::type_error(std::string("a JSON value was expected, not ") +
                       py::str(py::type::of(value).attr("__name__")).cast<std::string>());
}

template <class Json>
pybind11::object to_python(const Json& value) {
  namespace py = pybind11;
  switch (value.type()) {
    case Json::value_t::null:
      return py::none();
    case Json::value_t::boolean:
      return py::bool_(value.template get<bool>());
    case Json::value_t::number_integer:
      return py::int_(value.template get<long long>());
    case Json::value_t::number_unsigned:
      return py::int_(value.template get<unsigned long long>());
    case Json::value_t::number_float:
      return py::float_(value.template get<double>());
    case Json::value_t::string:
      return py::str(value.template get_ref<const std::string&>());
    case Json::value_t::array: {
      py::list out;
      for (const auto& item : value) out.append(to_python(item));
      return out;
    }
    case Json::value_t::object: {
      py::dict out;
      for (auto it = value.begin(); it != value.end(); ++it) out[py::str(it.key())] = to_python(*it);
      return out;
    }
    case Json::value_t::binary: {
      const auto& bytes = value.get_binary();
      return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    // A discarded value, nlohmann's mark for failed parsing, becomes None.
    default:
      return py::none();
  }
}

// A mapping argument; anything else is refused the way the interpreter refuses a non-mapping.
template <class Json = nlohmann::json>
Json mapping_argument(const pybind11::object& value) {
  namespace py = pybind11;
  // Tested before the conversion, since to_json would accept a list or a number too.
  if (!py::isinstance<py::dict>(value))
    throw py::type_error(std::string("a mapping was expected, not ") +
                         py::str(py::type::of(value).attr("__name__")).cast<std::string>());
  return to_json<Json>(value);
}

}  // namespace yarvel::engine::common
