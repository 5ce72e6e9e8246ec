/*
 * Turns a USD stage's rigid bodies and joints into a kinematic tree, then uses that tree to
 * classify the asset and to place a tool on an arm. structure() does the groundwork: bodies welded
 * by fixed joints become one group, and a breadth-first walk over the moving joints yields chain
 * ends and a root body. role() reads those results for asset_articulation(), while mount_spec()
 * runs structure() on two stages and prefers an entry from the mount table over the computed
 * flange frame. PoseMatrix values use column vectors with the translation in the last column, so
 * USD matrices are transposed on the way in. The mount table path and the furniture check are
 * process-wide and have to be set before the calls that read them.
 */
#include "robots/structure.h"

#include <Eigen/SVD>
#include <algorithm>
#include <cmath>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "common/regex.h"
#include "common/text.h"
#include "core/engine_constants.h"
#include "import/usd_checks.h"
#include "robots/articulated.h"
#include "robots/calibration.h"
#include "robots/errors.h"
#include "support.h"
#include "usd/geom.h"
#include "usd/layer.h"
#include "usd/physics.h"
#include "usd/prim.h"
#include "usd/stage.h"

namespace yarvel::engine::robots {

namespace core = yarvel::engine::core;

// ---- pose conversions ----

namespace {

constexpr double kPi = 3.14159265358979323846;
double degrees(double r) { return r * 180.0 / kPi; }
double radians(double d) { return d * kPi / 180.0; }

PoseMatrix identity_pose() {
  PoseMatrix m{};
  for (int i = 0; i < 4; ++i) m[i][i] = 1.0;
  return m;
}

// USD matrices act on row vectors, so the transpose moves the translation into the last column.
// The 3x3 block is then replaced by U*V^T from its SVD, the nearest orthonormal matrix, because
// the angle extraction assumes unit axes. A block of diag(2, 2, 2) becomes the identity; the
// translation keeps its value.
PoseMatrix transposed_with_orthonormal_block(const usd::gf::Matrix4d& m) {
  PoseMatrix out{};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) out[i][j] = m(j, i);
  Eigen::Matrix3d block;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) block(i, j) = out[i][j];
  Eigen::JacobiSVD<Eigen::Matrix3d> svd(block, Eigen::ComputeFullU | Eigen::ComputeFullV);
  const Eigen::Matrix3d r = svd.matrixU() * svd.matrixV().transpose();
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) out[i][j] = r(i, j);
  return out;
}

Json rounded3(const std::array<double, 3>& v, int digits) {
  return Json::array({detail::round_to(v[0], digits), detail::round_to(v[1], digits),
                      detail::round_to(v[2], digits)});
}

std::vector<double> numbers_of(const Json& list) {
  std::vector<double> out;
  for (const auto& v : list) out.push_back(detail::to_number(v));
  return out;
}

}  // namespace

PoseMatrix gf_to_np(const usd::gf::Matrix4d& m) { return transposed_with_orthonormal_block(m); }

// The translation is read straight from the USD matrix, while the angles come from the matrix
// after scale has been removed.
PosePair mat_to_pose(const usd::gf::Matrix4d& m) {
  const auto t = m.extract_translation();
  const PoseMatrix p = gf_to_np(m);
  Rotation r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[i][j] = p[i][j];
  return {{t[0], t[1], t[2]}, rot_to_rpy_deg(r)};
}

// Inverts the Rz*Ry*Rx product built by rpy_to_rot(), where r[2][0] equals -sin(pitch). The clamp
// matters because rounding can leave an entry such as 1.0000000002, for which asin would return
// NaN.
std::array<double, 3> rot_to_rpy_deg(const Rotation& r) {
  const double pitch = std::asin(std::max(-1.0, std::min(1.0, -r[2][0])));
  double roll, yaw;
  // Near a pitch of 90 degrees (the limit is about 89.92) roll and yaw turn about the same axis
  // and both atan2 calls would work on values close to zero. Roll is then fixed at 0 and yaw
  // carries the whole turn, so the angles still rebuild the same rotation, though not necessarily
  // the roll and yaw that were put in.
  if (std::abs(r[2][0]) < 0.999999) {
    roll = std::atan2(r[2][1], r[2][2]);
    yaw = std::atan2(r[1][0], r[0][0]);
  } else {
    roll = 0.0;
    yaw = std::atan2(-r[0][1], r[1][1]);
  }
  return {degrees(roll), degrees(pitch), degrees(yaw)};
}

// Angles are in degrees and the product is Rz*Ry*Rx, so roll is applied first, about the fixed x
// axis, then pitch, then yaw. For example (0, 0, 90) turns the x axis onto y. A list of another
// length throws InvalidValue.
Rotation rpy_to_rot(const std::vector<double>& rpy_deg) {
  if (rpy_deg.size() != 3)
    throw InvalidValue("expected 3 angles (roll, pitch, yaw), got " + std::to_string(rpy_deg.size()));
  const double r = radians(rpy_deg[0]), p = radians(rpy_deg[1]), y = radians(rpy_deg[2]);
  const double cr = std::cos(r), sr = std::sin(r), cp = std::cos(p), sp = std::sin(p),
               cy = std::cos(y), sy = std::sin(y);
  const detail::Mat3 rz{{{cy, -sy, 0}, {sy, cy, 0}, {0, 0, 1}}};
  const detail::Mat3 ry{{{cp, 0, sp}, {0, 1, 0}, {-sp, 0, cp}}};
  const detail::Mat3 rx{{{1, 0, 0}, {0, cr, -sr}, {0, sr, cr}}};
  return detail::mul(detail::mul(rz, ry), rx);
}

