// Failures of the remote policy clients. Each carries the sentence the user sees.
#pragma once

#include <stdexcept>
#include <string>

namespace yarvel::app::remote_policy {

class RemotePolicyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The one failure a policy server's backend reports; `fatal` when retrying cannot help.
class PolicyServerError : public RemotePolicyError {
 public:
  PolicyServerError(std::string message, bool fatal)
      : RemotePolicyError(message), message_(std::move(message)), fatal_(fatal) {}
  const std::string& message() const { return message_; }
  bool fatal() const { return fatal_; }
  bool operator==(const PolicyServerError& other) const {
    return message_ == other.message_ && fatal_ == other.fatal_;
  }

 private:
  std::string message_;
  bool fatal_;
};

// Failures of the ZeroMQ request socket; `Timeout` is also the failure of every time limit.
class ZmqFailure : public RemotePolicyError {
 public:
  enum class Case { Unreachable, Handshake, NotZMQ, Closed, Timeout };
  explicit ZmqFailure(Case failureCase, std::string detail = {});
  Case failureCase() const { return case_; }
  const std::string& detail() const { return detail_; }
  bool operator==(const ZmqFailure& other) const {
    return case_ == other.case_ && detail_ == other.detail_;
  }

 private:
  Case case_;
  std::string detail_;
};

// A failure of an HTTP or WebSocket transfer, by what went wrong on the network.
class TransportError : public RemotePolicyError {
 public:
  enum class Code {
    CannotConnectToHost,
    CannotFindHost,
    TimedOut,
    ConnectionLost,
    SecureConnectionFailed,
    BadServerResponse,
    UserAuthenticationRequired,
    TooLarge,
    Other
  };
  TransportError(Code code, std::string description)
      : RemotePolicyError(description), code_(code), description_(std::move(description)) {}
  Code code() const { return code_; }
  const std::string& description() const { return description_; }

 private:
  Code code_;
  std::string description_;
};

}  // namespace yarvel::app::remote_policy
