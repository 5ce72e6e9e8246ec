#pragma once
// Failures of the engine road: the engine thread refusing work, errors the interpreter reports,
// and an interpreter that cannot start. Each carries the sentence the user sees.

#include <optional>
#include <stdexcept>
#include <string>

#include "yarvel/python_shim.h"

namespace yarvel::app::engine_host {

class EngineHostError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  // The error's kind and every field, for the start-up log and the scene's error text.
  virtual std::string rendering() const = 0;
};

// A submission refused because the engine thread is closing.
class EngineThreadError : public EngineHostError {
 public:
  EngineThreadError() : EngineHostError("The simulation engine is shutting down.") {}
  std::string rendering() const override { return "EngineThreadError.shuttingDown"; }
};

// What the interpreter (or the shim loader) reported: the exception's type name, its message
// and its formatted traceback. The user sees type + ": " + message.
class PythonError : public EngineHostError {
 public:
  PythonError(std::string type, std::string message, std::string traceback);
  // Takes the record's strings (a missing type reads "PythonError", a missing traceback
  // type + ": " + message) and clears the record.
  static PythonError fromRecord(yl_py_error& record);

  const std::string& type() const { return type_; }
  const std::string& message() const { return message_; }
  const std::string& traceback() const { return traceback_; }
  std::string rendering() const override;

 private:
  std::string type_;
  std::string message_;
  std::string traceback_;
};

// The interpreter could not start: it failed (remembered for the process) or the bundle lacks
// one of its items (checked again at every attempt).
class PythonEngineError : public EngineHostError {
 public:
  enum class Kind { startupFailed, bundleIncomplete };

  static PythonEngineError startupFailed(PythonError cause);
  static PythonEngineError bundleIncomplete(std::string missingPath);

  Kind kind() const { return kind_; }
  // The interpreter's error, for startupFailed.
  const std::optional<PythonError>& cause() const { return cause_; }
  // The missing item, for bundleIncomplete.
  const std::string& missingPath() const { return missingPath_; }
  std::string rendering() const override;

 private:
  PythonEngineError(Kind kind, std::string text, std::optional<PythonError> cause,
                    std::string missingPath);

  Kind kind_;
  std::optional<PythonError> cause_;
  std::string missingPath_;
};

}  // namespace yarvel::app::engine_host
