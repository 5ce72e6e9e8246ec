// Reads of one stage from several threads while another thread's read composes it anew.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "layer_testing.h"
#include "usd/stage.h"

namespace usd {
namespace {

constexpr int kReferencingPrims = 40;
constexpr int kReaders = 8;

// Prims that take their opinions through internal references, and one payload to unload.
std::string referencing_stage() {
  std::string text =
      "#usda 1.0\nclass \"Proto\"\n{\n    def Xform \"part\"\n    {\n"
      "        double size = 3\n    }\n}\ndef Xform \"World\"\n{\n";
  for (int i = 0; i < kReferencingPrims; ++i)
    text += "    def Xform \"P" + std::to_string(i) +
            "\" (\n        references = </Proto>\n    )\n" +
            "    {\n        double mass = " + std::to_string(i) + "\n    }\n";
  text += "    def Xform \"Loadable\" (\n        payload = </Proto>\n    )\n    {\n    }\n}\n";
  return text;
}

TEST(StageThreads, ReadsStaySoundWhileAnotherReadComposes) {
  Stage::Ptr stage = Stage::open(testing::parse(referencing_stage()));
  const Path loadable("/World/Loadable");
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t)
    readers.emplace_back([&] {
      while (!stop) {
        int seen = 0;
        for (const Prim& prim : stage->traverse()) {
          std::string name = prim.get_name();
          if (name.size() < 2 || name[0] != 'P' || prim.get_parent().get_name() != "World")
            continue;
          ++seen;
          auto mass = prim.get_attribute("mass").get<double>();
          auto size = prim.get_child("part").get_attribute("size").get<double>();
          if (!mass || *mass != std::stod(name.substr(1)) || !size || *size != 3.0) ++wrong;
        }
        if (seen != kReferencingPrims) ++wrong;
      }
    });
  // Each change of the load set makes the next read compose again, under the readers' feet.
  std::thread composer([&] {
    for (int i = 0; i < 400; ++i) {
      if (i % 2)
        stage->load(loadable);
      else
        stage->unload(loadable);
      EXPECT_TRUE(stage->get_composition_errors().empty());
      EXPECT_EQ(stage->get_prim_at_path(loadable).is_loaded(), i % 2 == 1);
    }
    stop = true;
  });
  composer.join();
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace usd
