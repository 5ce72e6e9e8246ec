#include "app/view/robot_reality_view.h"

#include <QGuiApplication>
#include <QNativeGestureEvent>
#include <QPointer>
#include <QQuickItemGrabResult>
#include <QQuickWindow>
#include <QStyleHints>
#include <cmath>

#include "app/common/single_pi.h"
#include "app/view/window_display_link.h"

namespace yarvel::app::view {
namespace {

double uptime() { return scene::monotonicClock()(); }

QQuaternion lookingAtOriginFrom(const QVector3D& from) {
  return QQuaternion::fromDirection(from.normalized(), QVector3D(0, 1, 0));
}

QColor colour(const QVector3D& rgb) { return QColor::fromRgbF(rgb.x(), rgb.y(), rgb.z(), 1.0f); }

}  // namespace

RobotRealityView::RobotRealityView(QQuickItem* parent)
    : QQuickItem(parent), resources_(new SceneResources(this)) {
  setAcceptedMouseButtons(Qt::LeftButton | Qt::MiddleButton);
  setAcceptTouchEvents(false);
  connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
          [this](Qt::ApplicationState state) {
            if (state != Qt::ApplicationActive && gestures_) gestures_->cancelPull();
          });
}

RobotRealityView::~RobotRealityView() {
  if (gestures_) gestures_->cancelPull();
}

void RobotRealityView::setScene(scene::RobotScene* scene) {
  if (scene == scene_) return;
  if (scene_) disconnect(scene_, nullptr, this, nullptr);
  scene_ = scene;
  resources_->keepOnly(scene ? scene->entityObjects() : QList<QObject*>());
  if (scene) {
    connect(scene, &scene::RobotScene::entitiesChanged, this,
            [this] { resources_->keepOnly(scene_->entityObjects()); });
  }
  made_ = false;
  gestures_ =
      scene ? std::make_unique<CameraGestures>(*scene, [this](QPointF p) { return rayThrough(p); })
            : nullptr;
  emit sceneChanged();
  makeView();
}

void RobotRealityView::setPlayground(bool playground) {
  playground_ = playground;
  if (scene_) applyLighting(scene_->lighting(), playground_);
}

void RobotRealityView::itemChange(ItemChange change, const ItemChangeData& value) {
  QQuickItem::itemChange(change, value);
  if (change == ItemSceneChange) makeView();
}

void RobotRealityView::makeView() {
  QQuickWindow* quickWindow = window();
  if (made_ || !scene_ || !quickWindow) return;
  made_ = true;
  scene_->setDisplayLinkFactory([quickWindow](scene::DisplayLink::Tick tick) {
    return std::make_unique<WindowDisplayLink>(quickWindow, std::move(tick));
  });
  applyLighting(scene_->lighting(), playground_);
  QPointer<RobotRealityView> self(this);
  scene_->setViewImageSource([self](std::function<void(QImage)> done) {
    if (!self || !self->window() || !self->isVisible() || self->width() <= 0) {
      done(QImage());
      return;
    }
    // Only the view's own items: the sheet and other overlays stay out of the picture.
    const auto grab = self->grabToImage();
    if (!grab) {
      done(QImage());
      return;
    }
    QObject::connect(grab.data(), &QQuickItemGrabResult::ready, self.data(),
                     [grab, done] { done(grab->image()); });
  });
}

void RobotRealityView::applyLighting(const scene::SceneLighting& lighting, bool playground) {
  if (lighting_ && *lighting_ == lighting && playgroundLighting_ == playground) return;
  lighting_ = lighting;
  playgroundLighting_ = playground;
  const auto rig = lighting.rig();
  sunBrightness_ = rig.sunIntensity / kLuxPerBrightness;
  sunColor_ = colour(rig.colour);
  sunRotation_ = lookingAtOriginFrom(rig.sunPosition);
  const bool neutral = lighting.preset == scene::SceneLighting::Preset::neutral;
  fillEnabled_ = !neutral || playground;
  fillBrightness_ = rig.fillIntensity / kLuxPerBrightness;
  fillColor_ = neutral ? colour({1.0f, 0.93f, 0.86f}) : colour(rig.colour);
  fillRotation_ = lookingAtOriginFrom({-2.0f, -1.5f, -2.5f});
  probeExposure_ = std::exp2(rig.environmentExponent);
  emit lightingChanged();
}

