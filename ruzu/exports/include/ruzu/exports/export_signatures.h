// Which built-in overloads have an exported evaluator, with which runtime arguments and results,
// and under which mangled names (one per accepted scalar for a built-in templated over a
// requested scalar type).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ruzu/exports/builtin_records.h"

namespace rz::exports {

// The parameter that only names a scalar type, or none; RuntimeFailure "Built-in '<key>' exports
// no runtime argument but takes <names>. ..." for an exported built-in without runtime arguments
// whose parameters are not one generic scalar.
std::optional<std::string> get_template_scalar_param(const BuiltinOverload& f);
// The scalars the template parameter accepts; NotFound when `f` has none.
std::vector<std::string> get_template_scalars(const BuiltinOverload& f);
// The runtime arguments of the evaluator, in declaration order.
std::vector<Param> get_export_args(const BuiltinOverload& f);
std::vector<std::string> get_export_value_type(const BuiltinOverload& f,
                                               const std::optional<std::string>& scalar = {});
bool is_exportable_value_type(const std::vector<std::string>& value_type);
// Not variadic, and no input is an array or Any, Callable or tuple.
bool is_simple(const BuiltinOverload& f);

struct ExportedSignature {
  std::vector<Param> args;
  std::vector<std::string> value_type;
};
std::optional<ExportedSignature> resolve_exported_function_sig(
    const BuiltinOverload& f, const std::optional<std::string>& scalar = {});

// "rz_builtin_" + key + the export argument types + the scalar, joined by "_".
std::string mangle(const BuiltinOverload& f, const std::optional<std::string>& scalar = {});

}  // namespace rz::exports
