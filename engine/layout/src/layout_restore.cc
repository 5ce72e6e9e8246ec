/*
 * Moves saved groups back to where they stood by changing the builder's joint frames, body poses,
 * world shapes and joint values. It first works out where the bodies stand from the joint values,
 * then for each group finds the one rigid motion that takes its current origin to the saved
 * placement, and applies that motion to whatever ties the group to the world. The poses are taken
 * once, before the first group moves. A group's saved numbers are checked before its first write.
 */
#include "layout/layout_restore.h"

#include <Eigen/Geometry>
#include <cmath>
#include <map>
#include <set>

#include "common/json_helpers.h"
#include "core/engine_constants.h"
#include "layout/layout_groups.h"
#include "rirura/sim/articulation.h"
#include "rirura/sim/enums.h"
#include "ruzu/runtime.h"

namespace yarvel::engine::layout {

namespace {

constexpr const char* MISMATCH = "The saved asset placement no longer matches its joints";

// A saved list of numbers; anything else (a bare number, a nested list, null) does not match.
std::vector<double> numbers(const Json& state, const char* key) {
  // An absent key reads as an empty list, which is fine for a group without joint values but fails
  // the later size check for "placement".
  if (!state.contains(key)) return {};
  const Json& v = state[key];
  if (!v.is_array()) throw LayoutError(MISMATCH);
  std::vector<double> out;
  for (const Json& x : v) {
    if (!x.is_number()) throw LayoutError(MISMATCH);
    out.push_back(x.get<double>());
    if (!std::isfinite(out.back())) throw LayoutError(MISMATCH);
  }
  return out;
}

// The saved keys when they name each saved value once; none otherwise.
std::optional<std::vector<std::string>> unique_keys(const Json& state, const char* key, size_t count) {
  if (!state.contains(key) || !state[key].is_array() || state[key].size() != count) return std::nullopt;
  std::vector<std::string> keys;
  for (const Json& k : state[key]) {
    if (!k.is_string()) return std::nullopt;
    keys.push_back(k.get<std::string>());
  }
  // With a repeated key two saved values would compete for one name, so the whole list is given
  // up.
  if (std::set<std::string>(keys.begin(), keys.end()).size() != keys.size()) return std::nullopt;
  return keys;
}

// Saved values matched to the current keys; current builder values where a key was not saved.
std::vector<double> by_key(const std::vector<std::string>& saved_keys, const std::vector<double>& saved,
                           const std::vector<std::string>& keys, const std::vector<int>& indices,
                           const std::vector<float>& current) {
  // The result runs parallel to the current keys. Saved keys that no longer exist are dropped:
  // saved a=1, b=2 against current keys b, c gives 2 and the builder's own value for c.
  std::map<std::string, double> value;
  for (size_t i = 0; i < saved.size(); ++i) value[saved_keys[i]] = saved[i];
  std::vector<double> out;
  for (size_t i = 0; i < keys.size(); ++i) {
    const auto it = value.find(keys[i]);
    out.push_back(it != value.end() ? it->second : current.at(size_t(indices[i])));
  }
  return out;
}

// Eigen's constructor takes w first, while a Pose stores it last.
Eigen::Quaterniond quat(const Pose& p) { return Eigen::Quaterniond(p[6], p[3], p[4], p[5]); }

// The rotation of a quaternion, normalised; a degenerate one cannot turn anything.
Eigen::Matrix3d _rotation(const Eigen::Quaterniond& q) {
  const double n = q.norm();
  if (!std::isfinite(n) || n < 1e-12) throw LayoutError("Invalid live furniture orientation");
  return q.normalized().toRotationMatrix();
}

// The rigid move of one group: (R p + t, dq q).
struct Move {
  Eigen::Matrix3d r;
  Eigen::Vector3d t;
  Eigen::Quaterniond dq;
  rz::transformf operator()(const Pose& pose) const {
    const Eigen::Vector3d p = r * Eigen::Vector3d(pose[0], pose[1], pose[2]) + t;
    // The turn is applied from the left, in world axes, so the body keeps its orientation relative
    // to the rest of the group.
    const Eigen::Quaterniond q = dq * quat(pose);
    return rz::transformf(rz::vec3f(float(p.x()), float(p.y()), float(p.z())),
                          rz::quatf(float(q.x()), float(q.y()), float(q.z()), float(q.w())));
  }
  rz::transformf operator()(const rz::transformf& x) const {
    Pose pose;
    for (unsigned i = 0; i < 7; ++i) pose[i] = x[i];
    return (*this)(pose);
  }
};

std::vector<int> ints(const Json& list) {
  std::vector<int> out;
  for (const Json& v : list) out.push_back(v.get<int>());
  return out;
}

}  // namespace

void restore(LayoutWorld& world) {
  rirura::ModelBuilder& b = world.builder;
  Json kept = Json::array();
  for (const Json& group : groups(world))
    if (has_saved_placement(group["entry"])) kept.push_back(group);

  // Every group moves relative to the builder as it stood on entry.
  std::optional<std::vector<Pose>> poses;
  for (const Json& group : kept) {
    if (group["bodies"].empty()) continue;
    // Works on a copy, because finalising is only needed to run forward kinematics and the real
    // builder has to stay open for the changes below.
    rirura::ModelBuilder copy = b;
    const rz::Device& device = rz::get_device(core::DEV);
    const rirura::Model model = copy.finalize(&device);
    rirura::State state = model.state();
    rirura::eval_fk(model, state.joint_q, state.joint_qd, state);
    poses.emplace();
    for (const rz::transformf& x : state.body_q.numpy()) {
      Pose p;
      for (unsigned i = 0; i < 7; ++i) p[i] = x[i];
      poses->push_back(p);
    }
    // One evaluation covers every body, so the first group with bodies is enough. Without such a
    // group, poses stays empty and _origin uses the entry.
    break;
  }

  for (const Json& group : kept) {
    const Json& state = group["entry"]["layout_state"];
    if (!state.is_object()) continue;
    const std::vector<double> placement = numbers(state, "placement");
    const std::vector<double> saved_q = numbers(state, "joint_q"), saved_qd = numbers(state, "joint_qd");
    if (placement.size() != 7) throw LayoutError(MISMATCH);
    const std::vector<int> joints = ints(group["joints"]);
    const std::vector<int> coords = _indices(b, joints), dofs = _indices(b, joints, true);

    std::vector<double> q = saved_q, qd = saved_qd;
    const auto q_keys = unique_keys(state, "joint_keys", saved_q.size());
    const auto qd_keys = unique_keys(state, "velocity_keys", saved_qd.size());
    // Keys are used only when both lists are usable. Otherwise values are matched by position,
    // which needs exactly as many saved values as the joints have now.
    if (q_keys && qd_keys) {
      q = by_key(*q_keys, saved_q, _keys(world, group), coords, b.joint_q);
      qd = by_key(*qd_keys, saved_qd, _keys(world, group, true), dofs, b.joint_qd);
    } else if (saved_q.size() != coords.size() || saved_qd.size() != dofs.size()) {
      throw LayoutError(MISMATCH);
    }
    const Pose target = {placement[0], placement[1], placement[2], placement[3], placement[4], placement[5], placement[6]};
    if (std::abs(quat(target).norm() - 1.0) > 0.01) throw LayoutError("The saved asset orientation is invalid");

    const Pose current = _origin(world, group, poses ? &*poses : nullptr);
    Move move;
    // For a unit quaternion the conjugate is the inverse, so dq times the current orientation
    // gives the target.
    move.dq = quat(target) * quat(current).conjugate();
    move.r = _rotation(move.dq);
    // Chosen so that the current origin lands on the target. Without a turn, an origin at x = 1
    // and a target at x = 3 give a shift of 2.
    move.t = Eigen::Vector3d(target[0], target[1], target[2]) - move.r * Eigen::Vector3d(current[0], current[1], current[2]);

    std::set<int> bodies;
    for (const Json& body : group["bodies"]) bodies.insert(body.get<int>());
    for (const int j : joints) {
      if (bodies.count(b.joint_parent.at(size_t(j))) || b.joint_type.at(size_t(j)) == int32_t(rirura::JointType::FREE))
        continue;  // internal joints move with the group; a free root is placed by its coordinates
      // What is left are joints whose parent lies outside the group; moving their parent frame
      // carries everything below them along.
      b.joint_X_p.at(size_t(j)) = move(b.joint_X_p.at(size_t(j)));
    }
    // Starts from the poses taken on entry, which are set whenever a kept group has bodies.
    for (const int body : bodies) b.body_q.at(size_t(body)) = move(poses->at(size_t(body)));
    for (const Json& shape : group["shapes"]) {
      const size_t s = shape.get<size_t>();
      // Only shapes fixed to the world are moved. A shape on a body is placed relative to it, and
      // would be moved twice.
      if (b.shape_body.at(s) < 0) b.shape_transform.at(s) = move(b.shape_transform.at(s));
    }
    for (size_t k = 0; k < coords.size(); ++k) b.joint_q.at(size_t(coords[k])) = float(q[k]);
    for (size_t k = 0; k < dofs.size(); ++k) b.joint_qd.at(size_t(dofs[k])) = float(qd[k]);
  }
}

}  // namespace yarvel::engine::layout
