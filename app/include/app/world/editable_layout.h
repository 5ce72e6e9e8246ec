#pragma once
// What of a loaded scene the user may move: editable furniture (room furniture and placed
// catalogue assets) and walls of a measured room, each with the edit applied to it, in the form
// the editors send to the engine. Keys not listed are ignored when reading.

#include <QJsonObject>
#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

namespace yarvel::app::world {

// An edit of one wall, as the wall editor sends it.
struct SceneWallEdit {
  double dx = 0;
  double dy = 0;
  double length_delta = 0;
  double height_delta = 0;
  std::optional<QString> mode;  // "module" makes the wall a wall module
  std::optional<bool> removed;

  // The command form: `mode` only when set, `removed` only when true.
  QJsonObject arguments() const;
  // The stored form: `mode` and `removed` whenever set.
  QJsonObject toJson() const;
  static SceneWallEdit fromJson(const QJsonObject& json, const QString& where);
  friend bool operator==(const SceneWallEdit&, const SceneWallEdit&) = default;
};

// An edit of one furniture item; `scale` is 1 when absent.
struct SceneFurnitureEdit {
  double dx = 0;
  double dy = 0;
  double dz = 0;
  double yaw_deg = 0;
  double scale = 1;

  // The command form: always all five keys.
  QJsonObject arguments() const;
  static SceneFurnitureEdit fromJson(const QJsonObject& json, const QString& where);
  friend bool operator==(const SceneFurnitureEdit&, const SceneFurnitureEdit&) = default;
};

namespace info {

struct EditableFurniture {
  struct Bounds {
    std::vector<float> min;
    std::vector<float> max;
    static Bounds fromJson(const QJsonObject& json, const QString& where);
  };

  QString id;
  QString title;
  QString prim;
  std::optional<QString> scope;  // "object", "robot" or "fixture"; absent for room furniture
  std::optional<int64_t> index;
  std::vector<int64_t> shapes;
  std::vector<int64_t> bodies;
  std::vector<float> position;
  float yaw_deg = 0;
  std::vector<float> original_position;
  float original_yaw_deg = 0;
  Bounds bounds;
  std::optional<SceneFurnitureEdit> edit;
  std::optional<std::vector<float>> measured_position;
  std::optional<float> measured_yaw_deg;
  std::optional<QString> status;
  std::optional<bool> physics_ready;
  std::optional<bool> asset_loaded;
  std::optional<QString> status_detail;
  std::optional<bool> can_scale;
  std::optional<std::vector<float>> scale_pivot;
  std::optional<std::vector<float>> size;

  // The short state text the scene lists and object chips show.
  QString placementStatus() const;
  static EditableFurniture fromJson(const QJsonObject& json, const QString& where);
};

struct EditableWall {
  QString id;
  QString title;
  std::vector<float> start;
  std::vector<float> end;
  std::vector<float> original_start;
  std::vector<float> original_end;
  float height = 0;
  float original_height = 0;
  float thickness = 0;
  std::optional<SceneWallEdit> edit;
  std::vector<int64_t> shapes;
  std::optional<std::vector<QString>> prims;

  static EditableWall fromJson(const QJsonObject& json, const QString& where);
};

}  // namespace info
}  // namespace yarvel::app::world
