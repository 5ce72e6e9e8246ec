/*
 * Tests each newly added asset for overlap and shifts it sideways until it is clear. An asset is
 * first reduced to its colliding geoms and the addresses of its free joints, and Blocking then
 * tries offsets on scratch MuJoCo data, so the search never moves the live state. A chosen offset
 * is written to the joint state, the builder, the reset coordinates and the record, which have to
 * agree afterwards. Assets are handled in record order and the solver is reset from the current
 * state before each test, so a later asset meets the earlier ones where they were moved to.
 */
#include "asset_placement/clear_placement.h"

#include <mujoco/mujoco.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <numbers>
#include <set>

#include "common/json_helpers.h"
#include "layout/layout_groups.h"
#include "rirura/sim/enums.h"
#include "yarvel/engine_log.h"

namespace yarvel::engine::asset_placement {

namespace {

// A title that is not a string is shown as its JSON text, so 42 gives "42"; a missing or falsy one
// gives the fallback.
std::string title_or(const Json& entry, const char* fallback) {
  if (entry.contains("title") && common::truthy(entry["title"]))
    return entry["title"].is_string() ? entry["title"].get<std::string>() : entry["title"].dump();
  return fallback;
}

// The plus flag prints a sign for positive values too: 0.4 becomes "+0.40".
std::string signed_metres(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%+.2f", v);
  return text;
}

// One asset's test: whether, shifted by (dx, dy), one of its colliding geoms penetrates a
// colliding geom of something else by more than 2 mm. MuJoCo 2.2.2 has no pairwise geom
// distance (nor geom boxes), so the test is MuJoCo's own collision pass over the shifted pose.
class Blocking {
 public:
  // The model is borrowed and must outlive this object; the scratch data is owned and freed with
  // mj_deleteData.
  Blocking(const mjModel* m, const mjData* current, std::vector<int> selected, std::set<int> others,
           std::vector<int> roots)
      : m_(m), d_(mj_makeData(m), mj_deleteData), selected_(std::move(selected)), others_(std::move(others)),
        roots_(std::move(roots)) {
    mj_copyData(d_.get(), m, current);
    mj_forward(m, d_.get());
    initial_.assign(d_->qpos, d_->qpos + m->nq);
  }

  bool operator()(double dx, double dy) {
    // Every trial starts again from the saved pose, so offsets do not add up from one call to the
    // next.
    std::copy(initial_.begin(), initial_.end(), d_->qpos);
    for (const int c : roots_) {
      // A root is the qpos address of a free joint, whose first two coordinates are world x and y.
      d_->qpos[c] += dx;
      d_->qpos[c + 1] += dy;
    }
    // Collision reads the world poses of the geoms, which mj_kinematics derives from qpos, so it
    // has to run first.
    mj_kinematics(m_, d_.get());
    mj_collision(m_, d_.get());
    const std::set<int> mine(selected_.begin(), selected_.end());
    for (int i = 0; i < d_->ncon; ++i) {
      const mjContact& c = d_->contact[i];
      // A contact may name its geoms in either order. Contacts within the asset, or between two
      // other things, do not count.
      const bool pair = (mine.count(c.geom1) && others_.count(c.geom2)) || (mine.count(c.geom2) && others_.count(c.geom1));
      // A negative distance is penetration: -0.0015 is tolerated, -0.003 blocks.
      if (pair && c.dist < -0.002) return true;
    }
    return false;
  }

