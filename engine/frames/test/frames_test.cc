// Frame names, frame sites authored into a stage's session layer, and frames read back from the
// builder after the stage was imported.
#include <gtest/gtest.h>

#include <cmath>

#include "assets/calibration_source.h"
#include "frames/reference_frames.h"
#include "rirura/importers/usd.h"
#include "rirura/sim/enums.h"
#include "usd/geom.h"
#include "usd/layer.h"

namespace yarvel::engine::frames {
namespace {

// robot_reference_frames takes the flag as an int, so the enum value is converted once here.
constexpr int SITE = int(rirura::ShapeFlags::SITE);

// Covers case, paths and both prefixes along with near misses: "tcp_link" fails because tcp counts
// only as the whole name or as an ending after an underscore.
TEST(SemanticName, RecognisesTheFrameNames) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Tool_Center_Point", "tcp"},
      {"/World/robot/wrist_link/Wrist_Camera", "wrist_camera"},
      {"/World/robot/base/_yarvel_frame_calibrated_front_camera", "front_camera"},
      {"_yarvel_frame_tcp", "tcp"},
      {"calibrated_grasp_center", "tcp"},
      {"left_tcp", "tcp"},
      {"_tcp", "tcp"},
      {"exterior2_camera_tcp", "tcp"},
      {"exterior2_camera", "exterior2_camera"},
      {"tcp_link", std::nullopt},
      {"camera", std::nullopt},
      {"", std::nullopt},
      {"calibrated_calibrated_wrist_camera", std::nullopt},
      {"7", std::nullopt},
  };
  for (const auto& [label, want] : cases) EXPECT_EQ(semantic_name(label), want) << label;
}

// A robot whose hand carries a tool centre point and whose wrist carries a camera.
constexpr const char* ROBOT = R"(#usda 1.0
(
    defaultPrim = "robot"
    metersPerUnit = 1
    upAxis = "Z"
)
def Xform "robot" (prepend apiSchemas = ["PhysicsArticulationRootAPI"])
{
    def Xform "hand" (prepend apiSchemas = ["PhysicsRigidBodyAPI", "PhysicsMassAPI"])
    {
        float physics:mass = 1
        double3 xformOp:translate = (0, 0, 1)
        double3 xformOp:scale = (2, 2, 2)
        uniform token[] xformOpOrder = ["xformOp:translate", "xformOp:scale"]
        def Xform "tool_center_point"
        {
            double3 xformOp:translate = (0, 0, 0.05)
            uniform token[] xformOpOrder = ["xformOp:translate"]
        }
        def Scope "tcp" {}
        def Xform "wrist_camera" (active = false) {}
        def Cube "box" (prepend apiSchemas = ["PhysicsCollisionAPI"])
        {
            double size = 0.1
        }
    }
}
)";

// Opens the text as an anonymous layer, so no file is involved. When units is given, the text must
// contain "metersPerUnit = 1"; those 17 characters are replaced, and without them replace() would
// throw.
usd::Stage::Ptr stage_of(std::string text, const std::string& units = "") {
  if (!units.empty()) text.replace(text.find("metersPerUnit = 1"), 17, "metersPerUnit = " + units);
  auto layer = usd::Layer::create_anonymous("robot.usda");
  layer->import_from_string(text);
  return usd::Stage::open(layer);
}

// The orientation is x, y, z, w. The source has a default because an entry with an empty one is
// refused.
Json calibration(const std::string& name, const std::string& body, Json position, Json orientation,
                 Json source = "test table") {
  return {{"name", name}, {"body", body}, {"position", position}, {"orientation", orientation},
          {"source", source}};
}

