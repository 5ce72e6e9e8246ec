#pragma once
// The live state of a manipulation task as the engine reports it: in the load_spec reply and in
// the reply to the "manip_state" command. Only ever read.

#include <QJsonObject>
#include <QString>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace yarvel::app::world {

struct ManipulationInfo {
  struct Target {
    std::vector<double> pos;
    std::vector<double> quat;
    static Target fromJson(const QJsonObject& json, const QString& where);
  };
  struct Placed {
    std::optional<std::vector<double>> requested;
    std::optional<std::vector<double>> applied;
    std::vector<QString> clamped;
    static Placed fromJson(const QJsonObject& json, const QString& where);
  };
  struct Metrics {
    std::optional<double> ee_pos_err;
    std::optional<double> ee_rot_err;
    std::optional<double> object_goal_err;
    std::optional<double> object_z;
    std::optional<double> object_above_table;
    std::optional<double> rot_err;
    std::optional<int64_t> goals_reached;
    std::optional<double> drawer_open;
    std::optional<double> ee_handle_dist;
    static Metrics fromJson(const QJsonObject& json, const QString& where);
  };

  QString task;
  QString robot;
  QString robot_name;
  double control_hz = 0;
  std::optional<QString> command;
  std::optional<QString> command_type;
  std::optional<Target> target;
  std::optional<int64_t> marker_body;
  int64_t episodes = 0;
  double t = 0;
  std::optional<Metrics> metrics;
  std::optional<Placed> placed;
  std::optional<bool> held;
  std::optional<std::map<QString, std::vector<double>>> ranges;
  std::optional<double> resampling_s;
  std::optional<double> episode_timeout_s;

  static ManipulationInfo fromJson(const QJsonObject& json, const QString& where = "manipulation");
  // The live record from a "manip_state" command reply: none unless the reply holds a
  // `manipulation` object that decodes.
  static std::optional<ManipulationInfo> fromCommandReply(const QJsonValue& reply);
};

}  // namespace yarvel::app::world
