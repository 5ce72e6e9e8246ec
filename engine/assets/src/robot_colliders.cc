/*
 * Gives a robot in a ModelBuilder usable collision shapes and tunes its masses and contact
 * parameters. The functions share the builder, whose shape and body arrays are indexed in
 * parallel; s0 and b0 are the first shape and body to treat, and new shapes go at the end.
 * hull_robot_colliders builds or simplifies the robot's own colliders, while
 * robot_object_colliders adds hulls to links whose visuals those colliders cover poorly, so it
 * needs some colliders to exist already. The contact functions take lists of shape indices and
 * only lower values.
 */
#include "assets/robot_colliders.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <set>

#include "assets/constants.h"
#include "assets/errors.h"
#include "assets/hulls.h"
#include "robots/fingers.h"
#include "robots/joints.h"
#include "core/engine_constants.h"
#include "rirura/geometry/convex_hull.h"
#include "rirura/geometry/mesh.h"
#include "rirura/sim/articulation.h"
#include "ruzu/device.h"
#include "scene/hulls.h"
#include "scene/shape_bounds.h"

namespace yarvel::engine::assets {

using rirura::GeoType;
using rirura::ShapeFlags;
using scene::HULL_MAX_VERTS;
using scene::HULL_MIN_THICKNESS;
using scene::Points;

namespace {

bool flag(const rirura::ModelBuilder& b, int s, ShapeFlags f) {
  return rirura::has_flag(b.shape_flags[size_t(s)], f);
}
bool is_mesh_type(const rirura::ModelBuilder& b, int s) {
  const auto t = static_cast<GeoType>(b.shape_type[size_t(s)]);
  return t == GeoType::MESH || t == GeoType::CONVEX_MESH;
}
// Null when the shape has no source or its source is not a Mesh, so callers test the result before
// using it.
const rirura::Mesh* mesh_of(const rirura::ModelBuilder& b, int s) {
  return dynamic_cast<const rirura::Mesh*>(b.shape_source[size_t(s)].get());
}

// Narrows the vertices to float and flattens the triangles to three indices each. Inertia is
// switched off whatever the caller's options say.
std::shared_ptr<rirura::Mesh> mesh_from(const std::vector<rz::vec3d>& vertices,
                                        const std::vector<rz::vec3i>& triangles,
                                        rirura::MeshOptions options) {
  std::vector<rz::vec3f> v;
  v.reserve(vertices.size());
  for (const auto& p : vertices) v.emplace_back(float(p[0]), float(p[1]), float(p[2]));
  std::vector<int32_t> idx;
  idx.reserve(triangles.size() * 3);
  for (const auto& t : triangles)
    for (unsigned k = 0; k < 3; ++k) idx.push_back(t[k]);
  options.compute_inertia = false;
  return std::make_shared<rirura::Mesh>(std::move(v), std::move(idx), std::move(options));
}

// The extents of at least three points along their principal axes (thin SVD about the mean).
Eigen::Vector3d principal_extents(const Points& p) {
  // Centring makes the right singular vectors the principal axes of the cloud. Projected on them,
  // a flat sheet has a third extent near 0 however it is tilted, which an axis-aligned box would
  // miss.
  const Points c = p.rowwise() - p.colwise().mean();
  Eigen::JacobiSVD<Eigen::MatrixXd> svd(c, Eigen::ComputeThinV);
  const Eigen::MatrixXd proj = c * svd.matrixV();
  Eigen::Vector3d out = Eigen::Vector3d::Zero();
  for (Eigen::Index i = 0; i < std::min<Eigen::Index>(proj.cols(), 3); ++i)
    out[i] = proj.col(i).maxCoeff() - proj.col(i).minCoeff();
  return out;
}

// Zero density keeps an added collider from adding mass to its body; the other settings come from
// the builder's defaults.
rirura::ShapeConfig massless_hidden(const rirura::ModelBuilder& b, int collision_group) {
  rirura::ShapeConfig cfg = b.default_shape_cfg;
  cfg.density = 0.0;
  cfg.is_visible = false;
  cfg.collision_group = collision_group;
  return cfg;
}

// Pass 1: colliders from the visible meshes of a robot that has none.
void visual_colliders(rirura::ModelBuilder& b, int s0) {
  // Fixed before anything is added, so the loop below does not take the new colliders for visuals.
  const int end = b.shape_count();
  if (s0 >= end) return;
  // A single colliding shape from s0 on is enough to leave the robot as it is.
  for (int s = s0; s < end; ++s)
    if (flag(b, s, ShapeFlags::COLLIDE_SHAPES)) return;
  // Maps a body to the set of bodies of its robot. The members share one set, so robot_bodies_of
  // runs once per robot rather than once per shape.
  std::map<int, std::shared_ptr<const std::set<int>>> trees;
  for (int i = s0; i < end; ++i) {
    const int body = b.shape_body[size_t(i)];
    if (body < 0 || !flag(b, i, ShapeFlags::VISIBLE) || !is_mesh_type(b, i)) continue;
    const auto src = b.shape_source[size_t(i)];
    const auto* mesh = dynamic_cast<const rirura::Mesh*>(src.get());
    if (!src) continue;
    const rirura::ShapeConfig cfg = massless_hidden(b, b.shape_collision_group[size_t(i)]);
    // Stays unset for a nearly convex mesh, whose source geometry is then reused directly.
    // Otherwise it holds the convex pieces the mesh is split into.
    std::optional<HullList> pieces;
    if (!mesh || !scene::_nearly_convex(*mesh)) {
      std::vector<rz::vec3d> v;
      std::vector<int64_t> counts, flat;
      if (mesh) {
        for (const auto& p : mesh->vertices()) v.emplace_back(p[0], p[1], p[2]);
        flat.assign(mesh->indices().begin(), mesh->indices().end());
        counts.assign(flat.size() / 3, 3);
      }
      pieces = decompose_whole_mesh(v, counts, flat, 16, HULL_MAX_VERTS);
      if (!pieces || pieces->empty())
        throw InvalidAsset("Cannot generate collision geometry following " + b.shape_label[size_t(i)]);
    }
    // Copied by value, because adding shapes can reallocate the builder's arrays. The pieces are
    // cut from unscaled vertices, so they take the same transform and scale as the visual.
    const rz::transformf xform = b.shape_transform[size_t(i)];
    const rz::vec3f scale = b.shape_scale[size_t(i)];
    const std::string label = b.shape_label[size_t(i)] + "_yarvel_collision";
    std::vector<int> added;
    auto add = [&](std::shared_ptr<rirura::GeometrySource> geometry, const std::string& text) {
      rirura::ShapeOptions options;
      options.xform = xform;
      options.cfg = cfg;
      options.label = text;
      added.push_back(b.add_shape_mesh(body, std::move(geometry), scale, options));
    };
    if (!pieces) {
      add(src, label);
    } else {
      for (size_t k = 0; k < pieces->size(); ++k)
        add(mesh_from((*pieces)[k].vertices, (*pieces)[k].triangles, {}),
            label + "_piece" + std::to_string(k));
    }
    if (!trees.count(body)) {
      auto tree = std::make_shared<const std::set<int>>(robots::robot_bodies_of(b, body));
      for (int member : *tree) trees[member] = tree;
    }
    const std::set<int>& tree = *trees.at(body);
    // Stops the robot from colliding with itself. Looking only at lower indices registers a pair
    // once: with new shapes 7 and 8, the pair (7, 8) is added when n is 8. Pieces of one link are
    // paired off too.
    for (int n : added)
      for (int j = 0; j < n; ++j)
        if (tree.count(b.shape_body[size_t(j)]) && flag(b, j, ShapeFlags::COLLIDE_SHAPES))
          b.add_shape_collision_filter_pair(j, n);
  }
}

// Pass 4: colliders thinner than HULL_MIN_THICKNESS become closed hulls that thick.
void thicken_colliders(rirura::ModelBuilder& b, int s0) {
  for (int i = s0; i < b.shape_count(); ++i) {
    if (!flag(b, i, ShapeFlags::COLLIDE_SHAPES)) continue;
    const auto* mesh = mesh_of(b, i);
    if (!b.shape_source[size_t(i)] || !is_mesh_type(b, i) || !mesh) continue;
    const rz::vec3f scale = b.shape_scale[size_t(i)];
    const Points p = scene::mesh_points(*mesh, Eigen::Vector3d(scale[0], scale[1], scale[2]));
    // principal_extents needs at least three points.
    if (p.rows() < 3) continue;
    const Eigen::Vector3d extents = principal_extents(p);
    // Skips colliders that are thick enough, and those whose points all coincide, which have no
    // extent to build on.
    if (extents.minCoeff() >= HULL_MIN_THICKNESS || extents.maxCoeff() <= 0.0) continue;
    const Eigen::Vector3d safe = scene::effective_scale(scale);
    // The points already include the shape's scale and shape_scale is left unchanged, so hull_mesh
    // is given the scale as well.
    b.shape_source[size_t(i)] = scene::hull_mesh(scene::_thick_hull(p), safe, HULL_MAX_VERTS);
    b.shape_type[size_t(i)] = rirura::to_int(GeoType::CONVEX_MESH);
  }
}

}  // namespace

// The order matters. Colliders made from visuals come first so that the later steps see them;
// big_link_piece_hulls then gets the mesh colliders, and the hidden ones it does not report back
// are replaced by convex hulls. Thickening runs last because it has to check the resulting hulls
// too.
void hull_robot_colliders(rirura::ModelBuilder& b, int s0) {
  visual_colliders(b, s0);
  std::vector<int> meshes;
  for (int s = s0; s < b.shape_count(); ++s)
    if (static_cast<GeoType>(b.shape_type[size_t(s)]) == GeoType::MESH &&
        flag(b, s, ShapeFlags::COLLIDE_SHAPES))
      meshes.push_back(s);
  const std::vector<int> handled_list = big_link_piece_hulls(b, meshes);
  const std::set<int> handled(handled_list.begin(), handled_list.end());
  std::vector<int> hidden;
  // Scans again up to the current shape count, so shapes added by the previous step are
  // considered. Visible colliders are left out and keep their mesh.
  for (int s = s0; s < b.shape_count(); ++s)
    if (static_cast<GeoType>(b.shape_type[size_t(s)]) == GeoType::MESH &&
        flag(b, s, ShapeFlags::COLLIDE_SHAPES) && !flag(b, s, ShapeFlags::VISIBLE) && !handled.count(s))
      hidden.push_back(s);
  if (!hidden.empty()) b.approximate_meshes("convex_hull", hidden, true);
  thicken_colliders(b, s0);
}

// Raises masses and inertias that are too small for the solver to divide by, keeping the stored
// inverses in step. The two are tested separately, so a body with enough mass can still have its
// inertia raised.
void fill_massless(rirura::ModelBuilder& b, int b0) {
  for (int i = std::max(b0, 0); i < b.body_count(); ++i) {
    if (double(b.body_mass[size_t(i)]) < ROBOT_BODY_MASS_MIN) {
      b.body_mass[size_t(i)] = float(ROBOT_BODY_MASS_MIN);
      b.body_inv_mass[size_t(i)] = float(1.0 / ROBOT_BODY_MASS_MIN);
    }
    Eigen::Matrix3d m;
    const rz::mat33f& inertia = b.body_inertia[size_t(i)];
    for (unsigned r = 0; r < 3; ++r)
      for (unsigned c = 0; c < 3; ++c) m(r, c) = inertia(r, c);
    // The eigenvalue solver reads one triangle of the matrix, so averaging with the transpose lets
    // both halves count.
    const Eigen::Matrix3d sym = 0.5 * (m + m.transpose());
    const double lowest = Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(sym, Eigen::EigenvaluesOnly)
                              .eigenvalues()
                              .minCoeff();
    if (!(lowest < ROBOT_BODY_INERTIA_MIN)) continue;
    // Adding a multiple of the identity raises all eigenvalues by that amount and keeps the
    // principal axes: a lowest value of 0 becomes ROBOT_BODY_INERTIA_MIN.
    const Eigen::Matrix3d raised = m + ROBOT_BODY_INERTIA_MIN * Eigen::Matrix3d::Identity();
    rz::mat33f out, inv;
    for (unsigned r = 0; r < 3; ++r)
      for (unsigned c = 0; c < 3; ++c) out(r, c) = float(raised(r, c));
    b.body_inertia[size_t(i)] = out;
    if (raised.determinant() == 0.0) throw InvalidAsset("Singular matrix");
    const Eigen::Matrix3d inverse = raised.inverse();
    for (unsigned r = 0; r < 3; ++r)
      for (unsigned c = 0; c < 3; ++c) inv(r, c) = float(inverse(r, c));
    b.body_inv_inertia[size_t(i)] = inv;
  }
}

namespace {

// Support directions spiralling over the unit sphere in equal steps of z.
const std::vector<rz::vec3f>& hull_dirs() {
  static const std::vector<rz::vec3f> dirs = [] {
    std::vector<rz::vec3f> out;
    for (int i = 0; i < ROBOT_HULL_DIRS; ++i) {
      // The half step keeps z off the poles, where r would be 0. With 4 directions z would be
      // 0.75, 0.25, -0.25 and -0.75.
      const double k = i + 0.5;
      const double z = 1.0 - 2.0 * k / ROBOT_HULL_DIRS;
      const double r = std::sqrt(1.0 - z * z);
      const double phi = std::numbers::pi * 3.23606797749979 * k;
      out.emplace_back(float(r * std::cos(phi)), float(r * std::sin(phi)), float(z));
    }
    return out;
  }();
  return dirs;
}

std::map<int, scene::Bounds> as_map(const std::vector<std::pair<int, scene::Bounds>>& v) {
  return std::map<int, scene::Bounds>(v.begin(), v.end());
}

}  // namespace

// Adds at most one hidden convex hull per link, built from visible meshes that do not collide, and
// returns the new shape indices. Links are skipped when they are small, reach near the ground, are
// already well covered, or leave too few points. The result is empty when there are no bodies from
// b0 on or none of them has a collider.
std::vector<int> robot_object_colliders(rirura::ModelBuilder& b, int b0, int s0) {
  std::vector<int> hulls;
  if (b.body_count() <= b0) return hulls;
  std::vector<int> colliding;
  for (int s = std::max(s0, 0); s < b.shape_count(); ++s)
    if (b.shape_body[size_t(s)] >= b0 && flag(b, s, ShapeFlags::COLLIDE_SHAPES)) colliding.push_back(s);
  if (colliding.empty()) return hulls;

  // World poses by body index. They come from forward kinematics on a temporary CPU model at the
  // builder's joint positions; the block frees that model before the builder is changed.
  std::vector<scene::Pose> poses;
  {
    const rirura::Model model = b.finalize(&rz::get_device("cpu"), rirura::FinalizeOptions{});
    rirura::State state = model.state();
    rirura::eval_fk(model, model.joint_q, model.joint_qd, state);
    for (const auto& t : state.body_q.numpy()) poses.push_back(scene::pose_of(t));
  }
  // With the body at the identity pose (unit quaternion, w last), the bounds come out in the
  // body's own frame, which the coverage test needs.
  const std::vector<scene::Pose> identity(poses.size(), scene::Pose{0, 0, 0, 0, 0, 0, 1});
  const std::map<int, scene::Bounds> world = as_map(scene::_builder_aabbs(b, colliding, poses));
  if (world.empty()) throw InvalidAsset("min() arg is an empty sequence");
  // The ground is taken from the robot itself: the lowest point of its collider boxes plus a
  // clearance, not z = 0.
  double ground = std::numeric_limits<double>::infinity();
  for (const auto& [s, box] : world) ground = std::min(ground, box.first.z());
  ground += ROBOT_HULL_CLEARANCE;
  const int group = b.shape_collision_group[size_t(colliding.front())];

  const int body_end = b.body_count();
  for (int bi = b0; bi < body_end; ++bi) {
    std::vector<int> link, visuals;
    for (int s = std::max(s0, 0); s < b.shape_count(); ++s)
      if (b.shape_body[size_t(s)] == bi) link.push_back(s);
    for (int s : link)
      if (flag(b, s, ShapeFlags::VISIBLE) && !flag(b, s, ShapeFlags::COLLIDE_SHAPES) && is_mesh_type(b, s) &&
          mesh_of(b, s))
        visuals.push_back(s);
    if (visuals.empty()) continue;
    std::vector<Points> parts;
    Eigen::Index rows = 0;
    for (int s : visuals) {
      const rz::vec3f sc = b.shape_scale[size_t(s)];
      const Points v = scene::mesh_points(*mesh_of(b, s), Eigen::Vector3d(sc[0], sc[1], sc[2]));
      const rz::transformf& tf = b.shape_transform[size_t(s)];
      // Moves the scaled vertices from the shape's frame to the body's, so that several visuals of
      // a link can be merged into one cloud.
      parts.push_back(scene::_quat_rotate(scene::quat_of(tf), v).rowwise() +
                      Eigen::RowVector3d(tf.p[0], tf.p[1], tf.p[2]));
      rows += parts.back().rows();
    }
    Points pts(rows, 3);
    Eigen::Index at = 0;
    for (const Points& part : parts) {
      pts.middleRows(at, part.rows()) = part;
      at += part.rows();
    }
    const Eigen::RowVector3d lo = pts.colwise().minCoeff(), hi = pts.colwise().maxCoeff();
    if ((hi - lo).maxCoeff() < ROBOT_HULL_MIN_SIZE) continue;
    std::vector<int> bounded;
    bool reaches_ground = false;
    for (int s : link)
      if (auto it = world.find(s); it != world.end()) {
        bounded.push_back(s);
        if (it->second.first.z() < ground) reaches_ground = true;
      }
    // A link whose own collider comes this low is left alone, so its ground contact does not
    // change.
    if (reaches_ground) continue;
    if (!bounded.empty()) {
      // Starting from an inverted box lets the first real box set all the limits.
      Eigen::Vector3d clo = Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity()), chi = -clo;
      for (const auto& [s, box] : scene::_builder_aabbs(b, bounded, identity)) {
        clo = clo.cwiseMin(box.first);
        chi = chi.cwiseMax(box.second);
      }
      // Compares volumes of axis-aligned boxes in the body frame. A visual box of 0.2 x 0.1 x 0.1
      // whose colliders span half its length and all of the rest gives 0.001 / 0.002 = 0.5.
      // Clamping each overlap at 0 stops two negative ones from multiplying to a positive volume,
      // and the 1e-6 floor avoids dividing by zero for a flat visual.
      double covered = 1.0, whole = 1.0;
      for (int k = 0; k < 3; ++k) {
        covered *= std::max(std::min(hi[k], chi[k]) - std::max(lo[k], clo[k]), 0.0);
        whole *= std::max(hi[k] - lo[k], 1e-6);
      }
      if (covered / whole >= ROBOT_HULL_COVERAGE) continue;
    }
    const scene::Pose& x = poses.at(size_t(bi));
    const scene::Quat xq{x[3], x[4], x[5], x[6]};
    std::vector<Eigen::Vector3d> above;
    for (Eigen::Index r = 0; r < pts.rows(); ++r) {
      const Eigen::Vector3d p = pts.row(r).transpose();
      // Only the world height is needed, so x and y of the pose are ignored. Points above a plane
      // have a convex hull above it as well, so trimming here keeps the new hull off the ground at
      // this pose.
      if (scene::_quat_rotate(xq, p).z() + x[2] > ground) above.push_back(p);
    }
    // A solid hull needs at least four points.
    if (above.size() < 4) continue;
    std::vector<std::array<double, 3>> support;
    // Keeps the farthest point along each direction, which bounds the hull's size by the number of
    // directions however dense the visual is. On a tie the earlier point wins.
    for (const auto& d : hull_dirs()) {
      size_t best = 0;
      float best_value = -std::numeric_limits<float>::infinity();
      for (size_t j = 0; j < above.size(); ++j) {
        const float value = d[0] * float(above[j][0]) + d[1] * float(above[j][1]) + d[2] * float(above[j][2]);
        if (value > best_value) {
          best_value = value;
          best = j;
        }
      }
      support.push_back({above[best][0], above[best][1], above[best][2]});
    }
    // Neighbouring directions often pick the same point, and unique removes only adjacent equals,
    // hence the sort. A cube given by its eight corners keeps at most eight points.
    std::sort(support.begin(), support.end());
    support.erase(std::unique(support.begin(), support.end()), support.end());
    if (support.size() < 4) continue;
    rirura::ConvexHull hull;
    try {
      std::vector<rz::vec3f> sf;
      for (const auto& p : support) sf.emplace_back(float(p[0]), float(p[1]), float(p[2]));
      hull = rirura::remesh_convex_hull(sf, 0);
    } catch (const std::exception&) {
      continue;  // flat or degenerate support points: no hull for this link
    }
    rirura::MeshOptions mesh_options;
    mesh_options.compute_inertia = false;
    auto mesh = std::make_shared<rirura::Mesh>(hull.vertices, hull.indices, mesh_options);
    rirura::ShapeOptions options;
    options.cfg = massless_hidden(b, group);
    options.label = b.shape_label[size_t(visuals.front())] + "_yarvel_hull";
    // No transform is passed because the hull's vertices are already in the body frame.
    const int h = b.add_shape_convex_hull(bi, mesh, std::nullopt, options);
    // Filters the hull against the robot's original colliders and the hulls added before it, so it
    // does not collide with other links. It joins the list only afterwards, which keeps it from
    // being paired with itself.
    for (const std::vector<int>* list : {&colliding, &hulls})
      for (int o : *list)
        if (b.shape_body[size_t(o)] != bi) b.add_shape_collision_filter_pair(o, h);
    hulls.push_back(h);
  }
  return hulls;
}

