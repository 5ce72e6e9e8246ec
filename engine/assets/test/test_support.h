#pragma once
// Small fixtures of the asset preparation tests: scratch folders, files, builders with a shape.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "rirura/geometry/mesh.h"
#include "rirura/sim/model_builder.h"

namespace assets_test {

inline std::string testdata(const std::string& rel) { return std::string(YARVEL_TESTDATA_DIR) + "/" + rel; }

// A fresh folder under the test's temporary area, removed with the object.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& name)
      : path_(std::filesystem::temp_directory_path() / ("yarvel_assets_" + name + "_" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& rel, const std::string& text) const {
    const auto p = path_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Closed axis-aligned box mesh (12 triangles, outward winding) of the given half extents.
inline std::shared_ptr<rirura::Mesh> box_mesh(float hx, float hy, float hz, rz::vec3f c = {}) {
  std::vector<rz::vec3f> v;
  for (int i = 0; i < 8; ++i)
    v.emplace_back(c[0] + ((i & 1) ? hx : -hx), c[1] + ((i & 2) ? hy : -hy), c[2] + ((i & 4) ? hz : -hz));
  const std::vector<int32_t> f = {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4,
                                  2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5};
  rirura::MeshOptions o;
  o.compute_inertia = false;
  return std::make_shared<rirura::Mesh>(v, f, o);
}

// Two boxes in one mesh (two connected pieces).
inline std::shared_ptr<rirura::Mesh> two_boxes(float h, float gap) {
  auto a = box_mesh(h, h, h, {-gap, 0, 0});
  auto b = box_mesh(h, h, h, {gap, 0, 0});
  std::vector<rz::vec3f> v = a->vertices();
  v.insert(v.end(), b->vertices().begin(), b->vertices().end());
  std::vector<int32_t> f = a->indices();
  for (int32_t i : b->indices()) f.push_back(i + 8);
  rirura::MeshOptions o;
  o.compute_inertia = false;
  return std::make_shared<rirura::Mesh>(v, f, o);
}

}  // namespace assets_test
