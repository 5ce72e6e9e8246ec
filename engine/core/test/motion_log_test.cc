// The motion log: what is tracked, when it reports and how a line reads.
#include "core/motion_log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace yarvel::engine::core {
namespace {

using Json = MotionLog::Json;

// Runs `periods` ticks at the poses `at(n)` gives and returns what went to standard error.
template <class Poses>
std::string run(MotionLog& log, int periods, Poses at) {
  testing::internal::CaptureStderr();
  for (int n = 1; n <= periods; ++n) {
    const std::vector<rz::transformf> q = at(n);
    log.tick(q);
  }
  return testing::internal::GetCapturedStderr();
}

rz::transformf at_x(double x) {
  return rz::transformf(rz::vec3f(float(x), 0.0f, 0.0f), rz::quatf(0, 0, 0, 1));
}

TEST(MotionLog, TracksObjectsAndFloatingRobotsWithTheirLabels) {
  const Json objects = Json::parse(R"([{"bodies": [9]}, {"bodies": [], "prop": "ball"},
      {"bodies": [2], "usd": "/assets/props/mug_01.usd"}, {"bodies": [3], "name": "crate.old"}])");
  const Json scene = Json::parse(R"([{"bodies": [4], "prop": "lamp"}])");
  const Json robots = Json::parse(R"([{"name": "rover", "floating": true, "ranges": {"bodies": [5, 8]}},
      {"name": "arm", "floating": false, "ranges": {"bodies": [8, 12]}}])");
  const MotionLog log(objects, scene, robots);
  EXPECT_EQ(log.items, (std::vector<std::pair<std::string, int>>{
                           {"object", 9}, {"mug_01", 2}, {"crate", 3}, {"lamp", 4}, {"robot rover", 5}}));
}

TEST(MotionLog, ReportsAtTheSecondCheckAndAccumulatesDrift) {
  MotionLog log(Json::parse(R"([{"bodies": [0], "prop": "fast"}, {"bodies": [1], "prop": "slow"}])"),
                Json::array(), Json::array());
  // 1.5 mm per second and 0.6 mm per second: the slow one crosses 1 mm only at the third check.
  const std::string out = run(log, 150, [](int n) {
    const double s = n * 0.02;
    return std::vector<rz::transformf>{at_x(0.0015 * s), at_x(0.0006 * s)};
  });
  EXPECT_EQ(out,
            "[motion] t=2s fast moved 1.5 mm (dx +1.5 dy +0.0 dz +0.0) turned 0.0 deg at (0.00, 0.00, 0.00)\n"
            "[motion] t=3s fast moved 1.5 mm (dx +1.5 dy +0.0 dz +0.0) turned 0.0 deg at (0.00, 0.00, 0.00)\n"
            "[motion] t=3s slow moved 1.2 mm (dx +1.2 dy +0.0 dz +0.0) turned 0.0 deg at (0.00, 0.00, 0.00)\n");
}

TEST(MotionLog, ThresholdsSignFlipsExplosionsAndTheLineLimit) {
  // Under 1 mm is not reported; q and -q are the same orientation.
  MotionLog still(Json::parse(R"([{"bodies": [0]}])"), Json::array(), Json::array());
  EXPECT_EQ(run(still, 100, [](int n) {
              rz::transformf t = at_x(n > 50 ? 0.0009 : 0.0);
              if (n > 50) t.q = rz::quatf(0, 0, 0, -1);
              return std::vector<rz::transformf>{t};
            }),
            "");
  MotionLog boom(Json::parse(R"([{"bodies": [0], "prop": "crate"}])"), Json::array(), Json::array());
  EXPECT_EQ(run(boom, 100, [](int n) { return std::vector<rz::transformf>{at_x(n > 50 ? NAN : 0.0)}; }),
            "[motion] t=2s crate has non-finite pose (exploded)\n");

  Json many = Json::array();
  for (int i = 0; i < 15; ++i) many.push_back(Json{{"bodies", {i}}, {"prop", "p" + std::to_string(i)}});
  MotionLog crowd(many, Json::array(), Json::array());
  const std::string out = run(crowd, 100, [](int n) {
    return std::vector<rz::transformf>(15, at_x(n > 50 ? 0.01 : 0.0));
  });
  EXPECT_NE(out.find("[motion] t=2s p11 moved"), std::string::npos);
  EXPECT_EQ(out.find("p12 moved"), std::string::npos);
  EXPECT_NE(out.find("[motion] t=2s ... and 3 more\n"), std::string::npos);
  // All fifteen references moved: nothing more to report at the next check.
  EXPECT_EQ(run(crowd, 50, [](int) { return std::vector<rz::transformf>(15, at_x(0.01)); }), "");

  // A body beyond the poses makes every check return silently.
  MotionLog beyond(Json::parse(R"([{"bodies": [4]}])"), Json::array(), Json::array());
  EXPECT_EQ(run(beyond, 100, [](int n) { return std::vector<rz::transformf>{at_x(n)}; }), "");
  EXPECT_FALSE(beyond.last);
}

}  // namespace
}  // namespace yarvel::engine::core
