#include "app/scene/portable_scene_setup.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <cmath>

namespace yarvel::app::scene {
namespace {

using AssetState = world::EngineSpec::AssetState;

// The position component (0, 1 or 2) a keyed joint coordinate of item `item` holds when it is a
// free joint's ("4") position; none for any other coordinate.
std::optional<int> freePositionAxis(const QString& jointKey, const QString& item) {
  const QStringList parts = jointKey.split('|');
  if (parts.size() < 4 || parts.front() != item || parts[parts.size() - 2] != QLatin1String("4")) {
    return std::nullopt;
  }
  bool ok = false;
  const int axis = parts.back().toInt(&ok, 10);
  if (!ok || axis < 0 || axis > 2) return std::nullopt;
  return axis;
}

bool isProvenFreeRoot(const QString& item, const std::set<QUuid>& roots) {
  static const QString robotKind = QStringLiteral("robot:");
  if (!item.startsWith(robotKind)) return false;
  const QUuid id = QUuid::fromString(QStringView(item).mid(robotKind.size()));
  return !id.isNull() && roots.count(id) > 0;
}

AssetState translated(const QString& item, AssetState state, const std::array<float, 3>& offset,
                      const std::set<QUuid>& roots) {
  if (state.joint_keys && state.joint_keys->size() == state.joint_q.size()) {
    for (size_t i = 0; i < state.joint_q.size(); ++i) {
      if (const auto axis = freePositionAxis((*state.joint_keys)[i], item)) {
        state.joint_q[i] += offset[static_cast<size_t>(*axis)];
      }
    }
  } else if (isProvenFreeRoot(item, roots) && state.joint_q.size() >= 7) {
    for (size_t a = 0; a < 3; ++a) state.joint_q[a] += offset[a];
  }
  if (state.placement.size() >= 3) {
    for (size_t a = 0; a < 3; ++a) state.placement[a] += offset[a];
  }
  // A moved item starts at rest.
  state.joint_qd.assign(state.joint_qd.size(), 0.0);
  return state;
}

}  // namespace

std::optional<float> PortableSceneSetup::declaredFloorZ(
    const std::optional<QString>& sceneDefinition) {
  if (!sceneDefinition) return std::nullopt;
  const QJsonDocument document = QJsonDocument::fromJson(sceneDefinition->toUtf8());
  if (!document.isObject()) return std::nullopt;
  const QJsonObject scene = document.object();
  const QJsonValue spawn = scene.value(QLatin1String("spawn"));
  if (!spawn.isArray() || spawn.toArray().size() < 2) return std::nullopt;
  for (const QJsonValue value : spawn.toArray()) {
    if (!value.isDouble() || !std::isfinite(value.toDouble())) return std::nullopt;
  }
  const QJsonValue height = scene.value(QLatin1String("spawn_height"));
  if (!height.isDouble()) return std::nullopt;
  const auto floor = static_cast<float>(height.toDouble());
  if (!std::isfinite(floor)) return std::nullopt;
  return floor;
}

PortableSceneSetup::AssetStates PortableSceneSetup::rebasedAssetStates(
    const AssetStates& states, float fromFloor, float toFloor,
    const std::set<QUuid>& provenUnkeyedFreeRoots) {
  const float shift = toFloor - fromFloor;
  if (!std::isfinite(fromFloor) || !std::isfinite(toFloor) || !std::isfinite(shift)) return states;
  return translatedAssetStates(states, {0, 0, shift}, provenUnkeyedFreeRoots);
}

PortableSceneSetup::AssetStates PortableSceneSetup::translatedAssetStates(
    const AssetStates& states, const std::array<float, 3>& offset,
    const std::set<QUuid>& provenUnkeyedFreeRoots) {
  AssetStates moved;
  for (const auto& [item, state] : states) {
    moved.emplace(item, translated(item, state, offset, provenUnkeyedFreeRoots));
  }
  return moved;
}

}  // namespace yarvel::app::scene
