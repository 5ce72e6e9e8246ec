/*
 * Adjusts and measures the joints of a robot while it is still in a ModelBuilder. One set of
 * functions places joint coordinates within their limits, another derives quantities from the
 * assembled model, such as the lowest shape height, carried mass and wheels. The last two write
 * gravity compensation and stiffer drive gains back, using the index ranges stored with each
 * robot. Joint and body ranges are half-open, and functions that take j0 work from that joint to
 * the end of the builder.
 */
#include "robots/joints.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/engine_constants.h"
#include "rirura/sim/articulation.h"
#include "robots/errors.h"
#include "scene/joint_inertia.h"
#include "scene/shape_bounds.h"
#include "ruzu/runtime.h"
#include "support.h"

namespace yarvel::engine::robots {

namespace core = yarvel::engine::core;
using detail::Mat3;
using detail::Vec3;
using rirura::ModelBuilder;

namespace {

// Only these types have exactly one position and one velocity entry, so their start indices can
// address the value directly.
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
    // Limits of magnitude 1e6 or more are treated as unbounded, and equal or reversed limits are
    // ignored, so such joints keep their position.
    if (lo < hi && std::abs(lo) < 1e6 && std::abs(hi) < 1e6)
      b.joint_q.at(q) = float(std::min(std::max(double(b.joint_q.at(q)), lo), hi));
  }
}

// Matches names against the last segment of each joint label, so joints that share this segment
// all receive the value. Names that match nothing are ignored without error, and a value outside a
// proper range is clamped rather than rejected.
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

// Equal limits fail the lo < hi test by which the functions above recognise a range, so a locked
// joint gets a very narrow one instead. Its coordinate is set to the locked value, replacing any
// earlier position.
void preserve_locked_ranges(ModelBuilder& b, int j0) {
  for (int j = std::max(j0, 0); j < b.joint_count(); ++j) {
    if (!single_coordinate(b, j)) continue;
    const int d = b.joint_qd_start.at(j);
    const double lo = b.joint_limit_lower.at(d), hi = b.joint_limit_upper.at(d);
    if (lo == hi && std::isfinite(lo)) {
      // The margin grows with the limit so that it survives rounding to float. Near 100, floats
      // lie about 7.6e-6 apart: a fixed 1e-7 would vanish, while the scaled 1e-5 does not.
      const double eps = std::max(std::abs(lo) * 1e-7, 1e-7);
      b.joint_limit_lower.at(d) = float(lo - eps);
      b.joint_limit_upper.at(d) = float(lo + eps);
      b.joint_q.at(b.joint_q_start.at(j)) = float(lo);
    }
  }
}

// Measures the colliding shapes, or all shapes if none collide, and returns 0 when there are no
// boxes.
double lowest_collision_z(const ModelBuilder& b) {
  std::vector<int> shapes, colliders;
  for (int i = 0; i < b.shape_count(); ++i) {
    shapes.push_back(i);
    if (b.shape_flags[i] & int(rirura::ShapeFlags::COLLIDE_SHAPES)) colliders.push_back(i);
  }
  const std::vector<int>& measured = colliders.empty() ? shapes : colliders;
  std::optional<std::vector<scene::Pose>> poses;
  if (b.body_count() > 0) {
    // Body poses come from forward kinematics on a finalized model. Working on a copy leaves the
    // caller's builder open to further changes.
    ModelBuilder copy = b;
    const rz::Device& device = rz::get_device(core::DEV);
    rirura::Model model = copy.finalize(&device);
    rirura::State state = model.state();
    rirura::eval_fk(model, model.joint_q, model.joint_qd, state);
    poses.emplace();
    for (const auto& pose : state.body_q.numpy()) poses->push_back(scene::pose_of(pose));
  }
  const auto boxes = scene::_builder_aabbs(b, measured, poses);
  if (boxes.empty()) return 0.0;
  double z = std::numeric_limits<double>::infinity();
  for (const auto& [s, box] : boxes) z = std::min(z, box.first.z());
  return z;
}

