/*
 * Computes mass, centre of mass and inertia for primitives and triangle meshes, along with helpers
 * to move and invert inertia and to bound a shape's radius. Work is done in double precision on
 * Body values, whose inertia is taken about their own centre of mass, and narrowed to float at the
 * end. Hollow shapes are an outer solid minus an inner one, so the solid formulas serve both
 * cases. compute_inertia_shape picks the formula by type and reuses a mesh's stored properties
 * when it can.
 */
#include "rirura/geometry/inertia.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "rirura/geometry/heightfield.h"
#include "rirura/geometry/mesh.h"
#include "ruzu/errors.h"

namespace rirura {
namespace {

using Mat3 = Eigen::Matrix3d;
using Vec3 = Eigen::Vector3d;
constexpr double kPi = std::numbers::pi;

// Mass properties in double precision while they are combined.
struct Body {
  // A default Body, with zero mass, also serves as the result for solids that enclose nothing.
  double mass = 0.0;
  Vec3 com = Vec3::Zero();
  Mat3 inertia = Mat3::Zero();  // about com
};

// Narrowing comes last because subtracting two nearly equal bodies in float would lose most of a
// thin shell's digits.
MassProperties to_float(const Body& b) {
  MassProperties out;
  out.mass = static_cast<float>(b.mass);
  for (int i = 0; i < 3; ++i) {
    out.com[i] = static_cast<float>(b.com[i]);
    for (int j = 0; j < 3; ++j) out.inertia(i, j) = static_cast<float>(b.inertia(i, j));
  }
  return out;
}

Body diagonal(double mass, double ixx, double iyy, double izz, Vec3 com = Vec3::Zero()) {
  Body b;
  b.mass = mass;
  b.com = com;
  b.inertia.diagonal() << ixx, iyy, izz;
  return b;
}

// The parallel axis term for a mass moved by d. Mass 2 and d = (0,0,3) give diag(18,18,0): nothing
// is added about the axis along d.
Mat3 shift(double mass, const Vec3& d) {
  return mass * (d.squaredNorm() * Mat3::Identity() - d * d.transpose());
}

// outer minus inner, both in the same frame.
Body subtract(const Body& outer, const Body& inner) {
  Body b;
  b.mass = outer.mass - inner.mass;
  // Without this guard, equal bodies would divide by zero below. A hollow shape with zero margin
  // ends here and gets no mass.
  if (b.mass <= 0.0) return {};
  b.com = (outer.mass * outer.com - inner.mass * inner.com) / b.mass;
  // Inertias can be subtracted only about a common point, so both are first moved to the new
  // centre of mass. Outer mass 8 at z = 0 and inner mass 2 at z = 3 put that centre at z = -1.
  b.inertia = outer.inertia + shift(outer.mass, outer.com - b.com) - inner.inertia -
              shift(inner.mass, inner.com - b.com);
  return b;
}

Body sphere(double density, double r) {
  const double m = density * 4.0 / 3.0 * kPi * r * r * r;
  const double i = 0.4 * m * r * r;
  return diagonal(m, i, i, i);
}

// Takes half extents, hence the factor 8 and the division by 3 rather than 12. Unit half extents
// at density 1 give mass 8 and inertia 16/3 about each axis.
Body box(double density, double hx, double hy, double hz) {
  const double m = density * 8.0 * hx * hy * hz;
  return diagonal(m, m / 3.0 * (hy * hy + hz * hz), m / 3.0 * (hx * hx + hz * hz),
                  m / 3.0 * (hx * hx + hy * hy));
}

Body capsule(double density, double r, double h) {
  const double mc = density * kPi * r * r * 2.0 * h;        // the cylinder
  const double ms = density * 4.0 / 3.0 * kPi * r * r * r;  // both hemispheres
  const double izz = mc * r * r / 2.0 + ms * 0.4 * r * r;
  // A hemisphere's centroid lies 3r/8 beyond the cylinder's end. Moving it out by h + 3r/8 adds
  // h*h + 0.75*h*r, and the r*r part combines with its own inertia to give 0.4*r*r.
  const double ixx = mc * (r * r / 4.0 + h * h / 3.0) + ms * (0.4 * r * r + h * h + 0.75 * h * r);
  return diagonal(mc + ms, ixx, ixx, izz);
}

Body straight_cylinder(double density, double r, double h) {
  const double m = density * kPi * r * r * 2.0 * h;
  // h is half the height, so the usual height squared appears as 4*h*h.
  const double ixx = m * (3.0 * r * r + 4.0 * h * h) / 12.0;
  return diagonal(m, ixx, ixx, m * r * r / 2.0);
}

// A solid of revolution about z whose radius at height z is rho(z): slices integrated with
// composite Simpson (the barrel's radius is smooth on the open interval).
template <class Radius>
Body revolution(double density, double h, Radius rho) {
  // Simpson's rule needs an even number of intervals, giving weights 1, 4, 2, ..., 4, 1.
  constexpr int kIntervals = 4096;
  const double dz = 2.0 * h / kIntervals;
  double volume = 0.0, i_axis = 0.0, i_side = 0.0;
  for (int k = 0; k <= kIntervals; ++k) {
    const double z = -h + k * dz;
    const double w = (k == 0 || k == kIntervals) ? 1.0 : (k % 2 == 1 ? 4.0 : 2.0);
    const double r2 = rho(z) * rho(z);
    volume += w * kPi * r2;
    i_axis += w * kPi / 2.0 * r2 * r2;
    // A thin disc has pi/4 r^4 about its diameter, and the z*z term moves it to the plane z = 0.
    // The centre of mass is left at the origin, so rho has to be symmetric in z.
    i_side += w * (kPi / 4.0 * r2 * r2 + kPi * r2 * z * z);
  }
  const double scale = dz / 3.0 * density;
  return diagonal(volume * scale, i_side * scale, i_side * scale, i_axis * scale);
}

Body cylinder(double density, double r, double h, double barrel) {
  if (barrel <= 0.0) return straight_cylinder(density, r, h);
  // A smaller barrel radius could not reach the rim, and the square root below would be of a
  // negative number.
  if (barrel < h) {
    throw rz::InvalidValue("Cylinder barrel radius must be zero or at least the half-height; got " +
                           std::to_string(barrel) + " for half-height " + std::to_string(h) + ".");
  }
  // Subtracting rim makes the wall meet radius r at both ends. With r = 1, h = 3 and barrel = 5,
  // rim is 4, so the radius is 1 at z = 3 and 2 at z = 0.
  const double rim = std::sqrt(barrel * barrel - h * h);
  return revolution(density, h, [&](double z) {
    return r + std::sqrt(std::max(0.0, barrel * barrel - z * z)) - rim;
  });
}

Body cone(double density, double r, double h) {
  const double height = 2.0 * h;
  const double m = density * kPi * r * r * height / 3.0;
  const double ixx = m * (3.0 / 20.0 * r * r + 3.0 / 80.0 * height * height);
  // The centre of mass is a quarter of the height above the base at z = -h, which is -h/2. The
  // inertia here is about that point, not the origin.
  return diagonal(m, ixx, ixx, 0.3 * m * r * r, Vec3(0.0, 0.0, -h / 2.0));
}

Body ellipsoid(double density, double a, double b, double c) {
  const double m = density * 4.0 / 3.0 * kPi * a * b * c;
  return diagonal(m, m / 5.0 * (b * b + c * c), m / 5.0 * (a * a + c * c),
                  m / 5.0 * (a * a + b * b));
}

Vec3 to_vec(const rz::vec3f& v) { return Vec3(v[0], v[1], v[2]); }

// The enclosed solid of a closed mesh from the signed tetrahedra to the origin.
Body solid_mesh(double density, const std::vector<Vec3>& v, std::span<const int32_t> indices) {
  double volume = 0.0;
  Vec3 first = Vec3::Zero();
  Mat3 second = Mat3::Zero();  // integral of x x^T over the volume
  // The bound t + 2 skips an incomplete trailing triangle.
  for (std::size_t t = 0; t + 2 < indices.size(); t += 3) {
    const Vec3& a = v[indices[t]];
    const Vec3& b = v[indices[t + 1]];
    const Vec3& c = v[indices[t + 2]];
    // det is six times the signed volume of the tetrahedron from the origin to this face. Parts
    // outside the solid cancel between faces of opposite sign, so the origin may lie anywhere. For
    // the unit corner tetrahedron det is 1, volume 1/6 and first 1/24 per axis, so the centre is
    // at 1/4.
    const double det = a.dot(b.cross(c));
    volume += det / 6.0;
    first += det / 24.0 * (a + b + c);
    const Vec3 s = a + b + c;
    second += det / 120.0 *
              (a * a.transpose() + b * b.transpose() + c * c.transpose() + s * s.transpose());
  }
  // Reversed winding negates all three integrals together, so flipping them together recovers the
  // same solid.
  if (volume < 0.0) {  // wound inward
    volume = -volume;
    first = -first;
    second = -second;
  }
  if (volume <= 0.0) return {};
  Body out;
  out.mass = density * volume;
  out.com = first / volume;
  // Inertia follows from the second moment as trace times identity minus the moment. It is about
  // the origin, so the shift is then taken off to bring it to the centre of mass.
  const Mat3 about_origin = density * (second.trace() * Mat3::Identity() - second);
  out.inertia = about_origin - shift(out.mass, out.com);
  return out;
}

// Every vertex moved inward so that each face next to it moves by `thickness` along its normal
// (a mitred offset: corners of flat faces stay sharp).
std::vector<Vec3> offset_inward(const std::vector<Vec3>& v, std::span<const int32_t> indices,
                                double thickness) {
  // Per vertex, these accumulate the normal equations for n . d = -thickness: the matrix from n
  // n^T and the right side from n.
  std::vector<Mat3> normal_sums(v.size(), Mat3::Zero());
  std::vector<Vec3> normal_totals(v.size(), Vec3::Zero());
  for (std::size_t t = 0; t + 2 < indices.size(); t += 3) {
    const int32_t ia = indices[t], ib = indices[t + 1], ic = indices[t + 2];
    Vec3 n = (v[ib] - v[ia]).cross(v[ic] - v[ia]);
    const double len = n.norm();
    // A degenerate triangle has no normal, and dividing by its zero length would spread NaN to its
    // vertices.
    if (len <= 0.0) continue;
    n /= len;
    for (const int32_t i : {ia, ib, ic}) {
      normal_sums[i] += n * n.transpose();
      normal_totals[i] += n;
    }
  }
  std::vector<Vec3> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Least-squares displacement d with n . d = -thickness for every adjacent face.
    const Eigen::CompleteOrthogonalDecomposition<Mat3> solver(normal_sums[i]);
    out[i] = v[i] + solver.solve(-thickness * normal_totals[i]);
  }
  return out;
}

Body mesh_body(double density, const std::vector<Vec3>& v, std::span<const int32_t> indices,
               bool is_solid, double thickness) {
  // Runs first because the loops that follow index v directly.
  Mesh::validate_indices(v.size(), indices);
  const Body outer = solid_mesh(density, v, indices);
  if (is_solid) return outer;
  // A shell without wall thickness has no material, hence no mass.
  if (thickness <= 0.0) return {};
  // Outward winding decides which way is inward.
  double signed_volume = 0.0;
  for (std::size_t t = 0; t + 2 < indices.size(); t += 3)
    signed_volume += v[indices[t]].dot(v[indices[t + 1]].cross(v[indices[t + 2]]));
  // Inward winding makes the computed normals point into the solid, so the sign of the offset
  // flips to keep the movement inward. Only the sign of signed_volume is used, so the factor 1/6
  // is left out.
  const double inward = signed_volume >= 0.0 ? thickness : -thickness;
  const Body inner = solid_mesh(density, offset_inward(v, indices, inward), indices);
  return subtract(outer, inner);
}

// A primitive hollowed by the same primitive with every dimension less `margin`.
template <class Make>
Body hollow(bool is_solid, double margin, Make make, std::initializer_list<double> dims) {
  std::vector<double> outer(dims), inner(dims);
  const Body solid = make(outer);
  if (is_solid) return solid;
  // Clamping keeps dimensions from going negative. A sphere of radius 0.05 with margin 0.1 gets an
  // empty inner body and so counts as fully solid.
  for (double& d : inner) d = std::max(0.0, d - margin);
  return subtract(solid, make(inner));
}

Body from_float(const MassProperties& p) {
  Body b;
  b.mass = p.mass;
  b.com = to_vec(p.com);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) b.inertia(i, j) = p.inertia(i, j);
  return b;
}

