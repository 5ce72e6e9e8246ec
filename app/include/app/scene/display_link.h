#pragma once
// The per-frame tick of the scene: fires once per displayed frame with the seconds since the
// previous frame. The view that shows the scene makes it.

#include <functional>
#include <memory>

namespace yarvel::app::scene {

class DisplayLink {
 public:
  using Tick = std::function<void(double duration)>;
  virtual ~DisplayLink() = default;
};

using DisplayLinkFactory = std::function<std::unique_ptr<DisplayLink>(DisplayLink::Tick)>;

}  // namespace yarvel::app::scene
