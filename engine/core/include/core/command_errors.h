// Errors of the engine's command interface, each carrying the sentence the user sees. The
// binding maps them onto the Python kinds the application's error record names.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace yarvel::engine::core {

// RuntimeError.
class CommandError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A refused request ("unknown op ...", "gravity: three finite numbers"): ValueError.
class InvalidRequest : public CommandError {
 public:
  using CommandError::CommandError;
};
// A required key or an engine identifier that is not registered: KeyError, the message being
// the key or the identifier.
class MissingKey : public CommandError {
 public:
  using CommandError::CommandError;
};
// An engine identifier that is not registered: KeyError with the identifier (an integer).
class UnknownEngine : public MissingKey {
 public:
  explicit UnknownEngine(int64_t id) : MissingKey(std::to_string(id)), id_(id) {}
  int64_t id() const { return id_; }

 private:
  int64_t id_;
};
// A value of a kind the command cannot use: TypeError.
class WrongArgument : public CommandError {
 public:
  using CommandError::CommandError;
};

// An engine module that a command needs and this installation lacks: ModuleNotFoundError,
// "No module named '<name>'".
class MissingModule : public CommandError {
 public:
  using CommandError::CommandError;
};
// An engine operation that a command needs and this installation lacks: AttributeError,
// "'Engine' object has no attribute '<name>'".
class MissingOperation : public CommandError {
 public:
  using CommandError::CommandError;
};

}  // namespace yarvel::engine::core
