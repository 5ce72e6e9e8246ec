// The engine world's deformable views: made at each engine entry, fed every frame from the
// world's frame store.

#include "app/logging.h"
#include "app/scene/deformable_renderer.h"
#include "app/scene/robot_scene.h"
#include "app/world/rirura_engine_world.h"

namespace yarvel::app::scene {
namespace {

// Redraws the view from its frame store slot when the blend or the record changed since `stamp`.
void updateView(DeformableView& view, const world::RiruraEngineWorld& world, double& stamp) {
  const std::optional<size_t> slot = world.deformableSlot(view.engineIndex());
  const world::DeformableFrames& frames = world.deformableFrames();
  if (!slot || *slot >= frames.slotList().size()) return;
  const world::DeformableFrames::Slot& buffers = frames.slotList()[*slot];
  if (!buffers.source) return;
  std::lock_guard hold(frames.lock());
  if (frames.newestPeriod() < 0) return;
  const float f = frames.blendFactor();
  const double now = f * 0.5 + static_cast<double>(frames.version());
  if (now == stamp) return;
  stamp = now;
  view.update(buffers.prev.data(), buffers.newest.data(), f);
}

}  // namespace

std::vector<DeformableView*> RobotScene::makeDeformableViews(const world::RiruraEngineWorld& world,
                                                             QObject* parent) {
  std::vector<DeformableView*> views;
  const world::EngineInfo reply = world.info();
  for (const world::info::Deformable& entry :
       reply.deformables.value_or(std::vector<world::info::Deformable>{})) {
    if (entry.positions_addr == 0) continue;
    try {
      views.push_back(new DeformableRenderer(entry, parent));
    } catch (const DeformableRenderer::BuildError& error) {
      qCWarning(lcScene).noquote()
          << "[deformable]" << entry.index << entry.kind << "not drawn:" << error.what();
    }
  }
  return views;
}

void RobotScene::placeDeformableViews() {
  for (DeformableView* view : deformableViews_) view->deleteLater();
  deformableViews_ = makeDeformableViews(*engine_, this);
  // Drawn at once; the stamps they are drawn at spare the next frame a second draw.
  deformableStamps_.assign(deformableViews_.size(), -1);
  syncDeformables();
}

void RobotScene::syncDeformables() {
  for (size_t i = 0; i < deformableViews_.size(); ++i) {
    updateView(*deformableViews_[i], *engine_, deformableStamps_[i]);
  }
}

}  // namespace yarvel::app::scene
