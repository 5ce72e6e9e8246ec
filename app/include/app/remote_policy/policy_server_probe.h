// Works out which kind of policy server listens at a typed address with short, bounded probes
// that go only to that address. Blocks the calling thread; never throws.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "app/remote_policy/errors.h"
#include "app/remote_policy/policy_server.h"

namespace yarvel::app::remote_policy {

struct ProbeResult {
  PolicyServerKind kind;
  std::string url;
  std::string detail;
  bool operator==(const ProbeResult&) const = default;
};

using ProbeOutcome = std::variant<ProbeResult, PolicyServerError>;

namespace PolicyServerProbe {

ProbeOutcome detect(const std::string& address, const std::string& key);
ProbeOutcome zmq(const std::string& address, const std::string& key, double connectTimeout);
ProbeOutcome websocket(const std::string& address, const std::string& key);

// The hello the WebSocket probe sends, exactly as written.
inline constexpr const char* kHelloText =
    R"({"type":"hello","protocol":1,"robot":{"name":"probe","joint_names":[],"dofs":0,"control_hz":50},"cameras":[],"instruction":""})";

}  // namespace PolicyServerProbe

}  // namespace yarvel::app::remote_policy
