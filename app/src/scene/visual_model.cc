/*
 * Reads a USD file and returns one node per wanted prim, holding the triangles and colours of the
 * meshes at and below it. search walks down from the root until a name is accepted, then
 * collectNode gathers that whole subtree. triangles converts each mesh into the node's frame, so a
 * node can be placed later as one rigid piece.
 */
#include "app/scene/visual_model.h"

#include <algorithm>

#include "usd/geom.h"
#include "usd/gf.h"
#include "usd/prim.h"
#include "usd/stage.h"

namespace yarvel::app::scene {
namespace {

const QColor kDefaultColour = QColor::fromRgbF(0.7f, 0.7f, 0.72f);

// One colour stands for the whole mesh: the first entry, even when the attribute holds more.
// Channels are clamped, so 1.4 becomes 1.0.
QColor displayColour(const usd::Prim& mesh) {
  const auto colours =
      mesh.get_attribute("primvars:displayColor").get<std::vector<usd::gf::Vec3f>>();
  if (!colours || colours->empty()) return kDefaultColour;
  const usd::gf::Vec3f& c = colours->front();
  return QColor::fromRgbF(std::clamp(c.x(), 0.0f, 1.0f), std::clamp(c.y(), 0.0f, 1.0f),
                          std::clamp(c.z(), 0.0f, 1.0f));
}

// The mesh's polygons as a fan of triangles each, in the node's frame; empty when it has none.
MeshData triangles(const usd::Prim& mesh, const usd::gf::Matrix4d& toNode) {
  MeshData out;
  out.name = mesh.get_name();
  const auto points = mesh.get_attribute("points").get<std::vector<usd::gf::Vec3f>>();
  const auto counts = mesh.get_attribute("faceVertexCounts").get<std::vector<int>>();
  const auto indices = mesh.get_attribute("faceVertexIndices").get<std::vector<int>>();
  if (!points || !counts || !indices) return out;
  // at() throws on an index outside the points, negative ones included, since the cast makes them
  // huge.
  auto point = [&](int index) {
    const usd::gf::Vec3d p =
        toNode.transform(points->at(static_cast<size_t>(index)).cast<double>());
    return QVector3D(static_cast<float>(p.x()), static_cast<float>(p.y()),
                     static_cast<float>(p.z()));
  };
  size_t first = 0;
  for (int count : *counts) {
    // A bad count or one that runs past the indices ends the mesh here, because later faces could
    // no longer be located; triangles built so far are kept.
    if (count < 3 || first + static_cast<size_t>(count) > indices->size()) break;
    const QVector3D a = point((*indices)[first]);
    // A face of 5 corners gives 3 triangles: 0-1-2, 0-2-3 and 0-3-4.
    for (int k = 1; k + 1 < count; ++k) {
      const QVector3D b = point((*indices)[first + k]);
      const QVector3D c = point((*indices)[first + k + 1]);
      const QVector3D n = QVector3D::normal(a, b, c);
      // Corners are not shared between triangles, so each triangle keeps its own flat normal.
      for (const QVector3D& corner : {a, b, c}) {
        out.indices.push_back(static_cast<uint32_t>(out.positions.size()));
        out.positions.push_back(corner);
        out.normals.push_back(n);
      }
    }
    first += static_cast<size_t>(count);
  }
  return out;
}

VisualNode collectNode(const usd::Prim& node) {
  VisualNode collected{node.get_name(), {}};
  const usd::gf::Matrix4d toNode = usd::geom::compute_local_to_world_transform(node).get_inverse();
  std::vector<usd::Prim> pending{node};
  while (!pending.empty()) {
    const usd::Prim prim = pending.back();
    pending.pop_back();
    if (prim.get_type_name() == "Mesh") {
      // The left factor applies first: mesh to world, then world to node.
      MeshData mesh = triangles(prim, usd::geom::compute_local_to_world_transform(prim) * toNode);
      if (!mesh.positions.empty())
        collected.parts.push_back(
            {std::make_shared<const MeshData>(std::move(mesh)), displayColour(prim)});
    }
    const std::vector<usd::Prim> children = prim.get_children();
    // Pushed in reverse so that the stack yields children in their file order.
    pending.insert(pending.end(), children.rbegin(), children.rend());
  }
  return collected;
}

void search(const usd::Prim& prim, const std::function<bool(const std::string&)>& wanted,
            std::vector<VisualNode>& found) {
  for (const usd::Prim& child : prim.get_children()) {
    if (wanted(child.get_name())) {
      // The search does not go below an accepted prim, so a wanted name nested inside it adds to
      // this node and makes none of its own.
      found.push_back(collectNode(child));
    } else {
      search(child, wanted, found);
    }
  }
}

}  // namespace

std::vector<VisualNode> loadVisualNodes(const std::string& file,
                                        const std::function<bool(const std::string&)>& wanted) {
  const usd::Stage::Ptr stage = usd::Stage::open(file);
  std::vector<VisualNode> found;
  search(stage->get_pseudo_root(), wanted, found);
  return found;
}

}  // namespace yarvel::app::scene
