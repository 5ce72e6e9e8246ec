/*
 * Reads a JSON calibration file on first use, picks the row that fits a robot's file name and
 * joint names, and writes that row's drive, limit and contact values into a ModelBuilder. The file
 * path and the parsed tables live in two function-local statics, so the path has to be set before
 * the first lookup, or the cache reset afterwards. Matching returns pointers into the cached
 * tables, which stay valid until that reset. The linkage and hand functions change the builder and
 * return what they drove, while the info functions turn a row, or the imported joints when there
 * is no row, into a JSON record.
 */
#include "robots/calibration.h"

#include <fnmatch.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>

#include "common/json_helpers.h"
#include "common/regex.h"
#include "common/text.h"
#include "core/engine_constants.h"
#include "robots/errors.h"
#include "robots/fingers.h"
#include "robots/joints.h"
#include "scene/robot_entries.h"
#include "support.h"

namespace yarvel::engine::robots {

namespace core = yarvel::engine::core;
using common::regex_fullmatch;
using common::truthy;
using detail::find_value;
using detail::list_or_empty;
using detail::object_or_empty;
using detail::round_to;
using detail::to_integer;
using detail::to_number;

namespace {

std::string& grippers_path() {
  static std::string path;
  return path;
}

// A null pointer means "not read yet". A file that is missing or does not parse still leaves a
// non-null object with empty lists here, so it is not read again on the next lookup.
std::unique_ptr<Json>& tables_cache() {
  static std::unique_ptr<Json> cache;
  return cache;
}

// The reference points into the cache and dangles once the tables are reset.
const Json& table_of(const char* key) { return cal_tables().at(key); }

// Strings come back without JSON quotes, so they can be compared with joint names. Other values
// keep their JSON spelling, for instance 7 becomes "7" and true becomes "true".
std::string text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "None";
  return value.dump();
}

// A missing key, an explicit null and a non-object parent all look the same to the caller. The
// result is a copy, so it may outlive the object it was taken from.
Json value_or_null(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? Json(nullptr) : *it;
}

std::vector<std::string> text_list(const Json& list) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(text_of(item));
  return out;
}

}  // namespace

// Only stores the path. Tables that are already cached keep their contents until the cache is
// reset.
void set_grippers_json(const std::string& path) { grippers_path() = path; }
const std::string& grippers_json() { return grippers_path(); }
void reset_cal_tables_for_testing() { tables_cache().reset(); }

// An unreadable or malformed file counts as "no calibration" and gives three empty lists. A file
// that parses but has the wrong shape throws WrongType instead.
const Json& cal_tables() {
  auto& cache = tables_cache();
  if (cache) return *cache;
  Json decoded;
  bool loaded = false;
  {
    std::ifstream in(grippers_path(), std::ios::binary);
    if (in) {
      std::stringstream text;
      text << in.rdbuf();
      try {
        decoded = Json::parse(text.str());
        loaded = true;
      } catch (const Json::parse_error&) {
      }
    }
  }
  auto tables = std::make_unique<Json>(Json::object());
  for (const char* key : {"grippers", "arms", "hands"}) {
    Json list = Json::array();
    if (loaded) {
      if (!decoded.is_object())
        throw WrongType("the calibration file's top level must be an object");
      const Json value = value_or_null(decoded, key);
      // A missing, null or empty entry leaves the list empty. The array check comes after this
      // test, so only a value with content can be rejected for its type.
      if (truthy(value)) {
        if (!value.is_array()) throw WrongType(std::string("the '") + key + "' table must be a list");
        list = value;
      }
    }
    (*tables)[key] = std::move(list);
  }
  // Stored only after the three keys have passed their checks. If one throws, the cache stays
  // empty and the next call reads the file again.
  cache = std::move(tables);
  return *cache;
}

const Json& gripper_table() { return table_of("grippers"); }
const Json& arm_table() { return table_of("arms"); }
const Json& hand_table() { return table_of("hands"); }

bool wildcard_match(const std::string& pattern, const std::string& text) {
  // FNM_NOESCAPE makes a backslash an ordinary character. The comparison is case-sensitive, which
  // is why cal_match lowers both sides before it calls this.
  return fnmatch(pattern.c_str(), text.c_str(), FNM_NOESCAPE) == 0;
}

