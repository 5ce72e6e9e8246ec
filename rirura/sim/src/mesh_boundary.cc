/*
 * Marks, in one byte per triangle, which of its edges and corners lie on the open border of a
 * mesh. It counts how often each undirected edge is used, after mapping vertices to canonical ids
 * so that duplicates along a seam count as one.
 */
#include "rirura/sim/mesh_boundary.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

namespace rirura {

std::vector<uint8_t> compute_mesh_boundary_flags(const Mesh& mesh) {
  const std::vector<int32_t>& indices = mesh.indices();
  const std::vector<int32_t> canonical = mesh.canonical_vertex_ids();
  const auto edge = [&](int32_t a, int32_t b) {
    a = canonical[size_t(a)];
    b = canonical[size_t(b)];
    return std::pair<int32_t, int32_t>(std::min(a, b), std::max(a, b));
  };
  std::map<std::pair<int32_t, int32_t>, int> uses;
  for (size_t t = 0; t + 2 < indices.size(); t += 3) {
    for (size_t k = 0; k < 3; ++k) ++uses[edge(indices[t + k], indices[t + (k + 1) % 3])];
  }
  std::set<int32_t> on_boundary;
  for (const auto& [e, count] : uses) {
    if (count == 1) on_boundary.insert({e.first, e.second});
  }
  std::vector<uint8_t> flags(indices.size() / 3, 0);
  for (size_t t = 0; t < flags.size(); ++t) {
    for (size_t k = 0; k < 3; ++k) {
      const int32_t a = indices[3 * t + k], b = indices[3 * t + (k + 1) % 3];
      // Bits 0 to 2 stand for edges and bits 3 to 5 for corners, so a lone triangle gets 63.
      if (uses.at(edge(a, b)) == 1) flags[t] |= uint8_t(1u << k);
      if (on_boundary.count(canonical[size_t(a)])) flags[t] |= uint8_t(8u << k);
    }
  }
  return flags;
}

}  // namespace rirura
