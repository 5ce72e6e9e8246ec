#pragma once
// What of a value may reach the task diagnostics log: credentials, tokens, addresses, image data
// and free text are replaced, and deep, long or wide structures are cut with markers.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/sha256.h"

namespace yarvel::engine::task_agent {

using Json = nlohmann::ordered_json;

// The loggable form of `value` standing under the name `field` at nesting `depth`.
// Fails only on text that is not valid UTF-8.
Json diagnostic_value(const Json& value, std::string_view secret = "", std::string_view field = "",
                      int depth = 0);

// {"embedded": false}, {"embedded": true, "bytes", "sha256"} or
// {"embedded": true, "invalid_encoding": true}; never the image or its address.
Json diagnostic_image(const Json& image);

// The first `count` characters (code points) of UTF-8 `text`.
std::string first_chars(const std::string& text, std::size_t count);

// Digests and hexadecimal text are base's.
using yarvel::hex_text;
using yarvel::sha256_hex;

}  // namespace yarvel::engine::task_agent