// The first row that fits wins, so table order is the priority and a specific row has to stand
// before a general one. A row fits when its file patterns, its exact joint names and its joint
// regexes are all satisfied, and an empty group places no condition. With files ["grip*.usd"] and
// joints ["jaw_l"], a robot loaded from "/a/Grip_2.usd" fits only if it also has a joint named
// "jaw_l". The result is null when nothing fits or when GRIPPER_CALIBRATION is off.
const Json* cal_match(const Json& table, const std::optional<std::string>& path,
                      const std::optional<std::vector<std::string>>& joint_names) {
  if (!core::GRIPPER_CALIBRATION) return nullptr;
  // Only the last path segment takes part, so a file pattern must not contain directories.
  const std::string base = common::ascii_lower(detail::last_segment(path.value_or("")));
  const std::vector<std::string> names = joint_names.value_or(std::vector<std::string>{});
  for (const auto& row : table) {
    if (!row.is_object()) throw WrongType("a calibration row must be an object");
    const Json match = truthy(value_or_null(row, "match")) ? row.at("match") : Json::object();
    if (!match.is_object()) throw WrongType("a calibration row's \"match\" must be an object");
    std::vector<std::string> files;
    for (const auto& f : list_or_empty(match, "files")) files.push_back(common::ascii_lower(text_of(f)));
    const Json& joints = list_or_empty(match, "joints");
    const Json& res = list_or_empty(match, "joints_re");
    // A row without conditions would pass the tests below for any robot, so it is skipped.
    if (files.empty() && joints.empty() && res.empty()) continue;
    // File patterns are alternatives, and one hit is enough.
    if (!files.empty() && std::none_of(files.begin(), files.end(), [&](const std::string& f) {
          return wildcard_match(f, base);
        }))
      continue;
    bool ok = true;
    // Joint names are cumulative: one listed name that the robot lacks rules the row out.
    for (const auto& j : joints)
      if (std::find(names.begin(), names.end(), text_of(j)) == names.end()) {
        ok = false;
        break;
      }
    if (!ok) continue;
    // Each regex must cover the whole name of at least one joint. The same joint may satisfy
    // several of them.
    for (const auto& re : res) {
      const std::string pattern = text_of(re);
      if (std::none_of(names.begin(), names.end(),
                       [&](const std::string& n) { return regex_fullmatch(pattern, n); })) {
        ok = false;
        break;
      }
    }
    if (!ok) continue;
    return &row;
  }
  return nullptr;
}

const Json* gripper_calibration(const std::optional<std::string>& path,
                                const std::optional<std::vector<std::string>>& joint_names) {
  return cal_match(gripper_table(), path, joint_names);
}
const Json* arm_calibration(const std::optional<std::string>& path,
                            const std::optional<std::vector<std::string>>& joint_names) {
  return cal_match(arm_table(), path, joint_names);
}
const Json* hand_calibration(const std::optional<std::string>& path,
                             const std::optional<std::vector<std::string>>& joint_names) {
  return cal_match(hand_table(), path, joint_names);
}

// ---- lookup and public records ----

const Json* row_for(const Json& rows, const std::string& name) {
  // Rows are tried in order and the first whose "re" covers the whole name is returned, so a
  // pattern "finger" does not take "finger_1". Narrow patterns therefore belong before broad ones.
  // The pointer refers into the rows passed in.
  if (rows.is_null()) return nullptr;
  for (const auto& r : rows) {
    const Json pattern = r.is_object() && r.contains("re") ? r.at("re") : Json("");
    if (regex_fullmatch(text_of(pattern), name)) return &r;
  }
  return nullptr;
}

// Force and speed are settled in three steps: the caller's argument, then the row's default, then
// an engine constant, which is doubled for speed. The arguments are tested for presence and not
// for value, so an explicit 0 is kept.
Json gripper_public(const Json& cal, std::optional<double> force, std::optional<double> speed) {
  if (!cal.is_object()) throw WrongType("a gripper calibration row must be an object");
  const Json& sp = object_or_empty(cal, "spec");
  const Json& d = object_or_empty(cal, "default");
  Json out = Json::object();
  out["name"] = value_or_null(cal, "name");
  out["id"] = value_or_null(cal, "id");
  out["stroke_m"] = value_or_null(sp, "stroke_m");
  out["force_range_n"] = value_or_null(sp, "force_n");
  out["speed_range_m_s"] = value_or_null(sp, "speed_m_s");
  out["payload_kg"] = value_or_null(sp, "payload_kg");
  out["force_n"] = force ? *force
                         : (d.contains("force_n") ? to_number(d.at("force_n")) : core::GRIPPER_FORCE);
  out["speed_m_s"] = speed ? *speed
                           : (d.contains("speed_m_s") ? to_number(d.at("speed_m_s"))
                                                      : 2 * core::GRIPPER_SPEED);
  out["spec_source"] = value_or_null(sp, "source");
  // The joint lists appear only when the row names its actuated joints. gripper_info makes the
  // same test to decide whether it has to derive them.
  if (truthy(value_or_null(cal, "actuated"))) {
    out["joints"] = Json(cal.at("actuated"));
    out["open"] = value_or_null(cal, "open");
    out["closed"] = value_or_null(cal, "closed");
  }
  if (truthy(value_or_null(cal, "force_basis"))) out["force_basis"] = cal.at("force_basis");
  return out;
}

