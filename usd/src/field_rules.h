// Rules the text and crate readers share for what a layer may hold: where known metadata
// fields sit and what kind of value they take, and which names the text format can write.
// Internal to the library.
#pragma once

#include <string>
#include <string_view>

#include "usd/layer.h"

namespace usd::rules {

enum Place : unsigned { kLayer = 1, kPrim = 2, kAttribute = 4, kRelationship = 8 };

enum class Kind { Bool, String, Token, Double, Int, Dictionary, Asset, TokenArray };

struct Rule {
  unsigned places;
  Kind kind;
};

// The rule for a metadata field the library knows; null for others, which may sit anywhere.
const Rule* metadata_rule(const std::string& key);
// The place of a spec's metadata: kLayer for the pseudo-root, kPrim for prims and variants.
unsigned place_of(SpecType type);
// Why a known field may not sit at `place` ("'kind' is not allowed on an attribute"), or "".
std::string placement_error(const std::string& key, unsigned place);
// What a value of the kind is called in messages ("true or false", "a quoted string").
const char* kind_text(Kind kind);
// True when the value is one the text format writes and reads back as that kind.
bool value_has_kind(const Value& v, Kind kind);

// Variant names: letters, digits, '_', '|', '-' and UTF-8, optionally led by '.'.
bool is_valid_variant_name(std::string_view name);
// Type names as the text format writes them bare: "float3", "Mesh", "token[]", "a:B".
bool is_valid_type_name(std::string_view name);

// The units a property's displayUnit may name ("m", "degrees", "newton", ...).
bool is_display_unit(const std::string& unit);

}  // namespace usd::rules
