/*
 * Checks the text format reader and writer in both directions: values must survive being written
 * and read again, and malformed text must be refused with a message naming the file, line and
 * problem. Round trips parse text into a layer, export it, parse the result and compare the two
 * layers spec by spec. Refusal tests call read_usda directly with a chosen file name, so the
 * message can be matched. The inputs range from short inline snippets to folders of sample files.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "layer_testing.h"
#include "usd/errors.h"

namespace usd {
namespace {

using testing::parse;
using testing::read_file;
using testing::same_layer;
using testing::testdata;

std::string all_types_text() {
  return read_file(std::string(YARVEL_SOURCE_DIR) + "/usd/test/all_types.usda");
}

TEST(UsdaRoundTrip, EveryValueTypeSurvivesWriteAndReparse) {
  auto layer = parse(all_types_text());
  std::string written = layer->export_to_string();
  auto again = parse(written);
  EXPECT_TRUE(same_layer(*layer, *again));
  // The writer is stable: writing the re-parsed layer gives the same text.
  EXPECT_EQ(again->export_to_string(), written);
}

TEST(UsdaRoundTrip, ValuesKeepTheirTypesAndContents) {
  auto layer = parse(all_types_text());
  // Returns a reference into the layer and dereferences the lookup unchecked, so the path and
  // field must exist and the layer must outlive the result.
  auto field = [&](const char* path, const char* name = "default") -> const Value& {
    return *layer->get_field(Path(path), name);
  };
  EXPECT_EQ(field("/Root.ui").get<uint64_t>(), 4000000000u);
  // Larger than a signed 64-bit integer can hold (about 9.2e18), so it reads back correctly just
  // if the value stays unsigned throughout. The value above does the same for 32 bits.
  EXPECT_EQ(field("/Root.u64").get<uint64_t>(), 18000000000000000000ull);
  EXPECT_EQ(field("/Root.i64").get<int64_t>(), -9000000000000);
  EXPECT_EQ(field("/Root.f").get<float>(), 0.1f);
  EXPECT_EQ(field("/Root.d").get<double>(), 0.1);
  EXPECT_EQ(field("/Root.s").get<std::string>(), "quote \" and \\ backslash\ttab");
  EXPECT_EQ(field("/Root.p3f").type_name(), "point3f");
  EXPECT_EQ(field("/Root.qf").get<gf::Quatf>()->w(), 0.70710677f);
  EXPECT_EQ(field("/Root.m4").get<gf::Matrix4d>()->extract_translation(), gf::Vec3d(1.5, 2.5, 3.5));
  EXPECT_TRUE(field("/Root.blocked").is_block());
  auto fa = field("/Root.fa").get<std::vector<float>>();
  ASSERT_EQ(fa->size(), 3u);
  // Negative infinity needs both tests, since isinf is true for either sign.
  EXPECT_TRUE(std::isinf((*fa)[1]) && (*fa)[1] < 0);
  EXPECT_EQ(field("/Root.points").get<std::vector<gf::Vec3f>>()->at(1), gf::Vec3f(1, 0, 0));
  const TimeSamples* ts = field("/Root.animated", "timeSamples").time_samples();
  ASSERT_NE(ts, nullptr);
  EXPECT_EQ(ts->at(5.5).get<double>(), 2.0);
  const auto* api = field("/Root", "apiSchemas").string_list_op();
  EXPECT_EQ(api->prepended_items,
            (std::vector<std::string>{"PhysicsRigidBodyAPI", "PhysicsMassAPI"}));
  EXPECT_EQ(api->deleted_items, (std::vector<std::string>{"PhysicsCollisionAPI"}));
  const auto* refs = field("/Root", "references").reference_list_op();
  ASSERT_EQ(refs->prepended_items.size(), 3u);
  EXPECT_EQ(refs->prepended_items[0].layer_offset.offset, 1.0);
  EXPECT_EQ(refs->prepended_items[1].prim_path, Path("/Internal"));
  // A reference may name a layer and no prim; the prim path is then empty and not the root path.
  EXPECT_TRUE(refs->prepended_items[2].prim_path.is_empty());
  EXPECT_EQ(field("/Root", "customData").dictionary()->at("room_scan_object_id").get<std::string>(),
            "chair-1");
  // Opinions inside a variant have their own specs, addressed by a path that includes the
  // selection.
  EXPECT_EQ(field("/Root{shape=ball}Shape.radius").get<double>(), 0.5);
  EXPECT_EQ(layer->sub_layer_paths(), (std::vector<std::string>{"./weak.usda", "other.usda"}));
  EXPECT_EQ(field("/Root.edited", "targetPaths").path_list_op()->prepended_items,
            (std::vector<Path>{Path("/Root/C")}));
  // An explicit list replaces weaker opinions instead of editing them, so clearing the targets
  // must stay distinct from saying nothing about them.
  EXPECT_TRUE(field("/Root.cleared", "targetPaths").path_list_op()->is_explicit);
}

TEST(UsdaErrors, NameTheFileLineAndProblem) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"#usda 1.0\ndef \"A\" {\n  double x = (1, 2)\n}\n",
       "syntax error at line 3 of bad.usda: the value is not a valid double"},
      {"#usda 1.0\ndef \"A\" {\n  float3 x = (1, 2)\n}\n",
       "syntax error at line 3 of bad.usda: the value is not a valid float3"},
      {"#usda 1.0\ndef \"A\" {\n", "syntax error at line 3 of bad.usda: expected '}' to close /A"},
      {"#usda 1.0\ndef \"A\" {}\ndef \"A\" {}\n",
       "syntax error at line 3 of bad.usda: the prim /A is defined twice"},
      {"#usda 1.0\ndef \"A\" { string s = \"open\n}\n",
       "syntax error at line 2 of bad.usda: newline inside a quoted string"},
      {"hello\n", "syntax error at line 1 of bad.usda: the file does not start with '#usda 1.0'"},
      {"#usda 1.0\ndef \"1bad\" {}\n",
       "syntax error at line 2 of bad.usda: '1bad' is not a valid prim name"},
      {"#usda 1.0\ndef \"A\" { rel r = [</A>, </A>]\n}\n",
       "syntax error at line 2 of bad.usda: the target /A is listed twice"},
      // Metadata on the wrong kind of spec, and layer metadata anywhere but the layer.
      {"#usda 1.0\ndef \"A\" (\n  upAxis = \"Z\"\n) {}\n",
       "syntax error at line 3 of bad.usda: 'upAxis' is only allowed in the layer's metadata"},
      {"#usda 1.0\n(\n  kind = \"component\"\n)\n",
       "syntax error at line 3 of bad.usda: 'kind' is not allowed in the layer's metadata"},
      {"#usda 1.0\ndef \"A\" {\n  double x (\n    kind = \"component\"\n  )\n}\n",
       "syntax error at line 4 of bad.usda: 'kind' is not allowed on an attribute"},
      {"#usda 1.0\ndef \"A\" (\n  interpolation = \"vertex\"\n) {}\n",
       "syntax error at line 3 of bad.usda: 'interpolation' is not allowed on a prim"},
      {"#usda 1.0\ndef \"A\" {\n  double x (\n    noLoadHint = true\n  )\n}\n",
       "syntax error at line 4 of bad.usda: 'noLoadHint' is not allowed on an attribute"},
  };
  // A fresh layer per case keeps content read before an error from leaking into the next one.
  for (const Case& c : cases) {
    Layer layer("anon:1:bad.usda", "");
    try {
      read_usda(layer, c.text, "bad.usda");
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const MalformedLayer& e) {
      // Compares just the start of the message, so the reader may add detail after it.
      EXPECT_EQ(std::string(e.what()).substr(0, std::string(c.message).size()), c.message)
          << e.what();
    }
  }
}

TEST(UsdaErrors, DeepNestingIsRefusedNotOverflowed) {
  // Nesting this deep could exhaust the stack of a recursive reader, which would end the process;
  // a thrown error can be handled by the caller.
  std::string values = "#usda 1.0\ndef \"A\" { int[] x = " + std::string(100000, '[') + "\n}\n";
  Layer layer("anon:1:deep.usda", "");
  EXPECT_THROW(read_usda(layer, values, "deep.usda"), MalformedLayer);
  std::string prims = "#usda 1.0\n";
  for (int i = 0; i < 2000; ++i) prims += "def \"P\" {\n";
  EXPECT_THROW(read_usda(layer, prims, "deep.usda"), MalformedLayer);
  // Deep but sane hierarchies, as CAD exports make, still read.
  std::string deep = "#usda 1.0\n";
  // The counterpart to the refusals above: a depth limit has to leave room for 200 nested prims,
  // and the writer has to cope with the same depth.
  for (int i = 0; i < 200; ++i) deep += "def \"P\" {\n";
  for (int i = 0; i < 200; ++i) deep += "}\n";
  Layer ok("anon:1:cad.usda", "");
  EXPECT_NO_THROW(read_usda(ok, deep, "cad.usda"));
  EXPECT_NO_THROW(ok.export_to_string());
}

// Legacy forms no writer of today produces; named so a change shows up here.
const std::set<std::string> kKnownGaps = {
    "124_badwrite_marker_names.sdf",  // connection markers ("@ current") are not read
    "218_utf8_bad_identifier.sdf",    // Unicode identifier classes are not checked
    "219_utf8_bad_type_name.sdf",
};

TEST(UsdaRealFiles, GoodSamplesReadAndRoundTripBadOnesAreRefused) {
  int good = 0, bad = 0;
  for (const auto& entry : std::filesystem::directory_iterator(testdata("sdf_parsing"))) {
    std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".sdf" || kKnownGaps.count(name)) continue;
    std::string text = read_file(entry.path().string());
    // The sample's file name decides the expected outcome, so a new sample with _bad_ in its name
    // is expected to be refused.
    bool expect_bad = name.find("_bad_") != std::string::npos;
    Layer layer("anon:1:" + name, "");
    try {
      read_usda(layer, text, name);
      EXPECT_FALSE(expect_bad) << name << " was accepted";
      // Parsing the exported text inside the same try means that output the reader rejects is also
      // reported, as a failure of a good sample.
      auto again = parse(layer.export_to_string(), name);
      EXPECT_TRUE(same_layer(layer, *again)) << name;
      ++good;
    } catch (const MalformedLayer& e) {
      EXPECT_TRUE(expect_bad) << name << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find("syntax error at line "), std::string::npos) << e.what();
      ++bad;
    }
  }
  // These floors catch a folder with too few samples, where the loop alone would pass having
  // checked little or nothing.
  EXPECT_GT(good, 50);
  EXPECT_GT(bad, 50);
}

TEST(UsdaRealFiles, SampleStagesRoundTrip) {
  for (const char* f :
       {"physics/usdPhysicsJoints.usda", "physics/usdPhysicsBoxOnBox.usda",
        "physics/usdPhysicsSpheresWithMaterial.usda", "physics/usdPhysicsGroupFiltering.usda",
        "composition/purpose.usda", "flatten/input.usda"}) {
    // Layers are compared on their own, without opening a stage, so references to other files are
    // kept as written and not followed.
    auto layer = Layer::open_as_anonymous(testdata(f));
    auto again = parse(layer->export_to_string());
    EXPECT_TRUE(same_layer(*layer, *again)) << f;
  }
}

}  // namespace
}  // namespace usd

namespace usd {
namespace {

TEST(UsdaStrings, EscapesReadAsWritten) {
  // The written form includes its quotes. The value is a std::string because one case holds a zero
  // byte, which would end a plain C string early.
  struct Case {
    const char* written;
    std::string value;
  };
  // Octal escapes stop at the first character that is not an octal digit, so \7a is byte 7
  // followed by the letter a. The expected text for it is split in two because C++ would read the
  // a as part of the hex escape.
  const Case cases[] = {
      {R"("\101\102")", "AB"},
      {R"("\1012")", "A2"},  // three octal digits at most
      {R"("\0")", std::string(1, '\0')},
      {R"("\7a")",
       "\x07"
       "a"},
      {R"("\177\001")", "\x7f\x01"},
      {R"("\x41\x4a")", "AJ"},
      {R"("\n\t\\\"")", "\n\t\\\""},
      {R"('it\'s')", "it's"},
  };
  for (const Case& c : cases) {
    auto layer = testing::parse(std::string("#usda 1.0\ndef \"A\" {\n    string s = ") + c.written +
                                "\n}\n");
    const Value* v = layer->get_field(Path("/A.s"), "default");
    ASSERT_TRUE(v) << c.written;
    EXPECT_EQ(v->get<std::string>(), c.value) << c.written;
    // The writer may choose other escapes than the input used, so the value is compared after the
    // second read and not the text.
    auto back = testing::parse(layer->export_to_string());
    EXPECT_EQ(back->get_field(Path("/A.s"), "default")->get<std::string>(), c.value) << c.written;
  }
}

}  // namespace
}  // namespace usd
