// A workshop scene for tests and benchmarks: an articulated quadruped and a catalogue humanoid,
// a table fixture, five objects and a conveyor, from the files of engine/scene/test/data and the
// MJCF robots of the test data.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace yarvel::engine::scene::fixture {

inline std::string data(const std::string& name) {
  return std::string(YARVEL_SOURCE_DIR) + "/engine/scene/test/data/" + name;
}
inline std::string mjcf(const std::string& name) {
  return std::string(YARVEL_TESTDATA_DIR) + "/mjcf/" + name;
}

inline nlohmann::ordered_json workshop(const nlohmann::ordered_json& solver) {
  using Json = nlohmann::ordered_json;
  Json spec;
  spec["solver"] = solver;
  spec["robots"] = {{{"name", "dog"}, {"robot", {{"mjcf", mjcf("go1/go1.xml")}, {"articulated", true}}}},
                    {{"name", "walker"}, {"robot", {{"mjcf", mjcf("humanoid.xml")}, {"spawn_z", 1.4}}}}};
  spec["fixtures"] = {{{"usd", data("table.usda")}, {"x", 2.0}}};
  spec["objects"] = {{{"usd", data("mug.usda")}, {"x", 1.0}, {"y", 1.0}},
                     {{"usd", data("crate.usda")}, {"x", -1.0}, {"y", 1.0}, {"yaw_deg", 30}},
                     {{"usd", data("mug.usda")}, {"x", 1.0}, {"y", -1.0}, {"avoid", {1.0, -1.2, 0.3}}},
                     {{"primitive", {{"shape", "box"}, {"size", 0.05}, {"mass", 0.2}}}, {"x", 0.0}, {"y", 2.0}},
                     {{"primitive", {{"shape", "sphere"}, {"size", 0.04}, {"mass", 0.1}}}, {"x", 0.5}, {"y", 2.0}}};
  spec["conveyors"] = {{{"x", -2.0}, {"length", 1.5}}};
  return spec;
}

// `count` quadrupeds on an empty floor.
inline nlohmann::ordered_json kennel(const nlohmann::ordered_json& solver, int count) {
  using Json = nlohmann::ordered_json;
  Json spec;
  spec["solver"] = solver;
  spec["robots"] = Json::array();
  for (int i = 0; i < count; ++i)
    spec["robots"].push_back({{"name", "dog" + std::to_string(i)}, {"robot", {{"mjcf", mjcf("go1/go1.xml")}}}});
  return spec;
}

}  // namespace yarvel::engine::scene::fixture
