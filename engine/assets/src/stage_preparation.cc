/*
 * Prepares an opened USD stage for import by choosing physics variants, taking collision schemas
 * off plain transforms, collapsing mimic chains and making joints point away from their root. The
 * edits written here target the stage's session layer, so the asset's own layers keep their
 * contents. Variants have to be chosen before prepare_stage runs, because they can decide which
 * joints and bodies exist. open_simready runs the whole path for one file and adds articulation,
 * rigid body, mass and collision schemas where its checks find none.
 */
#include "assets/stage_preparation.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <filesystem>
#include <map>
#include <set>

#include "assets/calibration_source.h"
#include "assets/constants.h"
#include "assets/errors.h"
#include "assets/hulls.h"
#include "assets/stage_queries.h"
#include "common/json_helpers.h"
#include "common/text.h"
#include "import/usd_checks.h"
#include "robots/calibration.h"

namespace yarvel::engine::assets {

namespace {

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Redirects edits to the session layer for as long as the returned object lives, so callers must
// keep it in a variable.
usd::EditContext session_edits(const usd::Stage::Ptr& stage) {
  return usd::EditContext(stage, stage->get_session_layer());
}

usd::Prim instance_ancestor(const usd::Prim& prim) {
  for (usd::Prim p = prim.get_parent(); p.is_valid(); p = p.get_parent())
    if (p.is_instance()) return p;
  return {};
}

// ---- mimic chains ----

struct Follower {
  std::string kind;  // "rirura" or "physx"
  std::string axis;  // the PhysX instance name
  usd::Path leader;
};

std::string gearing(const std::string& x) { return "physxMimicJoint:" + x + ":gearing"; }
std::string offset(const std::string& x) { return "physxMimicJoint:" + x + ":offset"; }
std::string reference(const std::string& x) { return "physxMimicJoint:" + x + ":referenceJoint"; }

// Only the first target counts. A relative one is resolved beside the prim: on /robot/j2, the
// target j1 becomes /robot/j1.
std::optional<usd::Path> target(const usd::Prim& prim, const std::string& rel_name) {
  const usd::Relationship rel = prim.get_relationship(rel_name);
  if (!rel.is_valid() || !rel.has_authored_targets()) return std::nullopt;
  const auto targets = rel.get_targets();
  if (targets.empty()) return std::nullopt;
  const usd::Path& first = targets.front();
  if (first.is_absolute_path()) return first;
  return prim.get_path().get_parent_path().append_path(first);
}

// A missing attribute or one without a value gives the fallback, but a value that is no number or
// bool throws, so bad data isn't mistaken for a default.
double num(const usd::Prim& prim, const std::string& name, double fallback) {
  const usd::Attribute a = prim.get_attribute(name);
  if (!a.is_valid() || !a.has_value()) return fallback;
  const usd::Value v = a.get();
  if (auto d = v.get<double>()) return *d;
  if (auto i = v.get<int64_t>()) return double(*i);
  if (auto b = v.get<bool>()) return *b ? 1.0 : 0.0;
  throw InvalidAsset("float() argument must be a string or a real number, not '" + v.type_name() + "'");
}

void write_number(const usd::Prim& prim, const std::string& name, double value) {
  usd::Attribute a = prim.get_attribute(name);
  if (!a.is_valid()) a = prim.create_attribute(name, "float");
  a.set(usd::Value(value));
}

// The three lists are simply joined; the deletions that a list operation can also hold aren't
// considered.
std::vector<std::string> api_schema_items(const usd::Prim& prim) {
  const usd::Value v = prim.get_metadata("apiSchemas");
  const usd::ListOp<std::string>* op = v.string_list_op();
  std::vector<std::string> out;
  if (!op) return out;
  out.insert(out.end(), op->prepended_items.begin(), op->prepended_items.end());
  out.insert(out.end(), op->appended_items.begin(), op->appended_items.end());
  out.insert(out.end(), op->explicit_items.begin(), op->explicit_items.end());
  return out;
}

}  // namespace

// Makes a mimic joint that follows another mimic joint follow the far end of the chain, and
// returns the number of rewrites. With a following b, b following c and c following the free joint
// d, visited in that order, the first pass moves a to c and b to d, and the second moves a to d:
// three rewrites.
int flatten_mimic_chains(const usd::Stage::Ptr& stage) {
  std::vector<usd::Path> order;
  std::map<usd::Path, Follower> table;
  auto record = [&](const usd::Path& p, Follower f) {
    if (!table.count(p)) order.push_back(p);
    table[p] = std::move(f);
  };
  for (const usd::Prim& prim : stage->traverse()) {
    const usd::Relationship rel = prim.get_relationship("rirura:mimicJoint");
    if (rel.is_valid() && rel.has_authored_targets()) {
      if (auto leader = target(prim, "rirura:mimicJoint")) record(prim.get_path(), {"rirura", "", *leader});
      // A rirura:mimicJoint relationship with authored targets wins; PhysX mimic schemas on the
      // same prim are ignored.
      continue;
    }
    for (const std::string& item : api_schema_items(prim)) {
      const size_t colon = item.find(':');
      if (colon == std::string::npos || item.substr(0, colon) != "PhysxMimicJointAPI") continue;
      const size_t next = item.find(':', colon + 1);
      // The instance name lies between the first and second colon: PhysxMimicJointAPI:rotX gives
      // rotX.
      const std::string x = item.substr(colon + 1, next == std::string::npos ? std::string::npos : next - colon - 1);
      if (auto leader = target(prim, reference(x))) record(prim.get_path(), {"physx", x, *leader});
      break;
    }
  }
  bool any_chained = false;
  for (const auto& [path, f] : table) any_chained = any_chained || table.count(f.leader);
  if (!any_chained) return 0;

  int rewrites = 0;
  usd::EditContext edit = session_edits(stage);
  // Joints that follow each other in a ring would never run out, so the passes are capped.
  for (int pass = 0; pass < 16; ++pass) {
    std::vector<usd::Path> chained;
    for (const usd::Path& p : order)
      if (table.count(table[p].leader) && table[p].leader != p) chained.push_back(p);
    if (chained.empty()) break;
    for (const usd::Path& path : chained) {
      const Follower f = table[path];
      const usd::Prim fp = stage->get_prim_at_path(path);
      const usd::Prim lp = stage->get_prim_at_path(f.leader);
      const Follower l = table[f.leader];
      if (f.kind == "physx") {
        const double g = num(fp, gearing(f.axis), 1.0), o = num(fp, offset(f.axis), 0.0);
        double lg, lo;
        if (l.kind == "physx") {
          lg = num(lp, gearing(l.axis), 1.0);
          lo = num(lp, offset(l.axis), 0.0);
        } else {
          // The schemas have opposite signs: rirura reads q = c0 + c1 times the leader, PhysX
          // reads q = -gearing times the leader - offset. Negating both numbers converts one into
          // the other.
          lg = -num(lp, "rirura:mimicCoef1", 1.0);
          lo = -num(lp, "rirura:mimicCoef0", 0.0);
        }
        // Puts the leader's equation into the follower's. With g = -1, o = 0.1, lg = -2 and lo =
        // 0.3, the follower is 2q - 0.3 - 0.1, which is gearing -2 and offset 0.4.
        write_number(fp, gearing(f.axis), -g * lg);
        write_number(fp, offset(f.axis), o - g * lo);
        usd::Relationship rel = fp.get_relationship(reference(f.axis));
        if (!rel.is_valid()) rel = fp.create_relationship(reference(f.axis));
        rel.set_targets({l.leader});
      } else {
        const double c0 = num(fp, "rirura:mimicCoef0", 0.0), c1 = num(fp, "rirura:mimicCoef1", 1.0);
        double p0, p1;
        if (l.kind == "rirura") {
          p0 = num(lp, "rirura:mimicCoef0", 0.0);
          p1 = num(lp, "rirura:mimicCoef1", 1.0);
        } else {
          p0 = -num(lp, offset(l.axis), 0.0);
          p1 = -num(lp, gearing(l.axis), 1.0);
        }
        // With c0 = 0.1 and c1 = 2 on a leader with p0 = 0.5 and p1 = 3, the follower is 0.1 +
        // 2(0.5 + 3q), so the new pair is 1.1 and 6.
        write_number(fp, "rirura:mimicCoef0", c0 + c1 * p0);
        write_number(fp, "rirura:mimicCoef1", c1 * p1);
        fp.get_relationship("rirura:mimicJoint").set_targets({l.leader});
      }
      // The table must change together with the attributes, since later joints in the same pass
      // read both.
      table[path] = {f.kind, f.axis, l.leader};
      ++rewrites;
    }
  }
  return rewrites;
}

// An Xform has no geometry of its own, so a collision schema on it describes no shape. Paths are
// collected before the first edit because ending instancing replaces prims that the walk would
// still be visiting.
std::vector<std::string> remove_collision_wrappers(const usd::Stage::Ptr& stage) {
  std::vector<usd::Path> paths;
  for (const usd::Prim& p : usd::PrimRange(stage->get_pseudo_root(), usd::traverse_instance_proxies()))
    if (p.get_type_name() == "Xform" && p.has_api("PhysicsCollisionAPI")) paths.push_back(p.get_path());
  std::vector<std::string> removed;
  usd::EditContext edit = session_edits(stage);
  for (const usd::Path& path : paths) {
    usd::Prim prim = stage->get_prim_at_path(path);
    std::set<usd::Path> deinstanced;
    // Prims inside an instance can't be edited. Instancing is switched off on the nearest instance
    // and the prim is fetched again, repeated for nested instances; meeting the same instance
    // twice ends the loop.
    while (prim.is_valid() && prim.is_instance_proxy()) {
      const usd::Prim instance = instance_ancestor(prim);
      if (!instance.is_valid() || !deinstanced.insert(instance.get_path()).second) break;
      instance.set_instanceable(false);
      prim = stage->get_prim_at_path(path);
    }
    if (!prim.is_valid() || prim.is_instance_proxy()) continue;
    prim.remove_api("PhysicsCollisionAPI");
    if (prim.has_api("PhysicsMeshCollisionAPI")) prim.remove_api("PhysicsMeshCollisionAPI");
    removed.push_back(path.str());
  }
  return removed;
}

// The caller must hold the session edit context. When no name fits, the result is empty and the
// selection stays as it was.
std::optional<std::string> select_rirura_physics(const usd::VariantSet& vset) {
  const std::vector<std::string> names = vset.get_variant_names();
  const std::string current = vset.get_variant_selection();
  if (!current.empty()) {
    const std::string c = common::ascii_lower(current);
    // A current selection outside these physics names is kept and returned, so a variant called
    // Custom would survive.
    if (c != "none" && c != "physics" && c != "physx" && c != "mujoco" && !starts_with(c, "rirura") &&
        !starts_with(c, "physx_"))
      return current;
  }
  auto first = [&](auto test) -> std::optional<std::string> {
    for (const auto& n : names)
      if (test(common::ascii_lower(n))) return n;
    return std::nullopt;
  };
  // Order of preference: the exact parallel grip name, the first name starting with rirura, then
  // mujoco. Names are compared in lower case but selected as spelled.
  std::optional<std::string> chosen = first([](const std::string& n) { return n == "rirura_parallel_grip"; });
  if (!chosen) chosen = first([](const std::string& n) { return starts_with(n, "rirura"); });
  if (!chosen) chosen = first([](const std::string& n) { return n == "mujoco"; });
  if (chosen && vset.get_variant_selection() != *chosen) vset.set_variant_selection(*chosen);
  return chosen;
}

namespace {

bool offers(const usd::VariantSets& sets, const std::string& set, const std::string& variant) {
  const auto names = sets.get_variant_set(set).get_variant_names();
  return std::find(names.begin(), names.end(), variant) != names.end();
}

}  // namespace

// Works on root, or on the default prim when root is absent or invalid. Later steps can override
// earlier ones: the solver sets come first, then Physics, then the calibration row.
usd::Prim select_asset_physics(const usd::Stage::Ptr& stage, const std::string& path,
                               std::optional<usd::Prim> root, bool prefer_mujoco) {
  const usd::Prim prim = root && root->is_valid() ? *root : stage->get_default_prim();
  if (!prim.is_valid())
    throw InvalidAsset(std::filesystem::path(path).filename().string() + " has no default prim");
  const usd::VariantSets sets = prim.get_variant_sets();
  const std::vector<std::string> names = sets.get_names();
  auto has = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) != names.end(); };
  usd::EditContext edit = session_edits(stage);
  std::vector<std::string> enabled;
  for (const char* n : {"Rirura", "MuJoCo"})
    if (has(n) && offers(sets, n, "Enabled")) enabled.push_back(n);
  // PhysX is never the pick, only switched off, so an asset offering Enabled on PhysX alone is
  // left untouched here. With both others available, Rirura wins unless prefer_mujoco is set.
  if (!enabled.empty()) {
    const std::string pick =
        prefer_mujoco && std::find(enabled.begin(), enabled.end(), "MuJoCo") != enabled.end() ? "MuJoCo"
                                                                                              : enabled.front();
    for (const char* n : {"Rirura", "PhysX", "MuJoCo"}) {
      if (!has(n)) continue;
      const std::string wanted = pick == n ? "Enabled" : "Disabled";
      if (offers(sets, n, wanted)) sets.set_selection(n, wanted);
    }
  }
  if (has("Physics")) select_rirura_physics(sets.get_variant_set("Physics"));
  if (GRIPPER_CALIBRATION) {
    std::vector<const robots::Json*> rows;
    for (const robots::Json* table : {&robots::gripper_table(), &robots::hand_table()})
      if (table->is_array())
        for (const auto& row : *table) rows.push_back(&row);
    for (const robots::Json* row_ptr : rows) {
      const robots::Json& row = *row_ptr;
      const robots::Json m = row.is_object() && row.contains("match") && row["match"].is_object()
                                 ? row["match"] : robots::Json::object();
      // Rows that also match on joints are passed over because no joint names are gathered at this
      // point; cal_match gets an empty list.
      if (!common::is_set(row, "variants") || !common::is_set(m, "files") || common::is_set(m, "joints") ||
          common::is_set(m, "joints_re"))
        continue;
      robots::Json probe = robots::Json::array();
      // Only the files condition is tested, and the first row that matches ends the search.
      probe.push_back({{"match", {{"files", m["files"]}}}});
      if (!robots::cal_match(probe, path, std::vector<std::string>{})) continue;
      for (const auto& [set, variant] : row["variants"].items())
        if (variant.is_string() && has(set) && offers(sets, set, variant.get<std::string>()))
          sets.set_selection(set, variant.get<std::string>());
      break;
    }
  }
  return prim;
}

