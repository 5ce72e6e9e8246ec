#include "app/engine_host/engine_robot_spec.h"

#include <cmath>

#include "app/engine_host/bundle_folder.h"
#include "app/engine_host/catalog_file.h"

namespace yarvel::app::engine_host {

using world::coding::Reader;

namespace {

// The text path of `folder` with `file` appended as a path component.
QString under(const std::filesystem::path& folder, const QString& file) {
  return QString::fromStdString((folder / file.toStdString()).string());
}

}  // namespace

std::optional<std::filesystem::path> EngineRobotSpec::bundledURL(
    const std::filesystem::path& resources) {
  return catalogFile(resources, "robots.json");
}

std::vector<EngineRobotSpec> EngineRobotSpec::load(const std::filesystem::path& file) {
  const Reader catalogue(readCatalog(file), QStringLiteral("robots.json"));
  const auto fromJson = [](const QJsonObject& json, const QString& where) {
    const Reader read(json, where);
    EngineRobotSpec spec;
    spec.id = read.text("id");
    spec.name = read.text("name");
    spec.assets = read.optText("assets");
    spec.bundled = read.optText("bundled");
    spec.source = read.optText("source");
    spec.usd = read.optText("usd");
    spec.mjcf = read.optText("mjcf");
    spec.keyframe = read.optText("keyframe");
    if (const auto policy = read.optObject("policy")) {
      const Reader files(*policy, where + QStringLiteral(".policy"));
      spec.policy = Policy{files.text("yaml"), files.text("onnx")};
    }
    spec.spawn_z = read.optReal32("spawn_z");
    spec.stand_z = read.optReal32("stand_z");
    spec.spawn_quat = read.optReals32("spawn_quat");
    spec.hold_kp = read.optReal32("hold_kp");
    spec.hold_kd = read.optReal32("hold_kd");
    spec.default_joint_pos = read.optReals32("default_joint_pos");
    spec.needs_policy = read.optBoolean("needs_policy");
    spec.solver_hint = read.optText("solver_hint");
    return spec;
  };
  return catalogEntries<EngineRobotSpec>(catalogue, "robots", fromJson);
}

const std::vector<EngineRobotSpec>& EngineRobotSpec::all() {
  static const std::vector<EngineRobotSpec> specs = loadOrEmpty(bundledURL(bundleFolder()), &load);
  return specs;
}

std::optional<EngineRobotSpec> EngineRobotSpec::find(const QString& name,
                                                     const std::vector<EngineRobotSpec>& specs) {
  for (const EngineRobotSpec& spec : specs) {
    if (spec.id == name || spec.name == name || spec.assets == name) return spec;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> EngineRobotSpec::folder(
    const std::function<std::optional<std::filesystem::path>(const QString&)>& catalogFolder,
    const std::optional<std::filesystem::path>& library) const {
  if (assets) return catalogFolder(*assets);
  if (bundled && library) return *library / bundled->toStdString();
  return std::nullopt;
}

std::filesystem::path EngineRobotSpec::localFolder(
    const std::optional<std::filesystem::path>& library) const {
  return folder([](const QString&) { return std::nullopt; }, library)
      .value_or(library.value_or(std::filesystem::path()));
}

world::EngineSpec::Robot EngineRobotSpec::robot(
    const std::filesystem::path& folder, const std::optional<world::EngineSpec::Policy>& policy,
    const std::vector<PolicySpec>& policies) const {
  std::optional<world::EngineSpec::Policy> resolved = policy;
  if (!resolved) {
    const std::vector<PolicySpec> mine = PolicySpec::forRobot(id, policies);
    if (!mine.empty()) {
      resolved =
          world::EngineSpec::Policy{under(folder, mine.front().onnx),
                                    under(folder, mine.front().config), mine.front().convention};
    }
  }
  world::EngineSpec::Robot robot;
  if (usd) robot.usd = under(folder, *usd);
  if (mjcf) robot.mjcf = under(folder, *mjcf);
  robot.keyframe = keyframe;
  if (!resolved && this->policy) {
    robot.policy_yaml = under(folder, this->policy->yaml);
    robot.policy_onnx = under(folder, this->policy->onnx);
  }
  robot.policy = resolved;
  robot.stand_z = stand_z;
  robot.spawn_z = spawn_z;
  robot.spawn_quat = spawn_quat;
  robot.hold_kp = hold_kp;
  robot.hold_kd = hold_kd;
  robot.default_joint_pos = default_joint_pos;
  robot.solver_hint = solver_hint;
  return robot;
}

float EngineRobotSpec::spawnYaw() const {
  // A quaternion with fewer than four values counts as absent.
  std::vector<float> quat =
      policy ? std::vector<float>{0, 0, 0.7071F, 0.7071F} : std::vector<float>{0, 0, 0, 1};
  if (spawn_quat && spawn_quat->size() >= 4) quat = *spawn_quat;
  return 2.0F * std::atan2(quat[2], quat[3]);
}

}  // namespace yarvel::app::engine_host
