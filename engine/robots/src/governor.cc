/*
 * Turns abrupt joint targets into motion with bounded speed and acceleration. governor_entries
 * describes each governed DOF as a row of ten numbers, and the constructor unpacks these into
 * parallel arrays that share one row index. On each call, apply works out which targets the caller
 * has changed, advances a profiled position per row and writes it back over the target. Since
 * input and output share that array, last and seen are kept to tell them apart. Grip records,
 * speed changes and protective stops alter the state that the next apply works from.
 */
#include "robots/governor.h"

#include <algorithm>
#include <cmath>

#include "core/engine_constants.h"
#include "robots/calibration.h"
#include "robots/errors.h"
#include "robots/fingers.h"
#include "support.h"

namespace yarvel::engine::robots {

namespace core = yarvel::engine::core;

// Entry k of qd_idx, q_idx and js must describe the same joint; if q_idx or js is too short for a
// governed entry, at() throws.
std::vector<GovernorRow> governor_entries(const rirura::ModelBuilder& b, const usd::Stage* stage,
                                          const IndexList& q_idx, const IndexList& qd_idx,
                                          const IndexList& js, const IndexSet& skip,
                                          const FingerMap& fingers, int group, const SpeedMap* speeds) {
  std::vector<GovernorRow> rows;
  const IndexSet robot_joints(js.begin(), js.end());
  for (size_t k = 0; k < qd_idx.size(); ++k) {
    const int d = qd_idx[k];
    if (skip.count(d)) continue;
    const int j = js.at(k);
    const bool rev = b.joint_type.at(j) != int(rirura::JointType::PRISMATIC);
    const std::optional<double> v = usd_max_velocity(stage, b.joint_label.at(j), rev);
    // A stored limit of zero counts as no limit. Taken literally, it would hold the joint still
    // and make _synchronise divide by zero.
    const bool usable = v && *v != 0.0;
    const bool speed_given = speeds && !speeds->empty() && speeds->count(d);
    double vmax, amax, reach = 0.0;
    auto finger = fingers.find(d);
    if (finger != fingers.end()) {
      const auto [force, ke] = finger->second;
      vmax = usable ? std::min(*v, core::GRIPPER_SPEED) : core::GRIPPER_SPEED;
      amax = core::GRIPPER_ACCEL;
      // This is the deflection at which a spring of stiffness ke yields the full force: force 20
      // and ke 400 give 0.05. apply keeps the target within this distance of the measured
      // position.
      reach = force / std::max(ke, 1e-6);
      if (speed_given) std::tie(vmax, amax) = speeds->at(d);
    } else if (rev) {
      if (speed_given) {
        std::tie(vmax, amax) = speeds->at(d);
      } else {
        vmax = usable ? *v : core::ARM_SPEED;
        amax = core::ARM_ACCEL;
      }
    } else {
      vmax = usable ? *v : core::LINEAR_SPEED;
      amax = core::LINEAR_ACCEL;
    }
    double lead = -1, mul = 1.0, off = 0.0;
    if (size_t(j) < b.joint_mimic_joint.size()) {
      const int m = b.joint_mimic_joint[j];
      if (m >= 0 && robot_joints.count(m)) {
        // The leader is stored as a coordinate index, which the constructor later turns into a row
        // number. It stays -1 when the leader is not one of the joints in js.
        lead = b.joint_q_start.at(m);
        off = b.joint_mimic_coeffs.at(j)[0];
        mul = b.joint_mimic_coeffs.at(j)[1];
      }
    }
    // The constructor reads these by position, so both places must change together. Group -1 keeps
    // fingers out of the group timing.
    rows.push_back({double(q_idx.at(k)), double(d), vmax, amax, reach, lead, mul, off, rev ? 0.0 : 1.0,
                    finger != fingers.end() ? -1.0 : double(group)});
  }
  return rows;
}

JointGovernor::JointGovernor(const std::vector<GovernorRow>& rows, std::span<const float> targets,
                             std::span<const float> q) {
  const size_t n = rows.size();
  for (const auto& r : rows)
    if (r.size() != 10) throw InvalidValue("a governor row holds ten numbers, not " + std::to_string(r.size()));
  qi.resize(n), di.resize(n), lead.resize(n), lead_row.resize(n, -1), group.resize(n);
  vmax.resize(n), amax.resize(n), reach.resize(n), mul.resize(n), off.resize(n), resync.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const auto& r = rows[i];
    qi[i] = (long long)r[0];
    di[i] = (long long)r[1];
    vmax[i] = r[2];
    amax[i] = r[3];
    reach[i] = r[4];
    lead[i] = (long long)r[5];
    mul[i] = r[6];
    off[i] = r[7];
    resync[i] = r[8] > 0 ? core::GOV_RESYNC.second : core::GOV_RESYNC.first;
    group[i] = (long long)r[9];
  }
  // A leader that has no row of its own, for example because it was skipped, leaves lead_row at
  // -1, and its follower then gets no derived targets.
  for (size_t i = 0; i < n; ++i)
    if (lead[i] >= 0)
      for (size_t k = 0; k < n; ++k)
        if (qi[k] == lead[i]) {
          lead_row[i] = (long long)k;
          break;
        }
  v_eff = vmax;
  a_eff = amax;
  stopped.assign(n, false);
  freeze.assign(n, 0.0);
  sync(targets, q);
}

