// The MuJoCo solver's set-up services: version checks, per-world index tiling and the shifting
// of actuator transmission indices when builders are merged.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "rirura/sim/model_builder.h"
#include "rirura/sim/warnings.h"
#include "rirura/solvers/mujoco/custom_attributes.h"
#include "rirura/solvers/mujoco/package_versions.h"
#include "rirura/solvers/mujoco/solver_mujoco.h"
#include "rirura/test/builder_fixture.h"

namespace rirura {
namespace {

using mujoco::TrnType;

TEST(MuJoCoVersions, ReleaseAndOrdering) {
  // Parsing keeps the leading numeric components and stops at the first part that is not a plain
  // number, so pre-release and local suffixes vanish and a leading "v" leaves nothing.
  EXPECT_EQ(mujoco::release("3.3.1rc2"), (std::vector<int64_t>{3, 3, 1}));
  EXPECT_EQ(mujoco::release("10"), (std::vector<int64_t>{10}));
  EXPECT_EQ(mujoco::release("1.0.0.dev3+cu12"), (std::vector<int64_t>{1, 0, 0}));
  EXPECT_EQ(mujoco::release("3.3."), (std::vector<int64_t>{3, 3}));
  EXPECT_TRUE(mujoco::release("v3.3").empty());
  // The shorter list compares as if padded with zeros: 3.3 equals 3.3.0 but is below 3.3.1.
  EXPECT_FALSE(mujoco::version_lt({3, 3}, {3, 3, 0}));
  EXPECT_TRUE(mujoco::version_lt({3, 3}, {3, 3, 1}));
}

TEST(MuJoCoVersions, SpecifiersHoldOnlyAtLeastAndCompatibleClauses) {
  // A compatible clause sets a lower bound and fixes the components before its last one: ~=3.3.0
  // admits 3.3.5 but not 3.4.0, while ~=3.3 admits 3.9.1 but not 4.0. A lone ~=3 holds the major
  // number. Clauses with == or < are ignored, which is why 2.0 passes ==3.3.0 and 9.0 passes <3.4.
  // An installed version without a leading number, such as "dev", also passes.
  const struct {
    const char* installed;
    const char* specifier;
    bool satisfied;
  } cases[] = {
      {"3.3.0", ">=3.3", true},    {"3.2.9", ">=3.3.0", false},  {"3.3.5", "~=3.3.0", true},
      {"3.4.0", "~=3.3.0", false}, {"3.9.1", "~=3.3", true},     {"4.0", "~=3.3", false},
      {"3.9", "~=3", true},        {"4.0", "~=3", false},        {"2.9", "~=3", false},
      {"2.0", "==3.3.0", true},    {"9.0", "<3.4", true},        {"3.3.1rc1", ">=3.3.1", true},
      {"2.2.2", ">=3.3.0,<3.4", false}, {"dev", ">=3.3", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mujoco::version_satisfies(c.installed, c.specifier), c.satisfied)
        << c.installed << " against " << c.specifier;
  }
}

TEST(MuJoCoVersions, RequirementLinesNameTheirPackageExactly) {
  const std::vector<std::string> lines = mujoco::requirement_lines(
      "Name: rirura\n"
      "Requires-Dist: dirure-rezo[cuda]>=1.0\n"
      "Requires-Dist:   mujoco>= 3.3.0 , < 3.4 ; extra == 'sim'  \n"
      "Requires-Dist: mujoco>=9\n"
      "Requires-Dist: mujoco-extra>=2\n");
  // The Name line is dropped, leaving the four Requires-Dist entries in order.
  ASSERT_EQ(lines.size(), 4u);
  // The first entry for the package wins over the later >=9, spaces inside the specifier and the
  // marker after the semicolon are removed, and mujoco-extra is not taken for mujoco.
  EXPECT_EQ(mujoco::required_specifier("mujoco", lines), ">=3.3.0,<3.4");
  // The specifier has to follow the name directly: an extra in brackets or a space after the name
  // gives no result.
  EXPECT_EQ(mujoco::required_specifier("dirure-rezo", lines), std::nullopt);
  EXPECT_EQ(mujoco::required_specifier("mujoco", {"mujoco >=3.3"}), std::nullopt);
  EXPECT_EQ(mujoco::required_specifier("dirure-rezo", {"dirure-rezo>=1.0; extra == 'gpu'"}),
            ">=1.0");
}

TEST(MuJoCoVersions, OneMessageListsEveryMismatchInOrder) {
  const std::string metadata =
      "Requires-Dist: mujoco>=3.3.0\nRequires-Dist: dirure-rezo~=3.3.0\n";
  EXPECT_EQ(mujoco::version_mismatch_message(metadata,
                                             {{"mujoco", "3.2.7"}, {"dirure-rezo", "3.4.1"}}),
            "MuJoCo dependency version mismatch with Rirura's declared requirements: "
            "mujoco==3.2.7 (requires >=3.3.0); dirure-rezo==3.4.1 (requires ~=3.3.0). "
            "Reinstall Rirura dependencies, for example `uv pip install -e \".[examples]\"`.");
  // An empty installed version is skipped rather than reported, and so is a package with no
  // declared requirement, as the next check shows.
  EXPECT_EQ(mujoco::version_mismatch_message(metadata, {{"mujoco", "3.3.2"}, {"dirure-rezo", ""}}),
            std::nullopt);
  EXPECT_EQ(mujoco::version_mismatch_message("Name: rirura\n", {{"mujoco", "1.0"}}), std::nullopt);
}

TEST(MuJoCoVersions, TheLinkedMuJoCoIsWordedOnceAsOlderThanDeclared) {
  std::vector<std::string> said;
  set_warning_sink([&](WarningCategory, const std::string& m, int) { said.push_back(m); });
  EXPECT_EQ(SolverMuJoCo::import_mujoco(), "2.2.2");
  EXPECT_EQ(SolverMuJoCo::import_mujoco(), "2.2.2");
  // The sink refers to the local vector, so it is removed before the ASSERT below, which can leave
  // the test early and would otherwise leave a dangling reference behind.
  set_warning_sink(nullptr);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("mujoco==2.2.2 (requires >=3.3.0)"), std::string::npos) << said[0];
}

TEST(MuJoCoSetup, TileWorldMapping) {
  // World w adds 5w to each index that is not negative, so 2 becomes 2, 7 and 12. Negative entries
  // come out as -1 in each world, including the -7.
  const std::vector<int32_t> tmpl = {0, -1, 2, -7};
  EXPECT_EQ(SolverMuJoCo::_tile_world_mapping(tmpl, 3, 5),
            (std::vector<int32_t>{0, -1, 2, -1, 5, -1, 7, -1, 10, -1, 12, -1}));
  EXPECT_TRUE(SolverMuJoCo::_tile_world_mapping({}, 4, 5).empty());
  EXPECT_TRUE(SolverMuJoCo::_tile_world_mapping(tmpl, 0, 5).empty());
}

// A chain of `links` hinged bodies, one sphere each, with the MuJoCo attributes declared.
ModelBuilder chain(int links) {
  // Each link adds one body, one joint with one DOF and one shape, so a chain of n links shifts
  // whatever is merged behind it by n in all of these counts.
  ModelBuilder b;
  SolverMuJoCo::register_custom_attributes(b);
  // Parent -1 hangs the first hinge from the world; later links hang from the body before them.
  int parent = -1;
  for (int i = 0; i < links; ++i) {
    const int body = test::add_body(b, test::at(0, 0, float(i)), 1.0f, test::diagonal(1, 1, 1));
    test::add_joint(b, JointType::REVOLUTE, parent, body);
    test::add_shape(b, GeoType::SPHERE, body, rz::vec3f(0.1f, 0, 0));
    parent = body;
  }
  return b;
}

AttributeValue pair(int a, int b) { return AttributeValue::components({double(a), double(b)}); }
AttributeValue code(TrnType t) { return AttributeValue::number(double(int32_t(t)), true); }

TEST(MuJoCoSetup, MergedActuatorsKeepTheirTransmissionTargets) {
  ModelBuilder robot = chain(2);
  const struct {
    TrnType type;
    AttributeValue trnid;
    std::vector<double> expected;  // after merging behind a three-link chain and one tendon row
  } rows[] = {
      {TrnType::JOINT, pair(1, 7), {4, 7}},          // DOFs shift; the second index never
      {TrnType::JOINT_IN_PARENT, pair(0, -1), {3, -1}},
      {TrnType::SITE, pair(1, 0), {4, 3}},           // both are shapes
      {TrnType::SLIDERCRANK, pair(0, -1), {3, -1}},  // an unused index stays -1
      {TrnType::BODY, pair(1, -1), {4, -1}},
      {TrnType::TENDON, pair(0, -1), {1, -1}},
      {TrnType::UNDEFINED, pair(2, 2), {2, 2}},
  };
  for (const auto& r : rows) {
    robot.add_custom_values(
        {{"mujoco:actuator_trntype", code(r.type)}, {"mujoco:actuator_trnid", r.trnid}});
  }
  // The three links and the tendon row must be in place before the merge, because the offsets are
  // what the scene already holds: 3 for DOFs, shapes and bodies, 1 for tendons. A joint target of
  // 1 thus becomes 4, and tendon 0 becomes 1.
  ModelBuilder scene = chain(3);
  scene.add_custom_values({{"mujoco:tendon_type", AttributeValue::number(0, true)}});
  scene.add_builder(robot);
  const CustomAttribute& trnid = scene.custom_attribute("mujoco:actuator_trnid");
  // The scene has no actuators of its own, so merged row i is the robot's row i.
  ASSERT_EQ(trnid.dense_values.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(trnid.dense_values[i].flatten(), rows[i].expected) << "row " << i;
  }
}

TEST(MuJoCoSetup, TrnidRemapEdgeCases) {
  ModelBuilder source = chain(1);
  source.add_custom_values({{"mujoco:actuator_trntype", code(TrnType::SITE)}});
  ReferenceContext context;
  context.builder = &source;
  // The three offsets differ, so a shift taken from the wrong kind of entity changes the result.
  context.entity_offsets = {{"joint_dof", 10}, {"shape", 5}, {"body", 3}};
  context.row_indices = {1, 0};  // row 1 has no type: the default (JOINT)
  // The first value belongs to source row 1 and shifts as a joint, 3 + 10 = 13, while its -1
  // stays. The second belongs to row 0 but holds no value, and stays that way.
  const std::vector<AttributeValue> out = mujoco::remap_actuator_trnid(
      {pair(3, -1), AttributeValue::none()}, context);
  EXPECT_EQ(out[0].flatten(), (std::vector<double>{13, -1}));
  EXPECT_TRUE(out[1].is_none());
  // The value now maps to row 0, a site, so both indices shift by the shape offset: 2 + 5 = 7 and
  // 4 + 5 = 9.
  context.row_indices = {0};
  EXPECT_EQ(mujoco::remap_actuator_trnid({pair(2, 4)}, context)[0].flatten(),
            (std::vector<double>{7, 9}));
  // A source without the MuJoCo attributes leaves the values alone.
  ModelBuilder plain;
  // The offsets remain in the context, so the unchanged result comes from the source builder
  // alone.
  context.builder = &plain;
  EXPECT_EQ(mujoco::remap_actuator_trnid({pair(3, -1)}, context)[0].flatten(),
            (std::vector<double>{3, -1}));
}

}  // namespace
}  // namespace rirura
