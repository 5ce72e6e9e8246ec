#pragma once
// The engine specification: the one JSON document that tells the engine which world to build.
// Records are value types written by the rules of record_coding.h: an absent optional field is
// left out (never null), required fields are always written, float32 fields in their shortest
// form. Only the asset state, the conveyor, the primitive and the attachment read back.

#include <QJsonObject>
#include <QString>
#include <QUuid>
#include <cstdint>
#include <optional>
#include <vector>

#include "app/world/record_coding.h"

namespace yarvel::app::world {

struct EngineSpec {
  // The saved layout state of one asset, handed back to the engine unchanged.
  struct AssetState {
    std::vector<double> placement;
    std::vector<double> joint_q;
    std::vector<double> joint_qd;
    std::optional<std::vector<QString>> joint_keys;
    std::optional<std::vector<QString>> velocity_keys;
    std::optional<double> scale;

    QJsonObject toJson() const;
    static AssetState fromJson(const QJsonObject& json, const QString& where = "asset state");
    friend bool operator==(const AssetState&, const AssetState&) = default;
  };

  // A static asset that objects and robots can stand on.
  struct Fixture {
    QString usd;
    float x = 0;
    float y = 0;
    float yaw_deg = 0;
    std::optional<QString> layout_id;
    std::optional<AssetState> layout_state;
    std::optional<QString> title;

    QJsonObject toJson() const;
    friend bool operator==(const Fixture&, const Fixture&) = default;
  };

  // A simple rigid shape: a playground prop or a primitive object.
  struct Primitive {
    QString name;
    QString shape;            // "box", "sphere" or "cylinder"
    std::vector<float> size;  // one element is written as a bare number
    float mass = 0;
    std::vector<float> color;
    float rough = 0.6F;
    float metal = 0;

    QJsonObject toJson() const;
    // The saved form: name, shape, mass and color required; rough 0.6 and metal 0 when absent.
    static Primitive fromJson(const QJsonObject& json, const QString& where = "primitive");
    // A primitive the engine reported; none without a text name and shape and a numeric mass.
    static std::optional<Primitive> fromEngine(const QJsonObject& json);
    friend bool operator==(const Primitive&, const Primitive&) = default;
  };

  struct Object {
    QString usd;
    float x = 0;
    float y = 0;
    float yaw_deg = 0;
    std::optional<Primitive> primitive;
    std::optional<QString> title;
    std::optional<std::vector<float>> avoid;  // x, y, radius
    std::optional<int64_t> on;
    std::optional<QString> layout_id;
    std::optional<AssetState> layout_state;

    QJsonObject toJson() const;
  };

  // A conveyor belt, or a surface of an object or robot that carries what lies on it.
  struct Conveyor {
    QUuid id;
    float x = 0;
    float y = 0;
    float yaw_deg = 0;
    float length = 0;
    float width = 0;
    float height = 0;
    float speed = 0;
    bool on = false;
    QString title;
    std::optional<float> dir_deg;
    std::optional<float> turn_deg;
    std::optional<QString> robotName;
    std::optional<QString> objectItemID;
    int64_t objectCopy = 0;
    std::optional<int64_t> robot;
    std::optional<int64_t> object;

    QJsonObject toJson() const;
    static Conveyor fromJson(const QJsonObject& json, const QString& where = "conveyor");
    friend bool operator==(const Conveyor&, const Conveyor&) = default;
  };

  // Cloth, granular or soft material beside the rigid engine.
  struct Deformable {
    QString kind;
    QString material;
    std::vector<float> size;
    std::optional<int64_t> resolution;
    std::optional<float> depth;
    std::optional<std::vector<float>> position;
    std::optional<float> yaw_deg;
    std::optional<QString> pin;
    std::optional<int64_t> on;
    std::optional<QString> usd;
    std::optional<QString> simulate_as;

    QJsonObject toJson() const;
  };

  struct Policy {
    QString onnx;
    QString config;
    QString convention;

    QJsonObject toJson() const;
    friend bool operator==(const Policy&, const Policy&) = default;
  };

  struct Robot {
    std::optional<QString> usd;
    std::optional<QString> mjcf;
    std::optional<QString> keyframe;
    std::optional<QString> policy_yaml;
    std::optional<QString> policy_onnx;
    std::optional<Policy> policy;
    std::optional<float> stand_z;
    std::optional<float> spawn_z;
    std::optional<std::vector<float>> spawn_quat;
    std::optional<float> hold_kp;
    std::optional<float> hold_kd;
    std::optional<std::vector<float>> default_joint_pos;
    std::optional<QString> solver_hint;

    QJsonObject toJson() const;
    friend bool operator==(const Robot&, const Robot&) = default;
  };

  // Mounts a robot onto a link of an earlier entry.
  struct Attach {
    int64_t to = 0;
    QString link;
    std::vector<float> offset{0, 0, 0};
    std::vector<float> rpy_deg{0, 0, 0};

    QJsonObject toJson() const;
    static Attach fromJson(const QJsonObject& json, const QString& where = "attach");
    friend bool operator==(const Attach&, const Attach&) = default;
  };

  // A robot's saved joint state, restored after a rebuild.
  struct RobotState {
    std::vector<float> joint_q;
    std::vector<float> joint_qd;
    std::optional<std::vector<float>> prev_action;

    QJsonObject toJson() const;
  };

  struct RobotEntry {
    std::optional<QString> layout_id;
    std::optional<AssetState> layout_state;
    QString name;
    std::optional<Robot> robot;
    // A JSON document written in place of `robot`, never as a text.
    std::optional<QString> robot_raw;
    std::optional<std::vector<float>> pose;  // x, y and optionally the heading in degrees
    std::optional<Attach> attach;
    std::optional<RobotState> state;
    std::optional<int64_t> on;

    QJsonObject toJson() const;
  };

  struct Manipulation {
    QString checkpoint;
    int64_t seed = 0;

    QJsonObject toJson() const;
  };

  std::optional<int64_t> reuse_engine_id;
  std::optional<std::vector<Fixture>> fixtures;
  std::optional<std::vector<Conveyor>> conveyors;
  std::optional<Robot> robot;
  std::vector<Object> objects;
  std::optional<RobotState> robot_state;
  std::optional<QString> solver;
  std::optional<QString> physics_backend;
  std::optional<QString> robot_raw;
  std::optional<QString> scene_raw;
  std::optional<bool> playground;
  std::optional<std::vector<QString>> playground_props;
  std::optional<Manipulation> manipulation;
  std::optional<std::vector<Deformable>> deformables;
  std::optional<std::vector<RobotEntry>> robots;

  // The document as compact JSON text. Throws EncodingError for a non-finite number and
  // DecodingError for a raw robot or scene text that is not a JSON object or array.
  static QByteArray engineJSON(const EngineSpec& spec);
  // An engine command as compact JSON text; a non-finite number anywhere fails with
  // CatalogError carrying "Rirura received an invalid position or number. Reset the simulation
  // and try again."
  static QByteArray controlJSON(const QJsonObject& command);
};

}  // namespace yarvel::app::world