void activate_robot_physics(const usd::Stage::Ptr& stage) {
  const usd::Prim dp = stage->get_default_prim();
  // select_asset_physics throws without a default prim, so the check lets such a stage pass
  // through unchanged.
  if (dp.is_valid()) select_asset_physics(stage, stage->get_root_layer()->identifier());
  if (!dp.is_valid() || !dp.get_variant_sets().has_variant_set("Physics")) return;
  const usd::VariantSet vset = dp.get_variant_sets().get_variant_set("Physics");
  // Read again after the selection above. If it is still empty or none, the preferred names are
  // tried once more and physx is the last resort.
  const std::string current = common::ascii_lower(vset.get_variant_selection());
  if (!current.empty() && current != "none") return;
  usd::EditContext edit = session_edits(stage);
  if (!select_rirura_physics(vset)) {
    for (const auto& n : vset.get_variant_names())
      if (common::ascii_lower(n) == "physx") {
        vset.set_variant_selection(n);
        break;
      }
  }
}

namespace {

bool is_joint(const usd::Prim& p) { return p.is_a("PhysicsJoint"); }

// An attribute that is missing or not a bool matches neither value, so a joint without
// jointEnabled counts as enabled.
bool bool_value_is(const usd::Attribute& a, bool expected) {
  if (!a.is_valid()) return false;
  const usd::Value v = a.get();
  if (v.type_name() != "bool") return false;
  const auto b = v.get<bool>();
  return b && *b == expected;
}

// Reverses a tree joint: bodies, local frames, limits and drive position targets.
void flip_joint(const usd::Prim& j) {
  const usd::Relationship r0 = j.get_relationship("physics:body0");
  const usd::Relationship r1 = j.get_relationship("physics:body1");
  const std::vector<usd::Path> t0 = r0.is_valid() ? r0.get_targets() : std::vector<usd::Path>{};
  const std::vector<usd::Path> t1 = r1.is_valid() ? r1.get_targets() : std::vector<usd::Path>{};
  auto vec_of = [&](const char* name) -> std::optional<usd::gf::Vec3f> {
    const usd::Attribute a = j.get_attribute(name);
    return a.is_valid() ? a.get().get<usd::gf::Vec3f>() : std::nullopt;
  };
  auto quat_of = [&](const char* name) -> std::optional<usd::gf::Quatf> {
    const usd::Attribute a = j.get_attribute(name);
    return a.is_valid() ? a.get().get<usd::gf::Quatf>() : std::nullopt;
  };
  // Both sides are read before anything is written, or the second write would copy the first.
  const auto p0 = vec_of("physics:localPos0"), p1 = vec_of("physics:localPos1");
  const auto q0 = quat_of("physics:localRot0"), q1 = quat_of("physics:localRot1");
  (r0.is_valid() ? r0 : j.create_relationship("physics:body0", false)).set_targets(t1);
  (r1.is_valid() ? r1 : j.create_relationship("physics:body1", false)).set_targets(t0);
  const usd::gf::Vec3f zero(0.0f, 0.0f, 0.0f);
  const usd::gf::Quatf identity(1.0f, 0.0f, 0.0f, 0.0f);
  // A frame missing on one side becomes zero or identity on the other, so no value from before the
  // swap remains.
  j.create_attribute("physics:localPos0", "point3f", false).set(usd::Value(p1 ? *p1 : zero));
  j.create_attribute("physics:localPos1", "point3f", false).set(usd::Value(p0 ? *p0 : zero));
  j.create_attribute("physics:localRot0", "quatf", false).set(usd::Value(q1 ? *q1 : identity));
  j.create_attribute("physics:localRot1", "quatf", false).set(usd::Value(q0 ? *q0 : identity));
  const usd::Attribute lo = j.get_attribute("physics:lowerLimit"), hi = j.get_attribute("physics:upperLimit");
  if (lo.is_valid() && hi.is_valid() && lo.has_authored_value() && hi.has_authored_value()) {
    const auto old_lo = lo.get().get<double>(), old_hi = hi.get().get<double>();
    if (old_lo && old_hi) {
      // Swapping the bodies reverses the sign of the joint's position, so limits of -0.2 and 1.5
      // become -1.5 and 0.2.
      lo.set(usd::Value(-*old_hi));
      hi.set(usd::Value(-*old_lo));
    }
  }
  const std::string suffix = ":physics:targetPosition";
  for (const usd::Attribute& a : j.get_attributes()) {
    const std::string name = a.get_name();
    if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    if (!a.has_authored_value()) continue;
    if (auto v = a.get().get<double>()) a.set(usd::Value(-*v));
  }
}

}  // namespace

