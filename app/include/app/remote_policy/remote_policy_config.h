// How a remote policy client reaches its server: through the relay by pairing code, the studio's
// own server protocol at an address, or a server of a particular kind; with an access key
// (empty when none). The key is held in memory only: it is never logged or put in settings.
#pragma once

#include <string>
#include <variant>

#include "app/remote_policy/policy_server.h"

namespace yarvel::app::remote_policy {

struct RemotePolicyConfig {
  struct Relay {
    std::string code;
    bool operator==(const Relay&) const = default;
  };
  struct Direct {
    std::string url;
    std::string key;
    bool operator==(const Direct&) const = default;
  };
  struct Server {
    DirectServer server;
    std::string key;
    bool operator==(const Server&) const = default;
  };
  std::variant<Relay, Direct, Server> value;
  bool operator==(const RemotePolicyConfig&) const = default;

  bool isRelay() const { return std::holds_alternative<Relay>(value); }
};

}  // namespace yarvel::app::remote_policy
