#pragma once
// Errors of upload preparation. Every refusal the module makes itself is a RobotImportError
// carrying a short kind ("unsupported_format", "missing_files", ...) and the user's sentence.

#include <stdexcept>
#include <string>

namespace yarvel::engine::import {

class RobotImportError : public std::runtime_error {
 public:
  RobotImportError(std::string kind, const std::string& message)
      : std::runtime_error(message), kind_(std::move(kind)) {}
  const std::string& kind() const { return kind_; }
  std::string message() const { return what(); }

 private:
  std::string kind_;
};

// A file of the upload could not be opened or read (the interpreter's OSError family).
class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class FileNotFound : public FileError {
 public:
  using FileError::FileError;
};

// A required request key is missing (the interpreter's KeyError); what() is the key.
class MissingKey : public std::runtime_error {
 public:
  explicit MissingKey(const std::string& key) : std::runtime_error(key) {}
};

// An archive entry the reader cannot decrypt (RuntimeError) or decompress (NotImplementedError).
class EntryEncrypted : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class EntryMethodUnsupported : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Raises RobotImportError(kind, message); never returns.
[[noreturn]] void fail(const std::string& kind, const std::string& message);

}  // namespace yarvel::engine::import
