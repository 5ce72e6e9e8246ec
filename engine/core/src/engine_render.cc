// What the application draws a built engine from: the render mesh blobs it fetches one by one.
#include <stdexcept>

#include "core/engine.h"

namespace yarvel::engine::core {

std::string Engine::mesh(int64_t i) const {
  const int64_t n = int64_t(_meshes.size());
  const int64_t at = i < 0 ? i + n : i;
  if (at < 0 || at >= n) throw std::out_of_range("list index out of range");
  return render_mesh_blob(*_meshes[size_t(at)], _mesh_needs[size_t(at)]);
}

}  // namespace yarvel::engine::core
