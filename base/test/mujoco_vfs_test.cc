/*
 * Exercises in-memory MJCF compilation with a model that needs one mesh file. A small STL built in
 * code serves as the asset, and the cases cover success, an asset not supplied and a name used
 * twice.
 */
#include "base/mujoco_vfs.h"

#include <gtest/gtest.h>
#include <mujoco/mujoco.h>

#include <cstdint>
#include <cstring>

namespace {

// A binary STL tetrahedron: header, triangle count, then normal, three corners and a word each.
std::string tetrahedron_stl() {
  const float corners[4][3] = {{0, 0, 0}, {0.1f, 0, 0}, {0, 0.1f, 0}, {0, 0, 0.1f}};
  // Corners run counterclockwise seen from outside, so the faces point outward.
  const int faces[4][3] = {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}};
  // The file comes to 80 + 4 + 4 * 50 = 284 bytes.
  std::string out(80, '\0');
  const uint32_t count = 4;
  out.append(reinterpret_cast<const char*>(&count), 4);
  for (const auto& f : faces) {
    const float normal[3] = {0, 0, 0};
    out.append(reinterpret_cast<const char*>(normal), sizeof normal);
    for (int k : f) out.append(reinterpret_cast<const char*>(corners[k]), 3 * sizeof(float));
    out.append(2, '\0');
  }
  return out;
}

const char* kMeshModel = R"(<mujoco>
  <asset><mesh name="tet" file="tet.stl"/></asset>
  <worldbody><body><freejoint/><geom type="mesh" mesh="tet"/></body></worldbody>
</mujoco>)";

TEST(MujocoVfs, CompilesTextWithTheAssetsItNames) {
  const yarvel::MjcfCompileResult r =
      yarvel::compile_mjcf_in_vfs(kMeshModel, "robot.xml", {{"tet.stl", tetrahedron_stl()}});
  ASSERT_NE(r.model, nullptr) << r.error;
  EXPECT_TRUE(r.stored);
  EXPECT_EQ(r.model->nmesh, 1);
  // The STL stores twelve corners, three per face; MuJoCo merges the repeated ones into four
  // vertices.
  EXPECT_EQ(r.model->nmeshvert, 4);
  mj_deleteModel(r.model);
}

TEST(MujocoVfs, RefusalsCarryMuJoCosMessageOrSayTheFilesDidNotFit) {
  // No assets are passed: the text itself is stored, so the failure comes from MuJoCo and its
  // message names the file.
  const yarvel::MjcfCompileResult missing = yarvel::compile_mjcf_in_vfs(kMeshModel);
  EXPECT_EQ(missing.model, nullptr);
  EXPECT_TRUE(missing.stored);
  EXPECT_NE(missing.error.find("tet.stl"), std::string::npos) << missing.error;

  // The model text takes the name tet.stl first, so storing the asset under it fails before any
  // compilation.
  const yarvel::MjcfCompileResult repeated =
      yarvel::compile_mjcf_in_vfs(kMeshModel, "tet.stl", {{"tet.stl", tetrahedron_stl()}});
  EXPECT_EQ(repeated.model, nullptr);
  EXPECT_FALSE(repeated.stored);
}

}  // namespace
