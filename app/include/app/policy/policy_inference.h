// A trained control policy run on this machine: one observation vector of floats in, one action
// vector out. Implemented by the ONNX runner (and, where Core ML exists, its runner).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace yarvel::app::policy {

class PolicyInference {
 public:
  virtual ~PolicyInference() = default;
  virtual std::int64_t obsSize() const = 0;
  virtual std::int64_t actionSize() const = 0;
  virtual std::string backendName() const = 0;
  // `observation` holds obsSize values and `into` actionSize; on success all of `into` is written.
  virtual void act(std::span<const float> observation, std::span<float> into) = 0;
  // The list form: a new list of actionSize values.
  std::vector<float> act(std::span<const float> observation) {
    std::vector<float> action(static_cast<std::size_t>(actionSize()), 0.0f);
    act(observation, std::span<float>(action));
    return action;
  }
};

}  // namespace yarvel::app::policy
