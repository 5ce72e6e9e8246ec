// Checked opening of USD uploads, content checks, statistics and classification.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "import/errors.h"
#include "import/usd_checks.h"

namespace fs = std::filesystem;
namespace im = yarvel::engine::import;

namespace {

// Gives each test a scratch folder whose name joins the process id and the test's name, so tests
// running at once in separate processes don't touch each other's files. For FileCheckRefusals in
// process 41 it is yarvel_usd_checks_41_FileCheckRefusals under the temporary folder.
class UsdChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("yarvel_usd_checks_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that ended before TearDown can leave a folder behind, and process ids are reused, so
    // old contents go first.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Replaces a file of the same name and returns its full path. Parent folders are not created: a
  // name such as "upload/robot.usda" needs its folder made beforehand.
  std::string write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return (dir_ / name).string();
  }
  // Folds the outcome of a check into one string, "[kind] message" for a refusal and "" when
  // nothing was thrown, so a single comparison covers both. Exceptions of other types pass through
  // and fail the test.
  static std::string refusal(const std::function<void()>& f) {
    try {
      f();
    } catch (const im::RobotImportError& e) {
      return "[" + e.kind() + "] " + e.message();
    }
    return "";
  }
  fs::path dir_;
};

}  // namespace

TEST_F(UsdChecks, FileCheckRefusals) {
  // The parent folder is absent too; the message still names just the file, not its path.
  const std::string missing = (dir_ / "gone/robot.usd").string();
  EXPECT_EQ(refusal([&] { im::check_usd_file(missing, true); }),
            "[missing_files] robot.usd doesn't exist or can't be read");
  // The path exists and ends in .usd, but it is a directory, which gets a refusal of its own,
  // distinct from a missing file.
  fs::create_directories(dir_ / "folder.usd");
  EXPECT_EQ(refusal([&] { im::check_usd_file((dir_ / "folder.usd").string(), true); }),
            "[unsupported_format] folder.usd is not a file");
  EXPECT_EQ(refusal([&] { im::check_usd_file(write("empty.usda", ""), true); }),
            "[unsupported_format] empty.usda is empty");
  const std::string big = write("big.usd", "x");
  // Resizing sets the length without building the content in memory. 500 * 1024 * 1024 is
  // 524288000, so this is one byte over the limit, while the message still shows a rounded 500 MB.
  fs::resize_file(big, 524288001);
  EXPECT_EQ(refusal([&] { im::check_usd_file(big, false); }),
            "[unsupported_format] big.usd is 500 MB; Yarvel opens USD files up to 500 MB on the phone");
  // The size limit holds only when the second argument is false; with true the same file passes
  // and its size in bytes is returned.
  EXPECT_EQ(im::check_usd_file(big, true), 524288001);
  // The limit is inclusive: exactly 524288000 bytes is accepted.
  fs::resize_file(big, 524288000);
  EXPECT_EQ(im::check_usd_file(big, false), 524288000);
  const std::string text = write("notes.usd", "just some words\n");
  const std::string message = refusal([&] { im::open_usd_checked(text, true); });
  // The text after "(OpenUSD: " comes from the library and may vary, so only the prefix and the
  // closing parenthesis are compared. rfind with position 0 returns 0 just when the message starts
  // with the prefix.
  EXPECT_EQ(message.rfind("[unsupported_format] notes.usd isn't a USD file Yarvel can read: it may be "
                          "damaged or another format saved with a .usd name. Check it in Isaac Sim or "
                          "usdview, or tap Fix with AI. (OpenUSD: ",
                          0),
            0u)
      << message;
  EXPECT_EQ(message.back(), ')');
}

TEST_F(UsdChecks, DefaultPrimAndContent) {
  // No defaultPrim is set and an empty Scope comes first, yet opening must settle on /Robot, the
  // one top-level prim that holds geometry.
  const std::string one = write("one.usda", R"(#usda 1.0
def Scope "Looks"
{
}
def Xform "Robot"
{
    def Mesh "body"
    {
    }
}
)");
  EXPECT_EQ(im::open_usd_checked(one, true)->get_default_prim().get_path().str(), "/Robot");
  // Two defined roots hold shapes, so neither may be picked. The "over" also contains a Cube but
  // is not a defined object, so the message must count 2 and list only A and B.
  const std::string two = write("two.usda", R"(#usda 1.0
def Xform "A"
{
    def Cube "c"
    {
    }
}
def Xform "B"
{
    def Sphere "s"
    {
    }
}
over "C"
{
    def Cube "c"
    {
    }
}
)");
  auto stage = im::open_usd_checked(two, true);
  // An undecided root doesn't stop the file from opening; the stage simply has no valid default
  // prim, and check_content turns that into the refusal.
  EXPECT_FALSE(stage->get_default_prim().is_valid());
  EXPECT_EQ(refusal([&] { im::check_content(two, *stage, true); }),
            "[ambiguous_root] two.usda holds 2 separate top-level objects (A, B) and doesn't say which "
            "one is the asset (it has no default prim). Put them under one parent prim, or set the "
            "file's defaultPrim, or tap Fix with AI to do that on a copy.");
  // The default prim is valid here, so the root check passes and the lack of any mesh or shape is
  // what must be refused.
  const std::string looks = write("looks.usda", R"(#usda 1.0
(
    defaultPrim = "Robot"
)
def Xform "Robot"
{
    def Scope "Materials"
    {
    }
}
)");
  stage = im::open_usd_checked(looks, true);
  EXPECT_EQ(refusal([&] { im::check_content(looks, *stage, true); }),
            "[unsupported_format] looks.usda has no geometry (no meshes or shapes): it is probably one "
            "layer (sensors, materials, physics settings) of a larger asset. Upload the whole folder "
            "and pick its main USD.");
  // There is a mesh, but the default prim itself is only an override with nothing defining it.
  // That must be reported as missing files rather than as missing geometry.
  const std::string overs = write("over.usda", R"(#usda 1.0
(
    defaultPrim = "Robot"
)
over "Robot"
{
    def Mesh "m"
    {
    }
}
)");
  stage = im::open_usd_checked(overs, true);
  EXPECT_EQ(refusal([&] { im::check_content(overs, *stage, true); }).rfind("[missing_files] over.usda only adds settings", 0), 0u);
}

