/*
 * Translates attribute frequencies and assignments to and from their names, and stores the named
 * arrays of an attribute namespace. The name tables are indexed by enumerator value, so their
 * order is part of the mapping. A namespace keeps its arrays in a lookup table and, beside it, a
 * list of names in the order they were first set.
 */
#include "rirura/sim/attributes.h"

#include <iterator>

#include "rirura/sim/errors.h"

namespace rirura {

namespace {
// Entry i must name the enumerator with value i: both lookup directions depend on it, so a new
// enumerator needs its name at the matching position.
constexpr const char* kFrequencyNames[] = {"ONCE",
                                           "JOINT",
                                           "JOINT_DOF",
                                           "JOINT_COORD",
                                           "JOINT_CONSTRAINT",
                                           "BODY",
                                           "SHAPE",
                                           "ARTICULATION",
                                           "PARTICLE",
                                           "WORLD",
                                           "TRIANGLE",
                                           "EDGE",
                                           "SPRING",
                                           "TETRAHEDRON",
                                           "TENDON",
                                           "CONSTRAINT_MIMIC",
                                           "ATTACHMENT_PARTICLE_BODY",
                                           "CURVE",
                                           "CONTACT",
                                           "CONTACT_RIGID",
                                           "CONTACT_SOFT",
                                           "TENDON_GUIDE",
                                           "TENDON_SEGMENT"};
constexpr const char* kAssignmentNames[] = {"MODEL", "STATE", "CONTROL", "CONTACT"};
}  // namespace

// The index is not range-checked, so the argument has to be a declared enumerator with an entry in
// the table.
const char* attribute_frequency_name(AttributeFrequency frequency) {
  return kFrequencyNames[static_cast<int>(frequency)];
}

// Matches exactly and with case: "BODY" is found at index 5, while "body" gives no value.
std::optional<AttributeFrequency> attribute_frequency_from_name(const std::string& name) {
  for (size_t i = 0; i < std::size(kFrequencyNames); ++i) {
    if (name == kFrequencyNames[i]) return static_cast<AttributeFrequency>(i);
  }
  return std::nullopt;
}

// A custom frequency is returned as its own key; a built-in one gets the enum prefix, as in
// "AttributeFrequency.BODY".
std::string frequency_text(const Frequency& frequency) {
  if (const auto* key = std::get_if<std::string>(&frequency)) return *key;
  return std::string("AttributeFrequency.") +
         attribute_frequency_name(std::get<AttributeFrequency>(frequency));
}

const char* attribute_assignment_name(AttributeAssignment assignment) {
  return kAssignmentNames[static_cast<int>(assignment)];
}

// Returns a reference into the table, so a later set of the same name changes what the caller sees
// through it.
const rz::array_base& AttributeNamespace::get(const std::string& attribute) const {
  const auto it = values_.find(attribute);
  if (it == values_.end()) {
    throw AttributeMissing("'" + name_ + "' namespace has no attribute '" + attribute + "'");
  }
  return it->second;
}

void AttributeNamespace::set(const std::string& attribute, rz::array_base value) {
  // The flag is true only for a new name, so replacing a value keeps its place: setting a, b and
  // then a again leaves the order a, b.
  if (values_.insert_or_assign(attribute, std::move(value)).second) order_.push_back(attribute);
}

}  // namespace rirura
