#pragma once
// π as the studio's degree and radian conversions take it: the 32-bit constant one unit in the
// last place below the nearest float to π, so every conversion rounds the same way.

namespace yarvel::app {

inline constexpr float kSinglePi = 3.1415925f;

}  // namespace yarvel::app
