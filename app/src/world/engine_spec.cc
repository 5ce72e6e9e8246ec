#include "app/world/engine_spec.h"

#include <QJsonDocument>

#include "app/common/uuid_text.h"

namespace yarvel::app::world {
namespace {

using coding::putIf;
using coding::Reader;

QJsonValue asReals32(const std::vector<float>& values) { return coding::reals32(values); }
QJsonValue asTexts(const std::vector<QString>& values) { return coding::texts(values); }
QJsonValue asReal32(float value) { return coding::real32(value); }
QJsonValue asInteger(int64_t value) { return QJsonValue(static_cast<qint64>(value)); }
template <typename Record>
QJsonValue asRecord(const Record& record) {
  return record.toJson();
}
template <typename Record>
QJsonValue asRecords(const std::vector<Record>& records) {
  return coding::records(records);
}

QByteArray compact(const QJsonObject& object) {
  return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

}  // namespace

QJsonObject EngineSpec::AssetState::toJson() const {
  QJsonObject json{{"placement", coding::reals64(placement)},
                   {"joint_q", coding::reals64(joint_q)},
                   {"joint_qd", coding::reals64(joint_qd)}};
  putIf(json, "joint_keys", joint_keys, asTexts);
  putIf(json, "velocity_keys", velocity_keys, asTexts);
  putIf(json, "scale", scale, coding::real64);
  return json;
}

EngineSpec::AssetState EngineSpec::AssetState::fromJson(const QJsonObject& json,
                                                        const QString& where) {
  const Reader read(json, where);
  return AssetState{read.reals64("placement"),      read.reals64("joint_q"),
                    read.reals64("joint_qd"),       read.optTexts("joint_keys"),
                    read.optTexts("velocity_keys"), read.optReal64("scale")};
}

QJsonObject EngineSpec::Fixture::toJson() const {
  QJsonObject json{{"usd", usd},
                   {"x", coding::real32(x)},
                   {"y", coding::real32(y)},
                   {"yaw_deg", coding::real32(yaw_deg)}};
  putIf(json, "layout_id", layout_id);
  putIf(json, "layout_state", layout_state, asRecord<AssetState>);
  putIf(json, "title", title);
  return json;
}

QJsonObject EngineSpec::Primitive::toJson() const {
  QJsonObject json{{"name", name},
                   {"shape", shape},
                   {"mass", coding::real32(mass)},
                   {"color", coding::reals32(color)},
                   {"rough", coding::real32(rough)},
                   {"metal", coding::real32(metal)}};
  json.insert("size", size.size() == 1 ? coding::real32(size.front()) : coding::reals32(size));
  return json;
}

EngineSpec::Primitive EngineSpec::Primitive::fromJson(const QJsonObject& json,
                                                      const QString& where) {
  const Reader read(json, where);
  Primitive primitive;
  primitive.name = read.text("name");
  primitive.shape = read.text("shape");
  primitive.mass = read.real32("mass");
  primitive.color = read.reals32("color");
  primitive.rough = read.optReal32("rough").value_or(0.6F);
  primitive.metal = read.optReal32("metal").value_or(0);
  try {
    primitive.size = {read.real32("size")};
  } catch (const DecodingError&) {
    primitive.size = read.reals32("size");
  }
  return primitive;
}

std::optional<EngineSpec::Primitive> EngineSpec::Primitive::fromEngine(const QJsonObject& json) {
  const QJsonValue name = json.value("name");
  const QJsonValue shape = json.value("shape");
  const QJsonValue mass = json.value("mass");
  if (!name.isString() || !shape.isString() || !mass.isDouble()) return std::nullopt;
  const auto numbers = [](const QJsonValue& value) -> std::optional<std::vector<float>> {
    if (!value.isArray()) return std::nullopt;
    std::vector<float> out;
    for (const QJsonValue& item : value.toArray()) {
      if (!item.isDouble()) return std::nullopt;
      out.push_back(static_cast<float>(item.toDouble()));
    }
    return out;
  };
  const QJsonValue size = json.value("size");
  const QJsonValue rough = json.value("rough");
  const QJsonValue metal = json.value("metal");
  Primitive primitive;
  primitive.name = name.toString();
  primitive.shape = shape.toString();
  primitive.size = size.isDouble() ? std::vector<float>{static_cast<float>(size.toDouble())}
                                   : numbers(size).value_or(std::vector<float>{0.1F});
  primitive.mass = static_cast<float>(mass.toDouble());
  primitive.color = numbers(json.value("color")).value_or(std::vector<float>{0.7F, 0.7F, 0.7F});
  primitive.rough = rough.isDouble() ? static_cast<float>(rough.toDouble()) : 0.6F;
  primitive.metal = metal.isDouble() ? static_cast<float>(metal.toDouble()) : 0.0F;
  return primitive;
}

QJsonObject EngineSpec::Object::toJson() const {
  QJsonObject json{{"usd", usd},
                   {"x", coding::real32(x)},
                   {"y", coding::real32(y)},
                   {"yaw_deg", coding::real32(yaw_deg)}};
  putIf(json, "primitive", primitive, asRecord<Primitive>);
  putIf(json, "title", title);
  putIf(json, "avoid", avoid, asReals32);
  putIf(json, "on", on, asInteger);
  putIf(json, "layout_id", layout_id);
  putIf(json, "layout_state", layout_state, asRecord<AssetState>);
  return json;
}

QJsonObject EngineSpec::Conveyor::toJson() const {
  QJsonObject json{{"id", common::uuidText(id)},
                   {"x", coding::real32(x)},
                   {"y", coding::real32(y)},
                   {"yaw_deg", coding::real32(yaw_deg)},
                   {"length", coding::real32(length)},
                   {"width", coding::real32(width)},
                   {"height", coding::real32(height)},
                   {"speed", coding::real32(speed)},
                   {"on", on},
                   {"title", title},
                   {"objectCopy", static_cast<qint64>(objectCopy)}};
  putIf(json, "dir_deg", dir_deg, asReal32);
  putIf(json, "turn_deg", turn_deg, asReal32);
  putIf(json, "robotName", robotName);
  putIf(json, "objectItemID", objectItemID);
  putIf(json, "robot", robot, asInteger);
  putIf(json, "object", object, asInteger);
  return json;
}

EngineSpec::Conveyor EngineSpec::Conveyor::fromJson(const QJsonObject& json, const QString& where) {
  const Reader read(json, where);
  Conveyor conveyor;
  conveyor.id = read.uuid("id");
  conveyor.x = read.real32("x");
  conveyor.y = read.real32("y");
  conveyor.yaw_deg = read.real32("yaw_deg");
  conveyor.length = read.real32("length");
  conveyor.width = read.real32("width");
  conveyor.height = read.real32("height");
  conveyor.speed = read.real32("speed");
  conveyor.on = read.boolean("on");
  conveyor.title = read.text("title");
  conveyor.dir_deg = read.optReal32("dir_deg");
  conveyor.turn_deg = read.optReal32("turn_deg");
  conveyor.robotName = read.optText("robotName");
  conveyor.objectItemID = read.optText("objectItemID");
  conveyor.objectCopy = read.integer("objectCopy");
  conveyor.robot = read.optInteger("robot");
  conveyor.object = read.optInteger("object");
  return conveyor;
}

QJsonObject EngineSpec::Deformable::toJson() const {
  QJsonObject json{{"kind", kind},
                   {"material", material},
                   {"size", coding::reals32(size)},
                   {"position", position ? QJsonValue(coding::reals32(*position)) : QJsonValue()}};
  putIf(json, "usd", usd);
  putIf(json, "simulate_as", simulate_as);
  if (kind == QLatin1String("cloth")) {
    json.insert("resolution", static_cast<qint64>(resolution.value_or(24)));
    json.insert("yaw_deg", coding::real32(yaw_deg.value_or(0)));
    json.insert("pin", pin.value_or(QStringLiteral("none")));
  } else {
    json.insert("depth", coding::real32(depth.value_or(0.15F)));
    json.insert("on", on ? QJsonValue(static_cast<qint64>(*on)) : QJsonValue());
  }
  return json;
}

QJsonObject EngineSpec::Policy::toJson() const {
  return QJsonObject{{"onnx", onnx}, {"config", config}, {"convention", convention}};
}

QJsonObject EngineSpec::Robot::toJson() const {
  QJsonObject json;
  putIf(json, "usd", usd);
  putIf(json, "mjcf", mjcf);
  putIf(json, "keyframe", keyframe);
  putIf(json, "policy_yaml", policy_yaml);
  putIf(json, "policy_onnx", policy_onnx);
  putIf(json, "policy", policy, asRecord<Policy>);
  putIf(json, "stand_z", stand_z, asReal32);
  putIf(json, "spawn_z", spawn_z, asReal32);
  putIf(json, "spawn_quat", spawn_quat, asReals32);
  putIf(json, "hold_kp", hold_kp, asReal32);
  putIf(json, "hold_kd", hold_kd, asReal32);
  putIf(json, "default_joint_pos", default_joint_pos, asReals32);
  putIf(json, "solver_hint", solver_hint);
  return json;
}

QJsonObject EngineSpec::Attach::toJson() const {
  return QJsonObject{{"to", static_cast<qint64>(to)},
                     {"link", link},
                     {"offset", coding::reals32(offset)},
                     {"rpy_deg", coding::reals32(rpy_deg)}};
}

EngineSpec::Attach EngineSpec::Attach::fromJson(const QJsonObject& json, const QString& where) {
  const Reader read(json, where);
  return Attach{read.integer("to"), read.text("link"), read.reals32("offset"),
                read.reals32("rpy_deg")};
}

QJsonObject EngineSpec::RobotState::toJson() const {
  QJsonObject json{{"joint_q", coding::reals32(joint_q)}, {"joint_qd", coding::reals32(joint_qd)}};
  putIf(json, "prev_action", prev_action, asReals32);
  return json;
}

QJsonObject EngineSpec::RobotEntry::toJson() const {
  QJsonObject json{{"name", name}};
  putIf(json, "layout_id", layout_id);
  putIf(json, "layout_state", layout_state, asRecord<AssetState>);
  putIf(json, "robot", robot, asRecord<Robot>);
  putIf(json, "robot_raw", robot_raw);
  putIf(json, "pose", pose, asReals32);
  putIf(json, "attach", attach, asRecord<Attach>);
  putIf(json, "state", state, asRecord<RobotState>);
  putIf(json, "on", on, asInteger);
  return json;
}

QJsonObject EngineSpec::Manipulation::toJson() const {
  return QJsonObject{{"checkpoint", checkpoint}, {"seed", static_cast<qint64>(seed)}};
}

QByteArray EngineSpec::engineJSON(const EngineSpec& spec) {
  QJsonObject document;
  putIf(document, "reuse_engine_id", spec.reuse_engine_id, asInteger);
  putIf(document, "fixtures", spec.fixtures, asRecords<Fixture>);
  putIf(document, "conveyors", spec.conveyors, asRecords<Conveyor>);
  putIf(document, "robot", spec.robot, asRecord<Robot>);
  document.insert("objects", coding::records(spec.objects));
  putIf(document, "robot_state", spec.robot_state, asRecord<RobotState>);
  putIf(document, "solver", spec.solver);
  putIf(document, "physics_backend", spec.physics_backend);
  putIf(document, "playground", spec.playground);
  putIf(document, "playground_props", spec.playground_props, asTexts);
  putIf(document, "manipulation", spec.manipulation, asRecord<Manipulation>);
  putIf(document, "deformables", spec.deformables, asRecords<Deformable>);
  // A raw text always wins over the typed record at its level, spliced in as a JSON value.
  if (spec.robot_raw) document.insert("robot", coding::parseDocument(spec.robot_raw->toUtf8()));
  if (spec.robots) {
    QJsonArray entries;
    for (const RobotEntry& entry : *spec.robots) {
      QJsonObject json = entry.toJson();
      json.remove("robot_raw");
      if (entry.robot_raw) json.insert("robot", coding::parseDocument(entry.robot_raw->toUtf8()));
      entries.append(json);
    }
    document.insert("robots", entries);
  }
  if (spec.scene_raw) document.insert("scene", coding::parseDocument(spec.scene_raw->toUtf8()));
  return compact(document);
}

QByteArray EngineSpec::controlJSON(const QJsonObject& command) {
  try {
    coding::checkFinite(command);
  } catch (const EncodingError&) {
    throw CatalogError(
        "Rirura received an invalid position or number. Reset the simulation and try again.");
  }
  return compact(command);
}

}  // namespace yarvel::app::world
