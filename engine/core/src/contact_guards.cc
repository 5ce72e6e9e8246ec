/*
 * Limits how hard jointed robots may press on things outside them. contact_guards builds at most
 * one guard per robot with an articulated range, covering that robot and those attached to it, and
 * leaves out bodies that world_anchored_bodies finds fixed to the world. check_contact_guards then
 * runs on these guards with the contacts of a period. Each guard keeps the last joint positions
 * seen under little or no load, and the governor receives them when the limit is passed.
 */
#include "core/contact_guards.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "common/json_helpers.h"
#include "common/rounding.h"
#include "common/python_numbers.h"
#include "common/text.h"

namespace yarvel::engine::core {

using common::is_set;
using Json = nlohmann::ordered_json;

namespace {

// Decides whether a body hangs on the world through locked joints alone, walking from child to
// parent. It refers to the builder, which must outlive it and keep its joints unchanged, since
// incoming_ is filled once and answers are memoised.
class Anchoring {
 public:
  explicit Anchoring(const rirura::ModelBuilder& b) : b_(b), incoming_(size_t(b.body_count())) {
    for (int j = 0; j < b.joint_count(); ++j) {
      const int child = b.joint_child[size_t(j)];
      if (child >= 0 && child < b.body_count()) incoming_[size_t(child)].push_back(j);
    }
  }

  bool anchored(int body, std::set<int>& visiting) {
    if (auto known = memo_.find(body); known != memo_.end()) return known->second;
    // A body met again on the current path ends a loop of joints. A body with no incoming joint,
    // or with several, counts as free.
    if (visiting.count(body) || incoming_[size_t(body)].size() != 1) return false;
    const int j = incoming_[size_t(body)][0];
    const auto kind = rirura::JointType(b_.joint_type[size_t(j)]);
    bool locked = kind == rirura::JointType::FIXED;
    if (kind == rirura::JointType::REVOLUTE || kind == rirura::JointType::PRISMATIC) {
      const size_t d = size_t(b_.joint_qd_start[size_t(j)]);
      const double lo = b_.joint_limit_lower.at(d), hi = b_.joint_limit_upper.at(d);
      // Finite limits at most 1e-06 apart leave no room to move, so such a joint counts as fixed.
      // A lower limit above the upper one does not.
      locked = std::isfinite(lo) && std::isfinite(hi) && 0.0 <= hi - lo && hi - lo <= 1e-06;
    }
    const int parent = b_.joint_parent[size_t(j)];
    bool answer = locked;
    // A negative parent is the world, where the walk ends. With body 2 fixed to 1 and 1 fixed to
    // -1, asking for 2 memoises true for both.
    if (answer && parent >= 0) {
      visiting.insert(body);
      answer = anchored(parent, visiting);
      visiting.erase(body);
    }
    memo_[body] = answer;
    return answer;
  }