// An offset with a single number is spread over the three axes, so {0.1} means (0.1, 0.1, 0.1).
// Sizes other than one or three throw, and that includes an empty list, which is why mount_spec()
// substitutes zeros before calling.
PoseMatrix pose_mat(const std::vector<double>& offset, const std::vector<double>& rpy_deg) {
  PoseMatrix m = identity_pose();
  const Rotation r = rpy_to_rot(rpy_deg);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m[i][j] = r[i][j];
  if (offset.size() == 1) {
    for (int i = 0; i < 3; ++i) m[i][3] = offset[0];
  } else if (offset.size() == 3) {
    for (int i = 0; i < 3; ++i) m[i][3] = offset[size_t(i)];
  } else {
    throw InvalidValue("an offset holds three numbers, not " + std::to_string(offset.size()));
  }
  return m;
}

// Takes the rotation block as it stands, without the orthonormal cleanup of gf_to_np(), so the
// input should already be a rigid transform.
PosePair np_to_pose(const PoseMatrix& m) {
  Rotation r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[i][j] = m[i][j];
  return {{m[0][3], m[1][3], m[2][3]}, rot_to_rpy_deg(r)};
}

// With column vectors the right factor is applied first: pose_mul(a, b) gives b's frame expressed
// in the frame a is relative to. Swapping the arguments changes the result. The zero-initialised
// output is required because the loop accumulates into it.
PoseMatrix pose_mul(const PoseMatrix& a, const PoseMatrix& b) {
  PoseMatrix out{};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      for (int k = 0; k < 4; ++k) out[i][j] += a[i][k] * b[k][j];
  return out;
}

// A general 4x4 inverse, so it does not rely on the rotation block being orthonormal. The tiny
// threshold rejects only determinants that are practically zero; a small uniform scale still
// passes.
PoseMatrix pose_inverse(const PoseMatrix& m) {
  Eigen::Matrix4d e;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) e(i, j) = m[i][j];
  if (std::abs(e.determinant()) < 1e-300) throw InvalidValue("Singular matrix");
  const Eigen::Matrix4d inv = e.inverse();
  PoseMatrix out{};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) out[i][j] = inv(i, j);
  return out;
}

// ---- structure ----

namespace {

// Graph node for a joint side that has no rigid body. It cannot collide with a group name, since
// those are absolute prim paths and start with a slash.
const char* kWorld = "<world>";

// Falls back to the pseudo-root when the stage names no default prim, so such a stage is scanned
// from the top.
usd::Prim traversal_root(const usd::Stage& st) {
  const usd::Prim d = st.get_default_prim();
  return d.is_valid() ? d : st.get_pseudo_root();
}

// Instance proxies are included so that bodies and joints inside instanced subtrees are found too.
std::vector<usd::Prim> prims_below(const usd::Prim& root) {
  const usd::PrimRange range(root, usd::traverse_instance_proxies());
  return range.prims();
}

bool is_joint(const usd::Prim& p) { return p.is_a("PhysicsJoint"); }

// Keeps "missing or not readable as bool" apart from an explicit false, because callers need
// different defaults: an unset jointEnabled counts as enabled, an unset excludeFromArticulation as
// not excluded.
std::optional<bool> bool_attribute(const usd::Prim& p, const char* name) {
  const usd::Attribute a = p.get_attribute(name);
  if (!a.is_valid()) return std::nullopt;
  return a.get<bool>();
}

// One usable joint: a and c are the paths of body0 and body1. An empty path means that side is not
// a known rigid body and is treated as the world.
struct JointRecord {
  std::string kind, a, c;
  usd::Prim prim;
};

std::string body_name(const std::string& path) { return detail::last_segment(path); }

}  // namespace

