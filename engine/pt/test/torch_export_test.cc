// A TorchScript export written by PyTorch itself, read as a verified release once its digest is in
// the release table, and refused without it.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "base/sha256.h"
#include "pt/actor.h"
#include "pt/checkpoint.h"
#include "pt/errors.h"

namespace yarvel::engine::pt {
namespace {

// Every fixture comes from the folder named by YARVEL_PT_FIXTURES, so that variable must be set
// before the test runs.
std::string fixture(const std::string& name) {
  return std::string(std::getenv("YARVEL_PT_FIXTURES")) + "/" + name;
}

std::string bytes_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<float> floats_of(const std::string& path) {
  // Reads raw 32-bit floats in the machine's byte order, with no header. The division drops a
  // trailing partial value, and 768 floats for a {16, 48} tensor take 3072 bytes.
  const std::string bytes = bytes_of(path);
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

TEST(TorchExport, AVerifiedExportGivesPyTorchsActions) {
  const std::string path = fixture("scripted_policy.pt");
  const std::string bytes = bytes_of(path);
  ASSERT_FALSE(bytes.empty());
  // The digest is computed from the fixture itself, so replacing the export needs no new constant
  // here.
  const ReleaseTable table = {
      {yarvel::sha256_hex(bytes), {"actor", "IsaacContrib-Velocity-Flat-Spot_physx"}}};
  const Checkpoint ckpt = load(path, {limits_for(false), false, &table});
  ASSERT_TRUE(ckpt.root->verified);
  EXPECT_EQ(activation_hint(ckpt.root), "elu");
  const auto layers = actor_layers(ckpt.root, "scripted_policy.pt");
  ASSERT_EQ(layers.size(), 4u);
  const Tensor actions =
      forward(layers, Tensor::from_floats({16, 48}, floats_of(fixture("observations.f32"))), "elu");
  const auto expected = floats_of(fixture("actions.f32"));
  const auto got = actions.to_floats();
  // Must stop the test on a mismatch, because the loop below indexes `expected` by the size of
  // `got`.
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expected[i], 1e-5) << i;

  try {
    // Same file, but without the table. FAIL() is reached only when nothing is thrown, and rfind
    // with position 0 returns 0 only when the message begins with the sentence.
    load(path);
    FAIL() << "an export without a verified digest loaded";
  } catch (const PtError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("This TorchScript export has no verified converter", 0),
              0u);
  }
}

}  // namespace
}  // namespace yarvel::engine::pt
