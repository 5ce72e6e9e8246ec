// Prints the import time of the test robots in milliseconds per body: the largest URDF with
// meshes, cold (mesh cache empty) and warm, the humanoid and quadruped MJCF models, and a USD
// robot of 100 prims (a chain of 50 boxes and 49 revolute joints under one root).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/temp_folder.h"
#include "rirura/importers/mesh_loader.h"
#include "rirura/importers/mjcf.h"
#include "rirura/importers/urdf.h"
#include "rirura/importers/usd.h"
#include "rirura/sim/builder_log.h"
#include "rirura/sim/model_builder.h"

namespace {

// Times one URDF import into a fresh builder. The cache is cleared before the clock starts and the
// bodies are counted after it stops, so neither is in the result; nor is the builder's
// destruction, which happens on return. A warm call clears nothing and relies on an earlier import
// of the same file.
double import_ms(const std::string& file, bool cold, int& bodies) {
  if (cold) rirura::clear_mesh_cache();
  const auto start = std::chrono::steady_clock::now();
  rirura::ModelBuilder builder;
  builder.add_urdf(file);
  const auto end = std::chrono::steady_clock::now();
  bodies = builder.body_count();
  return std::chrono::duration<double, std::milli>(end - start).count();
}

// The chain as .usda text: a root Xform, `links` rigid boxes, a revolute joint between each pair.
std::string usd_chain(int links) {
  // The root prim has to keep the name "robot": the joints below refer to their bodies by absolute
  // paths such as </robot/l0>.
  std::string text =
      "#usda 1.0\n(\n    metersPerUnit = 1\n    upAxis = \"Z\"\n)\n"
      "def Xform \"robot\" (prepend apiSchemas = [\"PhysicsArticulationRootAPI\"])\n{\n";
  // Boxes of edge 0.1 stand 0.2 apart along z, so neighbours leave a gap of 0.1: box 0 ends at z =
  // 0.05 and box 1 starts at 0.15.
  for (int i = 0; i < links; ++i) {
    text += "    def Cube \"l" + std::to_string(i) +
            "\" (prepend apiSchemas = [\"PhysicsRigidBodyAPI\", \"PhysicsCollisionAPI\", "
            "\"PhysicsMassAPI\"])\n"
            "    {\n        double size = 0.1\n        float physics:mass = 1\n"
            "        double3 xformOp:translate = (0, 0, " +
            std::to_string(0.2 * i) +
            ")\n"
            "        uniform token[] xformOpOrder = [\"xformOp:translate\"]\n    }\n";
  }
  // Starts at 1 because joint i ties box i - 1 to box i, which gives links - 1 joints. The two
  // local anchors meet halfway between the centres: for i = 1, 0 + 0.1 from below and 0.2 - 0.1
  // from above are both z = 0.1.
  for (int i = 1; i < links; ++i) {
    text +=
        "    def PhysicsRevoluteJoint \"j" + std::to_string(i) +
        "\"\n    {\n"
        "        rel physics:body0 = </robot/l" +
        std::to_string(i - 1) +
        ">\n"
        "        rel physics:body1 = </robot/l" +
        std::to_string(i) +
        ">\n"
        "        point3f physics:localPos0 = (0, 0, 0.1)\n        point3f physics:localPos1 = (0, "
        "0, -0.1)\n"
        "        uniform token physics:axis = \"Y\"\n"
        "        float physics:lowerLimit = -90\n        float physics:upperLimit = 90\n    }\n";
  }
  // Closes the brace of the root prim, which stayed open so that boxes and joints become its
  // children.
  return text + "}\n";
}

}  // namespace

int main() {
  // The importers' warnings would repeat on every run.
  rirura::set_builder_log_sink([](rz::LogLevel, const std::string&) {});
  const std::filesystem::path robots =
      std::filesystem::path(YARVEL_TESTDATA_DIR) / "urdf" / "robots";
  const std::string files[] = {
      (robots / "simple_humanoid_description" / "urdf" / "simple_humanoid.urdf").string(),
      (robots / "double_pendulum_description" / "urdf" / "double_pendulum.urdf").string()};
  constexpr int kRuns = 20;
  for (const std::string& file : files) {
    // Cold goes first, so that the warm runs follow an import of the same file.
    for (bool cold : {true, false}) {
      double best = 1e30;
      int bodies = 0;
      // Keeps the fastest run, since other work on the machine can only add time. The body count
      // is simply that of the last run.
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
      // The timed span matches import_ms: constructing the builder and importing, without counting
      // or destroying. The mesh cache is not cleared here, so the cold/warm column stays blank.
      const auto start = std::chrono::steady_clock::now();
      rirura::ModelBuilder builder;
      builder.add_mjcf(file);
      best = std::min(
          best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count());
      bodies = builder.body_count();
    }
    std::printf("mjcf %-28s %-4s bodies %3d  %8.3f ms  %7.4f ms/body\n",
                std::filesystem::path(file).filename().c_str(), "", bodies, best, best / bodies);
  }
  const bench::TempFolder folder;
  const std::filesystem::path usd_file = folder / "chain.usda";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the first import opens it.
  std::ofstream(usd_file) << usd_chain(50);  // 1 + 50 + 49 prims
  double best = 1e30;
  int bodies = 0;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = std::chrono::steady_clock::now();
    rirura::ModelBuilder builder;
    builder.add_usd(usd_file.string());
    best = std::min(
        best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                  .count());
    bodies = builder.body_count();
  }
  std::printf("usd  %-28s %-4s bodies %3d  %8.3f ms  %7.4f ms/body\n", "chain of 100 prims", "",
              bodies, best, best / bodies);
  return 0;
}
