// The engine world's procedural arena, shown in place of the floor box when the reply has a
// playground.

#include "app/scene/playground_set.h"
#include "app/scene/robot_scene.h"

namespace yarvel::app::scene {

bool RobotScene::placePlaygroundSet(const world::EngineInfo& reply) {
  if (playgroundSet_) playgroundSet_->deleteLater();
  playgroundSet_ = nullptr;
  if (!reply.playground) return false;
  if (floor_) floor_->deleteLater();
  floor_ = nullptr;
  const world::info::PlaygroundInfo& playground = *reply.playground;
  playgroundSet_ =
      PlaygroundSet::make(playground.radius, playground.height, playground.bevel,
                          playground.parts.value_or(std::vector<world::info::PlaygroundPart>{}),
                          QStringLiteral("yarvel_floor"), this);
  return true;
}

}  // namespace yarvel::app::scene
