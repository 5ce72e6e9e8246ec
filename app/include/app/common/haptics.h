// The short tap that marks events such as a new connection. Linux desktops have no haptic
// engine and no impact generator, so a tap is counted and logged at debug level, never felt.
#pragma once

#include <atomic>

namespace yarvel::app::common {

class Haptics {
 public:
  enum class Impact { light, medium, heavy };

  // Made on first use; `enabled` is false when the process was started with -YarvelNoHaptics.
  static Haptics& shared();
  explicit Haptics(bool enabled) : enabled(enabled) {}

  const bool enabled;
  // Plays one tap, or the fallback impact; here neither exists, so it only counts the request.
  void transient(float intensity, float sharpness, Impact fallback);
  int taps() const { return taps_.load(); }
  // Media time (seconds) of the last impact tap.
  std::atomic<double> lastImpact{0};

 private:
  std::atomic<int> taps_{0};
};

}  // namespace yarvel::app::common