// Edits the stage in place and returns the same pointer. Wrappers go first because ending
// instancing can expose joints to the plain traversal that collects joint names for the
// calibration lookup.
usd::Stage::Ptr prepare_stage(const usd::Stage::Ptr& stage) {
  remove_collision_wrappers(stage);
  std::vector<std::string> joint_names;
  for (const usd::Prim& p : stage->traverse())
    if (is_joint(p)) joint_names.push_back(p.get_name());
  const robots::Json* row = robots::gripper_calibration(stage->get_root_layer()->identifier(), joint_names);
  const nlohmann::json frames = row && row->is_object() && row->contains("reference_frames")
                                    ? nlohmann::json::parse((*row)["reference_frames"].dump())
                                    : nlohmann::json::array();
  prepare_usd_frames(*stage, frames);
  // A stage that doesn't state its up axis is taken as Z up; USD would otherwise fall back to Y.
  if (!stage->has_authored_metadata("upAxis"))
    stage->get_session_layer()->set_metadata("upAxis", usd::Value::token("Z"));
  flatten_mimic_chains(stage);
  cap_convex_decompositions(stage);

  const usd::Prim dp = stage->get_default_prim();
  const usd::Prim root = dp.is_valid() ? dp : stage->get_pseudo_root();
  const std::vector<usd::Prim> prims = usd::PrimRange(root, usd::traverse_instance_proxies()).prims();
  std::vector<usd::Prim> disabled, enabled, actuators;
  for (const usd::Prim& p : prims) {
    if (p.get_type_name() == "RiruraActuator") actuators.push_back(p);
    if (!is_joint(p) || !p.is_active()) continue;
    (bool_value_is(p.get_attribute("physics:jointEnabled"), false) ? disabled : enabled).push_back(p);
  }
  if (enabled.empty() && disabled.empty() && actuators.empty()) return stage;
  std::vector<usd::Prim> tree;
  std::vector<usd::Prim> excluded;
  for (const usd::Prim& j : enabled)
    (bool_value_is(j.get_attribute("physics:excludeFromArticulation"), true) ? excluded : tree).push_back(j);

  // Groups bodies joined by fixed joints, each pointing toward its group's representative. Fixed
  // joints a-b and b-c store a to b and b to c, so find gives c for all three.
  std::map<std::string, std::string> weld;
  auto find = [&](std::string x) {
    // A representative points to itself once a joint links two bodies already in its group; the
    // second test stops the walk there.
    for (auto it = weld.find(x); it != weld.end() && it->second != x; it = weld.find(x)) x = it->second;
    return x;
  };
  for (const usd::Prim& j : tree) {
    if (!j.is_a("PhysicsFixedJoint")) continue;
    const auto [a, b] = joint_bodies(j);
    if (!a.empty() && !b.empty()) weld[find(a)] = find(b);
  }
  std::vector<usd::Prim> drop = disabled;
  // A joint kept out of the articulation adds nothing between bodies already welded together, so
  // it is switched off along with the disabled ones.
  for (const usd::Prim& j : excluded) {
    const auto [a, b] = joint_bodies(j);
    if (!a.empty() && !b.empty() && (a == b || find(a) == find(b))) drop.push_back(j);
  }

  std::vector<usd::Prim> flip;
  // Walks the joints outward from the roots and marks those met from their body1 side. For A to B
  // and C to B, the walk starts at A, reaches B, then meets the second joint from B, so that joint
  // is flipped to run B to C.
  if (!tree.empty()) {
    const std::string world = "<world>";
    std::vector<std::pair<std::string, std::string>> edges;
    std::map<std::string, std::vector<size_t>> adjacency;
    std::set<std::string> children;
    for (size_t i = 0; i < tree.size(); ++i) {
      auto [a, b] = joint_bodies(tree[i]);
      if (a.empty()) a = world;
      if (b.empty()) b = world;
      edges.emplace_back(a, b);
      adjacency[a].push_back(i);
      adjacency[b].push_back(i);
      children.insert(b);
    }
    // The world comes first so that bodies anchored to it are rooted there, then bodies that are
    // no joint's child. The last entry covers a closed loop, where no such body exists.
    std::vector<std::string> starts;
    if (adjacency.count(world)) starts.push_back(world);
    for (const auto& [a, b] : edges)
      if (!children.count(a)) starts.push_back(a);
    starts.push_back(edges.front().first);
    std::set<std::string> visited;
    std::set<size_t> used;
    for (const std::string& start : starts) {
      if (visited.count(start)) continue;
      visited.insert(start);
      std::deque<std::string> queue{start};
      while (!queue.empty()) {
        const std::string node = queue.front();
        queue.pop_front();
        for (size_t k : adjacency[node]) {
          if (!used.insert(k).second) continue;
          const auto& [a, b] = edges[k];
          const std::string other = a == node ? b : a;
          // The far body has already been reached another way, so this joint closes a loop and
          // keeps its direction.
          if (visited.count(other)) continue;
          if (a != node) flip.push_back(tree[k]);
          visited.insert(other);
          queue.push_back(other);
        }
      }
    }
  }
  // The physics library offers no USD actuator parser, so no actuator prim parses.
  const std::vector<usd::Prim> rejected = actuators;
  if (drop.empty() && flip.empty() && rejected.empty()) return stage;
  usd::EditContext edit = session_edits(stage);
  std::vector<usd::Prim> inactive = drop;
  inactive.insert(inactive.end(), rejected.begin(), rejected.end());
  // Instance proxies can't be edited, so joints and actuators still inside instances stay as they
  // are.
  for (const usd::Prim& p : inactive)
    if (!p.is_instance_proxy()) p.set_active(false);
  for (const usd::Prim& j : flip)
    if (!j.is_instance_proxy()) flip_joint(j);
  return stage;
}