// Completes the public record for a row that names no actuated joints, taking them from the grips
// that were set up. It is all or nothing: if one grip's coordinate has no joint name, the record
// goes out without joints, since the three lists must line up index by index.
Json gripper_info(const Json& cal, const Json& grips, const std::vector<std::string>& names,
                  const IndexList& q_idx, const rirura::ModelBuilder& b) {
  Json out = gripper_public(cal);
  if (grips.is_null() || grips.empty() || truthy(value_or_null(cal, "actuated"))) return out;
  std::map<long long, std::string> by_coord;
  // Names and coordinates pair up by position, and the surplus of the longer list is ignored.
  for (size_t i = 0; i < std::min(names.size(), q_idx.size()); ++i) by_coord[q_idx[i]] = names[i];
  Json joints = Json::array();
  for (const auto& g : grips) {
    auto it = by_coord.find(to_integer(g.at("coord")));
    if (it == by_coord.end() || it->second.empty()) return out;
    joints.push_back(it->second);
  }
  Json closed = Json::array(), opened = Json::array();
  for (const auto& g : grips) {
    closed.push_back(round_to(to_number(g.at("closed")), 5));
    const size_t dof = size_t(to_integer(g.at("dof")));
    // A positive dir means that closing raises the coordinate, so the open end is the lower limit.
    // With limits 0 and 0.04 and dir -1, the open position is 0.04.
    const double open = to_number(g.at("dir")) > 0 ? b.joint_limit_lower.at(dof)
                                                   : b.joint_limit_upper.at(dof);
    opened.push_back(round_to(open, 5));
  }
  out["joints"] = joints;
  out["closed"] = closed;
  out["open"] = opened;
  return out;
}

// ---- uncalibrated grippers ----

double clamp_spec(double v, const Json& rng) {
  // Without a range the value passes through. The upper bound is applied last and wins if the pair
  // is reversed: 50 in [10, 40] gives 40, and 4 in [5, 3] gives 3.
  if (!truthy(rng)) return v;
  if (!rng.is_array() || rng.size() < 2) throw InvalidValue("a range needs two values");
  const double hi = to_number(rng.at(1)), lo = to_number(rng.at(0));
  return std::min(hi, std::max(lo, v));
}

