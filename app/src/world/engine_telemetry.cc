#include "app/world/engine_telemetry.h"

#include "app/world/record_coding.h"

namespace yarvel::app::world {
namespace {

std::optional<std::vector<std::vector<float>>> floatLists(const coding::Reader& r,
                                                          const QString& where, const char* key) {
  const std::optional<QJsonArray> rows = r.optArray(key);
  if (!rows) return std::nullopt;
  std::vector<std::vector<float>> out;
  for (qsizetype i = 0; i < rows->size(); ++i) {
    const QString at = where + "." + key + "[" + QString::number(i) + "]";
    if (!(*rows)[i].isArray()) throw DecodingError(at.toStdString() + ": expected a list");
    // Each row read as the list of one record, so it follows the float rules of every record.
    const QJsonObject row{{"values", (*rows)[i]}};
    out.push_back(coding::Reader(row, at).reals32("values"));
  }
  return out;
}

}  // namespace

Telemetry::Links Telemetry::Links::fromJson(const QJsonObject& json, const QString& where) {
  const coding::Reader r(json, where);
  return {r.integers("feet"), r.integers("hands"), r.integer("head"), r.integer("base")};
}

Telemetry::Robot Telemetry::Robot::fromJson(const QJsonObject& json, const QString& where) {
  const coding::Reader r(json, where);
  Robot robot;
  robot.links = r.record<Links>("links");
  robot.gripper_joints = r.integers("gripper_joints");
  robot.gripper_q = r.optIntegers("gripper_q");
  robot.gripper_limits = floatLists(r, where, "gripper_limits");
  robot.joint_limits = floatLists(r, where, "joint_limits");
  robot.mass = r.real64("mass");
  return robot;
}

Telemetry Telemetry::fromJson(const QJsonObject& json, const QString& where) {
  const coding::Reader r(json, where);
  Telemetry t;
  t.contacts_addr = r.integer("contacts_addr");
  t.contact_count_addr = r.integer("contact_count_addr");
  t.contact_max = r.integer("contact_max");
  t.contact_width = r.integer("contact_width");
  t.joint_torque_addr = r.integer("joint_torque_addr");
  t.joint_torque_count = r.integer("joint_torque_count");
  t.robot_summary_addr = r.integer("robot_summary_addr");
  t.robot_summary_width = r.integer("robot_summary_width");
  t.object_summary_addr = r.integer("object_summary_addr");
  t.object_summary_width = r.integer("object_summary_width");
  t.objects = r.integer("objects");
  t.robots = r.records<Robot>("robots");
  return t;
}

RobotSummary RobotSummary::fromRow(const float* row) {
  RobotSummary s;
  s.base_vx = row[0];
  s.base_vy = row[1];
  s.base_wz = row[2];
  s.height = row[3];
  s.roll = row[4];
  s.pitch = row[5];
  s.cmd_vx = row[6];
  s.cmd_vy = row[7];
  s.cmd_wz = row[8];
  s.n_feet_in_contact = static_cast<int64_t>(row[9]);
  s.n_feet = static_cast<int64_t>(row[10]);
  s.slip_speed = row[11];
  s.fallen = row[12] > 0.5f;
  s.energy_rate = row[13];
  s.remote_latency_ms = row[14];
  s.policy_rate_hz = row[15];
  return s;
}

}  // namespace yarvel::app::world
