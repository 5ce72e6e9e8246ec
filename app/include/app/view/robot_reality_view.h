#pragma once
// The host of the play screen's 3D view. It sits over the Qt Quick 3D view in QML, takes the
// pointer input (through CameraGestures), holds the sun and fill lights and the image-based
// light exposure that QML binds to, answers ray and entity queries, and when it first appears
// in a window it hands the scene its display link. It makes the Qt Quick 3D geometry and
// textures of the scene's meshes and images, once each. The view is handed its scene and never
// drives it: the scene's owner loads and starts it.

#include <QColor>
#include <QPointer>
#include <QQuaternion>
#include <QQuickItem>
#include <memory>
#include <optional>

#include "app/scene/robot_scene.h"
#include "app/view/camera_gestures.h"
#include "app/view/scene_resources.h"

namespace yarvel::app::view {

class RobotRealityView : public QQuickItem {
  Q_OBJECT
  Q_PROPERTY(yarvel::app::scene::RobotScene* scene READ scene WRITE setScene NOTIFY sceneChanged)
  Q_PROPERTY(bool playground READ playground WRITE setPlayground NOTIFY lightingChanged)
  Q_PROPERTY(float sunBrightness READ sunBrightness NOTIFY lightingChanged)
  Q_PROPERTY(QColor sunColor READ sunColor NOTIFY lightingChanged)
  Q_PROPERTY(QQuaternion sunRotation READ sunRotation NOTIFY lightingChanged)
  Q_PROPERTY(bool fillEnabled READ fillEnabled NOTIFY lightingChanged)
  Q_PROPERTY(float fillBrightness READ fillBrightness NOTIFY lightingChanged)
  Q_PROPERTY(QColor fillColor READ fillColor NOTIFY lightingChanged)
  Q_PROPERTY(QQuaternion fillRotation READ fillRotation NOTIFY lightingChanged)
  Q_PROPERTY(float probeExposure READ probeExposure NOTIFY lightingChanged)
  Q_PROPERTY(QColor backgroundColor READ backgroundColor CONSTANT)

 public:
  explicit RobotRealityView(QQuickItem* parent = nullptr);
  ~RobotRealityView() override;

  scene::RobotScene* scene() const { return scene_; }
  void setScene(scene::RobotScene* scene);
  bool playground() const { return playground_; }
  void setPlayground(bool playground);

  // Applies a lighting and the playground flag; the same pair twice changes nothing.
  void applyLighting(const scene::SceneLighting& lighting, bool playground);

  float sunBrightness() const { return sunBrightness_; }
  QColor sunColor() const { return sunColor_; }
  QQuaternion sunRotation() const { return sunRotation_; }
  bool fillEnabled() const { return fillEnabled_; }
  float fillBrightness() const { return fillBrightness_; }
  QColor fillColor() const { return fillColor_; }
  QQuaternion fillRotation() const { return fillRotation_; }
  float probeExposure() const { return probeExposure_; }
  QColor backgroundColor() const { return QColor::fromRgbF(0.96f, 0.91f, 0.85f, 1.0f); }

  // The ray through a point of the view (item coordinates), in the view's world frame.
  std::optional<scene::Ray> rayThrough(QPointF point) const;
  // The entity under a point of the view, or null.
  Q_INVOKABLE QObject* entityAt(qreal x, qreal y) const;
  // What the 3D items draw for an entity's mesh and for one of its images (null for none).
  Q_INVOKABLE QQuick3DGeometry* geometryOf(yarvel::app::scene::SceneEntity* entity);
  Q_INVOKABLE QQuick3DTextureData* textureOf(const QImage& image, QObject* texture);
  const SceneResources& resources() const { return *resources_; }

  // Lux of the lights per unit of Qt Quick 3D light brightness.
  static constexpr float kLuxPerBrightness = 1600.0f;

 signals:
  void sceneChanged();
  void lightingChanged();

 protected:
  void itemChange(ItemChange change, const ItemChangeData& value) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void makeView();

  QPointer<scene::RobotScene> scene_;
  SceneResources* resources_;
  std::unique_ptr<CameraGestures> gestures_;
  bool made_ = false;
  bool playground_ = false;
  std::optional<scene::SceneLighting> lighting_;
  bool playgroundLighting_ = false;

  float sunBrightness_ = 0;
  QColor sunColor_ = Qt::white;
  QQuaternion sunRotation_;
  bool fillEnabled_ = false;
  float fillBrightness_ = 0;
  QColor fillColor_ = Qt::white;
  QQuaternion fillRotation_;
  float probeExposure_ = 1;

  Qt::MouseButton dragButton_ = Qt::NoButton;
  QPointF lastPoint_;
  bool dragging_ = false;
};

}  // namespace yarvel::app::view