// The unit-density solid properties of a mesh scaled per axis by s: the second moment scales
// as S C S and the mass with det(S).
Body scaled(const Mesh& mesh, const Vec3& s, double density) {
  const Body unit = from_float(MassProperties{mesh.mass, mesh.com, mesh.inertia});
  // The trace of an inertia is twice that of its second moment, which allows this inversion.
  // Inertia 16/3 on each axis gives trace 16 and second moment 8 - 16/3 = 8/3.
  const Mat3 second = unit.inertia.trace() / 2.0 * Mat3::Identity() - unit.inertia;
  // The absolute value keeps mass positive under a mirrored scale. Scale (2,1,1) at density 3
  // multiplies the unit mass by 6.
  const double det = std::abs(s.prod());
  const Mat3 S = s.asDiagonal();
  const Mat3 second_scaled = det * density * S * second * S;
  Body out;
  out.mass = unit.mass * det * density;
  out.com = S * unit.com;
  out.inertia = second_scaled.trace() * Mat3::Identity() - second_scaled;
  return out;
}

}  // namespace

MassProperties compute_inertia_sphere(float density, float radius) {
  return to_float(sphere(density, radius));
}
MassProperties compute_inertia_box(float density, float hx, float hy, float hz) {
  return to_float(box(density, hx, hy, hz));
}
MassProperties compute_inertia_capsule(float density, float radius, float half_height) {
  return to_float(capsule(density, radius, half_height));
}
MassProperties compute_inertia_cylinder(float density, float radius, float half_height,
                                        float barrel_radius) {
  return to_float(cylinder(density, radius, half_height, barrel_radius));
}
MassProperties compute_inertia_cone(float density, float radius, float half_height) {
  return to_float(cone(density, radius, half_height));
}
MassProperties compute_inertia_ellipsoid(float density, float rx, float ry, float rz) {
  return to_float(ellipsoid(density, rx, ry, rz));
}