TEST(PrepareUsdFrames, AuthorsSitesInTheSessionLayerOnly) {
  const auto stage = stage_of(ROBOT);
  // The exported text is compared before and after, so any edit to the asset's own layer would
  // show.
  const std::string root_before = stage->get_root_layer()->export_to_string();
  // The first rotation has length 2 and must be normalized rather than refused. The second entry
  // competes with the hand's tool_center_point, which also means "tcp".
  prepare_usd_frames(stage, Json::array({calibration("front_camera", "hand", {0.1, 0, 0}, {0, 0, 0, 2}),
                                         calibration("tcp", "hand", {0, 0, 0}, {0, 0, 0, 1})}));
  EXPECT_EQ(stage->get_root_layer()->export_to_string(), root_before);

  // The site is a child of the prim it marks and carries the frame's name, so below
  // tool_center_point it ends in "tcp".
  const usd::Prim tcp = stage->get_prim_at_path("/robot/hand/tool_center_point/_yarvel_frame_tcp");
  ASSERT_TRUE(tcp.is_valid());
  EXPECT_EQ(tcp.get_type_name(), "Sphere");
  EXPECT_TRUE(tcp.has_api("RiruraSiteAPI"));
  EXPECT_EQ(usd::geom::compute_visibility(tcp), "invisible");
  EXPECT_EQ(tcp.get_attribute("radius").get().get<double>(), 0.001);
  // The asset's own tool centre point wins over the calibrated one; a mesh and an inactive
  // camera are no frames.
  EXPECT_FALSE(stage->get_prim_at_path("/robot/hand/_yarvel_frame_calibrated_tcp").is_valid());
  EXPECT_FALSE(stage->get_prim_at_path("/robot/hand/tcp/_yarvel_frame_tcp").is_valid());
  EXPECT_FALSE(stage->get_prim_at_path("/robot/hand/wrist_camera/_yarvel_frame_wrist_camera").is_valid());

  // The calibrated camera sits 0.1 m along the hand's x axis although the hand is scaled by 2.
  const usd::Prim camera = stage->get_prim_at_path("/robot/hand/_yarvel_frame_calibrated_front_camera");
  ASSERT_TRUE(camera.is_valid());
  const usd::gf::Vec3d at = usd::geom::compute_local_to_world_transform(camera).extract_translation();
  EXPECT_NEAR(at.x(), 0.1, 1e-12);
  // The entry's own z is 0, so this is the hand's height of 1.
  EXPECT_NEAR(at.z(), 1.0, 1e-12);

  // Again on the same stage: the same paths, the calibrated frame now counts as authored.
  EXPECT_NO_THROW(prepare_usd_frames(stage, Json::array({calibration("front_camera", "hand", {}, {})})));
}

TEST(PrepareUsdFrames, RefusesStagesNotInMetres) {
  const auto stage = stage_of(ROBOT, "0.01");
  // The session layer is compared as well, because the unit check has to come before the first
  // edit.
  const std::string session_before = stage->get_session_layer()->export_to_string();
  try {
    // No calibration is passed; the robot's own tool_center_point is enough to make the units
    // matter.
    prepare_usd_frames(stage);
    FAIL() << "a centimetre stage with a frame was accepted";
  } catch (const FrameError& e) {
    // Pins the number format too: 0.01 appears without trailing zeros.
    EXPECT_TRUE(std::string(e.what()).ends_with("(found 0.01)")) << e.what();
  }
  EXPECT_EQ(stage->get_session_layer()->export_to_string(), session_before);
  // Nothing to prepare: any scale is accepted. Without the metadata the stage counts as metres.
  EXPECT_NO_THROW(prepare_usd_frames(stage_of("#usda 1.0\n(\n    metersPerUnit = 0.01\n)\ndef Xform \"x\" {}\n")));
  std::string unitless = ROBOT;
  // The erased line is 22 characters long: four spaces, 17 characters of text and the line break.
  unitless.erase(unitless.find("    metersPerUnit = 1\n"), 22);
  EXPECT_NO_THROW(prepare_usd_frames(stage_of(unitless)));
}

