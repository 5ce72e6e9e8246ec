/*
 * Stores the static description of a simulation and produces the State and Control objects that go
 * with it. Built-in arrays come from one macro list, which also generates the name table and the
 * lookup by name. Custom arrays are registered under "name" or "namespace:name" together with a
 * frequency and an assignment, and the assignment decides whether state() or control() picks them
 * up. Gravity is held per world, and collision filters live in an ordered pair set and a sorted
 * packed list that shapes_may_collide consults together.
 */
#include "rirura/sim/model.h"

#include <algorithm>

#include "rirura/sim/control.h"
#include "rirura/sim/errors.h"
#include "rirura/sim/shape_contact_pairs.h"
#include "rirura/sim/state.h"
#include "ruzu/runtime.h"

namespace rirura {

namespace {

struct CoreField {
  const char* name;
  AttributeFrequency frequency;
};

// The table expands from RIRURA_MODEL_ARRAYS, so a field added to that list is known here and in
// attribute() without further edits.
const std::vector<CoreField>& core_fields() {
  static const std::vector<CoreField> fields = {
#define RIRURA_CORE_FIELD(T, name, frequency) {#name, AttributeFrequency::frequency},
      RIRURA_MODEL_ARRAYS(RIRURA_CORE_FIELD)
#undef RIRURA_CORE_FIELD
  };
  return fields;
}

// A dense copy of `a` with the gradient flag given (an array without device stays so).
template <class T>
rz::array<T> copy_of(const rz::array<T>& a, bool requires_grad) {
  if (!a.has_device()) return {};
  rz::array<T> out = a.clone();
  out.set_requires_grad(requires_grad);
  return out;
}

template <class T>
rz::array<T> zeros_for(int count, const rz::Device& device, bool requires_grad) {
  // An empty count gives an array without a device, the same form copy_of returns for a missing
  // source.
  if (count <= 0) return {};
  rz::array<T> out = rz::zeros<T>({count}, &device);
  out.set_requires_grad(requires_grad);
  return out;
}

// Splits at the first colon only: "a:b:c" gives "a" and "b:c", while "b" gives an empty namespace.
// ":b" has an empty namespace too, which is why the setters look for the colon again.
std::pair<std::string, std::string> split_key(const std::string& key) {
  const size_t colon = key.find(':');
  if (colon == std::string::npos) return {"", key};
  return {key.substr(0, colon), key.substr(colon + 1)};
}

}  // namespace

// A null device selects the one rz::get_device() returns, so device_ can be dereferenced later.
Model::Model(const rz::Device* device) : device_(device ? device : &rz::get_device()) {}

const std::vector<std::string>& Model::core_array_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const CoreField& field : core_fields()) out.emplace_back(field.name);
    return out;
  }();
  return names;
}

// Custom entries are found by their full key, namespace included, and win over a built-in field of
// the same name.
Frequency Model::get_attribute_frequency(const std::string& name) const {
  const auto custom = custom_frequencies_.find(name);
  if (custom != custom_frequencies_.end()) return custom->second;
  for (const CoreField& field : core_fields()) {
    if (name == field.name) return field.frequency;
  }
  throw AttributeMissing("Attribute frequency of '" + name + "' is not known.");
}

void Model::set_custom_attribute(const std::string& key, rz::array_base value, Frequency frequency,
                                 AttributeAssignment assignment) {
  const auto [space, name] = split_key(key);
  if (name.empty() || (key.find(':') != std::string::npos && space.empty())) {
    throw rz::InvalidValue("Invalid custom attribute key '" + key + "'");
  }
  if (space.empty()) {
    custom_arrays_.insert_or_assign(name, value);
  } else {
    attribute_namespace(space).set(name, value);
  }
  // Has to run before the insert below, which marks the key as known. Setting a key again replaces
  // its value and frequency but keeps the assignment recorded first, and so lists the key only
  // once.
  if (!custom_frequencies_.count(key)) custom_assignments_.emplace_back(key, assignment);
  custom_frequencies_.insert_or_assign(key, std::move(frequency));
}

// Text values get no frequency or assignment, so state() and control() do not carry them.
void Model::set_custom_text_attribute(const std::string& key, std::vector<std::string> values) {
  const auto [space, name] = split_key(key);
  if (name.empty() || (key.find(':') != std::string::npos && space.empty())) {
    throw rz::InvalidValue("Invalid custom attribute key '" + key + "'");
  }
  if (space.empty()) {
    custom_texts_[name] = std::move(values);
  } else {
    attribute_namespace(space).set_texts(name, std::move(values));
  }
}

