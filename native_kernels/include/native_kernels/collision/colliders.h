// Closed-form contacts of pairs of simple primitives. Normals point from the first shape of the
// name toward the second (for the plane functions: the plane normal); distances are positive
// apart, negative in penetration; points lie midway between the two surface points. Empty
// slots of multi-contact results have distance 1e10 and point (0, 0, 0).
#pragma once

#include <cmath>

#include "native_kernels/collision/shapes.h"

namespace rirura::native_kernels::collision {

inline constexpr float kEmptySlot = 1e10f;

struct Contact1 {
  float distance = kEmptySlot;
  vec3 point;
  vec3 normal;
};

struct Contact4 {
  float distance[4] = {kEmptySlot, kEmptySlot, kEmptySlot, kEmptySlot};
  vec3 point[4];
  vec3 normal;
};

inline vec3 unit_or_x(const vec3& d) {
  const float l2 = rz::length_sq(d);
  return l2 > 0.0f ? d / std::sqrt(l2) : v3(1, 0, 0);
}

inline vec3 column(const mat33& m, unsigned j) { return v3(m(0, j), m(1, j), m(2, j)); }
inline vec3 mul_transpose(const mat33& m, const vec3& v) {
  return v3(rz::dot(column(m, 0), v), rz::dot(column(m, 1), v), rz::dot(column(m, 2), v));
}

inline Contact1 collide_plane_ellipsoid(const vec3& n, const vec3& plane_point, const vec3& center,
                                        const mat33& rot, const vec3& radii) {
  const vec3 m = mul_transpose(rot, n);
  const vec3 k = rz::cw_mul(radii, m);
  const vec3 s = safe_normalize(k);
  const vec3 w = center + rot * (-rz::cw_mul(radii, s));
  Contact1 c;
  c.distance = rz::dot(n, w - plane_point);
  c.point = w - n * (c.distance * 0.5f);
  c.normal = n;
  return c;
}

inline Contact4 collide_plane_box(const vec3& n, const vec3& plane_point, const vec3& center,
                                  const mat33& rot, const vec3& half, float margin) {
  Contact4 out;
  out.normal = n;
  int held = 0;
  vec3 corners[4];
  for (int k = 0; k < 8; ++k) {
    const vec3 local =
        v3(k & 1 ? half[0] : -half[0], k & 2 ? half[1] : -half[1], k & 4 ? half[2] : -half[2]);
    const vec3 corner = center + rot * local;
    const float d = rz::dot(n, corner - plane_point);
    if (!(d <= margin) && !std::isnan(d)) continue;
    if (held < 4) {
      out.distance[held] = d;
      corners[held++] = corner;
      continue;
    }
    int worst = 0;
    for (int i = 1; i < 4; ++i) {
      if (out.distance[i] > out.distance[worst]) worst = i;
    }
    if (d < out.distance[worst]) {
      out.distance[worst] = d;
      corners[worst] = corner;
    }
  }
  for (int i = 0; i < held; ++i) out.point[i] = corners[i] - n * (out.distance[i] * 0.5f);
  return out;
}

inline Contact1 collide_sphere_sphere(const vec3& ca, float ra, const vec3& cb, float rb) {
  const vec3 delta = cb - ca;
  Contact1 c;
  c.distance = rz::length(delta) - (ra + rb);
  c.normal = unit_or_x(delta);
  c.point = ca + c.normal * (ra + c.distance * 0.5f);
  return c;
}

inline Contact4 collide_plane_capsule(const vec3& n, const vec3& plane_point, const vec3& center,
                                      const vec3& axis, float radius, float half_height) {
  Contact4 out;
  out.normal = n;
  const vec3 ends[2] = {center + axis * half_height, center - axis * half_height};
  for (int i = 0; i < 2; ++i) {
    out.distance[i] = rz::dot(n, ends[i] - plane_point) - radius;
    out.point[i] = ends[i] - n * (radius + out.distance[i] * 0.5f);
  }
  return out;
}

inline Contact4 collide_plane_cylinder(const vec3& n, const vec3& plane_point, const vec3& center,
                                       vec3 u, float r, float h) {
  Contact4 out;
  out.normal = n;
  if (rz::dot(n, u) > 0) u = -u;
  const vec3 cap = center + u * h;
  const vec3 w = u * rz::dot(n, u) - n;
  const float w2 = rz::length_sq(w);
  vec3 dir = w2 > 1e-10f ? w / std::sqrt(w2) : vec3();
  const bool upright = -rz::dot(n, u) >= 0.9238795f;
  vec3 e1, e2;
  if (upright) {
    const vec3 seed = std::fabs(u[0]) > 0.9f ? v3(0, 1, 0) : v3(1, 0, 0);
    e1 = safe_normalize(seed - u * rz::dot(seed, u));
    e2 = rz::cross(u, e1);
    if (w2 <= 1e-10f) dir = e1;
  }
  int used = 0;
  auto place = [&](const vec3& rim) {
    const float d = rz::dot(n, rim - plane_point);
    out.distance[used] = d;
    out.point[used] = rim - n * (d * 0.5f);
    ++used;
  };
  place(cap + dir * r);
  const float spacing = 0.01f * std::max(r, h);
  auto offer = [&](const vec3& rim) {
    if (used >= 4) return;
    const float d = rz::dot(n, rim - plane_point);
    const vec3 p = rim - n * (d * 0.5f);
    if (rz::length_sq(p - out.point[0]) > spacing * spacing) {
      out.distance[used] = d;
      out.point[used] = p;
      ++used;
    }
  };
  if (upright) {
    offer(cap + e1 * r);
    offer(cap + (e1 * -0.5f + e2 * 0.8660254f) * r);
    offer(cap + (e1 * -0.5f - e2 * 0.8660254f) * r);
  } else {
    offer((center - u * h) + dir * r);
    const vec3 side = rz::cross(u, dir) * r;
    const float dp = rz::dot(n, cap + side - plane_point);
    const float dm = rz::dot(n, cap - side - plane_point);
    offer(dm < dp ? cap - side : cap + side);
  }
  return out;
}

inline Contact1 collide_sphere_capsule(const vec3& sc, float rs, const vec3& center,
                                       const vec3& axis, float rc, float h) {
  const vec3 a = center - axis * h, b = center + axis * h;
  const vec3 ab = b - a;
  float t = rz::dot(ab, sc - a) / (rz::length_sq(ab) + 1e-6f);
  t = std::min(std::max(t, 0.0f), 1.0f);
  const vec3 delta = (a + ab * t) - sc;
  Contact1 c;
  c.distance = rz::length(delta) - (rs + rc);
  c.normal = unit_or_x(delta);
  c.point = sc + c.normal * (rs + c.distance * 0.5f);
  return c;
}

inline float clamp_unit(float x) {
  return std::isnan(x) ? -1.0f : std::min(std::max(x, -1.0f), 1.0f);
}

inline Contact4 collide_capsule_capsule(const vec3& ca, const vec3& axis_a, float ra, float ha,
                                        const vec3& cb, const vec3& axis_b, float rb, float hb) {
  const vec3 da = axis_a * ha, db = axis_b * hb;
  const float r = rz::dot(da, da), A = rz::dot(db, db), B = -rz::dot(da, db);
  const float C = r * A - B * B, D = -rz::dot(da, ca - cb), F = rz::dot(db, ca - cb);
  Contact4 out;
  auto slot = [&](int i, const vec3& qa, const vec3& qb, bool own_normal) {
    const vec3 delta = qb - qa;
    const vec3 n = unit_or_x(delta);
    out.distance[i] = rz::length(delta) - (ra + rb);
    out.point[i] = qa + n * (ra + out.distance[i] * 0.5f);
    if (own_normal) out.normal = n;
  };
  if (std::fabs(C) >= 1e-15f) {
    float s = (D * A - F * B) / C, t;
    if (s > 1) {
      s = 1, t = (F - B) / A;
    } else if (s < -1) {
      s = -1, t = (F + B) / A;
    } else {
      t = (r * F - D * B) / C;
    }
    if (t > 1) {
      t = 1, s = clamp_unit((D - B) / r);
    } else if (t < -1) {
      t = -1, s = clamp_unit((D + B) / r);
    }
    slot(0, ca + da * s, cb + db * t, true);
    return out;
  }
  const float t0 = clamp_unit((F + B) / A), t1 = clamp_unit((F - B) / A);
  slot(0, ca + da, cb + db * t1, true);
  slot(1, ca - da, cb + db * t0, false);
  return out;
}

inline Contact1 collide_sphere_cylinder(const vec3& sc, float rs, const vec3& center, const vec3& u,
                                        float r, float h) {
  const vec3 rel = sc - center;
  const float a = rz::dot(rel, u);
  const vec3 radial = rel - u * a;
  const float rho = rz::length(radial);
  const float sigma = a < 0 ? -1.0f : 1.0f;
  Contact1 c;
  if (std::fabs(a) < h && (rho >= r || h - std::fabs(a) >= r - rho)) {
    const vec3 delta = (center + u * a) - sc;
    c.distance = rz::length(delta) - (rs + r);
    c.normal = unit_or_x(delta);
    c.point = sc + c.normal * (rs + c.distance * 0.5f);
  } else if (rho < r) {
    const vec3 m = u * sigma;
    c.distance = rz::dot(m, sc - (center + u * (sigma * h))) - rs;
    c.point = sc - m * (rs + c.distance * 0.5f);
    c.normal = -m;
  } else {
    const float inv = rho == 0.0f ? 1e15f : 1.0f / rho;
    const vec3 q = center + u * (sigma * h) + radial * (r * inv);
    const vec3 delta = q - sc;
    c.distance = rz::length(delta) - rs;
    c.normal = unit_or_x(delta);
    c.point = sc + c.normal * (rs + c.distance * 0.5f);
  }
  return c;
}

struct BarrelContact {
  bool valid = false;
  Contact1 contact;
};

inline BarrelContact collide_capsule_cylinder_barrel(const vec3& p, const vec3& a, float rc,
                                                     float hc, const vec3& c, const vec3& u,
                                                     float R, float H) {
  BarrelContact out;
  out.contact.normal = vec3();
  const vec3 a_perp = a - u * rz::dot(a, u);
  const float ap2 = rz::length_sq(a_perp);
  if (!(hc > 0 && R > 0 && H > 0) || !(ap2 > 1e-6f)) return out;
  const vec3 d0 = p - c;
  const vec3 d0_perp = d0 - u * rz::dot(d0, u);
  float t = -rz::dot(d0_perp, a_perp) / ap2;
  t = std::min(std::max(t, -hc), hc);
  const vec3 q = p + a * t;
  const float L = rz::dot(q - c, u);
  const vec3 rho = (q - c) - u * L;
  const float N = rz::length(rho);
  const float tau = 1e-6f * std::max(R, std::max(hc, H));
  if (!(N > R + tau && std::fabs(L) < H - tau)) return out;
  const vec3 n = -(rho / N);
  out.valid = true;
  out.contact.normal = n;
  out.contact.distance = N - R - rc;
  out.contact.point = ((q + n * rc) + (c + u * L - n * R)) * 0.5f;
  return out;
}

inline Contact1 collide_sphere_box(const vec3& sc, float rs, const vec3& center, const mat33& rot,
                                   const vec3& h) {
  const vec3 l = mul_transpose(rot, sc - center);
  vec3 k;
  for (unsigned i = 0; i < 3; ++i) k[i] = std::min(std::max(l[i], -h[i]), h[i]);
  const float g = rz::length(k - l);
  vec3 nl, local;
  Contact1 c;
  if (g > 1e-6f && rz::length_sq(k - l) != 0.0f) {
    nl = (k - l) / g;
    local = (k + (l + nl * rs)) * 0.5f;
    c.distance = g - rs;
  } else {
    float best = 2.0f * (h[0] + h[1] + h[2]);
    int face = 0;
    for (int f = 0; f < 6; ++f) {
      const unsigned axis = unsigned(f / 2);
      const float bound = f % 2 == 0 ? -h[axis] : h[axis];
      const float dist = std::fabs(bound - l[axis]);
      if (dist < best) best = dist, face = f;
    }
    nl = vec3();
    nl[unsigned(face / 2)] = face % 2 == 0 ? 1.0f : -1.0f;
    local = l + nl * ((rs - best) * 0.5f);
    c.distance = -best - rs;
  }
  c.normal = rot * nl;
  c.point = center + rot * local;
  return c;
}

}  // namespace rirura::native_kernels::collision
