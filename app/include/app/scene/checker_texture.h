#pragma once
// The ground's checker: 64 × 64 pixels in 2 × 2 squares of 32, repeated 100 times on the
// 200 m floor, so each square is one metre.

#include <QByteArray>
#include <QQuick3DTextureData>

namespace yarvel::app::scene {

// RGBA8 pixels, 256 bytes a row.
QByteArray checkerPixels();

class CheckerTexture : public QQuick3DTextureData {
  Q_OBJECT
 public:
  explicit CheckerTexture(QQuick3DObject* parent = nullptr);
};

}  // namespace yarvel::app::scene
