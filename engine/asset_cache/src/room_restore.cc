/*
 * Moves the running state of a room from an old engine to a new one built from nearly the same
 * record. restore_room first compares the two scene records and returns without a change when they
 * differ in ways it does not accept. It then pairs the joints of both builders through joint_map
 * and copies their values, span by span, into vectors read from the new engine. The engine itself
 * is written only after the finite check, s0 first and then s1 from it.
 */
#include "asset_cache/room_restore.h"

#include <mujoco/mujoco.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <tuple>

#include "common/json_helpers.h"
#include "ruzu/copy.h"

namespace yarvel::engine::asset_cache {

namespace {

// Returns a shared null when the key is absent, so calls can be chained and two records that both
// lack a key compare equal.
const Json& get(const Json& record, const char* key) {
  static const Json none;
  return record.is_object() && record.contains(key) ? record[key] : none;
}

const Json& required(const Json& record, const char* key) {
  if (!record.is_object() || !record.contains(key)) throw MissingKey(key);
  return record[key];
}

std::set<Json> id_set(const Json& list) {
  std::set<Json> out;
  if (list.is_array())
    for (const Json& v : list) out.insert(v);
  return out;
}

// Furniture rows by id, newly removed furniture left out.
std::map<Json, Json> layout(const Json& scene, const std::set<Json>& removed) {
  std::map<Json, Json> out;
  for (const Json& row : get(scene, "editable_furniture")) {
    const Json& id = required(row, "id");
    if (!removed.count(id)) out[id] = row;
  }
  return out;
}

// Numbers in arrays of equal length may differ by up to 1e-8; other values must be equal. The
// negated test makes a NaN count as a difference.
bool close(const Json& a, const Json& b) {
  if (!a.is_array() || !b.is_array() || a.size() != b.size()) return a == b;
  for (size_t i = 0; i < a.size(); ++i)
    if (!(std::abs(a[i].get<double>() - b[i].get<double>()) <= 1e-8)) return false;
  return true;
}

double scale_of(const Json& row) {
  const Json& scale = get(get(row, "edit"), "scale");
  return scale.is_number() ? scale.get<double>() : 1.0;
}

using JointKey = std::tuple<std::string, std::string, int>;

// Room joints by (child body label, joint label, type), changed furniture left out; a key met
// twice is dropped.
std::map<JointKey, int> joint_map(const RoomWorld& world, const std::map<Json, Json>& rows, const std::set<Json>& changed) {
  std::set<int64_t> bodies;
  for (const Json& b : required(world.scene, "bodies")) bodies.insert(b.get<int64_t>());
  // The bodies of a changed row are read from this world's own rows, since the two builders may
  // number them differently.
  for (const Json& id : changed)
    for (const Json& b : required(rows.at(id), "bodies")) bodies.erase(b.get<int64_t>());
  std::map<JointKey, int> out;
  // Gathered here and erased after the loop; erasing at once would let a third joint with the same
  // key back in.
  std::set<JointKey> duplicates;
  const rirura::ModelBuilder& b = world.builder;
  for (int j = 0; j < b.joint_count(); ++j) {
    const int child = b.joint_child[size_t(j)];
    if (!bodies.count(child)) continue;
    const JointKey key{b.body_label.at(size_t(child)), b.joint_label[size_t(j)], b.joint_type[size_t(j)]};
    if (!out.emplace(key, j).second) {
      duplicates.insert(key);
      out[key] = j;
    }
  }
  for (const JointKey& key : duplicates) out.erase(key);
  return out;
}

// Returns the half-open range of a joint's values. With starts 0, 7, 8 and a total of 9, joint 0
// covers 0 to 7, and the last joint, which has no next start, covers 8 to 9.
std::pair<int, int> span(const rirura::ModelBuilder& b, int joint, bool velocity) {
  const auto& starts = velocity ? b.joint_qd_start : b.joint_q_start;
  const int total = velocity ? b.joint_dof_count : b.joint_coord_count;
  return {starts.at(size_t(joint)), joint + 1 < b.joint_count() ? starts.at(size_t(joint + 1)) : total};
}

// The length comes from out_of, so the caller must have checked that both ranges are equally long.
void copy_span(std::vector<float>& to, std::pair<int, int> into, const std::vector<float>& from, std::pair<int, int> out_of) {
  std::copy(from.begin() + out_of.first, from.begin() + out_of.second, to.begin() + into.first);
}

}  // namespace

void restore_room(RoomWorld& engine, const RoomWorld& previous) {
  const Json &a = engine.scene, &b = previous.scene;
  if (!common::truthy(a) || !common::truthy(b)) return;
  for (const char* key : {"usd", "source_version", "wall_edits"})
    if (get(a, key) != get(b, key)) return;
  // Keeps only what was removed since the previous engine. With {3, 5} now and {3} before, 5 is
  // left out of both layouts, so its removal alone does not make the id sets differ.
  std::set<Json> removed = id_set(get(a, "removed_furniture"));
  for (const Json& id : id_set(get(b, "removed_furniture"))) removed.erase(id);
  const auto now = layout(a, removed), before = layout(b, removed);
  std::set<Json> now_ids, before_ids;
  for (const auto& [id, row] : now) now_ids.insert(id);
  for (const auto& [id, row] : before) before_ids.insert(id);
  if (now_ids != before_ids || engine.has_graph || previous.has_graph) return;

  std::set<Json> changed;
  bool resized = false;
  for (const auto& [id, row] : now) {
    const Json& old = before.at(id);
    const bool differs = get(row, "physics_ready") != get(old, "physics_ready") || get(row, "edit") != get(old, "edit") ||
                         !close(required(row, "position"), required(old, "position")) ||
                         std::abs(required(row, "yaw_deg").get<double>() - required(old, "yaw_deg").get<double>()) > 1e-8;
    if (!differs) continue;
    changed.insert(id);
    resized = resized || scale_of(row) != scale_of(old);
  }
  // Changes without a resize end the restore here. Once a row is resized, joint_map passes over
  // the changed rows and the other joints are carried.
  if (!changed.empty() && !resized) return;
  if (!engine.mujoco || !previous.mujoco) return;

  // The vectors start with the new engine's own values, so joints without a match keep them.
  std::vector<float> q = engine.s0->joint_q.numpy(), qd = engine.s0->joint_qd.numpy();
  const std::vector<float> oldq = previous.s0->joint_q.numpy(), oldqd = previous.s0->joint_qd.numpy();
  std::vector<float> targets = engine.ctl->joint_target_q.numpy(), velocities = engine.ctl->joint_target_qd.numpy();
  const std::vector<float> old_targets = previous.ctl->joint_target_q.numpy();
  const std::vector<float> old_velocities = previous.ctl->joint_target_qd.numpy();
  const auto old = joint_map(previous, before, changed);
  for (const auto& [key, joint] : joint_map(engine, now, changed)) {
    const auto it = old.find(key);
    if (it == old.end()) continue;
    const auto qs = span(engine.builder, joint, false), ds = span(engine.builder, joint, true);
    const auto oqs = span(previous.builder, it->second, false), ods = span(previous.builder, it->second, true);
    if (qs.second - qs.first != oqs.second - oqs.first || ds.second - ds.first != ods.second - ods.first) continue;
    copy_span(q, qs, oldq, oqs);
    copy_span(qd, ds, oldqd, ods);
    // Both target arrays are copied by the velocity span, like qd, and not by the coordinate span.
    copy_span(targets, ds, old_targets, ods);
    copy_span(velocities, ds, old_velocities, ods);
  }
  const auto finite = [](const std::vector<float>& v) {
    return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
  };
  // Up to here only local vectors have changed, so a throw leaves the engine as it was.
  if (!finite(q) || !finite(qd)) throw RoomStateError("The retained room state is not finite");

  engine.write_state(q, qd);
  engine.ctl->joint_target_q.assign(std::span<const float>(targets));
  engine.ctl->joint_target_qd.assign(std::span<const float>(velocities));
  // This has to follow write_state, which recomputes the body poses in s0 that are copied here.
  rz::copy(engine.s1->joint_q, engine.s0->joint_q);
  rz::copy(engine.s1->joint_qd, engine.s0->joint_qd);
  rz::copy(engine.s1->body_q, engine.s0->body_q);
  rz::copy(engine.s1->body_qd, engine.s0->body_qd);
  engine.mujoco->mj_data(0)->time = previous.mujoco->mj_data(0)->time;
  engine.model->gravity.assign(std::span<const rz::vec3f>(previous.model->gravity.numpy()));
}

}  // namespace yarvel::engine::asset_cache