// Looks through the bodies welded to a chain end for a prim whose name matches core::FLANGE_SITES,
// and returns its pose relative to body_path. An earlier pattern wins, then a shorter path, then
// the prim met first. With no match the site is null and the pose is zero, meaning the body's own
// frame.
Json flange_frame(const usd::Stage& st, usd::geom::XformCache& xc, const std::string& body_path,
                  const std::vector<std::string>& group_bodies, const std::vector<std::string>& bodies) {
  const std::set<std::string> body_set(bodies.begin(), bodies.end());
  // rank is the index of the matching pattern, lower being better, and turn is an optional extra
  // rotation that belongs to that pattern.
  struct Candidate {
    size_t rank, length;
    usd::Prim prim;
    std::optional<std::array<double, 3>> turn;
  };
  std::optional<Candidate> best;
  for (const auto& start_path : group_bodies) {
    const usd::Prim start = st.get_prim_at_path(start_path);
    if (!start.is_valid()) continue;
    // Depth-first, the body itself first; other bodies, geometry, non-xformables and
    // collision or visual prims are left out with their subtrees.
    std::vector<usd::Prim> stack{start};
    while (!stack.empty()) {
      const usd::Prim p = stack.back();
      stack.pop_back();
      // The start prim skips the filter because it is itself listed in body_set and would
      // otherwise be rejected along with its whole subtree.
      if (!(p == start)) {
        const std::string name = common::ascii_lower(p.get_name());
        if (body_set.count(p.get_path().get_string()) || p.is_a("Gprim") || !p.is_a("Xformable") ||
            name.find("collision") != std::string::npos || name.find("visual") != std::string::npos)
          continue;
      }
      const std::string name = common::ascii_lower(p.get_name());
      const auto& sites = core::FLANGE_SITES;
      for (size_t rank = 0; rank < sites.size(); ++rank)
        if (common::regex_search(sites[rank].pattern, name)) {
          const size_t length = p.get_path().get_string().size();
          // Strict comparisons leave an equal candidate unused, so the result depends on visiting
          // order, which the reversed push below keeps stable.
          if (!best || rank < best->rank || (rank == best->rank && length < best->length))
            best = Candidate{rank, length, p, sites[rank].rpy_deg};
          // Later patterns could only give this prim a worse rank.
          break;
        }
      // The range yields the whole subtree, so it is narrowed to direct children; pushing deeper
      // prims as well would let them bypass the filter on their parents.
      const auto children = usd::PrimRange(p, usd::traverse_instance_proxies()).prims();
      std::vector<usd::Prim> direct;
      for (const auto& c : children)
        if (c.get_parent() == p) direct.push_back(c);
      // The stack pops from the back, so pushing in reverse visits the children in stage order.
      for (auto it = direct.rbegin(); it != direct.rend(); ++it) stack.push_back(*it);
    }
  }
  Json out = Json::object();
  if (!best) {
    out["site"] = nullptr;
    out["offset"] = Json::array({0.0, 0.0, 0.0});
    out["rpy_deg"] = Json::array({0.0, 0.0, 0.0});
    return out;
  }
  const usd::Prim body = st.get_prim_at_path(body_path);
  // In USD's row-vector order, site-to-world times world-to-body gives the site in the body's
  // frame; gf_to_np() then transposes the product and removes scale.
  PoseMatrix m = gf_to_np(xc.get_local_to_world_transform(best->prim) *
                          xc.get_local_to_world_transform(body).get_inverse());
  // Multiplying on the right turns the frame about the site's own axes and leaves its origin where
  // it is.
  if (best->turn) m = pose_mul(m, pose_mat({0.0, 0.0, 0.0}, {(*best->turn)[0], (*best->turn)[1], (*best->turn)[2]}));
  const PosePair pose = np_to_pose(m);
  out["site"] = best->prim.get_name();
  out["offset"] = rounded3(pose.position, 6);
  out["rpy_deg"] = rounded3(pose.rpy_deg, 4);
  return out;
}

