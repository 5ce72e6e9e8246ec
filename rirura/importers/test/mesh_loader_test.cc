#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "rirura/importers/errors.h"
#include "rirura/importers/mesh_loader.h"

namespace rirura {
namespace {
namespace fs = std::filesystem;

class MeshLoader : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("mesh_loader_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return dir_ / name;
  }
  fs::path dir_;
};

// A unit right tetrahedron in several formats.
const char* kObj = "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 0 0 1\nf 1 3 2\nf 1 2 4\nf 1 4 3\nf 2 3 4\n";
const char* kPly =
    "ply\nformat ascii 1.0\nelement vertex 4\nproperty float x\nproperty float y\n"
    "property float z\nelement face 4\nproperty list uchar int vertex_indices\nend_header\n"
    "0 0 0\n1 0 0\n0 1 0\n0 0 1\n3 0 2 1\n3 0 1 3\n3 0 3 2\n3 1 2 3\n";
const char* kStl =
    "solid t\nfacet normal 0 0 -1\nouter loop\nvertex 0 0 0\nvertex 0 1 0\nvertex 1 0 0\nendloop\n"
    "endfacet\nfacet normal 0 -1 0\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 0 1\n"
    "endloop\nendfacet\nfacet normal -1 0 0\nouter loop\nvertex 0 0 0\nvertex 0 0 1\nvertex 0 1 0\n"
    "endloop\nendfacet\nfacet normal 1 1 1\nouter loop\nvertex 1 0 0\nvertex 0 1 0\nvertex 0 0 1\n"
    "endloop\nendfacet\nendsolid t\n";
// COLLADA in centimetres: the loader turns it into metres.
const char* kDae = R"(<?xml version="1.0"?>
<COLLADA xmlns="http://www.collada.org/2005/11/COLLADASchema" version="1.4.1">
<asset><unit name="centimeter" meter="0.01"/><up_axis>Z_UP</up_axis></asset>
<library_geometries><geometry id="g"><mesh>
<source id="p"><float_array id="pa" count="12">0 0 0 100 0 0 0 100 0 0 0 100</float_array>
<technique_common><accessor source="#pa" count="4" stride="3"><param name="X" type="float"/>
<param name="Y" type="float"/><param name="Z" type="float"/></accessor></technique_common></source>
<vertices id="v"><input semantic="POSITION" source="#p"/></vertices>
<triangles count="4"><input semantic="VERTEX" source="#v" offset="0"/><p>0 2 1 0 1 3 0 3 2 1 2 3</p></triangles>
</mesh></geometry></library_geometries>
<library_visual_scenes><visual_scene id="s"><node id="n"><instance_geometry url="#g"/></node>
</visual_scene></library_visual_scenes><scene><instance_visual_scene url="#s"/></scene>
</COLLADA>)";

std::string glb() {
  const float positions[12] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
  const uint16_t indices[12] = {0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3};
  std::string bin(reinterpret_cast<const char*>(positions), sizeof positions);
  bin.append(reinterpret_cast<const char*>(indices), sizeof indices);
  std::string json =
      R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],"nodes":[{"mesh":0}],)"
      R"("meshes":[{"primitives":[{"attributes":{"POSITION":0},"indices":1}]}],)"
      R"("buffers":[{"byteLength":72}],"bufferViews":[{"buffer":0,"byteLength":48},)"
      R"({"buffer":0,"byteOffset":48,"byteLength":24}],"accessors":[{"bufferView":0,)"
      R"("componentType":5126,"count":4,"type":"VEC3","min":[0,0,0],"max":[1,1,1]},)"
      R"({"bufferView":1,"componentType":5123,"count":12,"type":"SCALAR"}]})";
  while (json.size() % 4) json += ' ';
  auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  const uint32_t total = 12 + 8 + uint32_t(json.size()) + 8 + uint32_t(bin.size());
  return "glTF" + u32(2) + u32(total) + u32(uint32_t(json.size())) + "JSON" + json +
         u32(uint32_t(bin.size())) + std::string("BIN\0", 4) + bin;
}

TEST_F(MeshLoader, EveryFormatGivesTheTetrahedronInMetres) {
  const std::vector<std::pair<std::string, std::string>> files{
      {"t.obj", kObj}, {"t.ply", kPly}, {"t.stl", kStl}, {"t.dae", kDae}, {"t.glb", glb()}};
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    const auto mesh = load_mesh(write(name, bytes));
    EXPECT_EQ(mesh->triangle_count(), 4u);
    float extent = 0.0f;
    for (const rz::vec3f& p : mesh->vertices()) extent = std::max({extent, p[0], p[1], p[2]});
    EXPECT_NEAR(extent, 1.0f, 1e-5f);
    EXPECT_NEAR(std::fabs(mesh->mass), 1.0f / 6.0f, 1e-4f);  // unit density volume
  }
}

TEST_F(MeshLoader, CacheKeysOnPathAndContent) {
  clear_mesh_cache();
  const fs::path path = write("c.obj", kObj);
  const auto first = load_mesh(path);
  EXPECT_EQ(load_mesh(path), first);
  EXPECT_EQ(mesh_cache_size(), 1u);
  MeshLoadOptions other;
  other.maxhullvert = 8;
  EXPECT_NE(load_mesh(path, other), first);
  // An edited file is read again.
  write("c.obj", std::string(kObj) + "v 2 2 2\nf 2 3 5\n");
  EXPECT_NE(load_mesh(path), first);
  EXPECT_EQ(load_mesh(path)->vertices().size(), 5u);
}

TEST_F(MeshLoader, UnreadableFilesAreRefusedNamingThePath) {
  const std::vector<std::pair<std::string, std::string>> bad{
      {"empty.stl", ""}, {"junk.obj", "this is not a mesh\n"}, {"junk.glb", "glTF\x02garbage"},
      {"flat.obj", "v 0 0 0\nv 1 0 0\n"}};
  for (const auto& [name, bytes] : bad) {
    SCOPED_TRACE(name);
    const fs::path path = write(name, bytes);
    try {
      load_mesh(path);
      ADD_FAILURE() << "accepted";
    } catch (const MeshLoadError& error) {
      EXPECT_NE(std::string(error.what()).find("'" + path.string() + "'"), std::string::npos)
          << error.what();
    }
  }
  EXPECT_THROW(load_mesh(dir_ / "absent.stl"), MeshLoadError);
  EXPECT_THROW(load_mesh(dir_), MeshLoadError);
}

}  // namespace
}  // namespace rirura