// The profile restarts from the targets, not from the measured coordinates. Setting seen and last
// to the same value means an unchanged target is not taken for a new command by the next apply.
// Stops and effective speeds are left as they were.
void JointGovernor::sync(std::span<const float> targets, std::span<const float>) {
  const size_t n = size();
  cmd.assign(n, 0.0), pos.assign(n, 0.0), vel.assign(n, 0.0);
  seen.assign(n, 0.0f), last.assign(n, 0.0f);
  for (size_t i = 0; i < n; ++i) {
    if (size_t(qi[i]) >= targets.size()) throw InvalidValue("a governed coordinate lies beyond the targets");
    const float t = targets[size_t(qi[i])];
    cmd[i] = pos[i] = double(t);
    seen[i] = last[i] = t;
  }
}

// Rows already stopped are skipped, so a repeated call keeps the first frozen pose and returns
// false. cmd is untouched, which lets a joint resume its old goal once apply releases the group.
bool JointGovernor::protective_stop(long long g, std::span<const float> q) {
  bool any = false;
  for (size_t i = 0; i < size(); ++i) {
    if (group[i] != g || stopped[i]) continue;
    if (size_t(qi[i]) >= q.size()) throw InvalidValue("a governed coordinate lies beyond the coordinates");
    stopped[i] = true;
    freeze[i] = pos[i] = double(q[size_t(qi[i])]);
    vel[i] = 0.0;
    any = true;
  }
  return any;
}

void JointGovernor::set_grips(const Json& records) {
  grips = Json::array();
  for (const auto& g : records) {
    if (!g.is_object() || !g.contains("coord")) throw MissingKey("coord");
    const long long coord = detail::to_integer(g.at("coord"));
    auto it = std::find(qi.begin(), qi.end(), coord);
    if (it == qi.end()) continue;
    Json copy = g;
    // Caching the row spares apply the coordinate search; records for coordinates that are not
    // governed have been dropped by now.
    copy["row"] = (long long)(it - qi.begin());
    grips.push_back(std::move(copy));
  }
}

// The effective values are written too, so the change acts on a move already under way, unscaled
// until the group is next synchronised.
void JointGovernor::set_speed(long long coord, double v, std::optional<double> a) {
  for (size_t i = 0; i < size(); ++i)
    if (qi[i] == coord) {
      vmax[i] = v_eff[i] = v;
      if (a) amax[i] = a_eff[i] = *a;
    }
}