// Works in strict stages: collect bodies, collect usable joints, merge welded bodies, pick a start
// group, walk outwards, then describe the ends. Groups not connected to the start give no leaves,
// yet their bodies and joints still count in s.bodies and s.movable.
Structure structure(const usd::Stage& st) {
  const usd::Prim root = traversal_root(st);
  const std::vector<usd::Prim> prims = prims_below(root);
  // The vector keeps stage order, which later decides the search order for flange sites, while the
  // set gives quick membership tests and drops repeated paths.
  std::vector<std::string> body_order;
  std::set<std::string> bodies;
  for (const auto& p : prims)
    if (p.has_api("PhysicsRigidBodyAPI")) {
      const std::string path = p.get_path().get_string();
      if (bodies.insert(path).second) body_order.push_back(path);
    }
  std::vector<JointRecord> joints;
  for (const auto& p : prims) {
    // Inactive, excluded and disabled joints must go before the graph is built, or they would weld
    // or connect bodies that the articulation leaves apart.
    if (!is_joint(p) || !p.is_active()) continue;
    if (bool_attribute(p, "physics:excludeFromArticulation").value_or(false)) continue;
    const auto enabled = bool_attribute(p, "physics:jointEnabled");
    if (enabled && !*enabled) continue;
    const std::string a = usd::physics::get_joint_body0(p).get_string();
    const std::string c = usd::physics::get_joint_body1(p).get_string();
    std::string kind = "other";
    if (p.is_a("PhysicsFixedJoint")) kind = "fixed";
    else if (p.is_a("PhysicsRevoluteJoint")) kind = "revolute";
    else if (p.is_a("PhysicsPrismaticJoint")) kind = "prismatic";
    // A target that is not a rigid body is blanked. A fixed joint from a plain Xform to a base
    // link therefore reads as a weld to the world.
    joints.push_back({kind, bodies.count(a) ? a : "", bodies.count(c) ? c : "", p});
  }
  // Union-find over body paths, where a path without an entry represents itself.
  std::map<std::string, std::string> parent;
  auto find = [&](std::string x) {
    // The test against x stops on a self-link, which arises when a fixed joint connects two bodies
    // that are already in one group.
    for (auto it = parent.find(x); it != parent.end() && it->second != x; it = parent.find(x)) x = it->second;
    return x;
  };
  // Body1's representative survives each merge. Fixed joints A-B and then B-C give parent[A]=B and
  // parent[B]=C, so find(A) returns C. This loop has to finish before find() results serve as
  // group names, since a later merge would change them.
  for (const auto& j : joints)
    if (j.kind == "fixed" && !j.a.empty() && !j.c.empty()) {
      const std::string rc = find(j.c);
      const std::string ra = find(j.a);
      parent[ra] = rc;
    }
  std::set<std::string> world_fixed;
  // These pointers refer to elements of joints, so that vector must not grow from here on.
  std::vector<const JointRecord*> moving, world_moving;
  for (const auto& j : joints) {
    if (j.kind == "fixed") {
      if (!j.a.empty() && j.c.empty()) world_fixed.insert(find(j.a));
      if (j.a.empty() && !j.c.empty()) world_fixed.insert(find(j.c));
    } else {
      // Everything that is not fixed counts as moving, including the "other" kind.
      moving.push_back(&j);
      if (j.a.empty() || j.c.empty()) world_moving.push_back(&j);
    }
  }
  Structure s;
  s.fixed_base = !world_fixed.empty() || !world_moving.empty();
  // Edges are stored in both directions, so the walk does not depend on which side of a joint was
  // authored as body0.
  std::map<std::string, std::vector<std::pair<std::string, const JointRecord*>>> adj;
  for (const auto* j : moving) {
    const std::string ga = j->a.empty() ? kWorld : find(j->a);
    const std::string gc = j->c.empty() ? kWorld : find(j->c);
    adj[ga].push_back({gc, j});
    adj[gc].push_back({ga, j});
  }
  std::set<std::string> groups;
  for (const auto& b : body_order) groups.insert(find(b));
  // The start is chosen by preference: a group welded to the world, then the world node if a
  // moving joint hangs from it, then a body carrying the articulation root API, then a group that
  // is no moving joint's body1. If the groups form a closed ring with no such candidate, the first
  // group by path is taken.
  std::optional<std::string> start;
  if (!world_fixed.empty()) {
    start = *world_fixed.begin();
  } else if (!world_moving.empty()) {
    start = kWorld;
  } else {
    std::vector<std::string> cands;
    for (const auto& p : prims)
      if (p.has_api("PhysicsArticulationRootAPI") && bodies.count(p.get_path().get_string()))
        cands.push_back(find(p.get_path().get_string()));
    std::set<std::string> kids;
    for (const auto* j : moving)
      if (!j->c.empty()) kids.insert(find(j->c));
    for (const auto& g : groups)
      if (!kids.count(g)) cands.push_back(g);
    if (!cands.empty()) start = cands.front();
    else if (!groups.empty()) start = *groups.begin();
  }
  // into holds the joint through which a group was reached and doubles as the visited set. The
  // start maps to nullptr, which ends the walk back from a leaf, and has no entry in parents.
  std::map<std::string, const JointRecord*> into;
  std::map<std::string, std::vector<std::string>> kids_of;
  std::map<std::string, std::string> parents;
  std::vector<std::string> order;
  if (start) {
    into[*start] = nullptr;
    kids_of[*start] = {};
    order.push_back(*start);
  }
  // order is the breadth-first queue and grows inside the loop, hence the index and the copied
  // name instead of an iterator or reference.
  for (size_t k = 0; k < order.size(); ++k) {
    const std::string n = order[k];
    auto it = adj.find(n);
    if (it == adj.end()) continue;
    for (const auto& [other, j] : it->second) {
      // A group already reached keeps its first joint. Joints that close a loop are skipped, which
      // leaves a spanning tree.
      if (into.count(other)) continue;
      into[other] = j;
      parents[other] = n;
      kids_of[n].push_back(other);
      kids_of[other] = {};
      order.push_back(other);
    }
  }
  // Gives the body in group g that the inbound joint attaches to. The start group has no inbound
  // joint, so its representative is returned, or an empty string for the world node.
  auto entry_body = [&](const std::string& g) -> std::string {
    const JointRecord* j = into.count(g) ? into.at(g) : nullptr;
    if (!j) return bodies.count(g) ? g : "";
    return (!j->c.empty() && find(j->c) == g) ? j->c : j->a;
  };
  std::shared_ptr<usd::Stage> stage_ref = root.get_stage();
  usd::geom::XformCache xc;
  // Leaves come out in breadth-first order, so chains with fewer joints come first. A start group
  // without moving joints is itself a leaf with zero joints.
  for (const auto& g : order) {
    if (g == kWorld || !kids_of[g].empty()) continue;
    std::vector<const JointRecord*> path_joints;
    std::vector<std::string> path_nodes;
    std::string n = g;
    while (into.count(n) && into.at(n)) {
      path_joints.push_back(into.at(n));
      n = parents.at(n);
      path_nodes.push_back(n);
    }
    // Only ancestors are checked. A wrist that splits into two fingers makes both finger leaves
    // non-serial, since the wrist group has two children.
    bool serial = true;
    for (const auto& x : path_nodes)
      if (kids_of.count(x) && kids_of.at(x).size() >= 2) serial = false;
    const std::string fb = entry_body(g);
    if (fb.empty()) continue;
    // The whole welded group is searched, so a flange link fixed to the last moving link is still
    // found, with its pose given relative to fb.
    std::vector<std::string> group_bodies;
    for (const auto& b : body_order)
      if (find(b) == g) group_bodies.push_back(b);
    Leaf leaf;
    leaf.group = g;
    leaf.link = body_name(fb);
    leaf.path = fb;
    leaf.joints = int(path_joints.size());
    leaf.revolute = int(std::count_if(path_joints.begin(), path_joints.end(),
                                      [](const JointRecord* j) { return j->kind == "revolute"; }));
    leaf.serial = serial;
    leaf.frame = flange_frame(st, xc, fb, group_bodies, body_order);
    s.leaves.push_back(std::move(leaf));
  }
  std::string rb;
  if (start && *start != kWorld) {
    rb = entry_body(*start);
  } else if (start) {
    // With the world as start, the root body is the one held by the first joint that moves against
    // the world, body1 being preferred.
    const JointRecord* j = world_moving.front();
    rb = !j->c.empty() ? j->c : j->a;
  }
  if (!rb.empty()) {
    s.root_body = body_name(rb);
    // Measured relative to the traversal root, so that prim's own placement in the stage cancels
    // out. root_pose stays unset when there is no root body.
    s.root_pose = gf_to_np(xc.get_local_to_world_transform(st.get_prim_at_path(rb)) *
                           xc.get_local_to_world_transform(root).get_inverse());
  }
  s.bodies = int(bodies.size());
  s.movable = int(moving.size());
  return s;
}

