// Damaged copies of real robots: each is refused with an ImportError (or read) without a crash.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "rirura/importers/errors.h"
#include "rirura/importers/urdf.h"
#include "rirura/sim/model_builder.h"

namespace rirura {
namespace {
namespace fs = std::filesystem;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A fixed-seed generator, so a failing case can be replayed.
struct Lcg {
  uint64_t state;
  uint32_t next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return uint32_t(state >> 33);
  }
};

std::vector<std::string> damaged(const std::string& seed, uint64_t salt) {
  std::vector<std::string> out;
  for (std::size_t cut = 0; cut < seed.size(); cut += 97) out.push_back(seed.substr(0, cut));
  Lcg rng{salt};
  const std::vector<std::string> values{"-1", "nan", "1e999", "", "0 0", "inf", "\"", "<", "x"};
  for (int i = 0; i < 300; ++i) {
    std::string copy = seed;
    const int edits = 1 + int(rng.next() % 4);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = rng.next() % copy.size();
      switch (rng.next() % 4) {
        case 0:  // flip a byte
          copy[at] = char(copy[at] ^ (1 << (rng.next() % 8)));
          break;
        case 1:  // drop a span
          copy.erase(at, rng.next() % 40);
          break;
        case 2: {  // replace a quoted value
          const std::size_t quote = copy.find('"', at);
          const std::size_t end = quote == std::string::npos ? quote : copy.find('"', quote + 1);
          if (end != std::string::npos) {
            copy.replace(quote + 1, end - quote - 1, values[rng.next() % values.size()]);
          }
          break;
        }
        default:  // duplicate a span
          copy.insert(at, copy.substr(rng.next() % copy.size(), rng.next() % 200));
      }
    }
    out.push_back(std::move(copy));
  }
  return out;
}

TEST(UrdfFuzz, DamagedRobotsNeverCrash) {
  const fs::path robots = fs::path(YARVEL_TESTDATA_DIR) / "urdf" / "robots";
  const std::vector<fs::path> seeds{
      robots / "double_pendulum_description" / "urdf" / "double_pendulum_simple.urdf",
      robots / "simple_humanoid_description" / "urdf" / "simple_humanoid_classical.urdf",
      robots / "simple_humanoid_description" / "urdf" / "simple_humanoid.urdf"};
  int refused = 0, read_ok = 0;
  uint64_t salt = 1;
  for (const fs::path& seed : seeds) {
    for (const std::string& text : damaged(read(seed), salt++)) {
      ModelBuilder builder;
      try {
        builder.add_urdf(text.empty() ? std::string("<") : text);
        ++read_ok;
      } catch (const rz::Error&) {
        ++refused;
      }
    }
  }
  // Both outcomes occur: the corpus is neither all fatal nor all harmless.
  EXPECT_GT(refused, 0);
  EXPECT_GT(read_ok, 0);
}

}  // namespace
}  // namespace rirura