// Describes a gripper that has no calibration row, using joint limits, the fingers map and the
// governor. The js, qd_idx and names lists are parallel, with k standing for the same joint in
// each. The result is null when no joint is both a finger and a key in the fingers map.
Json uncalibrated_gripper_info(const rirura::ModelBuilder& b, const FingerMap& fingers,
                               const IndexList& js, const IndexList&, const IndexList& qd_idx,
                               const std::vector<std::string>& names,
                               const std::vector<std::vector<double>>* governor) {
  // The full set of jaws is gathered first, because finger_closing judges a direction against the
  // other jaws, including those that end up without a row.
  std::vector<int> jaws;
  for (int j : js)
    if (is_finger(b, j)) jaws.push_back(j);
  std::vector<std::pair<size_t, int>> rows;
  for (size_t k = 0; k < qd_idx.size(); ++k)
    if (fingers.count(qd_idx[k]) &&
        std::find(jaws.begin(), jaws.end(), js.at(k)) != jaws.end())
      rows.emplace_back(k, qd_idx[k]);
  if (rows.empty()) return nullptr;
  // Element 1 of an entry is the degree of freedom and element 2 its speed. A later entry for the
  // same degree of freedom replaces an earlier one, and a joint without an entry reports
  // GRIPPER_SPEED.
  std::map<int, double> speeds;
  if (governor)
    for (const auto& e : *governor) {
      if (e.size() < 3) throw InvalidValue("a governor entry has ten values");
      speeds[int(e[1])] = e[2];
    }
  Json joints = Json::array(), opened = Json::array(), closed = Json::array(),
       forces = Json::array(), speed_list = Json::array();
  for (auto [k, d] : rows) {
    const double sign = finger_closing(b, js.at(k), jaws);
    const double lo = b.joint_limit_lower.at(d), hi = b.joint_limit_upper.at(d);
    joints.push_back(names.at(k));
    // A positive sign means the jaw closes as its coordinate grows, so it is open at the lower
    // limit. For limits 0 to 0.04 that gives open 0 and closed 0.04, and a negative sign swaps
    // them.
    opened.push_back(sign > 0 ? lo : hi);
    closed.push_back(sign > 0 ? hi : lo);
    forces.push_back(fingers.at(d).first);
    auto it = speeds.find(d);
    speed_list.push_back(it != speeds.end() ? it->second : core::GRIPPER_SPEED);
  }
  Json out = Json::object();
  out["name"] = "Imported parallel jaws";
  out["calibrated"] = false;
  out["joints"] = joints;
  out["open"] = opened;
  out["closed"] = closed;
  out["force_n_per_joint"] = forces;
  out["speed_m_s_per_joint"] = speed_list;
  out["spec_source"] =
      "imported joint limits and actuator effort; opening direction inferred from jaw geometry";
  return out;
}

// ---- gap lever ----

namespace {

double first_or(const Json& cal, const char* key, double fallback) {
  const Json& list = list_or_empty(cal, key);
  return list.empty() ? fallback : to_number(list.at(0));
}

}  // namespace

// Returns how much the gap changes per unit of joint travel, which is the factor that turns a
// finger force into a joint effort. A gap table gives the slope of each segment, placed at the
// segment's middle and interpolated between middles. For the rows (0, 0.08), (0.4, 0.05), (0.8, 0)
// the slopes are 0.075 at 0.2 and 0.125 at 0.6, so q = 0.3 gives 0.0875. The rows have to be in
// rising joint order for the segment search to work.
double gap_lever(const Json& cal, std::optional<double> q) {
  if (!cal.is_object()) throw WrongType("a gripper calibration row must be an object");
  const Json& table = list_or_empty(cal, "gap_table");
  if (table.size() >= 2) {
    const size_t n = table.size();
    std::vector<double> qs(n), gaps(n);
    const size_t columns = table.at(0).size();
    for (size_t i = 0; i < n; ++i) {
      if (!table.at(i).is_array() || table.at(i).size() != columns || columns < 2)
        throw InvalidValue("the gap table's rows must hold the same number (at least two) of values");
      qs[i] = to_number(table.at(i).at(0));
      gaps[i] = to_number(table.at(i).at(1));
    }
    std::vector<double> lev(n - 1), mids(n - 1);
    for (size_t i = 0; i + 1 < n; ++i) {
      double dq = qs[i + 1] - qs[i];
      // Two rows with the same joint value would divide by zero. Written as a negated comparison,
      // the test also catches NaN. Losing the sign does no harm, since the slope is made absolute.
      if (!(std::abs(dq) > 1e-12)) dq = 1e-12;
      lev[i] = std::abs((gaps[i + 1] - gaps[i]) / dq);
      mids[i] = 0.5 * (qs[i + 1] + qs[i]);
    }
    // Without a position the result is the plain mean of the slopes, not weighted by segment
    // length. It is 0.1 for slopes 0.075 and 0.125.
    if (!q) {
      double sum = 0;
      for (double l : lev) sum += l;
      return sum / double(lev.size());
    }
    const double x = *q;
    // Beyond the outermost middles the slope is held and not extrapolated. A table of two rows has
    // a single middle, so one of these two returns answers for any ordinary q.
    if (x <= mids.front()) return lev.front();
    if (x >= mids.back()) return lev.back();
    for (size_t i = 0; i + 1 < mids.size(); ++i)
      if (x >= mids[i] && x <= mids[i + 1]) {
        const double span = mids[i + 1] - mids[i];
        if (span == 0) return lev[i + 1];
        return lev[i] + (lev[i + 1] - lev[i]) * (x - mids[i]) / span;
      }
    return lev.back();
  }
  // Without a usable table the lever is constant: the stroke divided by the joint travel. A stroke
  // of 0.085 over 0 to 0.8 gives 0.10625. The floor of 1e-9 prevents a division by zero when open
  // equals closed.
  const double o = first_or(cal, "open", 0.0), c = first_or(cal, "closed", 1.0);
  const Json& spec = object_or_empty(cal, "spec");
  const double stroke = spec.contains("stroke_m") ? to_number(spec.at("stroke_m")) : 0.085;
  return stroke / std::max(std::abs(c - o), 1e-9);
}