 private:
  const rirura::ModelBuilder& b_;
  std::vector<std::vector<int>> incoming_;
  std::map<int, bool> memo_;
};

double payload_kg(const Json& cal) {
  if (!is_set(cal, "spec")) return 1.0;
  const Json& spec = cal["spec"];
  auto p = spec.find("payload_kg");
  return p == spec.end() ? 1.0 : common::python_float(*p);
}

bool contains(const std::vector<int64_t>& sorted, int body) {
  return std::binary_search(sorted.begin(), sorted.end(), int64_t(body));
}

}  // namespace

std::set<int> world_anchored_bodies(const rirura::ModelBuilder& builder) {
  Anchoring anchoring(builder);
  std::set<int> out;
  for (int b = 0; b < builder.body_count(); ++b) {
    std::set<int> visiting;
    if (anchoring.anchored(b, visiting)) out.insert(b);
  }
  return out;
}

std::vector<ContactGuard> contact_guards(const rirura::ModelBuilder& builder, const Json& robots) {
  const std::set<int> anchored = world_anchored_bodies(builder);
  std::vector<ContactGuard> guards;
  for (size_t i = 0; i < robots.size(); ++i) {
    const Json& r = robots[i];
    if (!is_set(r.at("ranges"), "articulated")) continue;
    std::vector<const Json*> group;
    for (const Json& other : robots) {
      // Only robots attached directly to robot i join its group; one attached to a member of the
      // group does not.
      const Json& attached = other.at("attached");
      if (attached.is_object() && attached.contains("to") && attached["to"].is_number() &&
          attached["to"].get<double>() == double(i))
        group.push_back(&other);
    }
    group.push_back(&r);
    bool calibrated = false;
    double payload = 0.0;
    for (const Json* member : group) {
      const Json& ranges = member->at("ranges");
      // A gripper calibration wins over a hand calibration on the same member. A group with
      // neither gets no guard.
      const char* key = is_set(ranges, "gripper_cal") ? "gripper_cal"
                        : is_set(ranges, "hand_cal")  ? "hand_cal"
                                                      : nullptr;
      if (!key) continue;
      const double p = payload_kg(ranges[key]);
      // The heaviest payload in the group decides: 1.0 and 3.0 give 3.0.
      payload = calibrated ? std::max(payload, p) : p;
      calibrated = true;
    }
    if (!calibrated) continue;
    std::set<int64_t> watched;
    for (const Json* member : group) {
      const Json& bodies = member->at("ranges").at("bodies");
      for (int b = bodies.at(0).get<int>(); b < bodies.at(1).get<int>(); ++b)
        if (!anchored.count(b)) watched.insert(b);
    }
    if (watched.empty()) continue;
    ContactGuard g;
    g.group = g.robot = (long long)i;
    // The set yields its bodies in ascending order, which the binary search in contains depends
    // on.
    g.bodies.assign(watched.begin(), watched.end());
    // The payload's weight is scaled and kept at or above CONTACT_GUARD_MIN; 3 kg weighs 29.43 N
    // before CONTACT_GUARD_PAYLOADS is applied.
    g.limit = std::max(CONTACT_GUARD_MIN, CONTACT_GUARD_PAYLOADS * payload * 9.81);
    guards.push_back(std::move(g));
  }
  return guards;
}

void check_contact_guards(std::vector<ContactGuard>& guards, std::span<const GuardContact> contacts,
                          std::span<const float> q, robots::JointGovernor& governor) {
  if (contacts.empty()) return;
  for (ContactGuard& g : guards) {
    double f[3] = {0.0, 0.0, 0.0};
    bool outside = false;
    for (const GuardContact& c : contacts) {
      const bool in0 = contains(g.bodies, c.body0), in1 = contains(g.bodies, c.body1);
      // Contacts between two watched bodies, or between two unwatched ones, put no outside load on
      // the group.
      if (in0 == in1) continue;
      outside = true;
      // The normal is taken to point from body0 to body1, so the sign gives the force on the
      // group. Forces add as vectors: fingers squeezing an object with 50 N from opposite sides
      // sum to zero.
      const double s = in1 ? 1.0 : -1.0;
      for (int k = 0; k < 3; ++k) f[k] += s * c.normal_force * c.normal[k];
    }
    if (!outside) {
      g.free_q.emplace(q.begin(), q.end());
      continue;
    }
    const double mag = std::sqrt(f[0] * f[0] + f[1] * f[1] + f[2] * f[2]);
    // Above this share of the limit free_q is left alone, so it still holds a pose from before the
    // load built up.
    if (mag < CONTACT_GUARD_FREE * g.limit) g.free_q.emplace(q.begin(), q.end());
    // Until a free pose has been recorded, the current positions are passed instead.
    if (mag > g.limit &&
        governor.protective_stop(g.group, g.free_q ? std::span<const float>(*g.free_q) : q)) {
      g.tripped = {{"force_n", common::round_decimals(mag, 1)},
                   {"limit_n", common::round_decimals(g.limit, 1)}};
      continue;
    }
    // The tripped record stays while any stopped governor entry belongs to this group.
    bool held = false;
    for (size_t k = 0; k < governor.size(); ++k) held = held || (governor.group[k] == g.group && governor.stopped[k]);
    if (!held) g.tripped = nullptr;
  }
}

}  // namespace yarvel::engine::core
