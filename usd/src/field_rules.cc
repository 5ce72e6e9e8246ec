/*
 * Checks metadata fields and a few kinds of name against fixed rules. A static table maps a field
 * name to the places where it may stand, as bit flags, and to the kind of value it takes.
 * metadata_rule() looks a name up, placement_error() turns a wrong place into a message, and
 * value_has_kind() tests a value against a kind, which kind_text() can put into words. The
 * remaining functions check variant names, type names and display units. Nothing here changes
 * after the tables are built on first use.
 */
#include "field_rules.h"

#include <cctype>
#include <map>
#include <set>

namespace usd::rules {

namespace {

// Places are bits, so a rule can allow several at once and a test is a single mask.
constexpr unsigned kProperty = kAttribute | kRelationship;
constexpr unsigned kAnywhere = kLayer | kPrim | kProperty;

const std::map<std::string, Rule>& table() {
  // Built on the first call and kept until the program ends, which lets metadata_rule() hand out
  // pointers into it.
  static const std::map<std::string, Rule> t = {
      {"defaultPrim", {kLayer, Kind::Token}},
      {"upAxis", {kLayer, Kind::Token}},
      {"metersPerUnit", {kLayer, Kind::Double}},
      {"kilogramsPerUnit", {kLayer, Kind::Double}},
      {"startTimeCode", {kLayer, Kind::Double}},
      {"endTimeCode", {kLayer, Kind::Double}},
      {"timeCodesPerSecond", {kLayer, Kind::Double}},
      {"framesPerSecond", {kLayer, Kind::Double}},
      {"framePrecision", {kLayer, Kind::Int}},
      {"startFrame", {kLayer, Kind::Double}},
      {"endFrame", {kLayer, Kind::Double}},
      {"customLayerData", {kLayer, Kind::Dictionary}},
      {"colorConfiguration", {kLayer, Kind::Asset}},
      {"colorManagementSystem", {kLayer, Kind::Token}},
      {"expressionVariables", {kLayer, Kind::Dictionary}},
      {"owner", {kLayer, Kind::String}},
      {"sessionOwner", {kLayer, Kind::String}},
      {"active", {kPrim, Kind::Bool}},
      {"instanceable", {kPrim, Kind::Bool}},
      {"kind", {kPrim, Kind::Token}},
      {"clips", {kPrim, Kind::Dictionary}},
      {"hidden", {kPrim | kProperty, Kind::Bool}},
      {"displayName", {kPrim | kProperty, Kind::String}},
      {"customData", {kPrim | kProperty, Kind::Dictionary}},
      {"assetInfo", {kPrim | kProperty, Kind::Dictionary}},
      {"symmetricPeer", {kPrim | kProperty, Kind::String}},
      {"symmetryArguments", {kPrim | kProperty, Kind::Dictionary}},
      {"displayGroup", {kProperty, Kind::String}},
      {"interpolation", {kAttribute, Kind::Token}},
      {"elementSize", {kAttribute, Kind::Int}},
      {"connectability", {kAttribute, Kind::Token}},
      {"renderType", {kAttribute, Kind::Token}},
      {"allowedTokens", {kAttribute, Kind::TokenArray}},
      {"colorSpace", {kPrim | kAttribute, Kind::Token}},
      {"noLoadHint", {kRelationship, Kind::Bool}},
      {"bindMaterialAs", {kRelationship, Kind::Token}},
      {"doc", {kAnywhere, Kind::String}},
      {"documentation", {kAnywhere, Kind::String}},
      {"comment", {kAnywhere, Kind::String}},
      {"prefix", {kAnywhere, Kind::String}},
      {"suffix", {kAnywhere, Kind::String}},
      {"sdrMetadata", {kAnywhere, Kind::Dictionary}},
      {"prefixSubstitutions", {kAnywhere, Kind::Dictionary}},
      {"suffixSubstitutions", {kAnywhere, Kind::Dictionary}}};
  return t;
}

}  // namespace

// Returns null for a name without a rule. That means unknown, not forbidden, and placement_error()
// treats it so.
const Rule* metadata_rule(const std::string& key) {
  auto it = table().find(key);
  return it == table().end() ? nullptr : &it->second;
}

unsigned place_of(SpecType type) {
  switch (type) {
    case SpecType::PseudoRoot:
      return kLayer;
    case SpecType::Attribute:
      return kAttribute;
    case SpecType::Relationship:
      return kRelationship;
    // Spec types not named above follow the rules for prims.
    default:
      return kPrim;
  }
}

// Returns an empty string when there is nothing to object to. Expects a single place bit: "kind"
// with kAttribute gives "'kind' is not allowed on an attribute".
std::string placement_error(const std::string& key, unsigned place) {
  const Rule* r = metadata_rule(key);
  if (!r || (r->places & place)) return "";
  // For layer-only fields the message names the right place instead of the wrong one.
  if (r->places == kLayer) return "'" + key + "' is only allowed in the layer's metadata";
  const char* where = place == kLayer       ? "in the layer's metadata"
                      : place == kPrim      ? "on a prim"
                      : place == kAttribute ? "on an attribute"
                                            : "on a relationship";
  return "'" + key + "' is not allowed " + where;
}

const char* kind_text(Kind kind) {
  switch (kind) {
    case Kind::Bool:
      return "true or false";
    case Kind::String:
      return "a quoted string";
    case Kind::Token:
      return "a token";
    case Kind::Double:
      return "a number";
    case Kind::Int:
      return "an integer";
    case Kind::Dictionary:
      return "a dictionary";
    case Kind::Asset:
      return "an asset path";
    case Kind::TokenArray:
      return "a list of tokens";
  }
  return "a value";
}

bool value_has_kind(const Value& v, Kind kind) {
  // Dictionaries are tested first because they are not typed data and would fail the null check
  // below.
  if (kind == Kind::Dictionary) return v.dictionary() != nullptr;
  const TypedData* d = v.typed_data();
  if (!d) return false;
  Scalar s = d->type->scalar;
  bool text = s == Scalar::String || s == Scalar::Token;
  // Must come before the next test, which rejects arrays.
  if (kind == Kind::TokenArray) return d->is_array && text;
  if (d->is_array || d->type->components != 1) return false;
  switch (kind) {
    case Kind::Bool: {
      const auto* ints = std::get_if<std::vector<int64_t>>(&d->data);
      // A bool is held as an integer here, so the number is checked too: 2 is refused.
      return s == Scalar::Bool && ints && ints->size() == 1 && (*ints)[0] >= 0 && (*ints)[0] <= 1;
    }
    case Kind::String:
      return s == Scalar::String;
    case Kind::Token:
      // Accepts a string as well as a token, while Kind::String accepts a string only.
      return text;
    case Kind::Asset:
      return s == Scalar::Asset;
    case Kind::Double:
      // Integers pass too, so 24 is fine for framesPerSecond.
      return !text && s != Scalar::Asset && s != Scalar::Bool;
    case Kind::Int:
      return s == Scalar::Int || s == Scalar::UInt || s == Scalar::Int64 || s == Scalar::UInt64 ||
             s == Scalar::UChar;
    default:
      return false;
  }
}

bool is_valid_variant_name(std::string_view s) {
  // An empty name is accepted.
  if (s.empty()) return true;
  // The size test stops a lone backtick from counting as both ends; it then fails in the loop.
  if (s.size() > 1 && s.front() == '`' && s.back() == '`') return true;  // an expression
  // One leading dot is allowed: ".a" passes and "a.b" does not.
  size_t start = s[0] == '.' ? 1 : 0;
  for (size_t i = start; i < s.size(); ++i) {
    // isalnum() is undefined for negative values, which bytes of UTF-8 text can be where char is
    // signed. Such bytes are accepted below without being decoded.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!(std::isalnum(c) || c == '_' || c == '|' || c == '-' || c >= 0x80)) return false;
  }
  return true;
}

bool is_valid_type_name(std::string_view name) {
  // Removes one array suffix at most: "float[][]" keeps a "[]", and a bare "[]" is left whole.
  if (name.size() > 2 && name.substr(name.size() - 2) == "[]") name.remove_suffix(2);
  std::string flat(name);  // "A::B" reads as one name, like "a:b"
  // Each pass drops one colon and searches again from the start, so "A:::B" also ends as "A:B".
  for (size_t at; (at = flat.find("::")) != std::string::npos;) flat.erase(at, 1);
  return Path::is_valid_namespaced_identifier(flat);
}

// The match is exact, including case: "lightYear" is a unit, "lightyear" is not.
bool is_display_unit(const std::string& unit) {
  static const std::set<std::string> units = {
      "mm",     "cm",        "decimeter",  "m",         "km",      "inch",           "foot",
      "yard",   "mile",      "radians",    "degrees",   "gram",    "kilogram",       "second",
      "minute", "hour",      "newton",     "joule",     "watt",    "kelvin",         "celsius",
      "lumen",  "nanometer", "micrometer", "lightYear", "percent", "meterPerSecond", "newtonMeter"};
  return units.count(unit) != 0;
}

}  // namespace usd::rules
