// A dynamically typed value of a custom attribute, stored as the caller gave it: null, a number,
// the components of a kernel value (vector, matrix, quaternion, transform), a text, or a list of
// values. Conversion to the attribute's element type happens only when its array is built.
#pragma once

#include <string>
#include <vector>

namespace rirura {

// A float as Python's repr writes it: shortest round trip, "1.0", "nan", "inf", "1e+20".
std::string python_float_text(double value);
// Integers as a Python list prints them: "[3, 4, 5]".
template <class Int>
std::string python_int_list_text(const std::vector<Int>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + std::to_string(values[i]);
  return out + "]";
}

struct AttributeValue {
  enum class Kind { NONE, NUMBER, COMPONENTS, TEXT, LIST };

  Kind kind = Kind::NONE;
  bool integral = false;              // a NUMBER given as an integer or truth value
  std::vector<double> numbers;        // NUMBER: one entry; COMPONENTS: the components in order
  std::string text;                   // TEXT
  std::vector<AttributeValue> items;  // LIST

  static AttributeValue none() { return {}; }
  static AttributeValue number(double value, bool is_integral = false) {
    AttributeValue v;
    v.kind = Kind::NUMBER;
    v.integral = is_integral;
    v.numbers = {value};
    return v;
  }
  static AttributeValue components(std::vector<double> values) {
    AttributeValue v;
    v.kind = Kind::COMPONENTS;
    v.numbers = std::move(values);
    return v;
  }
  static AttributeValue of_text(std::string value) {
    AttributeValue v;
    v.kind = Kind::TEXT;
    v.text = std::move(value);
    return v;
  }
  static AttributeValue list(std::vector<AttributeValue> values) {
    AttributeValue v;
    v.kind = Kind::LIST;
    v.items = std::move(values);
    return v;
  }

  bool is_none() const { return kind == Kind::NONE; }
  bool is_sequence() const { return kind == Kind::LIST; }
  // The interpreter's truth of the value: null, zero, empty texts and lists are false.
  bool truthy() const;
  // The scalar components of the value, lists flattened in order (empty for null and texts).
  std::vector<double> flatten() const;
  // The text form used in messages ("None", "1.5", "[1, 2]", "'a'").
  std::string repr() const;

  bool operator==(const AttributeValue& other) const;
};

}  // namespace rirura
