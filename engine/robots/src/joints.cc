#include "robots/joints.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/constants.h"
#include "rirura/geometry/mesh.h"
#include "rirura/sim/articulation.h"
#include "robots/errors.h"
#include "ruzu/runtime.h"
#include "support.h"

namespace yarvel::engine::robots {

namespace core = yarvel::engine::core;
using detail::Mat3;
using detail::Vec3;
using rirura::ModelBuilder;

namespace {

bool single_coordinate(const ModelBuilder& b, int j) {
  const int t = b.joint_type.at(j);
  return t == int(rirura::JointType::REVOLUTE) || t == int(rirura::JointType::PRISMATIC);
}

}  // namespace

void clamp_into_limits(ModelBuilder& b, int j0) {
  for (int j = std::max(j0, 0); j < b.joint_count(); ++j) {
    if (!single_coordinate(b, j)) continue;
    const int q = b.joint_q_start.at(j), d = b.joint_qd_start.at(j);
    const double lo = b.joint_limit_lower.at(d), hi = b.joint_limit_upper.at(d);
    if (lo < hi && std::abs(lo) < 1e6 && std::abs(hi) < 1e6)
      b.joint_q.at(q) = float(std::min(std::max(double(b.joint_q.at(q)), lo), hi));
  }
}

void set_joint_pos(ModelBuilder& b, int j0, const Json& pos) {
  if (pos.is_null() || pos.empty()) return;
  if (!pos.is_object()) throw WrongType("joint_pos must map joint names to positions");
  for (int j = std::max(j0, 0); j < b.joint_count(); ++j) {
    const std::string name =
        size_t(j) < b.joint_label.size() ? detail::last_segment(b.joint_label[j]) : std::string();
    auto it = pos.find(name);
    if (it == pos.end() || !single_coordinate(b, j)) continue;
    const int q = b.joint_q_start.at(j), d = b.joint_qd_start.at(j);
    const double lo = b.joint_limit_lower.at(d), hi = b.joint_limit_upper.at(d);
    const double v = detail::to_number(*it);
    b.joint_q.at(q) = float(lo < hi ? std::min(std::max(v, lo), hi) : v);
  }
}

void preserve_locked_ranges(ModelBuilder& b, int j0) {
  for (int j = std::max(j0, 0); j < b.joint_count(); ++j) {
    if (!single_coordinate(b, j)) continue;
    const int d = b.joint_qd_start.at(j);
    const double lo = b.joint_limit_lower.at(d), hi = b.joint_limit_upper.at(d);
    if (lo == hi && std::isfinite(lo)) {
      const double eps = std::max(std::abs(lo) * 1e-7, 1e-7);
      b.joint_limit_lower.at(d) = float(lo - eps);
      b.joint_limit_upper.at(d) = float(lo + eps);
      b.joint_q.at(b.joint_q_start.at(j)) = float(lo);
    }
  }
}

Bounds builder_aabbs(const ModelBuilder& b, const std::vector<int>& shapes,
                     const std::vector<rz::transformf>* body_q) {
  Bounds out;
  for (int s : shapes) {
    const int type = b.shape_type.at(s);
    if (type == int(rirura::GeoType::NONE) || type == int(rirura::GeoType::HFIELD)) continue;
    const auto& xf = b.shape_transform.at(s);
    const Vec3 scale = detail::vec(b.shape_scale.at(s));
    if (type == int(rirura::GeoType::PLANE)) {
      const double z = xf.p[2];
      out[s] = {Vec3{-1000, -1000, z - 0.01}, Vec3{1000, 1000, z}};
      continue;
    }
    std::vector<Vec3> points;
    auto corners = [&](double x, double y, double z) {
      for (double sx : {-1.0, 1.0})
        for (double sy : {-1.0, 1.0})
          for (double sz : {-1.0, 1.0}) points.push_back({sx * x, sy * y, sz * z});
    };
    if (type == int(rirura::GeoType::MESH) || type == int(rirura::GeoType::CONVEX_MESH)) {
      const auto* mesh = dynamic_cast<const rirura::Mesh*>(b.shape_source.at(s).get());
      if (!mesh) continue;
      for (const auto& v : mesh->vertices())
        points.push_back({v[0] * scale[0], v[1] * scale[1], v[2] * scale[2]});
    } else if (type == int(rirura::GeoType::BOX)) {
      corners(scale[0], scale[1], scale[2]);
    } else if (type == int(rirura::GeoType::CAPSULE)) {
      corners(scale[0], scale[0], scale[1] + scale[0]);
    } else if (type == int(rirura::GeoType::CYLINDER) || type == int(rirura::GeoType::CONE)) {
      corners(scale[0], scale[0], scale[1]);
    } else if (type == int(rirura::GeoType::ELLIPSOID)) {
      const double r = std::max({scale[0], scale[1], scale[2]});
      corners(r, r, r);
    } else {
      corners(scale[0], scale[0], scale[0]);
    }
    if (points.empty()) continue;
    const Mat3 rs = detail::quat_to_mat(xf.q);
    for (auto& p : points) p = detail::add(detail::mul(rs, p), detail::vec(xf.p));
    const int body = b.shape_body.at(s);
    if (body >= 0) {
      const rz::transformf& pose = body_q ? body_q->at(size_t(body)) : b.body_q.at(body);
      const Mat3 rb = detail::quat_to_mat(pose.q);
      for (auto& p : points) p = detail::add(detail::mul(rb, p), detail::vec(pose.p));
    }
    Vec3 lo = points[0], hi = points[0];
    for (const auto& p : points)
      for (int i = 0; i < 3; ++i) lo[i] = std::min(lo[i], p[i]), hi[i] = std::max(hi[i], p[i]);
    out[s] = {lo, hi};
  }
  return out;
}

double lowest_collision_z(const ModelBuilder& b) {
  std::vector<int> shapes, colliders;
  for (int i = 0; i < b.shape_count(); ++i) {
    shapes.push_back(i);
    if (b.shape_flags[i] & int(rirura::ShapeFlags::COLLIDE_SHAPES)) colliders.push_back(i);
  }
  const std::vector<int>& measured = colliders.empty() ? shapes : colliders;
  std::optional<std::vector<rz::transformf>> poses;
  if (b.body_count() > 0) {
    ModelBuilder copy = b;
    const rz::Device& device = rz::get_device(core::DEV);
    rirura::Model model = copy.finalize(&device);
    rirura::State state = model.state();
    rirura::eval_fk(model, model.joint_q, model.joint_qd, state);
    poses = state.body_q.numpy();
  }
  const Bounds boxes = builder_aabbs(b, measured, poses ? &*poses : nullptr);
  if (boxes.empty()) return 0.0;
  double z = std::numeric_limits<double>::infinity();
  for (const auto& [s, box] : boxes) z = std::min(z, box.first[2]);
  return z;
}

std::map<int, double> subtree_mass(const ModelBuilder& b, int b0, int b1) {
  std::map<int, IndexList> children;
  for (int j = 0; j < b.joint_count(); ++j) {
    const int c = b.joint_child[j], p = b.joint_parent[j];
    if (b0 <= c && c < b1 && b0 <= p && p < b1) children[p].push_back(c);
  }
  std::map<int, double> memo;
  IndexSet active;
  std::function<double(int)> carried = [&](int i) -> double {
    auto it = memo.find(i);
    if (it != memo.end()) return it->second;
    if (!active.insert(i).second)
      throw InvalidValue("the joints of bodies " + std::to_string(b0) + ".." + std::to_string(b1 - 1) +
                         " form a loop through body " + std::to_string(i));
    double m = b.body_mass.at(i);
    for (int c : children[i]) m += carried(c);
    active.erase(i);
    return memo[i] = m;
  };
  std::map<int, double> out;
  for (int i = b0; i < b1; ++i) out[i] = carried(i);
  return out;
}

std::vector<Wheel> wheels(const ModelBuilder& b, int j0, int, int s0, int) {
  const int rev = int(rirura::JointType::REVOLUTE);
  std::vector<Wheel> out;
  for (int j = std::max(j0, 0); j < b.joint_count(); ++j) {
    if (b.joint_type[j] != rev) continue;
    const int d = b.joint_qd_start[j];
    if (std::abs(b.joint_limit_lower.at(d)) < 1000.0 && std::abs(b.joint_limit_upper.at(d)) < 1000.0)
      continue;
    const int c = b.joint_child[j];
    double r = 0.0;
    for (int s = std::max(s0, 0); s < b.shape_count(); ++s) {
      const int t = b.shape_type[s];
      if (b.shape_body[s] == c && (b.shape_flags[s] & int(rirura::ShapeFlags::COLLIDE_SHAPES)) &&
          (t == int(rirura::GeoType::CYLINDER) || t == int(rirura::GeoType::SPHERE) ||
           t == int(rirura::GeoType::CAPSULE)))
        r = std::max(r, double(b.shape_scale[s][0]));
    }
    if (r <= 0) continue;
    const int p = b.joint_parent[j];
    std::optional<int> steer;
    for (int k = std::max(j0, 0); k < b.joint_count(); ++k)
      if (b.joint_child[k] == p && b.joint_type[k] == rev &&
          std::abs(b.joint_axis.at(b.joint_qd_start[k])[2]) > 0.9)
        steer = k;
    out.push_back({j, c, steer, r});
  }
  return out;
}

std::map<int, IndexList> joint_kids(const ModelBuilder& b) {
  std::map<int, IndexList> kids;
  for (int j = 0; j < b.joint_count(); ++j) kids[b.joint_parent[j]].push_back(b.joint_child[j]);
  return kids;
}

namespace {

double dof_inertia_guarded(const ModelBuilder& b, int j, int d, const std::map<int, IndexList>& kids,
                           IndexSet& open_joints) {
  if (!open_joints.insert(j).second) return 0.0;  // a mimic cycle counts once
  const int root = b.joint_child.at(j);
  IndexList subtree;
  IndexSet seen;
  IndexList stack{root};
  while (!stack.empty()) {
    const int n = stack.back();
    stack.pop_back();
    subtree.push_back(n);
    if (!seen.insert(n).second) continue;  // a cycle of child links is walked once
    auto it = kids.find(n);
    if (it != kids.end())
      for (int c : it->second)
        if (c >= 0) stack.push_back(c);
  }
  const double arm = b.joint_armature.at(d);
  double inertia = arm;
  if (b.joint_type.at(j) == int(rirura::JointType::PRISMATIC)) {
    for (int n : subtree) inertia += b.body_mass.at(n);
  } else {
    const auto& root_pose = b.body_q.at(root);
    const Mat3 r0 = detail::quat_to_mat(root_pose.q);
    const Vec3 p0 = detail::vec(root_pose.p);
    const auto& xc = b.joint_X_c.at(j);
    const Mat3 xr = detail::quat_to_mat(xc.q);
    Vec3 a = detail::mul(r0, detail::mul(xr, detail::vec(b.joint_axis.at(d))));
    const double norm = std::max(std::sqrt(detail::dot(a, a)), 1e-9);
    for (auto& c : a) c /= norm;
    const Vec3 anchor = detail::add(p0, detail::mul(r0, detail::vec(xc.p)));
    for (int n : subtree) {
      const auto& pose = b.body_q.at(n);
      const Mat3 rn = detail::quat_to_mat(pose.q);
      Mat3 in{};
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) in[r][c] = b.body_inertia.at(n)[r][c];
      const Mat3 iw = detail::mul(detail::mul(rn, in), detail::transpose(rn));
      const Vec3 com = detail::add(detail::vec(pose.p), detail::mul(rn, detail::vec(b.body_com.at(n))));
      const Vec3 r = detail::sub(com, anchor);
      const double along = detail::dot(r, a);
      inertia += detail::dot(a, detail::mul(iw, a)) +
                 b.body_mass.at(n) * std::max(detail::dot(r, r) - along * along, 0.0);
    }
  }
  for (int k = 0; k < b.joint_count(); ++k) {
    if (size_t(k) >= b.joint_mimic_joint.size() || b.joint_mimic_joint[k] != j || k == j) continue;
    const double c = size_t(k) < b.joint_mimic_coeffs.size() ? double(b.joint_mimic_coeffs[k][1]) : 1.0;
    inertia += c * c * dof_inertia_guarded(b, k, b.joint_qd_start.at(k), kids, open_joints);
  }
  open_joints.erase(j);
  return inertia;
}

}  // namespace

