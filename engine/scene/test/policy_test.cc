// Policy configuration files, conventions, joint layouts and observation layouts.
#include <gtest/gtest.h>

#include <fstream>

#include "pt/errors.h"
#include "scene/errors.h"
#include "scene/policy_config.h"
#include "scene/policy_layout.h"
#include "scene/policy_obs.h"

namespace yarvel::engine::scene {
namespace {

// Writes a file into the test's temporary directory and returns its path. The caller's extension
// matters, since the loader chooses its reader by it.
std::string write(const std::string& name, const std::string& text) {
  const std::string path = testing::TempDir() + name;
  std::ofstream(path) << text;
  return path;
}

// Recipe services that record what they were given: the settings derived from a recipe are its
// joint order with a pose of 0.1 per joint.
struct FakeRecipes {
  // The text last handed to training_env_recipe, kept so a test can check that it arrived
  // unchanged.
  std::string env_text;
  // The second callback captures this object, so it must outlive the services it returns.
  RecipeServices services() {
    RecipeServices r;
    r.recipe_cfg = [](const Json& recipe) {
      Json pos = Json::array();
      // Gives 0.1 to the first joint and 0.2 to the second. The expected values are compared as
      // printed text, and for two joints the products print exactly so.
      for (size_t i = 0; i < recipe["joint_order"].size(); ++i) pos.push_back(0.1 * double(i + 1));
      return Json{{"num_dofs", recipe["joint_order"].size()},
                  {"num_observations", 9},
                  {"mjrz_joint_names", recipe["joint_order"]},
                  {"mjrz_joint_pos", pos},
                  {"recipe", recipe},
                  {"action_scale", 0.25}};
    };
    r.training_env_recipe = [this](const std::string& text) {
      env_text = text;
      // A marker in the text switches the arms' armature from 0.1 to 0.01, which lets a test reach
      // the solver hint without a real environment file.
      const bool low = text.find("low_armature") != std::string::npos;
      return Json{
          {"source", "isaaclab_env"},
          {"joint_order", {"a", "b"}},
          {"observations", {"x"}},
          {"gains", {{"legs", {{"armature", 0.05}}}, {"arms", {{"armature", low ? 0.01 : 0.1}}}}}};
    };
    return r;
  }
};

// Has the three top-level keys scene, observations and actions that mark an environment file, plus
// Python tags that a plain YAML reader does not know.
constexpr const char* kTaggedEnv =
    "scene: !!python/object:isaaclab.Scene\n  num_envs: 1\nobservations:\n  policy: !!python/tuple "
    "[1, 2]\n"
    "actions: {}\n";

TEST(LoadConfig, EveryShapeBecomesOneRecord) {
  struct Case {
    const char* file;
    std::string text;
    Json expected;
  };
  // The files below give no default_joint_pos, yet the expected recipe has one: the loader fills
  // it in from the derived joint names and pose.
  const Json two_joint_recipe = Json::parse(
      R"({"observations": ["x"], "joint_order": ["a", "b"], "default_joint_pos": {"a": 0.1, "b": 0.2}})");
  // The null recipe holds that key's place before action_scale, because the results are compared
  // as text and key order counts.
  const Json derived =
      Json::parse(R"({"num_dofs": 2, "num_observations": 9, "mjrz_joint_names": ["a", "b"],
      "mjrz_joint_pos": [0.1, 0.2], "recipe": null, "action_scale": 0.25})");
  // Copies the base, overwrites or adds the extra keys, then fills in the recipe. Assigning to an
  // existing key keeps its position.
  const auto with = [&](Json base, const Json& recipe, const Json& extra) {
    for (const auto& [k, v] : extra.items()) base[k] = v;
    base["recipe"] = recipe;
    return base;
  };
  // A name without an extension is read as YAML, where a bare "yes" is true. A file that is itself
  // a recipe and one that wraps it under "recipe" end up with the same derived settings.
  const Case cases[] = {
      {"flat.yaml", "num_dofs: 2\nmjrz_joint_names: [a, b]\naction_scale: 0.5\n",
       Json::parse(R"({"num_dofs": 2, "mjrz_joint_names": ["a", "b"], "action_scale": 0.5})")},
      {"flat.yml", "b: 1\na: 2\n", Json::parse(R"({"b": 1, "a": 2})")},
      {"flat_no_extension", "a: yes\n", Json::parse(R"({"a": true})")},
      {"flat.JSON", R"({"z": 1, "a": [1, 2]})", Json::parse(R"({"z": 1, "a": [1, 2]})")},
      {"bare_recipe.yaml", "observations: [x]\njoint_order: [a, b]\n",
       with(derived, two_joint_recipe, {})},
      // The file's own keys win over the derived ones and its "obs" is dropped.
      {"wrapped.json",
       R"({"obs": 1, "num_observations": 50, "recipe": {"observations": ["x"], "joint_order": ["a", "b"]}})",
       with(derived, two_joint_recipe, {{"num_observations", 50}})},
  };
  FakeRecipes fake;
  for (const Case& c : cases) {
    const Json got = _load_config(write(c.file, c.text), fake.services());
    // Comparing the dumped text checks key order and the difference between 1 and 1.0, which
    // comparing the values would let through.
    EXPECT_EQ(got.dump(), c.expected.dump()) << c.file;
  }
}

TEST(LoadConfig, IsaacLabEnvironmentFilesBecomeRecipesWithASolverHint) {
  const Json env_recipe = Json::parse(R"({"source": "isaaclab_env", "joint_order": ["a", "b"],
      "observations": ["x"], "gains": {"legs": {"armature": 0.05}, "arms": {"armature": 0.1}},
      "default_joint_pos": {"a": 0.1, "b": 0.2}})");
  FakeRecipes fake;
  const Json tagged = _load_config(write("env.yaml", kTaggedEnv), fake.services());
  // The services receive the raw file text, tags included, rather than a parsed form of it.
  EXPECT_EQ(fake.env_text, kTaggedEnv);
  EXPECT_EQ(tagged["recipe"], env_recipe);
  // The fake's armatures of 0.05 and 0.1 are both high enough, so no solver is suggested.
  EXPECT_FALSE(tagged.contains("solver_hint"));
  EXPECT_EQ(tagged["num_dofs"], 2);

