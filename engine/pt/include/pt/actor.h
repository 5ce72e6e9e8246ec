// The actor network of an rsl_rl checkpoint: its dense layers with the observation normalizer
// folded into the first, the activation the checkpoint names, and the network evaluated on
// observations.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pt/value.h"

namespace yarvel::engine::pt {

// One dense layer: weight (outputs, inputs) and bias (outputs), float32.
struct Layer {
  Tensor weight;
  Tensor bias;
};

// Throws PtError (messages beginning with `base`) for anything but a plain MLP actor.
std::vector<Layer> actor_layers(const Value& ckpt, const std::string& base = "checkpoint");

// The first "activation" / "actor_activation" text found in the checkpoint's metadata, lowered.
std::optional<std::string> activation_hint(const Value& ckpt);

// h = x·wᵀ + b per layer with the activation between layers, in float32. `x` is one observation
// or rows of them. Throws KeyMissing for an activation outside the table (when one is needed) and
// InvalidShape when the observation width doesn't fit.
Tensor forward(const std::vector<Layer>& layers, const Tensor& x,
               const std::string& activation = "elu");


}  // namespace yarvel::engine::pt
