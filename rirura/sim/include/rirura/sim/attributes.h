// How model attributes are counted and where they live: the built-in frequencies (one value per
// body, per joint DOF, ...), the assignment of an attribute to the model, state, control or
// contacts, the merge specification of a builder attribute, and the named namespaces
// (model.mujoco.*) that custom attributes of a namespace land in.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ruzu/array.h"

namespace rirura {

// Entity kinds an attribute can have one value per.
enum class AttributeFrequency : int32_t {
  ONCE = 0,  // one value for the whole model
  JOINT,
  JOINT_DOF,
  JOINT_COORD,
  JOINT_CONSTRAINT,
  BODY,
  SHAPE,
  ARTICULATION,
  PARTICLE,
  WORLD,
  TRIANGLE,
  EDGE,
  SPRING,
  TETRAHEDRON,
  TENDON,
  CONSTRAINT_MIMIC,
  ATTACHMENT_PARTICLE_BODY,
  CURVE,
  CONTACT,
  CONTACT_RIGID,
  CONTACT_SOFT,
  TENDON_GUIDE,
  TENDON_SEGMENT,
};
const char* attribute_frequency_name(AttributeFrequency frequency);
std::optional<AttributeFrequency> attribute_frequency_from_name(const std::string& name);

// A built-in frequency or the key of a declared custom frequency ("mujoco:equality_constraint").
using Frequency = std::variant<AttributeFrequency, std::string>;
inline bool is_custom_frequency(const Frequency& frequency) {
  return std::holds_alternative<std::string>(frequency);
}
std::string frequency_text(const Frequency& frequency);

// Which object a finalised attribute belongs to.
enum class AttributeAssignment : int32_t { MODEL = 0, STATE, CONTROL, CONTACT };
const char* attribute_assignment_name(AttributeAssignment assignment);

// How one attribute is merged and compacted: its frequency, the kind of entity its values index
// (references; none when the values are plain data) and the compaction policy ("range_start",
// "end", or none).
struct AttributeSpec {
  Frequency frequency = AttributeFrequency::ONCE;
  std::optional<Frequency> references;
  std::optional<std::string> compaction_policy;

  bool operator==(const AttributeSpec&) const = default;
};

// A named group of model arrays, the home of custom attributes declared with that namespace.
// Thread-safety: none.
class AttributeNamespace {
 public:
  explicit AttributeNamespace(std::string name) : name_(std::move(name)) {}

  const std::string& name() const { return name_; }
  bool has(const std::string& attribute) const { return values_.count(attribute) != 0; }
  // Throws rirura::AttributeMissing "'{namespace}' namespace has no attribute '{attribute}'".
  const rz::array_base& get(const std::string& attribute) const;
  void set(const std::string& attribute, rz::array_base value);
  // Attribute names in insertion order.
  const std::vector<std::string>& names() const { return order_; }
  // Counts the namespace carries beside its arrays (mujoco.equality_constraint_count).
  void set_count(const std::string& attribute, int64_t value) { counts_[attribute] = value; }
  // Text attributes (one text per entity), kept as host lists.
  void set_texts(const std::string& attribute, std::vector<std::string> values) {
    texts_[attribute] = std::move(values);
  }
  const std::vector<std::string>* texts(const std::string& attribute) const {
    const auto it = texts_.find(attribute);
    return it == texts_.end() ? nullptr : &it->second;
  }
  std::optional<int64_t> count(const std::string& attribute) const {
    const auto it = counts_.find(attribute);
    return it == counts_.end() ? std::nullopt : std::optional<int64_t>(it->second);
  }

 private:
  std::string name_;
  std::map<std::string, rz::array_base> values_;
  std::map<std::string, int64_t> counts_;
  std::map<std::string, std::vector<std::string>> texts_;
  std::vector<std::string> order_;
};

}  // namespace rirura