  // Standard tags only, and a group below the Featherstone minimum armature.
  const Json plain = _load_config(
      write("plain_env.yaml", "scene: 1\nobservations: 2\nactions: 3\nlow_armature: 1\n"),
      fake.services());
  // The arms now have an armature of 0.01. One group that low is enough for the hint, although the
  // legs keep 0.05.
  EXPECT_EQ(plain["solver_hint"], "mujoco");
}

TEST(LoadConfig, RefusalsAreWorded) {
  struct Case {
    const char* file;
    std::string text;
    const char* message;
  };
  const char* not_record =
      "The checkpoint config must contain an ordered deployment recipe or a Rirura policy mapping.";
  // "tagged.yaml" has no "actions" key, so it does not count as an environment file and its Python
  // tag is refused. An environment saved as JSON is recognised but turned away with a message
  // naming the file to use.
  const Case cases[] = {
      {"empty.yaml", "", not_record},
      {"list.yaml", "- 1\n- 2\n", not_record},
      {"scalar.json", "3", not_record},
      {"tagged.yaml", "scene: !!python/tuple [1]\nobservations: 1\n",
       "The checkpoint config uses unsupported YAML tags."},
      {"tagged_map.yaml", "a: !custom {b: 1}\n",
       "The checkpoint config uses unsupported YAML tags."},
      {"env.json", R"({"scene": 1, "observations": 2, "actions": 3})",
       "Use the published Isaac Lab env.yaml alongside its ONNX."},
      // Recipes are not part of this engine build: such a policy is held with this reason.
      {"recipe.yaml", "observations: [x]\njoint_order: [a]\n",
       "policy recipes cannot be read in this engine build"},
      {"env.yaml", kTaggedEnv, "Isaac Lab environment files cannot be read in this engine build"},
  };
  for (const Case& c : cases) {
    try {
      // No services are passed here, so the defaults apply, and these refuse both recipes and
      // environment files.
      _load_config(write(c.file, c.text));
      // Records the failure and goes on, so the remaining cases still run; FAIL() would leave the
      // test at the first one.
      ADD_FAILURE() << c.file;
    } catch (const InvalidValue& e) {
      EXPECT_STREQ(e.what(), c.message) << c.file;
    }
  }
  // The readers' own errors: bad JSON is bad input; a missing file and YAML syntax are not.
  EXPECT_THROW(_load_config(write("yaml_in.json", "a: 1\n")), InvalidValue);
  EXPECT_THROW(_load_config(testing::TempDir() + "absent.yaml"), pt::FileSystemError);
  EXPECT_THROW(_load_config(write("broken.yaml", "a: [1\n")), pt::InvalidValue);
}

