// One actuator of a finished model: a group of actuated DOFs that share one drive, an optional
// control delay and a chain of clamps, with the DOF indices the drive writes and the coordinate
// indices it reads positions from. Finalisation builds one per builder actuator group.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rirura/actuators/clamping_base.h"
#include "rirura/actuators/delay.h"
#include "rirura/actuators/drive_base.h"
#include "rirura/sim/actuator_entry.h"
#include "ruzu/array.h"

namespace rirura {

class ModelBuilder;

class Actuator {
 public:
  struct Options {
    rz::array<rz::uint32> indices;
    std::shared_ptr<DriveBase> drive;
    std::shared_ptr<Delay> delay;  // none: targets act at once
    // none (or empty): forces are not limited; else the clamps in the order they apply.
    std::optional<std::vector<std::shared_ptr<ClampingBase>>> clamping;
    std::optional<rz::array<rz::uint32>> pos_indices;  // none: the same as indices
    bool requires_grad = false;
  };
  // Finalises the drive and the clamps for the group's size on the indices' device. Throws
  // rz::InvalidValue "Actuator requires a drive", "Actuator clamping entries must not be None"
  // and "Actuator {name} has {n} entries, expected {count}" for pos_indices or a delay of another
  // length.
  explicit Actuator(Options options);
  virtual ~Actuator() = default;

  const rz::array<rz::uint32>& indices() const { return options_.indices; }
  const std::optional<rz::array<rz::uint32>>& pos_indices() const { return options_.pos_indices; }
  // The coordinate indices the drive reads: pos_indices when given, else indices.
  const rz::array<rz::uint32>& position_indices() const {
    return options_.pos_indices ? *options_.pos_indices : options_.indices;
  }
  const std::shared_ptr<DriveBase>& drive() const { return options_.drive; }
  const std::shared_ptr<Delay>& delay() const { return options_.delay; }
  const std::optional<std::vector<std::shared_ptr<ClampingBase>>>& clamping() const {
    return options_.clamping;
  }
  bool requires_grad() const { return options_.requires_grad; }
  int num_actuators() const { return int(options_.indices.size()); }

  // Declares on `builder` the custom attributes this actuator reads from the model; the plain
  // actuator reads none.
  virtual void register_custom_attributes(ModelBuilder& builder);

 private:
  Options options_;
};

// The keyword arguments a class is built with: `arrays`, then `shared`. Throws rz::WrongType
// "{name}() got multiple values for keyword argument '{key}'" for a name in both.
ActuatorArguments actuator_arguments(
    const std::string& name, const std::vector<std::pair<std::string, rz::array_base>>& arrays,
    const ActuatorParams& shared);

}  // namespace rirura
