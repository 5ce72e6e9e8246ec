/*
 * Turns a model builder's bodies, joints and optionally shapes into labelled vertices and edges
 * for plotting. Vertex 0 is the world, bodies follow, and shapes come last; edges refer to
 * vertices by these positions, so the order in which vertices are pushed fixes the numbering.
 * Joint edges are written before shape edges, and joint_edges records where the first group ends.
 */
#include "rirura/sim/articulation_graph.h"

#include "rirura/sim/model_builder.h"

namespace rirura {

// Takes a raw integer and compares it with each enumerator, so a value outside the table gives
// "unknown" instead of failing.
std::string joint_type_str(int64_t type) {
  const std::pair<JointType, const char*> texts[] = {{JointType::FREE, "free"},
                                                     {JointType::BALL, "ball"},
                                                     {JointType::PRISMATIC, "prismatic"},
                                                     {JointType::REVOLUTE, "revolute"},
                                                     {JointType::D6, "D6"},
                                                     {JointType::FIXED, "fixed"},
                                                     {JointType::DISTANCE, "distance"},
                                                     {JointType::ROD, "rod"}};
  for (const auto& [member, text] : texts) {
    if (type == to_int(member)) return text;
  }
  return "unknown";
}

std::string shape_type_str(int64_t type) {
  const std::pair<GeoType, const char*> texts[] = {
      {GeoType::SPHERE, "sphere"},   {GeoType::BOX, "box"},
      {GeoType::CAPSULE, "capsule"}, {GeoType::CYLINDER, "cylinder"},
      {GeoType::CONE, "cone"},       {GeoType::MESH, "mesh"},
      {GeoType::PLANE, "plane"},     {GeoType::CONVEX_MESH, "convex_hull"},
      {GeoType::NONE, "none"}};
  for (const auto& [member, text] : texts) {
    if (type == to_int(member)) return text;
  }
  return "unknown";
}

ArticulationGraph articulation_graph(const ModelBuilder& b, const PlotOptions& o) {
  ArticulationGraph g;
  if (o.show_body_labels) {
    g.vertices.push_back("world");
    g.vertices.insert(g.vertices.end(), b.body_label.begin(), b.body_label.end());
  } else {
    g.vertices.push_back("-1");
    for (int i = 0; i < b.body_count(); ++i) g.vertices.push_back(std::to_string(i));
  }
  // The number of body vertices, leaving out the world. With 3 bodies, shape 0 becomes vertex 3 +
  // 0 + 1 = 4.
  const int body_labels = int(g.vertices.size()) - 1;
  g.body_nodes = body_labels + 1;
  if (o.plot_shapes) {
    for (int s = 0; s < b.shape_count(); ++s) {
      std::vector<std::string> parts;
      if (o.show_shape_labels) parts.push_back(b.shape_label.at(size_t(s)));
      if (o.show_shape_types)
        parts.push_back("(" + shape_type_str(b.shape_type.at(size_t(s))) + ")");
      std::string text;
      for (size_t i = 0; i < parts.size(); ++i) text += (i ? "\n" : "") + parts[i];
      // Pushed even when both shape options are off and the text is empty; skipping it would shift
      // the vertex numbers the shape edges use.
      g.vertices.push_back(text);
    }
  }
  for (int j = 0; j < b.joint_count(); ++j) {
    // Adding 1 maps body b to vertex b + 1 and a parent of -1 to the world at vertex 0. Edges run
    // from child to parent.
    g.edges.emplace_back(b.joint_child[size_t(j)] + 1, b.joint_parent[size_t(j)] + 1);
    std::string label = o.show_joint_labels ? b.joint_label[size_t(j)] : std::to_string(j);
    if (o.show_joint_types) label += "\n(" + joint_type_str(b.joint_type[size_t(j)]) + ")";
    g.edge_labels.push_back(label);
    // Joints that belong to no articulation get "r", the others "k".
    g.edge_colors.push_back(b.joint_articulation[size_t(j)] == -1 ? "r" : "k");
  }
  g.joint_edges = b.joint_count();
  if (o.plot_shapes) {
    for (int s = 0; s < b.shape_count(); ++s) {
      // Shape edges get no label or colour, so those two lists match only the first joint_edges
      // edges.
      g.edges.emplace_back(body_labels + s + 1, b.shape_body.at(size_t(s)) + 1);
    }
  }
  return g;
}

}  // namespace rirura
