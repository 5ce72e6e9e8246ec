#pragma once
// The scene and bookkeeping records of the engine reply: the environment and its room, the
// playground arena, objects, conveyors, deformables, the physics back end, the addresses of the
// engine's state arrays and the build timings. Decoded by the reply's rules; only Deformable
// fills defaults for missing members.

#include <QJsonObject>
#include <QString>
#include <QUuid>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "app/world/editable_layout.h"

namespace yarvel::app::world::info {

struct SceneInfo {
  std::optional<QString> usd;
  std::optional<bool> has_floor;
  std::optional<float> floor_z;
  std::optional<std::vector<int64_t>> bodies;
  std::optional<std::vector<float>> spawn;
  std::optional<std::vector<std::vector<float>>> floor_bounds;
  std::optional<QString> room_scan_id;
  std::optional<std::vector<EditableFurniture>> editable_furniture;
  std::optional<std::vector<EditableWall>> editable_walls;
  std::optional<std::map<QString, SceneWallEdit>> wall_edits;
  std::optional<std::vector<int64_t>> shell_shapes;
  std::optional<std::map<QString, std::vector<int64_t>>> shell_surfaces;
  std::optional<std::vector<QString>> unused_edit_ids;
  std::optional<std::vector<int64_t>> source_version;
  std::optional<bool> reused_loaded_room;

  static SceneInfo fromJson(const QJsonObject& json, const QString& where);
};

// One piece of the playground arena.
struct PlaygroundPart {
  QString kind;
  std::vector<float> p;
  std::optional<std::vector<float>> size;
  std::optional<float> yaw;
  std::optional<std::vector<float>> color;
  std::optional<QString> mat;
  std::optional<float> r;
  std::optional<float> h;

  static PlaygroundPart fromJson(const QJsonObject& json, const QString& where);
};

struct PlaygroundInfo {
  float radius = 0;
  float height = 0;
  float bevel = 0;
  std::optional<std::vector<PlaygroundPart>> parts;
  std::optional<std::vector<QString>> props;

  static PlaygroundInfo fromJson(const QJsonObject& json, const QString& where);
};

// A placed object or environment prop; its position in the reply's list is its index.
struct Object {
  QString usd;
  std::vector<int64_t> bodies;
  double mass = 0;
  std::optional<std::vector<float>> position;
  std::optional<QString> prop;
  std::optional<QString> title;

  static Object fromJson(const QJsonObject& json, const QString& where);
};

struct ConveyorInfo {
  std::optional<QUuid> id;

  static ConveyorInfo fromJson(const QJsonObject& json, const QString& where);
};

struct Deformable {
  int64_t index = 0;
  QString kind;  // "cloth" and "soft" are mesh kinds, the others particle kinds
  QString material;
  std::vector<float> color{0.8F, 0.78F, 0.74F};
  int64_t vertex_count = 0;
  int64_t particle_count = 0;
  int64_t positions_addr = 0;
  std::vector<int64_t> indices;
  float radius = 0;

  static Deformable fromJson(const QJsonObject& json, const QString& where);
};

struct Backend {
  QString name;  // "cpu", or the GPU back end's own name
  std::optional<QString> device;
  std::optional<QString> gpu;
  std::optional<QString> requested;
  std::optional<QString> fallback;
  std::optional<int64_t> stats_addr;
  std::optional<std::vector<QString>> stats_fields;
  std::optional<int64_t> iterations;
  std::optional<int64_t> steps_per_period;
  std::optional<int64_t> constraint_rows;

  static Backend fromJson(const QJsonObject& json, const QString& where);
};

// Addresses of the engine's float32 state arrays, valid until the engine is released.
struct Arrays {
  std::optional<int64_t> body_q;
  std::optional<int64_t> joint_q;
  std::optional<int64_t> joint_qd;
  std::optional<int64_t> joint_target_q;
  std::optional<int64_t> joint_target_qd;
  std::optional<int64_t> body_qd;

  static Arrays fromJson(const QJsonObject& json, const QString& where);
};

struct Timing {
  double build_s = 0;
  double capture_s = 0;

  static Timing fromJson(const QJsonObject& json, const QString& where);
};

}  // namespace yarvel::app::world::info