usd::Stage::Ptr open_simready(const std::string& path, bool robot, bool is_mac) {
  usd::Stage::Ptr stage = import::open_usd_checked(path, is_mac);
  drop_missing_arcs(*stage);
  const usd::Prim root = select_asset_physics(stage, path);
  if (robot) activate_robot_physics(stage);
  prepare_stage(stage);
  // Listed only after variant selection and preparation, since both can change which prims the
  // stage holds.
  const std::vector<usd::Prim> prims = usd::PrimRange(root, usd::traverse_instance_proxies()).prims();
  auto any = [&](auto test) { return std::any_of(prims.begin(), prims.end(), test); };
  if (any([](const usd::Prim& p) { return is_joint(p); }) &&
      !any([](const usd::Prim& p) { return p.has_api("PhysicsArticulationRootAPI"); })) {
    usd::EditContext edit = session_edits(stage);
    root.apply_api("PhysicsArticulationRootAPI");
  }
  // One rigid body anywhere ends the work. Otherwise the asset as a whole becomes a single body on
  // the root prim.
  if (any([](const usd::Prim& p) { return p.has_api("PhysicsRigidBodyAPI"); })) return stage;
  usd::EditContext edit = session_edits(stage);
  root.apply_api("PhysicsRigidBodyAPI");
  // The density is a fallback; a mass schema already on the root keeps its own values.
  if (!root.has_api("PhysicsMassAPI")) {
    root.apply_api("PhysicsMassAPI");
    root.create_attribute("physics:density", "float", false).set(usd::Value(500.0));
  }
  // A collider anywhere means the asset brings its own collision, so meshes are given convex hulls
  // only when none exists.
  if (!any([](const usd::Prim& p) { return p.has_api("PhysicsCollisionAPI"); })) {
    for (const usd::Prim& p : prims) {
      if (!p.is_a("Mesh") || p.is_instance_proxy()) continue;
      p.apply_api("PhysicsCollisionAPI");
      p.apply_api("PhysicsMeshCollisionAPI");
      p.create_attribute("physics:approximation", "token", false, true).set(usd::Value::token("convexHull"));
    }
  }
  return stage;
}

}  // namespace yarvel::engine::assets
