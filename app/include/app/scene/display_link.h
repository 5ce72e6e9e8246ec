#pragma once
// The per-frame tick of the scene: fires once per displayed frame with the seconds since the
// previous frame. The view that shows the scene makes it.

#include <functional>
#include <memory>

namespace yarvel::app::scene {

// The frame rates a display link asks the platform for, in frames per second; all zero is the
// platform's default range (the display's own rate).
struct FrameRateRange {
  float minimum = 0;
  float maximum = 0;
  float preferred = 0;
  friend bool operator==(const FrameRateRange&, const FrameRateRange&) = default;
};

class DisplayLink {
 public:
  using Tick = std::function<void(double duration)>;
  virtual ~DisplayLink() = default;

  // A new link asks for the platform's default range.
  const FrameRateRange& preferredFrameRateRange() const { return preferredFrameRateRange_; }
  void setPreferredFrameRateRange(const FrameRateRange& range) { preferredFrameRateRange_ = range; }

 private:
  FrameRateRange preferredFrameRateRange_;
};

using DisplayLinkFactory = std::function<std::unique_ptr<DisplayLink>(DisplayLink::Tick)>;

}  // namespace yarvel::app::scene
