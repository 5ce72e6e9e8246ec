#include "rirura/geometry/mesh.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <numbers>
#include <string>
#include <unordered_map>

#include "hashing.h"
#include "ruzu/array.h"
#include "ruzu/errors.h"
#include "ruzu/runtime.h"

namespace rirura {
namespace {

void check_per_vertex(std::size_t count, std::size_t vertex_count, const char* what) {
  if (count != 0 && count != vertex_count) {
    throw rz::InvalidValue(std::string("Mesh ") + what + " must have one entry per vertex (" +
                           std::to_string(vertex_count) + "), got " + std::to_string(count) + ".");
  }
}

struct PositionKey {
  std::array<float, 3> p;
  bool operator==(const PositionKey& o) const { return p == o.p; }
};
struct PositionHash {
  std::size_t operator()(const PositionKey& k) const {
    detail::ContentHash h;
    h.add(k.p);
    return h.value();
  }
};

}  // namespace

void Mesh::validate_indices(std::size_t vertex_count, std::span<const int32_t> indices) {
  if (indices.size() % 3 != 0) {
    throw rz::InvalidValue("Mesh indices must hold three vertex indices per triangle, got " +
                           std::to_string(indices.size()) + " indices.");
  }
  for (const int32_t i : indices) {
    if (i < 0 || static_cast<std::size_t>(i) >= vertex_count) {
      throw rz::InvalidValue("Mesh index " + std::to_string(i) + " is outside the " +
                             std::to_string(vertex_count) + " vertices.");
    }
  }
}

Mesh::Mesh(std::vector<rz::vec3f> vertices, std::vector<int32_t> indices, MeshOptions options)
    : is_solid(options.is_solid),
      maxhullvert(options.maxhullvert),
      color(options.color),
      opacity(options.opacity),
      vertices_(std::move(vertices)),
      indices_(std::move(indices)),
      normals_(std::move(options.normals)),
      uvs_(std::move(options.uvs)) {
  validate_indices(vertices_.size(), indices_);
  check_per_vertex(normals_.size(), vertices_.size(), "normals");
  check_per_vertex(uvs_.size(), vertices_.size(), "uvs");
  if (options.compute_inertia) compute_mass_properties();
}

void Mesh::set_vertices(std::vector<rz::vec3f> vertices) {
  validate_indices(vertices.size(), indices_);
  vertices_ = std::move(vertices);
  native_.reset();
}

void Mesh::set_indices(std::vector<int32_t> indices) {
  validate_indices(vertices_.size(), indices);
  indices_ = std::move(indices);
  native_.reset();
  collision_edges.reset();
}

void Mesh::compute_mass_properties() {
  const MassProperties p = compute_inertia_mesh(1.0f, vertices_, indices_, true, 0.0f);
  mass = p.mass;
  com = p.com;
  inertia = p.inertia;
  has_inertia = true;
}

std::shared_ptr<Mesh> Mesh::copy(std::optional<std::vector<rz::vec3f>> vertices,
                                 std::optional<std::vector<int32_t>> indices,
                                 bool recompute_inertia) const {
  const bool new_geometry = vertices.has_value() || indices.has_value();
  MeshOptions o;
  // Per-vertex data only follows when the vertices stay.
  if (!vertices) {
    o.normals = normals_;
    o.uvs = uvs_;
  }
  o.compute_inertia = recompute_inertia;
  o.is_solid = is_solid;
  o.maxhullvert = maxhullvert;
  o.color = color;
  o.opacity = opacity;
  auto out = std::make_shared<Mesh>(vertices ? std::move(*vertices) : vertices_,
                                    indices ? std::move(*indices) : indices_, std::move(o));
  out->enable_surface_velocity = enable_surface_velocity;
  out->roughness = roughness;
  out->metallic = metallic;
  out->texture = texture;
  out->texture_transform = texture_transform;
  if (!recompute_inertia) {
    out->has_inertia = has_inertia;
    out->mass = mass;
    out->com = com;
    out->inertia = inertia;
  }
  if (!new_geometry) {
    out->native_ = native_;
    out->collision_edges = collision_edges;
  }
  return out;
}

uint64_t Mesh::finalize(const rz::Device* device,
                        const std::optional<rz::geometry::BvhConstructorArg>& bvh_constructor) {
  const rz::Device& target = device ? *device : rz::get_device();
  const auto points = rz::from_values<rz::vec3f>(vertices_, &target);
  const auto indices = rz::from_values<int32_t>(indices_, &target);
  std::optional<rz::array_base> velocities;
  if (enable_surface_velocity) {
    velocities = rz::zeros<rz::vec3f>({static_cast<int64_t>(vertices_.size())}, &target);
  }
  native_ = std::make_shared<rz::geometry::Mesh>(points, indices, velocities,
                                                 /*support_winding_number=*/true, bvh_constructor);
  return native_->id();
}

std::size_t Mesh::hash() const {
  detail::ContentHash h;
  h.add(std::span<const rz::vec3f>(vertices_));
  h.add(std::span<const int32_t>(indices_));
  h.add(is_solid);
  h.add(maxhullvert);
  return h.value();
}

std::vector<int32_t> Mesh::canonical_vertex_ids() const {
  std::unordered_map<PositionKey, int32_t, PositionHash> first;
  first.reserve(vertices_.size());
  std::vector<int32_t> out(vertices_.size());
  for (std::size_t i = 0; i < vertices_.size(); ++i) {
    const auto& v = vertices_[i];
    out[i] =
        first.try_emplace(PositionKey{{v[0], v[1], v[2]}}, static_cast<int32_t>(i)).first->second;
  }
  return out;
}

bool Mesh::is_watertight() const {
  if (indices_.empty()) return false;
  const std::vector<int32_t> ids = canonical_vertex_ids();
  std::map<std::pair<int32_t, int32_t>, int> uses;
  for (std::size_t t = 0; t + 2 < indices_.size(); t += 3) {
    for (int k = 0; k < 3; ++k) {
      const int32_t a = ids[indices_[t + k]], b = ids[indices_[t + (k + 1) % 3]];
      if (a == b) continue;
      ++uses[{std::min(a, b), std::max(a, b)}];
    }
  }
  return std::all_of(uses.begin(), uses.end(), [](const auto& e) { return e.second == 2; });
}

std::vector<std::pair<int32_t, int32_t>> Mesh::edges() const {
  std::map<std::pair<int32_t, int32_t>, bool> seen;
  std::vector<std::pair<int32_t, int32_t>> out;
  for (std::size_t t = 0; t + 2 < indices_.size(); t += 3) {
    for (int k = 0; k < 3; ++k) {
      const int32_t a = indices_[t + k], b = indices_[t + (k + 1) % 3];
      const std::pair<int32_t, int32_t> e{std::min(a, b), std::max(a, b)};
      if (seen.emplace(e, true).second) out.push_back(e);
    }
  }
  return out;
}

void Mesh::build_collision_edges(float lower_angle_threshold_rad, float upper_angle_threshold_rad,
                                 bool enable_box_absorption, float half_normal,
                                 float half_lateral) {
  if (enable_box_absorption || half_normal != 0.0f || half_lateral != 0.0f) {
    throw rz::NotSupported(
        "Collision edges with box absorption or half widths are not available yet.");
  }
  const std::vector<int32_t> ids = canonical_vertex_ids();
  // Per merged edge: the first original edge seen and the unit normals of its faces.
  struct EdgeFaces {
    std::pair<int32_t, int32_t> edge;
    std::vector<std::array<double, 3>> normals;
  };
  std::map<std::pair<int32_t, int32_t>, EdgeFaces> by_edge;
  std::vector<std::pair<int32_t, int32_t>> order;
  for (std::size_t t = 0; t + 2 < indices_.size(); t += 3) {
    const rz::vec3f& a = vertices_[indices_[t]];
    const rz::vec3f& b = vertices_[indices_[t + 1]];
    const rz::vec3f& c = vertices_[indices_[t + 2]];
    const double u[3] = {double(b[0]) - a[0], double(b[1]) - a[1], double(b[2]) - a[2]};
    const double v[3] = {double(c[0]) - a[0], double(c[1]) - a[1], double(c[2]) - a[2]};
    std::array<double, 3> n = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2],
                               u[0] * v[1] - u[1] * v[0]};
    const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    if (len > 0.0)
      for (double& x : n) x /= len;
    for (int k = 0; k < 3; ++k) {
      const int32_t i = indices_[t + k], j = indices_[t + (k + 1) % 3];
      const int32_t a_id = ids[i], b_id = ids[j];
      if (a_id == b_id) continue;
      const std::pair<int32_t, int32_t> key{std::min(a_id, b_id), std::max(a_id, b_id)};
      auto [it, added] = by_edge.try_emplace(key);
      if (added) {
        it->second.edge = {std::min(i, j), std::max(i, j)};
        order.push_back(key);
      }
      if (len > 0.0) it->second.normals.push_back(n);
    }
  }
  std::vector<std::pair<int32_t, int32_t>> out;
  for (const auto& key : order) {
    const EdgeFaces& e = by_edge.at(key);
    if (e.normals.size() != 2) {  // boundary or non-manifold: always a feature
      out.push_back(e.edge);
      continue;
    }
    const auto& n0 = e.normals[0];
    const auto& n1 = e.normals[1];
    const double cosine = std::clamp(n0[0] * n1[0] + n0[1] * n1[1] + n0[2] * n1[2], -1.0, 1.0);
    const double angle = std::acos(cosine);
    if (angle >= lower_angle_threshold_rad && angle <= upper_angle_threshold_rad) {
      out.push_back(e.edge);
    }
  }
  collision_edges = std::move(out);
}

