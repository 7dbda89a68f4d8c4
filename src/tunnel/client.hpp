// The tunnel client: the record the start command fills and runs, and the
// state it keeps across the connections of one run.
//
// Thread rules: a Client lives on the event loop of the Context given to
// Run and is touched only from there. Its sessions, their streams and the
// metrics callbacks it wires all run on that loop, so the counters below are
// plain integers.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/input.hpp"
#include "config/config.hpp"
#include "endpoints/endpoint.hpp"
#include "protocol/messages.hpp"
#include "proxy/proxy.hpp"
#include "tunnel/agent_metrics.hpp"
#include "tunnel/anon_session.hpp"
#include "tunnel/backoff.hpp"
#include "tunnel/errors.hpp"

namespace harlune::discovery {
class Manager;
struct Provider;
}
namespace harlune::metrics {
class Collector;
}
namespace harlune::net {
class HttpClient;
}
namespace harlune::ui {
class UI;
struct ProviderInfo;
}

namespace harlune::tunnel {

class session;

// The plan-limit refusal, at the handshake or as a close without reason.
inline constexpr std::string_view kPlanLimitMessage =
    "plan limit reached: upgrade your plan or disconnect another machine";

// What the user is told when the anonymous session has ended.
inline constexpr std::string_view kAnonExpiredMessage =
    "Anonymous session expired. Sign up and run `harlune login` to keep a permanent tunnel.";

// The fixed waits of the tunnel. The defaults are the real ones; tests
// shrink them so nothing waits for a 15-second timer.
struct Timing {
  std::chrono::milliseconds handshake{20'000};  // the whole WebSocket handshake
  std::chrono::milliseconds ackTimeout{15'000};  // hello_ack after hello
  std::chrono::milliseconds heartbeat{15'000};   // first ping interval, until hello_ack names one
  std::chrono::milliseconds metrics{3'000};      // first metrics interval, likewise
  std::chrono::milliseconds pongWait{10'000};    // a ping's pong
  std::chrono::milliseconds drainPoll{50};       // how often a drain looks at the in-flight count
  std::chrono::milliseconds closeLimit{1'000};   // the bye at shutdown, the close handshake, the server's TCP close after its close frame
  std::chrono::milliseconds writeLimit{30'000};  // every message written, counted from the call
  // The wall clock of anonymous-session expiry; empty uses the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
  // The clock that times how long a connection lasted; empty uses the steady clock.
  std::function<std::chrono::steady_clock::time_point()> monotonic;
};

class Client {
 public:
  // Filled by the caller.
  config::Config Cfg;
  std::string Version;
  discovery::Manager* Discovery = nullptr;  // may be absent; must outlive the run
  std::shared_ptr<metrics::Collector> Metrics;
  ui::UI* UI = nullptr;  // required; must outlive the run
  proxy::Proxy Proxy;    // a proxy without a Client is filled in
  tunnel::Backoff Backoff;
  std::shared_ptr<net::HttpClient> HTTPClient;
  int MaxStreams = 0;
  std::string StatePath;  // empty: no anonymous-session state file
  std::chrono::nanoseconds StableAfter{0};
  bool Interactive = false;
  // Answers to the endpoint question; the reader is shared with every other
  // question of the run, so nothing typed ahead is lost between them.
  std::shared_ptr<LineReader> Lines;
  std::ostream* Out = nullptr;
  std::function<void(const std::string& slug)> RememberEndpoint;
  std::function<void(const std::string& slug)> ForgetEndpoint;
  std::function<asio::awaitable<bool>(Context, std::chrono::nanoseconds)> Sleep;

  // The client's own state.
  std::optional<endpoints::Endpoint> ep;  // chosen once, before the first connection
  std::optional<protocol::Hardware> hw;   // measured at the first hello
  std::optional<AnonSession> anon;
  int anonFail = 0;
  bool anonAnnounced = false;
  bool anonResumed = false;
  // Streams being served over all sessions, and whether a drain the server
  // asked for is running. Plain values: only the loop touches them.
  std::int32_t inflight = 0;
  bool draining = false;
  // What the scrape endpoint reports (harlune start --metrics-listen).
  AgentMetrics stats;

  // Replaceable waits and clocks (not part of what the start command fills).
  Timing timing;

  Client() = default;
  // Unhooks the metrics callbacks that defaults() pointed at this client.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Fills every empty field with its default and wires the metrics
  // collector's InFlight, Health and Loaded callbacks (also into a collector
  // the caller supplied). Needs the loop's executor for the HTTP client and
  // the proxy.
  void defaults(asio::any_io_executor executor);

  // The connect loop: resolves the endpoint, then connects, runs a session,
  // classifies how it ended and reconnects after a backoff delay. Returns no
  // error when `ctx` was cancelled or the anonymous session expired, a
  // FatalError when the agent must stop; nothing else ends it.
  asio::awaitable<Error> Run(Context ctx);

  // One connection attempt; true when the server's hello_ack arrived.
  asio::awaitable<std::pair<bool, Error>> session(Context ctx);

  // The outcome of a session that ended with `err`.
  Error classify(const Error& err, const Context& ctx);
  // The server rejected the token (or the anonymous session's token).
  Error badToken();
  // The served endpoint no longer exists; `reason` is appended when non-empty.
  Error endpointGone(const std::string& reason);

  // Chooses the endpoint to serve, once per run, for a machine with a token.
  asio::awaitable<Error> resolveEndpoint(Context ctx);

  // The hello message; measures the hardware at the first call.
  asio::awaitable<protocol::Hello> hello(Context ctx);
  asio::awaitable<protocol::Hardware> hardware(Context ctx);
  // Every current provider, for the providers message.
  protocol::Providers providersMsg() const;

  // The anonymous session has ended: forgets the state file and tells the user.
  void expireAnon();
  // The agent token of the anonymous session for the next connection:
  // the one held, the one saved by an earlier run, or a new one.
  asio::awaitable<Result<std::string>> anonToken(Context ctx);

  // The scrape endpoint's text: `stats`, the streams served now, the token
  // rate and the process figures.
  std::string ScrapeText();

  // Wall and steady time through the replaceable clocks.
  std::chrono::system_clock::time_point wallNow() const;
  std::chrono::steady_clock::time_point monoNow() const;

 private:
  std::shared_ptr<metrics::Collector> wired;  // the collector whose callbacks point here
};

// The too-old-agent FatalError (code 4426, Upgrade set) with `reason`
// in front when non-empty.
Error upgradeErr(const std::string& reason);

// The short cause shown while reconnecting.
std::string describe(const Error& err);

// A reconnect delay as the "reconnecting" state shows it: rounded to the
// nearest 100 ms.
std::string reconnectDelayText(std::chrono::nanoseconds d);

// What a failed anonymous-session request means for the run: a refusal
// with a 4xx status other than 408 ends it (429 with the one-session-per-
// address advice), anything else is retried.
Error anonRefusal(const Error& err);

// The discovery providers as the console shows them.
std::vector<ui::ProviderInfo> UIProviders(const std::vector<discovery::Provider>& providers);

}  // namespace harlune::tunnel
