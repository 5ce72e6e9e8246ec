/*
 * Computes one unit tangent and one bitangent per vertex from positions, normals, texture
 * coordinates and triangle indices. A first pass adds each triangle's texture directions to its
 * three corners; a second makes the sums perpendicular to the normal and picks the handedness.
 * Sums stay in double precision and are narrowed to float at the end. Normals are expected to have
 * unit length, since the projection does not divide by their length.
 */
#include "core/tangents.h"

#include <cmath>
#include <stdexcept>

namespace yarvel::engine::core {

namespace {

Vec3d sub(const Vec3d& a, const Vec3d& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec3d scaled(double s, const Vec3d& a) { return {s * a[0], s * a[1], s * a[2]}; }
Vec3d add(const Vec3d& a, const Vec3d& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
double dot(const Vec3d& a, const Vec3d& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec3d cross(const Vec3d& a, const Vec3d& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
Vec3f single(const Vec3d& a) { return {float(a[0]), float(a[1]), float(a[2])}; }

}  // namespace

std::pair<std::vector<Vec3f>, std::vector<Vec3f>> _tangents(const std::vector<Vec3d>& v,
                                                            const std::vector<Vec3d>& n,
                                                            const std::vector<Vec2d>& uv,
                                                            const std::vector<int32_t>& f) {
  if (f.size() % 3) throw std::invalid_argument("the indices do not form whole triangles");
  if (n.size() != v.size() || uv.size() != v.size())
    throw std::invalid_argument("normals and texture coordinates need one row per vertex");
  std::vector<Vec3d> t_sum(v.size(), Vec3d{}), b_sum(v.size(), Vec3d{});
  // Checks the sign before the cast, because a negative index would turn into a huge unsigned one.
  const auto at = [&](int32_t i) {
    if (i < 0 || size_t(i) >= v.size())
      throw std::out_of_range("triangle index " + std::to_string(i) + " is outside the mesh");
    return size_t(i);
  };
  for (size_t k = 0; k < f.size(); k += 3) {
    const size_t i0 = at(f[k]), i1 = at(f[k + 1]), i2 = at(f[k + 2]);
    const Vec3d e1 = sub(v[i1], v[i0]), e2 = sub(v[i2], v[i0]);
    const double d1u = uv[i1][0] - uv[i0][0], d1v = uv[i1][1] - uv[i0][1];
    const double d2u = uv[i2][0] - uv[i0][0], d2v = uv[i2][1] - uv[i0][1];
    const double det = d1u * d2v - d2u * d1v;
    // A triangle with no area in texture space has no direction to offer, so the factor 0 makes it
    // add nothing instead of dividing by zero.
    const double r = std::abs(det) > 1e-20 ? 1.0 / det : 0.0;
    // Solves the edges for the directions of growing u and v. With e1 = (1, 0, 0), e2 = (0, 1, 0)
    // and matching texture steps, ft is (1, 0, 0) and fb is (0, 1, 0).
    const Vec3d ft = scaled(r, sub(scaled(d2v, e1), scaled(d1v, e2)));
    const Vec3d fb = scaled(r, sub(scaled(d1u, e2), scaled(d2u, e1)));
    for (size_t c : {i0, i1, i2}) {
      t_sum[c] = add(t_sum[c], ft);
      b_sum[c] = add(b_sum[c], fb);
    }
  }
  std::vector<Vec3f> tangents(v.size()), bitangents(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    const Vec3d& normal = n[i];
    Vec3d t = sub(t_sum[i], scaled(dot(normal, t_sum[i]), normal));
    // Written as a negated comparison so that NaN also takes the fallback. The axis is chosen away
    // from the normal, as a near-parallel one would give a cross product close to zero.
    if (!(std::sqrt(dot(t, t)) > 1e-12))
      t = cross(normal, std::abs(normal[0]) < 0.9 ? Vec3d{1.0, 0.0, 0.0} : Vec3d{0.0, 1.0, 0.0});
    t = scaled(1.0 / std::max(std::sqrt(dot(t, t)), 1e-12), t);
    const Vec3d nt = cross(normal, t);
    // Mirrored texture coordinates flip the bitangent: with u reversed in the example above, t is
    // (-1, 0, 0), nt is (0, -1, 0), and the sign -1 restores (0, 1, 0).
    const double sign = dot(nt, b_sum[i]) < 0.0 ? -1.0 : 1.0;
    tangents[i] = single(t);
    bitangents[i] = single(scaled(sign, nt));
  }
  return {tangents, bitangents};
}

}  // namespace yarvel::engine::core
