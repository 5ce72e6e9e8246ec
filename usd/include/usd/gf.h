// Gf maths on Eigen: vectors, quaternions, rotations, row-vector matrices, ranges and boxes.
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <array>

namespace usd::gf {

using Vec2f = Eigen::Vector2f;
using Vec2d = Eigen::Vector2d;
using Vec2i = Eigen::Vector2i;
using Vec3f = Eigen::Vector3f;
using Vec3d = Eigen::Vector3d;
using Vec3i = Eigen::Vector3i;
using Vec4f = Eigen::Vector4f;
using Vec4d = Eigen::Vector4d;
using Vec4i = Eigen::Vector4i;
using Quatf = Eigen::Quaternionf;
using Quatd = Eigen::Quaterniond;
using Matrix2d = Eigen::Matrix2d;
using Matrix3d = Eigen::Matrix3d;

// Axis and angle in degrees, as USD's rotations are authored.
class Rotation {
 public:
  Rotation() = default;
  Rotation(const Vec3d& axis, double angle_degrees);
  explicit Rotation(const Quatd& q);
  const Vec3d& axis() const { return axis_; }
  double angle() const { return angle_; }
  Quatd get_quat() const;
  Vec3d transform_dir(const Vec3d& v) const;
  Rotation operator*(const Rotation& other) const;  // this rotation, then other

 private:
  Vec3d axis_{1, 0, 0};
  double angle_ = 0;
};

// A 4x4 matrix in USD's row-vector convention: points transform as p' = p * M and the
// translation sits in the last row.
class Matrix4d {
 public:
  Matrix4d() : m_(Eigen::Matrix4d::Identity()) {}
  explicit Matrix4d(double diagonal) : m_(Eigen::Matrix4d::Identity() * diagonal) {}
  explicit Matrix4d(const Eigen::Matrix4d& m) : m_(m) {}
  static Matrix4d identity() { return Matrix4d(); }
  static Matrix4d from_translate(const Vec3d& t);
  static Matrix4d from_scale(const Vec3d& s);
  static Matrix4d from_rotation(const Quatd& q);
  static Matrix4d from_rotation(const Rotation& r) { return from_rotation(r.get_quat()); }

  double operator()(int row, int col) const { return m_(row, col); }
  double& operator()(int row, int col) { return m_(row, col); }
  const Eigen::Matrix4d& eigen() const { return m_; }
  Matrix4d operator*(const Matrix4d& o) const { return Matrix4d(m_ * o.m_); }
  Matrix4d& operator*=(const Matrix4d& o) {
    m_ = m_ * o.m_;
    return *this;
  }
  bool operator==(const Matrix4d& o) const { return m_ == o.m_; }

  // Whole-matrix setters: the matrix becomes the pure translation, rotation or scale.
  Matrix4d& set_translate(const Vec3d& t) { return *this = from_translate(t); }
  Matrix4d& set_rotate(const Quatd& q) { return *this = from_rotation(q); }
  Matrix4d& set_rotate(const Rotation& r) { return *this = from_rotation(r); }
  Matrix4d& set_scale(const Vec3d& s) { return *this = from_scale(s); }
  Matrix4d& set_translate_only(const Vec3d& t);
  Matrix4d& set_rotate_only(const Quatd& q);
  Vec3d extract_translation() const { return m_.block<1, 3>(3, 0).transpose(); }
  Quatd extract_rotation_quat() const;
  Matrix3d extract_rotation_matrix() const { return m_.block<3, 3>(0, 0); }
  Vec3d transform(const Vec3d& p) const;      // point, with translation
  Vec3d transform_dir(const Vec3d& d) const;  // direction, without translation
  Matrix4d get_inverse() const { return Matrix4d(m_.inverse()); }
  Matrix4d get_transpose() const { return Matrix4d(m_.transpose()); }
  double get_determinant() const { return m_.determinant(); }
  bool is_identity(double tolerance = 1e-12) const;
  // The rotation and translation left once scale and shear are taken out.
  Matrix4d remove_scale_shear() const;

  // Factors this matrix as M = r * s * -r * u * t (USD's Factor); false when singular.
  bool factor(struct MatrixFactors& out, double eps = 1e-10) const;

 private:
  Eigen::Matrix4d m_;
};

struct MatrixFactors {
  Matrix4d r, u, p;
  Vec3d s, t;
};

// An axis-aligned box; empty when min exceeds max.
class Range3d {
 public:
  Range3d();
  Range3d(const Vec3d& min, const Vec3d& max) : min_(min), max_(max) {}
  const Vec3d& min() const { return min_; }
  const Vec3d& max() const { return max_; }
  bool is_empty() const;
  Vec3d size() const { return max_ - min_; }
  Vec3d midpoint() const { return (min_ + max_) * 0.5; }
  void union_with(const Vec3d& p);
  void union_with(const Range3d& r);
  bool contains(const Vec3d& p) const;
  bool operator==(const Range3d& o) const { return min_ == o.min_ && max_ == o.max_; }

 private:
  Vec3d min_, max_;
};

// A range in its own space with the matrix that places it.
class BBox3d {
 public:
  BBox3d() = default;
  explicit BBox3d(const Range3d& r) : range_(r) {}
  BBox3d(const Range3d& r, const Matrix4d& m) : range_(r), matrix_(m) {}
  const Range3d& get_range() const { return range_; }
  const Matrix4d& get_matrix() const { return matrix_; }
  Range3d compute_aligned_range() const;
  static BBox3d combine(const BBox3d& a, const BBox3d& b);

 private:
  Range3d range_;
  Matrix4d matrix_;
};

// Half-precision conversions for half-typed values.
float half_to_float(uint16_t bits);
uint16_t float_to_half(float f);

}  // namespace usd::gf