TEST_F(UsdChecks, NestingLimit) {
  std::string text = "#usda 1.0\n";
  // Builds p0 to p128, each inside the one before: 129 levels, one more than the 128 allowed.
  for (int i = 0; i < 129; ++i) text += "def Xform \"p" + std::to_string(i) + "\"\n{\n";
  for (int i = 0; i < 129; ++i) text += "}\n";
  const std::string deep = write("deep.usda", text);
  // Opening accepts the depth; the refusal comes from the walk over the prims.
  auto stage = im::open_usd_checked(deep, true);
  EXPECT_EQ(refusal([&] { im::prims(*stage, usd::Prim(), true); }),
            "[unsupported_format] prims are nested more than 128 levels deep, too deep to simulate");
}

TEST_F(UsdChecks, DrivenJointsStatsAndClassification) {
  // Each prim settles one counting rule: j1 is driven twice over, by a drive and an actuator, j2
  // by the actuator alone, j3 has a drive but is disabled, and the actuator also targets a fixed
  // joint. Colliders sit on a body, below a body and outside any body.
  const std::string robot = write("robot.usda", R"(#usda 1.0
(
    defaultPrim = "Robot"
    upAxis = "Z"
    metersPerUnit = 1
)
def Xform "Robot" (
    prepend apiSchemas = ["PhysicsArticulationRootAPI"]
)
{
    def Cube "base" (
        prepend apiSchemas = ["PhysicsRigidBodyAPI", "PhysicsCollisionAPI"]
    )
    {
        double size = 1
    }
    def Cube "link" (
        prepend apiSchemas = ["PhysicsRigidBodyAPI"]
    )
    {
        double size = 1
        def Cube "collision" (
            prepend apiSchemas = ["PhysicsCollisionAPI"]
        )
        {
            double size = 1
        }
    }
    def PhysicsRevoluteJoint "j1" (
        prepend apiSchemas = ["PhysicsDriveAPI:angular"]
    )
    {
    }
    def PhysicsPrismaticJoint "j2"
    {
    }
    def PhysicsRevoluteJoint "j3" (
        prepend apiSchemas = ["PhysicsDriveAPI:angular"]
    )
    {
        bool physics:jointEnabled = 0
    }
    def PhysicsFixedJoint "fixed"
    {
    }
    def MjcActuator "act"
    {
        rel mjc:target = [</Robot/j2>, </Robot/fixed>, </Robot/j1>]
    }
    def Cube "floor" (
        prepend apiSchemas = ["PhysicsCollisionAPI"]
    )
    {
        double size = 1
    }
}
)");
  auto stage = im::open_usd_checked(robot, true);
  const im::Json s = im::stats(*stage, true);
  EXPECT_EQ(s["articulations"], 1);
  // All four joints count here, the disabled and the fixed one included; the next figure drops
  // just the fixed joint, leaving j1, j2 and j3.
  EXPECT_EQ(s["joints"], 4);
  EXPECT_EQ(s["one_dof_joints"], 3);
  // These are j1, counted once despite its two drives, and j2. The disabled j3 doesn't count, nor
  // does the fixed joint, which has no axis to drive.
  EXPECT_EQ(s["driven_joints"], 2);
  EXPECT_EQ(s["rigid_bodies"], 2);
  EXPECT_EQ(s["colliders"], 3);
  // Only "floor" is static: "base" is a rigid body itself, and "collision" belongs to its parent
  // body "link".
  EXPECT_EQ(s["static_colliders"], 1);
  // The 3 in the reason is the one-axis joint count, not the total of 4.
  EXPECT_EQ(im::classify(s), std::make_pair(std::string("robot"), std::string("articulated, 3 joints")));
  struct Case {
    im::Json stats;
    std::string kind, reason;
  };
  // Starts from zero for each figure and replaces only those named, so every case shows just what
  // decides it.
  auto st = [](im::Json overrides) {
    im::Json base = {{"articulations", 0}, {"one_dof_joints", 0}, {"driven_joints", 0},
                     {"static_colliders", 0}, {"static_span", 0.0}, {"span", 0.0},
                     {"rigid_bodies", 0}, {"joints", 0}};
    for (auto it = overrides.begin(); it != overrides.end(); ++it) base[it.key()] = *it;
    return base;
  };
  // The cases sit close to the deciding values. One articulation with a single one-axis joint
  // stays an asset. A static span of 3.04 m makes a scene by itself, while 2.96 m doesn't,
  // although it would also print as 3.0, and the overall span of 4.0 m decides instead. A static
  // span of 5.0 without static colliders counts for nothing, and a span of 3.99 is still an asset.
  const std::vector<Case> cases = {
      {st({{"articulations", 1}, {"one_dof_joints", 1}, {"span", 0.4}, {"rigid_bodies", 2}, {"joints", 1}}),
       "asset", "2 rigid bodies, 1 joints"},
      {st({{"driven_joints", 4}}), "robot", "4 driven joints"},
      {st({{"static_colliders", 2}, {"static_span", 3.04}, {"span", 9.0}}), "scene", "static colliders over 3.0 m"},
      {st({{"static_colliders", 2}, {"static_span", 2.96}, {"span", 4.0}}), "scene", "4.0 m wide"},
      {st({{"static_span", 5.0}, {"span", 1.0}, {"rigid_bodies", 1}}), "asset", "1 rigid body"},
      {st({{"span", 3.99}}), "asset", "no physics in the file: one rigid body with convex colliders"},
  };
  // Prints the figures on failure, since the loop gives no other clue to which case broke.
  for (const auto& c : cases) EXPECT_EQ(im::classify(c.stats), std::make_pair(c.kind, c.reason)) << c.stats;
}

