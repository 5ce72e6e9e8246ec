// A kernel or module option's value as a declaration gives it: its kind, its value, and how the
// host language names and writes it (for messages and for the option's text form in hashes).
#pragma once

#include <cstdint>
#include <string>

namespace rz {

struct OptionValue {
  enum class Kind : uint8_t { None, Bool, Int, Float, Str, Other };
  Kind kind = Kind::None;
  bool b = false;
  int64_t i = 0;
  double f = 0.0;
  std::string s;
  std::string type_name = "NoneType";  // the value's type as the host names it
  std::string repr = "None";           // the value as the host's repr writes it
  std::string text = "None";           // the value as the host's str writes it

  static OptionValue none() { return {}; }
  static OptionValue boolean(bool value) {
    const std::string t = value ? "True" : "False";
    return {Kind::Bool, value, 0, 0.0, {}, "bool", t, t};
  }
  static OptionValue integer(int64_t value) {
    const std::string t = std::to_string(value);
    return {Kind::Int, false, value, 0.0, {}, "int", t, t};
  }
  static OptionValue string(const std::string& value) {
    return {Kind::Str, false, 0, 0.0, value, "str", "'" + value + "'", value};
  }
  // Any other value (a float, a tuple, a list, ...), described by the host.
  static OptionValue other(Kind kind, std::string type_name, std::string repr, std::string text) {
    OptionValue v;
    v.kind = kind;
    v.type_name = std::move(type_name);
    v.repr = std::move(repr);
    v.text = std::move(text);
    return v;
  }

  bool is_none() const { return kind == Kind::None; }
  // The host's truthiness of the value.
  bool truthy() const {
    switch (kind) {
      case Kind::None:
        return false;
      case Kind::Bool:
        return b;
      case Kind::Int:
        return i != 0;
      case Kind::Float:
        return f != 0.0;
      case Kind::Str:
        return !s.empty();
      case Kind::Other:
        return true;
    }
    return true;
  }
};

}  // namespace rz
