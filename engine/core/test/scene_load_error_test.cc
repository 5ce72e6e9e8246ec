/*
 * Checks how a failed scene load becomes one sentence for the user plus a structured record.
 * SceneLoadError takes the caught exception, the scene's spec and optionally the model builder.
 * The exception's text supplies the reason and the element, the spec supplies the name of what
 * failed, and the builder's labels turn a mangled element name back into a link name. details()
 * gives the record, and what() gives the same record as text behind a marker.
 */
#include <gtest/gtest.h>

#include "core/errors.h"
#include "rirura/sim/model_builder.h"
#include "rirura/solvers/mujoco/errors.h"
#include "ruzu/errors.h"

namespace yarvel::engine::core {
namespace {

// With a single robot in the spec, its robot_name is what the message says could not be loaded.
const Json kArmOnly = Json::parse(R"({"robot": {"mjcf": "arm.xml"}, "robot_name": "arm"})");

struct Case {
  const char* name;
  std::string text;
  Json spec;
  std::string message;
  Json element;
};

TEST(SceneLoadError, ExplainsTheRejection) {
  // 300 characters are well over the 180 that the message keeps; the full stop comes after the
  // cut.
  const std::string long_sentence(300, 'x');
  // Message and element are checked apart because they can differ: the zero-size case leaves 'g'
  // out of the sentence but still reports it. In the path case a path ends at a space, so
  // "/home/me/a b/part.obj" turns into two placeholders around " b", and the run of dots shrinks
  // to one.
  const Case cases[] = {
      {"mass of a named link", "link check failed: mass must be positive\nElement name 'link_3'", kArmOnly,
       "Couldn't load arm: a moving link 'link_3' has invalid mass or inertia. Correct those values in the model.",
       "link_3"},
      {"joint limits", "Error: range[0] should be smaller than range[1]\nElement name \"elbow\"", kArmOnly,
       "Couldn't load arm: joint 'elbow' has invalid movement limits. Check its lower and upper limits in the model.",
       "elbow"},
      {"the element as MuJoCo 2.2.2 names it",
       "MuJoCo could not compile the converted model: Error: mass and inertia of moving bodies must be larger "
       "than mjMINVAL\nObject name = link1, id = 1, line = 8, column = -1",
       kArmOnly, "Couldn't load arm: a moving link 'link1' has invalid mass or inertia. Correct those values in the model.",
       "link1"},
      {"zero size ignores the element", "geom with size of zero, Element name 'g'", kArmOnly,
       "Couldn't load arm: a collision shape has zero size. Check the model's mesh scale and collision geometry.",
       "g"},
      {"first line without prefixes and paths", "\n  ValueError: Error: mesh /home/me/a b/part.obj is bad....\nmore",
       kArmOnly, "Couldn't load arm: mesh [model path] b[model path] is bad.", Json()},
      {"objects name the last object",
       "bad",
       Json::parse(R"({"objects": [{"title": "Mug"}, {"usd": "/x/assets/crate.usda"}]})"),
       "Couldn't load crate.usda: bad.", Json()},
      {"robots and objects name the scene", "bad",
       Json::parse(R"({"robot": {"mjcf": "a.xml"}, "objects": [{"name": "box"}, {"name": "cup"}]})"),
       "Couldn't load this scene: bad.", Json()},
      {"the room names itself", "bad", Json::parse(R"({"scene": {"name": "Kitchen"}})"),
       "Couldn't load Kitchen: bad.", Json()},
      {"a title that is no text", "bad", Json::parse(R"({"objects": [{"title": 7}]})"), "Couldn't load 7: bad.",
       Json()},
      {"long explanations are cut", long_sentence, Json::object(),
       "Couldn't load this scene: " + std::string(180, 'x') + ".", Json()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SceneLoadError e(rz::InvalidValue(c.text), c.spec);
    EXPECT_EQ(e.details()["message"], c.message);
    EXPECT_EQ(e.details()["element"], c.element);
    // The record carries "ValueError" for rz::InvalidValue, not the C++ class name.
    EXPECT_EQ(e.details()["error_type"], "ValueError");
  }
}

TEST(SceneLoadError, TextIsTheMarkerAndTheRecord) {
  const SceneLoadError e(rirura::MuJoCoCompileError("Error: mass must be positive\nElement name 'Stoß'"),
                         Json::parse(R"({"robots": [{"name": "Ärm", "robot": {}}]})"));
  // The reason keeps the "Error:" prefix that the message drops, and its line break becomes a
  // space so the record stays on one line. Non-ASCII names are written as they are, not as
  // escapes.
  EXPECT_STREQ(e.what(),
               "[scene_load] {\"message\": \"Couldn't load Ärm: a moving link 'Stoß' has invalid mass or "
               "inertia. Correct those values in the model.\", \"asset\": \"Ärm\", \"element\": \"Stoß\", "
               "\"reason\": \"Error: mass must be positive Element name 'Stoß'\", \"error_type\": "
               "\"MuJoCoCompileError\"}");
}

// With no text to quote, the error's kind takes the place of the reason, and the element is
// written as null, not left out.
TEST(SceneLoadError, EmptyFailureExplainsByItsKindAndNullElement) {
  const SceneLoadError e(rirura::MuJoCoConversionError(""), Json::object());
  EXPECT_EQ(e.details()["message"], "Couldn't load this scene: MuJoCoConversionError.");
  EXPECT_TRUE(e.details()["element"].is_null());
  EXPECT_NE(std::string(e.what()).find("\"element\": null"), std::string::npos);
}

TEST(SceneLoadError, ElementMapsToTheBuilderLabel) {
  rirura::ModelBuilder b;
  // The error names the link with underscores where the label has slashes. Matching
  // "_World_arm_link_3" to "/World/arm/link_3" lets the message use the last part, "link_3", which
  // could not be split off reliably from the underscores alone.
  b.body_label = {"/World/arm/base", "/World/arm/link_3"};
  const SceneLoadError e(rz::InvalidValue("inertia must be positive: Element name '_World_arm_link_3'"),
                         kArmOnly, &b);
  EXPECT_EQ(e.details()["element"], "link_3");
  EXPECT_EQ(e.details()["message"],
            "Couldn't load arm: a moving link 'link_3' has invalid mass or inertia. Correct those values in the "
            "model.");
}

}  // namespace
}  // namespace yarvel::engine::core
