/*
 * Provides rotations, 4x4 matrices, ranges and boxes on top of Eigen, plus conversion between
 * float and 16-bit half. Points are row vectors, so translation sits in the bottom row and
 * rotation blocks are the transpose of what Eigen builds. Splitting a matrix with factor is the
 * base for removing scale and shear, which in turn is needed before a rotation can be read out. A
 * BBox3d carries a range with its matrix and applies the matrix only when an aligned range is
 * asked for.
 */
#include "usd/gf.h"

#include <Eigen/Eigenvalues>
#include <cmath>
#include <cstring>
#include <limits>

namespace usd::gf {

namespace {
constexpr double kPi = 3.14159265358979323846;
}

Rotation::Rotation(const Vec3d& axis, double angle_degrees) : angle_(angle_degrees) {
  double n = axis.norm();
  // A zero axis cannot be normalised, so X stands in and the angle is kept.
  axis_ = n > 0 ? Vec3d(axis / n) : Vec3d(1, 0, 0);
}

Rotation::Rotation(const Quatd& q) {
  Eigen::AngleAxisd aa(q.normalized());
  axis_ = aa.axis();
  angle_ = aa.angle() * 180.0 / kPi;
}

Quatd Rotation::get_quat() const { return Quatd(Eigen::AngleAxisd(angle_ * kPi / 180.0, axis_)); }

Vec3d Rotation::transform_dir(const Vec3d& v) const { return get_quat() * v; }

Rotation Rotation::operator*(const Rotation& other) const {
  // Quaternions compose right to left, so putting other on the left makes this rotation act first.
  return Rotation(Quatd(other.get_quat() * get_quat()));
}

Matrix4d Matrix4d::from_translate(const Vec3d& t) {
  Matrix4d m;
  m.m_.block<1, 3>(3, 0) = t.transpose();
  return m;
}

Matrix4d Matrix4d::from_scale(const Vec3d& s) {
  Matrix4d m;
  m.m_(0, 0) = s.x();
  m.m_(1, 1) = s.y();
  m.m_(2, 2) = s.z();
  return m;
}

Matrix4d Matrix4d::from_rotation(const Quatd& q) {
  Matrix4d m;
  // Row-vector convention stores the transpose of the column-vector rotation.
  m.m_.block<3, 3>(0, 0) = q.normalized().toRotationMatrix().transpose();
  return m;
}

Matrix4d& Matrix4d::set_translate_only(const Vec3d& t) {
  m_.block<1, 3>(3, 0) = t.transpose();
  return *this;
}

// Overwrites the whole upper 3x3 block, so any scale or shear there is lost; translation stays.
Matrix4d& Matrix4d::set_rotate_only(const Quatd& q) {
  m_.block<3, 3>(0, 0) = q.normalized().toRotationMatrix().transpose();
  return *this;
}

Quatd Matrix4d::extract_rotation_quat() const {
  // A quaternion can only be read from a pure rotation, so scale and shear go first. The transpose
  // below returns to Eigen's column convention.
  Matrix4d orthonormal = remove_scale_shear();
  Eigen::Matrix3d r = orthonormal.m_.block<3, 3>(0, 0).transpose();
  return Quatd(r).normalized();
}

Vec3d Matrix4d::transform(const Vec3d& p) const {
  Eigen::RowVector4d v(p.x(), p.y(), p.z(), 1.0);
  Eigen::RowVector4d r = v * m_;
  // Affine matrices give w = 1. A zero w is replaced by 1 to avoid dividing by zero.
  double w = r(3) != 0 ? r(3) : 1.0;
  return Vec3d(r(0) / w, r(1) / w, r(2) / w);
}

Vec3d Matrix4d::transform_dir(const Vec3d& d) const {
  return (d.transpose() * m_.block<3, 3>(0, 0)).transpose();
}

bool Matrix4d::is_identity(double tolerance) const {
  return (m_ - Eigen::Matrix4d::Identity()).cwiseAbs().maxCoeff() <= tolerance;
}

// Splits the upper 3x3 block a into r * s * transpose(r) * u, with translation in t and the last
// column in p. Because a * transpose(a) equals r * s² * transpose(r), its eigenvectors give r and
// the square roots of its eigenvalues give s. For diag(2, 3, 4) the eigenvalues are 4, 9, 16, so s
// is (2, 3, 4) and u the identity. Returns false for a singular matrix, though the factors are
// still filled in.
bool Matrix4d::factor(MatrixFactors& out, double eps) const {
  Eigen::Matrix3d a = m_.block<3, 3>(0, 0);
  out.t = extract_translation();
  out.p = Matrix4d();
  for (int i = 0; i < 4; ++i) out.p(i, 3) = m_(i, 3);
  // For a mirrored matrix all three scales become negative, which leaves u a proper rotation with
  // determinant +1.
  double sign = a.determinant() < 0 ? -1.0 : 1.0;
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(a * a.transpose());
  Eigen::Matrix3d r = solver.eigenvectors();
  Eigen::Vector3d ev = solver.eigenvalues();
  bool singular = false;
  Eigen::Vector3d s, s_inv;
  for (int i = 0; i < 3; ++i) {
    // Rounding can push a zero eigenvalue slightly below zero, where sqrt would give NaN.
    s(i) = sign * std::sqrt(std::max(ev(i), 0.0));
    singular = singular || std::abs(s(i)) < eps;
    s_inv(i) = std::abs(s(i)) < eps ? 0.0 : 1.0 / s(i);
  }
  Eigen::Matrix3d u = r * s_inv.asDiagonal() * r.transpose() * a;
  out.r = Matrix4d();
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) out.r(i, j) = r(i, j);
  out.u = Matrix4d();
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) out.u(i, j) = u(i, j);
  out.s = s;
  return !singular;
}

