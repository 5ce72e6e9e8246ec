// Failures of the checkpoint converter. `PtError` carries the finished sentence the user sees for a
// file that cannot be converted or run (a ValueError subclass named PtError to Python callers).
// `FileSystemError` is a path that cannot be opened or read (OSError); `KeyMissing` is a lookup
// without an entry (KeyError), carrying the missing key.
#pragma once

#include <stdexcept>
#include <string>

namespace yarvel::engine::pt {

class PtError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

class FileSystemError : public std::runtime_error {
 public:
  FileSystemError(int code, const std::string& path);
  int code() const { return code_; }

 private:
  int code_;
};

// The path names nothing (ENOENT): FileNotFoundError to Python callers.
class FileNotFound : public FileSystemError {
 public:
  using FileSystemError::FileSystemError;
};

class KeyMissing : public std::out_of_range {
 public:
  explicit KeyMissing(const std::string& key) : std::out_of_range(key) {}
};

// A value of the wrong kind handed in by a caller (TypeError).
class WrongType : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A value that can't be read as what it must be: a number's text, a YAML document (ValueError).
class InvalidValue : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A YAML node under a tag the safe loader has no constructor for (a ConstructorError).
class YamlConstructorError : public InvalidValue {
 public:
  using InvalidValue::InvalidValue;
};

// An array whose shape doesn't fit the operation (ValueError).
class InvalidShape : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A position past the end of a sequence (IndexError).
class IndexOutOfRange : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

// Throws the FileSystemError (or FileNotFound) for errno `code` on `path`.
[[noreturn]] void throw_file_error(int code, const std::string& path);

}  // namespace yarvel::engine::pt