// Slows the quicker joints of a group so that all take as long as the slowest. With v 2 and a 4,
// full speed is reached from distance 1 on: distance 3 takes 1.5 + 0.5 = 2 s, distance 0.25 takes
// 2 * sqrt(0.0625) = 0.5 s. The second joint gets s = 0.25, hence v 0.5 and a 0.25, and also needs
// 2 s.
void JointGovernor::_synchronise(const std::vector<long long>& groups) {
  for (long long g : groups) {
    std::vector<size_t> m;
    for (size_t i = 0; i < size(); ++i)
      if (group[i] == g) m.push_back(i);
    std::vector<double> t(m.size());
    double big = 0.0;
    for (size_t k = 0; k < m.size(); ++k) {
      const size_t i = m[k];
      const double dist = std::abs(cmd[i] - pos[i]), v = vmax[i], a = amax[i];
      t[k] = dist >= v * v / a ? dist / v + v / a : 2.0 * std::sqrt(dist / a);
      big = k == 0 ? t[k] : std::max(big, t[k]);
    }
    for (size_t k = 0; k < m.size(); ++k) {
      const size_t i = m[k];
      double s = big > 1e-9 ? t[k] / std::max(big, 1e-9) : 1.0;
      // A joint with no distance to cover would otherwise get zero speed and acceleration and
      // could not correct later errors.
      s = std::max(s, 0.05);
      v_eff[i] = vmax[i] * s;
      a_eff[i] = amax[i] * s * s;
    }
  }
}

namespace {

double sign(double x) { return x > 0 ? 1.0 : (x < 0 ? -1.0 : 0.0); }

double grip_lever(const Json& g, double qq) {
  const bool per_finger = g.contains("per_finger") && g.at("per_finger").is_boolean() &&
                          g.at("per_finger").get<bool>();
  if (per_finger) return g.contains("mult") ? detail::to_number(g.at("mult")) : 1.0;
  if (!g.contains("cal")) throw MissingKey("cal");
  return gap_lever(g.at("cal"), qq);
}

double number_at(const Json& g, const char* key) {
  if (!g.contains(key)) throw MissingKey(key);
  return detail::to_number(g.at(key));
}

}  // namespace

