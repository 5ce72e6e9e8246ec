/*
 * Writes the placed objects, fixtures and props of a scene to JSON and reads them back. Ids travel
 * as UUID text, and coordinates go through the 32-bit helpers in both directions. Each key read in
 * a fromJson() must match the one its toJson() writes.
 */
#include "app/scene/scene_items.h"

#include "app/common/uuid_text.h"

namespace yarvel::app::scene {

// The kind goes straight in front of the UUID text, so a separator has to be part of kind, which
// must be Latin-1.
QString layoutID(const char* kind, const QUuid& id) {
  return QString::fromLatin1(kind) + common::uuidText(id);
}

namespace coding = world::coding;

QJsonObject EngineObject::toJson() const {
  QJsonObject json{{"id", common::uuidText(id)},
                   {"itemID", itemID},
                   {"title", title},
                   {"usd", usd},
                   {"x", coding::real32(x)},
                   {"y", coding::real32(y)},
                   {"yaw", coding::real32(yaw)}};
  coding::putIf(json, "on", on);
  coding::putIf(json, "primitive", primitive, [](const auto& p) { return p.toJson(); });
  return json;
}

EngineObject EngineObject::fromJson(const QJsonObject& json, const QString& where) {
  const coding::Reader read(json, where);
  // The values fill the members in declaration order. Several neighbours are text, so a swapped
  // pair would still compile and store a title as a usd. The two optionals start empty and are set
  // below only when present.
  EngineObject object{read.uuid("id"),    read.text("itemID"), read.text("title"),
                      read.text("usd"),   read.real32("x"),    read.real32("y"),
                      read.real32("yaw"), std::nullopt,        std::nullopt};
  if (const auto on = read.optInteger("on")) object.on = static_cast<int>(*on);
  object.primitive = read.optRecord<world::EngineSpec::Primitive>("primitive");
  return object;
}

QJsonObject EngineFixture::toJson() const {
  return QJsonObject{{"id", common::uuidText(id)},
                     {"itemID", itemID},
                     {"usd", usd},
                     {"title", title},
                     {"x", coding::real32(x)},
                     {"y", coding::real32(y)},
                     {"yaw", coding::real32(yaw)}};
}

EngineFixture EngineFixture::fromJson(const QJsonObject& json, const QString& where) {
  const coding::Reader read(json, where);
  // Here usd comes before title, the reverse of EngineObject.
  return EngineFixture{read.uuid("id"),  read.text("itemID"), read.text("usd"),  read.text("title"),
                       read.real32("x"), read.real32("y"),    read.real32("yaw")};
}

QJsonObject PlaygroundProp::toJson() const {
  return QJsonObject{{"id", common::uuidText(id)}, {"name", name}};
}

PlaygroundProp PlaygroundProp::fromJson(const QJsonObject& json, const QString& where) {
  const coding::Reader read(json, where);
  return PlaygroundProp{read.uuid("id"), read.text("name")};
}

}  // namespace yarvel::app::scene