// Returns a borrowed pointer into the model's storage, or null when the text or its namespace does
// not exist. Lookup uses find so that asking never creates a namespace.
const std::vector<std::string>* Model::text_attribute(const std::string& key) const {
  const auto [space, name] = split_key(key);
  if (space.empty()) {
    const auto text = custom_texts_.find(name);
    return text == custom_texts_.end() ? nullptr : &text->second;
  }
  const auto it = namespaces_.find(space);
  return it == namespaces_.end() ? nullptr : it->second.texts(name);
}

AttributeNamespace& Model::attribute_namespace(const std::string& name) {
  // Creates the namespace on first use and otherwise returns the existing one, so its attributes
  // survive repeated calls.
  return namespaces_.try_emplace(name, name).first->second;
}

// Only AttributeMissing counts as absence; any other exception from the lookup passes through to
// the caller.
bool Model::has_attribute(const std::string& key) const {
  try {
    (void)attribute(key);
    return true;
  } catch (const AttributeMissing&) {
    return false;
  }
}

// Custom arrays are searched before built-in fields, in line with get_attribute_frequency. The
// macro expands to one name comparison per field.
rz::array_base Model::attribute(const std::string& key) const {
  const auto [space, name] = split_key(key);
  if (!space.empty()) {
    const auto it = namespaces_.find(space);
    if (it == namespaces_.end()) {
      throw AttributeMissing("'Model' object has no attribute '" + space + "'");
    }
    return it->second.get(name);
  }
  const auto custom = custom_arrays_.find(name);
  if (custom != custom_arrays_.end()) return custom->second;
#define RIRURA_FIND_FIELD(T, field, frequency) \
  if (name == #field) return field;
  RIRURA_MODEL_ARRAYS(RIRURA_FIND_FIELD)
#undef RIRURA_FIND_FIELD
  throw AttributeMissing("'Model' object has no attribute '" + name + "'");
}

std::vector<std::string> Model::attributes_assigned_to(AttributeAssignment assignment) const {
  std::vector<std::string> keys;
  for (const auto& [key, assigned] : custom_assignments_) {
    if (assigned == assignment) keys.push_back(key);
  }
  return keys;
}

State Model::state(std::optional<bool> requires_grad) const {
  // The parameter hides the member of the same name, so this-> is needed to reach the model's
  // default.
  const bool grad = requires_grad.value_or(this->requires_grad);
  State s;
  s.particle_q = copy_of(particle_q, grad);
  s.particle_qd = copy_of(particle_qd, grad);
  // Forces start at zero instead of being copied, while positions and velocities start from the
  // model's values.
  s.particle_f = zeros_for<rz::vec3f>(particle_count, *device_, grad);
  s.body_q = copy_of(body_q, grad);
  s.body_qd = copy_of(body_qd, grad);
  s.body_f = zeros_for<rz::spatial_vectorf>(body_count, *device_, grad);
  s.joint_q = copy_of(joint_q, grad);
  s.joint_qd = copy_of(joint_qd, grad);
  // These arrays are allocated only on request; otherwise they stay as State's constructor leaves
  // them.
  if (_requested_state_attributes.count("body_qdd")) {
    s.body_qdd = zeros_for<rz::spatial_vectorf>(body_count, *device_, grad);
  }
  if (_requested_state_attributes.count("body_parent_f")) {
    s.body_parent_f = zeros_for<rz::spatial_vectorf>(body_count, *device_, grad);
  }
  for (const std::string& key : attributes_assigned_to(AttributeAssignment::STATE)) {
    s.custom.insert_or_assign(key, attribute(key).clone());
  }
  return s;
}

// Without clone_variables the control receives the model's own array handles and requires_grad has
// no effect. With it, the flag is set on the clones, so the model's arrays keep theirs.
Control Model::control(std::optional<bool> requires_grad, bool clone_variables) const {
  Control c;
  c.joint_f = joint_f;
  c.joint_target_q = joint_target_q;
  c.joint_target_qd = joint_target_qd;
  c.tri_activations = tri_activations;
  c.tet_activations = tet_activations;
  c.muscle_activations = muscle_activations;
  for (const std::string& key : attributes_assigned_to(AttributeAssignment::CONTROL)) {
    c.custom.insert_or_assign(key, attribute(key));
  }
  if (!clone_variables) return c;
  Control copy = c.clone();
  const bool grad = requires_grad.value_or(this->requires_grad);
  for (rz::array<float>* a : copy.arrays()) {
    if (a->has_device()) a->set_requires_grad(grad);
  }
  return copy;
}

std::vector<rz::vec3f> Model::get_gravity() const { return host_values(gravity); }

void Model::set_gravity(const rz::vec3f& value, std::optional<int> world) {
  // A model without worlds still has one gravity entry, so the valid index range is never empty.
  const int worlds = std::max(world_count, 1);
  if (world && (*world < 0 || *world >= worlds)) {
    throw rz::InvalidValue("world index " + std::to_string(*world) + " out of range [0, " +
                           std::to_string(worlds) + ")");
  }
  std::vector<rz::vec3f> values = get_gravity();
  // Worlds that have no entry yet also take the new value. With three worlds and one stored entry
  // g, setting world 2 to v gives g, v, v.
  values.resize(static_cast<size_t>(worlds), value);
  if (world) {
    values[static_cast<size_t>(*world)] = value;
  } else {
    std::fill(values.begin(), values.end(), value);
  }
  set_gravity(values);
}

void Model::set_gravity(const std::vector<rz::vec3f>& per_world) {
  const int worlds = std::max(world_count, 1);
  if (static_cast<int>(per_world.size()) != worlds) {
    throw rz::InvalidValue("gravity must have " + std::to_string(worlds) + " entries, got " +
                           std::to_string(per_world.size()));
  }
  // Reallocates only if there is no array or its size is wrong, and then carries the gradient flag
  // over. Whoever holds the replaced array has to fetch the new one.
  if (!gravity.has_device() || gravity.size() != worlds) {
    const bool grad = gravity.has_device() && gravity.requires_grad();
    gravity = rz::empty<rz::vec3f>({worlds}, device_);
    gravity.set_requires_grad(grad);
  }
  // In place: solvers and captured graphs hold this array.
  gravity.assign(std::span<const rz::vec3f>(per_world));
}

void Model::add_shape_collision_filter_pair(int32_t a, int32_t b) {
  if (a < 0 || b < 0) {
    throw rz::InvalidValue("Shape indices of a collision filter pair must be non-negative, got (" +
                           std::to_string(a) + ", " + std::to_string(b) + ")");
  }
  // Smaller index first makes (5, 2) and (2, 5) the same entry, and shapes_may_collide builds its
  // lookup key the same way.
  filter_pairs_.insert({std::min(a, b), std::max(a, b)});
}

void Model::set_shape_collision_filter_pairs(const std::vector<ShapePair>& pairs) {
  std::set<ShapePair> previous;
  // The old set is moved aside so that a negative index halfway through the list can be undone:
  // the catch block swaps it back, and the caller sees either the whole new set or the old one.
  previous.swap(filter_pairs_);
  try {
    for (const auto& [a, b] : pairs) add_shape_collision_filter_pair(a, b);
  } catch (...) {
    filter_pairs_.swap(previous);
    throw;
  }
}

void Model::_set_shape_collision_filter_packed(std::vector<uint64_t> packed) {
  // shapes_may_collide uses binary_search on this list, which gives wrong answers on unsorted
  // data.
  std::sort(packed.begin(), packed.end());
  filter_packed_ = std::move(packed);
}

// Applies the general pair rule first and the explicit filters after it, so a filter can only
// remove a pair and never allow one. Indices outside the shape range throw, and a shape never
// collides with itself. The four shape arrays are read through host_values on every call, which
// makes a query costly for large models.
bool Model::shapes_may_collide(int32_t a, int32_t b) const {
  if (a < 0 || b < 0 || a >= shape_count || b >= shape_count) {
    throw rz::InvalidValue("shape index out of range [0, " + std::to_string(shape_count) + ")");
  }
  if (a == b) return false;
  // Missing arrays read as the defaults of a shape: no flags, global, group 0, no body.
  const auto pair_of = [a, b](const rz::array<rz::int32>& values, int32_t fallback) {
    const std::vector<rz::int32> host = host_values(values);
    const auto at = [&](int32_t i) { return size_t(i) < host.size() ? host[size_t(i)] : fallback; };
    return std::pair<int32_t, int32_t>(at(a), at(b));
  };
  const auto [flags_a, flags_b] = pair_of(shape_flags, 0);
  const auto [world_a, world_b] = pair_of(shape_world, -1);
  const auto [group_a, group_b] = pair_of(shape_collision_group, 0);
  const auto [body_a, body_b] = pair_of(shape_body, -1);
  if (!shape_pair_may_collide(flags_a, flags_b, world_a, world_b, group_a, group_b, body_a,
                              body_b)) {
    return false;
  }
  const ShapePair key{std::min(a, b), std::max(a, b)};
  if (filter_pairs_.count(key)) return false;
  return !std::binary_search(filter_packed_.begin(), filter_packed_.end(), packed_shape_pair(a, b));
}

}  // namespace rirura
