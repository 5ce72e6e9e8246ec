// The built-in overload records that the stub and C-export writers read: key, parameters with
// their type codes, result types, export marks and registered defaults.
//
// Types are type codes ("float32", "vec3f", "quat_t<bfloat16>", "array<float32>"); "Float",
// "Int" and "Scalar" are the generic scalar placeholders.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ruzu/function.h"

namespace rz::exports {

// A parameter: its name (a leading "*" marks a variadic one) and its type code.
using Param = rz::Param;

// A registered default value: none (the omission sentinel), a host bool, int, float or text, a
// type (by its code), or a kernel scalar instance ("float32" holding 0.5).
struct TypeName {
  std::string code;
};
struct ScalarValue;
using DefaultValue =
    std::variant<std::monostate, bool, int64_t, double, std::string, TypeName, ScalarValue>;
struct ScalarValue {
  std::string type;
  std::variant<bool, int64_t, double> value;
};

struct BuiltinOverload {
  std::string key;
  std::vector<Param> inputs;
  // The runtime arguments of the native evaluator by parameter name; none when every input is one.
  std::optional<std::vector<std::string>> export_args;
  // The result types: empty for none, two or more for several results. For a built-in templated
  // over a requested scalar, the results for each accepted scalar, and `results` those of the
  // default scalar.
  std::vector<std::string> results;
  std::map<std::string, std::vector<std::string>> results_by_scalar;
  bool exported = true;
  bool generic = false;
  bool variadic = false;
  bool hidden = false;
  std::string doc;
  std::vector<std::pair<std::string, DefaultValue>> defaults;
};

// Built-ins in first-registration order, each with its overloads in registration order.
struct Builtin {
  std::string key;
  bool hidden = false;
  std::vector<BuiltinOverload> overloads;
};
using BuiltinRegistry = std::vector<Builtin>;

// The records of the runtime's registry of built-in functions (rz::builtin_functions), in its
// order, each built-in with its overloads.
BuiltinRegistry builtin_registry();

}  // namespace rz::exports
