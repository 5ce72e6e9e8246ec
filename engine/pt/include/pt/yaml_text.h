// YAML and JSON text as the interpreter's libraries write and read it: PyYAML's safe dump (key
// order kept, scalar-only collections in flow style) through libyaml with the same emitter
// settings and the YAML 1.1 implicit types; a safe load of plain data; and json.dumps' defaults.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/python_json.h"

namespace yarvel::engine::pt {

using Json = nlohmann::ordered_json;

// yaml.safe_dump(data, sort_keys=False, default_flow_style=None).
std::string yaml_safe_dump(const Json& data);

// yaml.safe_load(text) for plain data (maps, lists, text, integers, floats, booleans, null).
// Map keys that aren't text are kept as their text. Throws InvalidValue for text that isn't YAML
// and YamlConstructorError for a node under a tag outside the standard set.
Json yaml_safe_load(std::string_view text);

// The texts of the top-level mapping's scalar keys, found by composing the document without
// constructing any value (so any tag is accepted); empty when the document is not a mapping.
std::vector<std::string> yaml_top_level_keys(std::string_view text);

// json.dumps(value): ", " and ": " separators, ASCII only, floats in their shortest form. With
// `yaml_safe`, the two forms a YAML 1.1 reader gets wrong change: an exponent without a fraction
// point gains ".0" (1.0e-05) and characters beyond the Basic Multilingual Plane stay UTF-8.
std::string json_dumps(const Json& value, bool yaml_safe = false);

using common::python_str;

// float(text) as the interpreter reads it; InvalidValue when it isn't a number.
double float_from_text(std::string_view text);
// float(value) of a JSON number or numeric text; InvalidValue otherwise.
double float_of(const Json& value);

}  // namespace yarvel::engine::pt
