#pragma once
// A robot's visual model read from its USD file (a .usdz package or a layer): the nodes whose
// names are wanted, each with its meshes in the node's own frame, ready to be posed on the
// simulated bodies. Main thread; nothing is cached.

#include <QColor>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/scene/mesh_data.h"

namespace yarvel::app::scene {

struct VisualNode {
  struct Part {
    // Positions in the node's frame, one flat normal a corner; shared by the entities showing it.
    std::shared_ptr<const MeshData> mesh;
    QColor colour;
  };
  std::string name;
  std::vector<Part> parts;
};

// The nodes found depth-first in child order: a prim whose name `wanted` accepts is collected
// and what lies under it is not searched further (it moves with the node). Throws the USD
// library's error when the file cannot be opened or read.
std::vector<VisualNode> loadVisualNodes(const std::string& file,
                                        const std::function<bool(const std::string&)>& wanted);

}  // namespace yarvel::app::scene
