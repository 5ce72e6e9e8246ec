// Finger pads that follow the finger's visible mesh, and flange frames of serial chains.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "rirura/geometry/mesh.h"
#include "scene/grippers.h"
#include "usd/stage.h"

namespace yarvel::engine::scene {
namespace {

// A finger body with a visible flat plate 4 cm x 2 cm in its y = 0 plane.
rirura::ModelBuilder finger(bool visible = true) {
  // The plate is shape 0 and the box shape 1, both on body 0.
  rirura::ModelBuilder b;
  const int body = b.add_body();
  rirura::MeshOptions o;
  // A flat plate encloses no volume from which inertia could be computed.
  o.compute_inertia = false;
  auto plate = std::make_shared<rirura::Mesh>(
      std::vector<rz::vec3f>{{-0.02f, 0, -0.01f}, {0.02f, 0, -0.01f}, {0.02f, 0, 0.01f}, {-0.02f, 0, 0.01f}},
      std::vector<int32_t>{0, 1, 2, 0, 2, 3}, o);
  rirura::ShapeOptions s;
  rirura::ShapeConfig cfg;
  cfg.is_visible = visible;
  cfg.density = 0.0;
  s.cfg = cfg;
  b.add_shape_mesh(body, plate, std::nullopt, s);
  b.add_shape_box(body, 0.05f, 0.05f, 0.05f);  // a primitive: no mesh to follow
  return b;
}

// The first pad has its centre at y = 0.0015 and the same half thickness, so its face lies at y =
// 0, on the plate. The second has no thickness, which puts its face exactly at the tolerance and
// shows that the limit is inclusive. The third reaches x = 0.014 + 0.01 = 0.024, past the plate's
// edge at 0.02. The fourth has its face 0.0035 away from the plate.
TEST(PadFollowsVisual, Table) {
  struct Case {
    const char* what;
    std::array<double, 3> center, half;
    bool expected;
  };
  // inward (0, -1, 0): the face centre is `center` moved by -half[1] along Y.
  const std::vector<Case> cases = {
      {"flush face", {0, 0.0015, 0}, {0.01, 0.0015, 0.005}, true},
      {"face at the tolerance", {0, FINGER_PAD_THICKNESS, 0}, {0.01, 0.0, 0.005}, true},
      {"corner 4 mm past the edge", {0.014, 0.0015, 0}, {0.01, 0.0015, 0.005}, false},
      {"face too far", {0, 0.0015 + 0.0035, 0}, {0.01, 0.0015, 0.005}, false},
  };
  const rirura::ModelBuilder b = finger();
  for (const Case& c : cases) EXPECT_EQ(_pad_follows_visual(b, 0, c.center, c.half, {0, -1, 0}), c.expected) << c.what;
  // This is the pad of the first case, which passes on a visible plate, so only the hidden mesh
  // can make the answer false.
  EXPECT_FALSE(_pad_follows_visual(finger(false), 0, {0, 0.0015, 0}, {0.01, 0.0015, 0.005}, {0, -1, 0}));
  // Nothing with index 1 carries a mesh.
  EXPECT_FALSE(_pad_follows_visual(b, 1, {0, 0.0015, 0}, {0.01, 0.0015, 0.005}, {0, -1, 0}));
}

std::shared_ptr<usd::Stage> arm() {
  const auto path = std::filesystem::temp_directory_path() / "scene_flange_arm.usda";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the stage is opened. The name is fixed, and each call overwrites the file.
  std::ofstream(path) << R"(#usda 1.0
(
    defaultPrim = "arm"
    upAxis = "Z"
    metersPerUnit = 1
)
def Xform "arm"
{
    def Xform "link7"
    {
        double3 xformOp:translate = (0, 0, 1)
        uniform token[] xformOpOrder = ["xformOp:translate"]
        def Xform "tool_flange"
        {
            double3 xformOp:translate = (0, 0, 0.1)
            uniform token[] xformOpOrder = ["xformOp:translate"]
            def Xform "deep"
            {
                def Xform "tool0"
                {
                    double3 xformOp:translate = (0, 0, 0.05)
                    uniform token[] xformOpOrder = ["xformOp:translate"]
                }
            }
        }
        def Xform "link8_visual"
        {
            def Xform "tool0"
            {
            }
        }
        def Mesh "flange"
        {
        }
        def Xform "ee_link"
        {
        }
        def Xform "hand"
        {
            def Xform "tool0"
            {
            }
        }
    }
    def Xform "plain"
    {
    }
}
)";
  return usd::Stage::open(path.string());
}

TEST(FlangeFrame, RanksPrunesAndRotations) {
  const auto st = arm();
  usd::geom::XformCache xc;
  // Listing the hand as a body of its own is what keeps the search from entering it.
  const std::vector<std::string> bodies = {"/arm/link7", "/arm/link7/hand", "/arm/plain"};
  const auto frame = _flange_frame(*st, xc, "/arm/link7", {"/arm/link7"}, bodies);
  // tool0 beats tool_flange at any depth; the one below link8_visual and the one in the next body
  // are never searched.
  EXPECT_EQ(frame["site"], "tool0");
  // The offset is measured from link7: 0.1 for tool_flange plus 0.05 for tool0. The link's own
  // height of 1 does not enter.
  EXPECT_EQ(frame["offset"], nlohmann::ordered_json({0.0, 0.0, 0.15}));
  EXPECT_EQ(frame["rpy_deg"], nlohmann::ordered_json({0.0, 0.0, 0.0}));
  // A link without any candidate below it gives a null site and a zero offset, not an error.
  const auto none = _flange_frame(*st, xc, "/arm/plain", {"/arm/plain"}, bodies);
  EXPECT_TRUE(none["site"].is_null());
  EXPECT_EQ(none["offset"], nlohmann::ordered_json({0.0, 0.0, 0.0}));
}

// The ee_link prim has no transform of its own, so the expected turn can only come from how a site
// of that name is treated.
TEST(FlangeFrame, EeLinkTurnsNinetyAboutXThenZ) {
  const auto path = std::filesystem::temp_directory_path() / "scene_flange_ee.usda";
  std::ofstream(path) << "#usda 1.0\ndef Xform \"arm\"\n{\n    def Xform \"ee_link\"\n    {\n    }\n}\n";
  const auto st = usd::Stage::open(path.string());
  usd::geom::XformCache xc;
  const auto frame = _flange_frame(*st, xc, "/arm", {"/arm"}, {"/arm"});
  EXPECT_EQ(frame["site"], "ee_link");
  EXPECT_EQ(frame["rpy_deg"], nlohmann::ordered_json({90.0, 0.0, 90.0}));
}

}  // namespace
}  // namespace yarvel::engine::scene
