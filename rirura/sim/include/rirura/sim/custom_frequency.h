// The declaration of a custom entity kind: rows that custom attributes can be indexed by, added
// with add_custom_values; optionally owned by articulations and labelled by companion attributes
// ("{key}_articulation", "{key}_label").
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "rirura/sim/custom_attribute.h"

namespace rirura {

class ModelBuilder;

// prim filter(prim, context): whether the USD prim adds rows to the frequency.
using PrimFilter = Hook<bool(const usd::Prim& prim, const ImportContext& context)>;
// row expander(prim, context): the rows an accepted prim adds, each keyed by full attribute keys
// (without an expander an accepted prim adds one row).
using EntryExpander = Hook<std::vector<std::map<std::string, AttributeValue>>(
    const usd::Prim& prim, const ImportContext& context)>;
// One owner per row, as the resolver gave it (checked to be integers when resolved).
using OwnerResolver = Hook<std::vector<AttributeValue>(const ModelBuilder& builder)>;

struct CustomFrequency {
  // Throws rz::InvalidValue with the first broken rule: "name must be non-empty and
  // colon-free, got '{name}'", "namespace must be non-empty and colon-free, got
  // '{namespace}'", "usd_entry_expander requires usd_prim_filter",
  // "articulation_owner_resolver requires articulation_owner_attribute", "{field_name} for
  // custom frequency '{key}' must be '{expected_key}', got '{attribute_key}'".
  explicit CustomFrequency(std::string name, std::optional<std::string> namespace_ = std::nullopt,
                           PrimFilter usd_prim_filter = {}, EntryExpander usd_entry_expander = {},
                           std::optional<std::string> articulation_owner_attribute = std::nullopt,
                           OwnerResolver articulation_owner_resolver = {},
                           std::optional<std::string> label_attribute = std::nullopt);

  std::string name;
  std::optional<std::string> namespace_;
  PrimFilter usd_prim_filter;
  EntryExpander usd_entry_expander;
  std::optional<std::string> articulation_owner_attribute;
  OwnerResolver articulation_owner_resolver;
  std::optional<std::string> label_attribute;

  std::string key() const;
  static bool specs_match(const CustomFrequency& existing, const CustomFrequency& incoming);
};

}  // namespace rirura
