// Damaged ONNX files: each is refused with a message (or runs), never a crash or an unbounded
// allocation, in both faces of the engine.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "onnx/errors.h"
#include "onnx/model.h"

namespace yarvel::engine::onnx {
namespace {

namespace fs = std::filesystem;

const fs::path kCorpus = fs::path(YARVEL_TESTDATA_DIR) / "onnx" / "damaged";

// A file that can't be opened yields an empty vector and no error, so a missing file looks like an
// empty model to the caller.
std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Loads and runs the bytes in one face; returns "" when everything worked, else the message.
std::string outcome(const std::vector<std::uint8_t>& bytes, const std::string& name, Face face) {
  try {
    auto model = Model::from_bytes(bytes, name, face);
    // A model without exactly one input, or with no output, is only loaded; it counts as working
    // without being run.
    if (model->inputs().size() != 1 || model->outputs().empty()) return "";
    Session session(model);
    std::vector<std::int64_t> shape;
    for (const DimEntry& entry : model->inputs().front().dims) {
      const auto* d = std::get_if<std::int64_t>(&entry);
      // Symbolic, non-positive and very large dimensions become 1, so a damaged size can't demand
      // a huge input: [1, 50000] is run as [1, 1]. The replaced shape may still not suit the
      // graph, and that error counts as a refusal.
      shape.push_back(d && *d > 0 && *d < 4096 ? *d : 1);
    }
    session.input().reset(ElementKind::kFloat32, Dims::of(shape));
    session.run();
    // The second run starts from whatever state the first one left in the session, which a single
    // run wouldn't exercise.
    session.run();
    return "";
  } catch (const std::exception& error) {
    const std::string text = error.what();
    // An empty message would look like success, so it gets a text of its own that the tests can
    // reject.
    return text.empty() ? "(an error without a message)" : text;
  }
}

TEST(DamagedModels, EveryCorpusFileIsRefusedWithAMessageOrRuns) {
  // Stops with the path in the message; iterating over a missing directory would throw instead.
  ASSERT_TRUE(fs::is_directory(kCorpus)) << kCorpus;
  int files = 0, refused = 0;
  for (const auto& entry : fs::directory_iterator(kCorpus)) {
    const std::vector<std::uint8_t> bytes = read_bytes(entry.path());
    const std::string name = entry.path().filename().string();
    for (Face face : {Face::kYarvelOnnx, Face::kRuntime}) {
      const std::string result = outcome(bytes, name, face);
      EXPECT_NE(result, "(an error without a message)") << name;
      // Adds 0 or 1 per face, so one file can count twice.
      refused += !result.empty();
    }
    ++files;
  }
  // Keeps the test from passing on an empty or nearly empty corpus.
  EXPECT_GT(files, 50);
  // There are two runs per file, so this asks for more than half of them to be refused: with 60
  // files, at least 61 of 120.
  EXPECT_GT(refused, files);  // most damage is refused in both faces
}

// Pins exact messages, so rewording an error in the engine means changing this table too. An empty
// message means the model must load and run, which the undamaged model has to do in both faces.
// Where two checks could reject the same file, the expected text also fixes which one speaks
// first.
TEST(DamagedModels, NamedDamageGetsItsMessage) {
  struct Case {
    const char* file;
    Face face;
    const char* message;
  };
  const Case cases[] = {
      {"valid_mlp.onnx", Face::kYarvelOnnx, ""},
      {"valid_mlp.onnx", Face::kRuntime, ""},
      {"length_2gb.onnx", Face::kRuntime, "truncated protobuf"},
      {"length_65bit.onnx", Face::kRuntime, "truncated protobuf"},
      {"wire_type_3.onnx", Face::kRuntime, "protobuf wire type 3"},
      {"runaway_varint.onnx", Face::kRuntime,
       "runaway_varint.onnx isn't a readable ONNX model (index out of range)"},
      {"empty.onnx", Face::kRuntime, "no graph"},
      {"cycle.onnx", Face::kRuntime, "cycle.onnx: the graph has a cycle (through node 0, Relu)"},
      {"unproduced.onnx", Face::kRuntime,
       "unproduced.onnx: node 0 (Relu) reads 'ghost', which nothing produces"},
      {"produced_twice.onnx", Face::kRuntime, "produced_twice.onnx: value 'y' is produced twice"},
      {"shape_disagrees_input.onnx", Face::kYarvelOnnx,
       "shape_disagrees_input.onnx: the graph doesn't run on its declared input shape [1, 6] "
       "(Gemm: shapes [1, 6] and [5, 4] don't agree)"},
      {"shape_disagrees_output.onnx", Face::kYarvelOnnx,
       "shape_disagrees_output.onnx: output 'y' has shape [1, 4] where the graph declares [1, 3]"},
      {"data_shorter_than_shape.onnx", Face::kRuntime,
       "tensor w: 19 values don't fill its shape [5, 4]"},
      {"dims_negative.onnx", Face::kRuntime,
       "tensor w: negative dimension in shape [-1, 4]"},
      {"rank_40.onnx", Face::kRuntime,
       "tensor w: tensors of rank 40 aren't supported (at most 8)"},
      {"raw_data_odd_length.onnx", Face::kRuntime,
       "tensor w: raw_data of 7 bytes isn't a whole number of float32 values"},
      {"external_data.onnx", Face::kRuntime, "tensor w: external data isn't supported"},
      {"gather_out_of_range.onnx", Face::kRuntime, "Gather: index 7 outside dimension 3"},
      {"reshape_bad.onnx", Face::kRuntime, "Reshape: more than one -1 in the shape"},
  };
  for (const Case& c : cases) {
    // The file name is also passed as the model's name, which is why some expected messages start
    // with it.
    EXPECT_EQ(outcome(read_bytes(kCorpus / c.file), c.file, c.face), c.message) << c.file;
  }
  // Only the stable part of the message is matched, so the shape and the numeric limit in it may
  // change without breaking the test.
  EXPECT_NE(outcome(read_bytes(kCorpus / "dims_overflow.onnx"), "d", Face::kRuntime)
                .find("larger than the runtime's limit"),
            std::string::npos);
  EXPECT_NE(outcome(read_bytes(kCorpus / "expand_huge.onnx"), "e", Face::kRuntime)
                .find("larger than the runtime's limit"),
            std::string::npos);
  // Searching backwards from position 0 can only match at the very start, so a result of 0 means
  // the message begins with this text. The list of supported ops after it stays open and can grow.
  EXPECT_EQ(outcome(read_bytes(kCorpus / "unknown_op.onnx"), "u.onnx", Face::kRuntime)
                .rfind("u.onnx: ops not supported by Yarvel's ONNX runtime: LSTM (supported: ", 0),
            0u);
}

// Overwrites random bytes of working policies and runs the result. A changed weight may well leave
// a model that runs, so success and refusal both pass; what fails is an error without a message,
// or a crash that ends the test program.
TEST(DamagedModels, RandomMutationsOfThePoliciesNeverCrash) {
  // The fixed seed gives the same number sequence on each run, so a failure can be repeated.
  std::mt19937 random(11);
  for (const char* policy : {"go1_policy.onnx", "g1_policy.onnx"}) {
    const std::vector<std::uint8_t> good =
        read_bytes(fs::path(YARVEL_TESTDATA_DIR) / "onnx" / policy);
    // The undamaged policy has to run first; otherwise the mutated copies might all fail for an
    // unrelated reason and prove nothing.
    ASSERT_EQ(outcome(good, policy, Face::kRuntime), "");
    for (int k = 0; k < 150; ++k) {
      // Each round starts from a fresh copy, so damage doesn't pile up from one round to the next.
      std::vector<std::uint8_t> bytes = good;
      // Mostly damage the message structure, which sits before and between the weights.
      const int changes = 1 + static_cast<int>(random() % 4);
      for (int c = 0; c < changes; ++c) {
        // About half of the changes fall in the first 600 bytes and the rest anywhere. The policy
        // files must therefore be at least 600 bytes long, or the index would leave the vector.
        const std::size_t at = random() % (random() % 2 ? 600 : bytes.size());
        bytes[at] = static_cast<std::uint8_t>(random());
      }
      // About one round in four also cuts the file, to a length between 0 and one byte less than
      // before.
      if (random() % 4 == 0) bytes.resize(random() % bytes.size());
      EXPECT_NE(outcome(bytes, policy, Face::kRuntime), "(an error without a message)");
    }
  }
}

}  // namespace
}  // namespace yarvel::engine::onnx
