// The C export file of the built-in evaluators: one `RZ_API void rz_builtin_...` forwarder to the
// native built-in rz::<key> for every exportable overload (and accepted scalar), in registry order.
#pragma once

#include <optional>
#include <string>

#include "ruzu/exports/builtin_records.h"

namespace rz::exports {

std::string export_builtins(const BuiltinRegistry& registry);
// One forwarder line, or the empty text when the overload has no exported signature.
std::string export_builtin(const BuiltinOverload& f, const std::optional<std::string>& scalar);

}  // namespace rz::exports