MassProperties compute_inertia_mesh(float density, std::span<const rz::vec3f> vertices,
                                    std::span<const int32_t> indices, bool is_solid,
                                    float thickness) {
  std::vector<Vec3> v(vertices.size());
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = to_vec(vertices[i]);
  return to_float(mesh_body(density, v, indices, is_solid, thickness));
}

// For hollow shapes margin is the wall thickness. The meaning of scale depends on type: a capsule
// reads radius and half-height, a cylinder adds its barrel radius in the third entry, and meshes
// use it as a per-axis factor.
MassProperties compute_inertia_shape(GeoType type, const rz::vec3f& scale,
                                     const GeometrySource* src, float density, bool is_solid,
                                     float margin) {
  const double d = density, t = margin;
  const double sx = scale[0], sy = scale[1], sz = scale[2];
  switch (type) {
    case GeoType::SPHERE:
      return to_float(
          hollow(is_solid, t, [d](const std::vector<double>& x) { return sphere(d, x[0]); }, {sx}));
    case GeoType::BOX:
      return to_float(hollow(is_solid, t,
                             [d](const std::vector<double>& x) { return box(d, x[0], x[1], x[2]); },
                             {sx, sy, sz}));
    case GeoType::CAPSULE:
      // The inner capsule keeps the segment: the wall is the radius difference everywhere.
      return to_float(hollow(is_solid, t,
                             [d, sy](const std::vector<double>& x) { return capsule(d, x[0], sy); },
                             {sx}));
    case GeoType::CYLINDER:
      // sz is captured rather than listed in dims, so the margin does not shrink the barrel radius
      // and a zero still selects the straight cylinder.
      return to_float(hollow(
          is_solid, t,
          [d, sz](const std::vector<double>& x) { return cylinder(d, x[0], x[1], sz); }, {sx, sy}));
    case GeoType::CONE:
      return to_float(hollow(is_solid, t,
                             [d](const std::vector<double>& x) { return cone(d, x[0], x[1]); },
                             {sx, sy}));
    case GeoType::ELLIPSOID:
      return to_float(hollow(
          is_solid, t, [d](const std::vector<double>& x) { return ellipsoid(d, x[0], x[1], x[2]); },
          {sx, sy, sz}));
    case GeoType::MESH:
    case GeoType::CONVEX_MESH: {
      // The cast yields null both for a missing source and for one of another type, so the check
      // below covers both.
      const auto* mesh = dynamic_cast<const Mesh*>(src);
      if (mesh == nullptr) {
        throw rz::InvalidValue(std::string("A ") + geo_type_name(type) +
                               " shape needs a Mesh source for its mass properties.");
      }
      const Vec3 s(sx, sy, sz);
      // The stored properties describe the solid, so a hollow mesh has to be recomputed.
      if (is_solid && mesh->has_inertia) return to_float(scaled(*mesh, s, d));
      std::vector<Vec3> v(mesh->vertices().size());
      // Scaling comes before hollowing, so thickness is measured in scaled units and stays uniform
      // under an uneven scale.
      for (std::size_t i = 0; i < v.size(); ++i) v[i] = s.cwiseProduct(to_vec(mesh->vertices()[i]));
      return to_float(mesh_body(d, v, mesh->indices(), is_solid, t));
    }
    case GeoType::NONE:
    case GeoType::PLANE:
    case GeoType::HFIELD:
    case GeoType::GAUSSIAN:
      return {};
  }
  return {};
}

