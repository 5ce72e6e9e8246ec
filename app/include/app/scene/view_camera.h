#pragma once
// The orbit camera of the 3D view: target, yaw, pitch, distance, follow smoothing and the four
// lens modes. The view is Y-up; a world point (x, y, z) shows at (x, z, -y).

#include <QQuaternion>
#include <QString>
#include <QStringList>
#include <QVector3D>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "app/scene/frame_clock.h"

namespace yarvel::app::scene {

enum class LensMode { follow, contact, orbit, top };

// What the contact lens frames: one link (a body index) or one of the robot's link groups.
struct LensTarget {
  enum class Kind { link, feet, hands, head };
  Kind kind = Kind::head;
  int64_t body = -1;  // the link's body in the engine model; only for `link`
  static LensTarget link(int64_t body) { return {Kind::link, body}; }
  // "link 12", "feet", "hands" or "head".
  QString name() const;
  bool operator==(const LensTarget&) const = default;
};

struct PointSpread {
  QVector3D centre;
  float spread;
};

struct LensTargetPicker {
  // The lens target a typed name asks for: the group words first ("feet", "foot", "hands",
  // "hand", "gripper", "head", "forward"), else the link whose name equals it, else the first
  // whose name contains it (case-insensitive, blanks trimmed); `bodies` is the robot's half-open
  // body range. None for no name, a blank one, no match or a link outside the range.
  static std::optional<LensTarget> target(const std::optional<QString>& name,
                                          const QStringList& linkNames,
                                          std::pair<int64_t, int64_t> bodies);
  // The centre of a cloud of points and the largest distance of one from it; none when empty.
  static std::optional<PointSpread> centroid(const std::vector<QVector3D>& points);
};

struct ContactFraming {
  QVector3D target;
  float dist;
};

class ViewCamera {
 public:
  explicit ViewCamera(FrameClock mediaClock = monotonicClock()) : now_(std::move(mediaClock)) {}

  // Places and aims the camera entity from the state, or from a contact framing.
  void updateCamera(const std::optional<ContactFraming>& contact = std::nullopt);
  // Moves the target in the image plane by a screen drag of (dx, dy) points; turns following off.
  void panCamera(float dx, float dy);
  // Aims at the centre of a box (view frame) from far enough that all of it is in the picture.
  void frame(const QVector3D& low, const QVector3D& high);
  // One sample of the followed base (view frame) into the smoothing.
  void followBase(const QVector3D& base);

  bool follow() const { return follow_; }
  // Runs the follow change step with the previous value.
  void setFollow(bool follow);
  LensMode lens = LensMode::follow;
  // The target the user fixed for the contact lens; none lets the scene choose.
  std::optional<LensTarget> lensTarget;

  QVector3D camTarget{0, 0.18f, 0};
  float camYaw = 0.66f;
  float camPitch = 0.33f;
  float camDist = 2.3f;
  float camTargetHeight = 0.18f;
  std::optional<QVector3D> followTarget;
  double followSampledAt = 0;
  // Present while training playback holds the camera; widens the zoom limits.
  bool heldByPlayback = false;

  // The camera entity.
  QVector3D position() const { return position_; }
  QQuaternion rotation() const { return rotation_; }
  float fieldOfView() const { return fieldOfView_; }

 private:
  FrameClock now_;
  bool follow_ = true;
  QVector3D position_;
  QQuaternion rotation_;
  float fieldOfView_ = 40;
};

}  // namespace yarvel::app::scene