TEST(PolicyConvention, ExplicitNamedOrDeclared) {
  const Json physx_names = {{"physx_joint_names", {"a"}}};
  const Json both = {{"physx_joint_names", {"a"}}, {"mjrz_joint_names", {"a"}}};
  const Json isaac = {{"recipe", {{"source", "isaaclab_env"}}}};
  struct Case {
    Json cfg, onnx;
    std::string convention, expected;
  };
  // An explicit physx or mjrz wins over the file name. With "auto" or an empty value the file name
  // decides, in any letter case, then the joint name keys; mjrz is taken when both keys or neither
  // is present. An Isaac Lab recipe gives mjrz before the convention is even checked, so
  // "Nonsense" passes there.
  const Case cases[] = {
      {Json::object(), "nets/walker_mjrz.onnx", "physx", "physx"},
      {Json::object(), Json(), "mjrz", "mjrz"},
      {Json::object(), "nets/walker_PHYSX.onnx", "auto", "physx"},
      {Json::object(), "nets/PhysX_walker.onnx", "", "physx"},
      {Json::object(), "nets/mjrz_walker.onnx", "auto", "mjrz"},
      {physx_names, "policy.onnx", "auto", "physx"},
      {physx_names, Json(), "auto", "physx"},
      {both, "policy.onnx", "auto", "mjrz"},
      {Json::object(), "policy.onnx", "auto", "mjrz"},
      {isaac, "walker_physx.onnx", "Nonsense", "mjrz"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(policy_convention(c.cfg, c.onnx, c.convention), c.expected) << c.onnx;
  try {
    // The convention itself is case sensitive: "PhysX" is refused here although the same spelling
    // in a file name is understood.
    policy_convention(Json::object(), Json(), "PhysX");
    FAIL();
  } catch (const InvalidValue& e) {
    EXPECT_STREQ(e.what(), "unknown policy convention 'PhysX' (mjrz, physx or auto)");
  }
}

TEST(PerJointHelpers, ShortNamesAndExpansion) {
  EXPECT_EQ(_short("/World/robot/base/FL_hip_joint"), "FL_hip_joint");
  EXPECT_EQ(_short("FL_hip_joint"), "FL_hip_joint");
  // The short name is what follows the last slash, so a path that ends in a slash gives an empty
  // name.
  EXPECT_EQ(_short("a/b/"), "");
  EXPECT_EQ(_short(7), "7");
  using V = std::vector<std::optional<double>>;
  // A single value is repeated for every joint, and true counts as 1.0. In a list, null becomes an
  // empty optional, meaning no value for that joint, which is not the same as 0.
  EXPECT_EQ(_per_joint(1, 3, "kp"), V({1.0, 1.0, 1.0}));
  EXPECT_EQ(_per_joint(true, 2, "kp"), V({1.0, 1.0}));
  EXPECT_EQ(_per_joint(Json::parse("[1, null, 2]"), 3, "kp"), V({1.0, std::nullopt, 2.0}));
  try {
    _per_joint(Json::parse("[1, 2]"), 3, "kp");
    FAIL();
  } catch (const Inconsistent& e) {
    EXPECT_STREQ(e.what(), "kp has 2 values, expected 3");
  }
}

// Appends to an explicit array, because nested braces of string pairs would be read as an object
// with keys and values.
Json names(std::initializer_list<const char*> list) {
  Json out = Json::array();
  for (const char* n : list) out.push_back(n);
  return out;
}

TEST(PolicyLayout, NamesMatchExactlyThenByPrefix) {
  struct Case {
    Json cfg;
    std::string convention;
    std::vector<std::string> robot;
    Json names, map, missing, extra;
  };
  const Json none = Json::object();
  // Without joint names the first num_dofs robot joints are taken, and a surplus gets "<joint N>"
  // placeholders mapped to -1. A prefix counts only when one free robot joint has it: "hip" fits
  // both hip_joint and hip_motor and stays missing. Exact names are matched first, so with
  // hip_joint already taken "hip" gets hip_x, index 1.
  const Case cases[] = {
      {none,
       "mjrz",
       {"a", "b", "c"},
       names({"a", "b", "c"}),
       {0, 1, 2},
       Json::array(),
       Json::array()},
      {{{"num_dofs", 3}},
       "mjrz",
       {"a", "b", "c", "d", "e"},
       names({"a", "b", "c"}),
       {0, 1, 2},
       Json::array(),
       names({"d", "e"})},
      {{{"num_dofs", 7}},
       "mjrz",
       {"a", "b", "c", "d", "e"},
       names({"a", "b", "c", "d", "e", "<joint 5>", "<joint 6>"}),
       {0, 1, 2, 3, 4, -1, -1},
       names({"<joint 5>", "<joint 6>"}),
       Json::array()},
      {{{"physx_joint_names", {"/World/r/hip", "a/b/knee"}}},
       "physx",
       {"knee", "hip"},
       names({"hip", "knee"}),
       {1, 0},
       Json::array(),
       Json::array()},
      {{{"mjrz_joint_names", {"hip"}}},
       "mjrz",
       {"hip_joint", "knee"},
       names({"hip"}),
       {0},
       Json::array(),
       names({"knee"})},
      {{{"mjrz_joint_names", {"hip"}}},
       "mjrz",
       {"hip_joint", "hip_motor"},
       names({"hip"}),
       {-1},
       names({"hip"}),
       names({"hip_joint", "hip_motor"})},
      {{{"mjrz_joint_names", {"hip", "hip_joint"}}},
       "mjrz",
       {"hip_joint", "hip_x"},
       names({"hip", "hip_joint"}),
       {1, 0},
       Json::array(),
       Json::array()},
      // A repeated robot name: the later one is driven.
      {{{"mjrz_joint_names", {"a"}}},
       "mjrz",
       {"a", "a"},
       names({"a"}),
       {1},
       Json::array(),
       names({"a"})},
  };
  for (const Case& c : cases) {
    const Json lay = policy_layout(c.cfg, c.convention, c.robot);
    EXPECT_EQ(lay["names"], c.names) << c.cfg;
    EXPECT_EQ(lay["num_dofs"], c.names.size());
    EXPECT_EQ(lay["joint_map"], c.map) << c.cfg;
    EXPECT_EQ(lay["missing"], c.missing) << c.cfg;
    EXPECT_EQ(lay["extra"], c.extra) << c.cfg;
  }
  const Json lay = policy_layout(none, "mjrz", {"a"});
  std::vector<std::string> keys;
  for (const auto& [k, v] : lay.items()) keys.push_back(k);
  // The keys are compared in order, so adding or moving a layout field means changing this list
  // too.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"names", "num_dofs", "joint_map", "missing", "extra", "pose",
                                      "kp", "kd", "armature", "effort", "action_scale"}));
  EXPECT_EQ(lay["action_scale"], 1.0);
  // null means that the policy sets no gain for this joint, so it stays distinct from a gain of 0.
  EXPECT_EQ(lay["kp"], Json::parse("[null]"));
}

