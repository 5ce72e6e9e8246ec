// The placement passes the build runs on a freshly finalised model, each under a guard that
// reports its failure and lets the build go on.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "common/json_helpers.h"
#include "common/python_json.h"
#include "common/python_numbers.h"
#include "common/rounding.h"
#include "common/text.h"
#include "core/engine.h"
#include "core/engine_constants.h"
#include "core/errors.h"
#include "rirura/sim/articulation.h"
#include "scene/shape_bounds.h"
#include "yarvel/engine_log.h"

namespace yarvel::engine::core {

using common::truthy;

namespace {

// A height correction smaller than this is left alone.
constexpr double SETTLE_TOLERANCE = 0.0001;

template <class Body>
void guarded(const char* failure_note, Body body) {
  try {
    body();
  } catch (const std::exception& ex) {
    engine_log::note("placement", std::string(failure_note) + error_repr(ex));
  }
}

std::vector<int> pair_range(const Json& pair) {
  std::vector<int> out;
  for (int i = pair.at(0).get<int>(); i < pair.at(1).get<int>(); ++i) out.push_back(i);
  return out;
}

// Body poses that the model's initial joint coordinates give, rows of seven.
std::vector<scene::Pose> fk_body_q(const rirura::Model& model) {
  rirura::State state = model.state();
  rirura::eval_fk(model, model.joint_q, model.joint_qd, state);
  std::vector<scene::Pose> out;
  for (const rz::transformf& x : state.body_q.numpy()) out.push_back(scene::pose_of(x));
  return out;
}

// The lowest world height of the colliding shapes among `shapes` at the body poses `bq`. Shapes
// on the world (a description's own floor) do not move with the robot and are left out.
std::optional<double> lowest_collider_z(const rirura::ModelBuilder& b, const std::vector<int>& shapes,
                                        const std::vector<scene::Pose>& bq) {
  std::vector<int> colliders;
  for (int s : shapes)
    if (b.shape_body[size_t(s)] >= 0 && (b.shape_flags[size_t(s)] & rirura::to_int(rirura::ShapeFlags::COLLIDE_SHAPES)))
      colliders.push_back(s);
  std::optional<double> low;
  for (const auto& [s, box] : scene::_builder_aabbs(b, colliders, bq))
    low = std::min(low.value_or(box.first[2]), box.first[2]);
  return low;
}

}  // namespace

// Spreading interpenetrating props needs the start geometry of the object operations, which
// this build does not have yet: no prop is moved.
void Engine::_spread_props_at_build(rirura::Model&) {}

void Engine::_settle_spawn_heights(rirura::Model& model) {
  guarded("spawn heights not settled: ", [&] {
    std::vector<const Json*> movers;
    for (const Json& r : robots) {
      const Json& entry = r.at("entry");
      if (truthy(r.at("floating")) && r.at("attached").is_null() && r.contains("spawn_surface") &&
          !r["spawn_surface"].is_null() && !(entry.contains("layout_state") && truthy(entry["layout_state"])))
        movers.push_back(&r);
    }
    if (movers.empty()) return;
    const std::vector<scene::Pose> bq = fk_body_q(model);
    std::vector<float> q = model.joint_q.numpy();
    Json settled = Json::object();  // name -> correction, as a dictionary keeps it
    for (const Json* r : movers) {
      const Json& ranges = r->at("ranges");
      const auto low = lowest_collider_z(*builder, pair_range(ranges.at("shapes")), bq);
      if (!low) continue;
      const double dz = common::python_float(r->at("spawn_surface")) + SPAWN_CLEARANCE - *low;
      if (std::abs(dz) < SETTLE_TOLERANCE) continue;
      const size_t z = size_t(ranges.at("coords").at(0).get<int>() + 2);
      q.at(z) = float(q[z] + dz);
      builder->joint_q.at(z) = float(builder->joint_q[z] + dz);
      for (int body : pair_range(ranges.at("bodies"))) builder->body_q.at(size_t(body)).p[2] += float(dz);
      settled[common::text_of(r->at("name"))] = common::round_decimals(dz, 4);
    }
    if (settled.empty()) return;
    model.joint_q.assign(std::span<const float>(q));
    std::string text;
    for (const auto& [name, dz] : settled.items())
      text += (text.empty() ? "" : ", ") + common::python_text_repr(name) + ": " +
              common::python_float_repr(dz.get<double>());
    engine_log::note("placement", "spawn heights settled (m): {" + text + "}");
  });
}

// Moving robots off each other's spots needs the object operations' robot clearing, which
// this build does not have yet: no robot is moved and "robots" stays empty.
void Engine::_clear_robots_at_build(rirura::Model&, const Json&) {}

}  // namespace yarvel::engine::core
