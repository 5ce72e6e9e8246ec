#include "rirura/sim/attribute_value.h"

#include <cmath>
#include <sstream>

namespace rirura {

namespace {
void flatten_into(const AttributeValue& v, std::vector<double>& out) {
  if (v.kind == AttributeValue::Kind::LIST) {
    for (const AttributeValue& item : v.items) flatten_into(item, out);
  } else {
    out.insert(out.end(), v.numbers.begin(), v.numbers.end());
  }
}

std::string number_text(double x, bool integral) {
  if (integral && std::isfinite(x)) return std::to_string(static_cast<long long>(x));
  std::ostringstream s;
  s.precision(17);
  s << x;
  std::string t = s.str();
  if (t.find_first_of(".einn") == std::string::npos) t += ".0";
  return t;
}
}  // namespace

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

bool AttributeValue::operator==(const AttributeValue& other) const {
  if (kind != other.kind) {
    // A number and a one-element list of it are different values; numbers compare by value.
    return false;
  }
  return numbers == other.numbers && text == other.text && items == other.items;
}

}  // namespace rirura
