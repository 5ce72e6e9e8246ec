#include <gtest/gtest.h>

#include "layer_testing.h"
#include "usd/crate_format.h"
#include "usd/errors.h"

namespace usd {
namespace {

using testing::parse;
using testing::read_file;
using testing::same_layer;
using testing::testdata;

Layer::Ptr from_crate(const std::string& bytes) {
  auto layer = Layer::create_anonymous("crate.usdc");
  read_crate(*layer, bytes, "crate.usdc");
  return layer;
}

TEST(CrateFiles, FilesWrittenByOpenUsdReadLikeTheirTextTwins) {
  for (const char* name : {"diff_a", "has_defining_specifier", "view_test"}) {
    auto binary = Layer::open_as_anonymous(testdata(std::string("crate_pairs/") + name + ".usdc"));
    auto text = Layer::open_as_anonymous(testdata(std::string("crate_pairs/") + name + ".usda"));
    EXPECT_TRUE(same_layer(*binary, *text)) << name;
  }
}

TEST(CrateRoundTrip, EveryValueTypeSurvivesUsdaToUsdcToUsda) {
  auto layer = parse(read_file(std::string(YARVEL_SOURCE_DIR) + "/usd/test/all_types.usda"));
  std::string bytes = write_crate(*layer);
  ASSERT_TRUE(is_crate_data(bytes));
  auto back = from_crate(bytes);
  EXPECT_TRUE(same_layer(*layer, *back));
  EXPECT_EQ(back->export_to_string(), layer->export_to_string());
}

TEST(CrateRoundTrip, SampleStagesAndParsingCorpus) {
  for (const char* f :
       {"physics/usdPhysicsJoints.usda", "physics/usdPhysicsSpheresWithMaterial.usda",
        "sdf_parsing/31_attribute_values.sdf", "sdf_parsing/192_listop_metadata.sdf",
        "sdf_parsing/39_variants.sdf", "sdf_parsing/183_time_samples.sdf"}) {
    auto layer = Layer::open_as_anonymous(testdata(f));
    EXPECT_TRUE(same_layer(*layer, *from_crate(write_crate(*layer)))) << f;
  }
}

TEST(CrateRoundTrip, LargeArraysAndManyPrims) {
  auto layer = Layer::create_anonymous("big");
  std::vector<gf::Vec3f> points;
  std::vector<int> indices;
  for (int i = 0; i < 5000; ++i) {
    points.emplace_back(static_cast<float>(i), 0.5f * static_cast<float>(i), -1.0f);
    indices.push_back(i * 7 % 5000);
  }
  for (int i = 0; i < 300; ++i) {
    Path p("/World/Mesh_" + std::to_string(i));
    layer->create_prim_spec(p, Specifier::Def, "Mesh");
    layer->create_attribute_spec(p.append_property("points"), "point3f[]");
    layer->set_field(p.append_property("points"), "default",
                     *Value(points).cast_to(find_value_type("point3f"), true));
    layer->create_attribute_spec(p.append_property("faceVertexIndices"), "int[]");
    layer->set_field(p.append_property("faceVertexIndices"), "default", Value(indices));
  }
  EXPECT_TRUE(same_layer(*layer, *from_crate(write_crate(*layer))));
}

TEST(CrateCompression, IntegersRoundTripAcrossWidths) {
  const std::vector<std::vector<int32_t>> cases = {{},
                                                   {0},
                                                   {5, 5, 5, 5, 5},
                                                   {1, 2, 3, 4, 5, 6, 7, 8, 9},
                                                   {INT32_MIN, INT32_MAX, 0, -1, 1},
                                                   {100, -100, 30000, -30000, 70000, -70000}};
  for (const auto& c : cases)
    EXPECT_EQ(crate::decompress_ints32(crate::compress_ints32(c), c.size()), c);
  std::vector<int64_t> wide = {INT64_MIN, INT64_MAX, 0, 1LL << 40, -(1LL << 33), 12, 13};
  EXPECT_EQ(crate::decompress_ints64(crate::compress_ints64(wide), wide.size()), wide);
}

TEST(CrateErrors, DamagedFilesAreRefused) {
  std::string good = read_file(testdata("crate_pairs/view_test.usdc"));
  struct Case {
    std::string bytes;
    const char* message;
  };
  std::string bad_toc = good;
  std::memset(bad_toc.data() + 16, 0x7f, 8);
  const Case cases[] = {
      {good.substr(0, 40), "cannot read crate.usdc: it is not a crate file"},
      {bad_toc, "cannot read crate.usdc: an offset points outside the file"},
      {good.substr(0, good.size() - 30), "cannot read crate.usdc:"},
  };
  for (const Case& c : cases) {
    try {
      from_crate(c.bytes);
      ADD_FAILURE() << "accepted damaged data";
    } catch (const MalformedLayer& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, std::string(c.message).size()), c.message)
          << e.what();
    }
  }
}

TEST(CrateFiles, SaveAndReopenThroughTheRegistry) {
  testing::ScratchDir dir("crate");
  auto layer =
      parse("#usda 1.0\ndef Xform \"A\" {\n    double3 xformOp:translate = (1, 2, 3)\n}\n");
  std::string path = dir.file("a.usdc");
  layer->export_to(path);
  auto opened = Layer::find_or_open(path);
  EXPECT_TRUE(same_layer(*layer, *opened));
  EXPECT_EQ(Layer::find(path), opened);
}

}  // namespace
}  // namespace usd