TEST_F(UsdChecks, SamplesClassify) {
  const fs::path data = fs::path(YARVEL_TESTDATA_DIR) / "usd";
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"physics/usdPhysicsBoxOnBox.usda", "scene", "static colliders over 15.0 m"},
      {"physics/usdPhysicsSpheresWithMaterial.usda", "scene", "static colliders over 15.0 m"},
      {"physics/usdPhysicsJoints.usda", "asset", "1 rigid body, 1 joints"},
      {"physics/usdPhysicsDistanceJoint.usda", "asset", "1 rigid body"},
      {"usdz/clean.usdz", "asset", "no physics in the file: one rigid body with convex colliders"},
      {"composition/purpose.usda", "asset", "no physics in the file: one rigid body with convex colliders"},
  };
  // Runs real files through opening, statistics and classification together, so a change in
  // measured spans or body counts shows up here even when the hand-written cases above still pass.
  for (const auto& [file, kind, reason] : cases) {
    auto stage = im::open_usd_checked((data / file).string(), true);
    EXPECT_EQ(im::classify(im::stats(*stage, true)), std::make_pair(kind, reason)) << file;
  }
}

TEST_F(UsdChecks, LayerReferenceLeavingTheUpload) {
  // Lies in the test's folder but beside "upload", so a reference to it resolves and composes, yet
  // leaves the uploaded folder.
  write("outside.usda", "#usda 1.0\ndef Xform \"Part\"\n{\n    def Cube \"c\"\n    {\n    }\n}\n");
  fs::create_directories(dir_ / "upload");
  // Holds two problems, a reference that leaves the upload and a texture that doesn't exist. The
  // refusal for the reference must win.
  const std::string main = write("upload/robot.usda", R"(#usda 1.0
(
    defaultPrim = "Robot"
)
def Xform "Robot" (
    references = @../outside.usda@</Part>
)
{
    def Mesh "tex"
    {
        asset info:texture = @textures/gone.png@
    }
}
)");
  auto stage = im::open_usd_checked(main, true);
  // The message carries the resolved path, so the expected one is made canonical too: the
  // temporary folder may itself be reached through a symbolic link.
  EXPECT_EQ(refusal([&] { im::check_files((dir_ / "upload").string(), "robot.usda", *stage, true); }),
            "[unsupported_format] robot.usda references files outside the upload (" +
                fs::weakly_canonical(dir_ / "outside.usda").string() +
                "). Upload a folder or .usdz with relative references only.");
  // With the same layer copied into the folder, the reference stays inside the upload and must be
  // accepted.
  fs::copy_file(dir_ / "outside.usda", dir_ / "upload/outside.usda");
  const std::string inside = write("upload/inside.usda", R"(#usda 1.0
def Xform "Robot" (
    references = @outside.usda@</Part>
)
{
}
)");
  stage = im::open_usd_checked(inside, true);
  const auto [textures, others] = im::check_files((dir_ / "upload").string(), "inside.usda", *stage, true);
  // robot.usda with its absent texture still lies in the folder, but the stage opened from
  // inside.usda doesn't use it, so nothing may be listed.
  EXPECT_TRUE(textures.empty());
  EXPECT_TRUE(others.empty());
}
