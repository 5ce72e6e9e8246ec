// What a merge knows about the builder's lists: entity kind keys, per-kind counts, the merge spec
// of every list, the comparison of custom attribute defaults, and the check that two builders'
// custom schemas can be merged.
#include <algorithm>
#include <cctype>

#include "rirura/sim/model_builder.h"
#include "ruzu/errors.h"

namespace rirura {

namespace {

using F = AttributeFrequency;

// ['a', 'b'] as Python prints a list of texts.
std::string quoted_list(const std::vector<std::string>& names) {
  // The separator goes before every name except the first, and an empty list gives [].
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) out += (i ? ", '" : "'") + names[i] + "'";
  return out + "]";
}

std::string lower(std::string text) {
  // The cast is needed because tolower has no defined result for negative char values, which bytes
  // above 127 can be.
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The frequency says what a list has one row per, references says what its values index, and the
// policy names a special treatment. Without the last two the values are plain data.
AttributeSpec spec(Frequency frequency, std::optional<Frequency> references = std::nullopt,
                   std::optional<std::string> policy = std::nullopt) {
  AttributeSpec s;
  s.frequency = std::move(frequency);
  s.references = std::move(references);
  s.compaction_policy = std::move(policy);
  return s;
}

// The merge spec of every builder list. Lists not named here are per-entity plain values of the
// frequency their declaration gives.
std::map<std::string, AttributeSpec> declared_specs() {
  // build_specs checks this table against the real lists in both directions, so a renamed or
  // removed list has to be changed here as well.
  std::map<std::string, AttributeSpec> s;
  const auto world = [](Frequency f) { return spec(std::move(f), F::WORLD); };
  // World indices.
  for (const auto& [name, f] : std::vector<std::pair<std::string, Frequency>>{
           {"particle_world", F::PARTICLE},
           {"shape_world", F::SHAPE},
           {"attachment_particle_body_world", F::ATTACHMENT_PARTICLE_BODY},
           {"tendon_world", F::TENDON},
           {"body_world", F::BODY},
           {"joint_world", F::JOINT},
           {"articulation_world", F::ARTICULATION},
           {"curve_world", F::CURVE},
           {"surface_world", "surface"},
           {"volume_world", "volume"},
           {"constraint_mimic_world", F::CONSTRAINT_MIMIC}}) {
    // These lists have one row per entity and hold world indices. Surface and volume are named by
    // text, as custom frequencies are, rather than by an enum member.
    s[name] = world(f);
  }
  // Entity references.
  s["shape_body"] = spec(F::SHAPE, F::BODY);
  s["attachment_particle_body_body"] = spec(F::ATTACHMENT_PARTICLE_BODY, F::BODY);
  s["attachment_particle_body_particle"] = spec(F::ATTACHMENT_PARTICLE_BODY, F::PARTICLE);
  s["spring_indices"] = spec(F::SPRING, F::PARTICLE);
  // One row per tendon, with values that index tendon guides. The "start" policy marks the value
  // as the beginning of a run in another list, not a reference to a single entity.
  s["tendon_start"] = spec(F::TENDON, "tendon_guide", "start");
  s["tendon_guide_body"] = spec("tendon_guide", F::BODY);
  s["tri_indices"] = spec(F::TRIANGLE, F::PARTICLE);
  s["edge_indices"] = spec(F::EDGE, F::PARTICLE);
  s["tet_indices"] = spec(F::TETRAHEDRON, F::PARTICLE);
  s["muscle_start"] = spec("muscle", "muscle_point", "start");
  // Plain values without references, declared all the same: list_frequency has no rule for muscle
  // names, so this entry is what gives the list its "muscle" frequency.
  s["muscle_params"] = spec("muscle");
  s["muscle_activations"] = spec("muscle");
  s["muscle_bodies"] = spec("muscle_point", F::BODY);
  s["muscle_points"] = spec("muscle_point");
  s["joint_parent"] = spec(F::JOINT, F::BODY);
  s["joint_child"] = spec(F::JOINT, F::BODY);
  s["joint_q_start"] = spec(F::JOINT, F::JOINT_COORD, "start");
  s["joint_qd_start"] = spec(F::JOINT, F::JOINT_DOF, "start");
  s["joint_cts_start"] = spec(F::JOINT, F::JOINT_CONSTRAINT, "start");
  s["joint_articulation"] = spec(F::JOINT, F::ARTICULATION);
  s["joint_mimic_joint"] = spec(F::JOINT, F::JOINT);
  s["articulation_start"] = spec(F::ARTICULATION, F::JOINT, "start");
  // The end of a range has a policy of its own, so that it can be told apart from a start although
  // both index joints.
  s["articulation_end"] = spec(F::ARTICULATION, F::JOINT, "end");
  s["constraint_mimic_joint0"] = spec(F::CONSTRAINT_MIMIC, F::JOINT);
  s["constraint_mimic_joint1"] = spec(F::CONSTRAINT_MIMIC, F::JOINT);
  // Has one row per world but refers to nothing, and is marked to be handled apart from ordinary
  // lists.
  s["world_gravity"] = spec(F::WORLD, std::nullopt, "passthrough");
  // Deformable groups: labels, worlds and index ranges.
  const std::vector<std::pair<std::string, std::vector<std::pair<std::string, Frequency>>>> groups =
      {{"curve",
        {{"body_start", F::BODY},
         {"body_end", F::BODY},
         {"joint_start", F::JOINT},
         {"joint_end", F::JOINT}}},
       {"surface",
        {{"particle_start", F::PARTICLE},
         {"particle_end", F::PARTICLE},
         {"tri_start", F::TRIANGLE},
         {"tri_end", F::TRIANGLE},
         {"edge_start", F::EDGE},
         {"edge_end", F::EDGE}}},
       {"volume",
        {{"particle_start", F::PARTICLE},
         {"particle_end", F::PARTICLE},
         {"tet_start", F::TETRAHEDRON},
         {"tet_end", F::TETRAHEDRON}}}};
  // Names are put together from kind and suffix: "curve" with "body_start" gives
  // "_curve_body_start", which indexes bodies under "range_start", while "body_end" gets "end".
  for (const auto& [kind, ranges] : groups) {
    s[kind + "_label"] = spec(kind);
    for (const auto& [suffix, indexed] : ranges) {
      // The length test comes first because the sizes are unsigned, and subtracting 6 from a
      // shorter length would wrap.
      const bool start = suffix.size() >= 6 && suffix.compare(suffix.size() - 6, 6, "_start") == 0;
      s["_" + kind + "_" + suffix] = spec(kind, indexed, start ? "range_start" : "end");
    }
  }
  for (const char* name :
       {"particle_world_start", "body_world_start", "shape_world_start", "joint_world_start",
        "articulation_world_start", "joint_dof_world_start", "joint_coord_world_start",
        "joint_constraint_world_start", "equality_constraint_world_start"}) {
    // These hold offsets per world rather than entity references, so references stays empty and
    // the policy alone identifies them.
    s[name] = spec(F::WORLD, std::nullopt, "world_start");
  }
  return s;
}

// Finds the frequency by name prefix for lists that the macro gives as ONCE, which is how kinds
// named only by text are recognized. "tendon_guide_type" gives "tendon_guide"; a name without a
// known prefix stays ONCE.
Frequency list_frequency(const char* name) {
  const std::string n = name;
  if (n == "tendon_guide_body" || n.rfind("tendon_guide_", 0) == 0) return "tendon_guide";
  if (n.rfind("tendon_segment_", 0) == 0) return "tendon_segment";
  if (n.rfind("surface_", 0) == 0 || n.rfind("_surface_", 0) == 0) return "surface";
  if (n.rfind("volume_", 0) == 0 || n.rfind("_volume_", 0) == 0) return "volume";
  return F::ONCE;
}

// Integer lists that hold plain values (codes, flags, counts), not entity indices. Every other
// integer list must say in declared_specs what its values index.
const std::set<std::string>& plain_integer_lists() {
  // A new integer list of plain values has to be added here, or build_specs throws. This forces a
  // decision on whether its values must be shifted in a merge.
  static const std::set<std::string> names = {
      "particle_flags",        "shape_flags",       "shape_type",
      "shape_collision_group", "tendon_guide_type", "tendon_guide_orientation",
      "tendon_guide_flags",    "body_flags",        "joint_type",
      "joint_target_mode",     "joint_dof_dim"};
  return names;
}

// Decided by element type alone: int32 and its vectors of two to four components count, and
// everything else is taken to hold no indices.
template <class T>
constexpr bool kIntegerList = std::is_same_v<T, rz::int32> || std::is_same_v<T, rz::vec2i> ||
                              std::is_same_v<T, rz::vec3i> || std::is_same_v<T, rz::vec4i>;

// Combines the declared specs with defaults for all other lists, and throws if an integer list has
// no stated meaning or a declared name matches no list.
std::map<std::string, AttributeSpec> build_specs() {
  const std::map<std::string, AttributeSpec> declared = declared_specs();
  std::map<std::string, AttributeSpec> out;
  std::set<std::string> lists;
  std::vector<std::string> undeclared;
  const auto add = [&](const char* name, AttributeFrequency listed, bool integers) {
    lists.insert(name);
    const auto it = declared.find(name);
    // A declared spec wins over the frequency given by the macro and also settles what the
    // integers mean.
    if (it != declared.end()) {
      out[name] = it->second;
      return;
    }
    // Names are collected instead of throwing at the first one, so a single error lists them all.
    if (integers && !plain_integer_lists().count(name)) undeclared.push_back(name);
    Frequency f = listed;
    if (listed == AttributeFrequency::ONCE) f = list_frequency(name);
    out[name] = spec(f);
  };
// Expands to one add call per builder list, with the list's name as text and its element type
// tested at compile time.
#define RIRURA_LIST_SPEC(T, name, frequency) \
  add(#name, AttributeFrequency::frequency, kIntegerList<T>);
  RIRURA_BUILDER_LISTS(RIRURA_LIST_SPEC)
#undef RIRURA_LIST_SPEC
  if (!undeclared.empty()) {
    throw rz::RuntimeFailure("ModelBuilder list attributes are missing merge metadata: " +
                             quoted_list(undeclared));
  }
  std::vector<std::string> missing;
  for (const auto& [name, s] : declared) {
    // The reverse check: a spec whose list does not exist would otherwise go unnoticed and never
    // be applied.
    if (!lists.count(name)) missing.push_back(name);
  }
  if (!missing.empty()) {
    throw rz::RuntimeFailure("ModelBuilder merge metadata references missing attributes: " +
                             quoted_list(missing));
  }
  return out;
}

// Compares with the enum member only, so a reference written as text has to be normalized first.
bool is_world(const std::optional<Frequency>& reference) {
  return reference && *reference == Frequency(F::WORLD);
}

}  // namespace

Frequency normalize_attribute_reference(const Frequency& reference) {
  if (const auto* text = std::get_if<std::string>(&reference)) {
    // Only the copy is put in upper case for the lookup. "body" finds the BODY member, while text
    // that matches no member comes back in its original spelling as a custom frequency.
    std::string upper = *text;
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    if (const auto member = attribute_frequency_from_name(upper)) return *member;
  }
  return reference;
}

// Text keys are returned unchanged, case included; enum members give their lower-case name. Counts
// and offsets are looked up by this form, so both sides have to build their keys here.
std::string ModelBuilder::_builder_frequency_key(const Frequency& frequency) {
  if (const auto* key = std::get_if<std::string>(&frequency)) return *key;
  return lower(attribute_frequency_name(std::get<AttributeFrequency>(frequency)));
}

std::map<std::string, int64_t> ModelBuilder::_builder_merge_counts(const ModelBuilder& b) {
  std::map<std::string, int64_t> counts;
  // Relies on the members being numbered without gaps from 0 and on CURVE being the last: one
  // added after it would not be counted. ONCE and WORLD are left out because the merge settles
  // their rows itself.
  for (int i = 0; i <= static_cast<int>(F::CURVE); ++i) {
    const auto f = static_cast<F>(i);
    if (f == F::ONCE || f == F::WORLD) continue;
    counts[_builder_frequency_key(f)] = b.frequency_count(f);
  }
  // Kinds that have only a text name are outside the loop and are counted by hand. For surfaces
  // and volumes the number of labels is the count, so each must have one.
  counts["tendon_guide"] = b.tendon_guide_count();
  counts["tendon_segment"] = b.tendon_segment_count();
  counts["surface"] = int64_t(b.surface_label.size());
  counts["volume"] = int64_t(b.volume_label.size());
  return counts;
}

std::map<std::string, AttributeSpec> ModelBuilder::_builder_merge_attribute_specs() {
  // Built on first use; a failed build is retried (and fails the same way) next time.
  static const std::map<std::string, AttributeSpec>* cache = nullptr;
  // The pointer is set only after build_specs returns, so an exception leaves it null. The map is
  // never freed, and callers receive a copy.
  if (!cache) cache = new std::map<std::string, AttributeSpec>(build_specs());
  return *cache;
}

// Tests the flag, not the value: 3.0 stored without the integral flag is not an integer here.
bool ModelBuilder::_is_integer_scalar(const AttributeValue& value) {
  return value.kind == AttributeValue::Kind::NUMBER && value.integral;
}

// Compares by value rather than by form, so the same default written as a number, vector or list
// is accepted. If either side is not numeric, plain equality decides.
bool ModelBuilder::_custom_attribute_defaults_match(const AttributeValue& a,
                                                    const AttributeValue& b) {
  using K = AttributeValue::Kind;
  const bool a_numeric = a.kind == K::NUMBER || a.kind == K::COMPONENTS || a.kind == K::LIST;
  const bool b_numeric = b.kind == K::NUMBER || b.kind == K::COMPONENTS || b.kind == K::LIST;
  if (!a_numeric || !b_numeric) return a == b;
  // Only the numbers are compared, so 1 marked as integral matches 1.0.
  if (a.kind == K::NUMBER && b.kind == K::NUMBER) return a.numbers == b.numbers;
  // Element-wise with broadcasting: one element against many, or equal lengths.
  const std::vector<double> x = a.flatten(), y = b.flatten();
  if (x.size() == 1 || y.size() == 1) {
    const double one = x.size() == 1 ? x[0] : y[0];
    const std::vector<double>& many = x.size() == 1 ? y : x;
    // One element is compared with all of the other side: 0 matches {0, 0, 0} but not {0, 1, 0}.
    // Otherwise lengths must agree, so two elements never match three.
    return std::all_of(many.begin(), many.end(), [one](double v) { return v == one; });
  }
  return x == y;
}

// Refuses builders whose custom schemas conflict. It changes nothing but its own memory of passed
// checks, so calling it before a merge keeps a conflict from surfacing halfway through.
void ModelBuilder::_validate_builder_merge(const ModelBuilder& builder,
                                           const std::set<std::string>& entity_kinds) {
  // Holds both schema epochs and the entity kinds. A change to either schema raises its epoch and
  // makes the remembered result count no longer.
  auto key = std::make_tuple(_custom_schema_epoch, builder._custom_schema_epoch, entity_kinds);
  // One result is kept per source builder, found by its serial, so repeated copies of an unchanged
  // source skip all the checks.
  const auto cached = merge_checks_.find(builder.serial_.value);
  if (cached != merge_checks_.end() && cached->second == key) return;

  std::set<std::string> custom_kinds;
  // Frequencies of either builder are valid targets, since the destination takes over the source's
  // during the merge.
  for (const auto& [name, count] : _custom_frequency_counts) custom_kinds.insert(name);
  for (const auto& [name, count] : builder._custom_frequency_counts) custom_kinds.insert(name);
  std::set<std::string> all_kinds = entity_kinds;
  all_kinds.insert(custom_kinds.begin(), custom_kinds.end());
  const std::string kinds_text =
      quoted_list(std::vector<std::string>(entity_kinds.begin(), entity_kinds.end()));
  bool cacheable = true;

  for (const std::string& name : builder.frequency_order_) {
    const auto existing = custom_frequencies.find(name);
    if (existing != custom_frequencies.end() &&
        !CustomFrequency::specs_match(*existing->second, *builder.custom_frequencies.at(name))) {
      throw rz::InvalidValue("Custom frequency '" + name +
                             "' is already registered with different callbacks or metadata.");
    }
  }
  for (const std::string& k : builder.attribute_order_) {
    const CustomAttribute& incoming = *builder.custom_attributes.at(k);
    const auto existing = custom_attributes.find(k);
    if (existing != custom_attributes.end()) {
      if (!CustomAttribute::specs_match(*existing->second, incoming)) {
        throw rz::InvalidValue("Custom attribute '" + k +
                               "' already exists with incompatible spec");
      }
      if (!_custom_attribute_defaults_match(existing->second->default_value,
                                            incoming.default_value)) {
        throw rz::InvalidValue(
            default_mismatch_message(k, existing->second->default_value, incoming.default_value));
      }
    }
    if (incoming.references) {
      const Frequency reference = normalize_attribute_reference(*incoming.references);
      const std::string ref_key = _builder_frequency_key(reference);
      // Custom references are looked up among the custom frequencies and built-in ones among the
      // entity kinds; "world" is accepted without being listed in either.
      const std::set<std::string>& allowed =
          is_custom_frequency(reference) ? custom_kinds : entity_kinds;
      if (ref_key != "world" && !allowed.count(ref_key)) {
        int64_t own_count = 0;
        if (incoming.is_custom_frequency()) {
          const auto c =
              builder._custom_frequency_counts.find(std::get<std::string>(incoming.frequency));
          if (c != builder._custom_frequency_counts.end()) own_count = c->second;
        }
        // An unknown custom frequency is let through while the attribute has neither values nor
        // rows, because there is nothing to remap yet.
        const bool tolerated = is_custom_frequency(reference) && incoming.is_custom_frequency() &&
                               incoming.values_count() == 0 && own_count == 0;
        if (!tolerated) {
          // The message shows the reference as it was written, not in its normalized form.
          const std::string shown = std::holds_alternative<std::string>(*incoming.references)
                                        ? std::get<std::string>(*incoming.references)
                                        : frequency_text(*incoming.references);
          throw rz::InvalidValue("Unknown references value '" + shown +
                                 "'. Valid values are: " + kinds_text + " or custom frequencies.");
        }
        // This leniency rests on row counts, which the key does not contain. A remembered pass
        // could outlast the moment when the attribute gets rows.
        cacheable = false;
      }
    }
    // An unknown built-in frequency matters only when there are values to place. ONCE and WORLD
    // are exempt, as their rows need no entity offset.
    if (incoming.values_count() != 0 && !incoming.is_custom_frequency()) {
      const auto f = std::get<AttributeFrequency>(incoming.frequency);
      const std::string name = _builder_frequency_key(f);
      if (f != F::ONCE && f != F::WORLD && !all_kinds.count(name)) {
        throw rz::InvalidValue("Unknown frequency '" + name + "'. Valid values are: " + kinds_text +
                               " or custom frequencies.");
      }
    }
  }
  for (const auto& [k, finalizer] : builder._custom_attribute_model_finalizers) {
    const auto existing = _custom_attribute_model_finalizers.find(k);
    // Two builders may bring the same finalizer under one key; only a different callback is a
    // conflict, because one key can keep just one.
    if (existing != _custom_attribute_model_finalizers.end() &&
        !existing->second.same_as(finalizer)) {
      throw rz::InvalidValue("Custom attribute finalizer '" + k +
                             "' is already registered with a different callback (" +
                             existing->second.repr + " != " + finalizer.repr + ").");
    }
  }
  // Reached only when every check has passed, so failures are not remembered and are reported
  // again on the next attempt.
  if (cacheable) merge_checks_[builder.serial_.value] = std::move(key);
}

std::string ModelBuilder::default_mismatch_message(const std::string& key,
                                                   const AttributeValue& existing,
                                                   const AttributeValue& incoming) {
  const auto text = [](const AttributeValue& v) {
    // Text defaults appear without quotes, all others in their repr form. Validation and the merge
    // itself share this wording.
    return v.kind == AttributeValue::Kind::TEXT ? v.text : v.repr();
  };
  return "Custom attribute '" + key +
         "' default mismatch when merging builders: existing=" + text(existing) +
         ", incoming=" + text(incoming);
}

// Normalizes first, so "world" written as text counts as well; an absent reference gives false.
bool ModelBuilder::references_world(const std::optional<Frequency>& references) {
  return references && is_world(normalize_attribute_reference(*references));
}

}  // namespace rirura
