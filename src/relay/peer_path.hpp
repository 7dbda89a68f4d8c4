// How one fleet node hands a request to the node its machine is connected
// to: the peer listener's paths and the headers that go with them. Pure
// logic.
//
//   <peer URL>/peer/v1/agents/<agent id>/providers/<provider id><path>[?<query>]
//
// The ids are percent-encoded (a provider id is whatever its agent
// announced); the path and query follow exactly as the machine gets them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace harlune::relay {

inline constexpr std::string_view kPeerPrefix = "/peer/v1/agents/";
inline constexpr std::string_view kPeerProviders = "/providers/";

// The fleet's shared secret, on every forwarded request.
inline constexpr std::string_view kFleetSecretHeader = "x-harlune-fleet-secret";
// The node that forwarded a request, and the address of the caller it came
// from: for the serving node's log only.
inline constexpr std::string_view kFleetNodeHeader = "x-harlune-fleet-node";
inline constexpr std::string_view kFleetCallerHeader = "x-harlune-fleet-caller";
// On a peer listener's own refusals, what it lacked: "agent" (the agent
// named is not connected there, so the forwarding node forgets what it knew
// of it) or "secret" (the nodes do not share the fleet secret). Never on an
// answer of the machine, which passes through unchanged.
inline constexpr std::string_view kFleetMissHeader = "x-harlune-fleet-miss";
inline constexpr std::string_view kFleetMissAgent = "agent";
inline constexpr std::string_view kFleetMissSecret = "secret";
// What every fleet header starts with; none of them reaches an agent.
inline constexpr std::string_view kFleetHeaderPrefix = "x-harlune-fleet-";

// The target (path and query) of a forwarded request for `pathAndQuery`
// (starting with "/") on `agentID`'s `providerID`.
std::string PeerTarget(std::string_view agentID, std::string_view providerID, std::string_view pathAndQuery);

struct PeerRequest {
  std::string AgentID;
  std::string ProviderID;
  std::string Path;  // path and query as the machine gets them
};
// PeerTarget taken apart; nullopt for any other target.
std::optional<PeerRequest> ParsePeerTarget(std::string_view target);

}  // namespace harlune::relay
