#include "core/build_admission.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/errors.h"
#include "rirura/solvers/mujoco/errors.h"
#include "ruzu/errors.h"
#include "scene/errors.h"

namespace yarvel::engine::core {
namespace {

using Json = nlohmann::ordered_json;

TEST(ShapeBudget, CountsEveryShape) {
  rirura::ModelBuilder b;
  for (int i = 0; i < MAX_SHAPES; ++i) b.add_shape_sphere(-1, 0.1f);
  EXPECT_NO_THROW(_check_shape_budget(b));
  b.add_shape_box(-1);
  try {
    _check_shape_budget(b);
    ADD_FAILURE() << "12,001 shapes passed";
  } catch (const ResourceLimitError& e) {
    EXPECT_STREQ(e.what(),
                 "This has 12,001 collision and visual shapes, more than the phone can simulate (12,000). Its "
                 "collision meshes are probably split into many small pieces: use convex hulls, or tap Fix with AI.");
  }
}

TEST(MuJoCoRejection, OnlyTheSolversRefusals) {
  EXPECT_TRUE(_mujoco_rejected(rirura::MuJoCoCompileError("compile")));
  EXPECT_TRUE(_mujoco_rejected(rirura::MuJoCoConversionUnsupported("tendon wrap")));
  EXPECT_TRUE(_mujoco_rejected(rirura::MuJoCoConversionError("conversion")));
  EXPECT_FALSE(_mujoco_rejected(rz::InvalidValue("builder")));
  EXPECT_FALSE(_mujoco_rejected(scene::InvalidValue("scene")));
  EXPECT_FALSE(_mujoco_rejected(ResourceLimitError("memory")));
}

std::string usda(const std::string& name, const std::string& body) {
  const auto path = std::filesystem::temp_directory_path() / ("fallback_rule_" + name + ".usda");
  std::ofstream(path) << "#usda 1.0\ndef Xform \"World\"\n{\n    def Cube \"Box\" " << body << "\n    {\n    }\n}\n";
  return path.string();
}

TEST(FeatherstoneFallback, Rule) {
  const std::string rigid = usda("rigid", "(\n        prepend apiSchemas = [\"PhysicsRigidBodyAPI\"]\n    )");
  const std::string still = usda("static", "");
  const struct {
    Json spec;
    bool allowed;
  } cases[] = {
      {Json::object(), true},
      {Json{{"robot", {{"mjcf", "a.xml"}}}}, true},
      {Json{{"objects", Json::array({Json::object()})}}, false},
      {Json{{"objects", Json::array()}}, true},
      {Json{{"playground", true}, {"playground_props", Json::array()}}, true},
      {Json{{"playground", true}}, false},
      {Json{{"playground", true}, {"playground_props", {"cube"}}}, false},
      {Json{{"playground", false}}, true},
      {Json{{"scene", {{"name", "no file"}}}}, true},
      {Json{{"scene", {{"usd", still}}}}, true},
      {Json{{"scene", {{"usd", rigid}}}}, false},
      {Json{{"robot", {{"imported", true}}}}, false},
      {Json{{"robot", {{"imported_meta", nullptr}}}}, true},
      {Json{{"robots", {{{"robot", {{"mjcf", "a.xml"}}}}, {{"robot", {{"articulated", true}}}}}}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(_allows_featherstone_fallback(c.spec), c.allowed) << c.spec.dump();
}

}  // namespace
}  // namespace yarvel::engine::core
