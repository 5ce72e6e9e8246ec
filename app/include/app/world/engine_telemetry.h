#pragma once
// The engine's telemetry arrays as its build reply describes them (addresses, widths, counts and
// static per-robot facts), and the records read from their rows: contacts and robot summaries.

#include <QJsonObject>
#include <QString>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace yarvel::app::world {

struct Telemetry {
  struct Links {
    std::vector<int64_t> feet;
    std::vector<int64_t> hands;
    int64_t head = 0;
    int64_t base = 0;
    static Links fromJson(const QJsonObject& json, const QString& where);
  };
  struct Robot {
    Links links;
    std::vector<int64_t> gripper_joints;
    std::optional<std::vector<int64_t>> gripper_q;
    std::optional<std::vector<std::vector<float>>> gripper_limits;
    std::optional<std::vector<std::vector<float>>> joint_limits;
    double mass = 0;
    static Robot fromJson(const QJsonObject& json, const QString& where);
  };

  int64_t contacts_addr = 0;
  int64_t contact_count_addr = 0;
  int64_t contact_max = 0;
  int64_t contact_width = 0;
  int64_t joint_torque_addr = 0;
  int64_t joint_torque_count = 0;
  int64_t robot_summary_addr = 0;
  int64_t robot_summary_width = 0;
  int64_t object_summary_addr = 0;
  int64_t object_summary_width = 0;
  int64_t objects = 0;
  std::vector<Robot> robots;

  // Every key is required; DecodingError names the one that is missing or mistyped.
  static Telemetry fromJson(const QJsonObject& json, const QString& where = "telemetry");
};

struct Contact {
  std::array<float, 3> position{};
  std::array<float, 3> normal{};
  float force = 0;
  int64_t owner = 0;
};

// One robot summary row (16 float32 values).
struct RobotSummary {
  float base_vx = 0, base_vy = 0, base_wz = 0, height = 0, roll = 0, pitch = 0;
  float cmd_vx = 0, cmd_vy = 0, cmd_wz = 0;
  int64_t n_feet_in_contact = 0;
  int64_t n_feet = 0;
  float slip_speed = 0;
  bool fallen = false;
  float energy_rate = 0, remote_latency_ms = 0, policy_rate_hz = 0;

  static constexpr int kWidth = 16;
  static RobotSummary fromRow(const float* row);
};

}  // namespace yarvel::app::world
