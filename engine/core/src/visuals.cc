#include "core/visuals.h"

#include <cctype>

#include "base/python_text.h"

#include "rirura/sim/enums.h"

namespace yarvel::engine::core {

using Json = nlohmann::ordered_json;

namespace {

bool has_flag(int32_t flags, rirura::ShapeFlags f) { return (flags & int32_t(f)) != 0; }

std::string type_name(rirura::GeoType kind) {
  switch (kind) {
    case rirura::GeoType::NONE: return "none";
    case rirura::GeoType::PLANE: return "plane";
    case rirura::GeoType::HFIELD: return "hfield";
    case rirura::GeoType::SPHERE: return "sphere";
    case rirura::GeoType::CAPSULE: return "capsule";
    case rirura::GeoType::ELLIPSOID: return "ellipsoid";
    case rirura::GeoType::CYLINDER: return "cylinder";
    case rirura::GeoType::BOX: return "box";
    case rirura::GeoType::MESH: return "mesh";
    case rirura::GeoType::CONE: return "cone";
    case rirura::GeoType::CONVEX_MESH: return "convex_mesh";
    case rirura::GeoType::GAUSSIAN: return "gaussian";
  }
  throw std::invalid_argument(std::to_string(int(kind)) + " is not a valid GeoType");
}

Json color_json(const rz::vec3f& c) { return {double(c[0]), double(c[1]), double(c[2])}; }

}  // namespace

std::set<int> visual_bodies(const rirura::ModelBuilder& b) {
  std::set<int> out;
  for (int s = 0; s < b.shape_count(); ++s) {
    const int32_t flags = b.shape_flags[size_t(s)];
    if (has_flag(flags, rirura::ShapeFlags::VISIBLE) && !has_flag(flags, rirura::ShapeFlags::COLLIDE_SHAPES))
      out.insert(b.shape_body[size_t(s)]);
  }
  return out;
}

MeshNeeds mesh_needs(const Json& material) {
  const Json textures = material.value("textures", Json::object());
  MeshNeeds needs;
  needs.uvs = !textures.empty();
  needs.tangents = textures.contains("normal");
  const Json t = material.value("_uv_transform", Json());
  if (!t.is_null()) {
    if (!t.is_array() || t.size() != 6) throw std::invalid_argument("a texture-coordinate transform is six numbers");
    std::array<float, 6> m{};
    for (size_t k = 0; k < 6; ++k) m[k] = t[k].get<float>();
    needs.uv_transform = m;
  }
  return needs;
}

std::string needs_text(const MeshNeeds& needs) {
  auto truth = [](bool b) { return b ? "True" : "False"; };
  std::string transform = "None";
  if (needs.uv_transform) {
    transform = "[";
    for (size_t k = 0; k < 6; ++k) transform += (k ? ", " : "") + python_text::float_repr((*needs.uv_transform)[k]);
    transform += "]";
  }
  return std::string("(") + truth(needs.uvs) + ", " + truth(needs.tangents) + ", " + transform + ")";
}

Json visual_records(const VisualSources& src, RenderMeshes& meshes, std::vector<MeshNeeds>& needs) {
  const rirura::ModelBuilder& b = src.builder;
  meshes.clear();
  needs.clear();
  Json out = Json::array();
  for (int s = 0; s < b.shape_count(); ++s) {
    const size_t si = size_t(s);
    const int32_t flags = b.shape_flags[si];
    const int body = b.shape_body[si];
    const bool is_static = body < 0;
    if (has_flag(flags, rirura::ShapeFlags::SITE) || !has_flag(flags, rirura::ShapeFlags::VISIBLE)) continue;
    if (is_static && !src.scene_shapes.count(s)) continue;
    if (has_flag(flags, rirura::ShapeFlags::COLLIDE_SHAPES) && !is_static && src.has_visual_meshes(body)) continue;

    auto kind = rirura::GeoType(b.shape_type[si]);
    const rz::transformf& x = b.shape_transform[si];
    Json base;
    base["shape"] = s;
    base["body"] = body;
    base["type"] = type_name(kind);
    base["p"] = {double(x[0]), double(x[1]), double(x[2])};
    base["q"] = {double(x[3]), double(x[4]), double(x[5]), double(x[6])};
    const rz::vec3f& sc = b.shape_scale[si];
    base["scale"] = {double(sc[0]), double(sc[1]), double(sc[2])};
    base["color"] = si < b.shape_color.size() ? color_json(b.shape_color[si]) : Json();

    scene::RenderParts own;
    const scene::RenderParts* parts = &own;
    if (auto stored = src.render_meshes.find(s); stored != src.render_meshes.end()) {
      parts = &stored->second;
      kind = rirura::GeoType::MESH;
      base["type"] = "mesh";
    } else {
      own.emplace_back(b.shape_label[si], std::dynamic_pointer_cast<rirura::Mesh>(b.shape_source[si]));
    }
    const bool is_mesh_kind = kind == rirura::GeoType::MESH || kind == rirura::GeoType::CONVEX_MESH;
    for (const auto& [label, mesh] : *parts) {
      Json rec = base;
      rec["path"] = label;
      Json material = Json::object();
      if (is_mesh_kind && mesh) {
        rec["mesh"] = meshes.size();
        meshes.push_back(mesh);
        if (parts->size() > 1 || rec["color"].is_null())
          rec["color"] = mesh->color ? color_json(*mesh->color) : Json();
        material = src.mesh_material(label, *mesh);
        needs.push_back(mesh_needs(material));
        material.erase("_uv_transform");
        rec["resource_key"] = src.resource_key(mesh, needs.back());
      }
      if (!rec["color"].is_null() && !material.contains("color")) material["color"] = rec["color"];
      if (auto o = src.material_shapes.find(s); o != src.material_shapes.end())
        for (const auto& [k, v] : o->second.items()) material[k] = v;
      rec["material"] = material;
      out.push_back(std::move(rec));
    }
  }
  return out;
}

}  // namespace yarvel::engine::core
