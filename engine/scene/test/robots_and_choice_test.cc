// Robot entries, body names, attach targets and the solver choice.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "scene/errors.h"
#include "scene/robot_entries.h"
#include "scene/solver_choice.h"

namespace yarvel::engine::scene {
namespace {

TEST(RobotEntries, BothFormsAndCopies) {
  struct Case {
    const char* spec;
    const char* entries;
  };
  // A "robots" list wins even when it is empty, and only null or a missing key falls back to the
  // single robot. There an empty name becomes "robot", a missing state becomes null, and an empty
  // robot record gives no entry.
  const std::vector<Case> cases = {
      {R"({"robots": [], "robot": {"usd": "a"}})", "[]"},
      {R"({"robots": null, "robot": {"usd": "a"}, "robot_name": ""})",
       R"([{"name": "robot", "robot": {"usd": "a"}, "state": null}])"},
      {R"({"robot": {}})", "[]"},
      {R"({"robot": {"usd": "a"}, "robot_name": "arm", "robot_state": 3})",
       R"([{"name": "arm", "robot": {"usd": "a"}, "state": 3}])"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(_robot_entries(Json::parse(c.spec)), Json::parse(c.entries)) << c.spec;
  const Json spec = Json::parse(R"({"robots": [{"name": "a"}]})");
  Json entries = _robot_entries(spec);
  // The entries are deep copies, so a caller may edit them without changing the scene spec.
  entries[0]["name"] = "b";
  EXPECT_EQ(spec["robots"][0]["name"], "a");
  EXPECT_THROW(_robot_entries(Json::parse(R"({"robots": [3]})")), WrongType);
}

TEST(RobotEntries, ExpandImported) {
  // Counts the lookups, to show that entries with nothing to expand never reach the library.
  int calls = 0;
  const RobotSpecLookup lookup = [&](const Json& folder) {
    ++calls;
    return Json{{"imported_meta", {{"joints", 2}}}, {"imported_folder", folder}, {"policy", {{"config", "p.yaml"}}}};
  };
  // An empty folder name means the entry is not imported, and an entry that already has its
  // metadata is not expanded again. Both come back unchanged.
  const Json plain = Json::parse(R"({"imported": ""})");
  EXPECT_EQ(_expand_imported(plain, lookup), plain);
  const Json done = Json::parse(R"({"imported": "/lib/r", "imported_meta": {}})");
  EXPECT_EQ(_expand_imported(done, lookup), done);
  EXPECT_EQ(calls, 0);
  // A null policy counts as unset and is filled from the library, while the entry's own name is
  // kept. The "imported" key is dropped.
  const Json out = _expand_imported(Json::parse(R"({"imported": "/lib/r", "policy": null, "name": "Rex"})"), lookup);
  EXPECT_EQ(out["policy"]["config"], "p.yaml");
  EXPECT_EQ(out["name"], "Rex");
  EXPECT_FALSE(out.contains("imported"));
}

// Links are added in order, so the position of a label in the list is also its body index.
rirura::ModelBuilder labelled(const std::vector<std::string>& labels) {
  rirura::ModelBuilder b;
  for (const auto& l : labels) {
    rirura::ModelBuilder::LinkOptions o;
    o.label = l;
    b.add_link(o);
  }
  return b;
}

TEST(BodyNames, LastComponentAndFallbacks) {
  rirura::ModelBuilder b = labelled({"/World/arm/link0", "hand", "/World/arm/tool"});
  // The range runs past the three bodies that exist, and the missing ones are named by index. The
  // end is exclusive, and an empty or reversed range gives no names.
  EXPECT_EQ(_body_names(b, 2, 5), (std::vector<std::string>{"tool", "body3", "body4"}));
  EXPECT_EQ(_body_names(b, 0, 2), (std::vector<std::string>{"link0", "hand"}));
  EXPECT_TRUE(_body_names(b, 4, 4).empty());
  EXPECT_TRUE(_body_names(b, 5, 4).empty());
}

TEST(AttachTarget, LinksOffsetsAndRefusals) {
  // "hand_base" comes before "hand" on purpose: a search that took the first partial match would
  // return body 1 instead of 2.
  rirura::ModelBuilder b = labelled({"/a/base", "/a/hand_base", "/a/hand", "/a/link7", "/a/tool_flange"});
  const Json placed = Json::parse(R"([{"name": "arm", "ranges": {"bodies": [0, 5]}}])");
  struct Case {
    const char* att;
    int body;
    const char* link;
  };
  // A link name is trimmed and compared without case. An exact match comes first, then a partial
  // one, so "flange" finds tool_flange. A blank or missing name means the robot's first body,
  // empty offset and angle lists are accepted, and the robot index may be a string with spaces
  // around it.
  const std::vector<Case> cases = {{"{}", 0, "base"},
                                   {R"({"link": " Hand "})", 2, "hand"},
                                   {R"({"link": "flange"})", 4, "tool_flange"},
                                   {R"({"link": "  "})", 0, "base"},
                                   {R"({"link": "hand", "offset": [], "rpy_deg": []})", 2, "hand"},
                                   {R"({"to": " 0 "})", 0, "base"}};
  for (const Case& c : cases) {
    const AttachTarget t = _attach_target(b, placed, Json::parse(c.att));
    EXPECT_EQ(t.body, c.body) << c.att;
    EXPECT_EQ(t.link, c.link) << c.att;
    EXPECT_EQ(t.to, 0);
  }
  const AttachTarget turned = _attach_target(b, placed, Json::parse(R"({"offset": [0, 0, 0.1], "rpy_deg": [0, 0, 90]})"));
  // A quarter turn about Z has z = w = sin(45°), about 0.7071, in the quaternion.
  EXPECT_NEAR(turned.xform.q.z, std::sqrt(0.5), 1e-6);
  EXPECT_NEAR(turned.xform.q.w, std::sqrt(0.5), 1e-6);
  EXPECT_NEAR(turned.xform.p[2], 0.1, 1e-7);
  // (90, 0, 90): X first, then Z.
  const AttachTarget both = _attach_target(b, placed, Json::parse(R"({"rpy_deg": [90, 0, 90]})"));
  // Z applied after X is the product qz * qx, which has all four parts at +0.5. The opposite order
  // would give y = -0.5, so the sign of y is what fixes the order.
  EXPECT_NEAR(both.xform.q.x, 0.5, 1e-6);
  EXPECT_NEAR(both.xform.q.y, 0.5, 1e-6);
  EXPECT_NEAR(both.xform.q.z, 0.5, 1e-6);
  EXPECT_NEAR(both.xform.q.w, 0.5, 1e-6);

  struct Refusal {
    const char* att;
    const char* message;
  };
  // Only robot 0 is placed, so 1 is too late, and -1 does not count from the end as it would in
  // Python. The last message quotes the link name untrimmed, as the user typed it, and lists the
  // links in body order.
  for (const Refusal& r : {Refusal{R"({"to": 1})", "attach: robot 1 is not in the scene yet (attach to an earlier robot)"},
                           Refusal{R"({"to": -1})", "attach: robot -1 is not in the scene yet (attach to an earlier robot)"},
                           Refusal{R"({"to": "1.5"})", "invalid literal for int() with base 10: '1.5'"},
                           Refusal{R"({"link": " Gripper"})",
                                   "attach: arm has no link ' Gripper' (links: base, hand_base, hand, link7, tool_flange)"}}) {
    try {
      _attach_target(b, placed, Json::parse(r.att));
      // ADD_FAILURE lets the loop go on to the remaining refusals, where FAIL would leave the
      // test.
      ADD_FAILURE() << r.att;
    } catch (const InvalidValue& e) {
      EXPECT_EQ(std::string(e.what()), r.message);
    }
  }
}

// The applied PhysicsRigidBodyAPI schema is what makes the box a body. The static scene below
// differs in that alone.
const char* const kRigidScene = R"(
def Xform "World"
{
    def Cube "Box" (
        prepend apiSchemas = ["PhysicsRigidBodyAPI"]
    )
    {
    }
}
)";
const char* const kStaticScene = R"(
def Xform "World"
{
    def Cube "Box"
    {
    }
}
)";

std::string write_usda(const std::string& name, const std::string& body) {
  // The file name is fixed, so a later run overwrites the file instead of leaving another one
  // behind.
  const auto path = std::filesystem::temp_directory_path() / ("scene_choice_" + name + ".usda");
  // The stream is a temporary that closes at the end of this statement, so the text is on disk
  // before the path is returned.
  std::ofstream(path) << "#usda 1.0\n" << body;
  return path.string();
}

TEST(SolverChoice, Table) {
  const std::string bodies = write_usda("bodies", kRigidScene);
  const std::string empty = write_usda("empty", kStaticScene);
  const std::string config = (std::filesystem::temp_directory_path() / "scene_choice_policy.json").string();
  // This file hints at Featherstone, which lets the cases below show what outranks a policy file's
  // hint.
  std::ofstream(config) << R"({"solver_hint": "featherstone", "num_dofs": 12})";
  const std::string hinted = (std::filesystem::temp_directory_path() / "scene_choice_mujoco.json").string();
  std::ofstream(hinted) << R"({"solver_hint": "mujoco"})";
  struct Case {
    std::string spec;
    bool mujoco_loads;
    Json expected;
  };
  const auto robot = [](const std::string& record) {
    return std::string(R"({"robots": [{"robot": )") + record + "}]}";
  };
  // An explicit solver, even null, is returned as it stands, whether or not MuJoCo loads.
  // Otherwise articulated or imported robots, objects and scenes with bodies choose MuJoCo, and
  // the second articulated case falls back to Featherstone because MuJoCo does not load. A
  // playground counts only when the scene names no file. A robot's own hint beats its policy
  // file's, is matched with case, and a missing file gives no hint.
  const std::vector<Case> cases = {
      {R"({"solver": "featherstone", "objects": [{}]})", true, "featherstone"},
      {R"({"solver": "mujoco"})", false, "mujoco"},
      {R"({"solver": null})", true, nullptr},
      {R"({})", true, "featherstone"},
      {robot(R"({"articulated": true})"), true, "mujoco"},
      {robot(R"({"articulated": true})"), false, "featherstone"},
      {robot(R"({"imported_meta": {}})"), true, "mujoco"},
      {robot(R"({"imported": ""})"), true, "featherstone"},
      {R"({"playground": true, "scene": {}})", true, "mujoco"},
      {R"({"playground": true, "scene": {"usd": ")" + empty + R"("}})", true, "featherstone"},
      {R"({"scene": {"usd": ")" + bodies + R"("}})", true, "mujoco"},
      {R"({"scene": {"usd": "/no/such/scene.usda"}})", true, "featherstone"},
      {R"({"objects": []})", true, "featherstone"},
      {R"({"objects": [{"usd": "a"}]})", true, "mujoco"},
      {robot(R"({"solver_hint": "mujoco", "policy": {"config": ")" + config + R"("}})"), true, "mujoco"},
      {robot(R"({"solver_hint": "MuJoCo"})"), true, "featherstone"},
      {robot(R"({"policy_yaml": ")" + hinted + R"("})"), true, "mujoco"},
      {robot(R"({"policy_yaml": "/missing/policy.yaml"})"), true, "featherstone"},
  };
  for (const Case& c : cases) {
    // Each case starts from fresh default services and replaces only the MuJoCo check, so the
    // scene and policy files are really read.
    SolverServices s = default_solver_services();
    int asked = 0;
    s.mujoco_available = [&] { ++asked; return c.mujoco_loads; };
    EXPECT_EQ(choose_solver(Json::parse(c.spec), s), c.expected) << c.spec;
  }
  // A height scan observed by a policy needs MuJoCo.
  SolverServices scan = default_solver_services();
  // 12 is the num_dofs of the config file, so this answers true only if that number was read and
  // passed on. The same file hints at Featherstone, which the height scan overrules.
  scan.observes_height_scan = [](const Json&, long long n) { return n == 12; };
  EXPECT_EQ(choose_solver(Json::parse(robot(R"({"policy_yaml": ")" + config + R"("})")), scan), "mujoco");
}

TEST(SceneHasBodies, CachedBySignature) {
  const std::string path = write_usda("cache", kRigidScene);
  // The cache outlives a single call, so an entry left for this path has to go first.
  _SCENE_BODIES().erase(path);
  EXPECT_TRUE(_scene_has_bodies(path));
  // The same signature answers from the cache, whatever the file says.
  _SCENE_BODIES()[path].second = false;
  // The file still has a body, so false can only have come from the altered cache entry.
  EXPECT_FALSE(_scene_has_bodies(path));
  std::ofstream(path) << "#usda 1.0\n" << kStaticScene << "\n\n";
  // The time is moved by 5 s so that the signature changes even where the file system's clock is
  // too coarse to tell two quick writes apart.
  std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::seconds(5));
  _SCENE_BODIES()[path].second = true;
  // The entry was set to true, the wrong answer for the new text, so false shows that a changed
  // signature makes the file be read again.
  EXPECT_FALSE(_scene_has_bodies(path));
  EXPECT_FALSE(_scene_has_bodies("/no/such/file.usda"));
  // A missing file leaves no entry, so it will be read once it appears.
  EXPECT_FALSE(_SCENE_BODIES().count("/no/such/file.usda"));
}

}  // namespace
}  // namespace yarvel::engine::scene
