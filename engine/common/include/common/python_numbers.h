// The interpreter's int() and float() over JSON values, with its refusals: a text that is no
// number is a NumberValueError (ValueError), null, lists and objects a NumberTypeError
// (TypeError). int() truncates a real toward zero.
#pragma once

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace yarvel::engine::common {

// NumberValueError and NumberTypeError are siblings under std::invalid_argument: a handler for one
// doesn't catch the other, while a handler for the base catches both.
class NumberValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};
class NumberTypeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

namespace detail {

inline std::string python_type_name(const nlohmann::ordered_json& v) {
  switch (v.type()) {
    case nlohmann::ordered_json::value_t::null: return "NoneType";
    case nlohmann::ordered_json::value_t::array: return "list";
    case nlohmann::ordered_json::value_t::object: return "dict";
    case nlohmann::ordered_json::value_t::binary: return "bytes";
    default: return v.type_name();
  }
}

// Blank text gives an empty string. For "  42\n" the first kept index is 2 and the last is 3, so
// the length is 3 - 2 + 1 = 2.
inline std::string stripped(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\n\r\f\v") - first + 1);
}

}  // namespace detail

template <class Json>
int64_t python_int(const Json& v) {
  if (v.is_boolean()) return v.template get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.template get<int64_t>();
  if (v.is_number_unsigned()) return int64_t(v.template get<uint64_t>());
  if (v.is_number_float()) {
    const double d = v.template get<double>();
    // NaN and infinities are refused before the cast, as converting them to an integer is
    // undefined behaviour in C++. A finite -2.7 becomes -2.
    if (std::isnan(d)) throw NumberValueError("cannot convert float NaN to integer");
    if (std::isinf(d)) throw NumberValueError("cannot convert float infinity to integer");
    return int64_t(std::trunc(d));
  }
  if (v.is_string()) {
    const std::string text = v.template get<std::string>();
    const std::string s = detail::stripped(text);
    size_t used = 0;
    try {
      // stoll stops at the first character it can't use, so `used` has to reach the end: "12abc"
      // stops at 2 of 5 and "1.5" at 1 of 3, and both are refused. An exception from stoll is
      // swallowed and ends in the same error, which quotes the text unstripped.
      const long long i = std::stoll(s, &used, 10);
      if (!s.empty() && used == s.size() && s.find_first_of("xX") == std::string::npos) return i;
    } catch (const std::exception&) {
    }
    throw NumberValueError("invalid literal for int() with base 10: '" + text + "'");
  }
  throw NumberTypeError(
      "int() argument must be a string, a bytes-like object or a real number, not '" +
      detail::python_type_name(nlohmann::ordered_json(v)) + "'");
}

template <class Json>
double python_float(const Json& v) {
  if (v.is_boolean()) return v.template get<bool>() ? 1.0 : 0.0;
  // Covers integers as well as reals; NaN and infinities pass through, unlike in python_int.
  if (v.is_number()) return v.template get<double>();
  if (v.is_string()) {
    const std::string text = v.template get<std::string>();
    const std::string s = detail::stripped(text);
    size_t used = 0;
    try {
      // As in python_int the whole text must be used, but "1e3" gives 1000.0 here while python_int
      // refuses it.
      const double d = std::stod(s, &used);
      if (!s.empty() && used == s.size()) return d;
    } catch (const std::exception&) {
    }
    throw NumberValueError("could not convert string to float: '" + text + "'");
  }
  throw NumberTypeError("float() argument must be a string or a real number, not '" +
                        detail::python_type_name(nlohmann::ordered_json(v)) + "'");
}

}  // namespace yarvel::engine::common