// ---- roles ----

namespace {

std::string file_stem(const std::string& path) {
  return std::filesystem::path(path).stem().string();
}

Json dictionary_json(const usd::Value* value);

}  // namespace

// Decides between end effector and arm. When neither fits, no "role" key is written and the
// caller's generic "robot" remains.
Json role(const usd::Stage& st, const std::string& path, const std::string& title, int driven) {
  const usd::Prim root = traversal_root(st);
  const Json meta = dictionary_json(st.get_root_layer()->get_metadata("customLayerData"));
  const Json sr = meta.contains("SimReady_Metadata") && meta.at("SimReady_Metadata").is_object()
                      ? meta.at("SimReady_Metadata")
                      : Json::object();
  const std::string category =
      common::ascii_lower(sr.contains("category") && sr.at("category").is_string() ? sr.at("category").get<std::string>() : "");
  std::string robot_type;
  const usd::Attribute rt = root.get_attribute("isaac:robotType");
  // Requires an authored value, so a schema fallback does not count as a statement about the
  // asset.
  if (rt.is_valid() && rt.has_authored_value())
    if (auto v = rt.get<std::string>()) robot_type = common::ascii_lower(*v);
  const Structure s = structure(st);
  std::string asset_name = meta.contains("asset_name") && meta.at("asset_name").is_string()
                               ? meta.at("asset_name").get<std::string>()
                               : "";
  // The possible name sources are joined, lower-cased and given underscores for dashes, so
  // "Robot-Hand" is searched as "robot_hand".
  std::string text = common::ascii_lower(title + " " + asset_name + " " + root.get_name() + " " + file_stem(path) + " " + category);
  std::replace(text.begin(), text.end(), '-', '_');
  // Largest extent of the asset: authored metadata first, then the computed world bound. The value
  // 1.0 remains if that bound is empty. An empty extents list throws, which asset_articulation()
  // reports as role_error.
  double size = 1.0;
  if (sr.contains("asset_extents") && !sr.at("asset_extents").is_null()) {
    const auto ext = numbers_of(sr.at("asset_extents"));
    if (ext.empty()) throw InvalidValue("max() arg is an empty sequence");
    size = *std::max_element(ext.begin(), ext.end());
  } else {
    usd::geom::BBoxCache cache;
    const auto bb = cache.compute_world_bound(root).compute_aligned_range();
    if (!bb.is_empty()) size = bb.size().maxCoeff();
  }
  const bool authored_ee = robot_type == "end effector" || robot_type == "end_effector" ||
                           robot_type == "gripper" || category == "gripper" || category == "end_effector" ||
                           category == "hand" || category == "tool";
  // A name alone is weak evidence, so the asset must also be smaller than EE_MAX_SIZE and have 1
  // to 12 driven joints.
  const bool named_ee = std::any_of(core::EE_WORDS.begin(), core::EE_WORDS.end(),
                                    [&](std::string_view w) { return text.find(w) != std::string::npos; }) &&
                        size < core::EE_MAX_SIZE && driven >= 1 && driven <= 12;
  std::vector<const Leaf*> arm_leaves;
  for (const auto& l : s.leaves)
    if (l.joints >= core::ARM_MIN_JOINTS) arm_leaves.push_back(&l);
  Json out = Json::object();
  out["size"] = size;
  out["fixed_base"] = s.fixed_base;
  out["root_body"] = s.root_body ? Json(*s.root_body) : Json(nullptr);
  // An authored statement wins even if long chains exist, whereas the name-based guess gives way
  // once one chain has ARM_MIN_JOINTS joints. An arm with "gripper" in its title is thus not taken
  // for a tool on that word alone.
  if (authored_ee || (named_ee && arm_leaves.empty())) {
    const auto prims = prims_below(root);
    const auto driven_paths = import::driven_joint_paths(prims);
    std::vector<std::string> fingers, joint_names;
    for (const auto& p : prims) {
      if (driven_paths.count(p.get_path())) fingers.push_back(p.get_name());
      if (is_joint(p)) joint_names.push_back(p.get_name());
    }
    const PosePair pose = np_to_pose(s.root_pose.value_or(identity_pose()));
    // Hand calibration is tried only if no gripper calibration matches, so the output holds at
    // most one of the two.
    const Json* cal = gripper_calibration(path, joint_names);
    if (cal) {
      out["gripper"] = gripper_public(*cal);
      const Json& act = detail::list_or_empty(*cal, "actuated");
      std::vector<std::string> named;
      for (const auto& a : act)
        if (a.is_string() && std::find(joint_names.begin(), joint_names.end(), a.get<std::string>()) != joint_names.end())
          named.push_back(a.get<std::string>());
      // Calibrated actuated joints replace the driven ones, but only names present on the stage
      // count. If none of them is found, the list of driven joints stays.
      if (!named.empty()) fingers = named;
    } else if (const Json* hcal = hand_calibration(path, joint_names)) {
      out["hand"] = hand_public(*hcal);
    }
    out["role"] = "end_effector";
    out["finger_joints"] = Json(fingers);
    Json frame = Json::object();
    frame["body"] = s.root_body ? Json(*s.root_body) : Json(nullptr);
    frame["offset"] = rounded3(pose.position, 6);
    frame["rpy_deg"] = rounded3(pose.rpy_deg, 4);
    frame["authored"] = false;
    out["mount_frame"] = frame;
    out["role_source"] = authored_ee ? "authored" : "name + size + finger joints";
  } else if (s.fixed_base && !arm_leaves.empty()) {
    out["role"] = "arm";
    // Several long chains make the asset non-serial even if each chain is serial. flange_link is
    // the first in breadth-first order, hence a chain with the fewest joints among them.
    out["serial"] = arm_leaves.size() == 1 ? arm_leaves.front()->serial : false;
    out["flange_link"] = arm_leaves.front()->link;
    Json flanges = Json::array();
    for (const Leaf* l : arm_leaves) {
      Json f = Json::object();
      f["link"] = l->link;
      f["site"] = l->frame.at("site");
      f["offset"] = l->frame.at("offset");
      f["rpy_deg"] = l->frame.at("rpy_deg");
      f["joints"] = l->joints;
      flanges.push_back(f);
    }
    out["flanges"] = flanges;
  }
  return out;
}

