#pragma once
// JSON text byte-identical to the interpreter's json.dumps with the given options, for JSON
// behind a digest or shared with other installations.

#include <nlohmann/json.hpp>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace yarvel::engine::common {

struct DumpOptions {
  bool sort_keys = false;
  bool ensure_ascii = true;
  bool allow_nan = true;
  // Writes the two forms a YAML 1.1 reader gets wrong its way: an exponent gains a fraction point
  // ("1.0e-05"), and characters past U+FFFF stay as UTF-8 instead of a surrogate pair.
  bool yaml_safe = false;
};

// A not-a-number or infinite real with allow_nan false (the interpreter's ValueError).
class JsonValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The interpreter's repr() of a double: shortest round trip, "1e-05", "1e+16", "1.0"; "nan",
// "inf", "-inf".
std::string python_float_repr(double value);

// str() of a JSON value: text unchanged, None, True/False, numbers as the interpreter writes them.
template <class Json>
std::string python_str(const Json& value) {
  if (value.is_string()) return value.template get<std::string>();
  if (value.is_boolean()) return value.template get<bool>() ? "True" : "False";
  if (value.is_null()) return "None";
  if (value.is_number_float()) return python_float_repr(value.template get<double>());
  return value.dump();
}

// An integer with "," between groups of three digits, as the interpreter's "{:,}" writes it.
std::string python_grouped(std::int64_t value);

std::string python_dumps(const nlohmann::ordered_json& value, const DumpOptions& options);
std::string python_dumps(const nlohmann::json& value, const DumpOptions& options);

}  // namespace yarvel::engine::common
