// The builder's record of registered actuators: actuated DOFs grouped by drive class, delay,
// clamping stages and the values their classes share across a group. Each group becomes one
// actuator of the finished model.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "rirura/sim/attribute_value.h"
#include "ruzu/array.h"

namespace rirura {

class DriveBase;
class ClampingBase;

// Named parameters in the order given.
using ActuatorParams = std::vector<std::pair<std::string, AttributeValue>>;
// Constructor arguments of a drive or clamp at finalisation: the stacked per-DOF arrays, then the
// values shared by the group.
using ActuatorArgument = std::variant<rz::array_base, AttributeValue>;
using ActuatorArguments = std::vector<std::pair<std::string, ActuatorArgument>>;

// A drive or clamping class as the builder registers it: its name, the parameters held once per
// group, and its resolution of given parameters (defaults filled in). Classes are compared by
// `identity` (the Python class object, or the descriptor itself for a C++ class).
struct ActuatorClass {
  std::string name;
  std::set<std::string> shared_params;
  std::function<ActuatorParams(const ActuatorParams&)> resolve_arguments;
  // Builds one object of the class for a finalised actuator (unset: the class cannot be built).
  std::function<std::shared_ptr<DriveBase>(const ActuatorArguments&)> make_drive;
  std::function<std::shared_ptr<ClampingBase>(const ActuatorArguments&)> make_clamping;
  const void* identity = nullptr;
  std::shared_ptr<const void> keep;  // keeps the identified object alive

  const void* id() const { return identity ? identity : this; }
};
using ActuatorClassRef = std::shared_ptr<const ActuatorClass>;

struct ActuatorEntry {
  ActuatorClassRef drive_class;
  std::vector<ActuatorClassRef> clamping_classes;
  std::vector<ActuatorParams> clamping_shared_kwargs;
  ActuatorParams drive_shared_kwargs;
  std::vector<int64_t> indices;
  std::vector<int64_t> pos_indices;
  std::vector<ActuatorParams> drive_args;
  std::vector<ActuatorParams> delay_args;  // {"delay_steps": n} per DOF of a delayed group
  std::vector<std::vector<ActuatorParams>> clamping_args;
};

// What selects a group: the drive, whether a delay is given, each clamping class with its shared
// values, and the drive's shared values (shared values sorted by name).
struct ActuatorKey {
  const void* drive = nullptr;
  bool delayed = false;
  std::vector<std::pair<const void*, ActuatorParams>> clamping;
  ActuatorParams drive_shared;

  bool operator==(const ActuatorKey&) const = default;
};

// Groups in first-registration order.
class ActuatorEntries {
 public:
  using Item = std::pair<ActuatorKey, ActuatorEntry>;
  ActuatorEntry* find(const ActuatorKey& key);
  ActuatorEntry& insert(ActuatorKey key, ActuatorEntry entry);
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  std::vector<Item>::const_iterator begin() const { return items_.begin(); }
  std::vector<Item>::const_iterator end() const { return items_.end(); }
  std::vector<Item>::iterator begin() { return items_.begin(); }
  std::vector<Item>::iterator end() { return items_.end(); }

 private:
  std::vector<Item> items_;
};

}  // namespace rirura
