// UsdGeom: stage units and axes, xform ops and transforms, visibility and purpose, extents
// and bounding boxes, primvars and point instancers.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "usd/gf.h"
#include "usd/prim.h"

namespace usd {
class Stage;
}

namespace usd::geom {

std::string get_stage_up_axis(const Stage& stage);  // "Y" unless authored
void set_stage_up_axis(Stage& stage, const std::string& axis);
double get_stage_meters_per_unit(const Stage& stage);  // 0.01 unless authored
bool stage_has_authored_meters_per_unit(const Stage& stage);
void set_stage_meters_per_unit(Stage& stage, double meters_per_unit);

enum class XformOpType {
  Translate,
  Scale,
  RotateX,
  RotateY,
  RotateZ,
  RotateXYZ,
  RotateXZY,
  RotateYXZ,
  RotateYZX,
  RotateZXY,
  RotateZYX,
  Orient,
  Transform
};
enum class Precision { Double, Float, Half };

// One op of a prim's xformOpOrder ("xformOp:translate", "!invert!xformOp:rotateXYZ:pivot").
class XformOp {
 public:
  XformOp(Attribute attr, XformOpType type, bool inverse)
      : attr_(std::move(attr)), type_(type), inverse_(inverse) {}
  XformOpType get_op_type() const { return type_; }
  const Attribute& get_attr() const { return attr_; }
  std::string get_op_name() const;
  bool is_inverse_op() const { return inverse_; }
  // `initial`: an op authored only as time samples reads its first sample.
  gf::Matrix4d get_op_transform(bool initial = false) const;
  bool set(const Value& v) const { return attr_.set(v); }

 private:
  Attribute attr_;
  XformOpType type_;
  bool inverse_;
};

// The ops in order; `resets` tells whether the order starts with "!resetXformStack!".
std::vector<XformOp> get_ordered_xform_ops(const Prim& prim, bool* resets = nullptr);
// Adds an op attribute and appends it to xformOpOrder in the edit target.
XformOp add_xform_op(const Prim& prim, XformOpType type, Precision precision = Precision::Double,
                     const std::string& suffix = "", bool inverse = false);
void clear_xform_op_order(const Prim& prim);
bool get_reset_xform_stack(const Prim& prim);
// Puts or removes "!resetXformStack!" at the front of xformOpOrder.
void set_reset_xform_stack(const Prim& prim, bool reset);
gf::Matrix4d get_local_transformation(const Prim& prim, bool* resets = nullptr, bool initial = false);
gf::Matrix4d compute_local_to_world_transform(const Prim& prim);
gf::Matrix4d compute_parent_to_world_transform(const Prim& prim);

// Caches world transforms of prims of one stage during a read pass; an `initial` cache reads
// ops authored only as time samples at their first sample.
class XformCache {
 public:
  XformCache() = default;
  explicit XformCache(bool initial) : initial_(initial) {}
  gf::Matrix4d get_local_to_world_transform(const Prim& prim);
  gf::Matrix4d get_parent_to_world_transform(const Prim& prim);
  gf::Matrix4d get_local_transformation(const Prim& prim, bool* resets = nullptr);
  void clear() { cache_.clear(); }

 private:
  std::unordered_map<Path, gf::Matrix4d> cache_;
  bool initial_ = false;
};

// "invisible" when the prim or an ancestor is invisible, else "inherited".
std::string compute_visibility(const Prim& prim);
void make_invisible(const Prim& prim);
void make_visible(const Prim& prim);
// The authored purpose of the prim or its nearest ancestor with one, else "default".
std::string compute_purpose(const Prim& prim);

// The prim's own extent from its geometry attributes; empty range when it has none.
gf::Range3d compute_extent(const Prim& prim);

// World-space bounds of prims and their descendants, counting geometry of the given purposes.
class BBoxCache {
 public:
  explicit BBoxCache(std::vector<std::string> purposes = {"default"},
                     bool use_extents_hint = false);
  gf::BBox3d compute_world_bound(const Prim& prim);
  gf::BBox3d compute_local_bound(const Prim& prim);

 private:
  gf::Range3d bound_below(const Prim& prim, const gf::Matrix4d& to_space);
  std::vector<std::string> purposes_;
  XformCache xforms_;
};

// "primvars:name" with its interpolation ("constant" unless authored) and optional indices.
struct Primvar {
  Attribute attr;
  std::string interpolation;
  std::vector<int> indices;
  bool is_valid() const { return attr.is_valid(); }
  // The values with indices applied.
  Value compute_flattened() const;
};
Primvar get_primvar(const Prim& prim, const std::string& name);
bool has_primvar(const Prim& prim, const std::string& name);
Primvar create_primvar(const Prim& prim, const std::string& name, const std::string& type_name,
                       const std::string& interpolation = "");

// Instance transforms of a point instancer (positions, orientations, scales), prototype local.
std::vector<gf::Matrix4d> compute_instance_transforms(const Prim& instancer);

}  // namespace usd::geom
