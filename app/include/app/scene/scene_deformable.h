#pragma once
// A deformable item of the scene: a piece of cloth or a tray of granular material. JSON keys
// are the field names; the optional fields are written only when present.

#include <QJsonObject>
#include <QString>
#include <QUuid>
#include <cstdint>
#include <optional>
#include <vector>

#include "app/world/engine_spec.h"

namespace yarvel::app::scene {

struct SceneDeformable {
  enum class Kind { cloth, sand };

  QUuid id;
  QString title;
  Kind kind = Kind::cloth;
  QString material;
  std::vector<float> size;  // the two side lengths, metres
  int64_t resolution = 24;  // cloth grid
  float depth = 0.15F;      // sand layer, metres
  // [x, y, z] for cloth, [x, y] for a tray; absent: the engine chooses.
  std::optional<std::vector<float>> position;
  float yaw = 0;  // degrees
  QString pin = "none";
  // The fixture a tray stands on.
  std::optional<int> on;
  std::optional<QString> usd;
  std::optional<QString> simulateAs;
  std::optional<QString> itemID;

  // The entry the engine specification carries: a tray sends only [x, y] of its position and
  // never its cloth fields; neither sends the title, id or item.
  world::EngineSpec::Deformable specEntry() const;

  QJsonObject toJson() const;
  static SceneDeformable fromJson(const QJsonObject& json, const QString& where = "deformable");
  bool operator==(const SceneDeformable&) const = default;
};

}  // namespace yarvel::app::scene
