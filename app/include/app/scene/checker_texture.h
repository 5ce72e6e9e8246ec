#pragma once
// The ground's checker: 64 × 64 pixels in 2 × 2 squares of 32, repeated 100 times on the
// 200 m floor, so each square is one metre.

#include <QImage>

namespace yarvel::app::scene {

// Opaque RGB pixels, four bytes each.
QImage checkerTexture();

}  // namespace yarvel::app::scene
