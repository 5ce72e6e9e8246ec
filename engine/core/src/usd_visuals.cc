#include "core/usd_visuals.h"

#include <optional>
#include <set>
#include <vector>

#include "usd/value.h"
#include "yarvel/engine_log.h"

namespace yarvel::engine::core {

namespace {

struct Faces {
  std::vector<int> counts, indices;
};

std::optional<Faces> faces_of(const usd::Prim& prim) {
  auto counts = prim.get_attribute("faceVertexCounts").get().get<std::vector<int>>();
  auto indices = prim.get_attribute("faceVertexIndices").get().get<std::vector<int>>();
  if (!counts || !indices) return std::nullopt;
  return Faces{*counts, *indices};
}

// The prim's points with its faces fanned into triangles, in face order.
std::shared_ptr<rirura::Mesh> prim_mesh(const usd::Prim& prim, const Faces& faces) {
  auto points = prim.get_attribute("points").get().get<std::vector<usd::gf::Vec3f>>();
  if (!points) return nullptr;
  std::vector<rz::vec3f> vertices;
  for (const auto& p : *points) vertices.emplace_back(p[0], p[1], p[2]);
  std::vector<int32_t> triangles;
  size_t at = 0;
  for (int count : faces.counts) {
    for (int k = 1; k + 1 < count; ++k)
      for (size_t c : {at, at + size_t(k), at + size_t(k) + 1}) triangles.push_back(faces.indices.at(c));
    at += size_t(std::max(count, 0));
  }
  rirura::MeshOptions o;
  o.compute_inertia = false;
  return std::make_shared<rirura::Mesh>(std::move(vertices), std::move(triangles), o);
}

// The triangles of `faces` (face indices) taken out of `source`, with the vertices they use.
std::shared_ptr<rirura::Mesh> part_mesh(const rirura::Mesh& source, const std::vector<size_t>& first_triangle,
                                        const Faces& faces, const std::vector<int>& face_ids) {
  std::map<int32_t, int32_t> remap;
  std::vector<rz::vec3f> vertices, normals;
  std::vector<rz::vec2f> uvs;
  std::vector<int32_t> indices;
  const bool has_normals = !source.normals().empty(), has_uvs = !source.uvs().empty();
  for (int f : face_ids) {
    const size_t t0 = first_triangle[size_t(f)], t1 = t0 + size_t(std::max(faces.counts[size_t(f)] - 2, 0));
    for (size_t k = 3 * t0; k < 3 * t1; ++k) {
      const int32_t v = source.indices()[k];
      auto [it, fresh] = remap.emplace(v, int32_t(vertices.size()));
      if (fresh) {
        vertices.push_back(source.vertices()[size_t(v)]);
        if (has_normals) normals.push_back(source.normals()[size_t(v)]);
        if (has_uvs) uvs.push_back(source.uvs()[size_t(v)]);
      }
      indices.push_back(it->second);
    }
  }
  rirura::MeshOptions o;
  o.normals = std::move(normals);
  o.uvs = std::move(uvs);
  o.compute_inertia = false;
  return std::make_shared<rirura::Mesh>(std::move(vertices), std::move(indices), o);
}

}  // namespace

scene::RenderParts UsdVisuals::get_visual_material_subset_meshes(const usd::Prim& prim) {
  if (prim.get_type_name() != "Mesh") return {};
  std::vector<std::pair<std::string, std::vector<int>>> subsets;
  for (const usd::Prim& child : prim.get_children()) {
    if (child.get_type_name() != "GeomSubset") continue;
    const auto family = child.get_attribute("familyName").get().get<usd::Token>();
    if (!family || family->text != "materialBind") continue;
    const auto ids = child.get_attribute("indices").get().get<std::vector<int>>();
    if (ids && !ids->empty()) subsets.emplace_back(child.get_path().str(), *ids);
  }
  if (subsets.empty()) return {};
  const std::optional<Faces> faces = faces_of(prim);
  if (!faces) return {};
  std::vector<size_t> first_triangle;
  size_t triangles = 0;
  for (int count : faces->counts) {
    first_triangle.push_back(triangles);
    triangles += size_t(std::max(count - 2, 0));
  }
  const std::string path = prim.get_path().str();
  auto cached = mesh_cache.find({path, true, true});
  std::shared_ptr<rirura::Mesh> source =
      cached != mesh_cache.end() && cached->second->triangle_count() == triangles ? cached->second : prim_mesh(prim, *faces);
  if (!source || source->triangle_count() != triangles) return {};

  scene::RenderParts parts;
  std::set<int> covered;
  for (auto& [subset_path, ids] : subsets) {
    std::vector<int> valid;
    for (int f : ids)
      if (f >= 0 && size_t(f) < faces->counts.size() && covered.insert(f).second) valid.push_back(f);
    if (!valid.empty()) parts.emplace_back(subset_path, part_mesh(*source, first_triangle, *faces, valid));
  }
  std::vector<int> rest;
  for (int f = 0; f < int(faces->counts.size()); ++f)
    if (!covered.count(f) && faces->counts[size_t(f)] >= 3) rest.push_back(f);
  if (!rest.empty()) parts.emplace_back(path, part_mesh(*source, first_triangle, *faces, rest));
  return parts;
}

std::shared_ptr<UsdVisuals> _usd_visuals(const std::shared_ptr<usd::Stage>& stage) {
  return std::make_shared<UsdVisuals>(stage);
}

scene::RenderParts _render_parts(UsdVisuals* vis, const std::string& label, const std::shared_ptr<rirura::Mesh>& mesh) {
  if (vis && !label.empty() && label[0] == '/') {
    try {
      const usd::Prim prim = vis->stage->get_prim_at_path(label);
      if (prim.is_valid()) {
        if (mesh && !mesh->uvs().empty() && !mesh->normals().empty())
          vis->mesh_cache.emplace(std::make_tuple(label, true, true), mesh);
        scene::RenderParts parts = vis->get_visual_material_subset_meshes(prim);
        if (!parts.empty()) return parts;
      }
    } catch (const std::exception& e) {
      engine_log::note("yarvel_engine", "material subsets of " + label + " skipped: " + e.what());
    }
  }
  return {{label, mesh}};
}

}  // namespace yarvel::engine::core
