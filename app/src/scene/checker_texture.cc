#include "app/scene/checker_texture.h"

namespace yarvel::app::scene {

QImage checkerTexture() {
  constexpr int kSize = 64;
  QImage image(kSize, kSize, QImage::Format_RGBX8888);
  for (int r = 0; r < kSize; ++r) {
    for (int c = 0; c < kSize; ++c) {
      const bool dark = (r < 32) != (c < 32);
      image.setPixel(c, r, dark ? qRgb(46, 56, 70) : qRgb(72, 84, 100));
    }
  }
  return image;
}

}  // namespace yarvel::app::scene
