// USD stage steps of asset preparation on small stages written for each case: missing arcs,
// roots and bounds, mimic chains, collision wrappers, physics variants, the joint-graph repairs,
// catalogue assets and convex decomposition capping. Every edit must land in the session layer
// and leave the file on disk as it was.

#include <gtest/gtest.h>

#include "robots/calibration.h"
#include "assets/errors.h"
#include "assets/hulls.h"
#include "assets/robot_metadata.h"
#include "assets/stage_preparation.h"
#include "assets/stage_queries.h"
#include "test_support.h"
#include "usd/stage.h"

namespace {

using namespace yarvel::engine::assets;
using assets_test::read_file;
using assets_test::ScratchDir;

// Stages that start with this have /World as their default prim, which is where the stage
// functions look for the robot or prop.
const char* kHeader = "#usda 1.0\n(\n    defaultPrim = \"World\"\n)\n";

// A stage opened from a file, with the file's bytes kept to compare after the edits.
struct OpenedStage {
  // Members are initialised in this order: the file is written, its bytes are read, and then the
  // stage is opened. The bytes must come first to be a true reference for the comparison.
  std::string path, bytes;
  usd::Stage::Ptr stage;
  OpenedStage(const ScratchDir& dir, const std::string& name, const std::string& text)
      : path(dir.file(name, text)), bytes(read_file(path)), stage(usd::Stage::open(path)) {}
  // Runs at the end of each test that holds an OpenedStage, so those tests check the file on disk
  // without saying so. A non-fatal EXPECT is required, because a fatal assertion cannot be used in
  // a destructor.
  ~OpenedStage() { EXPECT_EQ(read_file(path), bytes) << path << " was written"; }
  usd::Prim prim(const std::string& p) const { return stage->get_prim_at_path(p); }
};

TEST(MissingArcs, AreDroppedAndReportedOnce) {
  ScratchDir dir("arcs");
  dir.file("present.usda", "#usda 1.0\n");
  dir.file("looks.MDL", "");
  // The layer holds one arc of each kind: a sublayer, prepended and appended references, an
  // internal reference to </A>, a web address, and a payload inside a variant. gone_ref.usda is
  // named twice, in two different list operations.
  OpenedStage s(dir, "root.usda", std::string("#usda 1.0\n(\n    subLayers = [@gone_layer.usda@, @present.usda@]\n)\n") +
                                      "def Xform \"A\" (\n    prepend references = [@gone_ref.usda@, @missing.MDL@]\n"
                                      "    append references = @gone_ref.usda@\n)\n{\n}\n"
                                      "def Xform \"B\" (\n    references = </A>\n)\n{\n}\n"
                                      "def Xform \"C\" (\n    prepend references = @http://example.invalid/x.usda@\n)\n{\n}\n"
                                      "def Xform \"V\" (\n    variants = {\n        string look = \"x\"\n    }\n"
                                      "    prepend variantSets = \"look\"\n)\n{\n    variantSet \"look\" = {\n"
                                      "        \"x\" (\n            prepend payload = @gone_payload.usda@\n        ) {\n        }\n    }\n}\n");
  testing::internal::CaptureStderr();
  const auto dropped = drop_missing_arcs(*s.stage);
  const std::string err = testing::internal::GetCapturedStderr();
  // The names come back sorted and without duplicates, so gone_ref.usda appears once although both
  // of its arcs were removed.
  EXPECT_EQ(dropped, (std::vector<std::string>{"gone_layer.usda", "gone_payload.usda", "gone_ref.usda"}));
  // The sublayer that exists keeps its place. This edit is made to the root layer in memory, while
  // the file itself stays as it was.
  EXPECT_EQ(s.stage->get_root_layer()->sub_layer_paths(), (std::vector<std::string>{"present.usda"}));
  EXPECT_EQ(err, "[yarvel_engine] loaded without missing files: ['gone_layer.usda', 'gone_payload.usda', "
                 "'gone_ref.usda']\n");
  // The exported text shows what is left alone even though it cannot be found on disk: the .MDL
  // file, the web address and the reference within the stage.
  const std::string text = s.stage->get_root_layer()->export_to_string();
  EXPECT_NE(text.find("missing.MDL"), std::string::npos);
  EXPECT_NE(text.find("http://example.invalid"), std::string::npos);
  EXPECT_NE(text.find("</A>"), std::string::npos);
  testing::internal::CaptureStderr();
  // With the arcs gone, a second run finds nothing and prints nothing, so calling it again on a
  // prepared stage does no harm.
  EXPECT_TRUE(drop_missing_arcs(*s.stage).empty());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(MissingArcs, OnlySixShownAllReturned) {
  ScratchDir dir("arcs_many");
  std::string refs;
  // The separator is put before every entry but the first, giving "@gone0.usda@, @gone1.usda@" and
  // so on up to gone7.
  for (int i = 0; i < 8; ++i) refs += std::string(i ? ", " : "") + "@gone" + std::to_string(i) + ".usda@";
  OpenedStage s(dir, "root.usda", "#usda 1.0\ndef Xform \"A\" (\n    prepend references = [" + refs + "]\n)\n{\n}\n");
  testing::internal::CaptureStderr();
  // The message is cut to six names, but the returned list has all eight, so callers must take the
  // list and not the text.
  EXPECT_EQ(drop_missing_arcs(*s.stage).size(), 8u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[yarvel_engine] loaded without missing files: ['gone0.usda', 'gone1.usda', 'gone2.usda', "
            "'gone3.usda', 'gone4.usda', 'gone5.usda']\n");
}

TEST(StageQueries, RobotRootJointBodiesFloorOffset) {
  ScratchDir dir("queries");
  OpenedStage s(dir, "robot.usda",
                std::string(kHeader) +
                    "def Xform \"World\"\n{\n    def Xform \"body\" (\n        prepend apiSchemas = [\"PhysicsRigidBodyAPI\"]\n"
                    "    )\n    {\n        def Cube \"box\"\n        {\n            double size = 1\n"
                    "            double3 xformOp:translate = (0, 0, 0.2)\n            uniform token[] xformOpOrder = [\"xformOp:translate\"]\n"
                    "        }\n    }\n    def PhysicsRevoluteJoint \"j\"\n    {\n        rel physics:body1 = </World/body>\n    }\n}\n"
                    "def Xform \"Other\" (\n    prepend apiSchemas = [\"PhysicsRigidBodyAPI\"]\n)\n{\n}\n");
  EXPECT_EQ(robot_root(*s.stage), "/World");
  // J has no body0, and the missing side comes back as an empty string. The pair keeps the order
  // body0, body1.
  EXPECT_EQ(joint_bodies(s.prim("/World/j")), std::make_pair(std::string(), std::string("/World/body")));
  // The cube is 1 wide and centred at 0.2, so its lowest point is 0.2 - 0.5 = -0.3. Lifting it to
  // the floor takes 0.3, and a clearance of 0.002 comes on top.
  EXPECT_NEAR(floor_offset(*s.stage), 0.302, 1e-9);
  // Without a rigid body under the default prim (even with one elsewhere): the whole stage.
  s.stage->set_default_prim(s.prim("/World/j"));
  // /World/j has no rigid body beneath it, so the answer is the pseudo-root and not the new
  // default prim.
  EXPECT_EQ(robot_root(*s.stage), "/");
  s.stage->clear_default_prim();
  EXPECT_EQ(robot_root(*s.stage), "/");
}

TEST(MimicChains, AreFlattenedInTheSessionLayer) {
  ScratchDir dir("mimic");
  // Writes a follower whose position is coef0 + coef1 times that of its leader.
  auto rirura_joint = [](const char* name, const char* leader, double c0, double c1) {
    return std::string("    def PhysicsRevoluteJoint \"") + name + "\"\n    {\n        rel rirura:mimicJoint = </World/" +
           leader + ">\n        float rirura:mimicCoef0 = " + std::to_string(c0) + "\n        float rirura:mimicCoef1 = " +
           std::to_string(c1) + "\n    }\n";
  };
  OpenedStage s(dir, "mimic.usda",
                std::string(kHeader) + "def Xform \"World\"\n{\n    def PhysicsRevoluteJoint \"A\"\n    {\n    }\n" +
                    rirura_joint("B", "A", 0.1, 2) + rirura_joint("C", "B", 0.5, 3) +
                    "    def PhysicsRevoluteJoint \"P\" (\n        prepend apiSchemas = [\"PhysxMimicJointAPI\", \"PhysxMimicJointAPI:rotX\"]\n    )\n"
                    "    {\n        rel physxMimicJoint:rotX:referenceJoint = </World/B>\n        float physxMimicJoint:rotX:gearing = 0.5\n"
                    "        float physxMimicJoint:rotX:offset = 0.25\n    }\n}\n");
  // The destructor compares the file on disk only. This text also catches an edit made to the root
  // layer in memory and never saved.
  const std::string root_before = s.stage->get_root_layer()->export_to_string();
  // Two joints are rewritten, C and P, because both follow B, which is itself a follower.
  EXPECT_EQ(flatten_mimic_chains(s.stage), 2);
  // Reads the composed value as a double. The attribute must exist and hold a number, since the
  // pointer from get is dereferenced at once.
  auto num = [&](const char* prim, const char* attr) { return *s.prim(prim).get_attribute(attr).get().get<double>(); };
  // Substituting B = 0.1 + 2A into C = 0.5 + 3B gives C = 0.8 + 6A, which are the two coefficients
  // checked here.
  EXPECT_NEAR(num("/World/C", "rirura:mimicCoef0"), 0.8, 1e-6);
  EXPECT_NEAR(num("/World/C", "rirura:mimicCoef1"), 6.0, 1e-6);
  EXPECT_EQ(s.prim("/World/C").get_relationship("rirura:mimicJoint").get_targets(), std::vector<usd::Path>{usd::Path("/World/A")});
  // B already follows A, a joint that leads itself, so its coefficients must not change.
  EXPECT_NEAR(num("/World/B", "rirura:mimicCoef1"), 2.0, 1e-6);
  // A PhysX follower of a rirura follower: gearing g * c1, offset o + g * c0.
  EXPECT_NEAR(num("/World/P", "physxMimicJoint:rotX:gearing"), 1.0, 1e-6);
  // With g = 0.5, o = 0.25 and B's coefficients 0.1 and 2, the gearing becomes 0.5 * 2 = 1 and the
  // offset 0.25 + 0.5 * 0.1 = 0.3.
  EXPECT_NEAR(num("/World/P", "physxMimicJoint:rotX:offset"), 0.3, 1e-6);
  EXPECT_EQ(s.stage->get_root_layer()->export_to_string(), root_before);
  // A return of 0 on the second run shows that no follower of a follower is left.
  EXPECT_EQ(flatten_mimic_chains(s.stage), 0);
}

TEST(MimicChains, RewriteCountsFollowTheTraversalOrder) {
  // D -> C -> B -> A: in the order B, C, D one pass suffices for D (composed with C's new
  // values); in the order D, C, B, D is re-pointed twice. Either way both end on A alike.
  struct Case {
    // The order in which the joints are written into the file, which is also the order in which
    // the traversal meets them.
    std::vector<std::string> order;
    int rewrites;
  };
  // For D, C, B the first step composes D with C's old values, giving B with 0.5 * 3 = 1.5. C then
  // moves to A with 6, and D needs a second rewrite, to A with 1.5 * 2 = 3. That makes three.
  const Case cases[] = {{{"B", "C", "D"}, 2}, {{"D", "C", "B"}, 3}};
  // Maps a follower to its leader and coef1. coef0 is not authored in these stages.
  const std::map<std::string, std::pair<std::string, double>> leads = {{"B", {"A", 2}}, {"C", {"B", 3}}, {"D", {"C", 0.5}}};
  for (const Case& c : cases) {
    ScratchDir dir("mimic_order");
    std::string joints = "    def PhysicsRevoluteJoint \"A\"\n    {\n    }\n";
    for (const std::string& name : c.order)
      joints += "    def PhysicsRevoluteJoint \"" + name + "\"\n    {\n        rel rirura:mimicJoint = </World/" +
                leads.at(name).first + ">\n        float rirura:mimicCoef1 = " + std::to_string(leads.at(name).second) +
                "\n    }\n";
    OpenedStage s(dir, "chain.usda", std::string(kHeader) + "def Xform \"World\"\n{\n" + joints + "}\n");
    EXPECT_EQ(flatten_mimic_chains(s.stage), c.rewrites);
    // B is left out because it follows A from the start and is not rewritten.
    for (const char* follower : {"/World/C", "/World/D"})
      EXPECT_EQ(s.prim(follower).get_relationship("rirura:mimicJoint").get_targets(),
                std::vector<usd::Path>{usd::Path("/World/A")});
    // The result is the product of the factors along the chain, 0.5 * 3 * 2 = 3, whichever order
    // was taken.
    EXPECT_NEAR(*s.prim("/World/D").get_attribute("rirura:mimicCoef1").get().get<double>(), 3.0, 1e-6);
  }
}

TEST(CollisionWrappers, OnlyXformsLoseTheCollisionApi) {
  ScratchDir dir("wrappers");
  OpenedStage s(dir, "w.usda",
                std::string(kHeader) +
                    "def Xform \"World\"\n{\n"
                    "    def Xform \"wrap\" (\n        prepend apiSchemas = [\"PhysicsCollisionAPI\", \"PhysicsMeshCollisionAPI\"]\n    )\n"
                    "    {\n        def Cube \"inner\" (\n            prepend apiSchemas = [\"PhysicsCollisionAPI\"]\n        )\n        {\n        }\n    }\n"
                    "    def Cube \"cube\" (\n        prepend apiSchemas = [\"PhysicsCollisionAPI\"]\n    )\n    {\n    }\n"
                    "    def Xform \"mesh_only\" (\n        prepend apiSchemas = [\"PhysicsMeshCollisionAPI\"]\n    )\n    {\n    }\n"
                    "    def Xform \"plain\" (\n        prepend apiSchemas = [\"PhysicsCollisionAPI\"]\n    )\n    {\n    }\n}\n");
  // The paths come in traversal order. The cube is a shape in its own right and keeps its API, and
  // mesh_only is not reported because it lacks PhysicsCollisionAPI, the schema that marks a
  // wrapper.
  EXPECT_EQ(remove_collision_wrappers(s.stage), (std::vector<std::string>{"/World/wrap", "/World/plain"}));
  EXPECT_FALSE(s.prim("/World/wrap").has_api("PhysicsCollisionAPI"));
  // The mesh collision schema goes together with the collision schema on the same prim.
  EXPECT_FALSE(s.prim("/World/wrap").has_api("PhysicsMeshCollisionAPI"));
  // The shape inside the wrapper keeps its collider, so the part still collides after the wrapper
  // is stripped.
  EXPECT_TRUE(s.prim("/World/wrap/inner").has_api("PhysicsCollisionAPI"));
  EXPECT_TRUE(s.prim("/World/cube").has_api("PhysicsCollisionAPI"));
  EXPECT_TRUE(s.prim("/World/mesh_only").has_api("PhysicsMeshCollisionAPI"));
  // Stripped prims no longer match, so a second run reports nothing.
  EXPECT_TRUE(remove_collision_wrappers(s.stage).empty());
}

TEST(CollisionWrappers, AWrapperInsideAnInstanceDeinstancesIt) {
  ScratchDir dir("wrappers_instanced");
  dir.file("part.usda",
           "#usda 1.0\n(\n    defaultPrim = \"Part\"\n)\ndef Xform \"Part\"\n{\n    def Xform \"wrap\" (\n"
           "        prepend apiSchemas = [\"PhysicsCollisionAPI\"]\n    )\n    {\n    }\n}\n");
  OpenedStage s(dir, "scene.usda",
                std::string(kHeader) + "def Xform \"World\"\n{\n    def \"Inst\" (\n        instanceable = true\n"
                                       "        prepend references = @part.usda@\n    )\n    {\n    }\n}\n");
  // Guards the setup: if the prim were not an instance proxy, the test would pass without touching
  // the case it is about.
  ASSERT_TRUE(s.prim("/World/Inst/wrap").is_instance_proxy());
  EXPECT_EQ(remove_collision_wrappers(s.stage), (std::vector<std::string>{"/World/Inst/wrap"}));
  // USD does not allow edits on instance proxies. Instancing on the parent has to be switched off
  // before the API can be removed from the child.
  EXPECT_FALSE(s.prim("/World/Inst").is_instanceable());
  EXPECT_FALSE(s.prim("/World/Inst/wrap").has_api("PhysicsCollisionAPI"));
  // get_field asks the session layer for its own opinion, not for the composed value, so this
  // proves where the change was written.
  const usd::Value* opinion = s.stage->get_session_layer()->get_field(usd::Path("/World/Inst"), "instanceable");
  ASSERT_NE(opinion, nullptr);
  EXPECT_EQ(opinion->get<bool>(), false);
}

// A stage in memory whose default prim has the given variant sets (name -> variants) and
// selections authored in the root layer.
usd::Stage::Ptr variant_stage(const std::vector<std::pair<std::string, std::vector<std::string>>>& sets,
                              const std::map<std::string, std::string>& selected = {}) {
  auto stage = usd::Stage::create_in_memory();
  const usd::Prim root = stage->define_prim("/Asset", "Xform");
  // The functions under test look for variant sets on the default prim, so without this they would
  // find none.
  stage->set_default_prim(root);
  for (const auto& [name, variants] : sets) {
    const usd::VariantSet vs = root.get_variant_sets().add_variant_set(name);
    for (const auto& v : variants) vs.add_variant(v);
    // A set without an entry in selected gets no selection at all, which later reads back as an
    // empty string.
    if (auto it = selected.find(name); it != selected.end()) vs.set_variant_selection(it->second);
  }
  return stage;
}

TEST(PhysicsVariants, ThePhysicsSetChoice) {
  struct Case {
    std::vector<std::string> variants;
    std::string selection;
    // Empty when the function must make no choice and leave the selection as it is.
    std::optional<std::string> chosen;
  };
  // With nothing selected, the first variant starting with "rirura" in any letter case wins, so
  // Rirura_Parallel_Grip comes before rirura_default. A selected PhysX variant gives way to MuJoCo
  // or rirura, whereas a selected custom_tuned or RiruraV2 is kept. With just "none" and "physx"
  // there is no choice.
  const Case cases[] = {
      {{"Rirura_Parallel_Grip", "rirura_default", "MuJoCo"}, "", "Rirura_Parallel_Grip"},
      {{"rirura_a", "rirura_b"}, "", "rirura_a"},
      {{"PhysX", "MuJoCo"}, "PhysX", "MuJoCo"},
      {{"physx_fast", "rirura"}, "physx_fast", "rirura"},
      {{"custom_tuned", "rirura"}, "custom_tuned", "custom_tuned"},
      {{"RiruraV2", "other"}, "RiruraV2", "RiruraV2"},
      {{"none", "physx"}, "", std::nullopt},
  };
  for (const Case& c : cases) {
    auto stage = variant_stage({{"Physics", c.variants}}, c.selection.empty() ? std::map<std::string, std::string>{}
                                                                               : std::map<std::string, std::string>{{"Physics", c.selection}});
    const usd::VariantSet vs = stage->get_default_prim().get_variant_sets().get_variant_set("Physics");
    // The selection is written to the current edit target, so the caller has to aim it at the
    // session layer. The context must stay alive during the call.
    usd::EditContext edit(stage, stage->get_session_layer());
    EXPECT_EQ(select_rirura_physics(vs), c.chosen) << c.variants.front();
    // Where no variant is chosen, the selection must read the same as before the call.
    EXPECT_EQ(vs.get_variant_selection(), c.chosen ? *c.chosen : c.selection);
  }
  // The activation falls back to "physx".
  auto stage = variant_stage({{"Physics", {"none", "physx"}}});
  activate_robot_physics(stage);
  // The same variants gave no choice in the last case above, so "physx" comes from
  // activate_robot_physics and not from select_rirura_physics.
  EXPECT_EQ(stage->get_default_prim().get_variant_sets().get_variant_selection("Physics"), "physx");
  // A stage without a default prim is passed over silently here, while select_asset_physics below
  // throws for one.
  EXPECT_NO_THROW(activate_robot_physics(usd::Stage::create_in_memory()));
}

TEST(PhysicsVariants, EngineSetsAndCalibrationRows) {
  struct Case {
    std::vector<std::pair<std::string, std::vector<std::string>>> sets;
    bool prefer_mujoco;
    // Maps a set to the variant selected afterwards. An empty string means that the set must not
    // be given a selection.
    std::map<std::string, std::string> expected;
  };
  const std::vector<std::string> both = {"Enabled", "Disabled"};
  // One engine set ends up enabled and the others disabled. Rirura comes first unless MuJoCo is
  // preferred. If Rirura has no "Enabled" variant, MuJoCo takes its place and PhysX is switched
  // off. A stage with PhysX alone keeps its own state.
  const Case cases[] = {
      {{{"Rirura", both}, {"MuJoCo", both}}, false, {{"Rirura", "Enabled"}, {"MuJoCo", "Disabled"}}},
      {{{"Rirura", both}, {"MuJoCo", both}}, true, {{"Rirura", "Disabled"}, {"MuJoCo", "Enabled"}}},
      {{{"Rirura", {"Disabled"}}, {"PhysX", both}, {"MuJoCo", both}}, false,
       {{"Rirura", "Disabled"}, {"PhysX", "Disabled"}, {"MuJoCo", "Enabled"}}},
      {{{"PhysX", both}}, false, {{"PhysX", ""}}},
  };
  for (const Case& c : cases) {
    auto stage = variant_stage(c.sets);
    // The stage lives in memory and the path is passed as a name, which serves the calibration
    // file patterns and the error message.
    const usd::Prim root = select_asset_physics(stage, "/x/asset.usda", std::nullopt, c.prefer_mujoco);
    EXPECT_EQ(root.get_path().str(), "/Asset");
    for (const auto& [set, variant] : c.expected)
      EXPECT_EQ(root.get_variant_sets().get_variant_selection(set), variant) << set;
    // No selection may reach the root layer. The search is case-sensitive, so the "variantSets"
    // and "variantSet" that the layer does contain do not match "variants".
    EXPECT_EQ(stage->get_root_layer()->export_to_string().find("variants"), std::string::npos);
  }
  try {
    select_asset_physics(usd::Stage::create_in_memory(), "/assets/empty.usda");
    FAIL();
  } catch (const InvalidAsset& e) {
    // The message gives the file name without its folder.
    EXPECT_STREQ(e.what(), "empty.usda has no default prim");
  }
  // The first calibration row whose file patterns match applies its variants; rows with joint
  // criteria never do.
  ScratchDir dir("calibration");
  // The first row is skipped for its joint criterion, although its file pattern fits. The second
  // row applies: Pads becomes "hard", while the unknown set "Missing" and the unknown variant
  // "nope" are passed over. The third row also matches but is not reached, so Grip stays
  // unselected.
  yarvel::engine::robots::set_grippers_json(dir.file("grippers.json", R"({"grippers": [
      {"match": {"files": ["gripper*.usd*"], "joints": ["finger"]}, "variants": {"Pads": "soft"}},
      {"match": {"files": ["gripper*.usd*"]}, "variants": {"Pads": "hard", "Missing": "x", "Grip": "nope"}},
      {"match": {"files": ["gripper*.usd*"]}, "variants": {"Grip": "wide"}}], "arms": [], "hands": []})"));
  // The calibration tables are held after loading, so a change of file takes effect once they are
  // reset.
  yarvel::engine::robots::reset_cal_tables_for_testing();
  auto stage = variant_stage({{"Pads", {"soft", "hard"}}, {"Grip", {"narrow", "wide"}}});
  // The pattern starts with a lower-case "gripper" and the file with "Gripper", so the match must
  // ignore letter case.
  select_asset_physics(stage, "/x/Gripper_2f.usda");
  const usd::VariantSets sets = stage->get_default_prim().get_variant_sets();
  EXPECT_EQ(sets.get_variant_selection("Pads"), "hard");
  EXPECT_EQ(sets.get_variant_selection("Grip"), "");
  // Puts back the default source, and the reset on the next line drops the loaded rows. Both are
  // needed, or later tests in this process would use the rows above.
  yarvel::engine::robots::set_grippers_json("");
  yarvel::engine::robots::reset_cal_tables_for_testing();
}

// Writes one joint prim under /World. An empty body name leaves the relationship out, which ties
// that side to the world, as J1 does below. Lines in extra go inside the prim, so they must bring
// their own indentation and line breaks.
std::string joint(const char* type, const char* name, const char* body0, const char* body1, const std::string& extra = "") {
  std::string out = std::string("    def ") + type + " \"" + name + "\"\n    {\n";
  if (*body0) out += std::string("        rel physics:body0 = </World/") + body0 + ">\n";
  if (*body1) out += std::string("        rel physics:body1 = </World/") + body1 + ">\n";
  return out + extra + "    }\n";
}

TEST(PrepareStage, RepairsTheJointGraphInTheSessionLayer) {
  ScratchDir dir("prepare");
  std::string bodies;
  for (const char* b : {"A", "B", "C", "D", "E"})
    bodies += std::string("    def Xform \"") + b + "\" (\n        prepend apiSchemas = [\"PhysicsRigidBodyAPI\"]\n    )\n    {\n    }\n";
  // The tree runs from the world over J1 to A, J2 to B, then through the fixed joints W1 and W2 to
  // C and D, with E hanging from B by Free. J2 is written from B to A, against the walk from the
  // world. Loop, Self and Off are edges that the tree does not need.
  OpenedStage s(dir, "graph.usda",
                std::string("#usda 1.0\n(\n    defaultPrim = \"World\"\n)\ndef Xform \"World\"\n{\n") + bodies +
                    joint("PhysicsRevoluteJoint", "J1", "", "A") +
                    joint("PhysicsRevoluteJoint", "J2", "B", "A",
                          "        point3f physics:localPos0 = (1, 2, 3)\n        float physics:lowerLimit = -1\n"
                          "        float physics:upperLimit = 2\n        float drive:angular:physics:targetPosition = 0.5\n") +
                    joint("PhysicsFixedJoint", "W1", "B", "C") + joint("PhysicsFixedJoint", "W2", "C", "D") +
                    joint("PhysicsRevoluteJoint", "Loop", "B", "D", "        bool physics:excludeFromArticulation = 1\n") +
                    joint("PhysicsRevoluteJoint", "Free", "B", "E", "        bool physics:excludeFromArticulation = 1\n") +
                    joint("PhysicsRevoluteJoint", "Self", "E", "E", "        bool physics:excludeFromArticulation = 1\n") +
                    joint("PhysicsRevoluteJoint", "Off", "A", "E", "        bool physics:jointEnabled = 0\n") +
                    "    def RiruraActuator \"act\"\n    {\n    }\n}\n");
  const std::string root_before = s.stage->get_root_layer()->export_to_string();
  // The result is the very stage passed in, edited in place, and not a copy.
  EXPECT_EQ(prepare_stage(s.stage), s.stage);
  EXPECT_EQ(s.stage->get_root_layer()->export_to_string(), root_before);
  auto active = [&](const char* p) { return s.prim(std::string("/World/") + p).is_active(); };
  EXPECT_FALSE(active("Off"));
  // B and D are already rigidly connected through W1 and W2, so a hinge between them could not
  // move.
  EXPECT_FALSE(active("Loop"));
  // Self has E on both sides and so constrains nothing.
  EXPECT_FALSE(active("Self"));
  EXPECT_FALSE(active("act"));
  // Free carries the same exclusion flag as Loop but survives, because it is the one usable joint
  // that reaches E.
  EXPECT_TRUE(active("Free"));
  EXPECT_TRUE(active("J2"));
  const usd::Prim j2 = s.prim("/World/J2");
  // The walk reaches B from A, so the two bodies trade places.
  EXPECT_EQ(joint_bodies(j2), std::make_pair(std::string("/World/A"), std::string("/World/B")));
  // A frame belongs to its body, so the position authored for side 0 moves to side 1 together with
  // B.
  EXPECT_EQ(*j2.get_attribute("physics:localPos1").get().get<usd::gf::Vec3f>(), usd::gf::Vec3f(1, 2, 3));
  // The other side had no authored position, and the default of zero is written out. If it were
  // not, the old (1, 2, 3) would still show through from the root layer.
  EXPECT_EQ(*j2.get_attribute("physics:localPos0").get().get<usd::gf::Vec3f>(), usd::gf::Vec3f(0, 0, 0));
  // The identity rotation, with the real part first.
  EXPECT_EQ(*j2.get_attribute("physics:localRot0").get().get<usd::gf::Quatf>(), usd::gf::Quatf(1, 0, 0, 0));
  // Seen from the other body the angle changes sign, so the range from -1 to 2 becomes -2 to 1:
  // both limits are negated and also exchanged, which keeps the lower one below the upper.
  EXPECT_EQ(*j2.get_attribute("physics:lowerLimit").get().get<double>(), -2.0);
  EXPECT_EQ(*j2.get_attribute("physics:upperLimit").get().get<double>(), 1.0);
  // The drive target is an angle along the same axis and flips with the limits.
  EXPECT_EQ(*j2.get_attribute("drive:angular:physics:targetPosition").get().get<double>(), -0.5);
  // J1 already leads from the world to A, in the direction of the walk, so it is not touched.
  EXPECT_EQ(joint_bodies(s.prim("/World/J1")), std::make_pair(std::string(), std::string("/World/A")));
  // The file names no up axis, and Z is filled in. The loop test below shows that an authored Y is
  // kept.
  EXPECT_EQ(s.stage->get_metadata("upAxis").get<usd::Token>()->text, "Z");
}

TEST(PrepareStage, ALoopOfTreeJointsReversesOnlyTheEdgeWalkedAgainst) {
  ScratchDir dir("loop");
  OpenedStage s(dir, "loop.usda",
                std::string("#usda 1.0\n(\n    defaultPrim = \"World\"\n    upAxis = \"Y\"\n)\ndef Xform \"World\"\n{\n") +
                    joint("PhysicsRevoluteJoint", "J1", "A", "B") + joint("PhysicsRevoluteJoint", "J2", "B", "C") +
                    joint("PhysicsRevoluteJoint", "J3", "C", "A") + "}\n");
  prepare_stage(s.stage);
  // The walk starts at A and meets J3 from its body1 side, so J3 is turned to run from A to C.
  EXPECT_EQ(joint_bodies(s.prim("/World/J3")), std::make_pair(std::string("/World/A"), std::string("/World/C")));
  // J2 closes the loop but already runs from B to C. Being part of a loop is no reason to turn a
  // joint.
  EXPECT_EQ(joint_bodies(s.prim("/World/J2")), std::make_pair(std::string("/World/B"), std::string("/World/C")));
  EXPECT_EQ(s.stage->get_metadata("upAxis").get<usd::Token>()->text, "Y");
}

TEST(CatalogueAssets, APropWithoutPhysicsBecomesOneRigidBody) {
  ScratchDir dir("simready");
  // A tetrahedron with four triangular faces, so 12 indices over 4 points. Both meshes share the
  // same data, which is enough as this test looks at schemas and not at geometry.
  const std::string mesh =
      "        int[] faceVertexCounts = [3, 3, 3, 3]\n        int[] faceVertexIndices = [0, 1, 2, 0, 3, 1, 0, 2, 3, 1, 3, 2]\n"
      "        point3f[] points = [(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1)]\n";
  OpenedStage s(dir, "prop.usda",
                std::string(kHeader) + "def Xform \"World\"\n{\n    def Mesh \"a\"\n    {\n" + mesh +
                    "    }\n    def Mesh \"b\"\n    {\n" + mesh + "    }\n}\n");
  // The asset is opened again from its path. The OpenedStage stays alive and still checks at the
  // end that the file was not written.
  const usd::Stage::Ptr stage = open_simready(s.path);
  const usd::Prim root = stage->get_prim_at_path("/World");
  EXPECT_TRUE(root.has_api("PhysicsRigidBodyAPI"));
  // The density that a prop receives when its file does not state one.
  EXPECT_EQ(*root.get_attribute("physics:density").get().get<double>(), 500.0);
  // The body sits on the root alone and the meshes are its colliders, so the prop moves as one
  // piece. Each collider is reduced to its convex hull.
  for (const char* m : {"/World/a", "/World/b"}) {
    const usd::Prim p = stage->get_prim_at_path(m);
    EXPECT_TRUE(p.has_api("PhysicsCollisionAPI"));
    EXPECT_EQ(p.get_attribute("physics:approximation").get().get<usd::Token>()->text, "convexHull");
  }
  // A single body has no joints, so no articulation is declared.
  EXPECT_FALSE(root.has_api("PhysicsArticulationRootAPI"));
  try {
    // There are two root prims and no default. Neither is picked by guesswork, and the asset is
    // refused.
    open_simready(dir.file("nodefault.usda", "#usda 1.0\ndef Xform \"A\"\n{\n}\ndef Xform \"B\"\n{\n}\n"));
    FAIL();
  } catch (const InvalidAsset& e) {
    EXPECT_STREQ(e.what(), "nodefault.usda has no default prim");
  }
}

TEST(ConvexDecompositions, MultiPieceCollidersBecomeHullChildren) {
  ScratchDir dir("cap");
  // The hull cache lies under HOME, so this keeps results from earlier runs out of the test and
  // new ones out of the real home directory.
  setenv("HOME", dir.str().c_str(), 1);
  // Writes a mesh of one cube, or of two separate ones when two is set, the second shifted by 3
  // along x so that a gap of 2 lies between them.
  auto cube_mesh = [](const char* name, const std::string& extra, bool two) {
    std::string pts, counts, idx;
    const int quads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
    for (int c = 0; c < (two ? 2 : 1); ++c) {
      for (int i = 0; i < 8; ++i)
        pts += std::string(pts.empty() ? "" : ", ") + "(" + std::to_string((i & 1) + 3 * c) + ", " +
               std::to_string((i >> 1) & 1) + ", " + std::to_string((i >> 2) & 1) + ")";
      for (const auto& q : quads) {
        counts += std::string(counts.empty() ? "" : ", ") + "4";
        // Corner numbers of the second cube move up by 8, past the points of the first.
        for (int k : q) idx += std::string(idx.empty() ? "" : ", ") + std::to_string(k + 8 * c);
      }
    }
    return std::string("    def Mesh \"") + name +
           "\" (\n        prepend apiSchemas = [\"PhysicsCollisionAPI\", \"PhysicsMeshCollisionAPI\"]\n    )\n    {\n" +
           "        uniform token physics:approximation = \"convexDecomposition\"\n" + extra +
           "        int[] faceVertexCounts = [" + counts + "]\n        int[] faceVertexIndices = [" + idx + "]\n" +
           "        point3f[] points = [" + pts + "]\n    }\n";
  };
  // The three meshes cover the outcomes: two pieces without a limit, one piece that needs no
  // change, and two pieces with a limit of one hull.
  OpenedStage s(dir, "cap.usda",
                std::string(kHeader) + "def Xform \"World\"\n{\n" + cube_mesh("two", "", true) + cube_mesh("one", "", false) +
                    cube_mesh("capped", "        int physxConvexDecompositionCollision:maxConvexHulls = 1\n", true) + "}\n");
  testing::internal::CaptureStderr();
  const auto changed = cap_convex_decompositions(s.stage);
  const std::string err = testing::internal::GetCapturedStderr();
  // "one" is missing from the list because its decomposition is a single hull.
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(changed[0], CapRecord("/World/two", 2, 2));
  EXPECT_EQ(std::get<0>(changed[1]), "/World/capped");
  // The record for "capped" is checked for its path and first count; its last value is not pinned
  // down here.
  EXPECT_EQ(std::get<1>(changed[1]), 2);
  const usd::Prim two = s.prim("/World/two");
  // The original mesh stops colliding, otherwise it would act together with the hulls that replace
  // it.
  EXPECT_EQ(two.get_attribute("physics:collisionEnabled").get().get<bool>(), false);
  for (const char* child : {"/World/two/YarvelHull0", "/World/two/YarvelHull1"}) {
    const usd::Prim h = s.prim(child);
    ASSERT_TRUE(h.is_valid()) << child;
    // Guide geometry is not drawn by default in USD, so the added hulls do not change how the
    // asset looks.
    EXPECT_EQ(h.get_attribute("purpose").get().get<usd::Token>()->text, "guide");
    // Eight points in each child show that a hull wraps one cube. A hull across both cubes would
    // also be convex but would fill the gap between them.
    EXPECT_EQ(h.get_attribute("points").get().get<std::vector<usd::gf::Vec3f>>()->size(), 8u);
    EXPECT_EQ(h.get_attribute("physics:approximation").get().get<usd::Token>()->text, "convexHull");
  }
  // The untouched mesh keeps its authored approximation and is left for later steps.
  EXPECT_EQ(s.prim("/World/one").get_attribute("physics:approximation").get().get<usd::Token>()->text,
            "convexDecomposition");
  // The text is compared up to the first record only, so the values printed for "capped" are not
  // tied down.
  EXPECT_NE(err.find("[yarvel_engine] convex decomposition of the whole mesh (PhysX-style): [('/World/two', 2, 2), "),
            std::string::npos);
}

}  // namespace
