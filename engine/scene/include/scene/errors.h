// Errors of the scene population, each carrying the sentence the user sees. The binding maps
// them onto the Python kinds the callers catch.
#pragma once

#include <stdexcept>
#include <string>

namespace yarvel::engine::scene {

struct SceneError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Bad input: ValueError.
struct InvalidValue : SceneError {
  using SceneError::SceneError;
};
// A required key of a record is missing: KeyError (the message is the quoted key).
struct MissingKey : SceneError {
  using SceneError::SceneError;
};
// A value of the wrong kind: TypeError.
struct WrongType : SceneError {
  using SceneError::SceneError;
};
// A record that contradicts itself (a pose of the wrong length): AssertionError.
struct Inconsistent : SceneError {
  using SceneError::SceneError;
};

}  // namespace yarvel::engine::scene
