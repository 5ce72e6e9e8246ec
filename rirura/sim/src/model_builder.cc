/*
 * Holds the builder's bookkeeping for gravity, worlds and custom attributes, and turns
 * user-supplied values into rows of the declared attributes. Custom frequencies come first, then
 * the attributes that use them, then values; a step taken too early throws. Built-in frequencies
 * take their row counts from the builder's entities, while each custom frequency has its own
 * counter, which add_custom_values advances. The current world index, -1 outside
 * begin_world/end_world, is written into custom rows that refer to a world. Joint values are first
 * resolved to global DOF, coordinate or constraint rows and then stored through the same routine
 * as other entity values.
 */
#include "rirura/sim/model_builder.h"

#include <algorithm>

#include "rirura/sim/contacts.h"
#include "rirura/sim/errors.h"
#include "rirura/sim/state.h"
#include "rirura/sim/warnings.h"
#include "rirura/solvers/mujoco/custom_attributes.h"
#include "ruzu/errors.h"

namespace rirura {

namespace {

// Frequency holds either a built-in enum value or a string key. For a string, get_if yields null,
// so a custom frequency is never taken for a contact one, whatever its name.
bool is_contact_frequency(const Frequency& frequency) {
  const auto* f = std::get_if<AttributeFrequency>(&frequency);
  return f && (*f == AttributeFrequency::CONTACT || *f == AttributeFrequency::CONTACT_RIGID ||
               *f == AttributeFrequency::CONTACT_SOFT);
}

// An absent reference gives false. The comparison covers the whole variant, so a custom frequency
// whose string happens to read like a world does not match either.
bool is_world_reference(const std::optional<Frequency>& references) {
  return references && *references == Frequency(AttributeFrequency::WORLD);
}

std::string undeclared_message(const std::string& key) {
  return "Custom attribute '" + key +
         "' is not defined. Please declare it first using add_custom_attribute().";
}

// The type of a value as Python callers see it named.
std::string python_type_text(const AttributeValue& v) {
  // Numbers are split by the integral flag, so 3 reports as int and 3.0 as float when flagged that
  // way. Both multi-value kinds report as a list.
  switch (v.kind) {
    case AttributeValue::Kind::NONE:
      return "<class 'NoneType'>";
    case AttributeValue::Kind::NUMBER:
      return v.integral ? "<class 'int'>" : "<class 'float'>";
    case AttributeValue::Kind::TEXT:
      return "<class 'str'>";
    case AttributeValue::Kind::COMPONENTS:
    case AttributeValue::Kind::LIST:
      return "<class 'list'>";
  }
  return "";
}

}  // namespace

ModelBuilder::ModelBuilder(Axis up, std::optional<std::vector<float>> gravity_value,
                           bool paired_samples)
    : up_axis(up) {
  sdf_texture_paired_samples = paired_samples;
  // Without a value gravity_ stays unset, and gravity() then works from the up axis at each call.
  // A value that does not have three components throws here, so construction fails.
  if (gravity_value) set_gravity(*gravity_value);
  // The equality rows always exist, so collapse and validation can rewrite and check them.
  mujoco::register_equality_constraint_attributes(*this);
}

// Gives the number of rows a built-in frequency has at this moment. The result follows the
// entities added so far, so a caller must ask again after adding more rather than keep the number.
int64_t ModelBuilder::frequency_count(AttributeFrequency frequency) const {
  switch (frequency) {
    case AttributeFrequency::ONCE:
      return 1;
    case AttributeFrequency::JOINT:
      return joint_count();
    case AttributeFrequency::JOINT_DOF:
      return joint_dof_count;
    case AttributeFrequency::JOINT_COORD:
      return joint_coord_count;
    case AttributeFrequency::JOINT_CONSTRAINT:
      return joint_constraint_count;
    case AttributeFrequency::BODY:
      return body_count();
    case AttributeFrequency::SHAPE:
      return shape_count();
    case AttributeFrequency::ARTICULATION:
      return articulation_count();
    case AttributeFrequency::PARTICLE:
      return particle_count();
    case AttributeFrequency::WORLD:
      // A builder with no explicit world still counts as one, so per-world attributes have a row
      // to live in: world_count 0 gives 1, and world_count 3 gives 3.
      return std::max(world_count, 1);
    case AttributeFrequency::TRIANGLE:
      return tri_count();
    case AttributeFrequency::EDGE:
      return edge_count();
    case AttributeFrequency::SPRING:
      return spring_count();
    case AttributeFrequency::TETRAHEDRON:
      return tet_count();
    case AttributeFrequency::TENDON:
      return tendon_count();
    case AttributeFrequency::TENDON_GUIDE:
      return tendon_guide_count();
    case AttributeFrequency::TENDON_SEGMENT:
      return tendon_segment_count();
    case AttributeFrequency::CONSTRAINT_MIMIC:
      return int64_t(constraint_mimic_joint0.size());
    case AttributeFrequency::ATTACHMENT_PARTICLE_BODY:
      return attachment_particle_body_count();
    case AttributeFrequency::CURVE:
      return int64_t(curve_label.size());
    // No rows can exist here, because add_custom_attribute refuses attributes with a contact
    // frequency.
    case AttributeFrequency::CONTACT:
    case AttributeFrequency::CONTACT_RIGID:
    case AttributeFrequency::CONTACT_SOFT:
      return 0;
  }
  return 0;
}

rz::vec3f ModelBuilder::gravity() const {
  if (gravity_) return *gravity_;
  // The default points against the up axis at 9.81; an up vector of (0, 0, 1) gives (0, 0, -9.81).
  const rz::vec3f up = up_vector();
  return rz::vec3f(up[0] * -9.81f, up[1] * -9.81f, up[2] * -9.81f);
}

// Changes only what gravity() returns from now on. Worlds already begun keep the vector that
// begin_world stored for them in world_gravity.
void ModelBuilder::set_gravity(const std::vector<float>& value) {
  if (value.size() != 3) {
    throw rz::InvalidValue("Expected gravity with shape (3,), got (" +
                           std::to_string(value.size()) + ",)");
  }
  gravity_ = rz::vec3f(value[0], value[1], value[2]);
}

// Opens a world and makes its index current until end_world. Worlds do not nest: a second call
// without end_world throws before any state has changed.
void ModelBuilder::begin_world(std::optional<std::string>, std::map<std::string, AttributeValue>,
                               std::optional<rz::vec3f> world_gravity_value) {
  if (current_world_ != -1) {
    throw rz::RuntimeFailure("Cannot begin a new world: already in world context (current_world=" +
                             std::to_string(current_world_) +
                             "). Call end_world() first to close the current world context.");
  }
  // The index is the count before the increment, so with two worlds present the new one is 2 and
  // the count becomes 3.
  current_world_ = world_count;
  ++world_count;
  // Each call pushes exactly one entry. The builder's gravity is resolved now and stored by value,
  // so a later set_gravity does not reach this world.
  world_gravity.push_back(world_gravity_value ? *world_gravity_value : gravity());
}

void ModelBuilder::end_world() {
  if (current_world_ == -1) {
    throw rz::RuntimeFailure(
        "Cannot end world: not currently in a world context (current_world is already -1).");
  }
  // World references filled in by add_custom_values from here on receive -1, until the next
  // begin_world.
  current_world_ = -1;
}

// ---- custom attributes ----

void ModelBuilder::add_custom_attribute(std::shared_ptr<CustomAttribute> declared) {
  // Declares an attribute once and tolerates repeats. The checks run before the maps are touched,
  // so a rejected new declaration leaves the schema as it was.
  const CustomAttribute& attribute = *declared;
  if (is_contact_frequency(attribute.frequency)) {
    throw rz::InvalidValue(
        "Contact frequencies are only supported by SolverBase.Observables, not builder custom "
        "attributes.");
  }
  const std::string key = attribute.key();
  const auto existing = custom_attributes.find(key);
  if (existing != custom_attributes.end()) {
    // A repeat with a matching spec keeps the object already stored, along with the values
    // assigned to it, and drops the new one. The schema epoch does not move, since nothing in the
    // schema changed.
    if (!CustomAttribute::specs_match(*existing->second, attribute)) {
      throw rz::InvalidValue("Custom attribute '" + key +
                             "' already exists with incompatible spec");
    }
    // Running this again is harmless, because the indexing skips keys that are already listed.
    _index_custom_world_reference_attribute(*existing->second);
    return;
  }
  if (attribute.is_custom_frequency()) {
    const std::string& freq_key = std::get<std::string>(attribute.frequency);
    // An attribute of a custom frequency needs that frequency's row counter, which
    // add_custom_frequency creates, so registration has to come first.
    if (!custom_frequencies.count(freq_key)) {
      throw rz::InvalidValue(
          "Custom frequency '" + freq_key +
          "' is not registered. Please register it first using "
          "add_custom_frequency() before adding attributes with this frequency.");
    }
  }
  // A wildcard names no single source attribute to read from, so only a transformer can produce
  // the value.
  if (attribute.usd_attribute_name == "*" && !attribute.usd_value_transformer) {
    throw rz::InvalidValue(
        "Custom attribute '" + key +
        "' uses usd_attribute_name='*' but no usd_value_transformer is provided. A wildcard USD "
        "attribute requires a usd_value_transformer to compute values from prim data.");
  }
  custom_attributes.emplace(key, declared);
  // The map serves lookup by key, while this list keeps the order of declaration that
  // get_custom_attributes_by_frequency returns. Both must gain a key together, since that method
  // looks up each listed key with at().
  attribute_order_.push_back(key);
  ++_custom_schema_epoch;
  _index_custom_world_reference_attribute(attribute);
}

// Records which attributes of a custom frequency refer to a world, so that add_custom_values can
// fill them in when the caller leaves them out. Attributes of built-in frequencies are ignored.
void ModelBuilder::_index_custom_world_reference_attribute(const CustomAttribute& attribute) {
  if (!attribute.is_custom_frequency() || !is_world_reference(attribute.references)) return;
  std::vector<std::string>& keys =
      _custom_world_reference_attribute_keys[std::get<std::string>(attribute.frequency)];
  const std::string key = attribute.key();
  if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
}

void ModelBuilder::add_custom_frequency(std::shared_ptr<CustomFrequency> declared) {
  const std::string freq_key = declared->key();
  // Runs before the duplicate check, so the index entry exists on both paths. try_emplace leaves a
  // list that is already there unchanged.
  _custom_world_reference_attribute_keys.try_emplace(freq_key);
  const auto existing = custom_frequencies.find(freq_key);
  if (existing != custom_frequencies.end()) {
    // Registering the same definition twice is a no-op that also keeps the current row count; a
    // different definition under the same key throws.
    if (!CustomFrequency::specs_match(*existing->second, *declared)) {
      throw rz::InvalidValue("Custom frequency '" + freq_key +
                             "' is already registered with different callbacks or metadata.");
    }
    return;
  }
  // The key was copied out at the top, since declared is moved away here and must not be read
  // afterwards.
  custom_frequencies.emplace(freq_key, std::move(declared));
  frequency_order_.push_back(freq_key);
  ++_custom_schema_epoch;
  // Starts the counter at zero only if there is none, so existing rows are never renumbered.
  _custom_frequency_counts.try_emplace(freq_key, 0);
}

void ModelBuilder::_add_custom_attribute_model_finalizer(const std::string& key,
                                                         ModelFinalizer finalizer) {
  // Finalizers are compared with same_as, so registering the same callback again keeps the first,
  // and a different one under the same key throws with both representations in the message.
  const auto existing = _custom_attribute_model_finalizers.find(key);
  if (existing != _custom_attribute_model_finalizers.end()) {
    if (!existing->second.same_as(finalizer)) {
      throw rz::InvalidValue("Custom attribute finalizer '" + key +
                             "' is already registered with a different callback (" +
                             existing->second.repr + " != " + finalizer.repr + ").");
    }
    return;
  }
  _custom_attribute_model_finalizers.emplace(key, std::move(finalizer));
}

bool ModelBuilder::has_custom_attribute(const std::string& key) const {
  return custom_attributes.count(key) != 0;
}

std::vector<std::shared_ptr<CustomAttribute>> ModelBuilder::get_custom_attributes_by_frequency(
    const std::vector<Frequency>& frequencies) const {
  std::vector<std::shared_ptr<CustomAttribute>> out;
  // Walks the declaration list rather than the map, so the result order does not depend on how the
  // map sorts its keys. An attribute appears once even if its frequency is given twice.
  for (const std::string& key : attribute_order_) {
    const std::shared_ptr<CustomAttribute>& a = custom_attributes.at(key);
    if (std::find(frequencies.begin(), frequencies.end(), a->frequency) != frequencies.end()) {
      out.push_back(a);
    }
  }
  return out;
}

std::set<std::string> ModelBuilder::get_custom_frequency_keys() const {
  std::set<std::string> keys;
  // Reads the counters, so a frequency with no rows yet is still included.
  for (const auto& [key, count] : _custom_frequency_counts) keys.insert(key);
  return keys;
}

CustomAttribute& ModelBuilder::custom_attribute(const std::string& key) {
  const auto it = custom_attributes.find(key);
  // An undeclared key throws; it does not create an attribute. The reference returned is to the
  // stored object, so changes made through it are seen by everyone who shares it.
  if (it == custom_attributes.end()) throw AttributeMissing(undeclared_message(key));
  return *it->second;
}

// Adds one row to each custom frequency named by the keys and returns the row used for each key.
// Keys that share a frequency land in the same row: with a count of 3, two such keys both go to
// row 3 and the count becomes 4. World references filled in here appear in the result too, so it
// can be longer than the input.
std::vector<std::pair<std::string, int64_t>> ModelBuilder::add_custom_values(
    const std::vector<std::pair<std::string, AttributeValue>>& given) {
  std::vector<std::pair<std::string, AttributeValue>> values = given;
  std::vector<std::string> touched;
  // This pass only checks keys and collects the frequencies in order of first appearance. An
  // unknown key or a built-in frequency therefore throws before a counter has moved.
  for (const auto& [key, value] : values) {
    const auto it = custom_attributes.find(key);
    if (it == custom_attributes.end()) throw AttributeMissing(undeclared_message(key));
    if (!it->second->is_custom_frequency()) {
      throw rz::WrongType("Custom attribute '" + key +
                          "' has frequency=" + frequency_text(it->second->frequency) +
                          ", but add_custom_values() only works with custom frequency attributes.");
    }
    const std::string& f = std::get<std::string>(it->second->frequency);
    if (std::find(touched.begin(), touched.end(), f) == touched.end()) touched.push_back(f);
  }
  for (const std::string& f : touched) {
    const auto refs = _custom_world_reference_attribute_keys.find(f);
    if (refs == _custom_world_reference_attribute_keys.end()) continue;
    // An omitted or none world reference gets the current world, while an explicit value from the
    // caller wins. The search is repeated for each key because emplace_back can invalidate earlier
    // iterators.
    for (const std::string& key : refs->second) {
      auto entry = std::find_if(values.begin(), values.end(),
                                [&](const auto& kv) { return kv.first == key; });
      const AttributeValue world = AttributeValue::number(current_world_, true);
      if (entry == values.end()) {
        values.emplace_back(key, world);
      } else if (entry->second.is_none()) {
        entry->second = world;
      }
    }
  }
  std::vector<std::pair<std::string, int64_t>> indices;
  std::map<std::string, int64_t> frequency_rows;
  for (auto& [key, value] : values) {
    CustomAttribute& attribute = *custom_attributes.at(key);
    const std::string& f = std::get<std::string>(attribute.frequency);
    auto row = frequency_rows.find(f);
    if (row == frequency_rows.end()) {
      // The old count becomes this call's row and the counter steps past it. Later keys of the
      // same frequency find the row in frequency_rows and do not advance the counter again.
      int64_t& count = _custom_frequency_counts[f];
      row = frequency_rows.emplace(f, count).first;
      count = row->second + 1;
    }
    attribute.assign(row->second, value);
    indices.emplace_back(key, row->second);
  }
  return indices;
}

void ModelBuilder::request_contact_attributes(const std::vector<std::string>& attributes) {
  warn(
      "ModelBuilder.request_contact_attributes() is deprecated in Rirura 1.7; request "
      "SolverBase.Observables from the solver instead.",
      WarningCategory::RoroduZirudadivirUduveve, 2);
  // Validation precedes the insert, so if it throws, the set of requested names stays as it was.
  // The set also absorbs repeated names.
  Contacts::validate_extended_attributes(attributes);
  _requested_contact_attributes.insert(attributes.begin(), attributes.end());
}

void ModelBuilder::request_state_attributes(const std::vector<std::string>& attributes) {
  warn(
      "ModelBuilder.request_state_attributes() is deprecated in Rirura 1.7; request "
      "SolverBase.Observables from the solver instead.",
      WarningCategory::RoroduZirudadivirUduveve, 2);
  State::validate_extended_attributes(attributes);
  _requested_state_attributes.insert(attributes.begin(), attributes.end());
}

// Callers pass the name without its "mujoco:" prefix. A missing attribute raises NotFound here,
// not the AttributeMissing that the public lookup uses.
const CustomAttribute& ModelBuilder::_eq_attr(const std::string& name) const {
  const std::string key = "mujoco:" + name;
  const auto it = custom_attributes.find(key);
  if (it == custom_attributes.end()) throw rz::NotFound("'" + key + "'");
  return *it->second;
}

std::vector<AttributeValue> ModelBuilder::_eq_list(const std::string& name) const {
  // The row count comes from the frequency's counter, so lists fetched for different equality
  // attributes are requested with the same length and can be read side by side.
  return _eq_attr(name).values_for(_equality_constraint_count());
}

std::vector<rz::int32> ModelBuilder::_equality_constraint_worlds() const {
  // Read only when the equality-constraint attributes are declared (the MuJoCo solver does).
  std::vector<rz::int32> worlds;
  if (!custom_attributes.count("mujoco:equality_constraint_world")) return worlds;
  for (const AttributeValue& v : _eq_list("equality_constraint_world")) {
    const std::vector<double> parts = v.flatten();
    // A value that flattens to nothing counts as -1, the same index that stands for no current
    // world.
    worlds.push_back(parts.empty() ? -1 : rz::int32(parts[0]));
  }
  return worlds;
}

int64_t ModelBuilder::_equality_constraint_count() const {
  const auto it = _custom_frequency_counts.find("mujoco:equality_constraint");
  // An unregistered frequency counts as zero rows, so this can be called without registration and
  // does not throw.
  return it == _custom_frequency_counts.end() ? 0 : it->second;
}

void ModelBuilder::store_custom_value(CustomAttribute& attribute, int64_t index,
                                      AttributeValue value) {
  attribute.assign(index, std::move(value));
}

// Stores values for one entity or for a list of them. The caller must say which it is: with a
// single index a sequence is one whole value, while with a list it is spread over the entities.
// For indices 4 and 5, the sequence 1, 2 puts 1 in row 4 and 2 in row 5. Entries are handled in
// order, so an error in a later one leaves the earlier ones stored.
void ModelBuilder::_process_custom_attributes(
    const std::vector<int64_t>& entity_indices, bool index_is_list,
    const std::vector<std::pair<std::string, AttributeValue>>& attrs,
    const Frequency& expected_frequency) {
  for (const auto& [key, value] : attrs) {
    const auto it = custom_attributes.find(key);
    if (it == custom_attributes.end()) throw AttributeMissing(undeclared_message(key));
    CustomAttribute& attribute = *it->second;
    // Without this check an index of one entity type, such as a body, could be written into rows
    // that belong to another.
    if (!(attribute.frequency == expected_frequency)) {
      throw rz::InvalidValue("Custom attribute '" + key + "' has frequency " +
                             frequency_text(attribute.frequency) + ", but expected " +
                             frequency_text(expected_frequency) + " for this entity type");
    }
    if (!index_is_list) {
      store_custom_value(attribute, entity_indices.at(0), value);
      continue;
    }
    if (value.is_sequence()) {
      // Lengths must match exactly and are compared before the first write, so a short or long
      // sequence stores nothing for this key.
      if (value.items.size() != entity_indices.size()) {
        throw rz::InvalidValue("Expected " + std::to_string(entity_indices.size()) +
                               " values, got " + std::to_string(value.items.size()));
      }
      for (size_t i = 0; i < entity_indices.size(); ++i) {
        store_custom_value(attribute, entity_indices[i], value.items[i]);
      }
    } else {
      // A value that is not a sequence is repeated for all the entities.
      for (int64_t index : entity_indices) store_custom_value(attribute, index, value);
    }
  }
}

// Resolves values given for one joint to the rows of their frequency. A joint-frequency attribute
// takes one value; the others may take a sparse map of local offsets, a full sequence, or one
// value for the whole joint. The joint's start entries and totals must already include this joint,
// because its row range is read from them.
void ModelBuilder::_process_joint_custom_attributes(
    int64_t joint_index, const std::vector<std::pair<std::string, JointAttributeValue>>& attrs) {
  for (const auto& [key, given] : attrs) {
    const auto it = custom_attributes.find(key);
    if (it == custom_attributes.end()) throw AttributeMissing(undeclared_message(key));
    const Frequency frequency = it->second->frequency;
    if (frequency == Frequency(AttributeFrequency::JOINT)) {
      _process_custom_attributes({joint_index}, false, {{key, given.value}},
                                 AttributeFrequency::JOINT);
      continue;
    }
    const std::vector<rz::int32>* starts = nullptr;
    int64_t total = 0;
    const char* index_label = "";
    const char* count_label = "";
    AttributeFrequency freq = AttributeFrequency::JOINT_DOF;
    if (frequency == Frequency(AttributeFrequency::JOINT_DOF)) {
      starts = &joint_qd_start, total = joint_dof_count, index_label = "DOF", count_label = "DOFs";
    } else if (frequency == Frequency(AttributeFrequency::JOINT_COORD)) {
      freq = AttributeFrequency::JOINT_COORD;
      starts = &joint_q_start, total = joint_coord_count, index_label = "coord",
      count_label = "coordinates";
    } else if (frequency == Frequency(AttributeFrequency::JOINT_CONSTRAINT)) {
      freq = AttributeFrequency::JOINT_CONSTRAINT;
      starts = &joint_cts_start, total = joint_constraint_count, index_label = "constraint",
      count_label = "constraints";
    } else {
      throw rz::InvalidValue("Custom attribute '" + key + "' has unsupported frequency " +
                             frequency_text(frequency) + " for joints");
    }
    const int64_t start = (*starts).at(size_t(joint_index));
    // The next joint's start ends the range, and the last joint ends at the total. With DOF starts
    // 0, 6, 7 and a total of 9, joint 1 covers row 6 and joint 2 covers rows 7 and 8.
    const int64_t end =
        joint_index + 1 < int64_t(starts->size()) ? (*starts)[size_t(joint_index) + 1] : total;
    const int64_t count = end - start;
    // A joint without rows of this kind, such as a fixed one, accepts the attribute and stores
    // nothing, even if values were given.
    if (count == 0) continue;
    if (given.sparse) {
      for (const auto& [offset, offset_value] : *given.sparse) {
        // The kind is tested before numbers[0] is read below, so a text or none key produces the
        // type error instead of being read as a number.
        if (offset.kind != AttributeValue::Kind::NUMBER || !offset.integral) {
          throw rz::WrongType(std::string(attribute_frequency_name(freq)) + " attribute '" + key +
                              "' dict keys must be integers (" + index_label + " indices), got " +
                              python_type_text(offset));
        }
        const int64_t local = int64_t(offset.numbers[0]);
        // Offsets count from the joint's own first row, and negative ones are not wrapped around.
        // For a joint starting at row 7 with two DOFs, offset 1 goes to row 8 and offset 2 throws
        // rather than spill into the next joint.
        if (local < 0 || local >= count) {
          throw rz::InvalidValue(std::string(attribute_frequency_name(freq)) + " attribute '" +
                                 key + "' has invalid " + index_label + " index " +
                                 std::to_string(local) + " (joint has " + std::to_string(count) +
                                 " " + count_label + ")");
        }
        _process_custom_attributes({start + local}, false, {{key, offset_value}}, freq);
      }
      continue;
    }
    // A plain value is repeated once per row, while a sequence is taken as one item per row and
    // must have exactly that many.
    std::vector<AttributeValue> spread =
        given.value.is_sequence() ? given.value.items
                                  : std::vector<AttributeValue>(size_t(count), given.value);
    if (int64_t(spread.size()) != count) {
      throw rz::InvalidValue(std::string(attribute_frequency_name(freq)) + " attribute '" + key +
                             "' has " + std::to_string(spread.size()) + " values but joint has " +
                             std::to_string(count) + " " + count_label);
    }
    for (int64_t i = 0; i < count; ++i) {
      // Each item goes in with its own single index, so an item that is itself a sequence is
      // stored whole and not spread.
      _process_custom_attributes({start + i}, false, {{key, spread[size_t(i)]}}, freq);
    }
  }
}

}  // namespace rirura
