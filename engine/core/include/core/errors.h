// Errors of the engine core that reach the studio by kind: both are ValueErrors in Python.
#pragma once

#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

namespace rirura {
class ModelBuilder;
}

namespace yarvel::engine::core {

using Json = nlohmann::ordered_json;

// Too little memory, or more shapes than the phone can simulate. Without a message it is only
// the memory guard's stop signal, which the guard rewords before it leaves.
class ResourceLimitError : public std::runtime_error {
 public:
  ResourceLimitError() : std::runtime_error(""), bare_(true) {}
  explicit ResourceLimitError(const std::string& message) : std::runtime_error(message) {}
  bool bare() const { return bare_; }

 private:
  bool bare_ = false;
};

// A specification the build refuses ("at most 64 robots in one scene"): ValueError.
class InvalidSpec : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A specification value of the wrong kind ("a robot description must be a mapping"): TypeError.
class SpecTypeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A scene the physics model rejected, explained for the user. `details` holds exactly
// "message", "asset", "element", "reason", "error_type"; what() is "[scene_load] " + details.
class SceneLoadError : public std::runtime_error {
 public:
  SceneLoadError(const std::exception& error, const Json& spec,
                 const rirura::ModelBuilder* builder = nullptr);
  const Json& details() const { return details_; }
  // The record for a failure of kind `kind` (its Python name) with text `text`.
  static Json explain(const std::string& kind, const std::string& text, const Json& spec,
                      const rirura::ModelBuilder* builder);
  // "[scene_load] " and the record as one line of JSON.
  static std::string text_of(const Json& details);
  // The failure it explains, rethrowable as its cause.
  std::exception_ptr cause() const { return cause_; }
  void set_cause(std::exception_ptr cause) { cause_ = std::move(cause); }

 private:
  SceneLoadError(Json details);
  Json details_;
  std::exception_ptr cause_;
};

// The Python name of a failure's kind ("ValueError", "MuJoCoCompileError", ...), as the studio
// sees it in the error record.
std::string error_kind_name(const std::exception& error);
// The interpreter's repr() of a failure of kind `kind` with text `message`, as the engine's
// notes print it: ValueError('bad kind').
std::string error_repr(const std::string& kind, const std::string& message);
std::string error_repr(const std::exception& error);

}  // namespace yarvel::engine::core