void JointGovernor::apply(std::span<float> targets, std::span<const float> q, double dt,
                          std::optional<std::span<const float>> qd) {
  const size_t n = size();
  std::vector<float> cur(n);
  for (size_t i = 0; i < n; ++i) {
    if (size_t(qi[i]) >= targets.size() || size_t(qi[i]) >= q.size())
      throw InvalidValue("a governed coordinate lies beyond the arrays");
    cur[i] = targets[size_t(qi[i])];
  }
  std::vector<bool> fresh(n);
  bool any_new = false;
  // A target is new only if it differs from the governor's own last output and from the caller's
  // last command. A caller may therefore repeat 1.0 every step, or leave the array alone, without
  // restarting the move.
  for (size_t i = 0; i < n; ++i) any_new |= (fresh[i] = cur[i] != last[i] && cur[i] != seen[i]);
  if (any_new) {
    for (size_t i = 0; i < n; ++i)
      if (fresh[i]) seen[i] = cur[i], cmd[i] = double(cur[i]);
    // Followers must be updated before _synchronise, which times each row by its distance to cmd.
    // With off 0.1 and mul -1, a leader command of 0.5 gives -0.4.
    for (size_t i = 0; i < n; ++i)
      if (lead_row[i] >= 0 && !fresh[i] && fresh[size_t(lead_row[i])])
        cmd[i] = off[i] + mul[i] * cmd[size_t(lead_row[i])];
    std::vector<long long> groups;
    for (size_t i = 0; i < n; ++i)
      if (fresh[i] && group[i] >= 0) groups.push_back(group[i]);
    std::sort(groups.begin(), groups.end());
    groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
    _synchronise(groups);
    // One new target for a stopped row releases its whole group.
    std::vector<long long> released;
    for (size_t i = 0; i < n; ++i)
      if (fresh[i] && stopped[i]) released.push_back(group[i]);
    std::sort(released.begin(), released.end());
    released.erase(std::unique(released.begin(), released.end()), released.end());
    for (long long g : released)
      for (size_t i = 0; i < n; ++i)
        if (group[i] == g) stopped[i] = false;
  }
  std::vector<double> qq(n);
  for (size_t i = 0; i < n; ++i) qq[i] = double(q[size_t(qi[i])]);
  for (const auto& g : grips) {
    const size_t k = size_t(detail::to_integer(g.at("row")));
    if (fresh.at(k)) pos[k] = qq[k], vel[k] = 0.0;
    const double dir = number_at(g, "dir"), closed = number_at(g, "closed");
    // Tests seen because cmd is overwritten below. Once the command comes within 0.001 of closed,
    // or passes it, the goal moves further on so the spring produces the force: closed 0.04, dir
    // 1, force 20, lever 1 and ke 1000 give 0.06.
    if (dir * (double(seen[k]) - closed) > -0.001) {
      const double lev = grip_lever(g, qq[k]);
      cmd[k] = closed + dir * number_at(g, "force") * lev / std::max(number_at(g, "ke"), 1e-9);
    }
  }
  for (size_t i = 0; i < n; ++i)
    if (std::abs(pos[i] - qq[i]) > resync[i]) pos[i] = qq[i], vel[i] = 0.0;
  std::vector<double> new_pos(n), new_vel(n);
  for (size_t i = 0; i < n; ++i) {
    const double e = cmd[i] - pos[i];
    // This is the highest speed from which the joint can still brake to rest over the remaining
    // distance: a 2 and e 0.25 give 1.
    const double vstop = sign(e) * std::sqrt(2.0 * a_eff[i] * std::abs(e));
    const double vdes = std::clamp(vstop, -v_eff[i], v_eff[i]);
    const double v = vel[i] + std::clamp(vdes - vel[i], -a_eff[i] * dt, a_eff[i] * dt);
    const double step = v * dt;
    const bool done = std::abs(step) >= std::abs(e);
    new_pos[i] = done ? cmd[i] : pos[i] + step;
    new_vel[i] = done ? 0.0 : v;
  }
  for (const auto& g : grips) {
    const size_t k = size_t(detail::to_integer(g.at("row")));
    const double lev = grip_lever(g, qq[k]);
    const double kd = g.contains("kd") ? detail::to_number(g.at("kd")) : 0.0;
    const double ke = number_at(g, "ke");
    // Damping and one step of travel use up part of the drive force, so a moving finger gets more
    // reach. Force 20, lever 1, ke 1000, kd 50, dt 0.01 and speed 0.1 give a lag of 6 and a reach
    // of 0.026 instead of 0.02.
    const double lag = qd ? (kd + ke * dt) * std::abs(double((*qd)[size_t(di[k])])) : 0.0;
    reach[k] = std::max((number_at(g, "force") * lev + lag) / std::max(ke, 1e-9), 1e-6);
  }
  std::vector<double> stop(n, 0.0);
  if (qd && !grips.empty())
    for (const auto& g : grips) {
      const size_t k = size_t(detail::to_integer(g.at("row")));
      stop[k] = std::abs(double((*qd)[size_t(di[k])]));
    }
  for (size_t i = 0; i < n; ++i) {
    // Zero reach means no window, as for rows that are not fingers.
    if (!(reach[i] > 0)) continue;
    const double lo = qq[i] - reach[i], hi = qq[i] + reach[i];
    const bool clamped = new_pos[i] < lo || new_pos[i] > hi;
    new_pos[i] = std::clamp(new_pos[i], lo, hi);
    if (clamped) new_vel[i] = std::clamp(new_vel[i], -stop[i], stop[i]);
  }
  // Runs after the clamp so that the frozen pose overrides every other rule.
  for (size_t i = 0; i < n; ++i)
    if (stopped[i]) new_pos[i] = freeze[i], new_vel[i] = 0.0;
  pos = std::move(new_pos);
  vel = std::move(new_vel);
  for (size_t i = 0; i < n; ++i) {
    // Stored as float because the next call compares it exactly with the float target; a double
    // would rarely match.
    last[i] = float(pos[i]);
    targets[size_t(qi[i])] = last[i];
  }
}

}  // namespace yarvel::engine::robots
