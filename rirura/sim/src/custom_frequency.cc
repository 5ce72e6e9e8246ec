/*
 * Holds a frequency definition supplied by the user and refuses inconsistent ones when it is
 * built. The constructor moves its arguments into the fields first, then checks those fields and
 * throws rz::InvalidValue at the first broken rule. The checks rely on key(), which joins
 * namespace and name, to derive the only values the two companion attributes may take. specs_match
 * then tells whether two definitions agree in everything except their identity.
 */
#include "rirura/sim/custom_frequency.h"

#include "ruzu/errors.h"

namespace rirura {

CustomFrequency::CustomFrequency(std::string name_, std::optional<std::string> namespace_arg,
                                 PrimFilter filter, EntryExpander expander,
                                 std::optional<std::string> owner_attribute,
                                 OwnerResolver owner_resolver, std::optional<std::string> label)
    : name(std::move(name_)),
      namespace_(std::move(namespace_arg)),
      usd_prim_filter(std::move(filter)),
      usd_entry_expander(std::move(expander)),
      articulation_owner_attribute(std::move(owner_attribute)),
      articulation_owner_resolver(std::move(owner_resolver)),
      label_attribute(std::move(label)) {
  // A colon is the separator in key(), so name "a:b" without a namespace would otherwise be
  // indistinguishable from name "b" in namespace "a".
  if (name.empty() || name.find(':') != std::string::npos) {
    throw rz::InvalidValue("name must be non-empty and colon-free, got '" + name + "'");
  }
  if (namespace_ && (namespace_->empty() || namespace_->find(':') != std::string::npos)) {
    throw rz::InvalidValue("namespace must be non-empty and colon-free, got '" + *namespace_ + "'");
  }
  if (usd_entry_expander && !usd_prim_filter) {
    throw rz::InvalidValue("usd_entry_expander requires usd_prim_filter");
  }
  if (articulation_owner_resolver && !articulation_owner_attribute) {
    throw rz::InvalidValue("articulation_owner_resolver requires articulation_owner_attribute");
  }
  // The fields are already set, so key() can run here. Namespace "a" and name "b" give "a:b",
  // which allows only "a:b_articulation" and "a:b_label"; a companion that was not given is
  // skipped.
  const std::string k = key();
  const std::pair<const char*, const std::optional<std::string>*> companions[] = {
      {"articulation_owner_attribute", &articulation_owner_attribute},
      {"label_attribute", &label_attribute}};
  const std::string expected[] = {k + "_articulation", k + "_label"};
  for (int i = 0; i < 2; ++i) {
    const std::optional<std::string>& given = *companions[i].second;
    if (given && *given != expected[i]) {
      throw rz::InvalidValue(std::string(companions[i].first) + " for custom frequency '" + k +
                             "' must be '" + expected[i] + "', got '" + *given + "'");
    }
  }
}

std::string CustomFrequency::key() const {
  return namespace_ && !namespace_->empty() ? *namespace_ + ":" + name : name;
}

// Name and namespace are not compared, so the caller has to pair the two definitions by key first.
bool CustomFrequency::specs_match(const CustomFrequency& existing,
                                  const CustomFrequency& incoming) {
  return existing.usd_prim_filter.same_as(incoming.usd_prim_filter) &&
         existing.usd_entry_expander.same_as(incoming.usd_entry_expander) &&
         existing.articulation_owner_attribute == incoming.articulation_owner_attribute &&
         existing.articulation_owner_resolver.same_as(incoming.articulation_owner_resolver) &&
         existing.label_attribute == incoming.label_attribute;
}

}  // namespace rirura