// Samples the lever at 17 evenly spaced positions, both ends included, and keeps the largest. For
// travel from 0 to 0.8 the step is 0.05. The linkage code sizes the effort limit with it, so that
// the drive can deliver the force where the lever is greatest.
double gap_lever_max(const Json& cal) {
  const double o = first_or(cal, "open", 0.0), c = first_or(cal, "closed", 1.0);
  const double lo = std::min(o, c), hi = std::max(o, c);
  double best = 0;
  for (int i = 0; i < 17; ++i) {
    const double position = lo + (hi - lo) * double(i) / 16.0;
    const double lever = gap_lever(cal, position);
    if (i == 0 || lever > best) best = lever;
  }
  return best;
}

// ---- linkage grippers ----

LinkageResult calibrate_linkage_gripper(rirura::ModelBuilder& b, const Json& cal,
                                        const IndexList&, const IndexList& qd_idx,
                                        const IndexList& q_idx,
                                        const std::vector<std::string>& names) {
  // Sorts the joints into three groups: actuated ones get a position drive and a grip record,
  // passive ones lose their drive, and the rest stay as they are. If the robot has none of the
  // actuated names, the function returns an empty result before it touches the builder.
  if (!cal.is_object() || !cal.contains("actuated")) throw MissingKey("actuated");
  const Json& actuated = cal.at("actuated");
  std::vector<std::string> act;
  for (const auto& a : actuated) {
    const std::string n = text_of(a);
    if (std::find(names.begin(), names.end(), n) != names.end()) act.push_back(n);
  }
  LinkageResult out;
  if (act.empty()) return out;
  const Json& drive = object_or_empty(cal, "drive");
  const Json& sp = object_or_empty(cal, "spec");
  const Json& df = object_or_empty(cal, "default");
  // The fallback range serves only the maximum force. The clamp below receives the row's own
  // range, so without one the working force is left as given.
  const Json force_range = truthy(value_or_null(sp, "force_n")) ? sp.at("force_n")
                                                                : Json::array({0, core::GRIPPER_FORCE_MAX});
  const double fmax = to_number(force_range.at(1));
  const double force = clamp_spec(df.contains("force_n") ? to_number(df.at("force_n")) : core::GRIPPER_FORCE,
                                  value_or_null(sp, "force_n"));
  const double lev_max = gap_lever_max(cal);
  const Json passive = value_or_null(cal, "passive");
  // The word "rest" releases every joint that is not actuated, while a list releases just the
  // joints it names.
  const bool rest = passive.is_string() && passive.get<std::string>() == "rest";
  // The row's gain takes precedence over the builder's. An empty or zero value comes back as 0.0,
  // which the callers replace: with neither source set, ke becomes 1000 and kd becomes 100.
  auto gain = [&](const char* key, float current) {
    const Json v = drive.contains(key) ? drive.at(key) : Json(double(current));
    return truthy(v) ? to_number(v) : 0.0;
  };
  const std::vector<std::string> actuated_names = text_list(actuated);
  for (size_t k = 0; k < qd_idx.size(); ++k) {
    const int d = qd_idx[k];
    const std::string& n = names.at(k);
    if (std::find(act.begin(), act.end(), n) != act.end()) {
      double ke = gain("ke", b.joint_target_ke.at(d));
      if (ke == 0.0) ke = 1000.0;
      double kd = gain("kd", b.joint_target_kd.at(d));
      if (kd == 0.0) kd = 0.1 * ke;
      b.joint_target_mode.at(d) = int(rirura::JointTargetMode::POSITION);
      b.joint_target_ke.at(d) = float(ke);
      b.joint_target_kd.at(d) = float(kd);
      if (const Json* arm = find_value(drive, "armature")) b.joint_armature.at(d) = float(to_number(*arm));
      // Force times lever gives the joint effort, and the largest lever with a 5 percent margin
      // covers the whole stroke. For 100 N and a lever of 0.125 the limit is 13.125. The finger
      // entry on the next line uses the working force and the mean lever instead.
      b.joint_effort_limit.at(d) = float(fmax * lev_max * 1.05);
      out.fingers[d] = {force * gap_lever(cal), ke};
      // Indexes the row's full actuated list, not the filtered one, because "open" and "closed"
      // follow the row's order. The positions stay aligned even if the robot lacks one of the
      // joints.
      const size_t i_act = size_t(
          std::find(actuated_names.begin(), actuated_names.end(), n) - actuated_names.begin());
      const Json& closed_list = list_or_empty(cal, "closed");
      const Json& open_list = list_or_empty(cal, "open");
      const double closed =
          closed_list.empty() ? (i_act == 0 ? 0.8 : throw InvalidValue("list index out of range"))
                              : to_number(closed_list.at(i_act));
      const double opened =
          open_list.empty() ? (i_act == 0 ? 0.0 : throw InvalidValue("list index out of range"))
                            : to_number(open_list.at(i_act));
      Json grip = Json::object();
      grip["coord"] = q_idx.at(k);
      grip["dof"] = d;
      grip["ke"] = ke;
      grip["kd"] = kd;
      grip["force"] = force;
      grip["per_finger"] = false;
      grip["closed"] = closed;
      // Tells gripper_info which joint limit is the open end. Equal positions count as +1.
      grip["dir"] = closed >= opened ? 1.0 : -1.0;
      out.grips.push_back(grip);
    } else if (rest || (passive.is_array() &&
                        std::find(passive.begin(), passive.end(), Json(n)) != passive.end())) {
      // With no mode and no gains the drive stops holding the joint, so the linkage is free to
      // move it.
      b.joint_target_mode.at(d) = int(rirura::JointTargetMode::NONE);
      b.joint_target_ke.at(d) = 0.0f;
      b.joint_target_kd.at(d) = 0.0f;
      b.joint_effort_limit.at(d) = float(core::PASSIVE_EFFORT);
      if (cal.contains("passive_armature"))
        b.joint_armature.at(d) = float(to_number(cal.at("passive_armature")));
      out.passive.insert(d);
    }
  }
  return out;
}