rz::mat33f transform_inertia(float mass, const rz::mat33f& inertia, const rz::vec3f& offset,
                             const rz::quatf& rotation) {
  // Eigen's constructor takes w first.
  const Eigen::Quaterniond q(rotation.w, rotation.x, rotation.y, rotation.z);
  // A zero quaternion cannot be normalised and is treated as no rotation.
  const Mat3 R = q.norm() > 0.0 ? q.normalized().toRotationMatrix() : Mat3::Identity();
  Mat3 I;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) I(i, j) = inertia(i, j);
  // The tensor is rotated first, so offset is in the rotated frame's axes. Mass 2, identity
  // inertia and offset (0,0,3) give diag(19,19,1).
  const Mat3 out = R * I * R.transpose() + shift(mass, to_vec(offset));
  rz::mat33f result;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) result(i, j) = static_cast<float>(out(i, j));
  return result;
}

rz::mat33f inverse_inertia(const rz::mat33f& inertia) {
  Mat3 I;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) I(i, j) = inertia(i, j);
  rz::mat33f result;
  const double det = I.determinant();
  // The threshold is absolute: 1e-11 on each diagonal entry gives a determinant of 1e-33 and
  // returns the default matrix, as a singular tensor does.
  if (std::abs(det) <= 1e-30) return result;
  const Mat3 inv = I.inverse();
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) result(i, j) = static_cast<float>(inv(i, j));
  return result;
}

