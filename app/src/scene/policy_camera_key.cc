#include "app/scene/policy_camera_key.h"

#include <QHash>
#include <array>
#include <utility>

namespace yarvel::app::scene {
namespace {

constexpr std::array<std::pair<RobotCameraKind, const char*>, 4> kKinds{{
    {RobotCameraKind::front, "front"},
    {RobotCameraKind::exterior, "exterior"},
    {RobotCameraKind::exterior2, "exterior2"},
    {RobotCameraKind::wrist, "wrist"},
}};

}  // namespace

std::optional<RobotCameraKind> robotCameraKind(const QString& raw) {
  for (const auto& [kind, name] : kKinds) {
    if (raw == QLatin1String(name)) return kind;
  }
  return std::nullopt;
}

QString rawValue(RobotCameraKind kind) {
  for (const auto& [known, name] : kKinds) {
    if (known == kind) return QLatin1String(name);
  }
  return {};
}

}  // namespace yarvel::app::scene

std::size_t std::hash<yarvel::app::scene::PolicyCameraKey>::operator()(
    const yarvel::app::scene::PolicyCameraKey& key) const noexcept {
  return qHashMulti(0, key.robot, key.scene, static_cast<int>(key.kind), key.width, key.height);
}
