// The ONNX policy runner, graph inspection, sidecars and the policy loader.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "app/policy/core_ml_policy_runner.h"
#include "app/policy/errors.h"
#include "app/policy/onnx_graph_info.h"
#include "app/policy/onnx_policy_runner.h"
#include "app/policy/policy_loader.h"
#include "app/policy/policy_sidecar.h"

namespace yarvel::app::policy {
namespace {

namespace fs = std::filesystem;
using Runner = OnnxPolicyRunner;
using Bytes = std::vector<std::uint8_t>;

const fs::path kPolicies = fs::path(YARVEL_TESTDATA_DIR) / "onnx";

// A small protobuf writer for ONNX fixtures.
void varint(Bytes& out, std::uint64_t v) {
  // Seven bits go out per byte, lowest first, with the high bit marking that more follow. 300
  // becomes 0xAC 0x02. The cast drops everything above the low eight bits, so no mask is needed.
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}
// Wire type 2, length-delimited: the key is the field number shifted by three with 2 in the low
// bits, then the byte count, then the payload. Field 7 gets the key 0x3A. Strings and nested
// messages are both encoded this way.
Bytes field(int number, const Bytes& payload) {
  Bytes out;
  varint(out, static_cast<std::uint64_t>(number) << 3 | 2);
  varint(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}
Bytes field(int number, const std::string& text) { return field(number, Bytes(text.begin(), text.end())); }
// Wire type 0 leaves the low bits of the key empty, so field 1 with the value 8 is 0x08 0x08.
Bytes number_field(int number, std::uint64_t value) {
  Bytes out;
  varint(out, static_cast<std::uint64_t>(number) << 3);
  varint(out, value);
  return out;
}
// A protobuf message is its fields one after the other, without a header, so joining encoded
// fields gives a valid message body. Repeated fields are made by appending the same field number
// again.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// A value info; dims < 0 are symbolic.
Bytes value(const std::string& name, std::vector<std::int64_t> dims, int elem = 1) {
  Bytes shape;
  for (std::int64_t d : dims) {
    // Each dimension is a message of its own, holding either a number in field 1 or a name in
    // field 2. So {-1, 48} becomes the name "batch" followed by the number 48.
    shape = cat({shape, field(1, d >= 0 ? number_field(1, static_cast<std::uint64_t>(d))
                                        : field(2, std::string("batch")))});
  }
  // The nesting is name, type, tensor type, and inside that the element type and the shape.
  // Element type 1 is float32 in ONNX.
  return cat({field(1, name), field(2, field(1, cat({number_field(1, static_cast<std::uint64_t>(elem)),
                                                        field(2, shape)})))});
}
// ONNX operators take their inputs by position, so the order of the names matters: MatMul with
// {"obs", "w"} computes obs · w.
Bytes node(const std::string& op, std::vector<std::string> in, std::vector<std::string> out) {
  Bytes n;
  for (const auto& i : in) n = cat({n, field(1, i)});
  for (const auto& o : out) n = cat({n, field(2, o)});
  return cat({n, field(4, op)});
}
// The product of dims has to equal the number of values; nothing here checks it. The floats are
// copied as they lie in memory, and ONNX reads raw data as little-endian, so the host must be
// little-endian too.
Bytes weights(const std::string& name, std::vector<std::int64_t> dims, const std::vector<float>& data) {
  Bytes t;
  for (std::int64_t d : dims) t = cat({t, number_field(1, static_cast<std::uint64_t>(d))});
  Bytes raw(data.size() * 4);
  std::memcpy(raw.data(), data.data(), raw.size());
  return cat({t, number_field(2, 1), field(8, name), field(9, raw)});
}
// IR version 8, the graph in field 7, and operator set 13 in field 8. Leaving out the set's domain
// selects the standard ONNX operators.
Bytes model(const Bytes& graph) {
  return cat({number_field(1, 8), field(7, graph), field(8, number_field(2, 13))});
}

// Gives each test a scratch folder named after the seed and the test. A run that was cut short can
// leave the same folder behind, so SetUp empties it before creating it, and tests never see each
// other's models.
struct Fixture : ::testing::Test {
  fs::path folder;
  void SetUp() override {
    folder = fs::temp_directory_path() /
             ("policy_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder);
    fs::create_directories(folder);
  }
  void TearDown() override { fs::remove_all(folder); }
  fs::path write(const std::string& name, const Bytes& bytes) {
    // The temporary stream closes at the end of the statement, so the bytes are on disk before a
    // runner opens the returned path.
    std::ofstream(folder / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return folder / name;
  }
  fs::path write_text(const std::string& name, const std::string& text) {
    std::ofstream(folder / name) << text;
    return folder / name;
  }
  // y = x · W (W: n × m, all ones) through Tanh-free MatMul.
  fs::path matmul(const std::string& name, std::vector<std::int64_t> in, std::int64_t n,
                  std::int64_t m, std::vector<std::int64_t> out_decl) {
    // With weights of one, every output is the sum of the inputs, which keeps expected values easy
    // to work out. The declared shapes are separate from n and m so that a test can make them
    // disagree with what the graph computes.
    return write(name, model(cat({field(1, node("MatMul", {"obs", "w"}, {"act"})),
                                  field(5, weights("w", {n, m}, std::vector<float>(static_cast<std::size_t>(n * m), 1.0f))),
                                  field(11, value("obs", in)), field(12, value("act", out_decl))})));
  }
};

// Returns the message of a thrown std::exception, or "no error", which the tables below also use
// as the expected result of a success.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

TEST_F(Fixture, BothPoliciesRunWithTheirWidths) {
  struct Case {
    const char* file;
    std::int64_t obs, act;
  };
  for (const Case& c : {Case{"go1_policy.onnx", 48, 12}, Case{"g1_policy.onnx", 103, 29}}) {
    Runner runner(kPolicies / c.file, Runner::ExecutionProvider::cpu, std::nullopt, std::nullopt);
    EXPECT_EQ(runner.obsSize(), c.obs);
    EXPECT_EQ(runner.actionSize(), c.act);
    EXPECT_EQ(runner.inputShape(), (std::vector<std::int64_t>{1, c.obs}));
    EXPECT_EQ(runner.outputShape(), (std::vector<std::int64_t>{1, c.act}));
    EXPECT_EQ(runner.opTypes(), (std::vector<std::string>{"Gemm", "Mul", "Sigmoid", "Split", "Sub", "Tanh"}));
    EXPECT_EQ(runner.backendName(), "ONNX Runtime stand-in (Yarvel's own graph engine) CPU");
    std::vector<float> obs(static_cast<std::size_t>(c.obs), 0.25f);
    const std::vector<float> first = runner.act(obs);
    // Running the same observation twice must give exactly the same action, so no state may carry
    // over from one call to the next.
    EXPECT_EQ(runner.act(obs), first);
    for (float a : first) EXPECT_TRUE(std::isfinite(a) && std::fabs(a) <= 1.0f);
  }
}

TEST_F(Fixture, NormalizationIsAppliedBeforeTheGraph) {
  const fs::path path = matmul("n.onnx", {1, 2}, 2, 1, {1, 1});
  Runner plain(path, Runner::ExecutionProvider::cpu, std::nullopt, std::nullopt);
  // Mean 1, deviation 2, epsilon 0 and clip 0.25. The zero epsilon leaves the division exact: (3 -
  // 1) / 2 = 1 and (-5 - 1) / 2 = -3. Clipping comes after the division and before the graph sums
  // the values.
  Runner::Normalization n{{1.0f, 1.0f}, {2.0f, 2.0f}, 0.0f, 0.25f};
  Runner clipped(path, Runner::ExecutionProvider::cpu, std::nullopt, n);
  const std::vector<float> obs = {3.0f, -5.0f};  // → 1 clipped to 0.25, −3 clipped to −0.25
  EXPECT_FLOAT_EQ(clipped.act(obs)[0], 0.0f);
  n.clip.reset();
  Runner unclipped(path, Runner::ExecutionProvider::cpu, std::nullopt, n);
  EXPECT_FLOAT_EQ(unclipped.act(obs)[0], 1.0f - 3.0f);
  EXPECT_FLOAT_EQ(plain.act(obs)[0], -2.0f);
}

TEST_F(Fixture, ActRefusesWrongWidthsAndLeavesTheActionAlone) {
  Runner runner(kPolicies / "go1_policy.onnx", Runner::ExecutionProvider::cpu, std::nullopt, std::nullopt);
  // The observation is one value short. The action is filled with 7 so that a write made before
  // the refusal would show in the last check.
  std::vector<float> obs(47), action(12, 7.0f);
  EXPECT_EQ(error_of([&] { runner.act(obs, action); }), "PolicyRunner: expected 48 values, got 47");
  // With the observation now valid, the next refusal can only be about the width of the action.
  obs.resize(48);
  std::vector<float> short_action(11, 7.0f);
  EXPECT_EQ(error_of([&] { runner.act(obs, short_action); }), "PolicyRunner: expected 12 values, got 11");
  EXPECT_EQ(action, std::vector<float>(12, 7.0f));
}

TEST_F(Fixture, ConstructionRefusals) {
  struct Case {
    fs::path path;
    std::optional<Runner::Normalization> normalization;
    Runner::ExecutionProvider provider;
    std::string message;
  };
  const auto cpu = Runner::ExecutionProvider::cpu;
  // The models are written while this list is built, before the loop opens the first one, so each
  // needs its own file name. In shape.onnx the 2 × 3 weights produce [1, 3] while the graph
  // declares [1, 2]. In norm.onnx the mean has 47 entries for 48 observations. Element type 7 is
  // int64.
  const std::vector<Case> cases = {
      {kPolicies / "go1_policy.onnx", std::nullopt, Runner::ExecutionProvider::coreML,
       "OnnxPolicyRunner: ONNX Runtime: CoreML EP not available"},
      {matmul("one.onnx", {-1}, 1, 1, {1}), std::nullopt, cpu,
       "OnnxPolicyRunner: unsupported model: input shape [nil]"},
      {matmul("shape.onnx", {1, 2}, 2, 3, {1, 2}), std::nullopt, cpu,
       "OnnxPolicyRunner: output shape [1, 3] differs from the graph's [Optional(1), Optional(2)]"},
      {matmul("norm.onnx", {1, 48}, 48, 2, {1, 2}),
       Runner::Normalization{std::vector<float>(47), std::vector<float>(48), 0.0f, std::nullopt}, cpu,
       "OnnxPolicyRunner: normalization size 47/48 != obs size 48"},
      {write("two.onnx", model(cat({field(1, node("Add", {"obs", "h"}, {"act"})),
                                    field(11, value("obs", {1, 2})), field(11, value("h", {1, 2})),
                                    field(12, value("act", {1, 2}))}))),
       std::nullopt, cpu,
       "OnnxPolicyRunner: unsupported model: expected 1 input, got [\"obs\", \"h\"] "
       "(recurrent/multi-input policies not supported yet)"},
      {write("noshape.onnx", model(cat({field(1, node("Relu", {"obs"}, {"act"})),
                                        field(11, cat({field(1, std::string("obs")),
                                                       field(2, field(1, number_field(1, 1)))})),
                                        field(12, value("act", {1, 2}))}))),
       std::nullopt, cpu, "OnnxPolicyRunner: unsupported model: input 'obs' has no static shape"},
      {write("int.onnx", model(cat({field(1, node("Relu", {"obs"}, {"act"})),
                                    field(11, value("obs", {1, 2}, 7)), field(12, value("act", {1, 2}))}))),
       std::nullopt, cpu, "OnnxPolicyRunner: unsupported model: input 'obs' element type 7, expected float32"},
  };
  for (const Case& c : cases) {
    // Construction alone has to throw, as no act call follows. The full message is compared, so
    // rewording an error means changing it here as well.
    EXPECT_EQ(error_of([&] { Runner(c.path, c.provider, std::nullopt, c.normalization); }), c.message)
        << c.path;
  }
  // A symbolic batch becomes 1; an undeclared-width output is not compared.
  Runner batch(matmul("batch.onnx", {-1, 48}, 48, 3, {-1, 3}), cpu, std::nullopt, std::nullopt);
  // The declared {-1, 48} is read as {1, 48}, and the 48 × 3 weights give the three actions.
  EXPECT_EQ(batch.inputShape(), (std::vector<std::int64_t>{1, 48}));
  EXPECT_EQ(batch.actionSize(), 3);
}

TEST(OnnxGraphInfo, DamageAndDownloadedPolicyRules) {
  struct Case {
    Bytes bytes;
    bool downloaded;
    std::string message;
  };
  // The key 0x08 opens an integer in field 1. Nine 0xFF bytes fill bits 0 to 62, which leaves room
  // for one more bit, but the tenth byte holds 2 and would set bit 64.
  Bytes ten = {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02};
  // The weights "w" are listed as a graph input too, which ONNX allows for initializers. They must
  // not count as a second input, or this single-input policy would be refused as a download.
  const Bytes good = model(cat({field(1, node("Gemm", {"obs", "w"}, {"act"})),
                                field(5, weights("w", {48, 12}, std::vector<float>(576))),
                                field(11, value("obs", {1, 48})), field(11, value("w", {48, 12})),
                                field(12, value("act", {-1, 12}))}));
  // The damaged inputs fail at different points: 0x3A 0x05 announces five bytes of graph but one
  // follows, 0x0B carries wire type 3, and 0x09 starts a fixed 64-bit value with two of its eight
  // bytes. Field 25 holds a model's own functions, and a single empty entry is enough to refuse a
  // download, while the same bytes pass when the flag is false. The last case fails on its batch
  // of 2.
  const std::vector<Case> cases = {
      {{}, false, "OnnxPolicyRunner: no graph inputs/outputs found in ONNX file"},
      {ten, false, "OnnxPolicyRunner: invalid ONNX protobuf integer"},
      {{0x3A, 0x05, 0x0A}, false, "OnnxPolicyRunner: truncated ONNX protobuf"},
      {{0x0B}, false, "OnnxPolicyRunner: unsupported protobuf wire type 3"},
      {{0x09, 1, 2}, false, "OnnxPolicyRunner: truncated"},
      {good, true, "no error"},
      {cat({good, field(25, Bytes{})}), true,
       "OnnxPolicyRunner: unsupported model: downloaded policies need one self-contained inference graph"},
      {cat({good, field(25, Bytes{})}), false, "no error"},
      {model(cat({field(11, value("obs", {2, 48})), field(12, value("act", {1, 12}))})), true,
       "OnnxPolicyRunner: unsupported model: downloaded policy observations and actions must be "
       "fixed-width Float32 vectors"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { OnnxGraphInfo::parse(c.bytes, c.downloaded); }), c.message);
  }
  const OnnxGraphInfo info = OnnxGraphInfo::parse(good, true);
  // The symbolic batch prints as nil and the fixed width as Optional(12).
  EXPECT_EQ(dims_text(info.outputs[0].dims), "[nil, Optional(12)]");
  EXPECT_EQ(info.initializerNames, std::set<std::string>{"w"});
}

// A template whose two placeholders are filled by sidecar_text. It names a graph file that is
// never written, which the loader test relies on, and its null source must read as absent.
const char kSidecar[] = R"({"schema_version": 1, "name": "walk",
  "model": {"input_name": "obs", "output_name": "act", "onnx": "missing.onnx"},
  "control_rate_hz": 50, "observation": {"size": 48, "normalization":
  {"applied_in_model": false, "mean": [%MEAN%], "std": [%STD%], "clip": 4}},
  "action": {"size": 2, "scale": [2, 2], "offset": [1, -1], "clip": 0.5}, "source": null})";

std::string sidecar_text(float mean, float std) {
  std::string text = kSidecar, means, stds;
  // 48 entries match the declared observation size. std::to_string writes six decimals, so a value
  // below 0.0000005 would turn into zero.
  for (int k = 0; k < 48; ++k) {
    means += (k ? "," : "") + std::to_string(mean);
    stds += (k ? "," : "") + std::to_string(std);
  }
  // The lengths 6 and 5 are those of the placeholders and have to change with them. If a
  // placeholder were gone, find would give npos and replace would throw.
  text.replace(text.find("%MEAN%"), 6, means);
  text.replace(text.find("%STD%"), 5, stds);
  return text;
}

TEST_F(Fixture, SidecarReadsStrictlyAndTransformsActions) {
  const PolicySidecar s = PolicySidecar::load(write_text("walk.json", sidecar_text(0, 1)));
  EXPECT_FALSE(s.source.has_value());
  // The clip comes first, then scale and offset: 3 is cut to 0.5 and gives 0.5 × 2 + 1 = 2, while
  // -0.25 passes the clip and gives -0.25 × 2 - 1 = -1.5.
  EXPECT_EQ(s.action.apply(std::vector<float>{3.0f, -0.25f}), (std::vector<float>{2.0f, -1.5f}));
  PolicySidecar::Action negative = s.action;
  // A negative clip makes the limits cross, with -1 above and 1 below. Both values must end at -1,
  // even the 0, which then gives -1 × 2 + 1 = -1 and -1 × 2 - 1 = -3.
  negative.clip = -1.0f;
  EXPECT_EQ(negative.apply(std::vector<float>{5.0f, 0.0f}), (std::vector<float>{-1.0f, -3.0f}));
  const QJsonObject written = s.toJson();
  // Values that are not set are left out of the written object, not stored as null.
  EXPECT_FALSE(written.contains("source"));
  EXPECT_FALSE(written["model"].toObject().contains("coreml"));
  EXPECT_EQ(PolicySidecar::fromJson(written).observation.size, 48);
  std::string renamed = sidecar_text(0, 1);
  // Ten is the length of "input_name". The camel-case spelling is not accepted in its place, and
  // the error gives the full path of the key.
  renamed.replace(renamed.find("input_name"), 10, "inputName");
  EXPECT_EQ(error_of([&] { PolicySidecar::load(write_text("bad.json", renamed)); }),
            "policy sidecar: model.input_name: required key missing");
}

TEST_F(Fixture, LoaderFindsTheGraphAndItsNormalization) {
  // Names match whatever their case, and an unknown one selects the automatic choice without an
  // error.
  EXPECT_EQ(PolicyLoader::backendFrom("ONNX"), PolicyLoader::Backend::onnx);
  EXPECT_EQ(PolicyLoader::backendFrom("CoreML"), PolicyLoader::Backend::coreml);
  EXPECT_EQ(PolicyLoader::backendFrom("gpu"), PolicyLoader::Backend::auto_);
  // This graph takes 48 observations, as many as the sidecar has means and deviations; the runner
  // would refuse any other count.
  fs::copy_file(kPolicies / "go1_policy.onnx", folder / "walk.onnx");
  // The sidecar names a missing file: the policy-named graph opens, with the sidecar's
  // normalisation (eps defaulting to 1e-8).
  write_text("walk.json", sidecar_text(0.5f, 2.0f));
  auto runner = PolicyLoader::load("walk", folder, PolicyLoader::Backend::auto_, folder);
  // The loader returns the general runner type. The cast gives null for any other backend, so the
  // assertion has to come before the normalisation is read.
  auto* onnx = dynamic_cast<OnnxPolicyRunner*>(runner.get());
  ASSERT_NE(onnx, nullptr);
  ASSERT_TRUE(onnx->normalization().has_value());
  EXPECT_FLOAT_EQ(onnx->normalization()->eps, 1e-8f);
  EXPECT_FLOAT_EQ(*onnx->normalization()->clip, 4.0f);
  EXPECT_EQ(error_of([&] { PolicyLoader::load("walk", std::nullopt, PolicyLoader::Backend::onnx, folder); }),
            "OnnxPolicyRunner: no .onnx for walk in -");
  // walk.onnx is in the folder, but a request for Core ML does not fall back to it.
  EXPECT_EQ(error_of([&] { PolicyLoader::load("walk", folder, PolicyLoader::Backend::coreml, folder); }),
            "policy model walk not in bundle");
  // An empty folder with this name is enough to be found as the model, which moves the failure
  // from the lookup to opening it.
  fs::create_directory(folder / "walk.mlmodelc");
  EXPECT_NE(error_of([&] { PolicyLoader::load("walk", folder, PolicyLoader::Backend::coreml, folder); })
                .find("Core ML isn't available"),
            std::string::npos);
  // A broken graph fails with the runner's error, without trying the bundle.
  write("broken.onnx", Bytes{0x3A, 0x05});
  EXPECT_EQ(error_of([&] { PolicyLoader::load("broken", folder, PolicyLoader::Backend::auto_, folder); }),
            "OnnxPolicyRunner: truncated ONNX protobuf");
}

}  // namespace
}  // namespace yarvel::app::policy
