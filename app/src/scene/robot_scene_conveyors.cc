// The conveyor belts' models in the 3D view: a frame, a dark running surface and a row of
// chevrons showing the running direction and whether the belt is on.
#include <QColor>
#include <algorithm>
#include <cmath>

#include "app/common/single_pi.h"
#include "app/scene/mesh_utils.h"
#include "app/scene/robot_scene.h"

namespace yarvel::app::scene {
namespace {

// Taken off the frame's height and added back by the belt, so the running surface ends exactly at
// the conveyor's height.
constexpr float kSurfaceThickness = 0.02f;
constexpr float kArrowSpacing = 0.35f;
// An absurdly long belt still gets a drawable row of chevrons.
constexpr int kMaxArrows = 1000;

// QQuaternion takes the scalar part first and needs half the angle: 36 degrees gives cos 18 and
// sin 18 degrees, about (0.951, 0, 0, 0.309).
QQuaternion aboutZ(float degrees) {
  const float half = degrees * kSinglePi / 180 * 0.5f;
  return QQuaternion(std::cos(half), 0, 0, std::sin(half));
}

std::shared_ptr<const MeshData> box(const QVector3D& size) {
  return std::make_shared<const MeshData>(boxMesh(size));
}

EntityMaterial grey(float white, float roughness, float metalness) {
  EntityMaterial material;
  material.baseColor = QColor::fromRgbF(white, white, white);
  material.roughness = roughness;
  material.metalness = metalness;
  return material;
}

bool isBound(const world::EngineSpec::Conveyor& conveyor) {
  return conveyor.robotName || conveyor.objectItemID;
}

// Fits one chevron per 0.35 of length, with at least 2 and at most 1000. A length of 2 gives 5.71,
// so 5; a length of 0.5 gives 1.43, which is raised to 2.
int arrowCount(float length) {
  const float ratio = length / kArrowSpacing;
  // NaN would pass through the clamp, and converting it to int is undefined. The clamp likewise
  // runs before the conversion so that a huge ratio fits.
  if (!std::isfinite(ratio)) return 2;
  return static_cast<int>(std::clamp(std::floor(ratio), 2.0f, static_cast<float>(kMaxArrows)));
}

}  // namespace

ConveyorEntity* RobotScene::conveyorEntity(const world::EngineSpec::Conveyor& conveyor,
                                           QObject* owner) {
  auto* entity = new ConveyorEntity(owner);
  // A bound conveyor gets an entity with no parts or "arrows" child. styleConveyor finds nothing
  // to fill in it and returns.
  if (isBound(conveyor)) return entity;
  entity->setObjectName(layoutID("conveyor:", conveyor.id));
  entity->setPose({conveyor.x, conveyor.y, 0}, aboutZ(conveyor.yaw_deg));
  const float frameHeight = conveyor.height - kSurfaceThickness;
  entity->addPart(entity, QString(), box({conveyor.length, conveyor.width, frameHeight}),
                  {0, 0, frameHeight * 0.5f}, QQuaternion(), grey(0.35f, 0.4f, 0.6f));
  // At 92 percent of the frame's width, the belt leaves a strip of frame visible along both sides.
  entity->addPart(entity, QStringLiteral("belt"),
                  box({conveyor.length, conveyor.width * 0.92f, kSurfaceThickness}),
                  {0, 0, conveyor.height - kSurfaceThickness * 0.5f}, QQuaternion(),
                  grey(0.12f, 0.9f, 0));
  (new QObject(entity))->setObjectName(QStringLiteral("arrows"));
  // Needs the "arrows" child created just above, which it looks up by name.
  styleConveyor(*entity, conveyor);
  return entity;
}

void RobotScene::styleConveyor(ConveyorEntity& entity,
                               const world::EngineSpec::Conveyor& conveyor) {
  QObject* arrows = entity.findChild<QObject*>(QStringLiteral("arrows"));
  if (!arrows) return;
  // The view may still hold the old arms until it reads the entities again.
  for (QObject* arm : arrows->children()) {
    arm->setParent(nullptr);
    arm->deleteLater();
  }
  EntityMaterial material;
  material.unlit = true;
  material.opacity = 1;
  material.baseColor =
      conveyor.on ? QColor::fromRgbF(0.3f, 0.85f, 0.4f) : QColor::fromRgbF(0.55f, 0.55f, 0.55f);
  // A speed of exactly zero keeps the forward arrangement; whether the belt is on shows only in
  // the colour.
  const bool backwards = conveyor.speed < 0;
  const QQuaternion first = aboutZ(backwards ? 144 : 36);
  const QQuaternion second = aboutZ(backwards ? 216 : -36);
  const auto arm = box({0.12f, 0.018f, 0.004f});
  const int n = arrowCount(conveyor.length);
  // Half the arm's 0.004 thickness, so the arms rest on the belt surface instead of sharing its
  // plane.
  const float z = conveyor.height + 0.002f;
  for (int i = 0; i < n; ++i) {
    // Spreads the chevrons evenly about the belt's centre, half a gap in from each end. For length
    // 2 and n = 5 the positions are -0.8, -0.4, 0, 0.4 and 0.8.
    const float x = conveyor.length * (static_cast<float>(i) + 0.5f) / static_cast<float>(n) -
                    conveyor.length * 0.5f;
    entity.addPart(arrows, QString(), arm, {x, 0.04f, z}, first, material);
    entity.addPart(arrows, QString(), arm, {x, -0.04f, z}, second, material);
  }
}

// Rebuilds every entity from scratch. Bound conveyors get an empty one too, so conveyorEntities_
// keeps the same order and indices as conveyors_.
void RobotScene::placeConveyors() {
  for (ConveyorEntity* entity : conveyorEntities_) entity->deleteLater();
  conveyorEntities_.clear();
  for (const auto& conveyor : conveyors_)
    conveyorEntities_.push_back(conveyorEntity(conveyor, this));
}

}  // namespace yarvel::app::scene
