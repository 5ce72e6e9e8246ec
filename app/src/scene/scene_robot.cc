/*
 * Saves a scene robot as JSON and restores it. The id, name, robot and mount flag are required on
 * reading, while the other fields are optional and stay unset when their key is absent. A field
 * added to the struct needs a line in both methods, or it is lost on a save and load.
 */
#include "app/scene/scene_robot.h"

#include "app/common/uuid_text.h"

namespace yarvel::app::scene {

namespace coding = world::coding;

QJsonObject SceneRobot::toJson() const {
  QJsonObject json{{"id", common::uuidText(id)},
                   {"name", name},
                   {"robot", robot},
                   {"autoMounted", autoMounted}};
  coding::putIf(json, "pose", pose, coding::reals32);
  coding::putIf(json, "attach", attach, [](const auto& a) { return a.toJson(); });
  coding::putIf(json, "assetUSD", assetUSD);
  coding::putIf(json, "itemID", itemID);
  coding::putIf(json, "policyID", policyID);
  coding::putIf(json, "on", on);
  coding::putIf(json, "jointPos", jointPos, [](const std::map<QString, float>& joints) {
    QJsonObject out;
    for (const auto& [joint, value] : joints) out.insert(joint, coding::real32(value));
    return out;
  });
  coding::putIf(json, "projectDefinition", projectDefinition);
  return json;
}

SceneRobot SceneRobot::fromJson(const QJsonObject& json, const QString& where) {
  const coding::Reader read(json, where);
  SceneRobot robot;
  robot.id = read.uuid("id");
  robot.name = read.text("name");
  robot.robot = read.text("robot");
  robot.pose = read.optReals32("pose");
  robot.attach = read.optRecord<world::EngineSpec::Attach>("attach");
  robot.assetUSD = read.optText("assetUSD");
  robot.itemID = read.optText("itemID");
  robot.autoMounted = read.boolean("autoMounted");
  robot.policyID = read.optText("policyID");
  if (const auto on = read.optInteger("on")) robot.on = static_cast<int>(*on);
  // An empty object gives an empty map, which is distinct from no jointPos at all. The nested
  // Reader gets the extended path so that a bad joint value is reported under jointPos; {"knee":
  // 0.5} becomes one entry, knee to 0.5.
  if (const auto joints = read.optObject("jointPos")) {
    const coding::Reader values(*joints, where + ".jointPos");
    std::map<QString, float> positions;
    for (const QString& joint : joints->keys()) positions.emplace(joint, values.real32(joint));
    robot.jointPos = std::move(positions);
  }
  robot.projectDefinition = read.optText("projectDefinition");
  return robot;
}

}  // namespace yarvel::app::scene