double dof_inertia(const ModelBuilder& b, int j, int d, const std::map<int, IndexList>* kids) {
  const std::map<int, IndexList> own = kids ? std::map<int, IndexList>{} : joint_kids(b);
  IndexSet open;
  return dof_inertia_guarded(b, j, d, kids ? *kids : own, open);
}

double stable_ke(const ModelBuilder& b, int j, int d) {
  if (!core::GRASP_PHYSICS) return std::numeric_limits<double>::infinity();
  return std::max(dof_inertia(b, j, d), 1e-6) * std::pow(core::ART_STABLE_WDT / core::MJ_DT, 2);
}

bool set_attr(ModelBuilder& b, const std::string& key, int i, const rirura::AttributeValue& value) {
  auto it = b.custom_attributes.find(key);
  if (it == b.custom_attributes.end()) return false;
  it->second->assign(i, value);
  return true;
}

namespace {

IndexSet index_set(const Json& ranges, const char* key) {
  IndexSet out;
  const Json& list = detail::list_or_empty(ranges, key);
  for (const auto& v : list) out.insert(int(detail::to_integer(v)));
  return out;
}

std::pair<int, int> range_of(const Json& ranges, const char* key) {
  if (!ranges.is_object() || !ranges.contains(key)) throw MissingKey(key);
  const Json& r = ranges.at(key);
  return {int(detail::to_integer(r.at(0))), int(detail::to_integer(r.at(1)))};
}

}  // namespace