// Returned by reference so that other code can install the check. It starts out empty, and the
// caller tests it before use.
std::function<bool(const usd::Stage&, const usd::Prim&, int)>& furniture_mechanism_check() {
  static std::function<bool(const usd::Stage&, const usd::Prim&, int)> check;
  return check;
}

// Scans below the default prim only; a stage without one is reported as "rigid" with zero joints.
Json asset_articulation(const usd::Stage& st, const std::string& path, const std::string& title) {
  const usd::Prim root = st.get_default_prim();
  const std::vector<usd::Prim> prims = root.is_valid() ? prims_below(root) : std::vector<usd::Prim>{};
  const int driven = int(import::driven_joint_paths(prims).size());
  int joints = 0;
  bool art = false;
  for (const auto& p : prims) {
    if (p.has_api("PhysicsArticulationRootAPI")) art = true;
    // excludeFromArticulation is not consulted here, so a loop-closing joint counts although
    // structure() drops it. This number can therefore exceed Structure::movable.
    if (is_joint(p) && !p.is_a("PhysicsFixedJoint")) {
      const auto enabled = bool_attribute(p, "physics:jointEnabled");
      if (!(enabled && !*enabled)) ++joints;
    }
  }
  const bool controllable = art && driven > 0;
  Json out = Json::object();
  out["articulated"] = joints > 0;
  out["controllable"] = controllable;
  out["joints"] = joints;
  out["driven"] = driven;
  out["role"] = controllable ? "robot" : (joints > 0 ? "articulated_object" : "rigid");
  if (controllable) {
    try {
      // role() returns its keys as one object, so an exception leaves none of them behind: the
      // role stays "robot" and role_error holds the text, for example "ValueError: max() arg is an
      // empty sequence".
      const Json classified = role(st, path, title, driven);
      for (const auto& [k, v] : classified.items()) out[k] = v;
    } catch (const std::exception& e) {
      out["role_error"] = std::string(dynamic_cast<const InvalidValue*>(&e) ? "ValueError" : "RuntimeError") +
                          ": " + e.what();
    }
  }
  // Read after the merge on purpose. Assets already classified as "arm" or "end_effector" never
  // reach the furniture check.
  const std::string r = out["role"].get<std::string>();
  const auto& check = furniture_mechanism_check();
  if ((r == "robot" || r == "articulated_object") && check && check(st, root, driven)) {
    out["role"] = "interactive_prop";
    out["controllable"] = false;
  }
  return out;
}

// Accepts a plain path string or an object with "path" and an optional "title"; an object without
// "path" throws MissingKey.
Json articulation_info(const Json& arg) {
  std::string title, path;
  if (arg.is_object()) {
    if (!arg.contains("path")) throw MissingKey("path");
    path = arg.at("path").get<std::string>();
    if (arg.contains("title") && arg.at("title").is_string()) title = arg.at("title").get<std::string>();
  } else {
    path = arg.get<std::string>();
  }
  const auto stage = import::open_usd_checked(path, false);
  // Has to run before the classification, which reads joints and drives as they stand at that
  // moment.
  if (const auto& activate = asset_steps().activate_robot_physics) activate(*stage);
  return asset_articulation(*stage, path, title);
}

// ---- mounts ----

