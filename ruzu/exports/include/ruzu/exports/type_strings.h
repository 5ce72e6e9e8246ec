// Type codes rendered as stub annotations and as the native names of evaluator results, and
// registered defaults rendered as stub expressions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ruzu/exports/builtin_records.h"

namespace rz::exports {

// The scalar catalogue of the runtime, in the order in which templated evaluators are written.
const std::vector<std::string>& int_types();
const std::vector<std::string>& float_types();
const std::vector<std::string>& scalar_types();  // int_types, then float_types
// The 54 named composite types (vec2b ... spatial_matrixd).
const std::vector<std::string>& vector_types();
bool is_vector_type(std::string_view code);
bool is_scalar_type(std::string_view code);  // the scalars and the kernel "bool"
// "f" for float32, "ub" for uint8, ...; empty for anything else.
std::string scalar_short_name(std::string_view code);

// A composite type code taken apart: hint "Vector", "Matrix", "Quaternion" or "Transformation",
// its scalar and its dimensions (a vector's length "Any" when unbounded).
struct Composite {
  std::string hint;
  std::string scalar;
  std::string rows;  // vector length, matrix rows
  std::string cols;
};
std::optional<Composite> composite_of(std::string_view code);
// The type code of a scalar, or of a composite of that scalar, with `scalar` in its place: the
// named type when there is one ("quatf" with float64 gives "quatd"), else the generic code
// ("quat_t<bfloat16>").
std::string with_scalar(std::string_view code, const std::string& scalar);

// The type codes of a comma-separated list, commas inside angle brackets kept
// ("quat_t<float16>, vec_t<3,float32>"), each trimmed, empty items left out.
std::vector<std::string> split_type_list(std::string_view list);

// The stub annotation of a type code, with `scalar_override` standing for its scalar.
std::string type_str(std::string_view code, const std::optional<std::string>& scalar_override = {});
// A tuple of types: "tuple[<items>]".
std::string type_str(const std::vector<std::string>& codes);
// The stub expression of a registered default; WrongType "Cannot render default value ..." for a
// value no stub can express.
std::string format_default_value(const DefaultValue& value);
// The interpreter's repr of a default, as messages name it.
std::string repr_default_value(const DefaultValue& value);
// The native type an evaluator returns: the named type of a composite, else its native name;
// WrongType for a type code that names no native value.
std::string ctype_ret_str(std::string_view code);

}  // namespace rz::exports
