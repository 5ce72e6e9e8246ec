#pragma once
// The robot and policy records of the engine reply: where each robot's bodies, coordinates and
// degrees of freedom lie, its names, frames, wheels and mount, the policy that drives it with
// its observation layout, and the boxes height scans test. Decoded by the reply's rules.

#include <QJsonObject>
#include <QString>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace yarvel::app::world::info {

// The grid of downward rays around a robot's base.
struct HeightScan {
  std::vector<float> size;  // forward and sideways lengths; one value: a square grid
  float resolution = 0;
  float offset = 0;
  float clip = 0;
  float ray_z = 20;
  int64_t body = 0;
  int64_t rays = 0;
  std::optional<float> floor_z;

  // The ray points (x, y) in the base's heading frame, x varying fastest. Empty for an empty
  // size list or a resolution that is not positive, which the engine never sends.
  std::vector<std::pair<float, float>> grid() const;

  static HeightScan fromJson(const QJsonObject& json, const QString& where);
  friend bool operator==(const HeightScan&, const HeightScan&) = default;
};

// The observation layout of a policy.
struct ObsInfo {
  QString layout;  // "rirura_locomotion", "rirura_locomotion_heightscan" or "isaaclab_terms"
  int64_t size = 0;
  std::optional<float> lin_vel_scale;
  std::optional<float> ang_vel_scale;
  std::optional<float> gravity_scale;
  std::optional<std::vector<float>> command_scale;
  std::optional<float> joint_pos_scale;
  std::optional<float> joint_vel_scale;
  std::optional<float> clip;
  std::optional<float> action_clip;
  std::optional<HeightScan> height_scan;
  std::optional<QJsonObject> recipe;  // the resolved Isaac Lab recipe, read by the policy side
  std::optional<std::vector<float>> command_max;

  static ObsInfo fromJson(const QJsonObject& json, const QString& where);
  friend bool operator==(const ObsInfo&, const ObsInfo&) = default;
};

struct ScanCollider {
  int64_t body = 0;  // -1 for the static world
  std::vector<float> lo;
  std::vector<float> hi;

  static ScanCollider fromJson(const QJsonObject& json, const QString& where);
  friend bool operator==(const ScanCollider&, const ScanCollider&) = default;
};

struct PolicyInfo {
  int64_t num_dofs = 0;
  float action_scale = 0;
  std::vector<float> default_joint_pos;
  std::optional<QString> onnx;
  std::optional<QString> config;
  std::optional<QString> convention;
  std::optional<std::vector<QString>> joint_names;
  std::optional<std::vector<int64_t>> joint_map;
  std::optional<std::vector<int64_t>> q_index;
  std::optional<std::vector<int64_t>> qd_index;
  std::optional<ObsInfo> obs;
  std::optional<int64_t> base_q;
  std::optional<int64_t> base_qd;
  std::optional<bool> fixed_base;

  static PolicyInfo fromJson(const QJsonObject& json, const QString& where);
};

// What the build restored from the specification's saved robot state.
struct RobotState {
  std::optional<QString> restored;  // "full" or "base"
  std::optional<std::vector<float>> prev_action;

  static RobotState fromJson(const QJsonObject& json, const QString& where);
};

// A named frame of a robot (tool and camera frames).
struct RobotReferenceFrame {
  QString name;
  int64_t body = 0;
  std::vector<float> position;
  std::vector<float> orientation;  // quaternion x, y, z, w
  QString source;

  static RobotReferenceFrame fromJson(const QJsonObject& json, const QString& where);
};

struct RobotInfo {
  struct Attached {
    int64_t to = 0;
    QString link;
    static Attached fromJson(const QJsonObject& json, const QString& where);
  };
  struct Wheel {
    float x = 0;
    float y = 0;
    float radius = 0;
    int64_t drive_q = 0;
    int64_t drive_qd = 0;
    std::optional<int64_t> steer_q;
    static Wheel fromJson(const QJsonObject& json, const QString& where);
  };
  struct Placement {
    std::optional<QString> message;
    std::optional<double> moved_m;
    static Placement fromJson(const QJsonObject& json, const QString& where);
  };

  QString name;
  bool floating = false;
  std::vector<int64_t> bodies;  // [first, end)
  std::vector<int64_t> coords;
  std::vector<int64_t> dofs;
  std::vector<int64_t> q_index;
  std::optional<std::vector<int64_t>> qd_index;
  std::vector<QString> joint_names;
  std::vector<QString> links;
  std::optional<std::vector<RobotReferenceFrame>> reference_frames;
  std::optional<PolicyInfo> policy;
  std::optional<Attached> attached;
  std::optional<QString> note;
  std::optional<RobotState> robot_state;
  std::optional<std::vector<Wheel>> wheels;
  std::optional<bool> articulated;
  std::optional<std::vector<QString>> prismatic;
  std::optional<Placement> placement;

  static RobotInfo fromJson(const QJsonObject& json, const QString& where);
};

}  // namespace yarvel::app::world::info
