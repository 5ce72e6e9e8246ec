// Which bodies a drag may move, and the validation of picking rays.
#include <gtest/gtest.h>

#include "picking/picking.h"

namespace yarvel::engine::picking {
namespace {

// Joint j joins `parent` to `child` with `type`; bodies need not exist for the walk.
rirura::ModelBuilder chain(const std::vector<std::tuple<int, int, rirura::JointType>>& joints) {
  rirura::ModelBuilder b;
  for (const auto& [parent, child, type] : joints) {
    b.joint_parent.push_back(parent);
    b.joint_child.push_back(child);
    b.joint_type.push_back(int32_t(type));
  }
  return b;
}

TEST(MovableLinks, WalksTowardsTheRoot) {
  using J = rirura::JointType;
  // 0 on a free joint; 1 hinged to the world, 2 welded to 1; 3 welded to the world; 4 and 5 a
  // loop of fixed joints; 6 named by two joints, the later a slider.
  const auto b = chain({{-1, 0, J::FREE}, {-1, 1, J::REVOLUTE}, {1, 2, J::FIXED}, {-1, 3, J::FIXED},
                        {5, 4, J::FIXED}, {4, 5, J::FIXED}, {-1, 6, J::FIXED}, {-1, 6, J::PRISMATIC},
                        {-1, 7, J::BALL}, {-1, 8, J::D6}});
  EXPECT_EQ(movable_links(b, {8, 2, 0, 1, 3, 4, 5, 6, 7, -1, 99, 2}), (std::vector<int>{1, 2, 6, 7, 8}));
  EXPECT_TRUE(movable_links(b, {}).empty());
  // Two joints with one child: the later one decides.
  EXPECT_TRUE(movable_links(chain({{-1, 0, J::REVOLUTE}, {-1, 0, J::FIXED}}), {0}).empty());
}

TEST(Ray, ValidatesAndNormalises) {
  const auto [origin, direction] = ray({{"origin", {1, 2, 3}}, {"direction", {0, 0, 2}}});
  EXPECT_EQ(origin, rz::vec3f(1, 2, 3));
  EXPECT_EQ(direction, rz::vec3f(0, 0, 1));
  EXPECT_NO_THROW(ray({{"origin", {10000, -10000, 0}}, {"direction", {0, 0, 1e-8}}}));

  const std::string finite = "Picking needs a finite origin and direction";
  const std::string range = "Picking ray is outside the supported range";
  const Json nan = std::nan("");
  const std::vector<std::pair<Json, std::string>> bad = {
      {{{"origin", {0, 0, 0}}}, finite},
      {{{"origin", {0, 0, 0}}, {"direction", {0, 0, 1, 0}}}, finite},
      {{{"origin", {0, 0, 0}}, {"direction", {{0, 0, 1}}}}, finite},
      {{{"origin", {nan, 0, 0}}, {"direction", {0, 0, 0}}}, finite},
      {{{"origin", {0, 0, 0}}, {"direction", {"a", 0, 1}}}, finite},
      {{{"origin", {0, 0, 0}}, {"direction", {0, 0, 0}}}, range},
      {{{"origin", {10000.5, 0, 0}}, {"direction", {0, 0, 1}}}, range},
      {{{"origin", {0, -20000, 0}}, {"direction", {0, 0, 1}}}, range},
  };
  for (const auto& [arg, message] : bad) {
    try {
      ray(arg);
      ADD_FAILURE() << arg.dump();
    } catch (const RayError& e) {
      EXPECT_EQ(e.what(), message) << arg.dump();
    }
  }
}

TEST(Control, NoPickingObjectMeansNoDrag) {
  for (const char* op : {"pick_begin", "pick_update", "pick_end"})
    EXPECT_EQ(control({{"op", op}}), Json({{"active", false}})) << op;
  EXPECT_THROW(control({{"origin", {0, 0, 0}}}), MissingKey);
}

}  // namespace
}  // namespace yarvel::engine::picking
