// The control messages of the tunnel connection: one JSON object per text
// WebSocket message, named by its "type" member.
//
// Encode writes a record's members in a fixed order and leaves out the
// members that are "omitted when empty" for that record. Decode reads a
// message leniently where JSON allows it (unknown members ignored, absent or
// null members read as empty, member names matched exactly first and then
// ignoring letter case) and strictly on types: a member of the wrong JSON
// type, a fractional integer or a number outside its field's range fails the
// whole message with an error that names the member.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "protocol/time.hpp"

namespace harlune::protocol {

namespace bj = boost::json;

// The protocol version announced in hello.
inline constexpr int kProtocolVersion = 1;

// Message types.
inline constexpr std::string_view kTypeHello = "hello";
inline constexpr std::string_view kTypeHelloAck = "hello_ack";
inline constexpr std::string_view kTypePing = "ping";
inline constexpr std::string_view kTypePong = "pong";
inline constexpr std::string_view kTypeProviders = "providers";
inline constexpr std::string_view kTypeMetrics = "metrics";
inline constexpr std::string_view kTypeReqStart = "req_start";
inline constexpr std::string_view kTypeReqEnd = "req_end";
inline constexpr std::string_view kTypeCancel = "cancel";
inline constexpr std::string_view kTypeResStart = "res_start";
inline constexpr std::string_view kTypeResEnd = "res_end";
inline constexpr std::string_view kTypeError = "error";
inline constexpr std::string_view kTypeDrain = "drain";
inline constexpr std::string_view kTypeExpire = "expire";
inline constexpr std::string_view kTypeBye = "bye";
// Only on connections that agreed on flow control (flow_control.hpp).
inline constexpr std::string_view kTypeCredit = "credit";

// Reasons the agent gives in bye.
inline constexpr std::string_view kByeShutdown = "cli shutdown";
inline constexpr std::string_view kByeDrained = "drained";

// Health words of the metrics message.
inline constexpr std::string_view kHealthHealthy = "healthy";
inline constexpr std::string_view kHealthDraining = "draining";

// The message of the error with which the agent refuses a stream while it
// runs its most streams.
inline constexpr std::string_view kMessageAgentBusy = "machine is at its concurrency limit";

// Error codes the agent sends in error messages.
inline constexpr std::string_view kCodeInternal = "internal";
inline constexpr std::string_view kCodeOverflow = "overflow";
inline constexpr std::string_view kCodePathNotAllowed = "path_not_allowed";
inline constexpr std::string_view kCodeUpstreamTimeout = "upstream_timeout";
inline constexpr std::string_view kCodeUpstreamUnreachable = "upstream_unreachable";

// Request headers of req_start: name as received -> values. Names keep their
// spelling; the map orders them by bytes, which is also the order they are
// written in.
using Headers = std::map<std::string, std::vector<std::string>>;

// Reads a "headers" value: null is empty; each member is a string (one value,
// null giving one empty value) or an array of strings. Anything else fails
// with `header "<name>": must be string or string array`.
Result<Headers> DecodeHeaders(const bj::value& value);

// Only the type of a message.
struct Envelope {
  std::string Type;
  bool operator==(const Envelope&) const = default;
};

struct GPU {
  std::string Name;
  double Util = 0;  // percent
  std::uint64_t VRAMUsedBytes = 0;
  std::uint64_t VRAMTotalBytes = 0;
  bool operator==(const GPU&) const = default;
};

struct Hardware {
  int CPUCores = 0;
  std::string CPUModel;
  std::uint64_t RAMTotalBytes = 0;
  std::vector<GPU> GPUs;  // written as [] when empty
  bool operator==(const Hardware&) const = default;
};

struct Hello {
  std::string Type{kTypeHello};
  int ProtocolVersion = kProtocolVersion;
  std::string MachineID;
  std::string MachineName;
  std::string CLIVersion;
  std::string OS;
  std::string Arch;
  protocol::Hardware Hardware;
  bool operator==(const Hello&) const = default;
};

struct HelloAck {
  std::string Type{kTypeHelloAck};
  std::string PublicURL;
  Time ExpiresAt;
  std::int64_t HeartbeatIntervalMs = 0;  // absent or <= 0 keeps the agent's value
  std::int64_t MetricsIntervalMs = 0;    // same rule
  int MaxStreams = 0;                    // same rule
  std::int64_t MaxBodyBytes = 0;         // accepted, not used
  bool operator==(const HelloAck&) const = default;
};

struct Ping {
  std::string Type{kTypePing};
  std::int64_t TS = 0;
  bool operator==(const Ping&) const = default;
};

struct Pong {
  std::string Type{kTypePong};
  std::int64_t TS = 0;
  bool operator==(const Pong&) const = default;
};

struct Model {
  std::string Name;
  bool Loaded = false;
  bool operator==(const Model&) const = default;
};

struct Provider {
  std::string ProviderID;
  std::vector<std::string> Dialects;
  std::string Label;
  std::vector<Model> Models;
  bool operator==(const Provider&) const = default;
};

struct Providers {
  std::string Type{kTypeProviders};
  std::vector<Provider> List;  // the "providers" member; written as [] when empty
  bool operator==(const Providers&) const = default;
};

struct Metrics {
  std::string Type{kTypeMetrics};
  std::int64_t TS = 0;  // milliseconds since the Unix epoch
  double CPUPercent = 0;
  std::vector<double> LoadAvg;
  std::uint64_t RAMUsedBytes = 0;
  std::uint64_t RAMTotalBytes = 0;
  std::vector<GPU> GPUs;
  int InFlight = 0;
  std::vector<std::string> LoadedModels;
  double TokensPerSec = 0;
  std::string Health;
  bool operator==(const Metrics&) const = default;
};

struct ReqStart {
  std::string Type{kTypeReqStart};
  std::uint32_t StreamID = 0;
  std::string ProviderID;
  std::string Method;
  std::string Path;
  protocol::Headers Headers;
  bool operator==(const ReqStart&) const = default;
};

struct ResStart {
  std::string Type{kTypeResStart};
  std::uint32_t StreamID = 0;
  int Status = 0;
  std::map<std::string, std::string> Headers;
  bool operator==(const ResStart&) const = default;
};

// req_end, cancel and res_end.
struct StreamRef {
  std::string Type;
  std::uint32_t StreamID = 0;
  bool operator==(const StreamRef&) const = default;
};

struct ErrorMsg {
  std::string Type{kTypeError};
  std::uint32_t StreamID = 0;  // 0: no stream
  std::string Code;
  std::string Message;
  bool operator==(const ErrorMsg&) const = default;
};

struct Bye {
  std::string Type{kTypeBye};
  std::string Reason;
  bool operator==(const Bye&) const = default;
};

// Relay to agent, only on connections that agreed on flow control: the
// stream may send `Bytes` more payload bytes of its answer.
struct Credit {
  std::string Type{kTypeCredit};
  std::uint32_t StreamID = 0;
  std::uint64_t Bytes = 0;
  bool operator==(const Credit&) const = default;
};

// The message's JSON text.
std::string Encode(const Envelope& m);
std::string Encode(const Hello& m);
std::string Encode(const HelloAck& m);
std::string Encode(const Ping& m);
std::string Encode(const Pong& m);
std::string Encode(const Providers& m);
std::string Encode(const Metrics& m);
std::string Encode(const ReqStart& m);
std::string Encode(const ResStart& m);
std::string Encode(const StreamRef& m);
std::string Encode(const ErrorMsg& m);
std::string Encode(const Bye& m);
std::string Encode(const Credit& m);

// Reads a message of type T from its JSON text or from a value parsed
// already. A value that is not an object (null aside, which reads as an
// empty message) is an error. Instantiated for every message record above.
template <class T>
Result<T> Decode(std::string_view text);
template <class T>
Result<T> DecodeValue(const bj::value& value);

// The "type" of a control message: the JSON reader's error for text that is
// not JSON, and "protocol: message without type" when it is absent or empty.
Result<std::string> PeekType(std::string_view text);
Result<std::string> PeekTypeValue(const bj::value& value);

}  // namespace harlune::protocol
