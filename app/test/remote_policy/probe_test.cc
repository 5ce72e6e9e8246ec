// Server type detection names each loopback peer right, and says what went wrong otherwise.
#include <gtest/gtest.h>

#include "app/remote_policy/policy_server_probe.h"
#include "peer_support.h"

namespace yarvel::app::remote_policy {
namespace {

using test::PeerServer;

// Flattens either outcome into one string, so a table row compares kind, address and detail in a
// single check. An error shows its message, and the suffix " [fatal]" appears only when it is
// fatal.
std::string describe(const ProbeOutcome& outcome) {
  if (auto* result = std::get_if<ProbeResult>(&outcome)) {
    return rawValue(result->kind) + " | " + result->url + " | " + result->detail;
  }
  const auto& error = std::get<PolicyServerError>(outcome);
  return "error | " + error.message() + (error.fatal() ? " [fatal]" : "");
}

TEST(PolicyServerProbe, NamesEachServerKind) {
  // All peers run at once on ports known only after they start, which is why the expected strings
  // are built from url() and port().
  PeerServer openpi("openpi_server.py", {"normal"});
  PeerServer zmq("gr00t_zmq_server.py", {"router", "normal"});
  PeerServer kserve("http_policy_server.py", {"kserve"});
  PeerServer groot("http_policy_server.py", {"groot"});
  PeerServer json("http_policy_server.py", {"json"});
  PeerServer echo("ws_echo_server.py");
  auto hostPort = [](const PeerServer& s) { return "127.0.0.1:" + std::to_string(s.port()); };
  struct Row {
    std::string address;
    std::string expected;
  };
  const std::vector<Row> table = {
      {openpi.url("ws").toStdString(),
       "openpi | " + openpi.url("ws").toStdString() + " | openpi policy server (metadata: name, server_version)"},
      {openpi.url("http").toStdString(),
       "openpi | " + openpi.url("ws").toStdString() + " | openpi policy server (metadata: name, server_version)"},
      {hostPort(zmq), "groot_zmq | tcp://" + hostPort(zmq) + " | GR00T policy server (ZeroMQ)"},
      {"TCP://" + hostPort(zmq), "groot_zmq | tcp://" + hostPort(zmq) + " | GR00T policy server (ZeroMQ)"},
      {kserve.url("http").toStdString(),
       "kserve | " + kserve.url("http").toStdString() + " | loopback-triton 2.41 (v2 inference protocol)"},
      {groot.url("http", "/act").toStdString(),
       "groot_http | " + groot.url("http").toStdString() + " | GR00T N1.5 HTTP server (POST /act)"},
      {hostPort(json), "http | http://" + hostPort(json) + " | HTTP JSON policy loopback-json"},
      {echo.url("ws").toStdString(), "yarvel | " + echo.url("ws").toStdString() + " | yarvel-policy server"},
      {" \n ", "error | Paste the server's address first. [fatal]"},
      {"http://127.0.0.1:1", std::string("error | Nothing is listening at 127.0.0.1:1 (server not running, wrong port, or a firewall). ") +
                                 kReachabilityHint},
      {"tcp://127.0.0.1:1", std::string("error | Can't reach 127.0.0.1:1. ") + kReachabilityHint},
  };
  for (const Row& row : table) {
    // Adds the typed address to a failure, since all rows share one check.
    SCOPED_TRACE(row.address);
    EXPECT_EQ(describe(PolicyServerProbe::detect(row.address, "")), row.expected);
  }
}

TEST(PolicyServerProbe, ASilentWebSocketServerIsAssumedToBeYarvelPolicy) {
  PeerServer silent("openpi_server.py", {"silent"});
  // A steady clock keeps the measured time free of changes to the system time.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(describe(PolicyServerProbe::detect(silent.url("ws").toStdString(), "")),
            "yarvel | " + silent.url("ws").toStdString() +
                " | a WebSocket server that stays silent: assuming yarvel-policy");
  // Silence has to end in a guess, so this bounds how long detection may wait for a first message.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(12));
}

}  // namespace
}  // namespace yarvel::app::remote_policy
