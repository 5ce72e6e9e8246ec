// The engine as the studio drives it: through the interpreter shim, started on the build's
// bundle. One quadruped from MJCF on each solver: load_spec and its reply, 100 periods of step
// through the fast call with the joints following a target written in place, a render mesh blob
// through the bytes call decoded back, reset, and release.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "shim_api.h"

namespace yarvel::shim::test {
namespace {

using json = nlohmann::json;

class EngineThroughShim : public ::testing::TestWithParam<const char*> {
 protected:
  static void SetUpTestSuite() {
    ErrorRecord error;
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    ASSERT_EQ(ShimApi::open().initialize(bundle_dir().c_str(), exe.c_str(), nullptr, nullptr, error.get()), 0)
        << error.to_json();
  }

  const ShimApi& api = ShimApi::open();

  json call(const char* function, const json& arg) {
    ErrorRecord error;
    char* text = api.call_json("yarvel_engine", function, arg.dump().c_str(), error.get());
    if (text == nullptr) return {{"error", error.to_json()}};
    json out = json::parse(text);
    free(text);
    return out;
  }

  void* resolve(const char* function) {
    ErrorRecord error;
    void* handle = api.resolve("yarvel_engine", function, error.get());
    EXPECT_NE(handle, nullptr) << error.to_json();
    return handle;
  }

  // One fast call with integer arguments; the error record's type on failure.
  std::string fast(void* handle, std::vector<int64_t> values, yl_py_value* result = nullptr) {
    std::vector<yl_py_value> args;
    for (int64_t v : values) args.push_back({YL_PY_INTEGER, 0, v, 0.0});
    ErrorRecord error;
    yl_py_value out{};
    if (api.call_fast(handle, args.data(), int(args.size()), result ? result : &out, nullptr, 0, error.get()) != 0)
      return error.type() + ": " + error.message();
    return "";
  }

  static json spec(const char* solver) {
    return {{"solver", solver},
            {"robots", {{{"name", "dog"}, {"robot", {{"mjcf", std::string(YARVEL_TESTDATA_DIR) + "/mjcf/go1/go1.xml"}}}}}}};
  }
};

template <class T>
T* at(const json& address) {
  return reinterpret_cast<T*>(uintptr_t(address.get<uint64_t>()));
}

TEST_P(EngineThroughShim, LoadStepMeshResetRelease) {
  const json reply = call("load_spec", spec(GetParam()));
  ASSERT_FALSE(reply.contains("error")) << reply.dump();
  const int64_t id = reply["engine_id"];
  EXPECT_EQ(reply["solver"], std::string(GetParam()) == "mujoco" ? "Rirura MuJoCo" : "Rirura Featherstone");
  EXPECT_EQ(reply["robot_dofs"], 18);  // a floating base and twelve joints
  EXPECT_EQ(reply["robot_coords"], 19);
  EXPECT_EQ(reply["joint_dof_count"], reply["robot_dofs"]);
  EXPECT_GT(reply["body_count"].get<int>(), 12);
  EXPECT_EQ(reply["period_dt"], 0.02);
  EXPECT_EQ(reply["robots"].size(), 1u);
  EXPECT_EQ(reply["telemetry"]["contact_max"], 256);
  for (const char* key : {"body_q", "joint_q", "joint_qd", "body_qd", "joint_target_q", "joint_target_qd"})
    EXPECT_NE(reply["arrays"][key].get<uint64_t>(), 0u) << key;

  // Hold the pose but swing one thigh by 0.3 rad, written where the studio writes targets (one
  // per joint coordinate).
  const json& robot = reply["robots"][0];
  const int k = 1;  // the front-right thigh
  const int q = robot["q_index"][k];
  float* targets = at<float>(reply["arrays"]["joint_target_q"]);
  const float* joint_q = at<float>(reply["arrays"]["joint_q"]);
  const float start = joint_q[q];
  targets[q] = start + 0.3f;

  void* step = resolve("step");
  void* reset = resolve("reset");
  yl_py_value result{};
  for (int i = 0; i < 100; ++i) ASSERT_EQ(fast(step, {1, id}, &result), "");
  EXPECT_EQ(result.tag, YL_PY_INTEGER);
  EXPECT_EQ(result.integer, 1);
  EXPECT_NEAR(joint_q[q], start + 0.3f, 0.1) << GetParam();
  const float* body_q = at<float>(reply["arrays"]["body_q"]);
  for (int b = 0; b < reply["body_count"].get<int>() * 7; ++b) ASSERT_TRUE(std::isfinite(body_q[b]));

  // The first mesh a visual names, decoded back.
  int mesh_index = -1;
  for (const json& v : reply["visuals"])
    if (v.contains("mesh") && v["mesh"].is_number_integer()) {
      mesh_index = v["mesh"];
      break;
    }
  if (mesh_index >= 0) {
    ErrorRecord error;
    void* data = nullptr;
    uint64_t size = 0;
    const std::string arg = "[" + std::to_string(mesh_index) + ", " + std::to_string(id) + "]";
    ASSERT_EQ(api.call_bytes("yarvel_engine", "mesh", arg.c_str(), &data, &size, error.get()), 0) << error.to_json();
    ASSERT_GE(size, 20u);
    int32_t head[5];
    std::memcpy(head, data, sizeof head);
    EXPECT_EQ(head[0], 0x48534D59);
    EXPECT_EQ(head[1], 2);
    const uint64_t V = uint64_t(head[2]), I = uint64_t(head[3]);
    const uint64_t floats = 6 * V + (head[4] & 1 ? 2 * V : 0) + (head[4] & 2 ? 6 * V : 0);
    EXPECT_EQ(size, 20 + 4 * floats + 4 * I);
    std::vector<int32_t> indices(I);
    std::memcpy(indices.data(), static_cast<char*>(data) + 20 + 4 * floats, 4 * I);
    for (int32_t i : indices) ASSERT_LT(uint64_t(i), V);
    free(data);
  }

  ASSERT_EQ(fast(reset, {id}), "");
  EXPECT_NEAR(joint_q[q], start, 1e-5);

  EXPECT_TRUE(call("release", id).is_null());
  EXPECT_EQ(fast(step, {1, id}), "KeyError: " + std::to_string(id));
  api.release(step);
  api.release(reset);
}

INSTANTIATE_TEST_SUITE_P(Solvers, EngineThroughShim, ::testing::Values("mujoco", "featherstone"));

TEST_F(EngineThroughShim, ACommandOnAReleasedEngineIsAWordedError) {
  const json reply = call("control", {{"op", "state"}, {"engine_id", 4242}});
  ASSERT_TRUE(reply.contains("error"));
  EXPECT_EQ(reply["error"]["type"], "KeyError");
  EXPECT_EQ(reply["error"]["message"], "4242");
}

}  // namespace
}  // namespace yarvel::shim::test