// A body index below 0 means the shape is attached to the world. Clearing just the two collision
// bits keeps its other flags, such as visibility.
void drop_static_robot_shapes(rirura::ModelBuilder& b, int s0) {
  const int32_t clear = rirura::to_int(ShapeFlags::COLLIDE_SHAPES) | rirura::to_int(ShapeFlags::COLLIDE_PARTICLES);
  for (int s = std::max(s0, 0); s < b.shape_count(); ++s)
    if (b.shape_body[size_t(s)] < 0) b.shape_flags[size_t(s)] &= ~clear;
}

// Caps contact stiffness, damping and friction for robots under 5.0 total mass, since an explicit
// step can become unstable when these are large for the mass they act on. Heavier robots are left
// unchanged. Shape indices must be valid, as at() throws otherwise.
void light_robot_contacts(rirura::ModelBuilder& b, int b0, const std::vector<int>& shapes) {
  double mass = 0.0;
  for (int i = std::max(b0, 0); i < b.body_count(); ++i) mass += b.body_mass[size_t(i)];
  if (!(mass < 5.0)) return;
  const double dt = core::FRAME_DT / core::SUB;
  // The floors on total and link mass keep a massless robot or link from getting caps of 0, which
  // would switch its contacts off.
  const double total = std::max(mass, 0.05);
  for (int s : shapes) {
    const int body = b.shape_body.at(size_t(s));
    // A shape attached to the world has no body mass to use, so the robot's total stands in.
    double m = body >= 0 ? double(b.body_mass.at(size_t(body))) : mass;
    m = std::max(m, 0.001);
    auto& ke = b.shape_material_ke.at(size_t(s));
    auto& kd = b.shape_material_kd.at(size_t(s));
    auto& kf = b.shape_material_kf.at(size_t(s));
    // The smallest of three values wins, so nothing is raised. If dt were 0.001, a link of mass
    // 0.05 on a robot of mass 1 would get ke at most min(10000, 5000) = 5000, kd at most min(100,
    // 25) = 25 and kf at most min(200, 25) = 25.
    ke = float(std::min({double(ke), 10000.0 * total, 0.1 * m / (dt * dt)}));
    kd = float(std::min({double(kd), 100.0 * total, 0.5 * m / dt}));
    kf = float(std::min({double(kf), 200.0 * total, 0.5 * m / dt}));
  }
}

// Lowers friction stiffness to FS_ROBOT_KF where it is higher, whatever the robot's mass; ke and
// kd are not touched.
void featherstone_robot_friction(rirura::ModelBuilder& b, const std::vector<int>& shapes) {
  for (int s : shapes) {
    auto& kf = b.shape_material_kf.at(size_t(s));
    kf = float(std::min(double(kf), FS_ROBOT_KF));
  }
}

}  // namespace yarvel::engine::assets
