// Prints the import time of the test robots in milliseconds per body: the largest URDF with
// meshes, cold (mesh cache empty) and warm, and the humanoid and quadruped MJCF models.
#include <chrono>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

#include "rirura/importers/mesh_loader.h"
#include "rirura/importers/mjcf.h"
#include "rirura/importers/urdf.h"
#include "rirura/sim/model_builder.h"

namespace {

double import_ms(const std::string& file, bool cold, int& bodies) {
  if (cold) rirura::clear_mesh_cache();
  const auto start = std::chrono::steady_clock::now();
  rirura::ModelBuilder builder;
  builder.add_urdf(file);
  const auto end = std::chrono::steady_clock::now();
  bodies = builder.body_count();
  return std::chrono::duration<double, std::milli>(end - start).count();
}

}  // namespace

int main() {
  const std::filesystem::path robots = std::filesystem::path(YARVEL_TESTDATA_DIR) / "urdf" / "robots";
  const std::string files[] = {
      (robots / "simple_humanoid_description" / "urdf" / "simple_humanoid.urdf").string(),
      (robots / "double_pendulum_description" / "urdf" / "double_pendulum.urdf").string()};
  constexpr int kRuns = 20;
  for (const std::string& file : files) {
    for (bool cold : {true, false}) {
      double best = 1e30;
      int bodies = 0;
      for (int i = 0; i < kRuns; ++i) best = std::min(best, import_ms(file, cold, bodies));
      std::printf("urdf %-28s %-4s bodies %3d  %8.3f ms  %7.4f ms/body\n",
                  std::filesystem::path(file).filename().c_str(), cold ? "cold" : "warm", bodies,
                  best, best / bodies);
    }
  }
  const std::filesystem::path mjcf = std::filesystem::path(YARVEL_TESTDATA_DIR) / "mjcf";
  for (const char* name : {"humanoid.xml", "go1/go1.xml"}) {
    const std::string file = (mjcf / name).string();
    double best = 1e30;
    int bodies = 0;
    for (int i = 0; i < kRuns; ++i) {
      const auto start = std::chrono::steady_clock::now();
      rirura::ModelBuilder builder;
      builder.add_mjcf(file);
      best = std::min(best, std::chrono::duration<double, std::milli>(
                                std::chrono::steady_clock::now() - start).count());
      bodies = builder.body_count();
    }
    std::printf("mjcf %-28s %-4s bodies %3d  %8.3f ms  %7.4f ms/body\n",
                std::filesystem::path(file).filename().c_str(), "", bodies, best, best / bodies);
  }
  return 0;
}
