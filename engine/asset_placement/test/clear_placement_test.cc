// New assets spawned into a wall are moved to the nearest clear spot towards the spawn point.
#include <gtest/gtest.h>

#include "asset_placement/clear_placement.h"
#include "rirura/sim/articulation.h"
#include "ruzu/runtime.h"

namespace yarvel::engine::asset_placement {
namespace {

// A wall of half-size `wall` (half-height `height`) at (0, 0, 0.5) and a 0.2 m crate on a free
// joint at (x, 0, 0.5).
struct World {
  // Body -1 attaches the wall to the world. The crate is the first body and brings the first
  // joint, which is what "joints" [0, 1) and "bodies" [0] in the record refer to.
  World(float wall, float x, float height = 0.5f) {
    rirura::ShapeOptions fixed;
    fixed.xform = rz::transformf(rz::vec3f(0, 0, 0.5f), rz::quatf(0, 0, 0, 1));
    b.add_shape_box(-1, wall, wall, height, fixed);
    rirura::ModelBuilder::LinkOptions crate;
    crate.xform = rz::transformf(rz::vec3f(x, 0, 0.5f), rz::quatf(0, 0, 0, 1));
    b.add_body(crate);
    b.add_shape_box(0, 0.1f, 0.1f, 0.1f);
    model.emplace(b.finalize(&rz::get_device("cpu")));
    rirura::SolverMuJoCoOptions options;
    options.use_mujoco_cpu = true;
    solver.emplace(*model, options);
    s0.emplace(model->state());
    // The clearing overwrites seven entries in place with bounds-checked access, so this vector
    // must already have its full length.
    spawn_q = s0->joint_q.numpy();
    objects = Json::array({{{"entry", {{"title", "crate"}}}, {"joints", {0, 1}}, {"bodies", {0}}, {"position", {x, 0}}}});
  }
  // The view refers to members of this World, so it must not outlive it.
  PlacementWorld view() {
    return {true, objects, b, spawn, spawn_q, &*solver, false, *s0,
            [this](const std::vector<float>& q, const std::vector<float>& qd) {
              s0->joint_q.assign(q);
              s0->joint_qd.assign(qd);
              rirura::eval_fk(*model, s0->joint_q, s0->joint_qd, *s0);
              // Counts state writes; zero means that no asset was moved.
              ++writes;
            }};
  }
  rirura::ModelBuilder b;
  std::optional<rirura::Model> model;
  std::optional<rirura::SolverMuJoCo> solver;
  std::optional<rirura::State> s0;
  std::vector<float> spawn_q;
  Json objects, spawn = {{"x", 5.0}, {"y", 0.0}};
  int writes = 0;
};

TEST(ClearNewAssets, MovesAnAssetOutOfTheWall) {
  // The wall ends at x = 0.5 and the crate reaches 0.1 to each side, so its centre must get to
  // about 0.6. Ring 1 reaches 0.5 at most and stays blocked; ring 2 towards the spawn point gives
  // 0.3 + 0.4 = 0.7.
  World w(0.5f, 0.3f);
  PlacementWorld v = w.view();
  ::testing::internal::CaptureStdout();
  clear_new_assets(v);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[placement] crate moved (+0.40, +0.00) m to clear room geometry\n");
  EXPECT_NEAR(w.objects[0]["position"][0].get<double>(), 0.7, 1e-6);
  EXPECT_NEAR(w.spawn_q[0], 0.7f, 1e-6) << "a reset puts it back where it was cleared";
  EXPECT_NEAR(w.b.joint_q[0], 0.7f, 1e-6);
  EXPECT_NEAR(w.s0->body_q.numpy()[0].p[0], 0.7f, 1e-6);
}

TEST(ClearNewAssets, LeavesOtherAssetsAlone) {
  // In turn: a fixed asset, one with a saved placement, and an empty entry, which counts as none.
  // All stand in the wall, so only these conditions keep them there.
  const std::vector<Json> entries = {
      {{"title", "crate"}, {"fixed", true}},
      {{"title", "crate"}, {"layout_state", {{"placement", {0.3, 0, 0.5, 0, 0, 0, 1}}}}},
      Json::object(),
  };
  for (const Json& entry : entries) {
    World w(0.5f, 0.3f);
    w.objects[0]["entry"] = entry;
    PlacementWorld v = w.view();
    clear_new_assets(v);
    EXPECT_EQ(w.writes, 0) << entry.dump();
  }
  // At x = 2 the crate starts at 1.9, well beyond the wall's end at 0.5.
  World clear(0.5f, 2.0f);
  PlacementWorld v = clear.view();
  clear_new_assets(v);
  EXPECT_EQ(clear.writes, 0) << "clear where it stands";
  World wall(0.5f, 0.3f);
  PlacementWorld without_scene = wall.view();
  without_scene.has_scene = false;
  clear_new_assets(without_scene);
  // Both views share one World, so the single count below covers the two cases.
  PlacementWorld own_contacts = wall.view();
  own_contacts.engine_contacts = true;
  clear_new_assets(own_contacts);
  EXPECT_EQ(wall.writes, 0);
}

TEST(ClearNewAssets, RefusesWhenNothingIsClear) {
  // The largest ring takes the crate to x = 3.5, still inside the 5 m half-size. Running out of
  // rings or out of time leads to the same error.
  World w(5.0f, 0.3f, 0.05f);  // a slab through the crate wherever it moves
  // Without a title the error falls back to "the new asset".
  w.objects[0]["entry"] = {{"usd", "crate.usda"}};  // no title
  PlacementWorld v = w.view();
  try {
    clear_new_assets(v);
    FAIL() << "no clear spot within 3.2 m";
  } catch (const PlacementError& e) {
    EXPECT_STREQ(e.what(), "No clear placement for the new asset. Pan to more open space and add it again.");
  }
}

}  // namespace
}  // namespace yarvel::engine::asset_placement
