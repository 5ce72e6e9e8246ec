/*
 * Copies the runtime's registered built-ins into plain records, so that the writers need not
 * handle the runtime's own function objects. builtin_registry walks the registry in order,
 * overload_of flattens each overload, and default_of decodes its registered defaults. For a
 * built-in templated over a scalar, the results are also worked out here for each accepted scalar.
 */
#include "ruzu/exports/builtin_records.h"

#include "ruzu/exports/type_strings.h"

namespace rz::exports {

namespace {

// A registered default as the stub writer renders it.
DefaultValue default_of(const Value& v) {
  if (v.type == "type") {
    // The bytes are the type code itself, so its length comes from the byte count and not from a
    // terminator.
    return TypeName{std::string(reinterpret_cast<const char*>(v.bytes.data()), v.bytes.size())};
  }
  if (v.type == "bool") return v.as<uint8_t>() != 0;
  // Widening keeps the rounded value: a float32 0.1 becomes 0.10000000149011612.
  if (v.type == "float32") return static_cast<double>(v.as<float>());
  if (v.type == "float64") return v.as<double>();
  if (v.type == "int64" || v.type == "uint64") return v.as<int64_t>();
  if (v.type == "int32" || v.type == "uint32") return static_cast<int64_t>(v.as<int32_t>());
  if (v.type == "int16" || v.type == "uint16") return static_cast<int64_t>(v.as<int16_t>());
  if (v.type == "int8" || v.type == "uint8") return static_cast<int64_t>(v.as<int8_t>());
  return std::monostate{};
}

BuiltinOverload overload_of(const Function& f) {
  const FunctionSpec& spec = f.spec();
  BuiltinOverload o;
  o.key = f.key();
  o.inputs = f.input_types();
  o.results = f.value_types();
  o.exported = spec.exported;
  o.generic = spec.generic;
  o.variadic = spec.variadic;
  o.hidden = spec.hidden;
  o.doc = spec.doc;
  for (const auto& [name, value] : spec.defaults) o.defaults.emplace_back(name, default_of(value));
  if (spec.template_scalar_param) {
    o.export_args = std::vector<std::string>{};
    for (const Param& p : f.export_args()) o.export_args->push_back(p.name);
    // A result typed by the requested scalar follows it, as the built-in's value function gives.
    const std::string default_scalar = f.template_scalar_default().value_or("float32");
    for (const Param& p : f.input_types()) {
      if (p.name != *spec.template_scalar_param) continue;
      for (const std::string& scalar : template_scalars(p.type)) {
        // Creates the entry even when there are no results, so get_export_value_type finds an
        // empty list for an accepted scalar.
        std::vector<std::string>& results = o.results_by_scalar[scalar];
        for (const std::string& r : o.results) {
          const auto c = composite_of(r);
          // With default scalar float32 and requested float64, "quatf" matches through its
          // component scalar and becomes "quatd", while an "int32" result stays as it is.
          const bool typed_by_scalar = r == default_scalar || (c && c->scalar == default_scalar);
          results.push_back(typed_by_scalar ? with_scalar(r, scalar) : r);
        }
      }
    }
  }
  return o;
}

}  // namespace

BuiltinRegistry builtin_registry() {
  BuiltinRegistry registry;
  for (const auto& [key, record] : builtin_functions()) {
    Builtin b{key, record->spec().hidden, {}};
    for (const Function* f : record->overloads()) b.overloads.push_back(overload_of(*f));
    registry.push_back(std::move(b));
  }
  return registry;
}

}  // namespace rz::exports
