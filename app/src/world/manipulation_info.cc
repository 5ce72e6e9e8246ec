#include "app/world/manipulation_info.h"

#include "app/world/record_coding.h"

namespace yarvel::app::world {

using coding::Reader;

ManipulationInfo::Target ManipulationInfo::Target::fromJson(const QJsonObject& json,
                                                            const QString& where) {
  const Reader read(json, where);
  return Target{read.reals64("pos"), read.reals64("quat")};
}

ManipulationInfo::Placed ManipulationInfo::Placed::fromJson(const QJsonObject& json,
                                                            const QString& where) {
  const Reader read(json, where);
  return Placed{read.optReals64("requested"), read.optReals64("applied"), read.texts("clamped")};
}

ManipulationInfo::Metrics ManipulationInfo::Metrics::fromJson(const QJsonObject& json,
                                                              const QString& where) {
  const Reader read(json, where);
  return Metrics{read.optReal64("ee_pos_err"),         read.optReal64("ee_rot_err"),
                 read.optReal64("object_goal_err"),    read.optReal64("object_z"),
                 read.optReal64("object_above_table"), read.optReal64("rot_err"),
                 read.optInteger("goals_reached"),     read.optReal64("drawer_open"),
                 read.optReal64("ee_handle_dist")};
}

ManipulationInfo ManipulationInfo::fromJson(const QJsonObject& json, const QString& where) {
  const Reader read(json, where);
  ManipulationInfo info;
  info.task = read.text("task");
  info.robot = read.text("robot");
  info.robot_name = read.text("robot_name");
  info.control_hz = read.real64("control_hz");
  info.command = read.optText("command");
  info.command_type = read.optText("command_type");
  info.target = read.optRecord<Target>("target");
  info.marker_body = read.optInteger("marker_body");
  info.episodes = read.integer("episodes");
  info.t = read.real64("t");
  info.metrics = read.optRecord<Metrics>("metrics");
  info.placed = read.optRecord<Placed>("placed");
  info.held = read.optBoolean("held");
  if (const auto ranges = read.optObject("ranges")) {
    const Reader range(*ranges, where + QStringLiteral(".ranges"));
    std::map<QString, std::vector<double>> values;
    for (const QString& name : ranges->keys()) values.emplace(name, range.reals64(name));
    info.ranges = std::move(values);
  }
  info.resampling_s = read.optReal64("resampling_s");
  info.episode_timeout_s = read.optReal64("episode_timeout_s");
  return info;
}

std::optional<ManipulationInfo> ManipulationInfo::fromCommandReply(const QJsonValue& reply) {
  if (!reply.isObject()) return std::nullopt;
  const QJsonValue manipulation = reply.toObject().value("manipulation");
  if (!manipulation.isObject()) return std::nullopt;
  try {
    return fromJson(manipulation.toObject());
  } catch (const DecodingError&) {
    return std::nullopt;  // a live record that does not decode is simply not shown
  }
}

}  // namespace yarvel::app::world
