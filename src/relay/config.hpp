// The relay's configuration: where it listens and under which public URL it
// is reached, the workspaces with their agent tokens, API keys, endpoints and
// plan limits, anonymous sessions, and the limits it enforces. It comes from
// a JSON file and command-line flags; with neither, the relay listens on
// 127.0.0.1 only and offers anonymous sessions. Pure logic: no I/O besides
// reading the file.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "net/listen_address.hpp"
#include "redis/redis_url.hpp"
#include "relay/secret.hpp"

namespace harlune::relay {

using Millis = std::chrono::milliseconds;

inline constexpr std::string_view kDefaultListen = "127.0.0.1:8787";
// Where the metrics are served when MetricsListen names only a port.
inline constexpr std::string_view kDefaultMetricsAddress = "127.0.0.1";

struct EndpointConfig {
  std::string ID;    // defaults to "<workspace id>-<slug>"
  std::string Slug;  // unique on the relay: the public URL is <public URL>/e/<slug>
  std::string Name;  // defaults to the slug
  std::string Description;
  bool Enabled = true;
  bool IsDefault = false;  // the workspace's default endpoint (exactly one has it)
};

struct PlanConfig {
  std::string Name;
  std::int64_t MaxEndpoints = 0;  // custom endpoints the plan allows
  std::int64_t MaxMachines = 0;   // machines online at once; 0 = no limit
};

struct WorkspaceConfig {
  std::string ID;
  std::string Name;
  PlanConfig Plan;
  std::vector<Secret> AgentTokens;  // what agents of the workspace connect with
  std::vector<Secret> APIKeys;      // what callers of its public URLs present
  std::vector<EndpointConfig> Endpoints;
};

struct AnonymousConfig {
  bool Enabled = true;
  std::chrono::seconds TTL{30 * 60};
  int PerAddress = 1;  // live sessions one caller (IPv4 address, IPv6 /64) may hold
  int MaxSessions = 10'000;  // live sessions on the relay
};

// The largest request body: the agent queues at most 64 body frames of at
// most 1 MiB each for a stream and cannot slow the relay down, so a larger
// body could not reach it whole.
inline constexpr std::int64_t kMaxBodyBytesCap = 64ll << 20;
// The largest request head: what the HTTP server reads (a larger head
// could hold a single header value beyond what its parser keeps). A head
// travels to the agent inside one req_start message, which must fit the
// agent's message limit of 1,114,112 bytes; JSON escaping can make header
// text up to six times longer, and 6 x 64 KiB leaves ample room.
inline constexpr std::uint32_t kMaxHeadBytesCap = 64 * 1024;

struct Limits {
  int MaxStreams = 64;                        // streams per agent connection at once
  std::int64_t MaxBodyBytes = 64ll << 20;     // request bodies of public callers
  Millis HeartbeatInterval{15'000};           // pings to agents; also sent to them
  Millis MetricsInterval{3'000};              // sent to agents in hello_ack
  std::uint64_t StreamBufferBytes = 4u << 20;  // response bytes held for one slow caller
  Millis HeadTimeout{10'000};                 // a request head must arrive within this
  Millis IdleTimeout{60'000};                 // keep-alive wait; stalled reads and writes
  std::uint32_t MaxHeadBytes = 64 * 1024;
  std::size_t MaxConnections = 10'000;
  // Open connections one client address may hold; at most MaxConnections.
  std::size_t MaxConnectionsPerAddress = 256;
  // Of MaxConnections, how many only agent connections may take, so that
  // callers filling the relay cannot lock the agents out; below
  // MaxConnections.
  std::size_t AgentConnectionReserve = 256;
  // A caller sending a request body more slowly than this (on average) is
  // cut off; 0 turns the check off.
  std::uint64_t MinUploadBytesPerSecond = 16'384;
  // A stream on which nothing moves for this long is ended.
  Millis StreamIdleTimeout{300'000};
  Millis HelloTimeout{15'000};  // an agent must say hello within this
  Millis DrainTimeout{30'000};  // on SIGTERM, how long running requests may take
  // Take up the flow-control extension when an agent offers it; off only to
  // compare with it or to rule it out when tracing a fault.
  bool FlowControl = true;
};

// The shortest fleetLease: nodes renew their leases three times per lease.
inline constexpr Millis kMinFleetLease{300};
// A fleet secret shorter than this is too easy to guess.
inline constexpr std::size_t kMinFleetSecretBytes = 16;

// Several relays sharing their routing through Redis, each forwarding a
// request to the node its machine is connected to. Without Redis every
// other field is empty and the relay runs alone, as it always did.
struct FleetConfig {
  // redis:// or rediss:// URL; it may hold a password, so only
  // RedisServer.Redacted() is ever shown.
  std::string Redis;
  redis::RedisOptions RedisServer;  // Redis parsed by Finish
  std::string NodeID;       // unique in the fleet; defaults to the host name
  std::string PeerListen;   // "address:port" of the internal listener peers forward to
  std::string PeerURL;      // how other nodes reach PeerListen
  // Shared by every node: sent with each forwarded request and checked by
  // the peer listener. Kept as text because it is sent; never logged.
  std::string SecretText;
  Secret SecretDigest;      // what the peer listener compares, in constant time
  // How long a node's entries outlive its last heartbeat in Redis. In the
  // file: milliseconds, or a span with its unit ("10s").
  Millis Lease{10'000};

  bool Enabled() const { return !Redis.empty(); }
};

struct Config {
  std::string Listen{kDefaultListen};  // "address:port"; the address is an IP literal
  // Where GET /metrics is served, apart from the public listener; empty:
  // nowhere. A bare port listens on 127.0.0.1.
  std::string MetricsListen;
  std::string PublicURL;  // base of every public URL; empty: derived from Listen
  std::string TLSCert;    // PEM files; both or neither
  std::string TLSKey;
  // Take the caller's address from the last X-Forwarded-For entry (only
  // behind a proxy that sets it).
  bool TrustProxy = false;
  std::string MinAgentVersion;  // agents below it get 426; empty: any
  AnonymousConfig Anonymous;
  relay::Limits Limits;
  std::vector<WorkspaceConfig> Workspaces;
  FleetConfig Fleet;
};

// Reads the JSON text of a configuration file over the defaults. Unknown
// keys are errors, since a misspelt limit would otherwise pass unnoticed.
Result<Config> ParseConfig(std::string_view text);
// ParseConfig of the file's content; errors read "parse <path>: <why>".
Result<Config> LoadConfig(const std::string& path);

// Checks the whole configuration and fills derived values: endpoint ids and
// names, each workspace's default endpoint (made when none is listed), the
// fleet's parsed Redis URL, node id (the host name unless set) and secret
// digest.
Error Finish(Config& config);

// What the command line sets over the configuration file: a non-empty text
// or a true switch wins over the file's value.
struct ConfigFlags {
  std::string Listen;
  std::string PublicURL;
  std::string MetricsListen;
  std::string TLSCert;
  std::string TLSKey;
  std::string MinAgentVersion;
  bool NoAnonymous = false;
  bool TrustProxy = false;
  std::string Redis;
  std::string NodeID;
  std::string PeerListen;
  std::string PeerURL;
  std::string FleetSecret;
};

// The configuration a run uses: the file at `path` (the defaults when `path`
// is empty) with `flags` over it, checked and finished. Start-up and reload
// both take it from here, so the flags win over the file at both.
Result<Config> ResolveConfig(const std::string& path, const ConfigFlags& flags);

// "address:port" (IPv6 in brackets) into its parts.
using ListenAddress = net::ListenAddress;
Result<ListenAddress> ParseListen(std::string_view listen);
// MetricsListen into its parts: a bare port (or ":port") means 127.0.0.1.
Result<ListenAddress> ParseMetricsListen(std::string_view listen);

// Whether `id` can name a node: 1 to 64 letters, digits, '.', '_' or '-'.
bool ValidNodeID(std::string_view id);

}  // namespace harlune::relay
