/*
 * Pushes apart free-jointed objects that sit inside one another, using MuJoCo's collision test as
 * the judge. Each round poses the model from the working coordinates `q`, gathers contact depth
 * and direction per object pair, and shifts one object of each pair. Rounds end when no pair is
 * deep enough, no object may move, or SEP_ITERS is reached. Moved objects then get their final
 * coordinates and zero velocities in the simulator's state.
 */
#include <mujoco/mujoco.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/python_numbers.h"
#include "core/engine.h"
#include "core/engine_constants.h"
#include "core/mj_sim.h"
#include "rirura/sim/articulation.h"
#include "rirura/sim/enums.h"
#include "scene/shape_bounds.h"

namespace yarvel::engine::core {

namespace {

using Vec3 = std::array<double, 3>;
using Pair = std::pair<int64_t, int64_t>;

// The world height of the lowest point of an object's collision-shape boxes at the poses `bq`
// (its root's height when it has none).
double lowest_point(const rirura::ModelBuilder& b, const std::vector<int>& shapes, int root,
                    const std::vector<scene::Pose>& bq) {
  const std::vector<std::pair<int, scene::Bounds>> boxes = scene::_builder_aabbs(b, shapes, bq);
  if (boxes.empty()) return bq[size_t(root)][2];
  double lowest = boxes.front().second.first.z();
  for (const auto& [shape, box] : boxes) lowest = std::min(lowest, box.first.z());
  return lowest;
}

bool sep_debug() {
  // A variable that is set but empty counts as off.
  const char* v = std::getenv("YARVEL_SEP_DEBUG");
  return v != nullptr && *v != '\0';
}

}  // namespace

// Objects outside movers_in can still be what a mover is pushed away from. Without a list, every
// object with a free joint may move. The return value counts distinct objects moved, however many
// rounds each took.
int Engine::_separate_overlaps(const std::optional<std::vector<int64_t>>& movers_in) {
  auto* sim = dynamic_cast<MjSim*>(this->sim.get());
  // The shape pass of other wrappers comes with the object operations; the build only separates
  // CPU MuJoCo worlds that use MuJoCo's own contacts.
  if (sim == nullptr || sim->contacts() != nullptr) return 0;
  const auto started = std::chrono::steady_clock::now();
  const rirura::Model& m = sim->model();
  const rirura::ModelBuilder& b = *builder;
  const Json objs = all_objects();

  // Keeps the coordinate start of each free joint per object, since an object may have several and
  // they must shift together.
  std::map<int64_t, std::vector<int>> free;
  for (size_t k = 0; k < objs.size(); ++k) {
    const Json& joints = objs[k].at("joints");
    std::vector<int> starts;
    for (int64_t j = common::python_int(joints.at(0)); j < common::python_int(joints.at(1)); ++j)
      if (rirura::JointType(b.joint_type[size_t(j)]) == rirura::JointType::FREE)
        starts.push_back(b.joint_q_start[size_t(j)]);
    if (!starts.empty()) free[int64_t(k)] = std::move(starts);
  }
  // Contacts count only between two free-jointed objects, so a single one has no partner to be
  // separated from.
  if (free.size() < 2) return 0;
  std::set<int64_t> movers;
  if (movers_in) {
    for (const int64_t k : *movers_in)
      if (free.count(k)) movers.insert(k);
  } else {
    for (const auto& [k, starts] : free) movers.insert(k);
  }
  if (movers.empty()) return 0;

  const mjModel* mjm = sim->solver().mj_model();
  const std::vector<int32_t>& mj_body = sim->solver().conversion().mjc_body_to_rirura;
  // Bodies of free objects alone are listed here, so geoms on anything else keep -1 and their
  // contacts are skipped.
  std::map<int64_t, int64_t> body_obj;
  for (const auto& [k, starts] : free)
    for (const Json& body : objs[size_t(k)].at("bodies")) body_obj[common::python_int(body)] = k;
  std::vector<int64_t> geom_obj(size_t(mjm->ngeom), -1);
  for (int g = 0; g < mjm->ngeom; ++g) {
    const int bi = mjm->geom_bodyid[g];
    // Body 0 is MuJoCo's world.
    if (bi <= 0 || size_t(bi) >= mj_body.size()) continue;
    const auto it = body_obj.find(mj_body[size_t(bi)]);
    if (it != body_obj.end()) geom_obj[size_t(g)] = it->second;
  }
  // The collision test works in its own mjData, which the deleter frees on every way out.
  const std::unique_ptr<mjData, void (*)(mjData*)> d2(mj_makeData(mjm), mj_deleteData);
  rirura::State& state = sim->s0();
  std::vector<float> q = state.joint_q.numpy();
  std::map<int64_t, int> root;
  std::map<int64_t, std::vector<int>> shapes;
  for (const auto& [k, starts] : free) {
    root[k] = int(common::python_int(objs[size_t(k)].at("bodies").at(0)));
    shapes[k] = _object_shapes(k);
  }
  std::set<int64_t> moved;
  int rounds = 0;
  for (int it = 0; it < SEP_ITERS; ++it) {
    rounds = it + 1;
    // The order matters: coordinates give body poses, these fill the MuJoCo data, and
    // mj_kinematics must place the geoms before mj_collision tests them.
    state.joint_q.assign(std::span<const float>(q));
    rirura::eval_fk(m, state.joint_q, state.joint_qd, state);
    sim->solver()._update_mjc_data(d2.get(), state);
    mj_kinematics(mjm, d2.get());
    mj_collision(mjm, d2.get());
    std::vector<Pair> order;
    std::map<Pair, double> deep;
    std::map<Pair, Vec3> push;
    for (int c = 0; c < d2->ncon; ++c) {
      const mjContact& con = d2->contact[c];
      const int64_t ka = geom_obj[size_t(con.geom1)], kb = geom_obj[size_t(con.geom2)];
      // MuJoCo reports penetration as a negative distance, so -0.004 becomes a depth of 0.004.
      const double depth = -con.dist;
      if (ka < 0 || kb < 0 || ka == kb || depth <= SEP_DEPTH) continue;
      const Pair pair{std::min(ka, kb), std::max(ka, kb)};
      // `order` keeps pairs as first met, while the maps sort them by id. This test must come
      // before deep[pair] creates the entry.
      if (!deep.count(pair)) order.push_back(pair);
      deep[pair] = std::max(deep[pair], depth);
      Vec3& v = push[pair];
      // The contact normal points from geom1 to geom2. The sign turns it to point from the lower
      // id to the higher: with geom1 on object 7 and geom2 on object 3 it is flipped.
      const double sign = ka < kb ? 1.0 : -1.0;
      for (int i = 0; i < 3; ++i) v[size_t(i)] += sign * con.frame[i] * depth;
    }
    if (deep.empty()) break;
    std::vector<scene::Pose> bq;
    // All pairs of a round are measured at these poses; shifts take effect in the next round.
    for (const rz::transformf& t : state.body_q.numpy()) bq.push_back(scene::pose_of(t));
    auto low = [&](int64_t k) { return lowest_point(b, shapes[k], root[k], bq); };
    std::map<int64_t, Vec3> shift;
    for (const Pair& pair : order) {
      const auto [ka, kb] = pair;
      int64_t mover, other;
      Vec3 v = push[pair];
      // The higher id moves if it may. Otherwise the lower one does, and the push is negated so
      // that it still points towards the mover.
      if (movers.count(kb)) {
        mover = kb, other = ka;
      } else if (movers.count(ka)) {
        mover = ka, other = kb;
        for (double& x : v) x = -x;
      } else {
        continue;
      }
      const scene::Pose& pm = bq[size_t(root[mover])];
      const scene::Pose& po = bq[size_t(root[other])];
      const Vec3 dv{pm[0] - po[0], pm[1] - po[1], pm[2] - po[2]};
      const double h = std::hypot(dv[0], dv[1]);
      const double vlen = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
      Vec3 u;
      // A mover resting on the other object, with a mostly upward push and a higher lowest point,
      // is lifted instead of being slid off sideways.
      if (v[2] > 0.7 * vlen && low(mover) > low(other) + SEP_CONCENTRIC) {
        u = {0, 0, 1};
      } else if (h > SEP_CONCENTRIC) {
        u = {dv[0] / h, dv[1] / h, 0};
      } else if (dv[2] > SEP_CONCENTRIC) {
        u = {0, 0, 1};
      } else {
        // Roots that nearly coincide give no direction, so the id supplies one: object 0 gets
        // 2.39996 rad, object 1 gets 4.79992.
        const double a = 2.39996 * double(mover + 1);
        u = {std::cos(a), std::sin(a), 0};
      }
      // The cap limits one pair's push per round; a deeper overlap takes several rounds.
      const double step = std::min(deep[pair] + SEP_CLEAR, SEP_STEP_MAX);
      // Pushes from several pairs add up for the same mover.
      Vec3& sh = shift[mover];
      for (size_t i = 0; i < 3; ++i) sh[i] += u[i] * step;
    }
    if (shift.empty()) break;
    for (const auto& [k, sh] : shift) {
      // Each free joint gets the same offset, so the object's free parts keep their arrangement.
      for (const int qs : free[k])
        for (size_t i = 0; i < 3; ++i) q[size_t(qs) + i] += float(sh[i]);
      moved.insert(k);
    }
  }
  // The last round may have changed `q` after the state was posed, so the state is written once
  // more.
  if (!moved.empty()) {
    std::vector<float> qd = state.joint_qd.numpy();
    for (const int64_t k : moved) {
      const Json& joints = objs[size_t(k)].at("joints");
      for (int64_t j = common::python_int(joints.at(0)); j < common::python_int(joints.at(1)); ++j)
        if (rirura::JointType(b.joint_type[size_t(j)]) == rirura::JointType::FREE)
          for (int i = 0; i < 6; ++i) qd[size_t(b.joint_qd_start[size_t(j)] + i)] = 0.0f;
    }
    state.joint_q.assign(std::span<const float>(q));
    state.joint_qd.assign(std::span<const float>(qd));
    rirura::eval_fk(m, state.joint_q, state.joint_qd, state);
  }
  if (sep_debug()) {
    std::string list;
    for (const int64_t k : moved) list += (list.empty() ? "" : ", ") + std::to_string(k);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    std::printf("[separate] %d rounds, moved [%s] in %.1f ms\n", rounds, list.c_str(), ms);
    std::fflush(stdout);
  }
  return int(moved.size());
}

}  // namespace yarvel::engine::core