TEST(PrepareUsdFrames, CalibrationEntries) {
  const Json unit = {0, 0, 0, 1};
  const double nan = std::nan("");
  // A case with an error text must throw exactly that message; with a null pointer the call must
  // return normally.
  struct Case {
    const char* label;
    Json entry;
    const char* error;  // none: accepted or skipped
  };
  // The two skipped entries carry a one-element NaN position that would fail the pose check, so
  // their acceptance shows that the frame name and the body are looked at first.
  const std::vector<Case> cases = {
      {"a body that is not there is skipped unchecked", calibration("wrist_camera", "nowhere", {nan}, unit), nullptr},
      {"a frame the asset has is skipped unchecked", calibration("tcp", "hand", {nan}, unit), nullptr},
      {"zero quaternion", calibration("wrist_camera", "hand", {0, 0, 0}, {0, 0, 0, 0}),
       "Reference-frame calibration has a zero quaternion"},
      {"NaN position", calibration("wrist_camera", "hand", {nan, 0, 0}, unit),
       "Reference-frame calibration needs a finite pose and a source"},
      {"short position", calibration("wrist_camera", "hand", {0, 0}, unit),
       "Reference-frame calibration needs a finite pose and a source"},
      {"empty source", calibration("wrist_camera", "hand", {0, 0, 0}, unit, ""),
       "Reference-frame calibration needs a finite pose and a source"},
  };
  for (const Case& c : cases) {
    // Each case gets its own stage, so a site authored in one does not count as present in the
    // next.
    const auto stage = stage_of(ROBOT);
    if (c.error) {
      try {
        prepare_usd_frames(stage, Json::array({c.entry}));
        // ADD_FAILURE records the failure and goes on, so the remaining cases still run.
        ADD_FAILURE() << c.label;
      } catch (const FrameError& e) {
        EXPECT_EQ(std::string(e.what()), c.error) << c.label;
      }
    } else {
      EXPECT_NO_THROW(prepare_usd_frames(stage, Json::array({c.entry}))) << c.label;
    }
  }
  // The robot's wrist camera is inactive and so provides no frame; the entry is not skipped, and
  // the lookup of its "body" fails.
  EXPECT_THROW(prepare_usd_frames(stage_of(ROBOT), Json::array({{{"name", "wrist_camera"}}})), MissingKey);
}

// A prim that already is a site keeps its role: it gets no sphere below it, and its name,
// grasp_center, counts as "tcp", so the calibrated tcp is left out too. The stage states no units
// and is taken as metres.
TEST(PrepareUsdFrames, NativeSitesAreKept) {
  const auto stage = stage_of(R"(#usda 1.0
def Xform "arm" {
    def Xform "grasp_center" (prepend apiSchemas = ["MjcSiteAPI"]) {}
}
)");
  prepare_usd_frames(stage, Json::array({calibration("tcp", "arm", {0, 0, 0}, {0, 0, 0, 1})}));
  EXPECT_FALSE(stage->get_prim_at_path("/arm/grasp_center/_yarvel_frame_tcp").is_valid());
  EXPECT_FALSE(stage->get_prim_at_path("/arm/_yarvel_frame_calibrated_tcp").is_valid());
}

