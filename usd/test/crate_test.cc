#include <gtest/gtest.h>

#include <set>

#include "hand_crate.h"
#include "layer_testing.h"
#include "usd/crate_format.h"
#include "usd/errors.h"
#include "usd/stage.h"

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

namespace usd {
namespace {

using testing::HandCrate;

// What a written crate holds: the crate type of every field's value, and how many path
// entries there are against how many the path tree fills.
struct CrateLayout {
  std::set<int> field_types;
  uint64_t paths = 0, tree_paths = 0;
  std::string value_data;  // the bytes between the header and the first section
};

CrateLayout layout_of(const std::string& bytes) {
  auto u64 = [&](size_t at) {
    uint64_t v;
    std::memcpy(&v, bytes.data() + at, 8);
    return v;
  };
  CrateLayout out;
  uint64_t toc = u64(16);
  uint64_t first = bytes.size();
  for (uint64_t i = 0; i < u64(toc); ++i) {
    size_t entry = toc + 8 + i * 32;
    std::string name(bytes.data() + entry);
    uint64_t start = u64(entry + 16);
    first = std::min(first, start);
    if (name == "FIELDS") {
      uint64_t n = u64(start);
      uint64_t ints = u64(start + 8);
      uint64_t reps_size = u64(start + 16 + ints);
      std::string reps = crate::lz4_decompress(
          std::string_view(bytes).substr(start + 24 + ints, reps_size), n * 8);
      for (uint64_t f = 0; f < n; ++f) {
        uint64_t rep;
        std::memcpy(&rep, reps.data() + f * 8, 8);
        out.field_types.insert(static_cast<int>((rep >> 48) & 0xff));
      }
    } else if (name == "PATHS") {
      out.paths = u64(start);
      out.tree_paths = u64(start + 8);
    }
  }
  out.value_data = bytes.substr(88, first - 88);
  return out;
}

// An old file's single payloads: one naming an asset, one naming nothing.
std::string single_payload_crate() {
  HandCrate c;
  uint64_t def = HandCrate::inline_rep(crate::kSpecifier, 0);
  uint32_t asset = c.string("a.usda"), none = c.string("");
  uint32_t a = c.path("A"), b = c.path("B");
  uint64_t at_a = c.data(HandCrate::raw(asset) + HandCrate::raw(c.empty_path()));
  uint64_t at_b = c.data(HandCrate::raw(none) + HandCrate::raw(c.empty_path()));
  c.spec(a, SpecType::Prim,
         {{"specifier", def}, {"payload", HandCrate::offset_rep(crate::kPayload, at_a)}});
  c.spec(b, SpecType::Prim,
         {{"specifier", def}, {"payload", HandCrate::offset_rep(crate::kPayload, at_b)}});
  return c.bytes();
}

TEST(CrateFiles, OldSinglePayloadsReadAsTheListTheyMeanAndEmptyOnesAsNone) {
  testing::ScratchDir dir("payloads");
  dir.file("a.usda",
           "#usda 1.0\n(\n    defaultPrim = \"P\"\n)\ndef \"P\" {\n    def \"Kid\" {}\n}\n");
  std::string path = dir.file("old.usdc", single_payload_crate());
  auto layer = Layer::find_or_open(path);
  const Value* a = layer->get_field(Path("/A"), "payload");
  ASSERT_TRUE(a && a->kind() == Value::Kind::PayloadListOp);
  EXPECT_EQ(a->reference_list_op()->explicit_items.size(), 1u);
  std::string text = layer->export_to_string();
  EXPECT_NE(text.find("payload = @a.usda@\n"), std::string::npos) << text;
  EXPECT_NE(text.find("payload = None\n"), std::string::npos) << text;

  auto stage = Stage::open(layer);
  EXPECT_TRUE(stage->get_prim_at_path(Path("/A/Kid")).is_valid());
  EXPECT_TRUE(stage->get_prim_at_path(Path("/A")).has_payload());
  EXPECT_FALSE(stage->get_prim_at_path(Path("/B")).has_payload());
  EXPECT_TRUE(stage->get_composition_errors().empty()) << stage->get_composition_errors().front();
}

TEST(CrateFiles, SingleItemArcsKeepTheirFormThroughTextAndCrate) {
  auto layer = parse(
      "#usda 1.0\ndef \"A\" (\n    payload = @a.usda@\n    prepend references = @b.usda@</B>\n)\n"
      "{\n}\n\ndef \"C\" (\n    references = [@c.usda@, </A>]\n)\n{\n}\n");
  std::string text = layer->export_to_string();
  EXPECT_NE(text.find("    payload = @a.usda@\n"), std::string::npos) << text;
  EXPECT_NE(text.find("    prepend references = @b.usda@</B>\n"), std::string::npos) << text;
  EXPECT_NE(text.find("    references = [@c.usda@, </A>]\n"), std::string::npos) << text;
  auto back = from_crate(write_crate(*layer));
  EXPECT_TRUE(same_layer(*layer, *back));
  EXPECT_EQ(back->export_to_string(), text);
}

TEST(CrateWriter, WritesSinglePayloadsAsListOpsAndEmptyPrimPathsAsEmptyEntries) {
  auto layer = Layer::create_anonymous("w");
  layer->create_prim_spec(Path("/A"), Specifier::Def);
  layer->set_field(Path("/A"), "payload", Value::payload(Payload{"x.usda", Path(), {}, nullptr}));
  layer->create_prim_spec(Path("/B"), Specifier::Def);
  layer->set_field(Path("/B"), "references",
                   Value::reference_list_op(ListOp<Reference>::make_explicit(
                       {Reference{"y.usda", Path(), {}, nullptr}})));
  std::string bytes = write_crate(*layer);
  CrateLayout l = layout_of(bytes);
  EXPECT_EQ(l.field_types.count(crate::kPayload), 0u);
  EXPECT_EQ(l.field_types.count(crate::kPayloadListOp), 1u);
  // Root, /A and /B in the tree, plus the empty path the arcs name.
  EXPECT_EQ(l.tree_paths, 3u);
  EXPECT_EQ(l.paths, 4u);
  EXPECT_EQ(l.value_data.find(std::string(4, '\xff')), std::string::npos);
  auto back = from_crate(bytes);
  EXPECT_EQ(back->export_to_string(),
            "#usda 1.0\n\ndef \"A\" (\n    payload = @x.usda@\n)\n{\n}\n\ndef \"B\" (\n"
            "    references = @y.usda@\n)\n{\n}\n");
}

TEST(CrateFiles, SaveKeepsTheEncodingAUsdFileWasReadIn) {
  testing::ScratchDir dir("encoding");
  auto source = parse("#usda 1.0\ndef \"A\" {\n    double x = 1\n}\n");
  std::string crate_path = dir.file("binary.usd", write_crate(*source));
  std::string text_path = dir.file("text.usd", source->export_to_string());
  for (const std::string& path : {crate_path, text_path}) {
    auto layer = Layer::find_or_open(path);
    layer->set_field(Path("/A.x"), "default", Value(2.0));
    layer->save();
    bool crate = path == crate_path;
    EXPECT_EQ(is_crate_data(read_file(path)), crate) << path;
    EXPECT_EQ(layer->crate_encoded(), crate);
    layer->reload();
    EXPECT_EQ(layer->get_field(Path("/A.x"), "default")->get<double>(), 2.0);
  }
}

// Names and values the text reader refuses, in crate files: each is refused with a sentence.
TEST(CrateErrors, NamesAndValuesTextCannotHoldAreRefused) {
  uint64_t def = HandCrate::inline_rep(crate::kSpecifier, 0);
  struct Case {
    const char* what;
    std::string prim, property, field;
    uint64_t rep;
    SpecType type;
    const char* message;
  };
  const Case cases[] = {
      {"empty metadata key", "A", "", "", HandCrate::inline_rep(crate::kBool, 1), SpecType::Prim,
       "a field of /A has the invalid name \"\""},
      {"control byte in a field name", "A", "",
       "hid\x01"
       "den",
       HandCrate::inline_rep(crate::kBool, 1), SpecType::Prim,
       "a field of /A has the invalid name \"hid\\x01den\""},
      {"bytes that are not UTF-8 in a name", "A\xff\xfe", "", "active",
       HandCrate::inline_rep(crate::kBool, 1), SpecType::Prim,
       "the path \"/A\xff\xfe\" holds an invalid name"},
      {"prim name starting with a digit", "4oo", "", "active",
       HandCrate::inline_rep(crate::kBool, 1), SpecType::Prim,
       "the path \"/4oo\" holds an invalid name"},
      {"bool stored as 11", "A", "rel", "noLoadHint", HandCrate::inline_rep(crate::kBool, 11),
       SpecType::Relationship, "a bool value is 11, not 0 or 1"},
      {"bool field holding an int", "A", "rel", "noLoadHint",
       HandCrate::inline_rep(crate::kInt, 11), SpecType::Relationship,
       "'noLoadHint' on /A.rel takes true or false"},
      {"prim metadata on a relationship", "A", "rel", "kind",
       HandCrate::inline_rep(crate::kToken, 0), SpecType::Relationship,
       "'kind' is not allowed on a relationship (at /A.rel)"},
  };
  for (const Case& c : cases) {
    HandCrate crate;
    uint32_t prim = crate.path(c.prim);
    if (c.property.empty()) {
      crate.spec(prim, SpecType::Prim, {{"specifier", def}, {c.field, c.rep}});
    } else {
      crate.spec(prim, SpecType::Prim, {{"specifier", def}});
      crate.spec(crate.path(c.prim, c.property), c.type, {{c.field, c.rep}});
    }
    try {
      from_crate(crate.bytes());
      ADD_FAILURE() << c.what << " was accepted";
    } catch (const MalformedLayer& e) {
      EXPECT_EQ(std::string(e.what()), std::string("cannot read crate.usdc: ") + c.message)
          << c.what;
    }
  }
}

TEST(CrateErrors, HandMadeFileWithValidNamesIsRead) {
  HandCrate crate;
  uint32_t prim = crate.path("A");
  crate.spec(prim, SpecType::Prim,
             {{"specifier", HandCrate::inline_rep(crate::kSpecifier, 0)},
              {"active", HandCrate::inline_rep(crate::kBool, 0)}});
  crate.spec(crate.path("A", "rel"), SpecType::Relationship,
             {{"noLoadHint", HandCrate::inline_rep(crate::kBool, 1)}});
  auto layer = from_crate(crate.bytes());
  EXPECT_EQ(layer->get_field(Path("/A"), "active")->get<bool>(), false);
  EXPECT_EQ(layer->get_field(Path("/A.rel"), "noLoadHint")->get<bool>(), true);
  EXPECT_TRUE(same_layer(*layer, *parse(layer->export_to_string())));
}

}  // namespace
}  // namespace usd