// Applies the row's contact settings to the colliding shapes of the given bodies and returns their
// indices. Shapes without the collide flag are left out. Friction changes only if the row gives
// it, while torsion, condim and priority have defaults and are applied regardless.
std::vector<int> calibrate_pads(rirura::ModelBuilder& b, const Json& cal, const IndexSet& bodies) {
  const Json& pads = object_or_empty(cal, "pads");
  std::vector<int> shapes;
  for (int si = 0; si < b.shape_count(); ++si)
    if (bodies.count(b.shape_body[si]) &&
        (b.shape_flags[si] & int(rirura::ShapeFlags::COLLIDE_SHAPES)))
      shapes.push_back(si);
  for (int si : shapes) {
    if (const Json* mu = find_value(pads, "mu")) b.shape_material_mu[si] = float(to_number(*mu));
    const double torsion = pads.contains("torsion") ? to_number(pads.at("torsion"))
                                                    : core::FINGER_PAD_TORSION;
    // Torsional friction is only ever raised: a shape at 0.02 keeps its value when the row says
    // 0.005.
    b.shape_material_mu_torsional[si] =
        float(std::max(double(b.shape_material_mu_torsional[si]), torsion));
    const long long condim = pads.contains("condim") ? to_integer(pads.at("condim"))
                                                     : core::FINGER_PAD_CONDIM;
    set_shape_attr(b, "mujoco:condim", si, rirura::AttributeValue::number(double(condim), true));
    if (truthy(value_or_null(pads, "solimp"))) {
      std::vector<double> values;
      // The detour through float gives the values the builder's single precision.
      for (const auto& v : pads.at("solimp")) values.push_back(double(float(to_number(v))));
      set_shape_attr(b, "mujoco:geom_solimp", si, rirura::AttributeValue::components(values));
    }
    // In MuJoCo the geom with the higher priority decides the contact parameters. The default of 1
    // lets the pad's values prevail over an object at MuJoCo's own default of 0.
    const long long priority = pads.contains("priority") ? to_integer(pads.at("priority")) : 1;
    set_shape_attr(b, "mujoco:geom_priority", si,
                   rirura::AttributeValue::number(double(priority), true));
  }
  return shapes;
}

