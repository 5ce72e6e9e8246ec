// The room's spawn point and floor height from a room record's boxes.
#include <gtest/gtest.h>

#include <cmath>

#include "core/spawn_placement.h"

namespace yarvel::engine::core {
namespace {

// Boxes by shape index: a 4 m x 4 m floor with its top at 0.1, a raised 1 m x 1 m platform at
// 0.3 in one corner.
Json room(Json obstacles = Json::object()) {
  Json boxes = {{"3", {{-2, -2, 0.0}, {2, 2, 0.1}}}, {"4", {{1, 1, 0.25}, {2, 2, 0.3}}}};
  for (const auto& [k, v] : obstacles.items()) boxes[k] = v;
  return Json{{"boxes", boxes}, {"floors", {3, 4}}, {"spawn_prim", nullptr}};
}

TEST(FloorUnder, HighestFloorHoldingThePoint) {
  const Json r = room();
  EXPECT_EQ(_floor_under(r, 0.0, 0.0), 0.1);
  EXPECT_EQ(_floor_under(r, 1.5, 1.5), 0.3);
  EXPECT_EQ(_floor_under(r, 5.0, 0.0), 0.0);
  EXPECT_EQ(_floor_under(Json{{"boxes", Json::object()}, {"floors", Json::array()}}, 0.0, 0.0), 0.0);
}

TEST(SceneSpawn, AuthoredOriginFreeSpotOrFallback) {
  struct Case {
    const char* what;
    Json scene;
    const char* source;
  };
  Json authored = room();
  authored["spawn_prim"] = {1.0, -1.0, 0.1, 0.5};
  const Json table = {{"7", {{-0.3, -0.3, 0.1}, {0.3, 0.3, 0.8}}}};
  const Json rug = {{"8", {{-1, -1, 0.1}, {1, 1, 0.12}}}};
  const Json wall_to_wall = {{"9", {{-3, -3, 0.0}, {3, 3, 2.0}}}};
  const Case cases[] = {
      {"authored", authored, "authored"},
      {"clear origin", room(), "origin"},
      {"a rug does not block", room(rug), "origin"},
      {"table at the origin", room(table), "free spot"},
      {"nothing fits", room(wall_to_wall), "fallback"},
  };
  const double rad = 0.3, height = 0.5;
  for (const Case& c : cases) {
    const Json spawn = _scene_spawn(c.scene, rad, height);
    EXPECT_EQ(spawn["source"], c.source) << c.what;
    ASSERT_EQ(spawn.size(), 5u) << c.what;
    const double x = spawn["x"], y = spawn["y"];
    if (std::string(c.source) == "authored") {
      EXPECT_EQ(spawn, (Json{{"x", 1.0}, {"y", -1.0}, {"z", 0.1}, {"yaw", 0.5}, {"source", "authored"}}));
    } else if (std::string(c.source) == "fallback") {
      EXPECT_EQ(spawn, (Json{{"x", 0.0}, {"y", 0.0}, {"z", 0.0}, {"yaw", 0.0}, {"source", "fallback"}}));
    } else {
      EXPECT_EQ(spawn["z"], _floor_under(c.scene, x, y)) << c.what;
      EXPECT_EQ(spawn["yaw"], 0.0);
    }
    if (std::string(c.what) == "table at the origin") {
      // Clear of the table by the robot's radius, and as near the origin as the spots allow.
      const double gap = std::hypot(std::max(std::abs(x) - 0.3, 0.0), std::max(std::abs(y) - 0.3, 0.0));
      EXPECT_GE(gap, rad);
      EXPECT_LT(std::hypot(x, y), 1.2);
    }
  }
}

}  // namespace
}  // namespace yarvel::engine::core
