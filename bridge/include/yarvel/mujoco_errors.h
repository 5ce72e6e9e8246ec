// Failures of the mujoco package, each carrying the sentence the user sees; the bindings say
// which Python exception each raises.
#pragma once

#include <stdexcept>

namespace yarvel::mujoco {

// MuJoCo's own error text (mju_error).
class FatalError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An MJCF document MuJoCo refused, with MuJoCo's message.
class ModelLoadError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Data used with a model other than the one it was made for.
class ModelMismatch : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace yarvel::mujoco