 private:
  const mjModel* m_;
  std::unique_ptr<mjData, void (*)(mjData*)> d_;
  std::vector<int> selected_;
  std::set<int> others_;
  std::vector<int> roots_;
  std::vector<mjtNum> initial_;
};

}  // namespace

void clear_new_assets(PlacementWorld& w) {
  if (!w.has_scene || !w.solver || w.engine_contacts) return;
  const mjModel* m = w.solver->mj_model();
  const std::vector<int32_t>& mapping = w.solver->conversion().mjc_body_to_rirura;
  std::vector<int> geom_bodies(size_t(m->ngeom));
  // Body 0 is MuJoCo's world. Its geoms get -1, which matches no owned body, so fixed room
  // geometry ends up among the others.
  for (int g = 0; g < m->ngeom; ++g) geom_bodies[size_t(g)] = m->geom_bodyid[g] > 0 ? mapping.at(size_t(m->geom_bodyid[g])) : -1;

  for (Json& record : w.objects) {
    if (!record.contains("entry") || !common::truthy(record["entry"])) continue;
    const Json& entry = record["entry"];
    if (layout::has_saved_placement(entry) || (entry.contains("fixed") && common::truthy(entry["fixed"]))) continue;
    std::vector<int> roots;
    // Without "joints" the range is empty, no root is found and the asset is skipped.
    const Json joints = record.value("joints", Json({0, 0}));
    for (int j = joints.at(0).get<int>(); j < joints.at(1).get<int>(); ++j)
      if (w.builder.joint_type.at(size_t(j)) == int32_t(rirura::JointType::FREE)) roots.push_back(j);
    if (roots.empty()) continue;
    std::set<int> owned;
    for (const Json& body : record.at("bodies")) owned.insert(body.get<int>());
    std::vector<int> selected;
    std::set<int> others;
    for (int g = 0; g < m->ngeom; ++g) {
      // A geom with both masks zero cannot collide through them and is left out of both sets.
      const bool active = (m->geom_contype[g] | m->geom_conaffinity[g]) != 0;
      if (owned.count(geom_bodies[size_t(g)])) {
        if (active) selected.push_back(g);
      } else if (active) {
        others.insert(g);
      }
    }
    if (selected.empty()) continue;
    std::vector<int> mj_roots;
    // `roots` holds builder joint indices for the final write, `mj_roots` holds qpos addresses for
    // the trials; the two numberings are matched through the body mapping.
    for (int j = 0; j < m->njnt; ++j)
      if (m->jnt_type[j] == mjJNT_FREE && owned.count(mapping.at(size_t(m->jnt_bodyid[j])))) mj_roots.push_back(m->jnt_qposadr[j]);

    // The scratch data starts from the current state; the simulation's own data keeps it too.
    w.solver->reset(w.s0);
    Blocking blocked(m, w.solver->mj_data(0), selected, others, mj_roots);
    if (!blocked(0.0, 0.0)) continue;

    const auto started = std::chrono::steady_clock::now();
    const rz::transformf root = w.s0.body_q.numpy().at(size_t(record.at("bodies").at(0).get<int>()));
    const Json spawn = w.scene_spawn.is_object() ? w.scene_spawn : Json::object();
    const double sx = spawn.contains("x") ? spawn["x"].get<double>() : 0.0;
    const double sy = spawn.contains("y") ? spawn["y"].get<double>() : 0.0;
    // With the spawn point at (5, 0) and the root at (0.3, 0) the angle is 0, so +x is tried
    // first.
    const double inward = std::atan2(sy - root.p[1], sx - root.p[0]);
    std::optional<std::pair<double, double>> chosen;
    // Sixteen rings 0.2 m apart, eight directions each at 45 degree steps. The first clear offset
    // wins, so a smaller ring beats a larger one and the spawn direction beats the others on its
    // ring.
    for (int ring = 1; ring <= 16 && !chosen; ++ring) {
      for (int step = 0; step < 8 && !chosen; ++step) {
        const double angle = inward + step * std::numbers::pi / 4;
        const double dx = ring * 0.2 * std::cos(angle), dy = ring * 0.2 * std::sin(angle);
        if (!blocked(dx, dy)) chosen = {dx, dy};
      }
      // The clock is read after a whole ring, so at least one ring is tried and the search can run
      // somewhat past 0.4 s.
      if (!chosen && std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() > 0.4) break;
    }
    if (!chosen)
      throw PlacementError("No clear placement for " + title_or(entry, "the new asset") +
                           ". Pan to more open space and add it again.");
    const auto [dx, dy] = *chosen;
    std::vector<float> q = w.s0.joint_q.numpy(), qd = w.s0.joint_qd.numpy();
    // All free joints of the asset get the same shift, which keeps its parts in place relative to
    // each other.
    for (const int j : roots) {
      const size_t coord = size_t(w.builder.joint_q_start.at(size_t(j))), dof = size_t(w.builder.joint_qd_start.at(size_t(j)));
      q.at(coord) += float(dx);
      q.at(coord + 1) += float(dy);
      for (size_t k = 0; k < 6; ++k) qd.at(dof + k) = 0.0f;
      w.builder.joint_q.at(coord) = q[coord];
      w.builder.joint_q.at(coord + 1) = q[coord + 1];
      // All seven coordinates are copied, position and rotation, so a reset brings back the full
      // pose at the clear spot.
      for (size_t k = 0; k < 7; ++k) w.spawn_q.at(coord + k) = q[coord + k];
    }
    w.write_state(q, qd);
    const Json& position = record.at("position");
    record["position"] = {position.at(0).get<double>() + dx, position.at(1).get<double>() + dy};
    engine_log::write_line("[placement] " + title_or(entry, "asset") + " moved (" + signed_metres(dx) + ", " +
                               signed_metres(dy) + ") m to clear room geometry",
                           engine_log::Stream::output);
  }
}

}  // namespace yarvel::engine::asset_placement
