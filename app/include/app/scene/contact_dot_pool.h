#pragma once
// Where the selected robot touches the world: an orange dot at each contact point and, from it,
// a thin orange bar along the contact normal whose length shows the force against the robot's
// weight. A fixed pool of 64 dot-and-bar entities made once; each update only moves, turns,
// stretches, shows and hides them. Points and normals are in the engine (scene root) frame.
// Main thread only.

#include <QObject>
#include <vector>

#include "app/scene/scene_entity.h"
#include "app/scene/telemetry_frame.h"

namespace yarvel::app::scene {

class ContactDotPool {
 public:
  static constexpr int kSlots = 64;

  // The entities and their two meshes are owned by `owner`; all start hidden.
  explicit ContactDotPool(QObject* owner);

  // Shows the first 64 contacts; `mass` is the robot's total mass in kilograms.
  void update(const std::vector<TelemetryContact>& contacts, float mass);
  int shown() const { return shown_; }
  const std::vector<SceneEntity*>& dots() const { return dots_; }
  const std::vector<SceneEntity*>& bars() const { return bars_; }

 private:
  std::vector<SceneEntity*> dots_;
  std::vector<SceneEntity*> bars_;
  int shown_ = 0;
};

}  // namespace yarvel::app::scene
