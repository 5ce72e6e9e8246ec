// The room's live state carried from one MuJoCo engine into the next built for the same room.
#include <gtest/gtest.h>

#include <mujoco/mujoco.h>

#include <cmath>

#include "asset_cache/room_restore.h"
#include "rirura/sim/articulation.h"
#include "ruzu/runtime.h"

namespace yarvel::engine::asset_cache {
namespace {

// A room whose one piece of furniture is a door on a hinge (body 0, joint 0).
struct Engine {
  // The build order matters: finalize turns the builder into a model, and the solver, both states
  // and the control are then made from that model.
  Engine() {
    rirura::ModelBuilder::LinkOptions door;
    door.label = "door";
    door.mass = 1;
    b.add_link(door);
    rirura::ModelBuilder::AxisJointOptions hinge;
    hinge.label = "hinge";
    b.add_joint_revolute(-1, 0, hinge);
    b.add_articulation({0});
    b.add_shape_box(0, 0.4f, 0.02f, 1.0f);
    model.emplace(b.finalize(&rz::get_device("cpu")));
    rirura::SolverMuJoCoOptions options;
    options.use_mujoco_cpu = true;
    solver.emplace(*model, options);
    s0.emplace(model->state());
    s1.emplace(model->state());
    ctl.emplace(model->control());
  }
  // The view points into this engine and its write callback captures `this`, so the Engine must
  // outlive the view and stay where it is.
  RoomWorld world(bool mujoco = true, bool graph = false) {
    return {scene, graph, b, mujoco ? &*solver : nullptr, &*s0, &*s1, &*ctl, &*model,
            [this](std::span<const float> q, std::span<const float> qd) {
              // Body poses are derived from the joint coordinates, so eval_fk has to follow the
              // two assigns or body_q would still show the old door angle.
              s0->joint_q.assign(q);
              s0->joint_qd.assign(qd);
              rirura::eval_fk(*model, s0->joint_q, s0->joint_qd, *s0);
            }};
  }
  rirura::ModelBuilder b;
  std::optional<rirura::Model> model;
  std::optional<rirura::SolverMuJoCo> solver;
  std::optional<rirura::State> s0, s1;
  std::optional<rirura::Control> ctl;
  Json scene = {{"usd", "room.usda"}, {"bodies", {0}}, {"editable_furniture", Json::array()}};
};

// The previous engine with its door open at 0.5 rad, 1.25 s in, on a lighter gravity.
void run_a_while(Engine& e) {
  // The joint target below is 0.4 while the angle is 0.5, so a restore that mixed up the two would
  // fail the test.
  e.s0->joint_q.assign(std::vector<float>{0.5f});
  e.ctl->joint_target_q.assign(std::vector<float>{0.4f});
  e.solver->mj_data(0)->time = 1.25;
  e.model->gravity.assign(std::vector<rz::vec3f>{{0, 0, -5}});
}

TEST(RestoreRoom, CarriesTheRoomState) {
  Engine before, now;
  run_a_while(before);
  RoomWorld w = now.world();
  restore_room(w, before.world());
  EXPECT_FLOAT_EQ(now.s0->joint_q.numpy()[0], 0.5f);
  // The write callback touches s0 alone, so this holds only if the restore also brings the second
  // buffer up to date.
  EXPECT_FLOAT_EQ(now.s1->joint_q.numpy()[0], 0.5f);
  EXPECT_EQ(now.s1->body_q.numpy()[0].q[2], now.s0->body_q.numpy()[0].q[2]);
  EXPECT_FLOAT_EQ(now.ctl->joint_target_q.numpy()[0], 0.4f);
  // 1.25 and -5 have exact binary forms, which allows plain equality here and for gravity.
  EXPECT_EQ(now.solver->mj_data(0)->time, 1.25);
  EXPECT_EQ(now.model->gravity.numpy()[0][2], -5.0f);
}

TEST(RestoreRoom, NothingForAnotherRoomOrWorld) {
  const auto untouched = [](const char* label, auto change) {
    Engine before, now;
    run_a_while(before);
    RoomWorld w = now.world();
    RoomWorld p = before.world();
    // The change runs after both views are taken, so an edit to an engine's scene reaches
    // restore_room only through a view that refers to that scene.
    change(now, before, w, p);
    restore_room(w, p);
    // The previous door stands at 0.5 rad and a new one at 0, so a carried angle would show here.
    EXPECT_FLOAT_EQ(now.s0->joint_q.numpy()[0], 0.0f) << label;
  };
  untouched("another file", [](Engine& now, Engine&, RoomWorld&, RoomWorld&) { now.scene["usd"] = "other.usda"; });
  untouched("no room", [](Engine& now, Engine&, RoomWorld&, RoomWorld&) { now.scene = nullptr; });
  // The graph flag is set on the new world, whereas the next case takes the solver from the
  // previous one.
  untouched("a captured graph", [](Engine&, Engine&, RoomWorld& w, RoomWorld&) { w.has_graph = true; });
  untouched("not MuJoCo", [](Engine&, Engine&, RoomWorld&, RoomWorld& p) { p.mujoco = nullptr; });
  // Id, bodies and yaw agree on both sides; just x differs, 0 against 0.5.
  untouched("furniture moved, none resized", [](Engine& now, Engine& before, RoomWorld&, RoomWorld&) {
    before.scene["editable_furniture"] = {{{"id", "door"}, {"bodies", {0}}, {"position", {0, 0}}, {"yaw_deg", 0.0}}};
    now.scene["editable_furniture"] = {{{"id", "door"}, {"bodies", {0}}, {"position", {0.5, 0}}, {"yaw_deg", 0.0}}};
  });
}

TEST(RestoreRoom, RefusesANonFiniteState) {
  Engine before, now;
  // Only the velocity is NaN and the angle stays finite, so a check of positions alone would miss
  // it.
  before.s0->joint_qd.assign(std::vector<float>{std::nanf("")});
  RoomWorld w = now.world();
  EXPECT_THROW(restore_room(w, before.world()), RoomStateError);
  EXPECT_EQ(now.s0->joint_qd.numpy()[0], 0.0f) << "nothing written";
}

}  // namespace
}  // namespace yarvel::engine::asset_cache
