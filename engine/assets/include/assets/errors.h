#pragma once
// Errors of asset preparation, each carrying the sentence the user sees.

#include <stdexcept>
#include <string>

namespace yarvel::engine::assets {

class AssetError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An asset or robot record that cannot become builder content (the interpreter's ValueError).
class InvalidAsset : public AssetError {
 public:
  using AssetError::AssetError;
};

// A required key of a robot record, import metadata or attachment is missing (KeyError);
// what() is the key.
class MissingKey : public AssetError {
 public:
  using AssetError::AssetError;
};

// A folder or file of the hull cache or catalogue cannot be created or read (OSError).
class FileSystemError : public AssetError {
 public:
  using AssetError::AssetError;
};

}  // namespace yarvel::engine::assets
