#pragma once
// The engine's reply to a build: the shape of the simulated scene (counts and where each
// robot's share begins), policies, state-array and telemetry addresses, objects, conveyors,
// room and deformables, solver and back end. Decoded by exact key: a required key missing,
// null or of another type, or a non-finite number, fails the whole reply; optional keys stay
// absent; keys the studio does not read are ignored.

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "app/world/editable_layout.h"
#include "app/world/engine_spec.h"
#include "app/world/manipulation_info.h"
#include "app/world/robot_info.h"
#include "app/world/scene_info.h"

namespace yarvel::app::world {

// One row of the telemetry object summary, read in place from the engine's memory.
struct ObjectSummary {
  std::array<float, 3> position{};
  float lifted = 0;
  bool inGrasp = false;
  float speed = 0;

  // Row `index` of `objects` rows of `width` float32 values at `address`; none outside
  // [0, objects), for rows narrower than 6 values or a zero address.
  static std::optional<ObjectSummary> read(int64_t address, int64_t width, int64_t objects,
                                           int64_t index);
};

struct EngineInfo {
  std::optional<std::vector<info::ConveyorInfo>> conveyors;
  std::optional<std::vector<info::EditableFurniture>> editable_assets;
  std::optional<std::map<QString, EngineSpec::AssetState>> layout_states;
  std::optional<int64_t> furniture_revision;
  std::optional<std::vector<info::ScanCollider>> height_scan_colliders;
  std::optional<info::PlaygroundInfo> playground;
  int64_t robot_bodies = 0;
  int64_t robot_coords = 0;
  int64_t robot_dofs = 0;
  int64_t robot_actuated = 0;
  int64_t body_count = 0;
  int64_t shape_count = 0;
  int64_t joint_coord_count = 0;
  int64_t joint_dof_count = 0;
  double mass = 0;
  double period_dt = 0;
  QString solver;
  int64_t engine_id = 0;
  std::optional<std::vector<int64_t>> pick_bodies;
  std::optional<float> ground_z;
  std::optional<info::SceneInfo> scene;
  std::optional<info::PolicyInfo> policy;
  std::optional<info::RobotState> robot_state;
  std::optional<std::vector<info::RobotInfo>> robots;
  std::vector<info::Object> objects;
  info::Arrays arrays;
  // The render items, read by the body entities.
  QJsonArray visuals;
  info::Timing timing;
  std::optional<ManipulationInfo> manipulation;
  // The telemetry row addresses and widths, read by the telemetry view; none when the engine
  // keeps no telemetry.
  std::optional<QJsonObject> telemetry;
  std::optional<info::Backend> physics_backend;
  std::optional<std::vector<info::Deformable>> deformables;
  std::optional<QString> deformables_error;

  // Throws DecodingError; a failed decode yields no record at all.
  static EngineInfo fromJson(const QJsonObject& json, const QString& where = "reply");
  static EngineInfo decode(const QByteArray& text);

  // The reply's robots; without a `robots` list, the one robot named "robot" that owns the
  // leading bodies, coordinates and degrees of freedom.
  std::vector<info::RobotInfo> robotList() const;
};

}  // namespace yarvel::app::world
