// The actor network: extraction and its refusals, the normalizer fold, the activation hint, the
// forward pass, and the ONNX bytes the writer produces.

#include "pt/actor.h"

#include <gtest/gtest.h>

#include <cmath>

#include "pt/errors.h"
#include "pt/onnx_writer.h"
#include "pt/protobuf_writer.h"

namespace yarvel::engine::pt {
namespace {

// Values rise by 0.01 per element in row order, though most tests look only at the shapes.
Value matrix(std::int64_t rows, std::int64_t cols, float start = 0.1f) {
  std::vector<float> v(static_cast<std::size_t>(rows * cols));
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = start + 0.01f * static_cast<float>(i);
  return make_tensor(Tensor::from_floats({rows, cols}, v));
}
Value vec(std::int64_t n, float value = 0.5f) {
  return make_tensor(
      Tensor::from_floats({n}, std::vector<float>(static_cast<std::size_t>(n), value)));
}
// Entries go in one by one in the order given, which matters to tests that depend on order.
Value dict(std::vector<std::pair<std::string, Value>> entries, bool ordered = false) {
  auto d = make_dict(ordered);
  for (auto& [k, v] : entries) d->dict.set(make_str(k), v);
  return d;
}

// An unexpected success returns "(accepted)", which matches no expected sentence and so shows up
// as an ordinary mismatch. Exceptions other than PtError pass through and fail the test.
std::string refusal(const Value& ckpt) {
  try {
    actor_layers(ckpt, "run.pt");
  } catch (const PtError& e) {
    return e.what();
  }
  return "(accepted)";
}

// The layers are inserted as 4, 0, 2, so the expected shapes come out only if they are sorted by
// index. The critic weights and std must not count as layers.
TEST(ActorLayers, TakesTheActorOfAnActorCriticInIndexOrder) {
  auto msd = dict({{"actor.4.weight", matrix(12, 64)},
                   {"actor.4.bias", vec(12)},
                   {"actor.0.weight", matrix(128, 48)},
                   {"actor.0.bias", vec(128)},
                   {"actor.2.weight", matrix(64, 128)},
                   {"actor.2.bias", vec(64)},
                   {"critic.0.weight", matrix(1, 48)},
                   {"std", vec(12)}});
  const auto layers = actor_layers(dict({{"model_state_dict", msd}}));
  ASSERT_EQ(layers.size(), 3u);
  EXPECT_EQ(layers[0].weight.shape, (std::vector<std::int64_t>{128, 48}));
  EXPECT_EQ(layers[2].weight.shape, (std::vector<std::int64_t>{12, 64}));

  // Numeric order: 9 before 10; "mlp." keys and distribution entries in an actor_state_dict.
  auto sd = dict({{"mlp.10.weight", matrix(3, 4)},
                  {"mlp.10.bias", vec(3)},
                  {"9.weight", matrix(4, 5)},
                  {"9.bias", vec(4)},
                  {"distribution.std", vec(3)}});
  const auto ordered = actor_layers(dict({{"actor_state_dict", sd}}));
  ASSERT_EQ(ordered.size(), 2u);
  // Sorted as text, "10" would come before "9" and this dimension would be 4. The two layers chain
  // as 5 to 4 to 3, with and without the "mlp." prefix.
  EXPECT_EQ(ordered[0].weight.shape[1], 5);
}

TEST(ActorLayers, RefusesWhatIsNotAPlainMlpWithItsSentence) {
  // One valid layer with 3 inputs and 4 outputs. Cases built on it through with() are refused
  // because of the added entries alone.
  auto good = [] {
    return std::vector<std::pair<std::string, Value>>{{"actor.0.weight", matrix(4, 3)},
                                                      {"actor.0.bias", vec(4)}};
  };
  auto with = [&](std::vector<std::pair<std::string, Value>> extra) {
    auto entries = good();
    for (auto& e : extra) entries.push_back(e);
    return dict({{"model_state_dict", dict(entries)}});
  };
  struct Case {
    Value ckpt;
    std::string message;
  };
  // Each case pins the full sentence, and some also pin which check comes first. A valid
  // actor_state_dict doesn't hide recurrent keys in model_state_dict, and the "actor." prefix
  // isn't accepted inside actor_state_dict. The normalizer mismatch sets 45 values against 3
  // inputs, and the broken chain feeds 256 outputs into a layer that takes 250. A bias without its
  // weight is reported as "weight None".
  const std::vector<Case> cases = {
      {make_list(),
       "run.pt isn't an rsl_rl training checkpoint (expected a dict with model_state_dict)"},
      {dict({{"iter", make_int(3)}}),
       "run.pt has no actor (no actor_state_dict / model_state_dict); is it an rsl_rl checkpoint?"},
      {dict({{"model_state_dict", dict({{"student.0.weight", matrix(2, 2)}})}}),
       "run.pt is a student/teacher (distillation) checkpoint; only PPO actor MLPs are supported"},
      {dict({{"model_state_dict", dict({{"critic.0.weight", matrix(2, 2)}})}}),
       "run.pt has no actor.* weights; only rsl_rl actor-critic MLPs are supported"},
      {with({{"memory_a.rnn.weight_ih_l0", matrix(2, 2)}}),
       "run.pt is a recurrent (LSTM/GRU) policy; only MLP policies are supported"},
      {dict({{"actor_state_dict", dict(good())},
             {"model_state_dict", dict({{"memory_a.x", vec(1)}})}}),
       "run.pt is a recurrent (LSTM/GRU) policy; only MLP policies are supported"},
      {with({{"actor.2.weight", make_float(1.0)}}), "run.pt: 2.weight must be a stored tensor"},
      {with({{"actor.0.running_mean", vec(4)}}),
       "run.pt: the actor has a 0.running_mean parameter, so it isn't a plain MLP (Linear + "
       "activation) and can't be converted"},
      {dict({{"actor_state_dict", dict({{"actor.0.weight", matrix(4, 3)}})}}),
       "run.pt: the actor has a actor.0.weight parameter, so it isn't a plain MLP (Linear + "
       "activation) and can't be converted"},
      {dict({{"actor_state_dict", dict({{"std", vec(3)}})}}),
       "run.pt: no Linear layers in the actor"},
      {with({{"actor_obs_normalizer._mean", vec(3)}, {"actor_obs_normalizer.count", make_int(5)}}),
       "run.pt: unrecognised observation normalizer (_mean, count)"},
      {with({{"actor_obs_normalizer._mean", vec(45)}, {"actor_obs_normalizer._std", vec(45)}}),
       "run.pt: the observation normalizer doesn't match the first layer"},
      {dict({{"actor_state_dict", dict({{"0.weight", matrix(64, 3)}, {"0.bias", matrix(64, 1)}})}}),
       "run.pt: actor layer 0 isn't a Linear layer (weight (64, 3))"},
      {dict({{"actor_state_dict", dict({{"0.bias", vec(64)}})}}),
       "run.pt: actor layer 0 isn't a Linear layer (weight None)"},
      {dict({{"actor_state_dict", dict({{"0.weight", matrix(256, 48)},
                                        {"0.bias", vec(256)},
                                        {"2.weight", matrix(128, 250)},
                                        {"2.bias", vec(128)}})}}),
       "run.pt: actor layers don't chain ((256, 48) -> (128, 250)); not a plain MLP"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.ckpt), c.message);
}

// Dividing by std + 0.01 gives factors of about 1 and 0.5, so the weights become about [1, 1] and
// [3, 2]. The mean moves into the bias: the first is 0.5 - (1 * 1 + 1 * -2) = 1.5. Folding this
// way lets the network take raw observations.
TEST(ActorLayers, FoldsTheNormalizerIntoTheFirstLayer) {
  auto w = make_tensor(Tensor::from_floats({2, 2}, {1.0f, 2.0f, 3.0f, 4.0f}));
  auto b = make_tensor(Tensor::from_floats({2}, {0.5f, -0.5f}));
  // Mean and std have a leading dimension of 1, so the fold must accept {1, 2} for two inputs.
  auto mean = make_tensor(Tensor::from_floats({1, 2}, {1.0f, -2.0f}));
  auto std_ = make_tensor(Tensor::from_floats({1, 2}, {0.99f, 1.99f}));
  auto ckpt = dict({{"actor_state_dict", dict({{"0.weight", w}, {"0.bias", b}})},
                    {"obs_norm_state_dict", dict({{"_mean", mean}, {"_std", std_}})}});
  const auto layers = actor_layers(ckpt);
  const auto folded = layers[0].weight.to_floats();
  // The checks are exact, so the expected values start from the float 0.99f, are worked out in
  // double and are narrowed to float once at the end. A fold done in float could differ in the
  // last bit.
  const double inv0 = 1.0 / (static_cast<double>(0.99f) + 0.01),
               inv1 = 1.0 / (static_cast<double>(1.99f) + 0.01);
  EXPECT_EQ(folded[0], static_cast<float>(1.0 * inv0));
  EXPECT_EQ(folded[3], static_cast<float>(4.0 * inv1));
  const double bias0 = 0.5 - (1.0 * inv0 * 1.0 + 2.0 * inv1 * -2.0);
  EXPECT_EQ(layers[0].bias.to_floats()[0], static_cast<float>(bias0));
}

TEST(ActivationHint, SearchesTheMetadataInOrderWithinItsDepth) {
  // Wraps the dict holding the hint in the given number of outer dicts.
  auto at_depth = [](int depth) {
    Value v = dict({{"activation", make_str("ReLU")}});
    for (int i = 0; i < depth; ++i) v = dict({{"level", v}});
    return v;
  };
  EXPECT_EQ(activation_hint(dict({{"infos", at_depth(5)}})), "relu");  // the hint's dict at depth 6
  // One more level puts the hint at depth 7, past the limit.
  EXPECT_EQ(activation_hint(dict({{"infos", at_depth(6)}})), std::nullopt);
  // An unrelated key is passed over, and the first of the two hints is the one returned.
  EXPECT_EQ(activation_hint(dict({{"a", make_str("x")},
                                  {"activation", make_str("tanh")},
                                  {"actor_activation", make_str("relu")}})),
            "tanh");
  // Weight dicts are left out of the search, even if they hold a matching key.
  EXPECT_EQ(activation_hint(dict({{"model_state_dict", dict({{"activation", make_str("elu")}})}})),
            std::nullopt);
  // Lists are searched too; the hint sits in the second element, after an empty dict.
  EXPECT_EQ(activation_hint(dict(
                {{"cfg", make_list({dict({}), dict({{"actor_activation", make_str("relu")}})})}})),
            "relu");
  EXPECT_EQ(activation_hint(dict({{"activation", make_int(1)}})), std::nullopt);
  // A hint key whose value isn't a string is no answer in itself, but a dict found there is still
  // searched.
  EXPECT_EQ(activation_hint(dict({{"activation", dict({{"activation", make_str("ELU")}})}})),
            "elu");
  // The dict contains itself, so the search has to end without an answer rather than recurse
  // forever.
  auto self = dict({});
  self->dict.set(make_str("me"), self);
  EXPECT_EQ(activation_hint(dict({{"loop", self}})), std::nullopt);
}

// The first layer turns x into [x, -x], and the second adds both and subtracts 5. With relu, 3
// gives 3 + 0 - 5 = -2, -1 gives 0 + 1 - 5 = -4, and 0 gives -5. The last layer's output isn't
// activated, or these negative results would be 0.
TEST(Forward, EvaluatesLayersWithTheActivationBetweenThem) {
  std::vector<Layer> layers = {
      {Tensor::from_floats({2, 1}, {1.0f, -1.0f}), Tensor::from_floats({2}, {0.0f, 0.0f})},
      {Tensor::from_floats({1, 2}, {1.0f, 1.0f}), Tensor::from_floats({1}, {-5.0f})}};
  const Tensor x = Tensor::from_floats({3, 1}, {3.0f, -1.0f, 0.0f});
  EXPECT_EQ(forward(layers, x, "relu").to_floats(), (std::vector<float>{-2.0f, -4.0f, -5.0f}));
  const auto elu = forward(layers, x, "elu").to_floats();
  // elu leaves 3 unchanged and turns -3 into exp(-3) - 1.
  EXPECT_NEAR(elu[0], 3.0f + std::expm1(-3.0f) - 5.0f, 1e-6);
  EXPECT_THROW(forward(layers, x, "gelu"), KeyMissing);
  // With a single layer no activation is applied, so even an unknown name is accepted.
  EXPECT_EQ(forward({layers[0]}, x, "gelu").shape, (std::vector<std::int64_t>{3, 2}));
  EXPECT_THROW(forward(layers, Tensor::from_floats({2}, {1, 2}), "elu"), InvalidShape);
}

// Iterates as unsigned char because a negative char would give a negative index into digits.
std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Varints carry seven bits per byte, lowest first, with the top bit set on all but the last. 300
// is 2 * 128 + 44, so it becomes 0x2C with the top bit set, AC, then 02. A 64-bit -1 needs ten
// bytes: nine groups of seven and one last bit.
TEST(ProtobufWriter, WritesTheWireFormat) {
  using namespace protobuf;
  EXPECT_EQ(hex(varint(0)), "00");
  EXPECT_EQ(hex(varint(300)), "AC 02");
  EXPECT_EQ(hex(varint(static_cast<std::uint64_t>(-1))), "FF FF FF FF FF FF FF FF FF 01");
  // A key is the field number shifted left by three plus the wire type: 20 * 8 = 160 needs two
  // bytes, while 1 * 8 + 5 = 0D fits in one.
  EXPECT_EQ(hex(key(20, 0)), "A0 01");
  EXPECT_EQ(hex(key(1, 5)), "0D");
  EXPECT_EQ(hex(bytes_field(1, "")), "0A 00");
  // The length counts bytes, not characters: this single character takes two.
  EXPECT_EQ(hex(bytes_field(1, "\xc3\xa9")), "0A 02 C3 A9");
  EXPECT_EQ(hex(float_field(2, 1.0)), "15 00 00 80 3F");
  EXPECT_EQ(hex(float_field(2, INFINITY)), "15 00 00 80 7F");
  // 1e39 is beyond the float range and must throw, although a true infinity is written as it is.
  EXPECT_THROW(float_field(2, 1e39), std::overflow_error);
  // The inner length 0D is 13: 8 bytes for the name, 2 for the value and 3 for the attribute type.
  EXPECT_EQ(hex(onnx::attr_int("transB", 1)), "2A 0D 0A 06 74 72 61 6E 73 42 18 01 A0 01 02");
  EXPECT_EQ(hex(onnx::attr_float("alpha", 1.0)),
            "2A 0F 0A 05 61 6C 70 68 61 15 00 00 80 3F A0 01 01");
}

TEST(OnnxWriter, AssemblesTheModel) {
  Tensor w64;
  w64.dtype = DType::Float64;
  w64.shape = {3, 4};
  // Twelve doubles take 96 bytes.
  w64.data.resize(96);
  const std::string t = onnx::tensor("w", w64);
  EXPECT_EQ(hex(t.substr(0, 6)), "08 03 08 04 10 01");
  // Dimensions and type take 6 bytes, the name 3 and the data's key and length 2. The data is 48
  // bytes, not 96, because the doubles are written as 32-bit floats.
  EXPECT_EQ(t.size(), 6 + 3 + 2 + 48u);
  // An empty shape is still written, as 12 00, rather than left out.
  EXPECT_EQ(hex(onnx::value_info("x", {})), "0A 01 78 12 06 0A 04 08 01 12 00");

  std::vector<Layer> layers;
  // The pairs are outputs and inputs, so the network runs 48 to 128 to 64 to 12.
  for (auto [o, i] : {std::pair{128, 48}, {64, 128}, {12, 64}})
    layers.push_back(
        {Tensor::from_floats({o, i}, std::vector<float>(static_cast<std::size_t>(o * i))),
         Tensor::from_floats({o}, std::vector<float>(static_cast<std::size_t>(o)))});
  const std::string model = onnx::onnx_bytes(layers, "elu");
  EXPECT_EQ(hex(model.substr(0, 4)), "08 08 12 09");
  EXPECT_EQ(model.substr(4, 9), "yarvel_pt");
  EXPECT_EQ(hex(model.substr(13, 4)), "1A 01 31 3A");
  // The model ends with the operator set entry, whose version byte 0x11 is 17.
  EXPECT_EQ(hex(model.substr(model.size() - 6)), "42 04 0A 00 10 11");
  // Layers and activations share one numbering: layers at 0, 2 and 4, activations at 1 and 3.
  // Finding 3 shows that the second activation was written.
  EXPECT_NE(model.find("/mlp/3/Elu_output_0"), std::string::npos);
  EXPECT_THROW(onnx::onnx_bytes(layers, "gelu"), KeyMissing);
  // As in forward, the activation name matters only when there is a second layer; an empty list is
  // refused with a different exception.
  EXPECT_NO_THROW(onnx::onnx_bytes({layers[0]}, "gelu"));
  EXPECT_THROW(onnx::onnx_bytes({}, "elu"), IndexOutOfRange);
}

}  // namespace
}  // namespace yarvel::engine::pt
