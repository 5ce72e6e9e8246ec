// Task classification, refusal wording, preset choice, recipes and the joint-pattern lookup.

#include "pt/tables.h"

#include <gtest/gtest.h>

#include "pt/errors.h"
#include "pt/regex.h"

namespace yarvel::engine::pt {
namespace {

TEST(TaskKind, TheFirstPatternInTableOrderNamesTheTask) {
  // The first stem contains both Reach and Lift and must come out as reaching, so moving entries
  // in the table can change results. Case is ignored, as ISAAC-ANT shows, but "ant" has to stand
  // as a word of its own: Giant falls through to "non-walking", as do the empty stem and a
  // velocity task.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "non-walking"},
      {"Isaac-Reach-Franka-Lift-v0", "manipulation (arm reaching)"},
      {"Isaac-Lift-Cube-Franka-v0", "manipulation (object lifting)"},
      {"Isaac-Stack-Cube-Franka-v0", "manipulation (block stacking)"},
      {"Isaac-Repose-Cube-Allegro-v0", "manipulation (in-hand object turning)"},
      {"Isaac-Open-Drawer-Franka-v0", "manipulation (drawer opening)"},
      {"Isaac-Franka-Cabinet-v0", "manipulation"},
      {"Isaac-SO101-Grab", "manipulation"},
      {"Isaac-Cartpole-v0", "balancing (cart-pole)"},
      {"Isaac-Navigation-Flat-Anymal-C-v0", "navigation (go to a goal)"},
      {"ISAAC-ANT-V0", "benchmark locomotion (Ant / Humanoid)"},
      {"humanoid_run", "benchmark locomotion (Ant / Humanoid)"},
      {"Isaac-Velocity-Rough-Anymal-C-v0", "non-walking"},
      {"Isaac-Giant-v0", "non-walking"},
  };
  for (const auto& [stem, kind] : cases) EXPECT_EQ(task_kind(stem), kind) << stem;
}

TEST(RefusalMessages, NameTheTaskAndEndWithTheDetails) {
  EXPECT_EQ(not_walking_message("Isaac-Franka-Cabinet", "why"),
            "Yarvel can't run this manipulation checkpoint yet. The arm / hand checkpoints that "
            "run are Isaac "
            "Lab's Reach (Franka, UR10), Lift-Cube (Franka), Open-Drawer (Franka, incl. IK-Rel / "
            "IK-Abs) and "
            "Reorient-Cube (Allegro hand).\nwhy");
  // With no details the message still ends in the newline that separates them.
  EXPECT_EQ(not_walking_message("Isaac-Cartpole", ""),
            "Yarvel can't run this balancing (cart-pole) checkpoint yet: it runs walking "
            "checkpoints and the arm / "
            "hand tasks above.\n");
  // Three openings are covered: a walking task, a recognised kind that is put into the sentence,
  // and an unknown name for which no kind is mentioned. The last two compare just the first 34 and
  // 25 characters, enough to tell them apart.
  EXPECT_EQ(needs_more_message("Isaac-Locomotion-Stairs", "d"),
            "This walking checkpoint needs sensors or controls Yarvel can't simulate yet, so it "
            "can't run on the phone.\nd");
  EXPECT_EQ(needs_more_message("Reach-and-walk", "d").substr(0, 34),
            "This manipulation (arm reaching) c");
  EXPECT_EQ(needs_more_message("Mystery", "d").substr(0, 25), "This checkpoint needs sen");
}

TEST(PresetFor, TheFirstNameThatPointsToAPresetDecides) {
  using N = std::vector<std::optional<std::string>>;
  // Missing and empty names are skipped, and a name that matches no preset isn't an error; the
  // search ends without a value.
  EXPECT_EQ(preset_for({}), std::nullopt);
  EXPECT_EQ(preset_for(N{std::nullopt, ""}), std::nullopt);
  EXPECT_EQ(preset_for(N{"Unitree Go2"}), "go2");
  EXPECT_EQ(preset_for(N{"anymal_c"}), "anymal");
  EXPECT_EQ(preset_for(N{"DarizEdad"}), "darizedad");
  EXPECT_EQ(preset_for(N{"Unitree G1"}), std::nullopt);
  // The order of the list decides between names: go2 comes before anymal_c. Within one name the
  // position doesn't, since "h1_go2" below gives go2.
  EXPECT_EQ(preset_for(N{std::nullopt, "Unitree Go2", "anymal_c"}), "go2");
  EXPECT_EQ(preset_for(N{"go-1 darizedad"}), "darizedad");
  EXPECT_EQ(preset_for(N{"h1_go2"}), "go2");
}

TEST(Recipes, OnlyThePresetWithObservationsHasOne) {
  // These presets exist but carry no observations, so they give no recipe and a size of 0. An
  // unknown key such as "spot" is different and throws.
  for (const char* key : {"go1", "go2", "anymal", "h1"}) {
    EXPECT_EQ(recipe_for(key, "x"), std::nullopt);
    EXPECT_EQ(recipe_obs_size(key), 0);
  }
  // The text before the underscore becomes the task and PhysX is lowercased into the backend. For
  // the name "_x" nothing comes before the underscore, so the task is empty.
  const auto recipe = recipe_for("darizedad", "Velocity-Flat-DarizEdad_PhysX_run");
  ASSERT_TRUE(recipe);
  EXPECT_EQ((*recipe)["task"], "Velocity-Flat-DarizEdad");
  EXPECT_EQ((*recipe)["backend"], "physx");
  EXPECT_EQ((*recipe)["joint_order"].size(), 14u);
  // Comparing the dumped text also fixes the order of the keys and the way numbers are written,
  // such as 1.0 rather than 1.
  EXPECT_EQ(
      (*recipe)["observations"][6].dump(),
      R"({"term":"generated_commands","dim":6,"params":{"command_name":"body_pose"},"scale":1.0,"clip":null,"history":1})");
  EXPECT_EQ((*recipe)["gains"]["neck_pitch"].dump(),
            R"({"kp":0.554,"kd":0.053,"armature":0.0018,"effort":0.64})");
  EXPECT_EQ(recipe_for("darizedad", "_x")->at("task"), "");
  EXPECT_EQ(recipe_obs_size("darizedad"), 61);
  EXPECT_THROW(recipe_for("spot", "x"), KeyMissing);
}

TEST(Match, TheFirstPatternMatchingTheWholeNameWins) {
  EXPECT_EQ(match(uni_pose(), "FL_hip_joint"), 0.1);
  EXPECT_EQ(match(uni_pose(), "RL_thigh_joint"), 1.0);
  EXPECT_EQ(match(uni_pose(), "RR_calf_joint"), -1.5);
  const Json& h1 = presets()["h1"];
  EXPECT_EQ(match(h1["kp"], "torso_1"), 200.0);
  EXPECT_EQ(match(h1["kd"], "left_elbow"), 10.0);
  EXPECT_EQ(match(h1["kp"], "left_hip_pitch"), 150.0);
  // The pattern has to cover the whole name: ".*_knee" stops short of "_pad", so nothing matches.
  // A joint without a match throws instead of getting a default gain.
  EXPECT_THROW(match(Json::object({{".*_knee", 1}}), "left_knee_pad"), KeyMissing);
  EXPECT_THROW(match(Json::object(), "x"), KeyMissing);
  // Looks up each preset's joints in its pose, kp and kd tables, so a joint added without a
  // matching pattern fails here rather than when a checkpoint is loaded.
  for (const auto& [key, preset] : presets().items())
    for (const auto& joint : preset["dfs"])
      for (const char* table : {"pose", "kp", "kd"})
        EXPECT_NO_THROW(match(preset[table], joint.get<std::string>()));
}

TEST(Regex, FollowsTheInterpretersSemantics) {
  // The backend pattern is case-sensitive and accepts a whole name only: "physx" matches, while
  // "physx2" and "my_physx" don't. Mixed case is accepted further down by convention_from_name,
  // which turns "PhysX_anymal" into "physx".
  for (const char* name : {"rirura", "riruramjrezo", "physx", "isaacsimphysx"})
    EXPECT_TRUE(regex_search(BACKEND_RE, name));
  for (const char* name : {"PhysX", "physx2", "my_physx"})
    EXPECT_FALSE(regex_search(BACKEND_RE, name));
  EXPECT_TRUE(regex_search("(^|[-_])(ant|humanoid)([-_]|$)", "isaac-ant"));
  EXPECT_FALSE(regex_search("(^|[-_])(ant|humanoid)([-_]|$)", "anymal"));
  // The accented letter is two bytes in UTF-8 and both are removed, along with the hyphen and the
  // space.
  EXPECT_EQ(regex_remove("[^a-z0-9]", "go-1 x\xc3\xa9y"), "go1xy");
  EXPECT_THROW(regex_search("(", "x"), InvalidPattern);
  EXPECT_EQ(convention_from_name("PhysX_anymal"), "physx");
  EXPECT_EQ(convention_from_name(""), "mjrz");
}

TEST(Quad, JoinsPrefixesAndPartsInBothOrders) {
  // Both lists hold the same 4 * 3 = 12 joints. The first runs leg by leg, so its second name is
  // FL_thigh_joint; the other runs part by part, so its second name is FR_hip_joint. Mixing them
  // up would assign values to the wrong joints.
  const auto& [dfs, bfs] = uni_joints();
  ASSERT_EQ(dfs.size(), 12u);
  EXPECT_EQ(Names(dfs.begin(), dfs.begin() + 3),
            (Names{"FL_hip_joint", "FL_thigh_joint", "FL_calf_joint"}));
  EXPECT_EQ(Names(bfs.begin(), bfs.begin() + 4),
            (Names{"FL_hip_joint", "FR_hip_joint", "RL_hip_joint", "RR_hip_joint"}));
  // Without prefixes there is nothing to join, so the result is empty rather than an error.
  EXPECT_TRUE(quad({}, {"a"}).first.empty());
}

}  // namespace
}  // namespace yarvel::engine::pt
