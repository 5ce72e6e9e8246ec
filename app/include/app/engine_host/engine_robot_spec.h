#pragma once
// The robot catalogue shipped with the studio ("app_packages/robots.json" in the bundle, or a
// top-level "robots.json"): one entry per robot the engine builds directly, and the robot record
// of the engine specification made from an entry.

#include <QString>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "app/engine_host/policy_spec.h"
#include "app/world/engine_spec.h"

namespace yarvel::app::engine_host {

struct EngineRobotSpec {
  // The robot's own default policy, relative to its folder.
  struct Policy {
    QString yaml;
    QString onnx;
    friend bool operator==(const Policy&, const Policy&) = default;
  };

  QString id;
  QString name;
  std::optional<QString> assets;   // the robot's item in the online catalogue
  std::optional<QString> bundled;  // folder name under the library folder
  std::optional<QString> source;
  std::optional<QString> usd;   // relative to the robot's folder
  std::optional<QString> mjcf;  // relative to the robot's folder
  std::optional<QString> keyframe;
  std::optional<Policy> policy;
  std::optional<float> spawn_z;
  std::optional<float> stand_z;
  std::optional<std::vector<float>> spawn_quat;
  std::optional<float> hold_kp;
  std::optional<float> hold_kd;
  std::optional<std::vector<float>> default_joint_pos;
  std::optional<bool> needs_policy;
  std::optional<QString> solver_hint;

  // The bundle's catalogue, read once; empty when it cannot be read or decoded.
  static const std::vector<EngineRobotSpec>& all();
  // "app_packages/robots.json" under `resources` when it exists, else "robots.json" there.
  static std::optional<std::filesystem::path> bundledURL(const std::filesystem::path& resources);
  // Throws world::DecodingError when any entry lacks a required key.
  static std::vector<EngineRobotSpec> load(const std::filesystem::path& file);
  // The first entry whose id, name or assets equals `name` exactly.
  static std::optional<EngineRobotSpec> find(const QString& name,
                                             const std::vector<EngineRobotSpec>& specs);

  // The robot's folder on this machine: the online catalogue's local folder for `assets`
  // (through `catalogFolder`), else `bundled` under the library folder; none otherwise.
  std::optional<std::filesystem::path> folder(
      const std::function<std::optional<std::filesystem::path>(const QString&)>& catalogFolder,
      const std::optional<std::filesystem::path>& library) const;
  // The folder the robot's files are named under without the online catalogue: `bundled` under
  // the library folder, else the library folder itself (empty without one).
  std::filesystem::path localFolder(const std::optional<std::filesystem::path>& library) const;
  // The robot record: `policy` when given, else the first catalogue policy for this robot,
  // else the entry's own policy files as policy_yaml and policy_onnx.
  world::EngineSpec::Robot robot(const std::filesystem::path& folder,
                                 const std::optional<world::EngineSpec::Policy>& policy,
                                 const std::vector<PolicySpec>& policies = PolicySpec::all()) const;
  // Radians: from spawn_quat, else a quarter turn for a robot with its own policy, else 0.
  float spawnYaw() const;

  friend bool operator==(const EngineRobotSpec&, const EngineRobotSpec&) = default;
};

}  // namespace yarvel::app::engine_host
