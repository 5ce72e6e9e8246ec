// Custom attributes and actuators of a merged copy: rows moved past the destination's rows,
// entity references moved to the copy's entities, world references set to the copy's world,
// labels prefixed, frequencies, counts and finalizers carried over; actuator groups joined by
// key with their DOF and coordinate indices shifted.
#include <algorithm>
#include <cctype>
#include <cmath>

#include "rirura/sim/model_builder.h"
#include "rirura/sim/warnings.h"
#include "ruzu/errors.h"

namespace rirura {

namespace {

using F = AttributeFrequency;
using Kind = AttributeValue::Kind;

// Rows under this key are remapped by equality_target_value, not by one fixed offset, because the
// entity a target points at depends on the row's kind.
constexpr const char* kEqualityTarget = "mujoco:equality_constraint_target";
// Read from the source builder under the same source row as the target, so the lookup has to
// happen before the row offset is added.
constexpr const char* kEqualityTargetKind = "mujoco:equality_constraint_target_kind";
// Labels under this key get their own prefixing step, whose range comes from the equality
// constraint counts and not from a frequency's label attribute.
constexpr const char* kEqualityLabel = "mujoco:equality_constraint_label";
// Values under this key are exchanged for destination shape rows, which keeps equal domain numbers
// of two merged copies apart.
constexpr const char* kCollisionMaskDomain = "mujoco:collision_mask_domain";

// An absent key reads as zero, so a frequency the builder has not counted yet gives offset 0 and
// no rows.
int64_t get_or_zero(const std::map<std::string, int64_t>& m, const std::string& key) {
  const auto it = m.find(key);
  return it == m.end() ? 0 : it->second;
}

// int(value) as the interpreter converts numbers; none for anything else.
std::optional<int64_t> as_integer(const AttributeValue& v) {
  // The cast drops the fraction toward zero: 2.9 gives 2 and -0.5 gives 0. NaN and infinities are
  // refused first, because casting them has no defined result.
  if (v.kind == Kind::NUMBER && std::isfinite(v.numbers[0])) return int64_t(v.numbers[0]);
  if (v.kind == Kind::TEXT) {
    try {
      size_t used = 0;
      const long long n = std::stoll(v.text, &used);
      // The text has to be used up to its end: "12" gives 12, while "12a" stops after two
      // characters and gives none. Text without digits or beyond the range makes stoll throw,
      // which also ends as none.
      if (used == v.text.size()) return n;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

// For callers that cannot go on without an integer: whatever as_integer declines becomes a
// WrongType error here.
int64_t require_integer(const AttributeValue& v) {
  const auto n = as_integer(v);
  if (!n) {
    throw rz::WrongType(
        "int() argument must be a string, a bytes-like object or a real number, "
        "not " +
        v.repr());
  }
  return *n;
}

// The integer is held as a double with the integral flag set, and _is_integer_scalar depends on
// that flag. Doubles hold integers exactly up to 2^53.
AttributeValue integer(int64_t n) { return AttributeValue::number(double(n), true); }

// The remapping rules of one copy, bound to one attribute's parameters.
struct Remap {
  // The reference members are borrowed from the merge call, so a Remap must not outlive it. One is
  // built for each attribute, and the defaults below mean that nothing changes.
  const ModelBuilder& source;
  const std::map<std::string, int64_t>& entity_offsets;
  int world;
  const std::map<int64_t, int64_t>& mask_domains;
  int64_t offset = 0;
  bool replace_with_world = false;
  bool equality_target = false;
  bool mask_domain = false;
  bool integer_vector = false;  // the attribute's element type is an integer vector

  // The order of the tests matters: world replacement comes before the offset test, because a
  // world reference always travels with offset 0 and would otherwise be returned as it came.
  AttributeValue value(const AttributeValue& v) const {
    if (replace_with_world) return integer(world);
    if (offset == 0) return v;
    if (ModelBuilder::_is_integer_scalar(v)) {
      // Negative values stand for no entity and keep their value: with offset 10, 3 becomes 13 and
      // -1 stays -1.
      return v.numbers[0] >= 0 ? integer(int64_t(v.numbers[0]) + offset) : v;
    }
    if (v.kind == Kind::LIST) {
      // The value is copied because the argument may be a row or a default that others still read.
      // Only integer items directly in this list move; fractions and nested lists stay.
      AttributeValue out = v;
      for (AttributeValue& item : out.items) {
        if (ModelBuilder::_is_integer_scalar(item) && item.numbers[0] >= 0) {
          item = integer(int64_t(item.numbers[0]) + offset);
        }
      }
      return out;
    }
    // Applies the sign rule to each component: {2, -1} with offset 5 becomes {7, -1}. A vector of
    // a non-integer type skips this branch and reaches the end unchanged.
    if (v.kind == Kind::COMPONENTS && integer_vector) {
      AttributeValue out = v;
      for (double& x : out.numbers) {
        if (x >= 0) x += double(offset);
      }
      return out;
    }
    // Reached only by numbers without the integral flag. These are shifted whatever their sign:
    // -0.5 with offset 4 becomes 3.5.
    if (v.kind == Kind::NUMBER) return AttributeValue::number(v.numbers[0] + double(offset));
    return v;  // no sum defined: unchanged
  }

  // Picks the offset from the kind stored beside the target. Here row is the source's row number,
  // and a target that is negative or not an integer is returned as it is.
  AttributeValue equality_target_value(int64_t row, const AttributeValue& v) const {
    const auto target = as_integer(v);
    if (!target || *target < 0) return v;
    int64_t kind = 0;
    const auto kinds = source.custom_attributes.find(kEqualityTargetKind);
    if (kinds != source.custom_attributes.end()) {
      const CustomAttribute& a = *kinds->second;
      std::optional<AttributeValue> entry;
      // Dense storage is indexed by row and needs a bounds check; sparse storage is a lookup. An
      // absent attribute, an absent row or a none entry leaves kind at 0, which keeps the target.
      if (a.is_custom_frequency()) {
        if (row < int64_t(a.dense_values.size())) entry = a.dense_values[size_t(row)];
      } else {
        const auto it = a.sparse_values.find(row);
        if (it != a.sparse_values.end()) entry = it->second;
      }
      if (entry && !entry->is_none()) kind = as_integer(*entry).value_or(0);
    }
    // With a joint offset of 6 and a mimic offset of 2, target 3 becomes 9 for kind 1 and 5 for
    // kind 2. Both keys must be present in entity_offsets once a row of that kind occurs, since
    // at() throws otherwise.
    if (kind == 1) return integer(*target + entity_offsets.at("joint"));
    if (kind == 2) return integer(*target + entity_offsets.at("constraint_mimic"));
    return v;
  }

  // Entry point for one row. The two special attributes are handled before the general rule, so
  // their values do not get the plain reference offset as well.
  AttributeValue enum_value(int64_t row, const AttributeValue& v) const {
    if (equality_target) return equality_target_value(row, v);
    if (mask_domain) {
      // A domain that was never recorded, such as a negative one, is not in the map and passes
      // through. A value that is not an integer throws.
      const auto it = mask_domains.find(require_integer(v));
      return it == mask_domains.end() ? v : integer(it->second);
    }
    return value(v);
  }
};

// Builds a list such as ['body', 'joint'] for the error text. Map order makes it alphabetical, and
// an empty map gives [].
std::string quoted_keys(const std::map<std::string, int64_t>& m) {
  std::string out = "[";
  bool first = true;
  for (const auto& [k, v] : m) out += (first ? "'" : ", '") + k + "'", first = false;
  return out + "]";
}

}  // namespace

// Sorts the source's attributes into those whose rows have to be merged, which are returned in
// declaration order, and those that only need declaring here. The latter are added at once with no
// values, so this call already changes the builder.
std::vector<std::pair<std::string, std::shared_ptr<CustomAttribute>>>
ModelBuilder::_prepare_builder_custom_attributes(const ModelBuilder& builder) {
  std::vector<std::pair<std::string, std::shared_ptr<CustomAttribute>>> out;
  for (const std::string& key : builder.attribute_order_) {
    const std::shared_ptr<CustomAttribute>& a = builder.custom_attributes.at(key);
    if (a->values_count() != 0) {
      out.emplace_back(key, a);
      continue;
    }
    // An attribute without values may still need merging: if it references entities, its rows sit
    // at the default, and that default may have to move by the offset. Without references there is
    // nothing to move.
    bool skip = !a->references;
    if (!skip && a->is_custom_frequency() && !a->reference_value_transformer) {
      // With no rows in its frequency there is no default row to make explicit. A transformer
      // rules out this shortcut, so its attribute is still passed on.
      skip =
          get_or_zero(builder._custom_frequency_counts, std::get<std::string>(a->frequency)) == 0;
    }
    // A world reference has offset 0, so the step that writes out default rows would not run for
    // it.
    if (!skip) skip = references_world(a->references);
    if (!skip) {
      out.emplace_back(key, a);
      continue;
    }
    // An existing declaration stays as it is. When a builder is merged into itself every key ends
    // here, so attribute_order_ does not grow while it is being iterated.
    if (custom_attributes.count(key)) continue;
    // The destination gets its own record, so rows added to it later do not appear in the
    // source's.
    auto merged = std::make_shared<CustomAttribute>(*a);
    merged->clear_values();
    custom_attributes.emplace(key, merged);
    attribute_order_.push_back(key);
    // _validate_builder_merge keys its remembered results on this number; without the increment an
    // old result would still count for the changed schema.
    ++_custom_schema_epoch;
    _index_custom_world_reference_attribute(*merged);
  }
  return out;
}

void ModelBuilder::_merge_builder_custom_attributes(
    const ModelBuilder& builder, const std::map<std::string, int64_t>& entity_offsets, int world,
    const std::optional<std::string>& label_prefix,
    const std::vector<std::pair<std::string, std::shared_ptr<CustomAttribute>>>& attributes) {
  // The counts before the merge are the row offsets. They are copied because the member is updated
  // near the end, while the rows, the labels and the new totals all need the old numbers.
  const std::map<std::string, int64_t> frequency_offsets = _custom_frequency_counts;
  std::map<int64_t, int64_t> mask_domains;
  if (const auto it = builder.custom_attributes.find(kCollisionMaskDomain);
      it != builder.custom_attributes.end() && it->second->values_count() != 0) {
    // Each domain is renamed to the destination row of the first shape that uses it. With shape
    // offset 10, a domain first seen on source shape 2 becomes 12, also for later shapes of that
    // domain.
    const int64_t shape_offset = entity_offsets.at("shape");
    const CustomAttribute& a = *it->second;
    const auto record = [&](int64_t index, const AttributeValue& v) {
      if (v.is_none()) return;
      const int64_t domain = require_integer(v);
      // emplace keeps the first entry for a domain, and both loops below run in ascending row
      // order, so the lowest row wins. Negative domains are left out and therefore stay unchanged.
      if (domain >= 0) mask_domains.emplace(domain, shape_offset + index);
    };
    if (a.is_custom_frequency()) {
      for (size_t i = 0; i < a.dense_values.size(); ++i) record(int64_t(i), a.dense_values[i]);
    } else {
      for (const auto& [i, v] : a.sparse_values) record(i, v);
    }
  }
  // Filled when the first attribute needs it and then reused, because counting goes through every
  // entity kind.
  std::optional<std::map<std::string, int64_t>> source_counts;
  // Gives the shift for values or rows of a frequency. Built-in kinds must appear in
  // entity_offsets and custom ones use the old counts.
  const auto get_offset = [&](const std::optional<Frequency>& f) -> int64_t {
    if (!f) return 0;
    if (const auto* member = std::get_if<AttributeFrequency>(&*f)) {
      const std::string name = _builder_frequency_key(*member);
      const auto it = entity_offsets.find(name);
      if (it == entity_offsets.end()) throw rz::NotFound("'" + name + "'");
      return it->second;
    }
    const std::string& key = std::get<std::string>(*f);
    if (const auto it = frequency_offsets.find(key); it != frequency_offsets.end()) {
      return it->second;
    }
    // The frequency is known to the source alone, so the destination has no rows of it to move
    // past.
    if (builder._custom_frequency_counts.count(key)) return 0;
    throw rz::InvalidValue("Unknown references value '" + key + "'. Valid values are: " +
                           quoted_keys(entity_offsets) + " or custom frequencies.");
  };

  for (const auto& [key, attribute] : attributes) {
    const CustomAttribute& a = *attribute;
    std::optional<Frequency> reference = a.references;
    // A reference written as text, such as "body", becomes the enum member, so that the world
    // comparison and the choice of branch in get_offset work for both spellings.
    if (reference) reference = normalize_attribute_reference(*reference);
    const bool dense = a.is_custom_frequency();
    int64_t index_offset = 0;
    if (dense) {
      // Source row i lands on index_offset + i. With 3 existing rows of the frequency, source row
      // 0 becomes row 3.
      index_offset = get_or_zero(frequency_offsets, std::get<std::string>(a.frequency));
    } else if (a.frequency == Frequency(F::WORLD)) {
      // World -1 has no row of its own and shares row 0. A ONCE attribute takes none of these
      // branches and keeps offset 0.
      index_offset = world == -1 ? 0 : world;
    } else if (a.frequency != Frequency(F::ONCE)) {
      index_offset = get_offset(a.frequency);
    }
    const bool use_world = reference && *reference == Frequency(F::WORLD);
    Remap remap{builder, entity_offsets, world, mask_domains};
    // get_offset is not asked about world references, so entity_offsets needs no "world" entry for
    // them.
    remap.offset = use_world ? 0 : get_offset(reference);
    remap.replace_with_world = use_world;
    remap.equality_target = key == kEqualityTarget;
    // With no recorded domains the attribute falls back to the general offset rule.
    remap.mask_domain = key == kCollisionMaskDomain && !mask_domains.empty();
    // True only for types of several components whose scalar name contains "int", which covers the
    // unsigned names too.
    remap.integer_vector =
        a.dtype && a.dtype->components > 1 && a.dtype->scalar.find("int") != std::string::npos;

    // A snapshot: the source's record may be the destination's too.
    std::vector<AttributeValue> dense_values = a.dense_values;
    std::map<int64_t, AttributeValue> sparse_values = a.sparse_values;
    bool needs_remap = false;
    // A transformer takes over the whole remapping of values. needs_remap stays false on this
    // path, so its results are stored as returned, with no offset added on top; only the row
    // numbers still move.
    if (a.reference_value_transformer) {
      ReferenceContext context;
      context.builder = &builder;
      context.destination_builder = this;
      context.entity_offsets = entity_offsets;
      context.custom_frequency_offsets = frequency_offsets;
      context.world = world;
      context.label_prefix = label_prefix;
      std::vector<AttributeValue> rows;
      if (dense) {
        rows = dense_values;
        // The transformer is told the source's row numbers; dense rows are simply counted from 0.
        for (size_t i = 0; i < rows.size(); ++i) context.row_indices.push_back(int64_t(i));
      } else {
        for (const auto& [i, v] : sparse_values)
          context.row_indices.push_back(i), rows.push_back(v);
      }
      const std::vector<AttributeValue> transformed =
          a.reference_value_transformer.call(rows, context);
      // Results are matched to rows by position, so another count would leave rows without a value
      // or values without a row.
      if (transformed.size() != rows.size()) {
        throw rz::InvalidValue("reference_value_transformer for custom attribute '" + key +
                               "' returned " + std::to_string(transformed.size()) +
                               " values, expected " + std::to_string(rows.size()) + ".");
      }
      if (dense) {
        dense_values = transformed;
      } else {
        sparse_values.clear();
        for (size_t i = 0; i < transformed.size(); ++i) {
          // Results go back under their source rows; index_offset is added when they are stored in
          // the destination.
          sparse_values[context.row_indices[i]] = transformed[i];
        }
      }
    } else {
      needs_remap = remap.offset != 0 || use_world || remap.equality_target || remap.mask_domain;
    }
    // Compares the default before and after remapping. With offset 5, default 0 becomes 5 and its
    // unset rows must be written out, while default -1 stays -1 and they can stay unset.
    if (needs_remap && remap.offset != 0 &&
        !_custom_attribute_defaults_match(remap.value(a.default_value), a.default_value)) {
      // Rows left at the default would not move: make them explicit first.
      int64_t rows = 0;
      if (a.frequency == Frequency(F::ONCE)) {
        // The single ONCE value is made explicit only when the destination does not have the
        // attribute yet, so a mere default does not replace what is there.
        rows = custom_attributes.count(key) ? 0 : 1;
      } else if (a.frequency == Frequency(F::WORLD)) {
        // A copy into world -1 writes no default row.
        rows = world >= 0 ? 1 : 0;
      } else if (dense) {
        rows = get_or_zero(builder._custom_frequency_counts, std::get<std::string>(a.frequency));
      } else {
        if (!source_counts) source_counts = _builder_merge_counts(builder);
        rows = get_or_zero(*source_counts, _builder_frequency_key(a.frequency));
      }
      if (dense) {
        // The probe carries the snapshot through the attribute's own filling method, which leaves
        // the source's record alone. The default rows it yields are still in source terms and are
        // remapped by mapped below.
        CustomAttribute probe = a;
        probe.dense_values = dense_values;
        dense_values = probe.dense_with_defaults(rows);
      } else {
        CustomAttribute probe = a;
        probe.sparse_values = sparse_values;
        sparse_values = probe.sparse_with_defaults(rows);
      }
    }
    // Takes the source's row number, not the destination's, because the equality target rule looks
    // up the kind in the source.
    const auto mapped = [&](int64_t row, const AttributeValue& v) {
      return needs_remap ? remap.enum_value(row, v) : v;
    };

    const auto existing = custom_attributes.find(key);
    if (existing == custom_attributes.end()) {
      auto merged = std::make_shared<CustomAttribute>(a);
      merged->clear_values();
      if (dense) {
        // Destination rows that existed before the attribute did are filled with none, so the
        // copied rows line up with their frequency. With 3 old and 2 new rows the list has 5
        // entries, the last two mapped.
        merged->dense_values.assign(size_t(index_offset), AttributeValue::none());
        for (size_t i = 0; i < dense_values.size(); ++i) {
          merged->dense_values.push_back(mapped(int64_t(i), dense_values[i]));
        }
      } else {
        // Sparse rows need no filling, as each carries its own row number.
        for (const auto& [i, v] : sparse_values)
          merged->sparse_values[index_offset + i] = mapped(i, v);
      }
      custom_attributes.emplace(key, merged);
      attribute_order_.push_back(key);
      ++_custom_schema_epoch;
      _index_custom_world_reference_attribute(*merged);
      continue;
    }
    CustomAttribute& target = *existing->second;
    // Rows the source left unset are not copied and would take on the destination's default, so
    // both defaults have to agree.
    if (!_custom_attribute_defaults_match(target.default_value, a.default_value)) {
      throw rz::InvalidValue(default_mismatch_message(key, target.default_value, a.default_value));
    }
    if (dense) {
      // The list may hold fewer entries than its frequency has rows; filling it up first puts the
      // next push at index_offset.
      if (int64_t(target.dense_values.size()) < index_offset) {
        target.dense_values.resize(size_t(index_offset), AttributeValue::none());
      }
      for (size_t i = 0; i < dense_values.size(); ++i) {
        target.dense_values.push_back(mapped(int64_t(i), dense_values[i]));
      }
    } else {
      for (const auto& [i, v] : sparse_values)
        target.sparse_values[index_offset + i] = mapped(i, v);
    }
  }

  // Labels are prefixed in the destination after copying, so the source's labels keep their text.
  // An absent or empty prefix skips the whole step.
  if (label_prefix && !label_prefix->empty()) {
    const auto prefix_rows = [&](std::vector<AttributeValue>& labels, int64_t start, int64_t end) {
      // The label list can be shorter than its frequency's row count, so the range is cut at its
      // end.
      end = std::min<int64_t>(end, int64_t(labels.size()));
      for (int64_t r = start; r < end; ++r) {
        AttributeValue& label = labels[size_t(r)];
        // With prefix "left", "arm" becomes "left/arm". Empty and none entries stay as they are
        // and do not turn into a bare "left/".
        if (label.kind == Kind::TEXT && !label.text.empty()) {
          label.text = *label_prefix + "/" + label.text;
        }
      }
    };
    for (const std::string& freq_key : builder.frequency_order_) {
      const CustomFrequency& f = *builder.custom_frequencies.at(freq_key);
      if (!f.label_attribute) continue;
      const auto src = builder.custom_attributes.find(*f.label_attribute);
      // Labels count only if the source stores them under this same frequency; otherwise the row
      // range worked out below would not describe them.
      if (src == builder.custom_attributes.end() || src->second->frequency != Frequency(freq_key)) {
        continue;
      }
      const auto dst = custom_attributes.find(*f.label_attribute);
      if (dst == custom_attributes.end() || !dst->second->is_custom_frequency() ||
          dst->second->dense_values.empty()) {
        continue;
      }
      // Starting at the old count limits the prefix to the rows this copy added, so labels from
      // earlier merges are not prefixed a second time.
      const int64_t start = get_or_zero(frequency_offsets, freq_key);
      prefix_rows(dst->second->dense_values, start,
                  start + get_or_zero(builder._custom_frequency_counts, freq_key));
    }
    const int64_t incoming_constraints = builder._equality_constraint_count();
    const auto labels = custom_attributes.find(kEqualityLabel);
    if (incoming_constraints > 0 && labels != custom_attributes.end() &&
        labels->second->is_custom_frequency() && !labels->second->dense_values.empty()) {
      // The destination's constraint count serves as the first new row and is read before the
      // custom frequency counts are raised below.
      const int64_t start = _equality_constraint_count();
      prefix_rows(labels->second->dense_values, start, start + incoming_constraints);
    }
  }

  for (const std::string& freq_key : builder.frequency_order_) {
    if (!custom_frequencies.count(freq_key)) {
      // Registers frequencies the destination lacks. An existing one keeps its record, and
      // _validate_builder_merge is where differing definitions are refused.
      custom_frequencies.emplace(freq_key, builder.custom_frequencies.at(freq_key));
      frequency_order_.push_back(freq_key);
      ++_custom_schema_epoch;
    }
    // Gives the frequency an entry in the world reference index and leaves an existing entry
    // untouched.
    _custom_world_reference_attribute_keys.try_emplace(freq_key);
  }
  for (const auto& [freq_key, count] : builder._custom_frequency_counts) {
    // The total is old count plus incoming count, taken from the snapshot: 3 and 2 give 5. Raising
    // the counts earlier would shift the label ranges above.
    const int64_t total = get_or_zero(frequency_offsets, freq_key) + count;
    _custom_frequency_counts[freq_key] = total;
    const auto f = builder.custom_frequencies.find(freq_key);
    if (f != builder.custom_frequencies.end() && f->second->articulation_owner_resolver) {
      // For frequencies with an owner resolver the rows up to the new total are recorded as
      // resolved.
      _custom_frequency_owner_resolved_counts[freq_key] = total;
    }
  }
  for (const auto& [k, finalizer] : builder._custom_attribute_model_finalizers) {
    _add_custom_attribute_model_finalizer(k, finalizer);
  }
}

// ---- actuators ----

ActuatorEntry* ActuatorEntries::find(const ActuatorKey& key) {
  // A linear scan in insertion order; null tells the caller to insert a new group.
  for (Item& item : items_) {
    if (item.first == key) return &item.second;
  }
  return nullptr;
}

// Does not look for an equal key. Callers use find first, or one key would have two groups, and
// they finish with the returned reference before inserting again.
ActuatorEntry& ActuatorEntries::insert(ActuatorKey key, ActuatorEntry entry) {
  items_.emplace_back(std::move(key), std::move(entry));
  return items_.back().second;
}

// Joins groups with equal keys and appends the others. Rows keep the source's order, so entry k of
// the indices, positions and argument lists still describes the same actuator.
void ModelBuilder::_merge_builder_actuators(const ModelBuilder& builder, int64_t joint_dof_offset,
                                            int64_t joint_coord_offset) {
  // A snapshot of the source's groups: the source may be this builder.
  const std::vector<ActuatorEntries::Item> incoming(builder.actuator_entries.begin(),
                                                    builder.actuator_entries.end());
  for (const auto& [key, source] : incoming) {
    ActuatorEntry* entry = actuator_entries.find(key);
    if (!entry) {
      // A new group takes over only the classes and shared parameters. Its rows are added by the
      // code below, which serves new and existing groups alike.
      ActuatorEntry fresh;
      fresh.drive_class = source.drive_class;
      fresh.clamping_classes = source.clamping_classes;
      fresh.clamping_shared_kwargs = source.clamping_shared_kwargs;
      fresh.drive_shared_kwargs = source.drive_shared_kwargs;
      entry = &actuator_entries.insert(key, std::move(fresh));
    }
    // DOFs and coordinates are numbered separately, so each list has its own offset: with offsets
    // 6 and 7, DOF 2 becomes 8 and coordinate 2 becomes 9.
    for (const int64_t i : source.indices) entry->indices.push_back(i + joint_dof_offset);
    for (const int64_t i : source.pos_indices) entry->pos_indices.push_back(i + joint_coord_offset);
    entry->drive_args.insert(entry->drive_args.end(), source.drive_args.begin(),
                             source.drive_args.end());
    // Empty for groups without delay. Whether a group is delayed is part of its key, so delayed
    // and undelayed rows do not mix.
    entry->delay_args.insert(entry->delay_args.end(), source.delay_args.begin(),
                             source.delay_args.end());
    entry->clamping_args.insert(entry->clamping_args.end(), source.clamping_args.begin(),
                                source.clamping_args.end());
  }
}

namespace {

// Of the resolved parameters, those the class shares (sorted by name) and the rest (in order).
std::pair<ActuatorParams, ActuatorParams> split_shared(const ActuatorClass& cls,
                                                       const ActuatorParams& resolved) {
  // Both halves keep the order of the resolved parameters; sorting is left to the caller, which
  // needs it only for the group key.
  ActuatorParams shared, per_dof;
  for (const auto& p : resolved) (cls.shared_params.count(p.first) ? shared : per_dof).push_back(p);
  return {shared, per_dof};
}

// Works on its own copy. Ordering by name keeps the order of a class's parameters from affecting
// the key.
ActuatorParams sorted(ActuatorParams params) {
  std::sort(params.begin(), params.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return params;
}

}  // namespace

// Adds one actuator as a row of the group that shares its key. All arguments are checked and
// resolved before actuator_entries changes, so a call that throws leaves the groups as they were.
void ModelBuilder::add_actuator(
    ActuatorClassRef drive_class, std::optional<int64_t> index,
    const std::vector<std::pair<ActuatorClassRef, ActuatorParams>>& clamping,
    std::optional<int64_t> delay_steps, std::optional<int64_t> pos_index,
    const ActuatorParams& kwargs) {
  if (!drive_class) throw rz::WrongType("add_actuator() requires 'drive_class'");
  if (!index) throw rz::WrongType("add_actuator() missing required argument: 'index'");
  const ActuatorParams resolved = drive_class->resolve_arguments(kwargs);
  std::vector<std::string> unknown;
  for (const auto& [name, value] : kwargs) {
    // Names that resolve_arguments did not take up count as unknown. They cause a warning, not an
    // error, and have no further effect because the code below uses the resolved list.
    const bool known = std::any_of(resolved.begin(), resolved.end(),
                                   [&](const auto& p) { return p.first == name; });
    if (!known) unknown.push_back(name);
  }
  std::sort(unknown.begin(), unknown.end());
  if (!unknown.empty()) {
    std::string names;
    for (size_t i = 0; i < unknown.size(); ++i) names += (i ? ", " : "") + unknown[i];
    warn("add_actuator: " + drive_class->name + " ignoring unrecognized parameter(s): " + names,
         WarningCategory::VadedeDazozer, 2);
  }
  auto [drive_shared, drive_array] = split_shared(*drive_class, resolved);
  ActuatorKey key;
  key.drive = drive_class->id();
  // Only the presence of a delay enters the key. Actuators with 2 and 5 delay steps can share a
  // group, each keeping its number in delay_args.
  key.delayed = delay_steps.has_value();
  key.drive_shared = sorted(drive_shared);
  std::vector<ActuatorClassRef> classes;
  std::vector<ActuatorParams> clamping_shared, clamping_array;
  for (const auto& [cls, args] : clamping) {
    if (!cls) throw rz::WrongType("add_actuator() clamping entries need a clamping class");
    auto [shared, array] = split_shared(*cls, cls->resolve_arguments(args));
    // The shared parameters enter the key sorted, and the classes are listed in the order of the
    // call.
    key.clamping.emplace_back(cls->id(), sorted(shared));
    classes.push_back(cls);
    clamping_shared.push_back(std::move(shared));
    clamping_array.push_back(std::move(array));
  }
  ActuatorEntry* entry = actuator_entries.find(key);
  if (!entry) {
    ActuatorEntry fresh;
    fresh.drive_class = drive_class;
    fresh.clamping_classes = classes;
    fresh.clamping_shared_kwargs = clamping_shared;
    // The entry keeps the shared parameters in resolved order; the sorted form lives only in the
    // key.
    fresh.drive_shared_kwargs = drive_shared;
    entry = &actuator_entries.insert(std::move(key), std::move(fresh));
  }
  entry->indices.push_back(*index);
  // Without a separate position index the DOF index serves for both lists.
  entry->pos_indices.push_back(pos_index.value_or(*index));
  entry->drive_args.push_back(std::move(drive_array));
  // In a delayed group every call adds an entry here and in other groups none does, so the list is
  // either as long as indices or empty.
  if (delay_steps) entry->delay_args.push_back({{"delay_steps", integer(*delay_steps)}});
  entry->clamping_args.push_back(std::move(clamping_array));
}

// Turns one parameter set per actuator into one array per parameter, where element k comes from
// set k. An empty list gives no arrays.
std::vector<std::pair<std::string, rz::array_base>> ModelBuilder::_stack_args_to_arrays(
    const std::vector<ActuatorParams>& args_list, const rz::Device* device, bool requires_grad,
    bool int32_default) {
  std::vector<std::pair<std::string, rz::array_base>> out;
  if (args_list.empty()) return out;
  // The first set decides the names and their order, and each later set must contain those names,
  // or NotFound is thrown.
  for (const auto& [key, first] : args_list.front()) {
    std::vector<double> values;
    bool all_integers = true;
    for (const ActuatorParams& args : args_list) {
      const auto it =
          std::find_if(args.begin(), args.end(), [&key](const auto& p) { return p.first == key; });
      if (it == args.end()) throw rz::NotFound("'" + key + "'");
      const AttributeValue& v = it->second;
      if (v.kind != Kind::NUMBER) {
        const char* type = v.kind == Kind::TEXT   ? "str"
                           : v.kind == Kind::NONE ? "NoneType"
                                                  : "list";
        throw rz::WrongType("add_actuator expects scalar per-DOF params, but parameter '" + key +
                            "' got " + type + "; pass one scalar per add_actuator call");
      }
      all_integers = all_integers && v.integral;
      values.push_back(v.numbers[0]);
    }
    // A single non-integer value turns the whole array to float: 2 and 3 give int32 elements, 2
    // and 2.5 give floats.
    if (int32_default && all_integers) {
      std::vector<rz::int32> ints(values.begin(), values.end());
      out.emplace_back(key, rz::from_values<rz::int32>(std::span<const rz::int32>(ints), device));
    } else {
      std::vector<float> reals(values.begin(), values.end());
      rz::array<float> a = rz::from_values<float>(std::span<const float>(reals), device);
      // Gradients are left off whenever int32_default is set, even if the values ended up as
      // floats.
      a.set_requires_grad(requires_grad && !int32_default);
      out.emplace_back(key, a);
    }
  }
  return out;
}

rz::array<rz::uint32> ModelBuilder::_build_index_array(const std::vector<int64_t>& indices,
                                                       const rz::Device* device) {
  // The conversion to unsigned wraps, so indices have to lie between 0 and 2^32 - 1; -1 would
  // become 4294967295.
  const std::vector<rz::uint32> values(indices.begin(), indices.end());
  return rz::from_values<rz::uint32>(std::span<const rz::uint32>(values), device);
}

}  // namespace rirura
