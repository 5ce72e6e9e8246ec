/*
 * Answers geometric questions about composed prims: where they sit, whether they show, how large
 * they are, and what their primvars and instances expand to. The entries of xformOpOrder are
 * parsed into XformOps, whose matrices multiply into a local transform; XformCache chains those up
 * the parents and stores each world matrix by path. BBoxCache filters prims by visibility and
 * purpose and uses that cache to carry their extents into the wanted space. Matrices act on row
 * vectors, so the leftmost factor applies first. A stored world matrix is returned without reading
 * the prim's attributes again.
 */
#include "usd/geom.h"

#include <algorithm>
#include <cmath>

#include "usd/errors.h"
#include "usd/stage.h"

namespace usd::geom {

namespace {

constexpr double kPi = 3.14159265358979323846;

struct OpName {
  const char* name;
  XformOpType type;
};
// Searched by type when an attribute name is built and by word when one is parsed. A three-axis
// name must keep its axis letters at positions 6 to 8, since get_op_transform reads the rotation
// order from them.
constexpr OpName kOps[] = {
    {"translate", XformOpType::Translate}, {"scale", XformOpType::Scale},
    {"rotateX", XformOpType::RotateX},     {"rotateY", XformOpType::RotateY},
    {"rotateZ", XformOpType::RotateZ},     {"rotateXYZ", XformOpType::RotateXYZ},
    {"rotateXZY", XformOpType::RotateXZY}, {"rotateYXZ", XformOpType::RotateYXZ},
    {"rotateYZX", XformOpType::RotateYZX}, {"rotateZXY", XformOpType::RotateZXY},
    {"rotateZYX", XformOpType::RotateZYX}, {"orient", XformOpType::Orient},
    {"transform", XformOpType::Transform}};

const char* op_type_name(XformOpType t) {
  for (const OpName& o : kOps)
    if (o.type == t) return o.name;
  return "";
}

// The axis is 0, 1 or 2 for X, Y or Z and indexes the unit vector directly. Eigen takes radians,
// hence the conversion.
gf::Matrix4d axis_rotation(int axis, double degrees) {
  gf::Vec3d a = gf::Vec3d::Zero();
  a[axis] = 1;
  return gf::Matrix4d::from_rotation(gf::Quatd(Eigen::AngleAxisd(degrees * kPi / 180.0, a)));
}

std::optional<gf::Vec3d> vec3(const Value& v) {
  if (auto d = v.get<gf::Vec3d>()) return d;
  return std::nullopt;
}

// A missing order, or one of another type, reads as empty, so callers see a prim without ops.
std::vector<std::string> op_order(const Prim& prim) {
  Value v = prim.get_attribute("xformOpOrder").get();
  return v.get<std::vector<std::string>>().value_or(std::vector<std::string>{});
}

// Replaces the whole order. The attribute is created as uniform token[] when it has no authored
// spec yet, and the entries are wrapped as Token so that the value matches that type.
void write_op_order(const Prim& prim, const std::vector<std::string>& order) {
  Attribute order_attr = prim.get_attribute("xformOpOrder");
  if (!order_attr.is_authored())
    order_attr = prim.create_attribute("xformOpOrder", "token[]", false, true);
  std::vector<Token> tokens;
  for (const std::string& e : order) tokens.push_back(Token{e});
  order_attr.set(Value(tokens));
}

bool purpose_counts(const std::vector<std::string>& purposes, const std::string& p) {
  for (const std::string& q : purposes)
    if (q == p) return true;
  return false;
}

}  // namespace

std::string get_stage_up_axis(const Stage& stage) {
  // An unset axis, or one that is not a string, reads as "Y".
  return stage.get_metadata("upAxis").get<std::string>().value_or("Y");
}

void set_stage_up_axis(Stage& stage, const std::string& axis) {
  if (axis != "Y" && axis != "Z")
    throw WrongType("the up axis must be \"Y\" or \"Z\", not \"" + axis + "\"");
  stage.set_metadata("upAxis", Value::token(axis));
}

double get_stage_meters_per_unit(const Stage& stage) {
  // The fallback of 0.01 means one unit is a centimetre; stage_has_authored_meters_per_unit tells
  // it apart from an authored 0.01.
  return stage.get_metadata("metersPerUnit").get<double>().value_or(0.01);
}

bool stage_has_authored_meters_per_unit(const Stage& stage) {
  return stage.has_authored_metadata("metersPerUnit");
}

void set_stage_meters_per_unit(Stage& stage, double meters_per_unit) {
  stage.set_metadata("metersPerUnit", Value(meters_per_unit));
}

// Gives back the entry as it stands in xformOpOrder, inversion prefix included, not the bare
// attribute name.
std::string XformOp::get_op_name() const { return (inverse_ ? "!invert!" : "") + attr_.get_name(); }

// A missing value or one of the wrong type contributes the identity, because m starts as the
// identity and is replaced only when the value converts.
gf::Matrix4d XformOp::get_op_transform(bool initial) const {
  Value v = initial ? attr_.get_initial() : attr_.get();
  gf::Matrix4d m;
  switch (type_) {
    case XformOpType::Translate:
      if (auto t = vec3(v)) m = gf::Matrix4d::from_translate(*t);
      break;
    case XformOpType::Scale:
      if (auto s = vec3(v)) m = gf::Matrix4d::from_scale(*s);
      break;
    case XformOpType::RotateX:
    case XformOpType::RotateY:
    case XformOpType::RotateZ: {
      int axis = type_ == XformOpType::RotateX ? 0 : type_ == XformOpType::RotateY ? 1 : 2;
      m = axis_rotation(axis, v.get<double>().value_or(0.0));
      break;
    }
    case XformOpType::Orient:
      if (auto q = v.get<gf::Quatd>()) m = gf::Matrix4d::from_rotation(*q);
      break;
    case XformOpType::Transform:
      if (auto t = v.get<gf::Matrix4d>()) m = *t;
      break;
    default: {
      // Three-axis rotations: the name's first axis turns first (row vectors multiply left to
      // right).
      auto angles = vec3(v).value_or(gf::Vec3d::Zero());
      // The letters give the order and the angles stay indexed by axis. For "rotateZYX" the loop
      // reads 'Z', 'Y', 'X' as axes 2, 1, 0, so angles[2] turns first and angles[0] last.
      std::string name = op_type_name(type_);
      m = gf::Matrix4d();
      for (int i = 6; i < 9; ++i) {
        int axis = name[i] - 'X';
        m = m * axis_rotation(axis, angles[axis]);
      }
    }
  }
  return inverse_ ? m.get_inverse() : m;
}

// Returns the ops in authored order. Entries without the "xformOp:" prefix or with an unknown type
// word are passed over. The resets pointer may be null when the caller does not need the flag.
std::vector<XformOp> get_ordered_xform_ops(const Prim& prim, bool* resets) {
  std::vector<XformOp> out;
  if (resets) *resets = false;
  for (const std::string& entry : op_order(prim)) {
    // A reset drops what was collected before it: translate, reset, scale yields the scale alone,
    // with resets set to true.
    if (entry == "!resetXformStack!") {
      if (resets) *resets = true;
      out.clear();
      continue;
    }
    bool inverse = entry.rfind("!invert!", 0) == 0;
    // Both "!invert!" and "xformOp:" are 8 characters long, which is the offset used here and
    // below.
    std::string attr_name = inverse ? entry.substr(8) : entry;
    if (attr_name.rfind("xformOp:", 0) != 0) continue;
    std::string rest = attr_name.substr(8);
    // A suffix is cut off, so "translate:pivot" gives "translate". Without a colon, find returns
    // npos and substr keeps the whole word.
    std::string type_word = rest.substr(0, rest.find(':'));
    for (const OpName& o : kOps)
      if (type_word == o.name) out.emplace_back(prim.get_attribute(attr_name), o.type, inverse);
  }
  return out;
}

// Appends an op to the end of the order, where it becomes the first to act on a point. An op and
// its inverse share one attribute but are different entries, so both can be listed.
XformOp add_xform_op(const Prim& prim, XformOpType type, Precision precision,
                     const std::string& suffix, bool inverse) {
  std::string name =
      std::string("xformOp:") + op_type_name(type) + (suffix.empty() ? "" : ":" + suffix);
  char p = precision == Precision::Double ? 'd' : precision == Precision::Float ? 'f' : 'h';
  std::string type_name;
  switch (type) {
    case XformOpType::RotateX:
    case XformOpType::RotateY:
    case XformOpType::RotateZ:
      type_name = p == 'd' ? "double" : p == 'f' ? "float" : "half";
      break;
    case XformOpType::Orient:
      type_name = std::string("quat") + p;
      break;
    case XformOpType::Transform:
      // Matrix ops have one type, whatever precision was asked for.
      type_name = "matrix4d";
      break;
    default:
      type_name = std::string(p == 'd' ? "double3" : p == 'f' ? "float3" : "half3");
  }
  std::vector<std::string> order = op_order(prim);
  std::string entry = (inverse ? "!invert!" : "") + name;
  // The duplicate check comes before create_attribute, so a refused call leaves the layer
  // unchanged.
  for (const std::string& e : order)
    if (e == entry)
      throw EditRefused("the xform op " + entry + " is already in the op order of " +
                        prim.get_path().str());
  Attribute attr = prim.create_attribute(name, type_name, false);
  order.push_back(entry);
  write_op_order(prim, order);
  return XformOp(attr, type, inverse);
}

// Authors an empty order; the op attributes themselves stay on the prim.
void clear_xform_op_order(const Prim& prim) { write_op_order(prim, {}); }

bool get_reset_xform_stack(const Prim& prim) {
  auto order = op_order(prim);
  return std::find(order.begin(), order.end(), "!resetXformStack!") != order.end();
}

void set_reset_xform_stack(const Prim& prim, bool reset) {
  std::vector<std::string> order = op_order(prim);
  // Every existing reset entry is removed before one is put at the front. It has to come first
  // because get_ordered_xform_ops discards the ops that stand before a reset.
  std::erase(order, std::string("!resetXformStack!"));
  if (reset) order.insert(order.begin(), "!resetXformStack!");
  write_op_order(prim, order);
}

// For the order translate, rotate the loop builds rotate * translate, so a point is rotated about
// the origin and then moved. An empty order gives the identity.
gf::Matrix4d get_local_transformation(const Prim& prim, bool* resets, bool initial) {
  gf::Matrix4d m;
  std::vector<XformOp> ops = get_ordered_xform_ops(prim, resets);
  // The last op applies first: with row vectors it is the leftmost factor.
  for (auto it = ops.rbegin(); it != ops.rend(); ++it) m = m * it->get_op_transform(initial);
  return m;
}

gf::Matrix4d XformCache::get_local_transformation(const Prim& prim, bool* resets) {
  return geom::get_local_transformation(prim, resets, initial_);
}

// Recurses towards the root and stores the result for each ancestor on the way back, so later
// queries for siblings stop at their shared parent. The pseudo-root and an invalid prim give the
// identity, which ends the recursion.
gf::Matrix4d XformCache::get_local_to_world_transform(const Prim& prim) {
  if (!prim.is_valid() || prim.is_pseudo_root()) return gf::Matrix4d();
  auto it = cache_.find(prim.get_path());
  if (it != cache_.end()) return it->second;
  bool resets = false;
  // A prim that is not Xformable adds no transform of its own and passes its parent's on.
  gf::Matrix4d local =
      prim.is_a("Xformable") ? geom::get_local_transformation(prim, &resets, initial_) : gf::Matrix4d();
  // A reset makes the local matrix the world matrix, and the parents are not consulted.
  gf::Matrix4d world = resets ? local : local * get_local_to_world_transform(prim.get_parent());
  cache_[prim.get_path()] = world;
  return world;
}

gf::Matrix4d XformCache::get_parent_to_world_transform(const Prim& prim) {
  return prim.is_valid() ? get_local_to_world_transform(prim.get_parent()) : gf::Matrix4d();
}

// Builds a cache for this one call. Code that queries many prims should keep one XformCache, so
// that shared ancestors are computed once.
gf::Matrix4d compute_local_to_world_transform(const Prim& prim) {
  XformCache cache;
  return cache.get_local_to_world_transform(prim);
}

gf::Matrix4d compute_parent_to_world_transform(const Prim& prim) {
  XformCache cache;
  return cache.get_parent_to_world_transform(prim);
}

// One invisible Imageable prim on the way to the root hides everything below it; a descendant's
// "inherited" cannot undo that.
std::string compute_visibility(const Prim& prim) {
  for (Prim p = prim; p.is_valid() && !p.is_pseudo_root(); p = p.get_parent()) {
    if (!p.is_a("Imageable")) continue;
    if (p.get_attribute("visibility").get().get<std::string>() == std::string("invisible"))
      return "invisible";
  }
  return "inherited";
}

void make_invisible(const Prim& prim) {
  Attribute a = prim.get_attribute("visibility");
  if (!a.is_authored()) a = prim.create_attribute("visibility", "token", false);
  a.set(Value::token("invisible"));
}

// Changes this prim's opinion alone: compute_visibility still answers "invisible" while an
// ancestor is invisible.
void make_visible(const Prim& prim) {
  Attribute a = prim.get_attribute("visibility");
  if (!a.is_authored()) a = prim.create_attribute("visibility", "token", false);
  a.set(Value::token("inherited"));
}

// The nearest Imageable prim with an authored purpose decides, starting with the prim itself. An
// unauthored fallback does not stop the search.
std::string compute_purpose(const Prim& prim) {
  for (Prim p = prim; p.is_valid() && !p.is_pseudo_root(); p = p.get_parent()) {
    if (!p.is_a("Imageable")) continue;
    Attribute a = p.get_attribute("purpose");
    if (a.has_authored_value()) return a.get().get<std::string>().value_or("default");
  }
  return "default";
}

// The box is in the prim's own space, without its xform ops. Known shapes are computed from their
// parameters, point-based prims from their points, and others from an authored extent. With
// nothing usable the range is empty.
gf::Range3d compute_extent(const Prim& prim) {
  gf::Range3d r;
  auto number = [&](const char* name) {
    return prim.get_attribute(name).get().get<double>().value_or(0.0);
  };
  // Radius goes on two axes and half_height on the third; an axis other than X or Y counts as Z. A
  // cylinder along Z with radius 1 and height 4 gets h = (1, 1, 2).
  auto axis_box = [&](double radius, double half_height) {
    std::string axis = prim.get_attribute("axis").get().get<std::string>().value_or("Z");
    gf::Vec3d h(radius, radius, radius);
    h[axis == "X" ? 0 : axis == "Y" ? 1 : 2] = half_height;
    return gf::Range3d(-h, h);
  };
  std::string type = prim.get_type_name();
  if (type == "Cube") {
    double s = number("size") / 2;
    return gf::Range3d(gf::Vec3d(-s, -s, -s), gf::Vec3d(s, s, s));
  }
  if (type == "Sphere") {
    double s = number("radius");
    return gf::Range3d(gf::Vec3d(-s, -s, -s), gf::Vec3d(s, s, s));
  }
  if (type == "Cylinder" || type == "Cone") return axis_box(number("radius"), number("height") / 2);
  // The height leaves out the two end caps, so radius 0.5 and height 1 reach 0.5 + 0.5 = 1 from
  // the centre.
  if (type == "Capsule") return axis_box(number("radius"), number("height") / 2 + number("radius"));
  if (type == "Plane") {
    std::string axis = prim.get_attribute("axis").get().get<std::string>().value_or("Z");
    double w = number("width") / 2, l = number("length") / 2;
    // The plane has zero thickness along its axis. Its range still counts as non-empty, since
    // is_empty needs min to exceed max.
    gf::Vec3d h = axis == "X"   ? gf::Vec3d(0, l, w)
                  : axis == "Y" ? gf::Vec3d(w, 0, l)
                                : gf::Vec3d(w, l, 0);
    return gf::Range3d(-h, h);
  }
  if (prim.is_a("PointBased")) {
    auto points = prim.get_attribute("points").get().get<std::vector<gf::Vec3d>>();
    if (points)
      for (const gf::Vec3d& p : *points) r.union_with(p);
    return r;
  }
  // An extent is accepted only as exactly two points, minimum then maximum.
  if (auto extent = prim.get_attribute("extent").get().get<std::vector<gf::Vec3d>>();
      extent && extent->size() == 2)
    return gf::Range3d((*extent)[0], (*extent)[1]);
  return r;
}

BBoxCache::BBoxCache(std::vector<std::string> purposes, bool) : purposes_(std::move(purposes)) {}

// Unions the aligned boxes of the boundable prims at and below prim, including those inside
// instances. An invisible prim is skipped without pruning the walk, because its descendants
// inherit the invisibility and fail the same test.
gf::Range3d BBoxCache::bound_below(const Prim& prim, const gf::Matrix4d& to_space) {
  gf::Range3d out;
  PrimRange range(prim, traverse_instance_proxies());
  for (const Prim& p : range) {
    if (!p.is_a("Boundable") || p.is_a("PointInstancer")) continue;
    if (compute_visibility(p) == "invisible" || !purpose_counts(purposes_, compute_purpose(p)))
      continue;
    gf::Range3d local = compute_extent(p);
    if (local.is_empty()) continue;
    // Carries local space to world and then to the target space. The aligned box is taken after
    // that, so each extent is widened once, not once per step.
    gf::BBox3d box(local, xforms_.get_local_to_world_transform(p) * to_space);
    out.union_with(box.compute_aligned_range());
  }
  return out;
}

gf::BBox3d BBoxCache::compute_world_bound(const Prim& prim) {
  return gf::BBox3d(bound_below(prim, gf::Matrix4d()));
}

// Measures in the parent's space: multiplying a world matrix by the parent's inverse leaves the
// placement relative to the parent. The parent matrix goes along with the box so that it can still
// be taken to world space.
gf::BBox3d BBoxCache::compute_local_bound(const Prim& prim) {
  gf::Matrix4d parent = xforms_.get_parent_to_world_transform(prim);
  return gf::BBox3d(bound_below(prim, parent.get_inverse()), parent);
}

// Expands indexed values to one element per index: values a, b with indices 1, 0, 1 become b, a,
// b. A primvar without indices, or a value that is not an array, comes back unchanged.
Value Primvar::compute_flattened() const {
  Value v = attr.get();
  if (indices.empty()) return v;
  const TypedData* d = v.typed_data();
  if (!d || !d->is_array) return v;
  TypedData out = *d;
  int n = d->type->components;
  // The data is a flat run of scalars, n per element. The copy in out has the same variant
  // alternative as the source, so std::get cannot miss, and it can be cleared while src is still
  // read from the original.
  std::visit(
      [&](auto& dst) {
        const auto& src = std::get<std::decay_t<decltype(dst)>>(d->data);
        dst.clear();
        for (int i : indices) {
          // With 6 scalars of a three-component type, index 1 needs 2 * 3 = 6 and passes, while
          // index 2 needs 9 and throws.
          if (i < 0 || static_cast<size_t>(i + 1) * n > src.size())
            throw WrongType("primvar index out of range in " + attr.get_path().str());
          for (int c = 0; c < n; ++c) dst.push_back(src[static_cast<size_t>(i) * n + c]);
        }
      },
      out.data);
  return Value::typed(std::move(out));
}

// Accepts the name with or without the "primvars:" prefix. A missing attribute still yields a
// Primvar, whose is_valid is what has_primvar tests.
Primvar get_primvar(const Prim& prim, const std::string& name) {
  std::string full = name.rfind("primvars:", 0) == 0 ? name : "primvars:" + name;
  Primvar pv{prim.get_attribute(full), "constant", {}};
  if (auto i = pv.attr.get_metadata("interpolation").get<std::string>()) pv.interpolation = *i;
  if (auto idx = prim.get_attribute(full + ":indices").get().get<std::vector<int>>())
    pv.indices = *idx;
  return pv;
}

bool has_primvar(const Prim& prim, const std::string& name) {
  return get_primvar(prim, name).is_valid();
}

Primvar create_primvar(const Prim& prim, const std::string& name, const std::string& type_name,
                       const std::string& interpolation) {
  std::string full = name.rfind("primvars:", 0) == 0 ? name : "primvars:" + name;
  Attribute a = prim.create_attribute(full, type_name, false);
  // An empty interpolation is left unauthored, and get_primvar then reports "constant" unless the
  // attribute already has one.
  if (!interpolation.empty()) a.set_metadata("interpolation", Value::token(interpolation));
  return get_primvar(prim, full);
}

// Gives one matrix per entry of protoIndices, in the instancer's space and without the prototype's
// own transform.
std::vector<gf::Matrix4d> compute_instance_transforms(const Prim& instancer) {
  auto indices = instancer.get_attribute("protoIndices")
                     .get()
                     .get<std::vector<int>>()
                     .value_or(std::vector<int>{});
  auto positions = instancer.get_attribute("positions")
                       .get()
                       .get<std::vector<gf::Vec3d>>()
                       .value_or(std::vector<gf::Vec3d>{});
  auto orients = instancer.get_attribute("orientations")
                     .get()
                     .get<std::vector<gf::Quatd>>()
                     .value_or(std::vector<gf::Quatd>{});
  auto scales = instancer.get_attribute("scales").get().get<std::vector<gf::Vec3d>>().value_or(
      std::vector<gf::Vec3d>{});
  std::vector<gf::Matrix4d> out;
  for (size_t i = 0; i < indices.size(); ++i) {
    gf::Matrix4d m;
    // Scale, then rotation, then translation: scale 2 and position (5, 0, 0) take (1, 0, 0) to (7,
    // 0, 0). An array shorter than protoIndices leaves its factor out for the remaining instances.
    if (i < scales.size()) m = m * gf::Matrix4d::from_scale(scales[i]);
    if (i < orients.size()) m = m * gf::Matrix4d::from_rotation(orients[i]);
    if (i < positions.size()) m = m * gf::Matrix4d::from_translate(positions[i]);
    out.push_back(m);
  }
  return out;
}

}  // namespace usd::geom