// Gives each body in [b0, b1) its own mass plus that of everything below it; a chain of 3, 2 and 1
// yields 6, 3 and 1. Joints with either end outside the range are ignored.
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
    // A body that is still being summed when it is reached again closes a loop, which would
    // otherwise recurse without end. Finished bodies have already returned from memo.
    if (!active.insert(i).second)
      throw InvalidValue("the joints of bodies " + std::to_string(b0) + ".." + std::to_string(b1 - 1) +
                         " form a loop through body " + std::to_string(i));
    double m = b.body_mass.at(i);
    // Looking up children[c] in the recursion may insert empty entries, but std::map keeps this
    // reference valid.
    for (int c : children[i]) m += carried(c);
    active.erase(i);
    return memo[i] = m;
  };
  std::map<int, double> out;
  for (int i = b0; i < b1; ++i) out[i] = carried(i);
  return out;
}

// Takes a revolute joint as a wheel if at least one limit has magnitude 1000 or more and its child
// body has a round colliding shape. The largest such radius is used.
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
    // The steering joint is the one that carries the wheel's parent body and turns about a nearly
    // vertical axis. The loop does not break, so the last match wins.
    for (int k = std::max(j0, 0); k < b.joint_count(); ++k)
      if (b.joint_child[k] == p && b.joint_type[k] == rev &&
          std::abs(b.joint_axis.at(b.joint_qd_start[k])[2]) > 0.9)
        steer = k;
    out.push_back({j, c, steer, r});
  }
  return out;
}

// Bounds stiffness so that natural frequency times time step stays at ART_STABLE_WDT. From w =
// sqrt(ke / inertia) follows ke = inertia * (wdt / dt)^2: inertia 0.02 and a quotient of 500 give
// 5000. Infinity means no bound, and drops out of the std::min in regain_carriers.
double stable_ke(const ModelBuilder& b, int j, int d) {
  if (!core::GRASP_PHYSICS) return std::numeric_limits<double>::infinity();
  return std::max(scene::_dof_inertia(b, j, d), 1e-6) * std::pow(core::ART_STABLE_WDT / core::MJ_DT, 2);
}

// Does not create a missing attribute; it returns false, which arm_gravity_compensation ignores,
// so a builder without these attributes is left unchanged.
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
    // Collects the bodies moved by finger or passive DOFs, then everything hanging from them,
    // since these get no compensation.
    IndexSet moved;
    for (int j = j_first; j < j_end; ++j)
      if (excluded.count(b.joint_qd_start.at(j))) moved.insert(b.joint_child.at(j));
    // A single pass is enough only if a parent's joint comes before those of its children.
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

// Stiffens the position drives of articulated robots that have another robot attached, according
// to the mass each joint now carries. kp_all and kd_all hold the gains of all robots end to end,
// in the order of robots.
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
      // Runs to the end of the builder, not to b_end, so that attached bodies added after this
      // robot's own count as load.
      const auto mass = subtree_mass(b, b_first, b.body_count());
      const IndexSet gains = index_set(ranges, "cal_gain_dofs");
      const IndexSet fingers = index_set(ranges, "fingers");
      const auto [j_first, j_end] = range_of(ranges, "joints");
      for (size_t k = 0; k < r.qd_index.size(); ++k) {
        const int d = r.qd_index[k];
        if (b.joint_target_mode.at(d) != int(rirura::JointTargetMode::POSITION)) continue;
        // Fingers and DOFs with calibrated gains keep their values.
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
        // The minimum applies before the caps, so the stability bound can push the result below
        // ART_KE_MIN. With 100 per kg and a minimum of 500, 3 kg would give 500 and 8 kg 800, each
        // then capped.
        const double ke = std::min({core::ART_KE_MAX, stable_ke(b, joint, d),
                                    std::max(core::ART_KE_MIN, core::ART_KE_PER_KG * m)});
        // Gains are only ever raised, and the builder and the flat arrays must change together to
        // stay in agreement.
        if (ke > double(b.joint_target_ke.at(d))) {
          b.joint_target_ke.at(d) = float(ke);
          b.joint_target_kd.at(d) = float(ke * core::ART_KD_RATIO);
          kp_all.at(off + k) = ke;
          kd_all.at(off + k) = ke * core::ART_KD_RATIO;
          r.kp[k] = ke;
        }
      }
    }
    // Advances for robots that carry nothing as well; otherwise later robots would write into the
    // wrong slots.
    off += n;
  }
}

}  // namespace yarvel::engine::robots
