#include "app/scene/checker_texture.h"

#include <QSize>

namespace yarvel::app::scene {

QByteArray checkerPixels() {
  constexpr int kSize = 64;
  QByteArray pixels(kSize * kSize * 4, Qt::Uninitialized);
  for (int r = 0; r < kSize; ++r) {
    for (int c = 0; c < kSize; ++c) {
      const bool dark = (r < 32) != (c < 32);
      char* px = pixels.data() + (r * kSize + c) * 4;
      px[0] = static_cast<char>(dark ? 46 : 72);
      px[1] = static_cast<char>(dark ? 56 : 84);
      px[2] = static_cast<char>(dark ? 70 : 100);
      px[3] = static_cast<char>(255);
    }
  }
  return pixels;
}

CheckerTexture::CheckerTexture(QQuick3DObject* parent) : QQuick3DTextureData(parent) {
  setSize(QSize(64, 64));
  setFormat(Format::RGBA8);
  setHasTransparency(false);
  setTextureData(checkerPixels());
}

}  // namespace yarvel::app::scene