TEST(RobotReferenceFrames, ReportsSitesOfTheRobot) {
  rirura::ModelBuilder b;
  b.add_body();
  b.add_body();
  // With as_site false the same sphere becomes an ordinary shape, which tests the flag apart from
  // the label.
  const auto site = [&](int body, const std::string& label, rz::transformf x, bool as_site = true) {
    rirura::ShapeOptions o;
    o.label = label;
    o.xform = x;
    o.as_site = as_site;
    b.add_shape_sphere(body, 0.001f, o);
  };
  // The rotation has length 2, so the expected 0, 0, 0, 1 shows that it is normalized.
  const rz::transformf turned(rz::vec3f(0.1f, 0.2f, 0.3f), rz::quatf(0, 0, 0, 2));
  site(0, "/r/hand/tool_center_point/_yarvel_frame_tcp", turned);
  site(0, "/r/hand/something_else", turned);
  site(0, "/r/hand/wrist_camera", turned, false);
  site(1, "/r/hand/_yarvel_frame_calibrated_front_camera", turned);
  site(1, "_yarvel_frame_calibrated_front_camera", turned);
  site(-1, "/world/tcp", turned);
  // Three of the six shapes remain: one label names no frame, one shape is not a site, and the
  // last is on the world body, outside 0 to 2.
  const Json frames = robot_reference_frames(b, 0, 2, SITE);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], Json({{"name", "tcp"},
                             {"body", 0},
                             {"position", {0.1f, 0.2f, 0.3f}},
                             {"orientation", {0.0, 0.0, 0.0, 1.0}},
                             {"source", "authored site: /r/hand/tool_center_point/_yarvel_frame_tcp"}}));
  EXPECT_EQ(frames[1]["source"], "configured calibration: /r/hand/_yarvel_frame_calibrated_front_camera");
  // Without a slash before the prefix the label is not taken for a calibrated one, although its
  // name is still recognised.
  EXPECT_EQ(frames[2]["source"], "authored site: _yarvel_frame_calibrated_front_camera");
  EXPECT_EQ(robot_reference_frames(b, 1, 2, SITE).size(), 2u) << "body first is in, end is out";
  EXPECT_EQ(robot_reference_frames(b, -1, 0, SITE).size(), 1u) << "the world only from -1";
  EXPECT_TRUE(robot_reference_frames(rirura::ModelBuilder(), 0, 9, SITE).empty());
}

TEST(RobotReferenceFrames, RefusesBadPoses) {
  const struct {
    // The NaN must be caught by the finite check. The second rotation is finite, but its length of
    // 5e-11 is below the limit of 1e-10, so it gets past that check and fails the next.
    rz::transformf x;
    const char* error;
  } cases[] = {
      {rz::transformf(rz::vec3f(std::nanf(""), 0, 0), rz::quatf(0, 0, 0, 1)), "Invalid reference-frame transform: tcp"},
      {rz::transformf(rz::vec3f(0, 0, 0), rz::quatf(0, 0, 0, 5e-11f)), "Zero reference-frame quaternion: tcp"},
  };
  for (const auto& c : cases) {
    rirura::ModelBuilder b;
    b.add_body();
    rirura::ShapeOptions o;
    o.label = "tcp";
    o.xform = c.x;
    o.as_site = true;
    b.add_shape_sphere(0, 0.001f, o);
    try {
      robot_reference_frames(b, 0, 1, SITE);
      ADD_FAILURE() << c.error;
    } catch (const FrameError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

// Follows one frame the whole way: the installed hook authors the site when the stage is prepared,
// the importer turns it into a shape, and the report reads it back from the builder.
TEST(RobotReferenceFrames, StagePreparationAuthorsWhatTheImportReportsBack) {
  // Has to come before the preparation, which authors no frames until the hook is installed.
  install_reference_frames();
  const auto stage = stage_of(ROBOT);
  assets::prepare_usd_frames(*stage, nlohmann::json::array());
  rirura::ModelBuilder b;
  b.add_usd(stage);
  const Json frames = robot_reference_frames(b, 0, b.body_count(), SITE);
  // Only tool_center_point yields a frame: the "tcp" prim is a Scope, the wrist camera is
  // inactive, and the box has no frame name.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["name"], "tcp");
  // An authored site follows its prim, so the body's scale applies: 0.05 times 2 is 0.1. A
  // calibrated position, by contrast, is kept in metres. The tolerance allows for the builder's
  // single precision.
  EXPECT_NEAR(frames[0]["position"][2].get<double>(), 0.1, 1e-6) << "0.05 under a hand scaled by 2";
}

}  // namespace
}  // namespace yarvel::engine::frames
