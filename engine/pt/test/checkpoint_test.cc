// Checkpoint reading: well-formed checkpoints, and the table of hostile and damaged files that
// must each be refused with its sentence (naming the file by its base name) and nothing run.

#include "pt/checkpoint.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "base/sha256.h"
#include "pickle_writer.h"
#include "pt/errors.h"
#include "pt/unpickler.h"

namespace yarvel::engine::pt {
namespace {

using testing::PickleWriter;
using testing::ZipItem;

// {"model_state_dict": OrderedDict(actor.0.weight = 2x3, actor.0.bias = 2), "iter": 7}
std::string small_state_pickle() {
  // Two marks nest here: the outer one opens the items of the plain dict pushed by '}', the inner
  // one those of the OrderedDict made by calling its class with an empty tuple. Each 'u' pops back
  // to the nearest mark, so the first fills the OrderedDict and the second fills the outer dict
  // with both keys. An opcode added between a mark and its 'u' has to keep keys and values in
  // pairs.
  PickleWriter p;
  p.proto().op('}').mark();
  p.text("model_state_dict").global("collections", "OrderedDict").op(')').op('R').mark();
  // Strides count elements, not bytes: row 1, column 2 is element 1*3 + 2*1 = 5, the last of the
  // six in storage "0".
  p.text("actor.0.weight").tensor("0", "FloatStorage", 0, {2, 3}, {3, 1}, 6);
  p.text("actor.0.bias").tensor("1", "FloatStorage", 0, {2}, {1}, 2);
  p.op('u');
  p.text("iter").integer(7);
  p.op('u');
  return p.stop();
}

// The storage keys "0" and "1" in the pickle resolve to archive/data/0 and archive/data/1, whose
// float counts (6 and 2) match what the tensors claim. Tests edit the result by position, with
// index 1 as the first storage and index 2 as the second, so the order of the entries must stay.
std::vector<ZipItem> small_archive(const std::string& pickle) {
  return {{"archive/data.pkl", pickle},
          {"archive/data/0", testing::float_bytes({1, 2, 3, 4, 5, 6})},
          {"archive/data/1", testing::float_bytes({0.5f, -0.5f})},
          {"archive/version", "3\n"}};
}

// Turns a load into a string to compare: the refusal's text, or "(loaded)" when nothing was
// thrown. Only PtError is caught, so any other exception escapes and fails the calling test. The
// file name is a parameter because refusals quote it.
std::string load_error(const std::string& file, const std::string& bytes,
                       const LoadOptions& options = {}) {
  const auto path = testing::write_temp(file, bytes);
  try {
    load(path, options);
  } catch (const PtError& e) {
    return e.what();
  }
  return "(loaded)";
}

TEST(Checkpoint, ReadsAStateDictWithItsTensors) {
  const auto path =
      testing::write_temp("model_10.pt", testing::zip_bytes(small_archive(small_state_pickle())));
  const Checkpoint ckpt = load(path);
  ASSERT_TRUE(is_dict(ckpt.root));
  EXPECT_EQ(ckpt.root->dict.get("iter")->integer, 7);
  const Value msd = ckpt.root->dict.get("model_state_dict");
  // The reader has to keep an OrderedDict apart from a plain dict, which the node's ordered flag
  // records.
  ASSERT_TRUE(msd && msd->ordered);
  const Value w = msd->dict.get("actor.0.weight");
  ASSERT_TRUE(w && w->kind == Kind::Tensor);
  EXPECT_EQ(w->tensor->shape, (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(w->tensor->to_floats(), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(msd->dict.get("actor.0.bias")->tensor->to_floats(), (std::vector<float>{0.5f, -0.5f}));
}

TEST(Checkpoint, DeflatedEntriesAndATopLevelPickleRead) {
  auto items = small_archive(small_state_pickle());
  for (auto& item : items) {
    // Cuts the eight characters of "archive/", so the pickle sits at "data.pkl" and the storages
    // at "data/0" and "data/1", with no top folder.
    item.name = item.name.substr(8);
    item.deflate = true;
  }
  const auto path = testing::write_temp("flat.pt", testing::zip_bytes(items));
  EXPECT_EQ(load(path).root->dict.get("iter")->integer, 7);
}

// A pickle whose only content calls `module.name` with one text argument.
std::string calling(const std::string& module, const std::string& name) {
  PickleWriter p;
  // The opcode 0x85 wraps the text in a one-element tuple and 'R' calls the global with it. An
  // unpickler that obeyed this for os.system would create the file whose absence the refusal test
  // checks at its end.
  p.proto().global(module, name).text("touch /tmp/yarvel_pt_pwned").op('\x85').op('R');
  return p.stop();
}

// The whole pickle is one tensor over storage "0", which claims six elements, so a case varies
// just the layout. With sizes {2, 3}, strides {3, 1} and offset 1 the last element is 1 + 3 + 2 =
// 6, one past the last valid index 5. An offset of 7 lies beyond the storage even for a tensor
// with no elements.
std::string with_layout(std::int64_t offset, std::vector<std::int64_t> size,
                        std::vector<std::int64_t> stride,
                        const std::string& storage = "FloatStorage") {
  PickleWriter p;
  p.proto().tensor("0", storage, offset, size, stride, 6);
  return p.stop();
}

// Pushes `depth` empty lists, then appends the top one to the one below it depth - 1 times. A
// depth of 3 writes "]]]aa", which leaves [[[]]] as the single value on the stack.
std::string nested_lists(int depth) {
  PickleWriter p;
  p.proto();
  for (int i = 0; i < depth; ++i) p.op(']');
  for (int i = 1; i < depth; ++i) p.op('a');
  return p.stop();
}

// One row of the refusal table: `what` merely labels a failing row, while `message` is compared
// with the whole error text.
struct RefusalCase {
  const char* what;
  std::vector<ZipItem> archive;
  std::string message;
};

std::vector<ZipItem> archive_with(const std::string& pickle) { return small_archive(pickle); }

TEST(Checkpoint, RefusesHostileAndDamagedFilesWithTheirSentence) {
  // The sentences shared by several rows are kept once; a row adds its own name before
  // `unsupported` or its own reason after `unreadable`.
  const std::string unsupported =
      ", which the app doesn't read (only rsl_rl checkpoints of plain tensors are supported)";
  const std::string unreadable = "bad.pt couldn't be read as a PyTorch checkpoint: ";
  const std::string budget =
      "The checkpoint archive is ambiguous or exceeds the phone\u2019s conversion budget";
  const std::string invalid = "The checkpoint contains an invalid tensor shape, offset, or stride";
  // 129 MiB of zeros, which deflate to a small fraction of that. The entry declares its true size,
  // so the refusal rests on the declared total and not on a false header.
  std::string bomb(129 << 20, '\0');
  auto two_pickles = small_archive(small_state_pickle());
  // A second data.pkl under another top folder leaves it undecided which pickle is the checkpoint.
  two_pickles.push_back({"other/data.pkl", small_state_pickle()});
  auto duplicate = small_archive(small_state_pickle());
  // Repeats a name with other contents, so two readers could pick different bytes for the same
  // storage.
  duplicate.push_back({"archive/data/1", testing::float_bytes({9, 9})});
  auto liar = small_archive(small_state_pickle());
  // Entry 1 is archive/data/0. It declares 24 bytes, exactly the six floats the tensor needs, yet
  // inflates to 1 MiB. The directory therefore looks right and the mismatch shows up only while
  // inflating.
  liar[1].data = std::string(1 << 20, 'x');
  liar[1].deflate = true;
  liar[1].declared_size = 24;
  auto missing_storage = small_archive(small_state_pickle());
  // Removes archive/data/1 while the pickle still refers to storage "1" for the bias.
  missing_storage.erase(missing_storage.begin() + 2);
  auto scripted = small_archive(small_state_pickle());
  // The pickle is still the ordinary state dict here; the added code entry alone makes the archive
  // count as TorchScript.
  scripted.push_back({"archive/code/__torch__.py", "class Model: pass\n"});
  // The reverse of `scripted`: the archive has no code folder, but the pickle creates an instance
  // of a __torch__ class through opcode 0x81. The two are refused with different sentences.
  auto script_pickle =
      PickleWriter().proto().global("__torch__.Model", "Model").op(')').op('\x81').stop();

  // Several rows also fix the order of the checks. The bfloat16 row has a negative stride as well,
  // so its message shows that the storage type is refused before the layout. In the overflowing
  // sizes row each size is 2^27, one below the value the budget row refuses, and zero strides keep
  // every index at element 0; what remains to refuse is the product, 2^81, which doesn't fit 64
  // bits. With strides of 2^27 the reach past the storage is reported instead.
  const std::vector<RefusalCase> cases = {
      {"os.system", archive_with(calling("os", "system")),
       "The checkpoint contains os.system" + unsupported},
      {"builtins.eval", archive_with(calling("builtins", "eval")),
       "The checkpoint contains builtins.eval" + unsupported},
      {"subprocess.Popen", archive_with(calling("subprocess", "Popen")),
       "The checkpoint contains subprocess.Popen" + unsupported},
      {"numpy reconstruct", archive_with(calling("numpy.core.multiarray", "_reconstruct")),
       "The checkpoint contains numpy.core.multiarray._reconstruct" + unsupported},
      {"another collections name", archive_with(calling("collections", "namedtuple")),
       "The checkpoint contains collections.namedtuple" + unsupported},
      {"an untyped storage", archive_with(calling("torch", "UntypedStorage")),
       "The checkpoint contains torch.UntypedStorage" + unsupported},
      {"STACK_GLOBAL",
       archive_with(PickleWriter().proto().text("os").text("system").op('\x93').stop()),
       "The checkpoint contains os.system" + unsupported},
      {"REDUCE of an ordered dict on a number",
       archive_with(PickleWriter()
                        .proto()
                        .global("collections", "OrderedDict")
                        .integer(5)
                        .op('\x85')
                        .op('R')
                        .stop()),
       unreadable + "'int' object is not iterable"},
      {"REDUCE of a parameter without arguments",
       archive_with(PickleWriter()
                        .proto()
                        .global("torch._utils", "_rebuild_parameter")
                        .op(')')
                        .op('R')
                        .stop()),
       unreadable + "_rebuild_parameter() missing its data argument"},
      {"REDUCE of a storage type",
       archive_with(PickleWriter().proto().global("torch", "FloatStorage").op(')').op('R').stop()),
       unreadable + "'_StorageType' object is not callable"},
      {"REDUCE of a tensor with too few arguments",
       archive_with(PickleWriter()
                        .proto()
                        .global("torch._utils", "_rebuild_tensor_v2")
                        .integer(1)
                        .op('\x85')
                        .op('R')
                        .stop()),
       unreadable + "rebuild_tensor() missing 3 required positional argument(s)"},
      {"a negative stride", archive_with(with_layout(0, {2, 3}, {3, -1})), invalid},
      {"a negative size", archive_with(with_layout(0, {-2, 3}, {3, 1})), invalid},
      {"a negative offset", archive_with(with_layout(-1, {2}, {1})), invalid},
      {"an offset past the storage", archive_with(with_layout(7, {0}, {1})), invalid},
      {"seventeen dimensions",
       archive_with(
           with_layout(0, std::vector<std::int64_t>(17, 1), std::vector<std::int64_t>(17, 1))),
       invalid},
      {"a size over the budget", archive_with(with_layout(0, {134217729}, {0})), invalid},
      {"overflowing sizes",
       archive_with(with_layout(0, {134217728, 134217728, 134217728}, {0, 0, 0})),
       "The checkpoint exceeds the tensor address space or conversion budget"},
      {"overflowing strides",
       archive_with(with_layout(0, {134217728, 134217728}, {134217728, 134217728})),
       "A checkpoint tensor extends past its storage"},
      {"a tensor past its storage", archive_with(with_layout(1, {2, 3}, {3, 1})),
       "A checkpoint tensor extends past its storage"},
      {"bfloat16 weights", archive_with(with_layout(0, {2, 3}, {3, -1}, "BFloat16Storage")),
       "The checkpoint stores bfloat16 weights (save it as float32)"},
      {"a persistent id that isn't a storage",
       archive_with(PickleWriter().proto().mark().text("file").text("x").op('t').op('Q').stop()),
       "Unrecognised tensor storage in the checkpoint"},
      {"a storage id without a storage type",
       archive_with(PickleWriter()
                        .proto()
                        .mark()
                        .text("storage")
                        .integer(1)
                        .text("0")
                        .text("cpu")
                        .integer(6)
                        .op('t')
                        .op('Q')
                        .stop()),
       "Unrecognised tensor storage type in the checkpoint"},
      {"deep nesting", archive_with(nested_lists(5000)),
       unreadable + "its containers nest deeper than 200 levels"},
      {"a truncated pickle", archive_with(small_state_pickle().substr(0, 40)),
       unreadable + "pickle data was truncated"},
      {"an unknown opcode", archive_with(PickleWriter().proto().raw("\xff").stop()),
       unreadable + "invalid load key, '0xff'"},
      {"a storage claiming more bytes than the archive holds", missing_storage,
       unreadable + "there is no item named 'archive/data/1' in the archive"},
      {"an entry inflating past its declared size", liar,
       unreadable + "'archive/data/0' inflates past its declared size"},
      {"a zip bomb",
       {{"archive/data.pkl", small_state_pickle()}, {"archive/data/0", bomb, true}},
       budget},
      {"two data.pkl entries", two_pickles, budget},
      {"two entries of one name", duplicate, budget},
      {"a TorchScript archive without a verified release", scripted,
       "This TorchScript export has no verified converter and deployment recipe in Yarvel. An ONNX "
       "export with its "
       "matching deployment config or supported training checkpoint is required."},
      {"a TorchScript class in a plain archive", archive_with(script_pickle),
       "This is a TorchScript export (a whole model with code), not an rsl_rl training checkpoint. "
       "Pick the "
       "model_<iteration>.pt that rsl_rl saved while training."},
      {"no data.pkl",
       {{"a/b/data.pkl", small_state_pickle()}},
       "bad.pt isn't a PyTorch checkpoint (no data.pkl)"},
  };
  // The rows share one file name, each overwriting the last, and the label is printed when a row
  // fails.
  for (const auto& c : cases) {
    EXPECT_EQ(load_error("bad.pt", testing::zip_bytes(c.archive)), c.message) << c.what;
  }
  // Checked once after all rows, so it covers each pickle that was loaded. A file left there by
  // something else would fail the test too.
  EXPECT_FALSE(std::filesystem::exists("/tmp/yarvel_pt_pwned"));
}

TEST(Checkpoint, RefusesFilesThatAreNoArchive) {
  const std::string archive = testing::zip_bytes(small_archive(small_state_pickle()));
  // A ZIP is found through the record at its end, so the first half keeps its opening signature
  // but has lost its directory.
  EXPECT_EQ(load_error("cut.pt", archive.substr(0, archive.size() / 2)),
            "cut.pt isn't a PyTorch checkpoint");
  EXPECT_EQ(load_error("empty.pt", ""), "empty.pt isn't a PyTorch checkpoint");
  // A bare pickle with no ZIP around it gets advice on how to convert it instead of the plain
  // refusal.
  EXPECT_EQ(load_error("legacy.pt", "\x80\x02}q\x00."),
            "legacy.pt is an old-style (non-zip) torch file; re-save it with a recent torch.save");
  // A path that doesn't exist is reported by a type of its own, apart from the sentences about bad
  // content.
  EXPECT_THROW(load("/nonexistent/folder/model.pt"), FileNotFound);
}

TEST(Checkpoint, BudgetsAreTestedOnTheDirectoryAtTheirEdges) {
  auto at_limit = small_archive(small_state_pickle());
  // The two real storages take 24 + 8 = 32 bytes, so this entry brings the declared tensor bytes
  // to exactly the limit. Its data is empty, and no tensor refers to it, so the false size is
  // never put to the test by a read.
  at_limit.push_back({"archive/data/big", std::string(), false, kPhoneTensorBytes - 32});
  // Declared sizes alone: the budget passes at exactly the limit and the big entry is never read.
  EXPECT_EQ(load_error("edge.pt", testing::zip_bytes(at_limit)), "(loaded)");
  // One more declared byte crosses the limit, which shows that the comparison allows equality.
  at_limit.back().declared_size += 1;
  EXPECT_NE(load_error("edge.pt", testing::zip_bytes(at_limit)).find("conversion budget"),
            std::string::npos);
  // The same archive passes under the other set of limits, so the refusal comes from the chosen
  // budget and not from the archive's form.
  LoadOptions mac{limits_for(true), true, nullptr};
  EXPECT_EQ(load_error("edge.pt", testing::zip_bytes(at_limit), mac), "(loaded)");

  // Names carry the current count (x4, x5 and so on) to stay unique, since a repeated name is
  // refused with the same budget sentence and would hide what is tested. Exactly kMaxPhoneEntries
  // entries load and one more is refused.
  std::vector<ZipItem> many = small_archive(small_state_pickle());
  while (many.size() < kMaxPhoneEntries) many.push_back({"x" + std::to_string(many.size()), ""});
  EXPECT_EQ(load_error("many.pt", testing::zip_bytes(many)), "(loaded)");
  many.push_back({"one-more", ""});
  EXPECT_NE(load_error("many.pt", testing::zip_bytes(many)).find("conversion budget"),
            std::string::npos);
  EXPECT_EQ(load_error("many.pt", testing::zip_bytes(many), mac), "(loaded)");
}

TEST(Checkpoint, AVerifiedReleaseYieldsItsActorWeights) {
  // Builds objects rather than dicts: 0x81 makes an instance from a class and an empty tuple, and
  // 'b' gives it the dict below as its state. The Policy's state holds "actor", whose own state
  // holds the numbered layers.
  PickleWriter p;
  p.proto().global("__torch__.Policy", "Policy").op(')').op('\x81').op('}').mark();
  p.text("actor")
      .global("__torch__.torch.nn.Sequential", "Sequential")
      .op(')')
      .op('\x81')
      .op('}')
      .mark();
  for (int i = 0; i <= 6; ++i) {
    p.text(std::to_string(i)).global("__torch__.torch.nn.Linear", "Linear").op(')').op('\x81');
    // Even layers get a weight and a bias; odd ones stay without state, standing where activations
    // sit between linear layers. Layers 0, 2, 4 and 6 thus give 4 * 2 = 8 tensors.
    if (i % 2 == 0) {
      p.op('}').mark();
      p.text("weight").tensor("0", "FloatStorage", 0, {2, 3}, {3, 1}, 6);
      p.text("bias").tensor("1", "FloatStorage", 0, {2}, {1}, 2);
      p.op('u').op('b');
    }
  }
  // The first 'u' and 'b' pair finishes the Sequential and the second the Policy; each pair closes
  // the mark opened last.
  p.op('u').op('b');
  p.op('u').op('b');
  auto items = small_archive(p.stop());
  items.push_back({"archive/constants.pkl", "\x80\x02)."});
  const std::string bytes = testing::zip_bytes(items);
  const auto path = testing::write_temp("policy.pt", bytes);
  // The table is keyed by the SHA-256 of the whole file, so it must be computed from the very
  // bytes written to disk. Adding or changing an entry afterwards would make the release unknown.
  // The value names the attribute holding the actor and the recipe to report.
  ReleaseTable table = {
      {yarvel::sha256_hex(bytes), {"actor", "IsaacContrib-Velocity-Flat-Spot_physx"}}};
  const Checkpoint ckpt = load(path, {limits_for(false), false, &table});
  ASSERT_TRUE(ckpt.root->verified);
  // The layers are flattened in pickle order under their index, so after six tensors from layers
  // 0, 2 and 4 the entry at position 6 is "6.weight".
  const auto& entries = ckpt.root->dict.get("actor_state_dict")->dict.entries();
  ASSERT_EQ(entries.size(), 8u);
  EXPECT_EQ(entries[6].first->text, "6.weight");
  EXPECT_EQ(ckpt.root->dict.get("deployment_recipe")->text,
            "IsaacContrib-Velocity-Flat-Spot_physx");
  EXPECT_EQ(ckpt.root->dict.get("activation")->text, "elu");

  // The file and its digest are unchanged, so the release is still recognised, but the table now
  // asks for an attribute the Policy doesn't have. That has to end in a refusal naming the
  // attribute, not in a result without weights.
  table.begin()->second.attribute = "mlp";
  EXPECT_EQ(load_error("policy.pt", bytes, {limits_for(false), false, &table}),
            "policy.pt couldn't be read as a PyTorch checkpoint: '_ExportState' object has no "
            "attribute 'mlp'");
}

// A layout over the storage 1 to 6 and the values it must give, read in row-major order.
struct LayoutCase {
  std::int64_t offset;
  std::vector<std::int64_t> size, stride;
  std::vector<float> expected;
};

TEST(Checkpoint, TensorsAreRebuiltContiguousFromTheirLayout) {
  NodeArena arena;
  // Makes a storage node by hand from an empty one, as a flat float tensor, so the layout code
  // runs without a pickle or an archive.
  auto storage_of = [&](std::vector<float> values) {
    auto node = arena.add(make_none());
    node->kind = Kind::Storage;
    node->tensor = std::make_shared<Tensor>(
        Tensor::from_floats({static_cast<std::int64_t>(values.size())}, values));
    return node;
  };
  auto ints = [&](const std::vector<std::int64_t>& v) {
    std::vector<Value> items;
    for (auto x : v) items.push_back(make_int(x));
    return make_tuple(items);
  };
  // Strides {1, 2} over sizes {2, 3} read a transposed matrix: element (i, j) is at i + 2j, which
  // gives 1, 3, 5 and then 2, 4, 6. No dimensions mean a single scalar. A zero stride repeats one
  // element. Offset 6 equals the storage's length and is accepted because the tensor is empty.
  const std::vector<LayoutCase> cases = {
      {0, {}, {}, {1}},
      {0, {2, 3}, {3, 1}, {1, 2, 3, 4, 5, 6}},
      {0, {2, 3}, {1, 2}, {1, 3, 5, 2, 4, 6}},
      {0, {4}, {0}, {1, 1, 1, 1}},
      {6, {0, 5}, {5, 1}, {}},
  };
  for (const auto& c : cases) {
    // A new unpickler for each case starts the byte count at zero, so the count below belongs to
    // one tensor.
    Unpickler u({}, nullptr, "", arena, kPhoneTensorBytes);
    const Value t = u.rebuild_tensor({storage_of({1, 2, 3, 4, 5, 6}), make_int(c.offset),
                                      ints(c.size), ints(c.stride), make_bool(false)});
    EXPECT_EQ(t->tensor->shape, c.size);
    EXPECT_EQ(t->tensor->to_floats(), c.expected);
    // The budget is charged for the rebuilt elements and not for the storage: the zero-stride case
    // costs 4 * 4 = 16 bytes though it reads a single float.
    EXPECT_EQ(u.tensor_bytes(), static_cast<std::int64_t>(c.expected.size() * 4));
  }
  // 24 bytes hold exactly six floats. The first tensor uses them all and passes, and one further
  // float is refused, so the budget runs across tensors instead of applying to each.
  Unpickler budget({}, nullptr, "", arena, 24);
  budget.rebuild_tensor({storage_of({1, 2, 3, 4, 5, 6}), make_int(0), ints({6}), ints({1})});
  EXPECT_THROW(budget.rebuild_tensor({storage_of({1}), make_int(0), ints({1}), ints({1})}),
               PtError);
  // Types are strict: False isn't taken as offset 0, and a list isn't taken for the size tuple,
  // although Python itself would treat False as an integer.
  Unpickler kinds({}, nullptr, "", arena, kPhoneTensorBytes);
  EXPECT_THROW(kinds.rebuild_tensor({storage_of({1, 2}), make_bool(false), ints({1}), ints({1})}),
               PtError);
  EXPECT_THROW(
      kinds.rebuild_tensor({storage_of({1, 2}), make_int(0), make_list({make_int(1)}), ints({1})}),
      PtError);
}

// Damaged copies of a good checkpoint: every one is read or refused with a PtError, never more.
TEST(CheckpointFuzz, DamagedCheckpointsAreReadOrRefused) {
  const std::string good = testing::zip_bytes(small_archive(small_state_pickle()));
  // The fixed seed makes each run damage the file in the same way, so a failing round can be
  // repeated.
  std::mt19937 random(27);
  int refused = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string bytes = good;
    const int kind = round % 3;
    if (kind == 0) {
      // Flips one to four single bits. Positions may repeat, so two flips can cancel out.
      for (int flips = 1 + static_cast<int>(random() % 4); flips-- > 0;)
        bytes[random() % bytes.size()] ^= static_cast<char>(1 << (random() % 8));
    } else if (kind == 1) {
      // The new length is below the old one, so at least one byte is lost and the file may end up
      // empty.
      bytes.resize(random() % bytes.size());
    } else {
      const std::size_t at = random() % bytes.size();
      // Inserts one to eight copies of a single byte, which shifts all that follows away from the
      // offsets recorded in the directory.
      bytes.insert(at, std::string(1 + random() % 8, static_cast<char>(random())));
    }
    const auto path = testing::write_temp("fuzz.pt", bytes);
    try {
      load(path);
    } catch (const PtError& e) {
      ++refused;
      // Refusals quote the base name, so the temporary folder's prefix must not appear in them.
      EXPECT_EQ(std::string(e.what()).find("yarvel_pt_test_"), std::string::npos) << e.what();
    }
  }
  // Each kind of damage has 1000 rounds, so more than 1000 refusals can't all come from one kind.
  EXPECT_GT(refused, 1000);
}

}  // namespace
}  // namespace yarvel::engine::pt
