// Pairing with the product's relay service by the 6-digit code its policy tool prints.
#pragma once

#include <QUrl>
#include <optional>
#include <string>

#include "app/remote_policy/errors.h"

namespace yarvel::app::remote_policy {

// A failure the client retries (shown as its disconnected status).
class ClientFailure : public RemotePolicyError {
 public:
  using RemotePolicyError::RemotePolicyError;
};

struct RelayJoin {
  std::string session;
  std::string token;  // the client's credential: never logged or shown
  std::optional<std::string> serverName;
  QUrl wsURL;
};

// POSTs the code to `base` + "/v1/relay/join" (15 s) and builds the relay socket's address.
// Blocks the calling thread; throws ClientFailure, PolicyServerError or TransportError.
RelayJoin relayJoin(const std::string& code, const std::string& base);
// The refusal an HTTP status of the pairing reply means; throws it, or returns for 200.
void throwRelayJoinError(int status);

}  // namespace yarvel::app::remote_policy