// Stiffens the joint limit so that a finger stops firmly at its end. Existing gains are only
// raised, and a degree of freedom whose solreflimit_mode is 1 is left alone.
void hard_stop(rirura::ModelBuilder& b, int d) {
  if (const auto* attr = detail::attribute_or_null(b, "mujoco:solreflimit_mode")) {
    auto it = attr->sparse_values.find(d);
    if (it != attr->sparse_values.end() && !it->second.is_none()) {
      const auto numbers = it->second.flatten();
      if (!numbers.empty() && (long long)(numbers[0]) == 1) return;
    }
  }
  b.joint_limit_ke.at(d) = float(std::max(double(b.joint_limit_ke.at(d)), core::FINGER_STOP_KE));
  // The damping has the critical form 2*sqrt(k*m) with m = 0.1, worked out from the constant and
  // not from a higher stiffness that may already be stored.
  b.joint_limit_kd.at(d) =
      float(std::max(double(b.joint_limit_kd.at(d)), 2.0 * std::sqrt(core::FINGER_STOP_KE * 0.1)));
}

bool set_shape_attr(rirura::ModelBuilder& b, const std::string& key, int si,
                    const rirura::AttributeValue& value) {
  return set_attr(b, key, si, value);
}

// Gains missing from the row keep the builder's values, yet the joint still switches to position
// mode. The pair is returned in double precision, before the rounding to float.
std::pair<double, double> apply_drive_row(rirura::ModelBuilder& b, int d, const Json& row) {
  const double ke = row.contains("ke") ? to_number(row.at("ke")) : double(b.joint_target_ke.at(d));
  const double kd = row.contains("kd") ? to_number(row.at("kd")) : double(b.joint_target_kd.at(d));
  b.joint_target_mode.at(d) = int(rirura::JointTargetMode::POSITION);
  b.joint_target_ke.at(d) = float(ke);
  b.joint_target_kd.at(d) = float(kd);
  if (const Json* v = find_value(row, "effort")) b.joint_effort_limit.at(d) = float(to_number(*v));
  if (const Json* v = find_value(row, "armature")) b.joint_armature.at(d) = float(to_number(*v));
  // Friction is written only if the builder's array reaches this degree of freedom. The other
  // arrays are indexed with at(), which throws when they are too short.
  if (const Json* v = find_value(row, "friction"))
    if (b.joint_friction.size() > size_t(d)) b.joint_friction.at(d) = float(to_number(*v));
  return {ke, kd};
}

// Takes the first pattern, in the object's iteration order, that covers the whole joint name. The
// keywords resolve against the joint limits and numbers are clamped to them: with limits 0 and
// 1.6, "mid" gives 0.8 and 2 gives 1.6. An empty result leaves the default to the caller.
std::optional<double> pose_value(const Json& spec, const std::string& name, double lo, double hi) {
  if (!truthy(spec)) return std::nullopt;
  for (const auto& [pattern, value] : spec.items()) {
    if (!regex_fullmatch(pattern, name)) continue;
    if (value.is_string()) {
      const std::string& s = value.get_ref<const std::string&>();
      if (s == "lower") return lo;
      if (s == "upper") return hi;
      if (s == "mid") return (lo + hi) * 0.5;
    }
    return std::min(hi, std::max(lo, to_number(value)));
  }
  return std::nullopt;
}

// ---- hands ----

