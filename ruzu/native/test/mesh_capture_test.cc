#include "ruzu/native/mesh_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../src/apic_state.h"
#include "recorded_scene.h"
#include "ruzu/native/cpu_replay.h"
#include "ruzu/native/error.h"
#include "ruzu/native/graph_load.h"
#include "ruzu/native/graph_params.h"
#include "ruzu/native/graph_save.h"
#include "ruzu/native/mesh.h"

namespace {

// A unit tetrahedron over caller-owned arrays.
struct Tetrahedron {
  std::vector<rz::vec3f> points = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  std::vector<rz::vec3f> velocities = {{1, 0, 0}, {1, 0, 0}, {1, 0, 0}, {1, 0, 0}};
  std::vector<int32_t> indices = {0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3};
  uint64_t id = 0;

  explicit Tetrahedron(bool with_velocities, bool winding = true) {
    id = rz_mesh_create_host(
        array(points.data(), 4, 12),
        with_velocities ? array(velocities.data(), 4, 12) : rz::array_t<rz::vec3f>{},
        array(indices.data(), 12, 4), 4, 4, winding ? 1 : 0, 0, nullptr, 1);
  }
  ~Tetrahedron() { rz_mesh_destroy_host(id); }

  template <typename T>
  static rz::array_t<T> array(T* data, int32_t count, int32_t stride) {
    rz::array_t<T> a{};
    a.data = data;
    a.shape[0] = count;
    a.strides[0] = stride;
    a.ndim = 1;
    return a;
  }
};

TEST(MeshCapture, RegistersEachMeshOnceWithACopyOfItsData) {
  Tetrahedron mesh(false);
  ASSERT_NE(mesh.id, 0u);
  APICState* state = rz_apic_create_state();
  ASSERT_TRUE(rz_apic_register_mesh(state, mesh.id));
  mesh.points[1] = {5, 5, 5};
  ASSERT_TRUE(rz_apic_register_mesh(state, mesh.id));
  ASSERT_EQ(state->meshes.size(), 1u);
  const APICMeshRecord& record = state->meshes[0];
  EXPECT_EQ(record.point_count, 4u);
  EXPECT_EQ(record.triangle_count, 4u);
  EXPECT_EQ(record.support_winding_number, 1);
  EXPECT_EQ(record.velocities_region, 0u);
  EXPECT_EQ(record.mesh_id, mesh.id);
  EXPECT_EQ(state->region_infos.size(), 2u);
  const APICState::RegionInfo& points = state->region_infos[record.points_region];
  EXPECT_EQ(points.attribute, 12u);
  EXPECT_EQ(state->region_infos[record.indices_region].attribute, 4u);
  ASSERT_EQ(points.data.size(), 48u);
  float x = 0;
  std::memcpy(&x, points.data.data() + 12, 4);
  EXPECT_EQ(x, 1.0f);  // as registered, not as changed afterwards
  rz_apic_destroy_state(state);
}

TEST(MeshCapture, NothingToRegisterAndUnknownMeshes) {
  APICState* state = rz_apic_create_state();
  EXPECT_TRUE(rz_apic_register_mesh(nullptr, 1234));
  EXPECT_TRUE(rz_apic_register_mesh(state, 0));
  rz::set_error_output_enabled(false);
  EXPECT_FALSE(rz_apic_register_mesh(state, 0xDEAD));
  rz::set_error_output_enabled(true);
  EXPECT_STREQ(rz_get_error_string(), "Ruzu APIC error: invalid or expired mesh ID 0xdead");
  EXPECT_TRUE(state->meshes.empty());
  EXPECT_TRUE(state->region_infos.empty());
  EXPECT_FALSE(rz_apic_is_mesh(0xDEAD));
  rz_apic_destroy_state(state);
}

uint64_t g_kernel_mesh = 0;
int32_t g_kernel_points = 0;

void read_mesh(void*, void* args) {
  std::memcpy(&g_kernel_mesh, args, 8);
  g_kernel_points = reinterpret_cast<const rz::Mesh*>(g_kernel_mesh)->point_total;
}

TEST(MeshCapture, LoadedGraphRebuildsTheMeshAndRewritesItsHandles) {
  std::string path = rz::test_scene::temp_path("mesh.rzg");
  uint64_t handle_slot[2] = {0, 77};
  {
    Tetrahedron mesh(true);
    handle_slot[0] = mesh.id;
    APICState* state = rz_apic_create_state();
    rz_apic_begin_recording(state, 1);
    APICLaunchPtrLocation handle{};
    handle.region = -1;
    handle.value = mesh.id;
    handle.kind = APIC_RELOC_HANDLE;
    rz::test_scene::record_launch(state, "mesh", "", 1, 1, {rz::test_scene::param(0, 8, 8, 1)},
                                  {handle}, std::vector<uint8_t>(8, 0));
    const rz::APICRegionRef slots = rz::apic_resolve_host_ptr(state, handle_slot, 16);
    rz::apic_record_memset(state, slots, 0, 0);
    rz_apic_end_recording(state);
    ASSERT_TRUE(rz_apic_register_mesh(state, mesh.id));
    EXPECT_EQ(state->region_infos.size(), 4u);
    rz_apic_register_ptr_location(state, static_cast<uint32_t>(slots.region), 0, 8, 2);
    rz_apic_register_binding(state, "slots", static_cast<uint32_t>(slots.region));
    ASSERT_TRUE(rz_apic_state_save(state, path.c_str(), 0)) << rz_get_error_string();
    rz_apic_destroy_state(state);
  }
  APICGraph* graph = rz_apic_load_graph(nullptr, path.c_str(), 1);
  ASSERT_NE(graph, nullptr) << rz_get_error_string();
  uint64_t loaded[2] = {};
  ASSERT_TRUE(rz_apic_get_param(graph, "slots", loaded, sizeof loaded));
  EXPECT_TRUE(rz_apic_is_mesh(loaded[0]));
  EXPECT_EQ(loaded[1], 77u);
  rz_apic_register_loaded_cpu_kernel(graph, "mesh", nullptr, reinterpret_cast<void*>(&read_mesh),
                                     nullptr);
  ASSERT_TRUE(rz_apic_cpu_replay_graph(graph));
  EXPECT_EQ(g_kernel_mesh, loaded[0]);
  EXPECT_EQ(g_kernel_points, 4);
  const auto* rebuilt = reinterpret_cast<const rz::Mesh*>(loaded[0]);
  EXPECT_NE(rebuilt->velocities.data, nullptr);
  EXPECT_NE(rebuilt->angle_props, nullptr);
  rz_apic_destroy_graph(graph);
  EXPECT_FALSE(rz_apic_is_mesh(loaded[0]));
}

TEST(MeshCapture, LoaderRefusesAMeshWhoseIndicesLeaveItsPoints) {
  std::string path = rz::test_scene::temp_path("bad_mesh.rzg");
  {
    Tetrahedron mesh(false, false);
    APICState* state = rz_apic_create_state();
    ASSERT_TRUE(rz_apic_register_mesh(state, mesh.id));
    state->region_infos[state->meshes[0].indices_region].data[0] = 9;  // index 9 of 4 points
    ASSERT_TRUE(rz_apic_state_save(state, path.c_str(), 0));
    rz_apic_destroy_state(state);
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(rz_apic_load_graph(nullptr, path.c_str(), 1), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Ruzu APIC error: failed to create mesh from serialized data\n");
}

}  // namespace
