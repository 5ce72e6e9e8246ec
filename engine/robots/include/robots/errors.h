// Errors of robot assembly and grippers, each carrying the sentence the user sees. The binding
// maps InvalidValue to ValueError, WrongType to TypeError and MissingKey to KeyError.
#pragma once

#include <stdexcept>
#include <string>

namespace yarvel::engine::robots {

class RobotsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value of the right kind that the operation refuses ("the asset has no joints").
class InvalidValue : public RobotsError {
 public:
  using RobotsError::RobotsError;
};

// A value of a kind the operation cannot use (a text where a number belongs).
class WrongType : public RobotsError {
 public:
  using RobotsError::RobotsError;
};

// A required key that a record lacks; the message is the key.
class MissingKey : public RobotsError {
 public:
  using RobotsError::RobotsError;
};

}  // namespace yarvel::engine::robots