std::shared_ptr<Mesh> Mesh::create_box(float hx, float hy, float hz, bool duplicate_vertices,
                                       bool compute_normals, bool compute_uvs,
                                       bool compute_inertia) {
  // Each face: its outward axis and sign, then two in-plane axes (u, v) with u x v = normal.
  struct Face {
    int axis;
    float sign;
    int u, v;
  };
  constexpr std::array<Face, 6> kFaces = {
      {{0, 1, 1, 2}, {0, -1, 2, 1}, {1, 1, 2, 0}, {1, -1, 0, 2}, {2, 1, 0, 1}, {2, -1, 1, 0}}};
  const float half[3] = {hx, hy, hz};
  std::vector<rz::vec3f> vertices;
  std::vector<rz::vec3f> normals;
  std::vector<rz::vec2f> uvs;
  std::vector<int32_t> indices;
  std::map<std::array<float, 3>, int32_t> shared;
  const float corner_uv[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
  for (const Face& f : kFaces) {
    int32_t corner_index[4];
    for (int c = 0; c < 4; ++c) {
      std::array<float, 3> p{};
      p[f.axis] = f.sign * half[f.axis];
      p[f.u] = corner_uv[c][0] * half[f.u];
      p[f.v] = corner_uv[c][1] * half[f.v];
      if (!duplicate_vertices) {
        const auto [it, added] = shared.try_emplace(p, static_cast<int32_t>(vertices.size()));
        if (added) vertices.emplace_back(p[0], p[1], p[2]);
        corner_index[c] = it->second;
        continue;
      }
      corner_index[c] = static_cast<int32_t>(vertices.size());
      vertices.emplace_back(p[0], p[1], p[2]);
      rz::vec3f n;
      n[f.axis] = f.sign;
      normals.push_back(n);
      uvs.emplace_back(0.5f * (corner_uv[c][0] + 1.0f), 0.5f * (corner_uv[c][1] + 1.0f));
    }
    for (const int c : {0, 1, 2, 0, 2, 3}) indices.push_back(corner_index[c]);
  }
  MeshOptions o;
  if (duplicate_vertices && compute_normals) o.normals = std::move(normals);
  if (duplicate_vertices && compute_uvs) o.uvs = std::move(uvs);
  o.compute_inertia = compute_inertia;
  return std::make_shared<Mesh>(std::move(vertices), std::move(indices), std::move(o));
}

std::shared_ptr<Mesh> Mesh::create_cone(float radius, float half_height, Axis up_axis,
                                        int32_t segments, bool compute_normals, bool compute_uvs,
                                        bool compute_inertia) {
  if (segments < 3) {
    throw rz::InvalidValue("A cone mesh needs at least 3 segments, got " +
                           std::to_string(segments) + ".");
  }
  // Built about z, then turned so that z becomes the up axis (a cyclic swap keeps handedness).
  const auto place = [up_axis](float x, float y, float z) {
    switch (up_axis) {
      case Axis::X:
        return rz::vec3f(z, x, y);
      case Axis::Y:
        return rz::vec3f(y, z, x);
      case Axis::Z:
        break;
    }
    return rz::vec3f(x, y, z);
  };
  const double slant = std::hypot(double(radius), 2.0 * half_height);
  std::vector<rz::vec3f> vertices, normals;
  std::vector<rz::vec2f> uvs;
  std::vector<int32_t> indices;
  const auto add = [&](float x, float y, float z, rz::vec3f n, float u, float v) {
    vertices.push_back(place(x, y, z));
    normals.push_back(place(n[0], n[1], n[2]));
    uvs.emplace_back(u, v);
    return static_cast<int32_t>(vertices.size() - 1);
  };
  // Side: one rim vertex and one apex vertex per segment (each with the side's normal there).
  std::vector<int32_t> rim, apex, base;
  for (int32_t k = 0; k < segments; ++k) {
    const double a = 2.0 * std::numbers::pi * k / segments;
    const float c = float(std::cos(a)), sn = float(std::sin(a));
    const rz::vec3f side(float(2.0 * half_height / slant) * c,
                         float(2.0 * half_height / slant) * sn, float(radius / slant));
    const float u = float(k) / segments;
    rim.push_back(add(radius * c, radius * sn, -half_height, side, u, 0.0f));
    apex.push_back(add(0.0f, 0.0f, half_height, side, u, 1.0f));
    base.push_back(add(radius * c, radius * sn, -half_height, rz::vec3f(0, 0, -1), 0.5f + 0.5f * c,
                       0.5f + 0.5f * sn));
  }
  const int32_t centre = add(0.0f, 0.0f, -half_height, rz::vec3f(0, 0, -1), 0.5f, 0.5f);
  for (int32_t k = 0; k < segments; ++k) {
    const int32_t next = (k + 1) % segments;
    indices.insert(indices.end(), {rim[k], rim[next], apex[k]});
    indices.insert(indices.end(), {centre, base[next], base[k]});
  }
  MeshOptions o;
  if (compute_normals) o.normals = std::move(normals);
  if (compute_uvs) o.uvs = std::move(uvs);
  o.compute_inertia = compute_inertia;
  return std::make_shared<Mesh>(std::move(vertices), std::move(indices), std::move(o));
}

std::shared_ptr<Mesh> Mesh::create_heightfield(std::span<const float> heights, int32_t nx,
                                               int32_t ny, float extent_x, float extent_y,
                                               float ground_z, bool compute_inertia) {
  if (nx < 2 || ny < 2 || heights.size() != static_cast<std::size_t>(nx) * ny) {
    throw rz::InvalidValue("A heightfield mesh needs a grid of at least 2 x 2 heights, got " +
                           std::to_string(heights.size()) + " heights for " + std::to_string(nx) +
                           " x " + std::to_string(ny) + ".");
  }
  std::vector<rz::vec3f> vertices;
  vertices.reserve(2 * static_cast<std::size_t>(nx) * ny);
  const auto x_at = [&](int32_t i) { return -0.5f * extent_x + extent_x * i / (nx - 1); };
  const auto y_at = [&](int32_t j) { return -0.5f * extent_y + extent_y * j / (ny - 1); };
  // Top grid, then the same grid at ground level.
  for (int level = 0; level < 2; ++level)
    for (int32_t i = 0; i < nx; ++i)
      for (int32_t j = 0; j < ny; ++j)
        vertices.emplace_back(x_at(i), y_at(j), level == 0 ? heights[i * ny + j] : ground_z);
  const int32_t base = nx * ny;
  const auto top = [&](int32_t i, int32_t j) { return i * ny + j; };
  std::vector<int32_t> indices;
  const auto quad = [&](int32_t a, int32_t b, int32_t c, int32_t d) {  // a b c d counter-clockwise
    indices.insert(indices.end(), {a, b, c, a, c, d});
  };
  for (int32_t i = 0; i + 1 < nx; ++i) {
    for (int32_t j = 0; j + 1 < ny; ++j) {
      quad(top(i, j), top(i + 1, j), top(i + 1, j + 1), top(i, j + 1));  // up
      quad(base + top(i, j), base + top(i, j + 1), base + top(i + 1, j + 1),
           base + top(i + 1, j));  // down
    }
  }
  // Walls between the top rim and the ground rim, facing outward.
  for (int32_t i = 0; i + 1 < nx; ++i) {
    quad(top(i, 0), base + top(i, 0), base + top(i + 1, 0), top(i + 1, 0));  // -y
    quad(top(i + 1, ny - 1), base + top(i + 1, ny - 1), base + top(i, ny - 1),
         top(i, ny - 1));  // +y
  }
  for (int32_t j = 0; j + 1 < ny; ++j) {
    quad(top(0, j + 1), base + top(0, j + 1), base + top(0, j), top(0, j));  // -x
    quad(top(nx - 1, j), base + top(nx - 1, j), base + top(nx - 1, j + 1),
         top(nx - 1, j + 1));  // +x
  }
  MeshOptions o;
  o.compute_inertia = compute_inertia;
  return std::make_shared<Mesh>(std::move(vertices), std::move(indices), std::move(o));
}

}  // namespace rirura