std::optional<scene::Ray> RobotRealityView::rayThrough(QPointF point) const {
  if (!scene_ || width() <= 0 || height() <= 0) return std::nullopt;
  // The camera's field of view is vertical, as Qt Quick 3D's perspective camera has it.
  const float tanHalf = std::tan(scene_->cameraFieldOfView() * kSinglePi / 360.0f);
  const float aspect = static_cast<float>(width() / height());
  const float x = static_cast<float>(2 * point.x() / width() - 1);
  const float y = static_cast<float>(1 - 2 * point.y() / height());
  const QVector3D local(x * tanHalf * aspect, y * tanHalf, -1);
  return scene::Ray{scene_->cameraPosition(),
                    scene_->cameraRotation().rotatedVector(local).normalized()};
}

QObject* RobotRealityView::entityAt(qreal x, qreal y) const {
  const auto ray = rayThrough(QPointF(x, y));
  return ray ? scene_->entityAt(*ray) : nullptr;
}

QQuick3DGeometry* RobotRealityView::geometryOf(scene::SceneEntity* entity) {
  return entity ? resources_->geometry(*entity) : nullptr;
}

QQuick3DTextureData* RobotRealityView::textureOf(const QImage& image, QObject* texture) {
  return resources_->texture(image, texture);
}

void RobotRealityView::mousePressEvent(QMouseEvent* event) {
  if (!gestures_ || dragButton_ != Qt::NoButton) return;
  // A click in the view gives the play screen's keys back their focus.
  forceActiveFocus(Qt::MouseFocusReason);
  dragButton_ = event->button();
  lastPoint_ = event->position();
  dragging_ = false;
  if (dragButton_ == Qt::LeftButton) gestures_->touchReceived(lastPoint_, uptime());
  event->accept();
}

void RobotRealityView::mouseMoveEvent(QMouseEvent* event) {
  if (!gestures_ || dragButton_ == Qt::NoButton) return;
  const QPointF point = event->position();
  const QPointF delta = point - lastPoint_;
  if (!dragging_) {
    const int threshold = QGuiApplication::styleHints()->startDragDistance();
    if (std::abs(delta.x()) < threshold && std::abs(delta.y()) < threshold) return;
    dragging_ = true;
    if (dragButton_ == Qt::LeftButton) {
      gestures_->orbit(GestureState::began, point, delta, uptime());
      lastPoint_ = point;
      return;
    }
  }
  lastPoint_ = point;
  if (dragButton_ == Qt::LeftButton) {
    gestures_->orbit(GestureState::changed, point, delta, uptime());
  } else if (dragButton_ == Qt::MiddleButton) {
    gestures_->pan(delta);
  }
}

void RobotRealityView::mouseReleaseEvent(QMouseEvent* event) {
  if (!gestures_ || event->button() != dragButton_) return;
  const QPointF point = event->position();
  if (dragButton_ == Qt::LeftButton) {
    if (dragging_) {
      gestures_->orbit(GestureState::ended, point, QPointF(), uptime());
    } else {
      gestures_->orbit(GestureState::failed, point, QPointF(), uptime());
      gestures_->tap(point);
    }
  }
  dragButton_ = Qt::NoButton;
  dragging_ = false;
}

void RobotRealityView::wheelEvent(QWheelEvent* event) {
  if (!gestures_) return;
  // A wheel notch is 120 units; a notch scrolls like a drag of 15 points.
  const QPointF points = event->pixelDelta().isNull() ? QPointF(event->angleDelta()) / 8.0
                                                      : QPointF(event->pixelDelta());
  gestures_->scroll(GestureState::changed, points, event->modifiers() & Qt::ShiftModifier);
  event->accept();
}

bool RobotRealityView::event(QEvent* event) {
  if (event->type() == QEvent::NativeGesture && gestures_) {
    auto* gesture = static_cast<QNativeGestureEvent*>(event);
    if (gesture->gestureType() == Qt::ZoomNativeGesture) {
      gestures_->pinch(1.0 + gesture->value());
      return true;
    }
  }
  return QQuickItem::event(event);
}

}  // namespace yarvel::app::view
