#pragma once
// The input rules of the 3D view: a one-finger drag carries, pulls a link or moves the camera
// (a quick drag orbits, a press held 0.35 s before moving pans), two-finger pans, pinches and
// scrolls zoom within the limits, a tap selects. Camera state lives in the scene controller.

#include <QPointF>
#include <functional>
#include <optional>

#include "app/scene/robot_scene.h"

namespace yarvel::app::view {

enum class GestureState { began, changed, ended, cancelled, failed };

struct CameraDragState {
  enum class Mode { orbit, pan };
  std::optional<double> touchTime;
  std::optional<Mode> chosenMode;
};

class CameraGestures {
 public:
  // The ray through a point of the view, or none when the point projects to nothing.
  using RayQuery = std::function<std::optional<scene::Ray>(QPointF)>;

  CameraGestures(scene::RobotScene& scene, RayQuery rayThrough);

  // A one-finger touch arriving (view coordinates, uptime seconds); false when the view
  // does not take it.
  bool touchReceived(QPointF location, double timestamp);
  // One-finger drag; `translation` is the movement since the previous call, `now` the uptime.
  void orbit(GestureState state, QPointF location, QPointF translation, double now);
  void pan(QPointF translation);
  void pinch(double scale);
  void scroll(GestureState state, QPointF translation, bool shift);
  void tap(QPointF location);
  // Ends a pull and forgets the drag (the application resigning active, the view going away).
  void cancelPull();

  static constexpr float kMinPitch = 0.05f;
  static constexpr float kMaxPitch = 1.45f;
  static constexpr double kPanHoldSeconds = 0.35;
  float clampedDistance(float distance) const;

  const CameraDragState& cameraDrag() const { return cameraDrag_; }
  std::optional<QPointF> touchDown() const { return touchDown_; }

 private:
  bool finishes(GestureState state) const;
  void finish(GestureState state);
  // A drag that follows the pointer's ray: begun at the touch-down point, moved with each
  // change, ended when the gesture finishes. True while it takes the gesture.
  template <typename Begin, typename Move, typename End>
  bool rayDrag(GestureState state, QPointF location, bool active, Begin begin, Move move, End end);
  bool carry(GestureState state, QPointF location);
  bool pullLink(GestureState state, QPointF location);
  void endPull();
  void zoomBy(double factor);
  // Moves a running manipulation task's position target to the tapped ground; a miss or a
  // failure is told in a toast.
  void placeTarget(QPointF location);

  scene::RobotScene& scene_;
  RayQuery rayThrough_;
  std::optional<QPointF> touchDown_;
  CameraDragState cameraDrag_;
  bool carrying_ = false;
  bool pullingLink_ = false;
};

}  // namespace yarvel::app::view
