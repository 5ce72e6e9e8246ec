#pragma once
// The scene description "rirura_scene.json" of a recorded scene folder: its graph and parameter
// files, the sizes of the state it reads back, the robot's coordinates, render nodes and policy,
// and the props it can place. A plain value; file names are relative to the folder.

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/world/robot_info.h"

namespace yarvel::app::world {

struct SceneFile {
  struct Param {
    int64_t bytes = 0;
    std::string file;
    static Param fromJson(const QJsonObject& json, const QString& where);
  };
  struct Node {
    std::string node;
    int64_t body = 0;
    std::vector<float> p;
    std::vector<float> q;  // x, y, z, w
    static Node fromJson(const QJsonObject& json, const QString& where);
  };
  struct Asset {
    std::string asset;
    std::string name;
    std::string usdz;
    std::string thumbnail;
    static Asset fromJson(const QJsonObject& json, const QString& where);
  };
  struct Instance {
    std::string asset;
    int64_t q_start = 0;
    int64_t q_count = 0;
    int64_t qd_start = 0;
    int64_t qd_count = 0;
    std::vector<float> park_q;
    std::vector<Node> parts;
    static Instance fromJson(const QJsonObject& json, const QString& where);
  };
  // The policy configuration every world hands the policy controller. A scene file sets the first
  // five members; an engine world also fills the observation settings, the base indices and
  // the fixed-base flag.
  struct Policy {
    int64_t num_dofs = 0;
    float action_scale = 0;
    std::vector<float> default_joint_pos;
    std::optional<std::vector<int64_t>> q_index;
    std::optional<std::vector<int64_t>> qd_index;
    std::optional<info::ObsInfo> obs;
    std::optional<int64_t> base_q;
    std::optional<int64_t> base_qd;
    std::optional<bool> fixed_base;
    // The five members a scene file sets.
    static Policy fromJson(const QJsonObject& json, const QString& where);
  };

  static constexpr const char* kFileName = "rirura_scene.json";
  static constexpr const char* kDefaultGraph = "frame.rzg";

  std::string robot;
  std::string solver;
  int64_t substeps = 0;
  double frame_dt = 0;
  int64_t body_count = 0;
  int64_t joint_coord_count = 0;
  int64_t joint_dof_count = 0;
  std::optional<double> period_dt;
  std::optional<int64_t> robot_coords;
  std::optional<int64_t> robot_dofs;
  std::optional<std::string> graph;
  std::map<std::string, Param> params;
  std::string output;
  std::vector<Node> robot_nodes;
  std::optional<Policy> policy;
  std::optional<std::vector<Asset>> assets;
  std::optional<std::vector<Instance>> instances;

  // Decodes the file's bytes; DecodingError naming the key for a missing required key or a value
  // of the wrong type (nothing of the file is used then).
  static SceneFile decode(const QByteArray& bytes);

  // The seconds one graph replay advances.
  double stepSeconds() const { return period_dt.value_or(frame_dt); }
  std::string graphFile() const { return graph.value_or(kDefaultGraph); }
};

}  // namespace yarvel::app::world
