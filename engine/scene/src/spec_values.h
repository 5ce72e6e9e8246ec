// Reading values of specification entries the way the interpreter converts them.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "common/text.h"

namespace yarvel::engine::scene {

using Json = nlohmann::ordered_json;
using common::text_of;

// The value under `key`; MissingKey with the quoted key when absent.
const Json& required(const Json& obj, const char* key);
// float(v): numbers, truth values and numeric texts; InvalidValue / WrongType otherwise.
double number(const Json& v, const char* what);
// float(obj[key]) when present and not null, else `fallback`.
double number_or(const Json& obj, const char* key, double fallback);
// int(v) of a number (truncated) or an integer text.
long long integer(const Json& v, const char* what);
// repr(v) for messages: texts quoted as the interpreter quotes them, null as None.
std::string python_repr(const Json& v);

}  // namespace yarvel::engine::scene