// Gives a radius about the shape's own origin, not its centre of mass. Signs in scale are dropped
// because mirroring does not change distances.
float compute_shape_radius(GeoType type, const rz::vec3f& scale, const GeometrySource* src) {
  const double sx = std::abs(scale[0]), sy = std::abs(scale[1]), sz = std::abs(scale[2]);
  switch (type) {
    case GeoType::SPHERE:
      return static_cast<float>(sx);
    case GeoType::BOX:
    case GeoType::ELLIPSOID:
      return static_cast<float>(type == GeoType::BOX ? std::sqrt(sx * sx + sy * sy + sz * sz)
                                                     : std::max({sx, sy, sz}));
    case GeoType::CAPSULE:
      return static_cast<float>(sx + sy);
    case GeoType::CYLINDER: {
      double r = sx;
      if (sz > 0.0 && sz >= sy) r = sx + sz - std::sqrt(sz * sz - sy * sy);  // barrel bulge
      // Along the barrel the distance to the origin changes steadily from the middle to the rim,
      // so the larger of those two bounds the whole wall. Scale (1,3,5) gives 2 at the middle and
      // about 3.16 at the rim.
      return static_cast<float>(std::max(std::sqrt(sx * sx + sy * sy), r));
    }
    case GeoType::CONE:
      return static_cast<float>(std::sqrt(sx * sx + sy * sy));
    case GeoType::PLANE:
      // Unless both extents are positive, the plane gets a large finite radius.
      return sx > 0.0 && sy > 0.0 ? static_cast<float>(std::sqrt(sx * sx + sy * sy)) : 1.0e6f;
    case GeoType::MESH:
    case GeoType::CONVEX_MESH: {
      const auto* mesh = dynamic_cast<const Mesh*>(src);
      // An absent or mismatched source gives radius 0 here, whereas compute_inertia_shape throws
      // for it.
      if (mesh == nullptr) return 0.0f;
      double r2 = 0.0;
      for (const auto& v : mesh->vertices())
        r2 = std::max(r2, Vec3(v[0] * sx, v[1] * sy, v[2] * sz).squaredNorm());
      return static_cast<float>(std::sqrt(r2));
    }
    case GeoType::HFIELD: {
      const auto* hf = dynamic_cast<const Heightfield*>(src);
      if (hf == nullptr) return 0.0f;
      const double hx = hf->hx * sx, hy = hf->hy * sy;
      // The range may lie on either side of z = 0, so the farther limit counts: min_z = -4, max_z
      // = 1 and sz = 2 give 8.
      const double hz = std::max(std::abs(hf->min_z), std::abs(hf->max_z)) * sz;
      return static_cast<float>(std::sqrt(hx * hx + hy * hy + hz * hz));
    }
    case GeoType::NONE:
    case GeoType::GAUSSIAN:
      return 0.0f;
  }
  return 0.0f;
}

}  // namespace rirura
