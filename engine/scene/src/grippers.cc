/*
 * Answers two geometric questions about robot hands: whether a box-shaped pad lies on the visible
 * surface of a finger, and where on an arm a tool should be attached. The pad test gathers the
 * visible mesh triangles of a body in that body's frame and measures the distance from sample
 * points to them. The attachment search walks the USD prims below a group of bodies, ranks them by
 * name and expresses the best one relative to a given body. The rank found by the name matcher is
 * also the index into FLANGE_SITES, so the two must stay in the same order.
 */
#include "scene/grippers.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <numbers>
#include <set>

#include "rirura/geometry/mesh.h"
#include "scene/errors.h"
#include "usd/prim.h"
#include "usd/stage.h"

namespace yarvel::engine::scene {

namespace {

using V3 = Eigen::Vector3d;

// The closest point of triangle abc to p (Ericson, Real-Time Collision Detection 5.1.5).
V3 closest_on_triangle(const V3& p, const V3& a, const V3& b, const V3& c) {
  const V3 ab = b - a, ac = c - a, ap = p - a;
  const double d1 = ab.dot(ap), d2 = ac.dot(ap);
  if (d1 <= 0 && d2 <= 0) return a;
  const V3 bp = p - b;
  const double d3 = ab.dot(bp), d4 = ac.dot(bp);
  if (d3 >= 0 && d4 <= d3) return b;
  // vc, vb and va are unnormalised weights of corners c, b and a; one that is not positive puts
  // the projection of p on or beyond the opposite edge. With a=(0,0,0), b=(1,0,0), c=(0,1,0) and
  // p=(0.5,-1,0), d1=0.5, d3=-0.5 and vc=-1, so the answer is a + ab * 0.5 = (0.5,0,0).
  const double vc = d1 * d4 - d3 * d2;
  if (vc <= 0 && d1 >= 0 && d3 <= 0) return a + ab * (d1 / (d1 - d3));
  const V3 cp = p - c;
  const double d5 = ab.dot(cp), d6 = ac.dot(cp);
  if (d6 >= 0 && d5 <= d6) return c;
  const double vb = d5 * d2 - d1 * d6;
  if (vb <= 0 && d2 >= 0 && d6 <= 0) return a + ac * (d2 / (d2 - d6));
  const double va = d3 * d6 - d5 * d4;
  if (va <= 0 && (d4 - d3) >= 0 && (d5 - d6) >= 0) return b + (c - b) * ((d4 - d3) / ((d4 - d3) + (d5 - d6)));
  const double denom = 1.0 / (va + vb + vc);
  return a + ab * (vb * denom) + ac * (vc * denom);
}

// The mesh vertices of shape `si` in its body's frame.
std::optional<std::vector<V3>> finger_vertices(const rirura::ModelBuilder& b, int si) {
  // A shape whose source is not a mesh gives no value. Vertices are scaled first, then rotated,
  // then shifted; Eigen's quaternion constructor takes w first, unlike the x, y, z, w storage of
  // the transform.
  const auto mesh = std::dynamic_pointer_cast<const rirura::Mesh>(b.shape_source.at(size_t(si)));
  if (!mesh) return std::nullopt;
  const auto& sc = b.shape_scale[size_t(si)];
  const auto& tf = b.shape_transform[size_t(si)];
  const Eigen::Quaterniond q(tf.q.w, tf.q.x, tf.q.y, tf.q.z);
  std::vector<V3> out;
  for (const auto& v : mesh->vertices())
    out.push_back(q * V3(v[0] * sc[0], v[1] * sc[1], v[2] * sc[2]) + V3(tf.p[0], tf.p[1], tf.p[2]));
  return out;
}

std::string lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // plain char can produce for non-ASCII bytes.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// `word` at the end of the name, at its start or after an underscore.
bool ends_with_word(const std::string& s, const std::string& word) {
  return ends_with(s, word) && (s.size() == word.size() || s[s.size() - word.size() - 1] == '_');
}

// The rank of the first site pattern the lower-cased name matches.
std::optional<size_t> site_rank(const std::string& name) {
  // The first match wins, so order decides: "arm_link8" is 1, "toolflange" is 4, and
  // "flange_mount" is 5 because "flange" is tested before "mount". The numbers must match the
  // positions in FLANGE_SITES.
  if (ends_with(name, "tool0")) return 0;
  if (ends_with_word(name, "link8")) return 1;
  if (ends_with_word(name, "flange")) return 2;
  if (ends_with_word(name, "ee_link")) return 3;
  for (const char* w : {"ee", "eef", "end_effector", "tool_flange", "toolflange"})
    if (ends_with_word(name, w)) return 4;
  if (name.find("flange") != std::string::npos) return 5;
  if (name.find("attach") != std::string::npos) return 6;
  if (name.find("mount") != std::string::npos) return 7;
  return std::nullopt;
}

Eigen::Matrix3d rpy_matrix(const std::array<double, 3>& rpy_deg) {
  const double k = std::numbers::pi / 180.0;
  return (Eigen::AngleAxisd(rpy_deg[2] * k, V3::UnitZ()) * Eigen::AngleAxisd(rpy_deg[1] * k, V3::UnitY()) *
          Eigen::AngleAxisd(rpy_deg[0] * k, V3::UnitX()))
      .toRotationMatrix();
}

double rounded(double v, int places) {
  const double scale = std::pow(10.0, places);
  // Adding 0.0 turns a negative zero into a plain one: -0.0000001 at 6 places rounds to -0.0 and
  // is returned as 0.0.
  return std::round(v * scale) / scale + 0.0;
}

}  // namespace

// The optional angles are an extra turn in the site's own frame. For 90, 0, 90 the result's z axis
// lies along the site's x axis, its x along y and its y along z. The patterns document what
// site_rank tests by hand.
const std::array<FlangeSite, 8> FLANGE_SITES = {{{"tool0$", std::nullopt},
                                                 {"(^|_)link8$", std::nullopt},
                                                 {"(^|_)flange$", std::array<double, 3>{90.0, 0.0, 90.0}},
                                                 {"(^|_)ee_link$", std::array<double, 3>{90.0, 0.0, 90.0}},
                                                 {"(^|_)(ee|eef|end_effector|tool_?flange)$", std::nullopt},
                                                 {"flange", std::nullopt},
                                                 {"attach", std::nullopt},
                                                 {"mount", std::nullopt}}};

bool _pad_follows_visual(const rirura::ModelBuilder& b, int body, const std::array<double, 3>& center,
                         const std::array<double, 3>& half, const std::array<double, 3>& inward) {
  std::vector<std::array<V3, 3>> tris;
  for (int s = 0; s < b.shape_count(); ++s) {
    if (b.shape_body[size_t(s)] != body ||
        !(b.shape_flags[size_t(s)] & rirura::to_int(rirura::ShapeFlags::VISIBLE)))
      continue;
    const auto v = finger_vertices(b, s);
    const auto mesh = std::dynamic_pointer_cast<const rirura::Mesh>(b.shape_source[size_t(s)]);
    if (!v || !mesh) continue;
    const auto& f = mesh->indices();
    if (f.empty() || f.size() % 3) throw InvalidValue("a visible finger mesh has no triangle indices");
    for (size_t t = 0; t < f.size(); t += 3)
      tris.push_back({(*v).at(size_t(f[t])), (*v).at(size_t(f[t + 1])), (*v).at(size_t(f[t + 2]))});
  }
  if (tris.empty()) return false;
  // The face axis is the largest component of inward, the lower index winning ties. For inward
  // (0,1,0) it is 1, leaving axes 0 and 2 to span the face.
  int a = 0;
  for (int i = 1; i < 3; ++i)
    if (std::abs(inward[size_t(i)]) > std::abs(inward[size_t(a)])) a = i;
  int others[2], n = 0;
  for (int i = 0; i < 3; ++i)
    if (i != a) others[n++] = i;
  for (double su : {-1.0, 0.0, 1.0})
    for (double sv : {-1.0, 0.0, 1.0}) {
      // Nine samples cover the inward face: its centre, corners and edge midpoints. One sample
      // farther than FINGER_PAD_THICKNESS from the nearest triangle rejects the pad.
      V3 o(center[0], center[1], center[2]);
      o += V3(inward[0], inward[1], inward[2]) * half[size_t(a)];
      o[others[0]] += half[size_t(others[0])] * su;
      o[others[1]] += half[size_t(others[1])] * sv;
      double d = std::numeric_limits<double>::infinity();
      for (const auto& t : tris) d = std::min(d, (closest_on_triangle(o, t[0], t[1], t[2]) - o).norm());
      if (d > FINGER_PAD_THICKNESS) return false;
    }
  return true;
}

nlohmann::ordered_json _flange_frame(const usd::Stage& st, usd::geom::XformCache& xc,
                                     const std::string& body_path,
                                     const std::vector<std::string>& group_bodies,
                                     const std::vector<std::string>& bodies) {
  using Json = nlohmann::ordered_json;
  const usd::gf::Matrix4d body_xf = xc.get_local_to_world_transform(st.get_prim_at_path(body_path));
  const std::set<std::string> others(bodies.begin(), bodies.end());
  struct Candidate {
    size_t rank, length;
    usd::Prim prim;
  };
  std::optional<Candidate> best;
  for (const std::string& gb : group_bodies) {
    const usd::Prim root = st.get_prim_at_path(gb);
    if (!root.is_valid()) throw InvalidValue("no prim at " + gb);
    // Walk by hand so that a pruned prim hides its whole subtree.
    std::vector<usd::Prim> stack{root};
    while (!stack.empty()) {
      const usd::Prim p = stack.back();
      stack.pop_back();
      const std::string name = lower(p.get_name());
      // The starting body is exempt from pruning, since it is normally in the list of bodies
      // itself, and its own name may match. Below it, other bodies, geometry and collision or
      // visual branches are cut off with their descendants.
      if (!(p == root)) {
        const bool prune = others.count(p.get_path().get_string()) || p.is_a("Gprim") || !p.is_a("Xformable") ||
                           name.find("collision") != std::string::npos || name.find("visual") != std::string::npos;
        if (prune) continue;
      }
      if (const auto rank = site_rank(name)) {
        const size_t length = p.get_path().get_string().size();
        // A lower rank wins, then the shorter path; on a full tie the prim visited first stays.
        // Children are pushed in reverse so that they are visited in stage order.
        if (!best || *rank < best->rank || (*rank == best->rank && length < best->length))
          best = Candidate{*rank, length, p};
      }
      auto children = p.get_all_children();
      for (auto it = children.rbegin(); it != children.rend(); ++it)
        if (it->is_active()) stack.push_back(*it);
    }
  }
  Json out;
  if (!best) {
    out["site"] = nullptr;
    out["offset"] = {0.0, 0.0, 0.0};
    out["rpy_deg"] = {0.0, 0.0, 0.0};
    return out;
  }
  // Row-vector USD matrices: site-in-body = site_to_world * inverse(body_to_world).
  const usd::gf::Matrix4d rel = xc.get_local_to_world_transform(best->prim) * body_xf.get_inverse();
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) m(r, c) = rel(c, r);
  // U times V transposed is the orthogonal matrix nearest to the 3x3 block, which removes scale
  // before angles are extracted.
  Eigen::JacobiSVD<Eigen::Matrix3d> svd(m.topLeftCorner<3, 3>(), Eigen::ComputeFullU | Eigen::ComputeFullV);
  Eigen::Matrix3d rot = svd.matrixU() * svd.matrixV().transpose();
  if (const auto& extra = FLANGE_SITES[best->rank].rpy_deg) rot = rot * rpy_matrix(*extra);
  // The angles follow yaw * pitch * roll, the order rpy_matrix composes, where the entry at (2,0)
  // is -sin(pitch). The clamp keeps asin from returning NaN when rounding pushes that entry
  // slightly past 1.
  const double pitch = std::asin(std::clamp(-rot(2, 0), -1.0, 1.0));
  const double roll = std::atan2(rot(2, 1), rot(2, 2)), yaw = std::atan2(rot(1, 0), rot(0, 0));
  const double k = 180.0 / std::numbers::pi;
  out["site"] = best->prim.get_name();
  out["offset"] = {rounded(m(0, 3), 6), rounded(m(1, 3), 6), rounded(m(2, 3), 6)};
  out["rpy_deg"] = {rounded(roll * k, 4), rounded(pitch * k, 4), rounded(yaw * k, 4)};
  return out;
}

}  // namespace yarvel::engine::scene