namespace {

std::string& mounts_path() {
  static std::string path;
  return path;
}

// The order of the tests settles the JSON type, since one value may be readable as several types.
// A bool is accepted first only if the value reads neither as string nor as double. Dictionaries
// recurse, and unsupported types become null.
Json value_json(const usd::Value& value) {
  if (const usd::Dictionary* d = value.dictionary()) {
    Json out = Json::object();
    for (const auto& [k, v] : *d) out[k] = value_json(v);
    return out;
  }
  if (value.is_empty()) return nullptr;
  if (auto b = value.get<bool>(); b && value.get<std::string>() == std::nullopt && !value.get<double>()) return *b;
  if (auto t = value.get<std::string>()) return *t;
  if (auto v = value.get<std::vector<double>>()) return Json(*v);
  if (auto x = value.get<double>()) return *x;
  if (auto b = value.get<bool>()) return *b;
  return nullptr;
}

// The result is an object in every case, so callers can use contains() without checking for null
// or for a non-dictionary value.
Json dictionary_json(const usd::Value* value) {
  if (!value) return Json::object();
  Json out = value_json(*value);
  return out.is_object() ? out : Json::object();
}

PoseMatrix pose_or_identity(const std::optional<PoseMatrix>& m) { return m.value_or(identity_pose()); }

std::optional<std::string> text_key(const Json& arg, const std::string& key) {
  if (!arg.contains(key) || !arg.at(key).is_string()) return std::nullopt;
  return arg.at(key).get<std::string>();
}

}  // namespace

void set_mounts_json(const std::string& path) { mounts_path() = path; }

// Reads the file on each call, so edits take effect at the next lookup. A file that cannot be
// opened or parsed counts as an empty table and leads mount_spec() to the generic placement, but
// valid JSON whose top level is not an object throws WrongType.
Json known_mounts() {
  std::ifstream in(mounts_path(), std::ios::binary);
  if (!in) return Json::array();
  std::stringstream text;
  text << in.rdbuf();
  Json decoded;
  try {
    decoded = Json::parse(text.str());
  } catch (const Json::parse_error&) {
    return Json::array();
  }
  if (!decoded.is_object()) throw WrongType("the mount table's top level must be an object");
  const Json& pairs = detail::list_or_empty(decoded, "pairs");
  // Copied because the reference may point into decoded, which ends with this function.
  return Json(pairs);
}

// Two full passes, exact names first and wildcards second. With the entries "x*" and then "xa", an
// arm key "xa" picks the second one although the first would match as well. Returns null when
// nothing fits.
Json mount_pair(const std::vector<std::optional<std::string>>& arm_keys,
                const std::vector<std::optional<std::string>>& tool_keys) {
  std::vector<std::string> arms, tools;
  // Empty keys are dropped because field() returns an empty string for a missing name, and the two
  // would compare equal in the exact pass.
  for (const auto& k : arm_keys)
    if (k && !k->empty()) arms.push_back(*k);
  for (const auto& k : tool_keys)
    if (k && !k->empty()) tools.push_back(*k);
  const Json table = known_mounts();
  auto field = [](const Json& pair, const char* key) {
    if (!pair.is_object()) throw WrongType("a mount pair must be an object");
    return pair.contains(key) && pair.at(key).is_string() ? pair.at(key).get<std::string>() : std::string();
  };
  for (const auto& pair : table) {
    const std::string a = field(pair, "arm"), e = field(pair, "end_effector");
    if (std::find(arms.begin(), arms.end(), a) != arms.end() &&
        std::find(tools.begin(), tools.end(), e) != tools.end())
      return pair;
  }
  for (const auto& pair : table) {
    const std::string a = field(pair, "arm"), e = field(pair, "end_effector");
    if (a.empty() || e.empty()) continue;
    const bool arm_ok = std::any_of(arms.begin(), arms.end(), [&](const std::string& n) { return wildcard_match(a, n); });
    const bool tool_ok = std::any_of(tools.begin(), tools.end(), [&](const std::string& n) { return wildcard_match(e, n); });
    if (arm_ok && tool_ok) return pair;
  }
  return nullptr;
}

// Both prims are looked up by name, not by path, over the whole stage; with duplicate names the
// first in traversal order is used. If either is missing the result is nullopt.
std::optional<PoseMatrix> frame_in_body(const usd::Stage& stage, const std::string& body,
                                        const std::string& link) {
  std::optional<usd::Prim> body_prim, link_prim;
  for (const auto& p : prims_below(stage.get_pseudo_root())) {
    if (!body_prim && p.get_name() == body) body_prim = p;
    if (!link_prim && p.get_name() == link) link_prim = p;
  }
  if (!body_prim || !link_prim) return std::nullopt;
  usd::geom::XformCache xc;
  return gf_to_np(xc.get_local_to_world_transform(*link_prim) *
                  xc.get_local_to_world_transform(*body_prim).get_inverse());
}