TEST(PolicyLayout, ValuesFollowTheirOwnOrderAndOverridesThePolicys) {
  // Policy order (physx) c, a, b; robot order a, b, c, d; mjrz order b, a.
  const Json cfg =
      Json::parse(R"({"physx_joint_names": ["c", "a", "b"], "mjrz_joint_names": ["b", "a"],
      "physx_joint_stiffness": 20, "physx_joint_pos": [0.3, 0.1, 0.2], "mjrz_joint_damping": [2, 1],
      "mjrz_joint_armature": 0.01, "action_scale": 0.5})");
  const std::vector<std::string> robot = {"a", "b", "c", "d"};
  Json lay = policy_layout(cfg, "physx", robot);
  // Results are in robot order. The pose [0.3, 0.1, 0.2] belongs to c, a, b and becomes 0.1, 0.2,
  // 0.3 for a, b, c; d is not driven and stays null.
  EXPECT_EQ(lay["pose"], Json::parse("[0.1, 0.2, 0.3, null]"));
  EXPECT_EQ(lay["kp"], Json::parse("[20.0, 20.0, 20.0, null]"));
  // Damping exists only under its mjrz key, so it is read in mjrz order b, a: b gets 2 and a gets
  // 1. c is not in that list and stays null, as it does for armature.
  EXPECT_EQ(lay["kd"], Json::parse("[1.0, 2.0, null, null]"));
  EXPECT_EQ(lay["armature"], Json::parse("[0.01, 0.01, null, null]"));
  EXPECT_EQ(lay["effort"], Json::parse("[null, null, null, null]"));
  EXPECT_EQ(lay["action_scale"], 0.5);
  // Damping from mjrz values in policy order when mjrz names the joints nowhere.
  Json unnamed = cfg;
  unnamed.erase("mjrz_joint_names");
  // Now the three values follow the policy order c, a, b, so c gets 3, a gets 1 and b gets 2.
  unnamed["mjrz_joint_damping"] = {3, 1, 2};
  EXPECT_EQ(policy_layout(unnamed, "physx", robot)["kd"], Json::parse("[1.0, 2.0, 3.0, null]"));

  const Json ov =
      Json::parse(R"({"stiffness": 100, "damping": [5, null, 6], "joint_pos": [0.9, 0.7, 0.8],
      "action_scale": 0.25, "effort": 9})");
  lay = policy_layout(cfg, "physx", robot, ov);
  EXPECT_EQ(lay["kp"], Json::parse("[100.0, 100.0, 100.0, null]"));
  // Override lists are in policy order as well: 5 goes to c, null to a and 6 to b. The null
  // replaces the file's 1.0 for a instead of falling back to it.
  EXPECT_EQ(lay["kd"], Json::parse("[null, 6.0, 5.0, null]"));
  EXPECT_EQ(lay["pose"], Json::parse("[0.7, 0.8, 0.9, null]"));
  // The effort of 9 given among the overrides has no influence on the layout.
  EXPECT_EQ(lay["effort"], Json::parse("[null, null, null, null]"));
  EXPECT_EQ(lay["action_scale"], 0.25);
  // An override only reaches the joints the policy drives.
  EXPECT_EQ(policy_layout(Json::parse(R"({"mjrz_joint_names": ["a", "x"]})"), "mjrz", robot,
                          {{"stiffness", 7}})["kp"],
            Json::parse("[7.0, null, null, null]"));
}

