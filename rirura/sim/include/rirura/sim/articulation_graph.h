// The articulation graph of a builder as the articulation plot draws it: node 0 the world, node
// b + 1 body b, then (when shapes are drawn) one node per shape; one edge per joint from child to
// parent, then one per shape to its body. The drawing itself lives in the plot part.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace rirura {

class ModelBuilder;

struct PlotOptions {
  bool show_body_labels = true;
  bool show_joint_labels = true;
  bool show_joint_types = true;
  bool plot_shapes = true;
  bool show_shape_labels = true;
  bool show_shape_types = true;
  bool show_legend = true;
};

struct ArticulationGraph {
  std::vector<std::string> vertices;       // node texts, indexed by node
  std::vector<std::pair<int, int>> edges;  // joint edges in joint order, then shape edges
  std::vector<std::string> edge_labels;    // one per joint edge
  std::vector<std::string> edge_colors;    // one per joint edge: "r" outside articulations
  int body_nodes = 1;                      // the world and every body: nodes 0 .. body_nodes-1
  int joint_edges = 0;
};

// Display texts of a joint type and a shape type code; "unknown" for any other value.
std::string joint_type_str(int64_t type);
std::string shape_type_str(int64_t type);

ArticulationGraph articulation_graph(const ModelBuilder& builder, const PlotOptions& options);

}  // namespace rirura
