/*
 * Works out which robot a policy was trained for and ranks the known robots against it.
 * parse_name, robot_id and family interpret names, while match_robots normalizes the identity with
 * norm_id, asks same_robot about each candidate, compares joint names and sorts the results. The
 * alias and compatibility tables come from elsewhere and are only read here.
 */
#include "pt/robots.h"

#include <algorithm>
#include <set>

#include "common/json_helpers.h"
#include "common/text.h"
#include "pt/actor.h"
#include "pt/regex.h"
#include "pt/yaml_text.h"
#include "pt/yaml_writers.h"

namespace yarvel::engine::pt {

using common::truthy;

// A name with no alias is returned in lower case rather than rejected; only an absent or empty
// name gives nothing.
std::optional<std::string> robot_id(const std::optional<std::string>& name) {
  if (!name || name->empty()) return std::nullopt;
  const std::string n = common::ascii_lower(*name);
  for (const auto& [alias, id] : robot_aliases())
    if (alias == n) return id;
  return n;
}

// Splits at underscores; the first part is always the task. The first later part that BACKEND_RE
// finds becomes the backend, in lower case, and the parts between form the preset. For
// "Walk_flat_rough_X", with X as the backend, the preset is "flat_rough". Without a backend,
// preset stays null too.
Json parse_name(const std::string& stem) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  for (;;) {
    const std::size_t underscore = stem.find('_', at);
    parts.push_back(
        stem.substr(at, underscore == std::string::npos ? std::string::npos : underscore - at));
    if (underscore == std::string::npos) break;
    at = underscore + 1;
  }
  Json out = Json::object();
  out["task"] = parts[0];
  out["preset"] = nullptr;
  out["backend"] = nullptr;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::string low = common::ascii_lower(parts[i]);
    if (!regex_search(BACKEND_RE, low)) continue;
    out["backend"] = low;
    std::string preset;
    for (std::size_t k = 1; k < i; ++k) preset += (k > 1 ? "_" : "") + parts[k];
    if (!preset.empty()) out["preset"] = preset;
    break;
  }
  return out;
}

std::optional<std::string> family(const std::optional<std::string>& backend) {
  const std::string b = common::ascii_lower(backend.value_or(""));
  if (b.find("physx") != std::string::npos) return "physx";
  if (b.starts_with("rirura") || b == "mjrz") return "rirura";
  return std::nullopt;
}

// Lower-casing comes first because the pattern treats capitals as characters to remove.
std::string norm_id(const std::string& text) { return regex_remove("[^a-z0-9]", common::ascii_lower(text)); }

namespace {

// The interpreter's str() of a value that tests true; the empty text otherwise.
std::string text_or_empty(const Json& v) { return truthy(v) ? python_str(v) : ""; }

Json get(const Json& obj, const char* key) { return common::get_or(obj, key, Json()); }

std::vector<std::string> texts(const Json& v) {
  std::vector<std::string> out;
  if (!truthy(v) || !v.is_array()) return out;
  for (const auto& item : v)
    out.push_back(item.is_string() ? item.get<std::string>() : item.dump());
  return out;
}

}  // namespace

// rid and rname must already have been through norm_id. An empty rid matches nothing, even if
// rname would; without that check it could equal the empty id or name of an incomplete robot
// record.
bool same_robot(const std::string& rid, const std::string& rname, const Json& r) {
  const std::string id_text = text_or_empty(get(r, "id"));
  const std::set<std::string> ids = {norm_id(id_text), norm_id(robot_id(id_text).value_or(""))};
  const std::string name = norm_id(text_or_empty(get(r, "name")));
  if (rid.empty()) return false;
  if (ids.count(rid) || rid == name || (!rname.empty() && rname == name)) return true;
  for (const auto& [key, others] : compatible_robots())
    if (key == rid)
      for (const auto& c : others)
        if (ids.count(norm_id(c))) return true;
  // The last resort is a prefix match on what remains of rid. The next character must not be a
  // digit, so "ab1" matches "ab1edu" but not "ab12". Remainders under two characters are refused
  // as too vague.
  std::string base = rid;
  for (std::size_t at; (at = base.find("unitree")) != std::string::npos;) base.erase(at, 7);
  return base.size() >= 2 && name.starts_with(base) &&
         (name.size() == base.size() || !(name[base.size()] >= '0' && name[base.size()] <= '9'));
}

// Scores are 100 for the same robot and 60 when all the policy's joints are present, taking the
// higher of the two, plus 10 if the joint sets are equal in size. Totals are thus 110, 100, 70 or
// 60, and robots scoring 0 are left out.
Json match_robots(const Json& ident, const Json& robots) {
  const std::string rid = norm_id(text_or_empty(get(ident, "robot_id")));
  const std::string rname = norm_id(text_or_empty(get(ident, "robot_name")));
  const std::vector<std::string> joints = texts(get(ident, "joint_names"));
  const Json adim = get(ident, "action_dim");
  struct Entry {
    Json value;
    bool ok;
    long long score;
  };
  std::vector<Entry> out;
  for (const auto& r : robots) {
    const bool same = same_robot(rid, rname, r);
    const std::vector<std::string> rj = texts(get(r, "joint_names"));
    const std::set<std::string> rset(rj.begin(), rj.end());
    std::vector<std::string> missing;
    if (!rj.empty() && !joints.empty())
      for (const auto& j : joints)
        if (!rset.count(j)) missing.push_back(j);
    // The robot may have extra joints; what counts is that none of the policy's are missing.
    const bool joints_match = !rj.empty() && !joints.empty() && missing.empty();
    long long score = 0;
    std::string reason;
    if (same) {
      score = 100;
      const Json shown =
          truthy(get(ident, "robot_name")) ? get(ident, "robot_name") : get(r, "name");
      reason = "trained for " + python_str(shown);
    }
    if (joints_match) {
      const std::set<std::string> distinct(joints.begin(), joints.end());
      score = std::max(score, 60LL) + (rset.size() == distinct.size() ? 10 : 0);
      if (reason.empty()) reason = "all " + std::to_string(joints.size()) + " joints match by name";
    }
    if (score == 0) continue;
    // A robot without a joint list can't be checked and passes. One with a list needs a full joint
    // match, so a policy that names no joints isn't ok there, and at least action_dim joints when
    // that is known.
    const bool ok =
        (rj.empty() || joints_match) &&
        (adim.is_null() || rj.empty() || static_cast<long long>(rj.size()) >= int_of(adim));
    // For the same robot, missing joints replace the "trained for" reason, since they explain why
    // ok is false.
    if (same && !rj.empty() && !missing.empty()) {
      reason = std::to_string(missing.size()) + " of its joints aren't on this robot (";
      for (std::size_t i = 0; i < std::min<std::size_t>(3, missing.size()); ++i)
        reason += (i ? ", " : "") + missing[i];
      reason += ")";
    }
    Json entry = Json::object();
    entry["id"] = get(r, "id");
    entry["name"] = get(r, "name");
    entry["kind"] = get(r, "kind");
    entry["score"] = score;
    entry["exact"] = same;
    entry["ok"] = ok;
    entry["missing"] = missing;
    entry["reason"] = reason;
    entry["joints_checked"] = !rj.empty();
    out.push_back({entry, ok, score});
  }
  // Usable robots come first whatever their score, so an ok 60 precedes a 100 that isn't ok. The
  // stable sort keeps ties in the order of the input.
  std::stable_sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
    if (a.ok != b.ok) return a.ok;
    return a.score > b.score;
  });
  Json result = Json::array();
  for (auto& e : out) result.push_back(std::move(e.value));
  return result;
}

}  // namespace yarvel::engine::pt
