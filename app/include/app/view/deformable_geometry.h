#pragma once
// The Qt Quick 3D geometry of one deformable renderer: its vertices are uploaded again whenever
// the renderer rewrites them, its bounds whenever it refits its part. Main thread only.

#include <QByteArray>
#include <QPointer>
#include <QQuick3DGeometry>

#include "app/scene/deformable_renderer.h"

namespace yarvel::app::view {

class DeformableGeometry : public QQuick3DGeometry {
  Q_OBJECT
 public:
  explicit DeformableGeometry(const scene::DeformableRenderer& renderer,
                              QQuick3DObject* parent = nullptr);

 private:
  void uploadVertices();
  void uploadBounds();

  QPointer<const scene::DeformableRenderer> renderer_;
  QByteArray vertices_;
};

}  // namespace yarvel::app::view
