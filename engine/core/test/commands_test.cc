// The dispatcher's own work: argument conversion and defaults of the edit and carrying ops,
// reply shapes, and the spawn check over a room record. The engine operations of later
// subsystems are stood in for by functions that echo what they were given.
#include "core/commands.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/command_errors.h"
#include "core/command_modules.h"
#include "core/engine.h"
#include "core/mj_sim.h"
#include "mujoco/mujoco.h"
#include "rirura/solvers/mujoco/solver_mujoco.h"

namespace yarvel::engine::core {
namespace {

class Commands : public testing::Test {
 protected:
  void SetUp() override {
    release_previous(-1);
    id = load_spec(Json::parse(R"({"robots": []})"))["engine_id"].get<int64_t>();
  }
  void TearDown() override { release_previous(-1); }

  // Registers an engine operation that answers `reply` and records its arguments.
  void stand_in(const std::string& name, Json reply = Json::object({{"done", true}})) {
    // The lambda keeps its own copies of `name` and `reply`, so callers may pass temporaries.
    // Registering a name again replaces the earlier function, which lets one test change an
    // operation's answer halfway through.
    CommandModules::shared().add("Engine", name, [this, name, reply](Engine*, const Json& args) {
      calls[name] = args;
      return reply;
    });
  }

  int64_t id = 0;
  std::map<std::string, Json> calls;
};

TEST_F(Commands, EditOpsConvertTheirArgumentsAndShapeTheReply) {
  struct Case {
    const char* command;
    const char* operation;
    const char* arguments;
    const char* reply;
  };
  // The arguments show the conversions: the string "2" becomes 2, 1.9 is cut to 1, and a missing
  // or null optional argument arrives as null. copy_pose passes an offset only when both dx and dy
  // are given, so dx alone yields null. The replies show the shapes: "ok" after the operation's
  // own keys, the result nested under "items", "contents" or "z", the result passed through
  // untouched, or just "ok".
  const Case cases[] = {
      {R"({"op": "set_object_pose", "object": "2", "x": 1, "y": 2})", "set_object_pose",
       R"([2,1,2,null,null])", R"({"ok":true})"},
      {R"({"op": "set_object_orientation", "object": 1.9, "yaw_deg": 30})", "set_object_orientation",
       R"([1,null,null,30,false,true])", R"({"done":true,"ok":true})"},
      {R"({"op": "copy_pose", "index": 3, "dx": 0.5})", "copy_pose", R"(["object",3,0.1,null])",
       R"({"done":true,"ok":true})"},
      {R"({"op": "copy_pose", "kind": "robot", "index": 0, "dx": 1, "dy": "2", "gap": 0.3})", "copy_pose",
       R"(["robot",0,0.3,[1.0,2.0]])", R"({"done":true,"ok":true})"},
      {R"({"op": "copy_group", "items": null})", "copy_group", R"([[],0.1])", R"({"done":true,"ok":true})"},
      {R"({"op": "station_items", "fixture": 4})", "station_items", R"([4])",
       R"({"items":{"done":true},"ok":true})"},
      {R"({"op": "push_robot"})", "push_robot", R"([0,1.0,0.0,0.0])", R"({"ok":true})"},
      {R"({"op": "conveyor_contents"})", "conveyor_contents", R"([])",
       R"({"ok":true,"contents":{"done":true}})"},
      {R"({"op": "set_conveyor", "index": 7, "reverse": 1})", "set_conveyor", R"([7,null,null,true,null,null])",
       R"({"done":true,"ok":true})"},
      {R"({"op": "grab_object", "object": 2, "x": null})", "grab_object", R"([2,null,null,null,null])",
       R"({"done":true,"ok":true})"},
      {R"({"op": "bring_object", "object": 1, "x": 0.5, "y": "1"})", "bring_object", R"([1,0.5,1.0,null])",
       R"({"done":true,"ok":true})"},
      {R"({"op": "carry_state"})", "carry_state", R"([])", R"({"done":true})"},
      {R"({"op": "support_z", "x": 1, "y": 2})", "support_z", R"([1.0,2.0])", R"({"z":{"done":true}})"},
  };
  for (const Case& c : cases) {
    stand_in(c.operation);
    const Json reply = control(Json::parse(c.command));
    // Comparing dumped text is stricter than comparing values: 1 and 1.0 differ, and so do two
    // orders of the same keys. An operation that was never called leaves null here and fails the
    // comparison.
    EXPECT_EQ(calls[c.operation].dump(), c.arguments) << c.command;
    EXPECT_EQ(reply.dump(), c.reply) << c.command;
  }
}

TEST_F(Commands, AMergedReplyOverwritesOkInPlaceAndPlacementsAreKeptOnlyWhenSet) {
  // The operation's own "ok": false comes first in its reply. The expected text keeps that
  // position but has the value true, so the key is overwritten rather than removed and appended.
  stand_in("upright_object", Json::parse(R"({"ok": false, "lift": 0.1})"));
  EXPECT_EQ(control(Json::parse(R"({"op": "upright_object", "object": 0})")).dump(), R"({"ok":true,"lift":0.1})");
  // An empty object from the operation counts as no placement, so the reply holds only "ok". The
  // non-empty answer registered further down is kept under "placement".
  stand_in("set_robot_pose", Json::object());
  EXPECT_EQ(control(Json::parse(R"({"op": "set_robot_pose", "x": 1})")).dump(), R"({"ok":true})");
  EXPECT_EQ(calls["set_robot_pose"].dump(), R"([0,1,null,null,null])");
  stand_in("set_robot_pose", Json::parse(R"({"message": "moved"})"));
  EXPECT_EQ(control(Json::parse(R"({"op": "set_robot_pose"})")).dump(),
            R"({"ok":true,"placement":{"message":"moved"}})");
  // copy_group merges the operation's result into the reply, which needs an object; an array is
  // refused with WrongArgument.
  stand_in("copy_group", Json::array());
  EXPECT_THROW(control(Json::parse(R"({"op": "copy_group"})")), WrongArgument);
}

TEST_F(Commands, RepliesCarryNoNonFiniteNumbers) {
  // One non-finite number sits at the top level and one inside a nested array, so the replacement
  // by null has to reach both, while the finite neighbours 1.5 and 2 stay as they are.
  Json tilted = Json::object({{"roll_deg", NAN}, {"pitch_deg", 1.5}, {"rows", Json::array({INFINITY, 2})}});
  stand_in("object_orientation", tilted);
  EXPECT_EQ(control(Json::parse(R"({"op": "object_orientation", "object": 0})")).dump(),
            R"({"roll_deg":null,"pitch_deg":1.5,"rows":[null,2],"ok":true})");
}

TEST_F(Commands, ConveyorsAreFoundByIdWithoutRegardToCase) {
  stand_in("set_conveyor");
  // "BELT_2" matches the second entry, so the operation receives index 1. The command also says
  // index 0, which shows that the id takes precedence over the index.
  _get(id)->conveyors = Json::parse(R"([{"id": "intake"}, {"id": "Belt_2"}])");
  control(Json::parse(R"({"op": "set_conveyor", "id": "BELT_2", "index": 0, "speed": 0.3})"));
  EXPECT_EQ(calls["set_conveyor"].dump(), R"([1,null,0.3,false,null,null])");
  // "belt" is only the beginning of "Belt_2"; the whole id has to match, otherwise the request is
  // rejected.
  EXPECT_THROW(control(Json::parse(R"({"op": "set_conveyor", "id": "belt"})")), InvalidRequest);
}

TEST_F(Commands, SpawnCheckOnARoomsFloorBoxes) {
  // Each box is a pair of lowest and highest corners. The names in "floors" can be stood on: the
  // floor at height 0, and the stage at 0.1 for x from 2 to 5 and y from -1 to 1. The other boxes
  // are possible obstacles.
  _get(id)->scene = Json::parse(R"({"has_floor": true, "floors": ["floor", "stage"],
    "boxes": {"floor": [[-5, -5, -0.1], [5, 5, 0.0]], "stage": [[2, -1, 0.0], [5, 1, 0.1]],
              "table": [[-2, -0.5, 0.0], [-1, 0.5, 0.75]], "rug": [[0, 0, 0.0], [1, 1, 0.05]],
              "shelf": [[-4, 2, 1.8], [-3, 3, 2.5]]}})");
  std::vector<Json> exact_calls;
  bool exact_answer = true;
  // The crate is reported as a body's box and is absent from the room record, so the case at (3.2,
  // 3.2) is blocked only if the check also looks at bodies.
  CommandModules::shared().add("Engine", "scene_body_boxes", [](Engine*, const Json&) {
    return Json::parse(R"({"crate": [[3, 3, 0.0], [3.4, 3.4, 0.4]]})");
  });
  CommandModules::shared().add("yarvel_engine", "_scene_spawn_obstacle",
                               [&](Engine*, const Json& args) {
                                 exact_calls.push_back(args);
                                 return Json(exact_answer);
                               });
  struct Case {
    const char* command;
    const char* reply;
  };
  // Without a radius the check uses 0.5. At x = 4.8 the spot reaches 5.3, past the floor's edge at
  // 5, so there is no floor, no height and no clearance. At x = -2.3 the table's edge at -2 is
  // only 0.3 away, so the spot is blocked.
  const Case cases[] = {
      {R"({"x": 0.5, "y": 3})", R"({"floor":true,"clear":true,"floor_z":0.0})"},
      // The centre probe on the stage's edge counts; the highest probe gives the height.
      {R"({"x": 2.0, "y": 0, "radius": 0.5})", R"({"floor":true,"clear":true,"floor_z":0.1})"},
      {R"({"x": 4.8, "y": 0})", R"({"floor":false,"clear":false,"floor_z":null})"},
      {R"({"x": -2.3, "y": 0})", R"({"floor":true,"clear":false,"floor_z":0.0})"},
      // A rug no higher than the clearance, and a shelf at the band's top, never block.
      {R"({"x": 0.5, "y": 0.5, "radius": 0})", R"({"floor":true,"clear":true,"floor_z":0.0})"},
      {R"({"x": -3.5, "y": 2.5, "radius": 0.2})", R"({"floor":true,"clear":true,"floor_z":0.0})"},
      {R"({"x": 3.2, "y": 3.2})", R"({"floor":true,"clear":false,"floor_z":0.0})"},
  };
  for (const Case& c : cases) {
    Json command = Json::parse(c.command);
    command["op"] = "spawn_check";
    EXPECT_EQ(control(command).dump(), c.reply) << c.command;
  }
  ASSERT_FALSE(exact_calls.empty());
  // The first three cases have no obstacle within reach and never get to the exact test, so the
  // first recorded call belongs to the table. Its arguments are the name, the position, the
  // default radius 0.5, and the height band from 0.05 to 1.8.
  EXPECT_EQ(exact_calls[0].dump(), R"(["table",-2.3,0.0,0.5,0.05,1.8])");
  // The exact test decides after the cheap ones: its "no" leaves the spot clear.
  exact_answer = false;
  EXPECT_EQ(control(Json::parse(R"({"op": "spawn_check", "x": -2.3, "y": 0})"))["clear"], true);
  // x has no default; leaving it out is an error and not a check at 0.
  EXPECT_THROW(control(Json::parse(R"({"op": "spawn_check", "y": 0})")), MissingKey);
}

TEST_F(Commands, LoadSpecEndsFurnitureSessionsOfEarlierEngines) {
  int closed = 0;
  // The callback counts how often the session is ended. It refers to a local variable, so it must
  // not run after this test; the check that it is empty after loading also covers that.
  _get(id)->_furniture_overlap = [&closed] { ++closed; };
  load_spec(Json::parse(R"({"robots": []})"));
  EXPECT_EQ(closed, 1);
  EXPECT_FALSE(_get(id)->_furniture_overlap);
}

TEST(SolverSelftest, ReportsEachGroupsScenesInNameOrder) {
  // The scenes are listed out of name order on purpose, so the order of the output can only come
  // from sorting: broken, cloth_hanging, soft_hanging.
  demo_scene_modules()["yarvel_scenes_cloth"] = {
      {"build_soft_hanging", [](const std::string&) {
         // The stepping function does nothing, and the NaN among the returned values is what turns
         // the report into "finite False".
         return DemoRunner{[](int64_t) {}, [] { return std::vector<float>{0.0f, NAN}; }, "soft"};
       }},
      {"build_cloth_hanging", [](const std::string& device) {
         // The device goes into the label, so the output shows that the builder was given one.
         return DemoRunner{[](int64_t) {}, [] { return std::vector<float>{1.0f}; }, "on " + device};
       }},
      {"build_broken", [](const std::string&) -> DemoRunner { throw InvalidRequest("no cloth here"); }},
  };
  testing::internal::CaptureStderr();
  // The list is split at commas and each name trimmed. The empty piece between the two commas is
  // still treated as a group name, and gets its own message.
  _solver_selftest(" cloth,,xpbd");
  const std::string out = testing::internal::GetCapturedStderr();
  // The scene table is shared by the whole process, so it is emptied before the checks to keep
  // these scenes out of other tests.
  demo_scene_modules().clear();
  const auto at = [&out](const char* text) { return out.find(text); };
  // A scene that throws is reported and skipped; the scenes after it still run and the group still
  // ends with "done". InvalidRequest is printed under the name ValueError.
  EXPECT_NE(at("[solvers] cloth.broken failed: ValueError: no cloth here\n"), std::string::npos);
  EXPECT_LT(at("[solvers] cloth.broken"), at("[solvers] cloth.cloth_hanging on "));
  EXPECT_LT(at("[solvers] cloth.cloth_hanging"), at("[solvers] cloth.soft_hanging"));
  // Timings differ from run to run, so only the fixed text around the numbers is compared.
  EXPECT_NE(at(" ms per 1/60 s frame ("), std::string::npos);
  EXPECT_NE(at("x realtime), finite True; on "), std::string::npos);
  EXPECT_NE(at("x realtime), finite False; soft\n"), std::string::npos);
  EXPECT_NE(at("[solvers] cloth: done\n"), std::string::npos);
  EXPECT_NE(at("[solvers] : no scenes module (ModuleNotFoundError: unknown scenes ''; known: ['camera', "
               "'cloth', 'coupled', 'hydro', 'ik', 'mpm', 'sand', 'terrain', 'vbd', 'xpbd'])\n"),
            std::string::npos);
  EXPECT_NE(at("[solvers] xpbd: no scenes module (ModuleNotFoundError: No module named 'yarvel_scenes_xpbd')\n"),
            std::string::npos);
  EXPECT_EQ(at("xpbd: done"), std::string::npos);
}

// A box dropped onto the ground, stepped by the CPU MuJoCo wrapper, in the current engine.
class BoxOnTheGround : public Commands {
 protected:
  void SetUp() override {
    // The base set-up must come first, because it loads the engine that `id` refers to.
    Commands::SetUp();
    Engine& e = *_get(id);
    e.builder = std::make_shared<rirura::ModelBuilder>();
    rirura::ModelBuilder::LinkOptions box;
    box.mass = 1.0f;
    // The box has half-extents of 0.1 and its centre at 0.11, so it starts 1 cm above the ground
    // and touches nothing until the simulation is stepped.
    box.xform = rz::transformf(rz::vec3f(0.0f, 0.0f, 0.11f), rz::quatf(0, 0, 0, 1));
    const int body = e.builder->add_body(box);
    e.builder->add_shape_box(body, 0.1f, 0.1f, 0.1f);
    e.builder->add_ground_plane();
    e.model = std::make_unique<rirura::Model>(e.builder->finalize());
    const std::vector<float> targets(size_t(e.model->joint_coord_count), 0.0f);
    auto sim = std::make_unique<MjSim>(*e.model, 1, targets);
    // Taken before the move. Moving the unique_ptr leaves the simulation where it is, so the
    // pointer holds for as long as `e.sim` is not replaced.
    mj = &sim->solver();
    e.sim = std::move(sim);
  }
  rirura::SolverMuJoCo* mj = nullptr;
};

TEST_F(BoxOnTheGround, GravityReachesTheModelAndTheRunningSolver) {
  const Json reply = control(Json::parse(R"({"op": "set_gravity", "gravity": [0, "1", -5]})"));
  EXPECT_EQ(reply.dump(), R"({"ok":true,"gravity":[0.0,1.0,-5.0]})");
  EXPECT_EQ(mj->mj_model()->opt.gravity[2], -5.0);
  // The string "inf" converts to a number but not a finite one. The request is refused as a whole,
  // and the model keeps the earlier -5.
  EXPECT_THROW(control(Json::parse(R"({"op": "set_gravity", "gravity": [0, 0, "inf"]})")), InvalidRequest);
  EXPECT_EQ(_get(id)->model->get_gravity().at(0)[2], -5.0f);
}

TEST_F(BoxOnTheGround, PolicyContactsNameTheTouchingBodies) {
  // Without telemetry the touching bodies are unknown, reported as null. Once telemetry exists, an
  // empty list means that nothing touches.
  EXPECT_EQ(_policy_contacts(_get(id).get()).dump(), R"({"bodies":null})");
  Engine& e = *_get(id);
  e.telemetry = std::make_unique<Telemetry>(*e.builder, *e.model, Json::array(),
                                            Json::parse(R"([{"bodies": [0]}])"), "mujoco", mj);
  EXPECT_EQ(_policy_contacts(&e).dump(), R"({"bodies":[]})");
  // Ten periods are enough for the box to fall the 1 cm and land.
  for (int i = 0; i < 10; ++i) e.sim->period();
  EXPECT_EQ(_policy_contacts(&e).dump(), R"({"bodies":[0]})");
  // The telemetry rows see the same contact: the box owns it, pushed up by the ground.
  e.telemetry->fill(dynamic_cast<SolverSim&>(*e.sim).s0(), dynamic_cast<SolverSim&>(*e.sim).ctl(), nullptr);
  // An assertion rather than an expectation, because the values read next mean something only if a
  // contact row was filled.
  ASSERT_GE(e.telemetry->contact_count.data()[0], 1);
  EXPECT_GT(e.telemetry->contacts.data()[5], 0.9f);
  EXPECT_GT(e.telemetry->contacts.data()[6], 0.0f);
  EXPECT_EQ(e.telemetry->contacts.data()[7], 0.0f);
  EXPECT_EQ(control(Json::parse(R"({"op": "telemetry", "on": false})")).dump(), R"({"ok":true,"on":false})");
}

}  // namespace
}  // namespace yarvel::engine::core