// Computes where the tool goes relative to a link of the arm. A matching table entry is used if
// its frames can be resolved; otherwise the tool's root body is aligned with the chain end's
// flange frame and marked unverified.
Json mount_spec(const Json& arg) {
  if (!arg.is_object() || !arg.contains("arm")) throw MissingKey("arm");
  if (!arg.contains("tool")) throw MissingKey("tool");
  const std::string arm_path = arg.at("arm").get<std::string>(), tool_path = arg.at("tool").get<std::string>();
  const auto arm_stage = usd::Stage::open(arm_path);
  const auto tool_stage = usd::Stage::open(tool_path);
  const Structure a = structure(*arm_stage);
  const Structure t = structure(*tool_stage);
  // The filter and order are the same as for the "flanges" list in role(). If no chain is long
  // enough, every chain end is accepted.
  std::vector<const Leaf*> ends;
  for (const auto& l : a.leaves)
    if (l.joints >= core::ARM_MIN_JOINTS) ends.push_back(&l);
  if (ends.empty())
    for (const auto& l : a.leaves) ends.push_back(&l);
  if (ends.empty()) throw InvalidValue("the arm has no chain end to mount a tool on");
  const long long n = detail::find_value(arg, "flange") ? detail::to_integer(arg.at("flange")) : 0;
  // Indexes past the end are clamped to the last entry and negative ones count from the back. With
  // two entries, 5 gives 1 and -1 gives 1, while -3 becomes -1 and throws. The same index picks
  // the chain end and the link prefix, so both lists need matching order.
  auto pick = [&](long long count) -> size_t {
    long long i = std::min(n, count - 1);
    if (i < 0) i += count;
    if (i < 0) throw InvalidValue("list index out of range");
    return size_t(i);
  };
  const Leaf& end = *ends.at(pick((long long)ends.size()));
  // Unset ids, titles and prim names remain as empty optionals here, and mount_pair() discards
  // them.
  auto keys = [&](const std::string& which, const usd::Stage& stage) {
    std::vector<std::optional<std::string>> out{text_key(arg, which + "_id"), text_key(arg, which + "_title"),
                                                file_stem(arg.at(which).get<std::string>())};
    const usd::Prim d = stage.get_default_prim();
    out.push_back(d.is_valid() ? std::optional<std::string>(d.get_name()) : std::nullopt);
    return out;
  };
  const Json pair = mount_pair(keys("arm", *arm_stage), keys("tool", *tool_stage));
  auto publish = [](Json& out, const PosePair& pose) {
    out["offset"] = rounded3(pose.position, 6);
    out["rpy_deg"] = rounded3(pose.rpy_deg, 4);
  };
  if (!pair.is_null()) {
    const Json& prefixes_json = detail::list_or_empty(pair, "link_prefixes");
    // Without prefixes in the entry a single empty one is used, so pick() has an element to
    // choose.
    const std::vector<std::string> prefixes =
        prefixes_json.empty() ? std::vector<std::string>{""} : [&] {
          std::vector<std::string> p;
          for (const auto& x : prefixes_json) p.push_back(x.is_string() ? x.get<std::string>() : x.dump());
          return p;
        }();
    const std::string prefix = prefixes.at(pick((long long)prefixes.size()));
    const Json* body_field = detail::find_value(pair, "body");
    const std::string body = prefix + (body_field && body_field->is_string() && !body_field->get<std::string>().empty()
                                           ? body_field->get<std::string>()
                                           : end.link);
    const Json* link_field = detail::find_value(pair, "link");
    const std::string frame = link_field && link_field->is_string() && !link_field->get<std::string>().empty()
                                  ? prefix + link_field->get<std::string>()
                                  : body;
    // Equal names need no stage lookup and give the identity. For different names a missing prim
    // leaves f empty, and control falls through to the generic placement below.
    const std::optional<PoseMatrix> f =
        frame == body ? std::optional<PoseMatrix>(identity_pose()) : frame_in_body(*arm_stage, body, frame);
    if (f) {
      const Json& offset = detail::list_or_empty(pair, "offset");
      const Json& rpy = detail::list_or_empty(pair, "rpy_deg");
      // The entry's offset and angles are applied on the right, so they are measured along the
      // axes of the named frame and not those of the body.
      const PoseMatrix m = pose_mul(*f, pose_mat(offset.empty() ? std::vector<double>{0, 0, 0} : numbers_of(offset),
                                                 rpy.empty() ? std::vector<double>{0, 0, 0} : numbers_of(rpy)));
      Json out = Json::object();
      out["link"] = body;
      out["site"] = frame;
      publish(out, np_to_pose(m));
      out["source"] = pair.contains("source") ? pair.at("source") : Json("mounts.json");
      const Json* verified = detail::find_value(pair, "verified");
      // Accepts a boolean or something convertible to a number, where non-zero means true. A
      // missing or null field gives false.
      out["verified"] = verified && verified->is_boolean() ? verified->get<bool>() : bool(verified && !verified->is_null() && detail::to_number(*verified) != 0.0);
      return out;
    }
  }
  // These numbers were already rounded by flange_frame(), to 6 digits for the offset and 4 for the
  // angles, so the result carries that rounding.
  const PoseMatrix m = pose_mat(numbers_of(end.frame.at("offset")), numbers_of(end.frame.at("rpy_deg")));
  const PoseMatrix root = pose_or_identity(t.root_pose);
  Json out = Json::object();
  out["link"] = end.link;
  out["site"] = end.frame.at("site");
  // Undoing the root body's pose inside the tool asset puts that body, not the asset's origin, on
  // the flange. With no rotations, a flange at z = 0.1 and a root body at z = 0.02 place the tool
  // at z = 0.08.
  publish(out, np_to_pose(pose_mul(m, pose_inverse(root))));
  out["verified"] = false;
  const Json& site = end.frame.at("site");
  // The link name stands in when no named site was found.
  out["source"] = "generic: tool root aligned with the flange frame (" +
                  (site.is_string() && !site.get<std::string>().empty() ? site.get<std::string>() : end.link) + ")";
  return out;
}

}  // namespace yarvel::engine::robots
