/*
 * Turns an rsl_rl checkpoint into a list of linear layers and can run them on the CPU. The
 * extraction gathers the actor's entries from either of two checkpoint layouts, splits normalizer
 * statistics from parameters, refuses anything that isn't a plain MLP, and folds the normalization
 * into the first layer, so the resulting layers take raw observations. The activation isn't part
 * of the layers: it is searched for separately in the checkpoint's other entries and may not be
 * found. The evaluator therefore takes the activation name as an argument beside the layers.
 */
#include "pt/actor.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_set>

#include "common/text.h"
#include "pt/constants.h"
#include "pt/errors.h"

namespace yarvel::engine::pt {

std::optional<std::string_view> activation_op(std::string_view name) {
  for (const auto& a : kActivations)
    if (a.name == name) return a.onnx_op;
  return std::nullopt;
}

namespace {

// An ordered string-keyed dictionary, as the actor's state is walked.
class Entries {
 public:
  void set(const std::string& key, const Value& v) {
    // Overwriting in place keeps a key's original position, so a later source replaces the value
    // without changing the walk order. The scan is linear, as is the one in get.
    for (auto& entry : entries_)
      if (entry.first == key) {
        entry.second = v;
        return;
      }
    entries_.emplace_back(key, v);
  }
  const std::vector<std::pair<std::string, Value>>& all() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  Value get(const std::string& key) const {
    for (const auto& entry : entries_)
      if (entry.first == key) return entry.second;
    // A missing key gives a null Value, which the normalizer code tests with is_array before using
    // it.
    return nullptr;
  }

