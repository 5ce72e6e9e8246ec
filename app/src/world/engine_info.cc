#include "app/world/engine_info.h"

#include <cstring>

#include "app/world/record_coding.h"

namespace yarvel::app::world {

using coding::Reader;

std::optional<ObjectSummary> ObjectSummary::read(int64_t address, int64_t width, int64_t objects,
                                                 int64_t index) {
  if (index < 0 || index >= objects || width < 6 || address == 0) return std::nullopt;
  const auto* row = reinterpret_cast<const float*>(static_cast<uintptr_t>(address)) + index * width;
  ObjectSummary summary;
  summary.position = {row[0], row[1], row[2]};
  summary.lifted = row[3];
  summary.inGrasp = row[4] > 0.5F;
  summary.speed = row[5];
  return summary;
}

EngineInfo EngineInfo::fromJson(const QJsonObject& json, const QString& where) {
  const Reader read(json, where);
  EngineInfo info;
  info.conveyors = read.optRecords<info::ConveyorInfo>("conveyors");
  info.editable_assets = read.optRecords<info::EditableFurniture>("editable_assets");
  info.layout_states = read.optRecordMap<EngineSpec::AssetState>("layout_states");
  info.furniture_revision = read.optInteger("furniture_revision");
  info.height_scan_colliders = read.optRecords<info::ScanCollider>("height_scan_colliders");
  info.playground = read.optRecord<info::PlaygroundInfo>("playground");
  info.robot_bodies = read.integer("robot_bodies");
  info.robot_coords = read.integer("robot_coords");
  info.robot_dofs = read.integer("robot_dofs");
  info.robot_actuated = read.integer("robot_actuated");
  info.body_count = read.integer("body_count");
  info.shape_count = read.integer("shape_count");
  info.joint_coord_count = read.integer("joint_coord_count");
  info.joint_dof_count = read.integer("joint_dof_count");
  info.mass = read.real64("mass");
  info.period_dt = read.real64("period_dt");
  info.solver = read.text("solver");
  info.engine_id = read.integer("engine_id");
  info.pick_bodies = read.optIntegers("pick_bodies");
  info.ground_z = read.optReal32("ground_z");
  info.scene = read.optRecord<info::SceneInfo>("scene");
  info.policy = read.optRecord<info::PolicyInfo>("policy");
  info.robot_state = read.optRecord<info::RobotState>("robot_state");
  info.robots = read.optRecords<info::RobotInfo>("robots");
  info.objects = read.records<info::Object>("objects");
  info.arrays = read.record<info::Arrays>("arrays");
  info.visuals = read.array("visuals");
  info.timing = read.record<info::Timing>("timing");
  info.manipulation = read.optRecord<ManipulationInfo>("manipulation");
  info.telemetry = read.optObject("telemetry");
  info.physics_backend = read.optRecord<info::Backend>("physics_backend");
  info.deformables = read.optRecords<info::Deformable>("deformables");
  info.deformables_error = read.optText("deformables_error");
  return info;
}

EngineInfo EngineInfo::decode(const QByteArray& text) {
  // The parser refuses NaN and Infinity literals, so a non-finite number fails here.
  return fromJson(coding::parseObject(text));
}

std::vector<info::RobotInfo> EngineInfo::robotList() const {
  if (robots) return *robots;
  info::RobotInfo robot;
  robot.name = QStringLiteral("robot");
  robot.floating = true;
  robot.bodies = {0, robot_bodies};
  robot.coords = {0, robot_coords};
  robot.dofs = {0, robot_dofs};
  robot.policy = policy;
  robot.robot_state = robot_state;
  return {robot};
}

}  // namespace yarvel::app::world
