// The geometry a shape refers to (meshes, heightfields, ...): shapes hold their source through
// this base so the builder can carry any kind without knowing it.
#pragma once

namespace rirura {

class GeometrySource {
 public:
  virtual ~GeometrySource() = default;
};

}  // namespace rirura
