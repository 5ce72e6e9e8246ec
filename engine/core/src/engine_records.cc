// What the build and the commands read of a built engine's robot and object records, and the
// handed-over robot state the build writes into the model.
#include "common/json_helpers.h"
#include "common/python_numbers.h"
#include "core/engine.h"
#include "core/grip_setting.h"
#include "core/height_scan_colliders.h"
#include "core/robot_state.h"
#include "core/state_report.h"
#include "frames/reference_frames.h"

namespace yarvel::engine::core {

using common::is_set;

// ---- robot state handed over to the build ----

Json Engine::_restore_robot_state(const Json& rs, const Json& r) {
  // Null tells the caller that nothing was restored, and the model keeps its joint values.
  if (!common::truthy(rs) || !is_set(rs, "joint_q")) return nullptr;
  // The restore works on host copies, which go back to the model only once it has succeeded, so a
  // null result leaves the model untouched.
  std::vector<float> q = model->joint_q.numpy(), qd = model->joint_qd.numpy();
  // An empty or null r stands for the first robot; at(0) throws when there is none.
  const Json restored = restore_robot_state(rs, common::truthy(r) ? r : robots.at(0), q, qd);
  if (restored.is_null()) return restored;
  model->joint_q.assign(std::span<const float>(q));
  model->joint_qd.assign(std::span<const float>(qd));
  return restored;
}

// ---- robots and objects ----

Json Engine::all_objects() const {
  // Scene objects come after the others, and indexes elsewhere rely on that order: with 2 objects,
  // index 3 is scene_objects[1].
  Json out = objects;
  for (const Json& o : scene_objects) out.push_back(o);
  return out;
}

std::vector<int> Engine::_object_shapes(int64_t i) const {
  // The index counts through all_objects. A negative one turns into a huge size_t, so at throws.
  return object_shapes(*builder, all_objects().at(size_t(i)));
}

Json Engine::_robot_info(const Json& r, const Json& restored) const {
  const auto [b0, b1] = index_range(r.at("ranges").at("bodies"), "bodies");
  const Json frames = frames::robot_reference_frames(*builder, int(b0), int(b1), int(rirura::ShapeFlags::SITE));
  return robot_info(r, restored, *builder, frames);
}

std::vector<std::string> Engine::_prismatic_names(const Json& r) const { return prismatic_names(r, *builder); }

Json Engine::_height_scan_colliders(const rirura::ModelBuilder& b, int robot_shapes) {
  return core::height_scan_colliders(b, robot_shapes);
}

std::set<int> Engine::_world_anchored_bodies(const rirura::ModelBuilder& b) { return world_anchored_bodies(b); }

std::vector<ContactGuard> Engine::_contact_guards() const { return contact_guards(*builder, robots); }

// The governor may be null, in which case only the robot and grip records change.
Json Engine::set_grip(const Json& a) { return core::set_grip(a, robots, grips, governor.get()); }

}  // namespace yarvel::engine::core
