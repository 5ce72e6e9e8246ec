// The simulation phases of a built engine: the load reply of a one-robot scene on each solver
// (its keys in order, counts, array addresses, no NaN or infinity), the Featherstone period
// graph driving the engine's own arrays, the drive arrays' effort limits, quadrupeds held standing
// on MuJoCo, and deformables taking their empty path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/empty_sim.h"
#include "core/engine.h"
#include "core/engine_constants.h"
#include "core/mj_sim.h"
#include "core/sim.h"
#include "ruzu/graph.h"
#include "ruzu/runtime.h"
#include "scene_fixture/workshop.h"

namespace {

using namespace yarvel::engine::core;
namespace fixture = yarvel::engine::scene::fixture;

Json one_robot(const std::string& solver) {
  Json spec;
  spec["solver"] = solver;
  spec["robots"] = {{{"name", "dog"}, {"robot", {{"mjcf", fixture::mjcf("go1/go1.xml")}}}}};
  return spec;
}

// Every number in the reply is finite.
void expect_finite(const Json& v, const std::string& path = "info") {
  // Integers, strings, booleans and null pass untouched. The path grows with each level, so a
  // failure names the exact entry, such as info.robots[0].mass.
  if (v.is_number_float()) {
    EXPECT_TRUE(std::isfinite(v.get<double>())) << path;
  } else if (v.is_object()) {
    for (const auto& [k, x] : v.items()) expect_finite(x, path + "." + k);
  } else if (v.is_array()) {
    for (size_t i = 0; i < v.size(); ++i) expect_finite(v[i], path + "[" + std::to_string(i) + "]");
  }
}

// The order is part of the contract, because the test compares it as a list. The key
// "deformables_error" is left out since it appears only when deformables fail to build.
const std::vector<std::string> kReplyKeys = {
    "robot_bodies", "robot_shapes", "robot_coords", "robot_dofs", "robot_actuated", "floating",
    "robot_joint_q_index", "body_count", "shape_count", "joint_coord_count", "joint_dof_count",
    "mass", "period_dt", "substeps_per_period", "solver", "policy", "physics_backend",
    "start_overlaps", "robot_state", "robots", "pick_bodies", "telemetry",
    "height_scan_colliders", "objects", "conveyors", "fixtures", "playground", "ground_z",
    "scene", "arrays", "visuals", "visuals_version", "timing", "deformables", "editable_assets",
    "layout_states"};

TEST(LoadReply, AOneRobotSceneReportsItsWorldOnEachSolver) {
  struct Case {
    const char* solver;
    const char* label;
    int substeps;
    bool graph;
  };
  // The solvers differ in substeps per period, and only Featherstone records a graph to replay;
  // MuJoCo is stepped without one.
  for (const Case& c : {Case{"mujoco", "Rirura MuJoCo", 4, false},
                        Case{"featherstone", "Rirura Featherstone", 16, true}}) {
    SCOPED_TRACE(c.solver);
    Engine e(one_robot(c.solver));
    const Json& info = e.info;
    std::vector<std::string> keys;
    for (const auto& [k, v] : info.items()) keys.push_back(k);
    EXPECT_EQ(keys, kReplyKeys);
    EXPECT_EQ(info["solver"], c.label);
    EXPECT_EQ(info["substeps_per_period"], c.substeps);
    EXPECT_EQ(info["period_dt"], 0.02);
    EXPECT_EQ(info["body_count"], e.model->body_count);
    // A floating base has 7 coordinates, three for position and four for the quaternion; with 12
    // driven joints that makes 19.
    EXPECT_EQ(info["joint_coord_count"], 19);
    EXPECT_EQ(info["robot_actuated"], 12);
    EXPECT_EQ(info["robot_joint_q_index"].size(), 12u);
    EXPECT_GT(info["mass"].get<double>(), 1.0);
    EXPECT_EQ(info["robots"].size(), 1u);
    EXPECT_TRUE(info["scene"].is_null());
    EXPECT_TRUE(info["playground"].is_null());
    EXPECT_EQ(info["visuals_version"], 2);
    EXPECT_EQ(info["robot_state"], (Json{{"restored", nullptr}, {"prev_action", nullptr}}));
    EXPECT_EQ(info["deformables"], Json::array());
    EXPECT_FALSE(info.contains("deformables_error"));
    EXPECT_GE(info["timing"]["build_s"].get<double>(), 0.0);
    EXPECT_GE(info["timing"]["capture_s"].get<double>(), 0.0);
    // The reply carries raw addresses, so they must be those of the arrays the simulation holds
    // now. If one were reallocated after the reply was written, a reader would look at stale
    // memory.
    const StateView s0 = e.sim->s0_arrays();
    const ControlView ctl = e.sim->ctl_arrays();
    auto addr = [](const rz::array_base& a) { return uint64_t(reinterpret_cast<uintptr_t>(a.ptr())); };
    EXPECT_EQ(info["arrays"],
              (Json{{"body_q", addr(s0.body_q)}, {"joint_q", addr(s0.joint_q)},
                    {"joint_qd", addr(s0.joint_qd)}, {"body_qd", addr(s0.body_qd)},
                    {"joint_target_q", addr(ctl.joint_target_q)},
                    {"joint_target_qd", addr(ctl.joint_target_qd)}}));
    EXPECT_EQ(e.graph != nullptr, c.graph);
    EXPECT_EQ(e.initial_targets, ctl.joint_target_q.numpy());
    // With no deformables in the scene there is no external force buffer to allocate.
    EXPECT_FALSE(e._ext_f.has_device());
    expect_finite(info);
  }
}

TEST(LoadReply, TheFeatherstoneDrivesHoldTheRobotsEffortLimitsWithZeroMeaningAThousand) {
  Engine e(one_robot("featherstone"));
  auto* sim = dynamic_cast<Sim*>(e.sim.get());
  ASSERT_NE(sim, nullptr);
  const std::vector<float> limits = e.model->joint_effort_limit.numpy();
  const std::vector<rz::int32> qd = sim->qd_index().numpy();
  const std::vector<float> lim = sim->lim().numpy();
  ASSERT_EQ(sim->n(), 12);
  for (size_t i = 0; i < qd.size(); ++i) {
    // The model's limits are indexed by velocity coordinate and the drive array by drive, so the
    // index list has to translate between them.
    const float model_limit = limits[size_t(qd[i])];
    // A model limit of 20 stays 20, while 0 becomes 1000: zero stands for no stated limit and must
    // not switch the drive off.
    EXPECT_EQ(lim[i], model_limit > 0.0f ? model_limit : 1000.0f) << "drive " << i;
  }
  EXPECT_EQ(sim->q_index().numpy().size(), 12u);
}

// The Go1 file asks for one solver iteration (tuned for a GPU solver); held by its hold gains, one
// Go1 leapt off the floor and ten blew up within 5 s until the engine's world set its own count.
TEST(MuJoCoWorld, HeldQuadrupedsStandForFiveSecondsWithFiniteState) {
  for (int robots : {1, 10}) {
    SCOPED_TRACE(robots);
    Engine e(fixture::kennel("mujoco", robots));
    ASSERT_NE(dynamic_cast<MjSim*>(e.sim.get()), nullptr);
    // 250 periods of 0.02 s make the five seconds.
    for (int p = 0; p < 250; ++p) {
      e.step(1);
      // The positions are checked after each period, so a robot that leaps and lands again is
      // still caught.
      const std::vector<rz::transformf> body_q = rz::array<rz::transformf>(e.sim->s0_arrays().body_q).numpy();
      for (const rz::transformf& t : body_q)
        for (unsigned k = 0; k < 7; ++k) ASSERT_TRUE(std::isfinite(t[k])) << "period " << p;
      for (const Json& r : e.robots) {
        // The first body of the robot's range is its base, and component 2 of a transform is z.
        const float z = body_q[r["ranges"]["bodies"][0].get<size_t>()][2];
        ASSERT_GT(z, 0.2f) << r["name"] << " fell, period " << p;
        ASSERT_LT(z, 0.35f) << r["name"] << " left the floor, period " << p;
      }
    }
  }
}

TEST(PeriodGraph, ReplayingTheRecordedPeriodMovesTheEnginesOwnJointsToTheirTargets) {
  Engine e(one_robot("featherstone"));
  auto* sim = dynamic_cast<Sim*>(e.sim.get());
  ASSERT_NE(sim, nullptr);
  ASSERT_NE(e.graph, nullptr);
  const int q = e.info["robot_joint_q_index"][0].get<int>();
  std::vector<float> targets = sim->ctl().joint_target_q.numpy();
  const float start = sim->s0().joint_q.numpy()[size_t(q)];
  // Only one joint gets a new target. The others keep their start targets and hold the robot up
  // meanwhile.
  targets[size_t(q)] = start + 0.3f;
  sim->ctl().joint_target_q.assign(std::span<const float>(targets));
  // Replays the graph directly instead of calling the engine's step, so the motion can come only
  // from the recorded work acting on the simulation's own arrays.
  for (int p = 0; p < 50; ++p) rz::capture_launch(*e.graph);
  // The tolerance is far smaller than the 0.3 travelled, so a joint that did not move cannot pass.
  EXPECT_NEAR(sim->s0().joint_q.numpy()[size_t(q)], start + 0.3f, 0.05f);
}

TEST(PeriodGraph, TheSavedPeriodOfARobotSceneReplaysLikeTheLiveGraph) {
  Engine e(one_robot("featherstone"));
  auto* sim = dynamic_cast<Sim*>(e.sim.get());
  ASSERT_NE(sim, nullptr);
  const std::string path = testing::TempDir() + "yarvel_engine_period";
  // The names given here are the handles by which the loaded graph's arrays are read back later.
  e.graph->save(path, {{"joint_q", sim->s0().joint_q}, {"body_q", sim->s0().body_q}});
  const std::shared_ptr<rz::Graph> loaded = rz::capture_load(path, rz::get_device(DEV));
  for (int p = 0; p < 10; ++p) {
    rz::capture_launch(*e.graph);
    rz::capture_launch(*loaded);
  }
  std::vector<float> q(size_t(e.model->joint_coord_count));
  // The last argument is a size in bytes, not a count of elements.
  loaded->get_param("joint_q", q.data(), q.size() * sizeof(float));
  // The comparison is exact: ten replays of the saved graph must give the same floats as ten of
  // the live one.
  EXPECT_EQ(q, sim->s0().joint_q.numpy());
  EXPECT_NE(q, e.spawn_q);  // the robot settled under gravity meanwhile
  // Saving leaves a file and a module directory next to each other under the same stem, and both
  // have to be cleared.
  std::filesystem::remove(path + ".rzg");
  std::filesystem::remove_all(path + "_modules");
}

TEST(Deformables, AreNotBuiltAndTheReplySaysWhyWhileTheirForceBufferStillExists) {
  Json spec = one_robot("mujoco");
  spec["deformables"] = {{{"kind", "cloth"}}};
  // The capture covers just the construction, since the notice is printed while the engine is
  // built.
  testing::internal::CaptureStderr();
  Engine e(spec);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(e.info["deformables"], Json::array());
  // The reply uses the "type: message" form, while the line on stderr uses the quoted constructor
  // form, so both texts are checked separately.
  EXPECT_EQ(e.info["deformables_error"], "ModuleNotFoundError: No module named 'yarvel_deformables'");
  EXPECT_NE(err.find("[deformables] not built: ModuleNotFoundError(\"No module named 'yarvel_deformables'\")\n"),
            std::string::npos);
  EXPECT_TRUE(e.deformables.is_null());
  ASSERT_TRUE(e._ext_f.has_device());
  // One force entry per body, so that the buffer can be indexed by body.
  EXPECT_EQ(e._ext_f.size(), e.model->body_count);
  auto* sim = dynamic_cast<MjSim*>(e.sim.get());
  ASSERT_NE(sim, nullptr);
  // The pointers must be equal: the simulation reads the engine's buffer itself, and a copy would
  // miss forces written later.
  EXPECT_EQ(sim->ext_f.ptr(), e._ext_f.ptr());
  // A cloth deformable couples with the grasp contact options.
  EXPECT_EQ(sim->solver().options().cone, "elliptic");
}

// Both entries have the same x and y, so the boxes overlap completely until the build separates
// them.
Json two_boxes_on_one_spot(const std::string& solver) {
  Json spec = one_robot(solver);
  const Json box = {{"primitive", {{"shape", "box"}, {"size", 0.05}, {"mass", 0.2}}}, {"x", 1.0}, {"y", 1.0}};
  spec["objects"] = {box, box};
  return spec;
}

TEST(Separation, TwoBoxesStartedInsideEachOtherStandApartInAMuJoCoWorld) {
  Engine e(two_boxes_on_one_spot("mujoco"));
  auto* sim = dynamic_cast<MjSim*>(e.sim.get());
  ASSERT_NE(sim, nullptr);
  const std::vector<rz::transformf> bq = sim->s0().body_q.numpy();
  // The boxes are compared by their centres. They are clear of each other once the distance along
  // either horizontal axis reaches the width, less the allowed overlap: 0.1 - 0.003 = 0.097.
  const rz::vec3f a = bq[e.info["objects"][0]["bodies"][0].get<size_t>()].p;
  const rz::vec3f b = bq[e.info["objects"][1]["bodies"][0].get<size_t>()].p;
  // Boxes 0.1 m wide: at most SEP_DEPTH of overlap is left.
  EXPECT_GE(std::max(std::fabs(a[0] - b[0]), std::fabs(a[1] - b[1])), 0.1f - 0.003f);
  EXPECT_NEAR(a[2], b[2], 1e-4f);  // pushed sideways, not stacked
}

TEST(FeatherstoneObjects, ObjectsWithBodiesGetTheObjectContactModelAtTheNormalSubsteps) {
  // No robot here carries a gripper calibration, so the grasp tuning stays off.
  Engine e(two_boxes_on_one_spot("featherstone"));
  auto* sim = dynamic_cast<Sim*>(e.sim.get());
  ASSERT_NE(sim, nullptr);
  EXPECT_NE(sim->object_contacts(), nullptr);
  // This count and the reply's figure below are different measures: the simulation reports 4 while
  // the reply gives 16 for a whole period. Code must not use one for the other.
  EXPECT_EQ(sim->substeps(), 4);
  EXPECT_EQ(e.info["substeps_per_period"], 16);
  EXPECT_NE(e.telemetry, nullptr);
  EXPECT_EQ(e.info["telemetry"]["objects"], 2);
}

TEST(EmptyWorld, ASceneWithoutBodiesGetsTheEmptyWrapperAndNoTelemetry) {
  for (const char* solver : {"mujoco", "featherstone"}) {
    SCOPED_TRACE(solver);
    Engine e(Json{{"solver", solver}, {"robots", Json::array()}});
    // Both solver names lead to the same wrapper type when there are no bodies, so the later
    // checks hold for either.
    ASSERT_NE(dynamic_cast<EmptySim*>(e.sim.get()), nullptr);
    EXPECT_EQ(e.graph, nullptr);
    EXPECT_EQ(e.telemetry, nullptr);
    EXPECT_EQ(e.governor, nullptr);
    EXPECT_TRUE(e.initial_targets.empty());
    EXPECT_FALSE(e._ext_f.has_device());
    EXPECT_TRUE(e.info["telemetry"].is_null());
    EXPECT_EQ(e.info["substeps_per_period"], 16);
    // Gathering the addresses in a set shows that the six arrays are distinct, and the zero check
    // shows that none is null, even with nothing to simulate.
    std::set<uint64_t> addresses;
    for (const auto& [name, address] : e.info["arrays"].items()) addresses.insert(address.get<uint64_t>());
    EXPECT_EQ(addresses.size(), 6u);
    EXPECT_EQ(addresses.count(0), 0u);
    expect_finite(e.info);
  }
}

TEST(LoadReply, APlaygroundBuildDescribesThePlatformThenItsPartsAndProps) {
  Json spec = one_robot("mujoco");
  spec["playground"] = true;
  Engine e(spec);
  const Json& pg = e.info["playground"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : pg.items()) keys.push_back(k);
  // The platform's dimensions come first, then its parts and props, and the comparison fixes that
  // order.
  EXPECT_EQ(keys, (std::vector<std::string>{"radius", "height", "bevel", "parts", "props"}));
  EXPECT_GT(pg["radius"].get<double>(), 0.0);
  EXPECT_EQ(pg["props"], e.playground_props);
  expect_finite(e.info);
}

}  // namespace
