/*
 * Converts a deformable scene item, either cloth or sand, into the engine's spec entry and to and
 * from its stored JSON. The kind decides which fields reach the engine, while the JSON keeps the
 * fields of both kinds, so a stored item loses nothing that its kind does not use. toJson() and
 * fromJson() must stay in step on key names and on which fields are optional.
 */
#include "app/scene/scene_deformable.h"

#include "app/common/uuid_text.h"
#include "app/world/record_coding.h"

namespace yarvel::app::scene {

namespace coding = world::coding;

world::EngineSpec::Deformable SceneDeformable::specEntry() const {
  world::EngineSpec::Deformable entry;
  entry.material = material;
  entry.size = size;
  entry.position = position;
  entry.usd = usd;
  // Fields of the other kind stay at the entry's defaults: cloth passes no depth, and sand passes
  // no resolution, yaw or pin.
  if (kind == Kind::cloth) {
    entry.kind = QStringLiteral("cloth");
    entry.resolution = resolution;
    entry.yaw_deg = yaw;
    entry.pin = pin;
    entry.simulate_as = simulateAs;
  } else {
    entry.kind = QStringLiteral("sand");
    entry.depth = depth;
    // Sand is placed by its first two coordinates, so {1, 2, 0.5} becomes {1, 2}. The entry's copy
    // is cut, and the item keeps its full position.
    if (entry.position && entry.position->size() > 2) entry.position->resize(2);
    entry.on = on;
  }
  return entry;
}

QJsonObject SceneDeformable::toJson() const {
  QJsonObject json{{"id", common::uuidText(id)},
                   {"title", title},
                   {"kind", kind == Kind::cloth ? "cloth" : "sand"},
                   {"material", material},
                   {"size", coding::reals32(size)},
                   {"resolution", static_cast<qint64>(resolution)},
                   {"depth", coding::real32(depth)},
                   {"yaw", coding::real32(yaw)},
                   {"pin", pin}};
  // Optional fields are left out of the JSON when unset, and fromJson() reads these same keys with
  // its optional readers.
  coding::putIf(json, "position", position, coding::reals32);
  coding::putIf(json, "on", on);
  coding::putIf(json, "usd", usd);
  coding::putIf(json, "simulateAs", simulateAs);
  coding::putIf(json, "itemID", itemID);
  return json;
}

SceneDeformable SceneDeformable::fromJson(const QJsonObject& json, const QString& where) {
  const coding::Reader read(json, where);
  SceneDeformable deformable;
  deformable.id = read.uuid("id");
  deformable.title = read.text("title");
  const QString kind = read.text("kind");
  if (kind == "cloth") {
    deformable.kind = Kind::cloth;
  } else if (kind == "sand") {
    deformable.kind = Kind::sand;
  } else {
    // An unknown kind is an error and does not fall back to cloth or sand; the message carries the
    // location given by the caller.
    throw world::DecodingError((where + ".kind: unknown kind \"" + kind + "\"").toStdString());
  }
  deformable.material = read.text("material");
  deformable.size = read.reals32("size");
  deformable.resolution = read.integer("resolution");
  deformable.depth = read.real32("depth");
  deformable.position = read.optReals32("position");
  deformable.yaw = read.real32("yaw");
  deformable.pin = read.text("pin");
  if (const auto on = read.optInteger("on")) deformable.on = static_cast<int>(*on);
  deformable.usd = read.optText("usd");
  deformable.simulateAs = read.optText("simulateAs");
  deformable.itemID = read.optText("itemID");
  return deformable;
}

}  // namespace yarvel::app::scene
