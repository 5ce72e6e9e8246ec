// Error kinds of the USD library; each carries the sentence the user sees.
#pragma once

#include <stdexcept>
#include <string>

namespace usd {

// Base of every error the library raises.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A layer file that cannot be read: syntax errors, malformed crate data, missing files.
class MalformedLayer : public Error {
 public:
  using Error::Error;
};

// An asset that cannot be found or opened.
class AssetNotFound : public Error {
 public:
  using Error::Error;
};

// A value or argument of the wrong type or shape.
class WrongType : public Error {
 public:
  using Error::Error;
};

// An edit the stage refuses (instance proxies, invalid prims, bad names).
class EditRefused : public Error {
 public:
  using Error::Error;
};

}  // namespace usd
