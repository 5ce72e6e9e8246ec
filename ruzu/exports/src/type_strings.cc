/*
 * Converts type codes and default values into Python-style text. A composite code comes either
 * named, like vec3f, or templated, like vec_t<3,float32>; composite_of parses both spellings into
 * a kind, scalar, rows and columns, with_scalar turns that record back into a code, and type_str
 * renders it as an annotation. The default value printers visit a variant, and
 * format_default_value goes through type_str for types. The type lists are built once on first use
 * and then shared read-only, so callers need no setup call.
 */
#include "ruzu/exports/type_strings.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/python_text.h"
#include "ruzu/errors.h"
#include "ruzu/function.h"

namespace rz::exports {

namespace {

// Read in both directions: scalar_of_suffix goes from suffix to scalar, scalar_short_name from
// scalar to suffix. vector_types also builds its vec names from the table, so one more row adds
// three type names.
struct Suffix {
  const char* suffix;
  const char* scalar;
};
// Suffixes of the named types, in the order of the catalogue's vector kinds.
constexpr std::array<Suffix, 11> kVectorSuffixes = {{{"b", "int8"},
                                                     {"ub", "uint8"},
                                                     {"s", "int16"},
                                                     {"us", "uint16"},
                                                     {"i", "int32"},
                                                     {"ui", "uint32"},
                                                     {"l", "int64"},
                                                     {"ul", "uint64"},
                                                     {"h", "float16"},
                                                     {"f", "float32"},
                                                     {"d", "float64"}}};

// The whole suffix has to match, so "ub" gives uint8 and is not taken for "b". An unknown suffix
// gives nullopt.
std::optional<std::string> scalar_of_suffix(std::string_view suffix) {
  for (const Suffix& s : kVectorSuffixes)
    if (suffix == s.suffix) return std::string(s.scalar);
  return std::nullopt;
}

// substr clamps the length, so a string shorter than the prefix compares unequal instead of
// reading past its end.
bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The comma-separated arguments of "<name><a,b,c>".
std::optional<std::vector<std::string>> template_args(std::string_view code,
                                                      std::string_view name) {
  // The bracket must directly follow the name, which keeps "tile" from matching "tile_stack<...>".
  // The size check comes first so that the index into code stays in range. "name<>" passes and
  // yields an empty list, which is different from nullopt.
  if (!starts_with(code, name) || code.size() < name.size() + 2 || code[name.size()] != '<' ||
      code.back() != '>') {
    return std::nullopt;
  }
  // For "vec_t<3,float32>" the name has 5 characters and the code 16, so this takes 9 characters
  // from position 6: "3,float32".
  return split_type_list(code.substr(name.size() + 1, code.size() - name.size() - 2));
}

bool is_integer_literal(std::string_view s) {
  if (s.empty()) return false;
  size_t i = s[0] == '-' ? 1 : 0;
  // A lone "-" has no digits and is rejected here, since all_of would return true on the empty
  // range.
  if (i == s.size()) return false;
  return std::all_of(s.begin() + static_cast<long>(i), s.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

bool is_printable(const std::string& s) {
  // The parameter is unsigned so that bytes from 0x80 up, as in UTF-8 text, are not negative and
  // do not count as control characters.
  return std::none_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

std::string render_composite(const Composite& c,
                             const std::optional<std::string>& scalar_override) {
  // The override replaces the scalar text verbatim, without passing through type_str.
  const std::string scalar = scalar_override ? *scalar_override : type_str(c.scalar);
  // Dimensions go through type_str as well, so "3" becomes Literal[3] and vec_t<3,float32> reads
  // Vector[float32, Literal[3]].
  if (c.hint == "Vector") return "Vector[" + scalar + ", " + type_str(c.rows) + "]";
  if (c.hint == "Quaternion") return "Quaternion[" + scalar + "]";
  if (c.hint == "Matrix")
    return "Matrix[" + scalar + ", " + type_str(c.rows) + ", " + type_str(c.cols) + "]";
  if (c.hint == "Transformation") return "Transformation[" + scalar + "]";
  throw WrongType("Invalid vector or matrix dimensions");
}

}  // namespace

// Splits at commas outside angle brackets, so "vec_t<3,float32>, int32" gives two items.
// Surrounding blanks are trimmed and empty items dropped: "a,,b" gives two items and an empty list
// gives none.
std::vector<std::string> split_type_list(std::string_view list) {
  std::vector<std::string> out;
  int depth = 0;
  size_t start = 0;
  // The index runs one past the last character so that the final item, which has no comma after
  // it, is also emitted. The end test precedes the reads of list[i] for the same reason.
  for (size_t i = 0; i <= list.size(); ++i) {
    if (i == list.size() || (list[i] == ',' && depth == 0)) {
      std::string_view item = list.substr(start, i - start);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t' || item.back() == '\r'))
        item.remove_suffix(1);
      if (!item.empty()) out.emplace_back(item);
      start = i + 1;
    } else if (list[i] == '<') {
      ++depth;
    } else if (list[i] == '>') {
      --depth;
    }
  }
  return out;
}

// The local static is filled on the first call and lives until program exit, so the returned
// reference can be kept. The same holds for the other type lists.
const std::vector<std::string>& int_types() {
  static const std::vector<std::string> kTypes = template_scalars("Int");
  return kTypes;
}

const std::vector<std::string>& float_types() {
  static const std::vector<std::string> kTypes = template_scalars("Float");
  return kTypes;
}

const std::vector<std::string>& scalar_types() {
  static const std::vector<std::string> kTypes = template_scalars("Scalar");
  return kTypes;
}

const std::vector<std::string>& vector_types() {
  // Holds 54 names: 11 suffixes times 3 lengths, plus 7 kinds times 3 floating-point suffixes. The
  // initializer must not call composite_of or is_vector_type, because they would re-enter this
  // static while it is being built.
  static const std::vector<std::string> kTypes = [] {
    std::vector<std::string> all;
    for (const Suffix& s : kVectorSuffixes)
      for (const char* length : {"2", "3", "4"})
        all.push_back(std::string("vec") + length + s.suffix);
    for (const char* kind :
         {"mat22", "mat33", "mat44", "quat", "transform", "spatial_vector", "spatial_matrix"})
      for (const char* suffix : {"h", "f", "d"}) all.push_back(std::string(kind) + suffix);
    return all;
  }();
  return kTypes;
}

bool is_vector_type(std::string_view code) {
  const auto& all = vector_types();
  return std::find(all.begin(), all.end(), code) != all.end();
}

bool is_scalar_type(std::string_view code) {
  const auto& all = scalar_types();
  // bool is accepted separately from the list, whatever the list contains.
  return code == "bool" || std::find(all.begin(), all.end(), code) != all.end();
}

std::string scalar_short_name(std::string_view code) {
  // bfloat16 has a short name but no row in the suffix table, so no named vector type is built for
  // it. A scalar found in neither place gives an empty string.
  if (code == "bfloat16") return "bf";
  for (const Suffix& s : kVectorSuffixes)
    if (code == s.scalar) return s.suffix;
  return {};
}

// The templated spellings are tried first and need the exact argument count. The scalar comes last
// in them: mat_t<3,4,float32> gives rows 3, cols 4, scalar float32. Dimensions that a kind does
// not have stay empty.
std::optional<Composite> composite_of(std::string_view code) {
  if (auto a = template_args(code, "vec_t"); a && a->size() == 2)
    return Composite{"Vector", (*a)[1], (*a)[0], ""};
  if (auto a = template_args(code, "mat_t"); a && a->size() == 3)
    return Composite{"Matrix", (*a)[2], (*a)[0], (*a)[1]};
  if (auto a = template_args(code, "quat_t"); a && a->size() == 1)
    return Composite{"Quaternion", (*a)[0], "4", ""};
  if (auto a = template_args(code, "transform_t"); a && a->size() == 1)
    return Composite{"Transformation", (*a)[0], "", ""};
  // Limits the prefix table to catalogue names. Without it "mat22i" would be accepted, since its
  // prefix and its suffix are both known.
  if (!is_vector_type(code)) return std::nullopt;
  struct Named {
    const char* prefix;
    const char* hint;
    const char* rows;
    const char* cols;
  };
  // Longer prefixes first: "spatial_vector" before "vec".
  static constexpr std::array<Named, 10> kNamed = {{{"spatial_vector", "Vector", "6", ""},
                                                    {"spatial_matrix", "Matrix", "6", "6"},
                                                    {"transform", "Transformation", "", ""},
                                                    {"quat", "Quaternion", "4", ""},
                                                    {"mat22", "Matrix", "2", "2"},
                                                    {"mat33", "Matrix", "3", "3"},
                                                    {"mat44", "Matrix", "4", "4"},
                                                    {"vec2", "Vector", "2", ""},
                                                    {"vec3", "Vector", "3", ""},
                                                    {"vec4", "Vector", "4", ""}}};
  for (const Named& n : kNamed) {
    if (!starts_with(code, n.prefix)) continue;
    // What follows the prefix must be a complete suffix: "vec2ub" leaves "ub", hence uint8 with 2
    // rows.
    const auto scalar = scalar_of_suffix(code.substr(std::string_view(n.prefix).size()));
    if (scalar) return Composite{n.hint, *scalar, n.rows, n.cols};
  }
  return std::nullopt;
}

// Swaps the scalar and keeps the shape, preferring a catalogue name: vec3f with float64 gives
// vec3d, while vec3f with bfloat16 gives vec_t<3,bfloat16>. A scalar code is replaced outright,
// and a code that is neither scalar nor composite comes back unchanged.
std::string with_scalar(std::string_view code, const std::string& scalar) {
  if (is_scalar_type(code)) return scalar;
  auto c = composite_of(code);
  if (!c) return std::string(code);
  c->scalar = scalar;
  for (const std::string& named : vector_types()) {
    const auto n = composite_of(named);
    // The kind has to be compared too, because vec4f and quatf agree in scalar, rows and columns.
    if (n && n->hint == c->hint && n->scalar == c->scalar && n->rows == c->rows &&
        n->cols == c->cols)
      return named;
  }
  if (c->hint == "Vector") return "vec_t<" + c->rows + "," + scalar + ">";
  if (c->hint == "Matrix") return "mat_t<" + c->rows + "," + c->cols + "," + scalar + ">";
  if (c->hint == "Quaternion") return "quat_t<" + scalar + ">";
  return "transform_t<" + scalar + ">";
}

// The order of the tests matters, and a code that matches none is returned as it stands. The
// override reaches composites and the scalar of a tile; array elements and plain scalars are
// rendered without it.
std::string type_str(std::string_view code, const std::optional<std::string>& scalar_override) {
  if (code == "None" || code == "Any" || code == "Function" || code == "...")
    return std::string(code);
  if (is_integer_literal(code) || code == "True" || code == "False")
    return "Literal[" + std::string(code) + "]";
  static constexpr std::array<std::pair<const char*, const char*>, 4> kArrays = {
      {{"array", "Array"},
       {"indexedarray", "IndexedArray"},
       {"fabricarray", "FabricArray"},
       {"indexedfabricarray", "IndexedFabricArray"}}};
  for (const auto& [name, hint] : kArrays) {
    if (auto a = template_args(code, name); a && !a->empty())
      return std::string(hint) + "[" + type_str((*a)[0]) + "]";
  }
  // A named type keeps its short name unless an override is given: vec3f stays vec3f, but with the
  // override "Float" it is expanded to Vector[Float, Literal[3]].
  if (scalar_override || !is_vector_type(code)) {
    if (auto c = composite_of(code)) return render_composite(*c, scalar_override);
  } else {
    return std::string(code);
  }
  if (auto a = template_args(code, "tile"); a && !a->empty()) {
    // Everything after the first argument is the shape, so tile<float32,4,4> gives Tile[float32,
    // tuple[Literal[4], Literal[4]]].
    const std::vector<std::string> shape(a->begin() + 1, a->end());
    return "Tile[" + (scalar_override ? *scalar_override : type_str((*a)[0])) + ", " +
           type_str(shape) + "]";
  }
  if (auto a = template_args(code, "tile_stack"); a && a->size() == 2)
    return "TileStack[" + type_str((*a)[0]) + ", " + type_str((*a)[1]) + "]";
  return std::string(code);
}

// An empty list gives "tuple[]".
std::string type_str(const std::vector<std::string>& codes) {
  std::string out = "tuple[";
  for (size_t i = 0; i < codes.size(); ++i) out += (i ? ", " : "") + type_str(codes[i]);
  return out + "]";
}

std::string repr_default_value(const DefaultValue& value) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "None"; }
    std::string operator()(bool b) const { return b ? "True" : "False"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const {
      if (std::isnan(d)) return "nan";
      if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
      return yarvel::python_text::float_repr(d);
    }
    std::string operator()(const std::string& s) const { return yarvel::python_text::str_repr(s); }
    std::string operator()(const TypeName& t) const { return "<class '" + t.code + "'>"; }
    std::string operator()(const ScalarValue& s) const {
      // Visits the inner variant and wraps its value again as a DefaultValue, so the same rules
      // apply inside the parentheses: an int32 holding 3 prints int32(3).
      return s.type + "(" +
             std::visit([](auto v) { return repr_default_value(DefaultValue(v)); }, s.value) + ")";
    }
  };
  return std::visit(Visitor{}, value);
}

// Differs from repr_default_value in that non-finite numbers become float("...") calls, because
// Python has no built-in names nan and inf. An absent value becomes "..." instead of None, and a
// type prints as its annotation.
std::string format_default_value(const DefaultValue& value) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "..."; }
    std::string operator()(bool b) const { return b ? "True" : "False"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const {
      if (std::isnan(d)) return "float(\"nan\")";
      if (std::isinf(d)) return d > 0 ? "float(\"inf\")" : "float(\"-inf\")";
      return yarvel::python_text::float_repr(d);
    }
    std::string operator()(const std::string& s) const {
      // Double quotes are used just when nothing inside needs escaping. A quote, backslash or
      // control character sends the string to str_repr.
      if (s.find('"') == std::string::npos && s.find('\\') == std::string::npos && is_printable(s))
        return "\"" + s + "\"";
      return yarvel::python_text::str_repr(s);
    }
    std::string operator()(const TypeName& t) const {
      try {
        return type_str(t.code);
      } catch (const Error&) {
        // Replaces the error from type_str with one that names the default type, in the form
        // <class 'code'>.
        throw WrongType("Cannot render default type " + repr_default_value(t));
      }
    }
    std::string operator()(const ScalarValue& s) const {
      return s.type + "(" +
             std::visit([](auto v) { return format_default_value(DefaultValue(v)); }, s.value) +
             ")";
    }
  };
  return std::visit(Visitor{}, value);
}

// Passing a composite its own scalar normalizes the spelling: vec_t<3,float32> becomes vec3f.
// Codes that are neither scalar nor composite, such as arrays, throw WrongType.
std::string ctype_ret_str(std::string_view code) {
  if (is_scalar_type(code)) return std::string(code);
  // The named type of a composite, else the code generator's native name (quat_t<bfloat16>).
  if (const auto c = composite_of(code)) return with_scalar(code, c->scalar);
  throw WrongType("No native value type is named '" + std::string(code) + "'");
}

}  // namespace rz::exports
