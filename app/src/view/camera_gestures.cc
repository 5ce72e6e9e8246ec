/*
 * Turns touch, scroll and pinch input into camera moves, object drags and target placement.
 * touchReceived records where and when a touch began; orbit then offers each update to carrying,
 * to pulling a link and finally to the camera. The first camera movement fixes orbit or pan until
 * the gesture finishes, and finish clears that state for the next touch. Pan and pinch end a
 * running link pull before they move the camera.
 */
#include "app/view/camera_gestures.h"

#include <algorithm>
#include <cmath>

#include "app/scene/user_facing_error.h"
#include "app/stand_in/scene_editing.h"
#include "app/view/toast_center.h"

namespace yarvel::app::view {

using scene::SceneEditing;

CameraGestures::CameraGestures(scene::RobotScene& scene, RayQuery rayThrough)
    : scene_(scene), rayThrough_(std::move(rayThrough)) {}

bool CameraGestures::touchReceived(QPointF location, double timestamp) {
  // A refused touch leaves the state of an earlier one untouched.
  if (SceneEditing::blocksLayoutCanvasTouch(scene_, location)) return false;
  touchDown_ = location;
  cameraDrag_ = {timestamp, std::nullopt};
  return true;
}

bool CameraGestures::finishes(GestureState state) const {
  return state == GestureState::ended || state == GestureState::cancelled ||
         state == GestureState::failed;
}

void CameraGestures::finish(GestureState state) {
  if (finishes(state)) {
    cameraDrag_ = {};
    touchDown_.reset();
  }
}

// Shared life cycle of the two ray drags. The result tells whether the drag took the event; false
// lets the caller try the next use. A drag that never began returns false at its end too, so end
// runs for a started drag alone.
template <typename Begin, typename Move, typename End>
bool CameraGestures::rayDrag(GestureState state, QPointF location, bool active, Begin begin,
                             Move move, End end) {
  if (finishes(state)) {
    if (!active) return false;
    end();
    return true;
  }
  if (state == GestureState::began) {
    // The drag picks what lay under the original touch, since the finger may have moved before the
    // gesture was recognised.
    if (const auto ray = rayThrough_(touchDown_.value_or(location))) active = begin(*ray);
  }
  if (!active) return false;
  // Without a ray the drag stays active but does not move on this update.
  if (const auto ray = rayThrough_(location)) move(*ray);
  return true;
}

bool CameraGestures::carry(GestureState state, QPointF location) {
  // A running carry continues even if the scene stops reporting a movable selection, so that its
  // end is still delivered.
  if (!SceneEditing::movesSelectedObject(scene_) && !carrying_) return false;
  return rayDrag(
      state, location, carrying_,
      [this](const scene::Ray& ray) {
        return carrying_ = SceneEditing::beginCarryDrag(scene_, ray);
      },
      [this](const scene::Ray& ray) { SceneEditing::carryDrag(scene_, ray); },
      [this] {
        carrying_ = false;
        SceneEditing::endCarryDrag(scene_);
      });
}

bool CameraGestures::pullLink(GestureState state, QPointF location) {
  return rayDrag(
      state, location, pullingLink_,
      [this](const scene::Ray& ray) {
        return pullingLink_ = SceneEditing::beginLinkDrag(scene_, ray);
      },
      [this](const scene::Ray& ray) { SceneEditing::updateLinkDrag(scene_, ray); },
      [this] { endPull(); });
}

void CameraGestures::orbit(GestureState state, QPointF location, QPointF translation, double now) {
  if (carry(state, location) || pullLink(state, location)) {
    finish(state);
    return;
  }
  // A cancelled gesture drops its last translation, whereas an ended one still applies it below.
  if (state == GestureState::cancelled || state == GestureState::failed) {
    finish(state);
    return;
  }
  if (!translation.isNull()) {
    using Mode = CameraDragState::Mode;
    if (!cameraDrag_.chosenMode) {
      // The hold is measured from touch-down to the first real movement: resting for
      // kPanHoldSeconds or longer pans, moving sooner orbits. Without a touch time it orbits.
      const bool held = cameraDrag_.touchTime && now - *cameraDrag_.touchTime >= kPanHoldSeconds;
      cameraDrag_.chosenMode = held ? Mode::pan : Mode::orbit;
    }
    const float dx = static_cast<float>(translation.x());
    const float dy = static_cast<float>(translation.y());
    if (*cameraDrag_.chosenMode == Mode::pan) {
      scene_.panCamera(dx, dy);
    } else {
      auto& camera = scene_.camera();
      // Translations are added up, so they must be steps since the previous call. A step of 100 to
      // the right turns the yaw by -0.8 radians.
      camera.camYaw += dx * -0.008f;
      camera.camPitch = std::clamp(camera.camPitch + dy * 0.006f, kMinPitch, kMaxPitch);
      scene_.updateCamera();
    }
  }
  finish(state);
}

void CameraGestures::endPull() {
  pullingLink_ = false;
  SceneEditing::endLinkDrag(scene_);
}

void CameraGestures::pan(QPointF translation) {
  if (pullingLink_) endPull();
  scene_.panCamera(static_cast<float>(translation.x()), static_cast<float>(translation.y()));
}

// Playback allows a far wider range: a distance of 50 stays 50 while playback holds the camera and
// becomes 30 otherwise.
float CameraGestures::clampedDistance(float distance) const {
  return scene_.camera().heldByPlayback ? std::clamp(distance, 0.05f, 10000.0f)
                                        : std::clamp(distance, 0.4f, 30.0f);
}

void CameraGestures::zoomBy(double factor) {
  auto& camera = scene_.camera();
  // A factor of 2 halves the distance. The floor of 0.01 keeps zero or negative factors from
  // dividing badly.
  camera.camDist = clampedDistance(camera.camDist / static_cast<float>(std::max(factor, 0.01)));
  scene_.updateCamera();
}

void CameraGestures::pinch(double scale) {
  if (pullingLink_) endPull();
  zoomBy(scale);
}

void CameraGestures::scroll(GestureState state, QPointF translation, bool shift) {
  if (state != GestureState::changed) return;
  if (shift) {
    scene_.panCamera(static_cast<float>(translation.x()), static_cast<float>(translation.y()));
    return;
  }
  // The exponential keeps the factor positive and makes equal scrolls up and down cancel: 100
  // gives about 1.82, -100 about 0.55.
  zoomBy(std::exp(translation.y() * 0.006));
}

void CameraGestures::tap(QPointF location) {
  if (SceneEditing::blocksLayoutCanvasTouch(scene_, location)) return;
  const auto ray = rayThrough_(location);
  // Selecting an object comes first, then locking the contact lens to a body; a tap that does
  // neither tries to place the target.
  if (ray && scene_.selectObject(*ray)) return;
  if (scene_.camera().lens == scene::LensMode::contact && ray) {
    if (const auto body = scene_.body(scene_.entityAt(*ray))) {
      scene_.lockLens(body);
      return;
    }
  }
  placeTarget(location);
}

void CameraGestures::placeTarget(QPointF location) {
  if (!scene_.manipulationCheckpoint() || !scene_.manipulation() ||
      !scene_.manipulationTargetIsPosition()) {
    return;
  }
  const auto ray = rayThrough_(location);
  if (!ray) return;
  // A false result means the ray gave no valid place and shows a hint; an exception shows its own
  // message and goes no further.
  try {
    if (!scene_.placeManipulationTarget(*ray)) {
      ToastCenter::shared().show(QStringLiteral("Tap the table to place the target"));
    }
  } catch (const std::exception& error) {
    ToastCenter::shared().show(QStringLiteral("Couldn't move the target: ") +
                               scene::UserFacingError::message(error, QString()));
  }
}

void CameraGestures::cancelPull() {
  cameraDrag_ = {};
  touchDown_.reset();
  if (pullingLink_) endPull();
}

}  // namespace yarvel::app::view
