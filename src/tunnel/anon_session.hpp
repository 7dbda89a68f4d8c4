// The credentials of an anonymous session: what the tunnel server gave when
// it was created, kept in the state file so a restart can resume it.
#pragma once

#include <string>

#include "protocol/time.hpp"

namespace harlune::tunnel {

struct AnonSession {
  std::string SessionID;
  std::string PublicURL;      // public base URL of the tunnel
  std::string ConsumerToken;  // what callers of the public URL present
  std::string AgentToken;     // what the agent connects with
  protocol::Time ExpiresAt;   // unset when the server gave none
  bool operator==(const AnonSession&) const = default;
};

}  // namespace harlune::tunnel
