// How UV rows map onto a mesh: one per vertex, one per triangle corner, or neither.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace yarvel::engine::core {

// "vertex" when the rows match the vertex count (tested first), "corner" when they match the
// corner count, none otherwise or without rows.
inline std::optional<std::string> _corner_layout(std::optional<size_t> uv_rows, size_t vertices,
                                                 size_t corners) {
  if (!uv_rows) return std::nullopt;
  if (*uv_rows == vertices) return "vertex";
  if (*uv_rows == corners) return "corner";
  return std::nullopt;
}

}  // namespace yarvel::engine::core
