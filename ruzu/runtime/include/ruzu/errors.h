// Errors of the kernel runtime, named for what went wrong. Each carries the sentence the user
// sees; the bindings choose the Python exception each one raises.
#pragma once

#include <stdexcept>
#include <string>

namespace rz {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failure while running: a state the call cannot proceed from.
class RuntimeFailure : public Error {
 public:
  using Error::Error;
};

// A value of the right kind that the call refuses.
class InvalidValue : public Error {
 public:
  using Error::Error;
};

// A value of a kind the call does not take.
class WrongType : public Error {
 public:
  using Error::Error;
};

// A request this runtime (or this device) does not provide.
class NotSupported : public Error {
 public:
  using Error::Error;
};

// A name or key that is not registered.
class NotFound : public Error {
 public:
  using Error::Error;
};

}  // namespace rz