// Keeps rotation and translation only. A singular matrix is returned unchanged.
Matrix4d Matrix4d::remove_scale_shear() const {
  MatrixFactors f;
  if (!factor(f)) return *this;
  // Orthonormalise what is left of the rotation against rounding.
  Eigen::Matrix3d u = f.u.eigen().block<3, 3>(0, 0);
  // Multiplying the two orthogonal SVD factors without the singular values gives the orthogonal
  // matrix nearest to u.
  Eigen::JacobiSVD<Eigen::Matrix3d> svd(u, Eigen::ComputeFullU | Eigen::ComputeFullV);
  Matrix4d result;
  result.m_.block<3, 3>(0, 0) = svd.matrixU() * svd.matrixV().transpose();
  result.set_translate_only(f.t);
  return result;
}

// Starts inverted, so the first point united with it becomes both min and max.
Range3d::Range3d()
    : min_(Vec3d::Constant(std::numeric_limits<double>::max())),
      max_(Vec3d::Constant(-std::numeric_limits<double>::max())) {}

bool Range3d::is_empty() const {
  return min_.x() > max_.x() || min_.y() > max_.y() || min_.z() > max_.z();
}

void Range3d::union_with(const Vec3d& p) {
  min_ = min_.cwiseMin(p);
  max_ = max_.cwiseMax(p);
}

void Range3d::union_with(const Range3d& r) {
  // Without this test the inverted limits of an empty range would be taken for points and blow the
  // range up.
  if (r.is_empty()) return;
  union_with(r.min_);
  union_with(r.max_);
}

bool Range3d::contains(const Vec3d& p) const {
  return (p.array() >= min_.array()).all() && (p.array() <= max_.array()).all();
}

Range3d BBox3d::compute_aligned_range() const {
  Range3d out;
  if (range_.is_empty()) return out;
  // The bits of corner choose max over min for x, y and z: corner 5 (binary 101) is max x, min y,
  // max z. Each corner is needed, since a rotation can make any of them the outermost.
  for (int corner = 0; corner < 8; ++corner) {
    Vec3d p((corner & 1) ? range_.max().x() : range_.min().x(),
            (corner & 2) ? range_.max().y() : range_.min().y(),
            (corner & 4) ? range_.max().z() : range_.min().z());
    out.union_with(matrix_.transform(p));
  }
  return out;
}

// If one box is empty the other is returned with its matrix intact; otherwise the result is an
// aligned range with no matrix of its own.
BBox3d BBox3d::combine(const BBox3d& a, const BBox3d& b) {
  if (a.range_.is_empty()) return b;
  if (b.range_.is_empty()) return a;
  Range3d r = a.compute_aligned_range();
  r.union_with(b.compute_aligned_range());
  return BBox3d(r);
}

float half_to_float(uint16_t h) {
  uint32_t sign = (h & 0x8000u) << 16;
  uint32_t exp = (h >> 10) & 0x1f;
  uint32_t mant = h & 0x3ffu;
  uint32_t bits;
  if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {  // subnormal: normalise
      // Shifts until the implicit leading bit appears, lowering the exponent each time. For 0x0001
      // that is ten shifts, from 113 to 103, which encodes 2^-24.
      exp = 127 - 15 + 1;
      while (!(mant & 0x400u)) {
        mant <<= 1;
        --exp;
      }
      mant &= 0x3ffu;
      bits = sign | (exp << 23) | (mant << 13);
    }
  } else if (exp == 31) {
    bits = sign | 0x7f800000u | (mant << 13);
  } else {
    bits = sign | ((exp - 15 + 127) << 23) | (mant << 13);
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// Rounds to nearest, with ties going to the even mantissa.
uint16_t float_to_half(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  uint16_t sign = static_cast<uint16_t>((x >> 16) & 0x8000u);
  uint32_t exp = (x >> 23) & 0xff;
  uint32_t mant = x & 0x7fffffu;
  // Setting 0x200 keeps a NaN from turning into infinity when its payload is dropped.
  if (exp == 0xff) return sign | 0x7c00u | (mant ? 0x200u : 0);
  int e = static_cast<int>(exp) - 127 + 15;
  if (e >= 31) return sign | 0x7c00u;
  if (e <= 0) {
    // Below half of the smallest subnormal, the value rounds to a signed zero.
    if (e < -10) return sign;
    mant |= 0x800000u;
    int shift = 14 - e;
    uint32_t half_mant = mant >> shift;
    uint32_t rest = mant & ((1u << shift) - 1);
    uint32_t halfway = 1u << (shift - 1);
    if (rest > halfway || (rest == halfway && (half_mant & 1))) ++half_mant;
    return sign | static_cast<uint16_t>(half_mant);
  }
  uint32_t half = (static_cast<uint32_t>(e) << 10) | (mant >> 13);
  uint32_t rest = mant & 0x1fffu;
  // A carry out of the mantissa runs into the exponent as it should: 65520 gives 0x7bff with an
  // exact tie and rounds up to 0x7c00, infinity.
  if (rest > 0x1000u || (rest == 0x1000u && (half & 1))) ++half;
  return sign | static_cast<uint16_t>(half);
}

}  // namespace usd::gf
