#pragma once
// The key of the cache of robot cameras that feed policies: one camera per robot, 3D scene, kind
// and image size.

#include <QObject>
#include <QString>
#include <QUuid>
#include <cstddef>
#include <functional>
#include <optional>

namespace yarvel::app::scene {

enum class RobotCameraKind { front, exterior, exterior2, wrist };

// "front", "exterior", "exterior2" or "wrist"; any other text is no kind.
std::optional<RobotCameraKind> robotCameraKind(const QString& raw);
QString rawValue(RobotCameraKind kind);

struct PolicyCameraKey {
  QUuid robot;
  const QObject* scene = nullptr;  // identity of the 3D scene the camera renders
  RobotCameraKind kind = RobotCameraKind::front;
  int width = 0;
  int height = 0;

  bool operator==(const PolicyCameraKey&) const = default;
};

}  // namespace yarvel::app::scene

template <>
struct std::hash<yarvel::app::scene::PolicyCameraKey> {
  std::size_t operator()(const yarvel::app::scene::PolicyCameraKey& key) const noexcept;
};