TEST(PolicyLayout, RefusalsAreWorded) {
  struct Case {
    Json cfg, overrides;
    std::string convention;
    const char* message;
  };
  const Json three = Json::parse(R"({"physx_joint_names": ["a", "b", "c"]})");
  const Case cases[] = {
      {{{"num_dofs", 2}},
       Json(),
       "physx",
       "physx checkpoint but the yaml has no physx_joint_names"},
      {Json::parse(R"({"physx_joint_names": ["a", "b", "c"], "num_dofs": 4})"), Json(), "physx",
       "physx_joint_names has 3 names, num_dofs 4"},
      {Json::parse(R"({"physx_joint_names": ["a", "b", "c"], "mjrz_joint_stiffness": [1, 2]})"),
       Json(), "physx", "mjrz_joint_stiffness has 2 values, expected 3"},
      {three, {{"joint_pos", {1, 2}}}, "physx", "joint_pos has 2 values, expected 3"},
  };
  for (const Case& c : cases) {
    try {
      policy_layout(c.cfg, c.convention, {"a", "b", "c"}, c.overrides);
      ADD_FAILURE() << c.message;
    } catch (const SceneError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_THROW(policy_layout(three, "physx", {"a"}, {{"stiffness", {1, 2}}}), Inconsistent);
  EXPECT_THROW(policy_layout({{"num_dofs", 2}}, "physx", {"a"}), InvalidValue);
}

TEST(PolicyObs, LayoutFollowsTheHeightScan) {
  // The default grid has 17 by 11 points.
  EXPECT_EQ(height_scan_size(), 187);
  // Both ends of a side are sampled: 1.0 / 0.5 + 1 = 3 points per side, 9 in all.
  EXPECT_EQ(height_scan_size({{"size", {1.0, 1.0}}, {"resolution", 0.5}}), 9);
  struct Case {
    Json cfg;
    const char* layout;
    long long size;
    std::optional<Json> settings;
  };
  // Only the size differs from the defaults, so this case also shows that a partial height_scan
  // keeps the remaining settings.
  Json small = HEIGHT_SCAN();
  small["size"] = {1.0, 1.0};
  // For 12 joints the plain layout has 12 + 3 * 12 = 48 values, and the default scan brings it to
  // 235. Only a num_observations of 235 selects the scan; 50 is ignored, and 235.7 is cut to 235.
  // The 1.0 by 1.0 scan has 11 by 11 points, so 48 + 121 = 169.
  const Case cases[] = {
      {Json::object(), "rirura_locomotion", 48, std::nullopt},
      {{{"num_observations", 50}}, "rirura_locomotion", 48, std::nullopt},
      {{{"num_observations", 235}}, "rirura_locomotion_heightscan", 235, HEIGHT_SCAN()},
      {{{"num_observations", 235.7}}, "rirura_locomotion_heightscan", 235, HEIGHT_SCAN()},
      {{{"height_scan", {{"size", {1.0, 1.0}}}}}, "rirura_locomotion_heightscan", 169, small},
      {{{"height_scan", true}}, "rirura_locomotion_heightscan", 235, HEIGHT_SCAN()},
  };
  for (const Case& c : cases) {
    const ObsSize got = policy_obs_size(c.cfg, 12);
    EXPECT_EQ(got.layout, c.layout) << c.cfg;
    EXPECT_EQ(got.size, c.size) << c.cfg;
    EXPECT_EQ(got.height_scan, c.settings) << c.cfg;
  }
  // A recipe that lists its own observations is refused rather than sized as one of the two
  // built-in layouts.
  EXPECT_THROW(policy_obs_size({{"recipe", {{"observations", {"x"}}}}}, 12), InvalidValue);
}

}  // namespace
}  // namespace yarvel::engine::scene
