/*
 * Decides whether an overload has an exported evaluator and under which arguments, results and
 * name. resolve_exported_function_sig applies the tests in turn and gives none at the first that
 * fails. The template functions serve overloads whose one parameter only names a scalar type, and
 * that scalar then selects the results and extends the mangled name.
 */
#include "ruzu/exports/export_signatures.h"

#include <algorithm>

#include "ruzu/errors.h"
#include "ruzu/exports/type_strings.h"

namespace rz::exports {

std::optional<std::string> get_template_scalar_param(const BuiltinOverload& f) {
  // An unset export_args means every input is a runtime argument; only a list that is set and
  // empty marks a possible template built-in.
  if (!f.exported || !f.export_args || !f.export_args->empty()) return std::nullopt;
  if (f.inputs.empty()) return std::nullopt;
  if (f.inputs.size() == 1 && is_generic_scalar(f.inputs[0].type)) return f.inputs[0].name;
  std::string names;
  for (const Param& p : f.inputs) names += (names.empty() ? "" : ", ") + p.name;
  throw RuntimeFailure("Built-in '" + f.key + "' exports no runtime argument but takes " + names +
                       ". Give it a single parameter naming a scalar type, or register it with "
                       "`export=False`.");
}

std::vector<std::string> get_template_scalars(const BuiltinOverload& f) {
  const auto param = get_template_scalar_param(f);
  if (!param) throw NotFound("Built-in '" + f.key + "' has no template scalar parameter");
  // The search cannot miss, because the name was taken from these same inputs.
  const auto it = std::find_if(f.inputs.begin(), f.inputs.end(),
                               [&](const Param& p) { return p.name == *param; });
  return template_scalars(it->type);
}

std::vector<Param> get_export_args(const BuiltinOverload& f) {
  if (!f.export_args) return f.inputs;
  std::vector<Param> args;
  // Walking the inputs, not export_args, keeps declaration order: inputs a, b, c with export_args
  // {c, a} give a, c.
  for (const Param& p : f.inputs)
    if (std::find(f.export_args->begin(), f.export_args->end(), p.name) != f.export_args->end())
      args.push_back(p);
  return args;
}

std::vector<std::string> get_export_value_type(const BuiltinOverload& f,
                                               const std::optional<std::string>& scalar) {
  if (!scalar) return f.results;
  const auto it = f.results_by_scalar.find(*scalar);
  if (it != f.results_by_scalar.end()) return it->second;
  // A scalar the registry holds no evaluator for has no native result type.
  return {"<" + f.key + " for " + *scalar + ">"};
}

bool is_exportable_value_type(const std::vector<std::string>& value_type) {
  // Only a lone result is checked: an empty list and {"float32", "vec3f"} both pass without a look
  // at their types.
  if (value_type.size() != 1) return true;
  try {
    ctype_ret_str(value_type[0]);
    return true;
  } catch (const Error&) {
    return false;
  }
}

bool is_simple(const BuiltinOverload& f) { return is_simple_signature(f.variadic, f.inputs); }

std::optional<ExportedSignature> resolve_exported_function_sig(
    const BuiltinOverload& f, const std::optional<std::string>& scalar) {
  if (!f.exported || f.generic) return std::nullopt;
  if (!is_simple(f)) return std::nullopt;
  ExportedSignature sig{get_export_args(f), get_export_value_type(f, scalar)};
  if (!is_exportable_value_type(sig.value_type)) return std::nullopt;
  return sig;
}

std::string mangle(const BuiltinOverload& f, const std::optional<std::string>& scalar) {
  const std::vector<Param> args = get_export_args(f);
  if (!scalar) return mangle_builtin(f.key, args);
  // The span views the caller's scalar without copying it, as a list of one.
  return mangle_builtin(f.key, args, std::span<const std::string>(&*scalar, 1));
}

}  // namespace rz::exports
