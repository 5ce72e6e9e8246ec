#pragma once
// Failures of the task agent runner, each carrying the sentence the user sees. `type_name` is the
// class name the diagnostics log records; the binding says which Python exception each raises.

#include <optional>
#include <stdexcept>
#include <string>

namespace yarvel::engine::task_agent {

class TaskAgentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  virtual std::string type_name() const { return "RuntimeError"; }
};

class MissingKey : public TaskAgentError {
 public:
  explicit MissingKey(const std::string& key) : TaskAgentError("'" + key + "'") {}
  std::string type_name() const override { return "KeyError"; }
};

class WrongType : public TaskAgentError {
 public:
  using TaskAgentError::TaskAgentError;
  std::string type_name() const override { return "TypeError"; }
};

class InvalidValue : public TaskAgentError {
 public:
  using TaskAgentError::TaskAgentError;
  std::string type_name() const override { return "ValueError"; }
};

// The turn's task was cancelled; surfaces at the wait the run was in.
class Cancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "cancelled"; }
};

// The model did something the agent loop cannot follow (unknown tool, no completed response).
class ModelBehaviorError : public TaskAgentError {
 public:
  using TaskAgentError::TaskAgentError;
  std::string type_name() const override { return "ModelBehaviorError"; }
};

class MaxTurnsExceeded : public TaskAgentError {
 public:
  explicit MaxTurnsExceeded(long max_turns)
      : TaskAgentError("Max turns (" + std::to_string(max_turns) + ") exceeded") {}
  std::string type_name() const override { return "MaxTurnsExceeded"; }
};

// A provider body that is not the JSON its protocol promises.
class MalformedResponseError : public TaskAgentError {
 public:
  using TaskAgentError::TaskAgentError;
  std::string type_name() const override { return "JSONDecodeError"; }
};

// The provider reported an error inside a successful exchange (an error event of a stream).
class ProviderApiError : public TaskAgentError {
 public:
  using TaskAgentError::TaskAgentError;
  std::string type_name() const override { return "APIError"; }
};

// The provider answered with an HTTP error status.
class HttpStatusError : public TaskAgentError {
 public:
  HttpStatusError(long status, const std::string& message)
      : TaskAgentError(message), status_(status) {}
  long status_code() const { return status_; }
  std::string type_name() const override;

 private:
  long status_;
};

// The exchange failed below HTTP; the cause is nested inside (std::throw_with_nested).
class ProviderConnectionError : public TaskAgentError {
 public:
  using TaskAgentError::TaskAgentError;
  std::string type_name() const override { return "APIConnectionError"; }
};

class ProviderTimeoutError : public ProviderConnectionError {
 public:
  using ProviderConnectionError::ProviderConnectionError;
  std::string type_name() const override { return "APITimeoutError"; }
};

// Causes of a connection failure, as the transport reports them.
class CertificateVerificationError : public TaskAgentError {
 public:
  using TaskAgentError::TaskAgentError;
  std::string type_name() const override { return "SSLCertVerificationError"; }
};

class NameResolutionError : public TaskAgentError {
 public:
  using TaskAgentError::TaskAgentError;
  std::string type_name() const override { return "gaierror"; }
};

class TransportTimeout : public TaskAgentError {
 public:
  using TaskAgentError::TaskAgentError;
  std::string type_name() const override { return "TimeoutError"; }
};

// The class name a diagnostics record gives a failure.
std::string exception_type_name(const std::exception& error);
// The HTTP status the failure carries, if it is one.
std::optional<long> http_status_of(const std::exception& error);

}  // namespace yarvel::engine::task_agent
