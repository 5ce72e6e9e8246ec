#pragma once
// The one object selected in the 3D view: a body group of the engine that can be moved.

#include <QString>
#include <cstdint>
#include <vector>

namespace yarvel::app::scene {

struct SelectedObject {
  // The engine object index (placed objects first, then the playground props).
  int64_t index = 0;
  QString title;
  // The body that stands for the selection (its root link), and every body of it.
  int64_t root = -1;
  std::vector<int64_t> bodies;
  // The engine that was current when the selection was made.
  int64_t engineID = 0;
  bool operator==(const SelectedObject&) const = default;
};

}  // namespace yarvel::app::scene
