#include "core/telemetry_geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/regex.h"
#include "core/engine_constants.h"
#include "core/quaternion.h"
#include "rirura/geometry/mesh.h"
#include "rirura/sim/model_builder.h"

namespace yarvel::engine::core {

namespace {

std::vector<int> matching(const std::vector<std::string>& names, std::string_view pattern) {
  std::vector<int> out;
  for (size_t i = 0; i < names.size(); ++i)
    if (common::regex_search(pattern, names[i])) out.push_back(int(i));
  return out;
}

bool mesh_kind(rirura::GeoType kind) {
  return kind == rirura::GeoType::MESH || kind == rirura::GeoType::CONVEX_MESH;
}

bool primitive_kind(rirura::GeoType kind) {
  using G = rirura::GeoType;
  return kind == G::BOX || kind == G::SPHERE || kind == G::CAPSULE || kind == G::CYLINDER ||
         kind == G::CONE || kind == G::ELLIPSOID;
}

}  // namespace

LinkGroups _link_groups(const std::vector<std::string>& names, const std::set<int>& leaves) {
  LinkGroups g;
  for (std::string_view pattern : _FEET_RE) {
    const std::vector<int> found = matching(names, pattern);
    std::vector<int> kept;
    for (int i : found)
      if (leaves.count(i)) kept.push_back(i);
    g.feet = kept.empty() ? found : kept;
    if (!g.feet.empty()) break;
  }
  const std::vector<int> head = matching(names, _HEAD_RE);
  const std::vector<int> base = matching(names, _BASE_RE);
  g.hands = matching(names, _HANDS_RE);
  g.head = head.empty() ? -1 : head.front();
  g.base = base.empty() ? 0 : base.front();
  return g;
}

std::vector<GeometryEntry> _telemetry_geometry(const rirura::ModelBuilder& builder,
                                               const std::vector<int>& bodies) {
  const std::set<int> wanted(bodies.begin(), bodies.end());
  const int32_t collide = int32_t(rirura::ShapeFlags::COLLIDE_SHAPES);
  std::vector<GeometryEntry> out;
  for (int s = 0; s < builder.shape_count(); ++s) {
    const int bi = builder.shape_body[s];
    if (!wanted.count(bi) || !(builder.shape_flags[s] & collide)) continue;
    GeometryEntry e;
    e.bi = bi;
    e.kind = rirura::GeoType(builder.shape_type[s]);
    const rz::vec3f& sc = builder.shape_scale[s];
    e.scale = {sc[0], sc[1], sc[2]};
    const rz::transformf& t = builder.shape_transform[s];
    e.offset = {t.p[0], t.p[1], t.p[2]};
    const Mat3f r = _quat_to_mat(t.q.x, t.q.y, t.q.z, t.q.w);
    std::copy(r.begin(), r.end(), e.local_rot.begin());
    if (mesh_kind(e.kind)) {
      const auto* mesh = dynamic_cast<const rirura::Mesh*>(builder.shape_source[s].get());
      if (mesh == nullptr || mesh->vertices().empty()) continue;
      auto& points = e.points.emplace();
      points.reserve(mesh->vertices().size());
      for (const rz::vec3f& v : mesh->vertices())
        points.push_back({double(v[0]) * e.scale[0], double(v[1]) * e.scale[1],
                          double(v[2]) * e.scale[2]});
    } else if (!primitive_kind(e.kind)) {
      continue;
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<double> _telemetry_lowest_z(const std::vector<GeometryEntry>& geometry,
                                          std::span<const rz::transformf> body_q) {
  using G = rirura::GeoType;
  std::optional<double> low;
  for (const GeometryEntry& e : geometry) {
    const rz::transformf& pose = body_q[size_t(e.bi)];
    const Mat3f m = _quat_to_mat(pose.q.x, pose.q.y, pose.q.z, pose.q.w);
    const double up[3] = {m[6], m[7], m[8]};
    double dir[3];
    for (int c = 0; c < 3; ++c)
      dir[c] = up[0] * e.local_rot[c] + up[1] * e.local_rot[3 + c] + up[2] * e.local_rot[6 + c];
    const double centre =
        double(pose.p[2]) + up[0] * e.offset[0] + up[1] * e.offset[1] + up[2] * e.offset[2];
    double height;
    if (e.points) {
      double lowest = std::numeric_limits<double>::infinity();
      for (const auto& p : *e.points)
        lowest = std::min(lowest, p[0] * dir[0] + p[1] * dir[1] + p[2] * dir[2]);
      height = centre + lowest;
    } else {
      const auto& s = e.scale;
      double radius;
      if (e.kind == G::BOX) {
        radius = std::abs(dir[0] * s[0]) + std::abs(dir[1] * s[1]) + std::abs(dir[2] * s[2]);
      } else if (e.kind == G::SPHERE) {
        radius = s[0];
      } else if (e.kind == G::CAPSULE) {
        radius = s[0] + s[1] * std::abs(dir[2]);
      } else if (e.kind == G::ELLIPSOID) {
        radius = std::hypot(dir[0] * s[0], dir[1] * s[1], dir[2] * s[2]);
      } else {
        const double radial = s[0] * std::hypot(dir[0], dir[1]);
        radius = e.kind == G::CONE ? std::max(-s[1] * dir[2], s[1] * dir[2] + radial)
                                   : radial + s[1] * std::abs(dir[2]);
      }
      height = centre - radius;
    }
    low = low ? std::min(*low, height) : height;
  }
  return low;
}

bool _opposed_grasp_contacts(int64_t object_root, std::span<const int64_t> roots,
                             std::span<const int64_t> robot_bodies,
                             std::span<const std::array<float, 3>> normals,
                             std::span<const double> forces,
                             std::span<const int64_t> grasp_groups) {
  std::vector<size_t> sel;
  for (size_t i = 0; i < forces.size(); ++i)
    if (roots[i] == object_root && robot_bodies[i] >= 0 && forces[i] > 0.01) sel.push_back(i);
  if (sel.size() < 2) return false;
  for (size_t i : sel) {
    const int64_t gi = grasp_groups[size_t(robot_bodies[i])];
    if (gi < 0) continue;
    for (size_t j : sel) {
      if (robot_bodies[i] == robot_bodies[j] || grasp_groups[size_t(robot_bodies[j])] != gi) continue;
      const auto& a = normals[i];
      const auto& b = normals[j];
      if (double(a[0]) * b[0] + double(a[1]) * b[1] + double(a[2]) * b[2] < -0.5) return true;
    }
  }
  return false;
}

}  // namespace yarvel::engine::core
