// Hostile input: the malformed corpus and deterministic mutations of good files must be read
// or refused with a library error, never crash or escape with another exception.
#include <gtest/gtest.h>

#include <filesystem>

#include "layer_testing.h"
#include "usd/errors.h"
#include "usd/stage.h"
#include "usd/zip_package.h"

namespace usd {
namespace {

using testing::read_file;
using testing::testdata;

// A fixed-seed generator so every run tries the same inputs.
class Mutator {
 public:
  explicit Mutator(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return state_ >> 33;
  }
  std::string mutate(const std::string& in) {
    std::string s = in;
    static const char* kPieces[] = {"(", ")", "[",  "]",   "{",   "}",    "\"",   "@",  "<",
                                    ">", "=", "\n", "\\",  "\0",  "def",  "over", "[]", "1e308",
                                    "-", ":", ".",  "'''", "@@@", "\xff", "#"};
    int edits = 1 + static_cast<int>(next() % 4);
    for (int e = 0; e < edits && !s.empty(); ++e) {
      size_t at = next() % s.size();
      switch (next() % 6) {
        case 0:
          s[at] = static_cast<char>(next());
          break;
        case 1:
          s.erase(at, 1 + next() % 16);
          break;
        case 2:
          s.insert(at, kPieces[next() % (sizeof kPieces / sizeof *kPieces)]);
          break;
        case 3:
          s.insert(at, s.substr(next() % s.size(), next() % 64));
          break;
        case 4:
          s.resize(at);
          break;
        default: {
          // Overwrite a little-endian word: counts, offsets and indexes of binary data.
          uint32_t v = next() % 3 == 0 ? 0xffffffffu : static_cast<uint32_t>(next() % 4096);
          for (int b = 0; b < 4 && at + b < s.size(); ++b)
            s[at + b] = static_cast<char>(v >> (8 * b));
        }
      }
    }
    return s;
  }

 private:
  uint64_t state_;
};

// Reads the data as a file of unknown content is read, then writes and composes what was read.
// A library error refuses the data; any other exception escaping is a failure.
void read_hostile(const std::string& data) {
  Layer::Ptr layer = Layer::create_anonymous("fuzz");
  try {
    if (is_crate_data(data))
      read_crate(*layer, data, "fuzz.usdc");
    else
      read_usda(*layer, data, "fuzz.usda");
  } catch (const Error&) {
    return;
  } catch (const std::exception& e) {
    FAIL() << "reading escaped with " << e.what();
  }
  try {
    std::string text = layer->export_to_string();
    if (is_crate_data(data)) {
      // What the crate reader accepts, the text reader must read back from its text.
      Layer back("anon:1:back.usda", "");
      try {
        read_usda(back, text, "back.usda");
      } catch (const MalformedLayer& e) {
        FAIL() << "accepted crate data whose text cannot be read back: " << e.what() << "\n"
               << text.substr(0, 6000);
      }
    }
    Stage::Ptr stage = Stage::open(layer);
    for (const Prim& prim : stage->traverse()) {
      ASSERT_TRUE(prim.is_valid()) << prim.get_path().str();
      prim.get_attributes();
    }
    stage->get_composition_errors();
  } catch (const Error&) {
  } catch (const std::exception& e) {
    FAIL() << "writing or composing escaped with " << e.what();
  }
}

std::vector<std::string> text_seeds() {
  std::vector<std::string> seeds;
  for (const auto& e : std::filesystem::directory_iterator(testdata("sdf_parsing")))
    if (e.path().extension() == ".sdf") seeds.push_back(read_file(e.path().string()));
  for (const auto& e : std::filesystem::directory_iterator(testdata("physics")))
    seeds.push_back(read_file(e.path().string()));
  seeds.push_back(read_file(std::string(YARVEL_SOURCE_DIR) + "/usd/test/all_types.usda"));
  return seeds;
}

TEST(UsdaFuzz, MalformedCorpusIsRefusedWithLineNumbers) {
  for (const auto& e : std::filesystem::directory_iterator(testdata("sdf_parsing"))) {
    std::string name = e.path().filename().string();
    if (name.find("_bad_") == std::string::npos || name.find("utf8") != std::string::npos) continue;
    Layer layer("anon:1:" + name, "");
    try {
      read_usda(layer, read_file(e.path().string()), name);
      ADD_FAILURE() << name << " was accepted";
    } catch (const MalformedLayer& err) {
      EXPECT_NE(std::string(err.what()).find(" of " + name), std::string::npos) << err.what();
    }
  }
}

TEST(UsdaFuzz, MutatedTextNeverCrashes) {
  Mutator m(7);
  auto seeds = text_seeds();
  for (int i = 0; i < 30000; ++i) {
    const std::string& seed = seeds[m.next() % seeds.size()];
    ASSERT_NO_FATAL_FAILURE(read_hostile(m.mutate(seed)));
  }
}

TEST(CrateFuzz, MutatedCratesNeverCrash) {
  std::vector<std::string> seeds;
  for (const char* f : {"crate_pairs/diff_a.usdc", "crate_pairs/has_defining_specifier.usdc",
                        "crate_pairs/view_test.usdc"})
    seeds.push_back(read_file(testdata(f)));
  for (const std::string& text : text_seeds()) {
    Layer layer("anon:1:seed.usda", "");
    try {
      read_usda(layer, text, "seed.usda");
    } catch (const Error&) {
      continue;
    }
    seeds.push_back(write_crate(layer));
    if (seeds.size() > 40) break;
  }
  ZipPackage usdz(read_file(testdata("usdz/clean.usdz")), "clean.usdz");
  seeds.push_back(std::string(usdz.read(*usdz.find("geom.usdc"))));
  Mutator m(11);
  for (int i = 0; i < 20000; ++i) {
    std::string data = m.mutate(seeds[m.next() % seeds.size()]);
    if (data.size() >= 8) data.replace(0, 8, "PXR-USDC");
    ASSERT_NO_FATAL_FAILURE(read_hostile(data));
  }
}

TEST(UsdzFuzz, MutatedPackagesNeverCrash) {
  std::string seed = read_file(testdata("usdz/clean.usdz"));
  Mutator m(13);
  for (int i = 0; i < 3000; ++i) {
    std::string data = m.mutate(seed);
    try {
      ZipPackage zip(data, "fuzz.usdz");
      for (const auto& e : zip.entries())
        ASSERT_NO_FATAL_FAILURE(read_hostile(std::string(zip.read(e))));
    } catch (const Error&) {
    }
  }
}

}  // namespace
}  // namespace usd
