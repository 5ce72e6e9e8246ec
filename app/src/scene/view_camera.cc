/*
 * Turns a target point, yaw, pitch and distance into a camera position, rotation and field of
 * view, and resolves a typed name to something the lens can look at. updateCamera does the
 * conversion. Panning and framing change its inputs and then call it, while followBase and
 * setFollow leave that call to their caller. followTarget carries the smoothed base position
 * between samples; emptying it makes the next sample count in full.
 */
#include "app/scene/view_camera.h"

#include <algorithm>
#include <cmath>

#include "app/common/single_pi.h"

namespace yarvel::app::scene {

void ViewCamera::updateCamera(const std::optional<ContactFraming>& contact) {
  // 1.5 radians stops just short of vertical (about 1.571), which keeps the view direction from
  // lining up with the up vector used for the rotation below. Contact framing caps the pitch: 0.8
  // becomes 0.3, while 0.2 stays.
  const float p = lens == LensMode::top ? 1.5f : contact ? std::min(camPitch, 0.3f) : camPitch;
  const QVector3D target = contact ? contact->target : camTarget;
  const float d = contact ? contact->dist : camDist;
  position_ = target + d * QVector3D(std::cos(p) * std::sin(camYaw), std::sin(p),
                                     std::cos(p) * std::cos(camYaw));
  const float fov = contact ? 75.0f : 40.0f;
  if (fieldOfView_ != fov) fieldOfView_ = fov;
  QVector3D look = target;
  if (follow_ && lens == LensMode::follow) look.setY(look.y() - d * 0.07011456f);
  // The camera looks down its -Z axis: turn +Z towards the camera from the look point.
  rotation_ = QQuaternion::fromDirection(position_ - look, QVector3D(0, 1, 0));
}

void ViewCamera::panCamera(float dx, float dy) {
  setFollow(false);
  const float d = camDist;
  // The shift runs along the camera's own right and up axes from the last updateCamera, and grows
  // with distance: dx = 100 at distance 2 moves the target 0.3 to the left.
  camTarget += rotation_.rotatedVector(QVector3D(-dx * d * 0.0015f, dy * d * 0.0015f, 0));
  updateCamera();
}

void ViewCamera::frame(const QVector3D& low, const QVector3D& high) {
  const QVector3D centre = (low + high) / 2;
  const float radius = std::max((high - low).length() / 2, 0.05f);
  // The bounding sphere fits the vertical field of view, with room for the follow lens looking
  // a little below its target.
  const float halfAngle = fieldOfView_ / 2 * kSinglePi / 180;
  // With a 40 degree field and radius 1 this gives 1.25 / sin(20°), about 3.65. Two equal corners
  // end at the lower limit of 0.5.
  camDist = std::clamp(1.25f * radius / std::sin(halfAngle), 0.5f, 60.0f);
  camTargetHeight = centre.y();
  camTarget = centre;
  followTarget.reset();
  updateCamera();
}

void ViewCamera::followBase(const QVector3D& base) {
  const double now = now_();
  // Exponential easing with a 0.15 s time constant, so the pace does not depend on the sampling
  // rate. A long gap counts as 0.1 s, which moves the target about 49% of the way. Without an
  // earlier target, or when the clock has not advanced, the base is taken directly.
  if (followTarget && now > followSampledAt) {
    const double dt = std::min(now - followSampledAt, 0.1);
    const float alpha = static_cast<float>(1 - std::exp(-dt / 0.15));
    followTarget = *followTarget + (base - *followTarget) * alpha;
  } else {
    followTarget = base;
  }
  camTarget = *followTarget;
  followSampledAt = now;
}

void ViewCamera::setFollow(bool follow) {
  const bool previous = follow_;
  follow_ = follow;
  // Clearing on the off-to-on change alone lets repeated calls keep the easing going.
  if (follow && !previous) followTarget.reset();
  // Turning follow on keeps a lens other than orbit; turning it off returns whichever lens is set
  // to orbit.
  if (follow && lens == LensMode::orbit) lens = LensMode::follow;
  if (!follow && lens != LensMode::orbit) lens = LensMode::orbit;
}

QString LensTarget::name() const {
  switch (kind) {
    case Kind::link:
      return QStringLiteral("link %1").arg(body);
    case Kind::feet:
      return QStringLiteral("feet");
    case Kind::hands:
      return QStringLiteral("hands");
    case Kind::head:
      return QStringLiteral("head");
  }
  return {};
}

std::optional<LensTarget> LensTargetPicker::target(const std::optional<QString>& name,
                                                   const QStringList& linkNames,
                                                   std::pair<int64_t, int64_t> bodies) {
  if (!name) return std::nullopt;
  // Tabs and space separators only: a line break is part of the name.
  const auto blank = [](QChar c) {
    return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space;
  };
  qsizetype first = 0;
  qsizetype end = name->size();
  while (first < end && blank(name->at(first))) ++first;
  while (end > first && blank(name->at(end - 1))) --end;
  const QString query = name->mid(first, end - first).toLower();
  if (query.isEmpty()) return std::nullopt;
  if (query == u"feet" || query == u"foot") return LensTarget{LensTarget::Kind::feet};
  if (query == u"hands" || query == u"hand" || query == u"gripper") {
    return LensTarget{LensTarget::Kind::hands};
  }
  if (query == u"head" || query == u"forward") return LensTarget{LensTarget::Kind::head};
  qsizetype position = -1;
  // Whole names win over partial ones: with links "forearm" and "arm", the query "arm" picks the
  // second. The fixed words above win over both.
  for (qsizetype i = 0; i < linkNames.size() && position < 0; ++i) {
    if (linkNames[i].toLower() == query) position = i;
  }
  for (qsizetype i = 0; i < linkNames.size() && position < 0; ++i) {
    if (linkNames[i].toLower().contains(query)) position = i;
  }
  if (position < 0) return std::nullopt;
  // Link positions count from bodies.first, and bodies.second is exclusive: with bodies {5, 9},
  // position 2 is body 7 and position 4 gives nothing.
  const int64_t body = bodies.first + position;
  if (body >= bodies.second) return std::nullopt;
  return LensTarget::link(body);
}

// The centre is the mean of the points, and the spread is the distance from it to the farthest
// one; a single point has spread 0.
std::optional<PointSpread> LensTargetPicker::centroid(const std::vector<QVector3D>& points) {
  if (points.empty()) return std::nullopt;
  QVector3D sum;
  for (const QVector3D& p : points) sum += p;
  const QVector3D centre = sum / static_cast<float>(points.size());
  float spread = 0;
  for (const QVector3D& p : points) spread = std::max(spread, (p - centre).length());
  return PointSpread{centre, spread};
}

}  // namespace yarvel::app::scene
