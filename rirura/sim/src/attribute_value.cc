/*
 * Flattens, prints, tests and compares dynamically typed attribute values, following Python's
 * conventions for text and truth. Lists are handled by recursion, while numbers and components
 * share one vector of doubles.
 */
#include "rirura/sim/attribute_value.h"

#include <charconv>
#include <cmath>

namespace rirura {

namespace {
// Walks nested lists depth-first, so [[1, 2], 3] gives 1, 2, 3 and the nesting is lost.
void flatten_into(const AttributeValue& v, std::vector<double>& out) {
  if (v.kind == AttributeValue::Kind::LIST) {
    for (const AttributeValue& item : v.items) flatten_into(item, out);
  } else {
    out.insert(out.end(), v.numbers.begin(), v.numbers.end());
  }
}

// An integral 3 prints as "3" and a non-integral one as "3.0"; infinities and NaN take the float
// path because they have no integer form.
std::string number_text(double x, bool integral) {
  if (integral && std::isfinite(x)) return std::to_string(static_cast<long long>(x));
  return python_float_text(x);
}
}  // namespace

std::string python_float_text(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  // Python switches to exponent form from 1e16 on and below 1e-4.
  const double magnitude = std::fabs(x);
  char buffer[64];
  // Zero is excluded, since it is below 1e-4 but prints as "0.0". Very large and very small values
  // leave the fixed form here, which keeps its text well within the buffer.
  const bool scientific = magnitude != 0.0 && (magnitude >= 1e16 || magnitude < 1e-4);
  const auto result =
      std::to_chars(buffer, buffer + sizeof(buffer), x,
                    scientific ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buffer, result.ptr);
  if (scientific) {
    // "1e+20" as Python writes it: a two-digit exponent at least.
    const size_t e = text.find('e');
    std::string exponent = text.substr(e + 2);
    if (exponent.size() < 2) exponent = "0" + exponent;
    return text.substr(0, e + 2) + exponent;
  }
  // The shortest fixed form of 2.0 is "2"; the suffix keeps it recognisable as a float.
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

std::vector<double> AttributeValue::flatten() const {
  std::vector<double> out;
  flatten_into(*this, out);
  return out;
}

std::string AttributeValue::repr() const {
  switch (kind) {
    case Kind::NONE:
      return "None";
    case Kind::NUMBER:
      return number_text(numbers[0], integral);
    case Kind::TEXT:
      return "'" + text + "'";
    case Kind::COMPONENTS: {
      std::string out = "[";
      for (size_t i = 0; i < numbers.size(); ++i) {
        // Components always print as floats, so 1 and 2 give [1.0, 2.0].
        out += (i ? ", " : "") + number_text(numbers[i], false);
      }
      return out + "]";
    }
    case Kind::LIST: {
      std::string out = "[";
      for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i].repr();
      return out + "]";
    }
  }
  return "";
}

bool AttributeValue::truthy() const {
  switch (kind) {
    case Kind::NONE:
      return false;
    case Kind::NUMBER:
      return numbers.at(0) != 0.0;
    case Kind::TEXT:
      return !text.empty();
    case Kind::COMPONENTS:
      // Tests the length, not the values: a single zero component is true, whereas the number 0 is
      // false.
      return !numbers.empty();
    case Kind::LIST:
      return !items.empty();
  }
  return false;
}

bool AttributeValue::operator==(const AttributeValue& other) const {
  if (kind != other.kind) {
    // A number and a one-element list of it are different values; numbers compare by value.
    return false;
  }
  // The integral flag is not compared, so the number 1 equals 1.0 although their texts differ. A
  // NaN makes two values unequal.
  return numbers == other.numbers && text == other.text && items == other.items;
}

}  // namespace rirura
