// Failures of the studio's shared async and keychain layers; each carries the sentence shown.
#pragma once

#include <stdexcept>
#include <string>

namespace yarvel::app::common {

class CommonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The waiting task was cancelled by its owner.
class Cancelled : public CommonError {
 public:
  Cancelled() : CommonError("cancelled") {}
};

// A time limit of withTimeout passed before the operation ended.
class TimedOut : public CommonError {
 public:
  TimedOut() : CommonError("the time limit passed") {}
};

// The keychain could not store, read or remove a secret.
class KeychainError : public CommonError {
 public:
  using CommonError::CommonError;
};

}  // namespace yarvel::app::common