HandResult calibrate_hand(rirura::ModelBuilder& b, const Json& hcal, const IndexList&,
                          const IndexList& qd_idx, const IndexList&,
                          const std::vector<std::string>& names, int b0,
                          const MimicMap& followers) {
  // Passes over the joints once, releasing or driving each, then sets up the pads, and builds the
  // public record last because it reports the lists the loop has filled.
  const Json& rows = list_or_empty(hcal, "actuated");
  const std::vector<std::string> pas_re = text_list(list_or_empty(hcal, "passive"));
  const Json passive_armature = value_or_null(hcal, "passive_armature");
  HandResult out;
  Json opened = Json::object(), closed = Json::object();
  std::vector<std::string> act_names, pas_names;
  std::vector<double> efforts;
  for (size_t k = 0; k < qd_idx.size(); ++k) {
    const int d = qd_idx[k];
    const std::string& n = names.at(k);
    const double lo = b.joint_limit_lower.at(d), hi = b.joint_limit_upper.at(d);
    const bool matches_passive = std::any_of(pas_re.begin(), pas_re.end(),
                                             [&](const std::string& p) { return regex_fullmatch(p, n); });
    // Tested before the actuated rows, so a mimic follower stays passive even if a row matches its
    // name. Driving it as well would work against the joint it follows.
    if (followers.count(d) || matches_passive) {
      make_passive(b, d, passive_armature.is_null() ? std::nullopt
                                                    : std::optional<double>(to_number(passive_armature)));
      out.passive.insert(d);
      pas_names.push_back(n);
      continue;
    }
    const Json* row = row_for(rows, n);
    // A joint that is neither passive nor matched keeps its imported drive and appears in neither
    // name list.
    if (!row) continue;
    const auto [ke, kd] = apply_drive_row(b, d, *row);
    (void)kd;
    // Read after apply_drive_row, so it includes an effort given by the row.
    const double eff = b.joint_effort_limit.at(d);
    out.fingers[d] = {eff, ke};
    efforts.push_back(eff);
    const Json* velocity = find_value(*row, "velocity");
    out.speeds[d] = {velocity ? to_number(*velocity) : core::HAND_SPEED, core::HAND_ACCEL};
    hard_stop(b, d);
    act_names.push_back(n);
    const auto o = pose_value(value_or_null(hcal, "open"), n, lo, hi);
    const auto c = pose_value(value_or_null(hcal, "closed"), n, lo, hi);
    // The default open pose is zero moved inside the limits: 0.2 for a joint that runs from 0.2 to
    // 1.5.
    const double open = o ? *o : std::min(std::max(lo, 0.0), hi);
    opened[n] = round_to(open, 4);
    // Without a closed pose the open one is reused, so the joint does not move when the hand
    // closes.
    closed[n] = round_to(c ? *c : opened[n].get<double>(), 4);
  }
  const Json& pads = object_or_empty(hcal, "pads");
  const Json pad_re = value_or_null(pads, "bodies_re");
  if (truthy(pad_re)) {
    const auto bnames = scene::_body_names(b, b0, b.body_count());
    // The names start at body b0, so the offset turns a list position back into a body index.
    for (size_t i = 0; i < bnames.size(); ++i)
      if (regex_fullmatch(text_of(pad_re), bnames[i])) out.pad_bodies.insert(b0 + int(i));
  }
  if (!out.pad_bodies.empty()) calibrate_pads(b, hcal, out.pad_bodies);
  out.pub = hand_public(hcal, &act_names, &pas_names, &opened, &closed, &efforts);
  return out;
}

// The pointers may be null, in which case the record describes the hand from its row alone and
// takes the actuated count and the torque range from the spec.
Json hand_public(const Json& hcal, const std::vector<std::string>* act_names,
                 const std::vector<std::string>* pas_names, const Json* opened,
                 const Json* closed, const std::vector<double>* efforts) {
  const Json& sp = object_or_empty(hcal, "spec");
  const bool has_act = act_names && !act_names->empty();
  Json all = Json::object();
  all["name"] = value_or_null(hcal, "name");
  all["id"] = value_or_null(hcal, "id");
  all["kind"] = hcal.contains("kind") ? hcal.at("kind") : Json("dexterous hand");
  all["dof_actuated"] = has_act ? Json(act_names->size()) : value_or_null(sp, "dof");
  all["fingers"] = value_or_null(sp, "fingers");
  all["fingertip_force_n"] = value_or_null(sp, "fingertip_force_n");
  all["payload_kg"] = value_or_null(sp, "payload_kg");
  if (efforts && !efforts->empty()) {
    // Reports the weakest and the strongest joint: efforts 0.5, 2 and 1.2 give [0.5, 2].
    const auto [lo, hi] = std::minmax_element(efforts->begin(), efforts->end());
    all["joint_torque_n_m"] = Json::array({round_to(*lo, 4), round_to(*hi, 4)});
  } else {
    all["joint_torque_n_m"] = value_or_null(sp, "joint_torque_n_m");
  }
  all["spec_source"] = value_or_null(sp, "source");
  if (has_act) {
    all["joints"] = Json(*act_names);
    // An empty object and not null, so the key survives the filter below.
    all["open"] = opened && truthy(*opened) ? *opened : Json::object();
    all["closed"] = closed && truthy(*closed) ? *closed : Json::object();
  }
  if (pas_names && !pas_names->empty()) all["passive_joints"] = Json(*pas_names);
  Json out = Json::object();
  // Drops the fields that ended up null, so a reader sees only known facts.
  for (const auto& [key, value] : all.items())
    if (!value.is_null()) out[key] = value;
  return out;
}

}  // namespace yarvel::engine::robots