void arm_gravity_compensation(ModelBuilder& b, const std::vector<RobotEntry>& robots) {
  for (const auto& r : robots) {
    const Json& ranges = r.ranges;
    const Json* cal = detail::find_value(ranges, "arm_cal");
    const Json* g = cal ? detail::find_value(*cal, "gravcomp") : nullptr;
    if (!g || (g->is_boolean() && !g->get<bool>()) || (g->is_number() && g->get<double>() == 0.0))
      continue;
    IndexSet excluded = index_set(ranges, "fingers");
    for (int d : index_set(ranges, "passive")) excluded.insert(d);
    const auto [j_first, j_end] = range_of(ranges, "joints");
    const auto [b_first, b_end] = range_of(ranges, "bodies");
    IndexSet moved;
    for (int j = j_first; j < j_end; ++j)
      if (excluded.count(b.joint_qd_start.at(j))) moved.insert(b.joint_child.at(j));
    for (int j = j_first; j < j_end; ++j)
      if (moved.count(b.joint_parent.at(j))) moved.insert(b.joint_child.at(j));
    const double value = detail::to_number(*g);
    for (int i = b_first; i < b_end; ++i)
      if (!moved.count(i)) set_attr(b, "mujoco:gravcomp", i, rirura::AttributeValue::number(value));
    for (const auto& d : detail::list_or_empty(ranges, "cal_dofs"))
      set_attr(b, "mujoco:jnt_actgravcomp", int(detail::to_integer(d)),
               rirura::AttributeValue::number(1.0, true));
  }
}

