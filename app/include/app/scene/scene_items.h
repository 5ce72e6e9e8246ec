#pragma once
// The items placed in a scene besides its robots: dynamic objects, static fixtures and the
// playground's props. Plain records; JSON keys are the field names, optional fields are written
// only when present and unknown keys are ignored when reading.

#include <QJsonObject>
#include <QString>
#include <QUuid>
#include <optional>

#include "app/world/engine_spec.h"

namespace yarvel::app::scene {

// The engine's layout id of a placed item: its kind ("robot:", "object:" or "fixture:") followed
// by its id in upper case.
QString layoutID(const char* kind, const QUuid& id);

// A dynamic object from a catalogue or the library.
struct EngineObject {
  QUuid id;
  QString itemID;
  QString title;
  // The asset file sent to the engine.
  QString usd;
  float x = 0;
  float y = 0;
  float yaw = 0;
  // The fixture it rests on; absent: the floor.
  std::optional<int> on;
  // Built as this shape instead of the asset.
  std::optional<world::EngineSpec::Primitive> primitive;

  QJsonObject toJson() const;
  static EngineObject fromJson(const QJsonObject& json, const QString& where = "object");
  bool operator==(const EngineObject&) const = default;
};

// A static fixture such as a table.
struct EngineFixture {
  QUuid id;
  QString itemID;
  QString usd;
  QString title;
  float x = 0;
  float y = 0;
  float yaw = 0;

  QJsonObject toJson() const;
  static EngineFixture fromJson(const QJsonObject& json, const QString& where = "fixture");
  bool operator==(const EngineFixture&) const = default;
};

// A prop of the procedural playground.
struct PlaygroundProp {
  QUuid id;
  QString name;

  QJsonObject toJson() const;
  static PlaygroundProp fromJson(const QJsonObject& json, const QString& where = "prop");
  bool operator==(const PlaygroundProp&) const = default;
};

}  // namespace yarvel::app::scene