 private:
  std::vector<std::pair<std::string, Value>> entries_;
};

// A layer index in decimal with its leading zeros dropped, ordered by numeric value.
struct IndexOrder {
  bool operator()(const std::string& a, const std::string& b) const {
    // Without leading zeros a longer string is a larger number, so "9" sorts before "10", where
    // plain string order would reverse them. Comparing text also avoids integer overflow on long
    // indices.
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  }
};

// "(?:mlp\.)?(\d+)\.(weight|bias)" as a whole match: the index text and the kind.
std::optional<std::pair<std::string, std::string>> linear_key(std::string_view key) {
  if (key.starts_with("mlp.")) {
    // If the rest doesn't match, control falls through and fails below, because "mlp." doesn't
    // start with a digit.
    auto inner = linear_key(key.substr(4));
    if (inner) return inner;
  }
  std::size_t i = 0;
  while (i < key.size() && key[i] >= '0' && key[i] <= '9') ++i;
  if (i == 0 || i >= key.size() || key[i] != '.') return std::nullopt;
  const std::string_view kind = key.substr(i + 1);
  if (kind != "weight" && kind != "bias") return std::nullopt;
  std::string index(key.substr(0, i));
  // Keeps at least one digit: "007" becomes "7", while for "000" the search finds nothing and the
  // minimum leaves "0". IndexOrder depends on this form.
  index.erase(0, std::min(index.find_first_not_of('0'), index.size() - 1));
  return std::make_pair(index, std::string(kind));
}

Tensor as_float32(const Tensor& t) {
  if (t.dtype == DType::Float32) return t;
  return Tensor::from_floats(t.shape, t.to_floats());
}

std::string shape_or_none(const Tensor* t) { return t ? shape_text(t->shape) : "None"; }

}  // namespace

// Collects the actor's entries into sd, sorts them into norm and params, then builds and checks
// the layers in index order. Throws PtError, prefixed with base, for each structure it can't
// express as chained Linear layers.
std::vector<Layer> actor_layers(const Value& ckpt, const std::string& base) {
  if (!is_dict(ckpt))
    throw PtError(base +
                  " isn't an rsl_rl training checkpoint (expected a dict with model_state_dict)");
  const Value model = ckpt->dict.get("model_state_dict");
  Entries sd;
  const Value actor = ckpt->dict.get("actor_state_dict");
  if (is_dict(actor)) {
    for (const auto& [k, v] : actor->dict.entries()) sd.set(text_of(*k), v);
  } else {
    if (!is_dict(model))
      throw PtError(
          base +
          " has no actor (no actor_state_dict / model_state_dict); is it an rsl_rl checkpoint?");
    // Dropping the six characters of "actor." leaves keys such as "0.weight", the form linear_key
    // parses. Normalizer keys begin with "actor_", so this pass misses them and the next one adds
    // them with their prefix kept.
    for (const auto& [k, v] : model->dict.entries()) {
      const std::string key = text_of(*k);
      if (key.starts_with("actor.")) sd.set(key.substr(6), v);
    }
    for (const auto& [k, v] : model->dict.entries()) {
      const std::string key = text_of(*k);
      if (key.starts_with("actor_obs_normalizer.")) sd.set(key, v);
    }
    // Nothing matched, so look for student or teacher keys merely to give a more precise error.
    if (sd.empty()) {
      for (const auto& [k, v] : model->dict.entries()) {
        const std::string key = text_of(*k);
        if (key.starts_with("student.") || key.starts_with("teacher."))
          throw PtError(
              base +
              " is a student/teacher (distillation) checkpoint; only PPO actor MLPs are supported");
      }
      throw PtError(base + " has no actor.* weights; only rsl_rl actor-critic MLPs are supported");
    }
  }
  // Applied last, so these statistics replace an "obs_normalizer." entry of the same name already
  // in sd.
  const Value separate = ckpt->dict.get("obs_norm_state_dict");
  if (is_dict(separate))
    for (const auto& [k, v] : separate->dict.entries()) sd.set("obs_normalizer." + text_of(*k), v);

  Entries norm;
  Entries params;
  for (const auto& [k, v] : sd.all()) {
    if (k.starts_with("obs_normalizer.") || k.starts_with("actor_obs_normalizer.")) {
      // Cutting after the first dot maps both prefixes to the same short names, such as "_mean".
      norm.set(k.substr(k.find('.') + 1), v);
    } else {
      params.set(k, v);
    }
  }
  bool recurrent = false;
  for (const auto& [k, v] : params.all())
    recurrent = recurrent || k.starts_with("rnn.") || k.starts_with("memory");
  // The "actor." filter drops "memory_a." keys, so they have to be looked for in the full model
  // dictionary.
  if (is_dict(model))
    for (const auto& [k, v] : model->dict.entries())
      recurrent = recurrent || text_of(*k).starts_with("memory_a.");
  if (recurrent)
    throw PtError(base + " is a recurrent (LSTM/GRU) policy; only MLP policies are supported");

  struct Parts {
    std::optional<Tensor> weight, bias;
  };
  // Sorted by numeric index, so begin() is the input layer. Gaps are fine: indices 0, 2 and 4 give
  // three consecutive layers.
  std::map<std::string, Parts, IndexOrder> lin;
  for (const auto& [k, v] : params.all()) {
    if (auto linear = linear_key(k)) {
      if (!is_array(v)) throw PtError(base + ": " + k + " must be a stored tensor");
      auto& parts = lin[linear->first];
      (linear->second == "weight" ? parts.weight : parts.bias) = as_float32(*v->tensor);
    } else if (!k.starts_with("distribution.") && !k.starts_with("std") &&
               !k.starts_with("log_std")) {
      // Distribution and std entries are skipped since they add no layer; any other name would
      // change what the actor computes, so it is refused.
      throw PtError(
          base + ": the actor has a " + k +
          " parameter, so it isn't a plain MLP (Linear + activation) and can't be converted");
    }
  }
  if (lin.empty()) throw PtError(base + ": no Linear layers in the actor");

  if (!norm.empty()) {
    const Value mean_v = norm.get("_mean");
    const Value std_v = norm.get("_std");
    if (!is_array(mean_v) || !is_array(std_v)) {
      std::string keys;
      for (const auto& [k, v] : norm.all()) keys += (keys.empty() ? "" : ", ") + k;
      throw PtError(base + ": unrecognised observation normalizer (" + keys + ")");
    }
    const std::vector<double> mean = mean_v->tensor->to_doubles();
    std::vector<double> inv = std_v->tensor->to_doubles();
    // A std of 0 gives a factor of 100 instead of a division by zero.
    for (double& x : inv) x = 1.0 / (x + 0.01);
    Parts& first = lin.begin()->second;
    // The tests run left to right: the rank is checked before shape[0] and shape[1] are read, and
    // the matching sizes keep the indexing in the loops below within bounds.
    const bool fits = first.weight && first.bias && first.weight->shape.size() == 2 &&
                      first.bias->shape == std::vector<std::int64_t>{first.weight->shape[0]} &&
                      static_cast<std::size_t>(first.weight->shape[1]) == mean.size() &&
                      mean.size() == inv.size();
    if (!fits) throw PtError(base + ": the observation normalizer doesn't match the first layer");
    const auto rows = static_cast<std::size_t>(first.weight->shape[0]);
    const std::size_t cols = mean.size();
    const std::vector<double> w = first.weight->to_doubles();
    const std::vector<double> b = first.bias->to_doubles();
    std::vector<float> folded_w(rows * cols), folded_b(rows);
    // Rewrites w * ((x - mean) * inv) + b as (w * inv) * x + (b - w * inv * mean). With w = 2, inv
    // = 2, mean = 3 and b = 1, the folded weight is 4 and the bias 1 - 12 = -11; x = 5 gives 9
    // either way. The sums stay in double and are narrowed once on storing.
    for (std::size_t r = 0; r < rows; ++r) {
      double shift = 0.0;
      for (std::size_t c = 0; c < cols; ++c) {
        const double scaled = w[r * cols + c] * inv[c];
        folded_w[r * cols + c] = static_cast<float>(scaled);
        shift += scaled * mean[c];
      }
      folded_b[r] = static_cast<float>(b[r] - shift);
    }
    first.weight = Tensor::from_floats(first.weight->shape, folded_w);
    first.bias = Tensor::from_floats(first.bias->shape, folded_b);
  }

  std::vector<Layer> layers;
  for (auto& [index, parts] : lin) {
    const Tensor* w = parts.weight ? &*parts.weight : nullptr;
    // Weights are stored as [outputs, inputs], so the bias length must equal the first dimension.
    const bool linear = w && parts.bias && w->shape.size() == 2 &&
                        parts.bias->shape == std::vector<std::int64_t>{w->shape[0]};
    if (!linear)
      throw PtError(base + ": actor layer " + index + " isn't a Linear layer (weight " +
                    shape_or_none(w) + ")");
    // The previous layer's outputs must equal this layer's inputs: [128, 48] can be followed by
    // [64, 128].
    if (!layers.empty() && layers.back().weight.shape[0] != w->shape[1])
      throw PtError(base + ": actor layers don't chain (" + shape_text(layers.back().weight.shape) +
                    " -> " + shape_text(w->shape) + "); not a plain MLP");
    // w points into parts.weight, so it must not be read after this move.
    layers.push_back({std::move(*parts.weight), std::move(*parts.bias)});
  }
  return layers;
}

// Searches the checkpoint depth first and returns the first activation name met, in lower case to
// suit the comparisons in forward. Gives nullopt when the checkpoint isn't a dictionary or holds
// no such name.
std::optional<std::string> activation_hint(const Value& ckpt) {
  std::vector<std::string> found;
  std::unordered_set<const Node*> seen;
  auto walk = [&](auto&& self, const Node& o, int depth) -> void {
    if (depth > 6) return;
    if (o.kind != Kind::Dict && o.kind != Kind::List && o.kind != Kind::Tuple) return;
    // Tracking nodes by address stops cycles and keeps shared containers from being walked twice.
    if (!seen.insert(&o).second) return;
    if (o.kind == Kind::Dict) {
      for (const auto& [k, v] : o.dict.entries()) {
        const std::string key = text_of(*k);
        // A matching key whose value isn't a string is walked like any other entry, so a nested
        // setting can still be found.
        if ((key == "activation" || key == "actor_activation") && v->kind == Kind::Str) {
          found.push_back(common::ascii_lower(v->text));
        } else if (!is_array(v)) {
          self(self, *v, depth + 1);
        }
      }
    } else {
      for (const auto& v : o.items) self(self, *v, depth + 1);
    }
  };
  if (!is_dict(ckpt)) return std::nullopt;
  // The root is a new dictionary without the weight and optimizer entries.
  Node root;
  root.kind = Kind::Dict;
  for (const auto& [k, v] : ckpt->dict.entries()) {
    // Non-string keys become empty text, which matches none of the skipped names, so their entries
    // stay in the search.
    const std::string key = k->kind == Kind::Str ? k->text : std::string();
    if (key == "model_state_dict" || key == "optimizer_state_dict" || key == "actor_state_dict" ||
        key == "critic_state_dict")
      continue;
    root.dict.set(k, v);
  }
  walk(walk, root, 0);
  if (found.empty()) return std::nullopt;
  return found.front();
}

// Treats x as rows along its last dimension, with the leading dimensions as a batch. For x of [2,
// 3] and a weight of [4, 3], two rows of three yield eight values and the shape [2, 4]. With no
// layers, x comes back as floats.
Tensor forward(const std::vector<Layer>& layers, const Tensor& x, const std::string& activation) {
  std::vector<float> h = x.to_floats();
  std::vector<std::int64_t> shape = x.shape;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const Tensor& w = layers[i].weight;
    const std::vector<float> weight = w.to_floats();
    const std::vector<float> bias = layers[i].bias.to_floats();
    const auto outs = static_cast<std::size_t>(w.shape.at(0));
    const auto ins = static_cast<std::size_t>(w.shape.at(1));
    if (shape.empty() || static_cast<std::size_t>(shape.back()) != ins)
      throw InvalidShape("matmul: the observation's last dimension " +
                         std::to_string(shape.empty() ? 0 : shape.back()) +
                         " doesn't match the layer's " + std::to_string(ins) + " inputs");
    // Checked before the loops, which read bias[o] for each output.
    if (bias.size() != outs) throw InvalidShape("the bias doesn't match the layer's outputs");
    const std::size_t rows = ins ? h.size() / ins : 0;
    std::vector<float> next(rows * outs);
    for (std::size_t r = 0; r < rows; ++r) {
      const float* in = h.data() + r * ins;
      for (std::size_t o = 0; o < outs; ++o) {
        const float* wr = weight.data() + o * ins;
        float sum = 0.0f;
        for (std::size_t c = 0; c < ins; ++c) sum += in[c] * wr[c];
        next[r * outs + o] = sum + bias[o];
      }
    }
    shape.back() = static_cast<std::int64_t>(outs);
    // The last layer's output stays linear. The activation name is thus examined only when there
    // are at least two layers.
    if (i + 1 < layers.size()) {
      if (activation == "elu") {
        // A NaN fails v > 0, passes through std::min as its first argument and stays NaN. For
        // negative values expm1 keeps precision near zero; -1 gives about -0.632.
        for (float& v : next) v = v > 0 ? v : std::expm1(std::min(v, 0.0f));
      } else if (activation == "relu") {
        for (float& v : next) v = std::isnan(v) ? v : std::max(v, 0.0f);
      } else if (activation == "tanh") {
        for (float& v : next) v = std::tanh(v);
      } else {
        throw KeyMissing(activation);
      }
    }
    h = std::move(next);
  }
  return Tensor::from_floats(shape, h);
}

}  // namespace yarvel::engine::pt