void regain_carriers(ModelBuilder& b, std::vector<RobotEntry>& robots, std::vector<double>& kp_all,
                     std::vector<double>& kd_all) {
  size_t off = 0;
  for (size_t i = 0; i < robots.size(); ++i) {
    RobotEntry& r = robots[i];
    const size_t n = r.kp.size();
    const Json& ranges = r.ranges;
    const bool articulated = ranges.is_object() && ranges.contains("articulated") &&
                             ranges.at("articulated").is_boolean() && ranges.at("articulated").get<bool>();
    const bool carrier = articulated && std::any_of(robots.begin(), robots.end(), [&](const RobotEntry& x) {
                           const Json* to = detail::find_value(x.attached, "to");
                           return to && detail::to_integer(*to) == (long long)i;
                         });
    if (carrier) {
      const auto [b_first, b_end] = range_of(ranges, "bodies");
      (void)b_end;
      const auto mass = subtree_mass(b, b_first, b.body_count());
      const IndexSet gains = index_set(ranges, "cal_gain_dofs");
      const IndexSet fingers = index_set(ranges, "fingers");
      const auto [j_first, j_end] = range_of(ranges, "joints");
      for (size_t k = 0; k < r.qd_index.size(); ++k) {
        const int d = r.qd_index[k];
        if (b.joint_target_mode.at(d) != int(rirura::JointTargetMode::POSITION)) continue;
        if (fingers.count(d) || gains.count(d)) continue;
        // The DOF's own joint: joints without DOFs share the start index and are passed over.
        int joint = -1;
        for (int j = j_first; j < j_end && joint < 0; ++j) {
          const int dofs = b.joint_dof_dim.at(j)[0] + b.joint_dof_dim.at(j)[1];
          if (b.joint_qd_start.at(j) <= d && d < b.joint_qd_start.at(j) + std::max(dofs, 0) &&
              dofs > 0)
            joint = j;
        }
        if (joint < 0) continue;
        auto it = mass.find(b.joint_child.at(joint));
        const double m = it == mass.end() ? 1.0 : it->second;
        const double ke = std::min({core::ART_KE_MAX, stable_ke(b, joint, d),
                                    std::max(core::ART_KE_MIN, core::ART_KE_PER_KG * m)});
        if (ke > double(b.joint_target_ke.at(d))) {
          b.joint_target_ke.at(d) = float(ke);
          b.joint_target_kd.at(d) = float(ke * core::ART_KD_RATIO);
          kp_all.at(off + k) = ke;
          kd_all.at(off + k) = ke * core::ART_KD_RATIO;
          r.kp[k] = ke;
        }
      }
    }
    off += n;
  }
}

}  // namespace yarvel::engine::robots
